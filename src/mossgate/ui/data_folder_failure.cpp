#include "mossgate/ui/data_folder_failure.h"

#include <QMessageBox>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "mossgate/base/logger.h"
#include "mossgate/controller.h"
#include "mossgate/i18n.h"
#include "mossgate/text_utils.h"
#include "mossgate/ui/qt_translations.h"

namespace mossgate {

namespace {

const QString FAILURE_KEY = QStringLiteral("startup.data_folder_unwritable");
// For a folder without readable catalogues: the English text.
const QString FALLBACK_TEXT =
    QStringLiteral("Mossgate cannot write to its data folder {folder}.\n{path}: {reason}");

struct Message {
    QString language;
    QString title;
    QString text;
};

Message failure_message(const AppPaths& paths, const FileWriteError& error) {
    const TextArgs args = {{QStringLiteral("folder"), paths.runtime_root},
                           {QStringLiteral("path"), error.path()},
                           {QStringLiteral("reason"), error.reason()}};
    try {
        LanguageManager languages(paths.i18n_dir);
        const I18N i18n = languages.load(detect_system_language());
        return {i18n.language, i18n.gettext(QStringLiteral("app.title")), i18n.gettext(FAILURE_KEY, args)};
    } catch (const std::runtime_error&) {
        // No catalogue to read: the reason still has to reach the user, in English.
        const I18N fallback{QStringLiteral("en"),
                            std::make_shared<const Catalog>(Catalog{{FAILURE_KEY, FALLBACK_TEXT}})};
        return {fallback.language, QStringLiteral("Mossgate"), fallback.gettext(FAILURE_KEY, args)};
    }
}

}  // namespace

void show_data_folder_failure(const AppPaths& paths, const FileWriteError& error, const CancelToken& ended) {
    get_logger("mossgate.app")->critical("Cannot write the data folder: {}", log_safe(error.what()));
    // Asked to end already: nobody is to be kept waiting for an answer.
    if (ended.is_cancelled()) return;
    const Message message = failure_message(paths, error);
    use_qt_translations(message.language);
    QMessageBox box(QMessageBox::Critical, message.title, message.text, QMessageBox::Ok);
    // Paths are shown as they are, never as markup.
    box.setTextFormat(Qt::PlainText);
    if (message.language == QStringLiteral("fa")) box.setLayoutDirection(Qt::RightToLeft);
    // A request to end (SIGTERM, a logout) closes the box as the user would.
    QObject::connect(ended.notifier(), &CancelNotifier::cancelled, &box,
                     [&box] { box.done(QMessageBox::Ok); });
    box.exec();
}

QString data_folder_failure_text(const AppPaths& paths, const FileWriteError& error) {
    return failure_message(paths, error).text;
}

void print_data_folder_failure(const AppPaths& paths, const FileWriteError& error) {
    std::fprintf(stderr, "%s\n", to_utf8(data_folder_failure_text(paths, error)).c_str());
    std::fflush(stderr);
}

bool run_or_report(const AppPaths& paths, const std::function<void()>& work, const CancelToken& ended) {
    try {
        work();
        return true;
    } catch (const FileWriteError& error) {
        show_data_folder_failure(paths, error, ended);
    }
    return false;
}

std::optional<bool> preload_or_report(AppController& controller, const CancelToken& ended) {
    bool preloaded = false;
    const auto preload = [&] {
        try {
            preloaded = controller.preload();
        } catch (const std::filesystem::filesystem_error& error) {
            // The per-user copy of the core files, on a full disk for example.
            const std::filesystem::path& failed = error.path2().empty() ? error.path1() : error.path2();
            throw FileWriteError(QStringLiteral("Cannot copy to"), QString::fromStdString(failed.string()),
                                 QString::fromStdString(error.code().message()));
        }
    };
    if (!run_or_report(controller.paths, preload, ended)) return std::nullopt;
    return preloaded;
}

}  // namespace mossgate
