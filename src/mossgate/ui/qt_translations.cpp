#include "mossgate/ui/qt_translations.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "mossgate/base/logger.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

const QString TRANSLATOR_NAME = QStringLiteral("mossgateQtTranslations");
const char* const LANGUAGE_PROPERTY = "mossgateLanguage";

// Qt's catalogue of its own texts for a language of the program; none for English, Qt's own.
QString catalogue_of(const QString& language) {
    if (language == QStringLiteral("zh-CN")) return QStringLiteral("qtbase_zh_CN");
    if (language == QStringLiteral("fa")) return QStringLiteral("qtbase_fa");
    return {};
}

}  // namespace

void use_qt_translations(const QString& language) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    // Qt takes the layout direction from the catalogue it loads unless it was set: Persian's would mirror
    // every window. The program is laid out left to right in every language; Persian text still reads right
    // to left inside its labels.
    if (qobject_cast<QGuiApplication*>(app) != nullptr) QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    // Owned by the application, so that it goes with it.
    auto* installed = app->findChild<QTranslator*>(TRANSLATOR_NAME, Qt::FindDirectChildrenOnly);
    if (installed != nullptr) {
        if (installed->property(LANGUAGE_PROPERTY).toString() == language) return;
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    const QString catalogue = catalogue_of(language);
    if (catalogue.isEmpty()) return;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* translator = new QTranslator(app);
    if (!translator->load(catalogue, folder)) {
        delete translator;
        get_logger("mossgate.app")
            ->warn("Qt's own texts stay English: no {}.qm in {}", to_utf8(catalogue), log_safe(folder));
        return;
    }
    translator->setObjectName(TRANSLATOR_NAME);
    translator->setProperty(LANGUAGE_PROPERTY, language);
    QCoreApplication::installTranslator(translator);
}

}  // namespace mossgate
