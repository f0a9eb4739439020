#include "mossgate/ui/data_folder_failure.h"

#include <QMessageBox>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "mossgate/controller.h"
#include "mossgate/i18n.h"
#include "mossgate/logging_utils.h"
#include "mossgate/text_utils.h"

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
        // The program's own files are damaged too; the reason still has to reach the user.
        const I18N fallback{QStringLiteral("en"),
                            std::make_shared<const Catalog>(Catalog{{FAILURE_KEY, FALLBACK_TEXT}})};
        return {fallback.language, QStringLiteral("Mossgate"), fallback.gettext(FAILURE_KEY, args)};
    }
}

}  // namespace

QString data_folder_failure_text(const AppPaths& paths, const FileWriteError& error) {
    return failure_message(paths, error).text;
}

void print_data_folder_failure(const AppPaths& paths, const FileWriteError& error) {
    std::fprintf(stderr, "%s\n", to_utf8(data_folder_failure_text(paths, error)).c_str());
    std::fflush(stderr);
}

std::optional<bool> preload_or_report(AppController& controller) {
    try {
        return controller.preload();
    } catch (const FileWriteError& error) {
        get_logger("mossgate.app")->critical("Cannot write the data folder: {}", log_safe(error.what()));
        const Message message = failure_message(controller.paths, error);
        QMessageBox box(QMessageBox::Critical, message.title, message.text, QMessageBox::Ok);
        // Paths are shown as they are, never as markup.
        box.setTextFormat(Qt::PlainText);
        if (message.language == QStringLiteral("fa")) box.setLayoutDirection(Qt::RightToLeft);
        box.exec();
        return std::nullopt;
    }
}

}  // namespace mossgate
