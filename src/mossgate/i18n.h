// Language choice and text lookup: picks the first language, loads the catalogues and fills in texts.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <memory>
#include <stdexcept>

namespace mossgate {

// A loaded catalogue: text key to displayed text. Shared by every I18N of its language, never changed.
using Catalog = QHash<QString, QString>;
// Named placeholder values for a text: name to value (integers and texts in practice).
using TextArgs = QVariantMap;

// A catalogue file that cannot be read: missing, unreadable, not UTF-8, a byte-order mark, bad JSON or no
// object.
class CatalogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A text whose replacement fields do not fit the values given.
class TextFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The texts of one language.
struct I18N {
    QString language;
    std::shared_ptr<const Catalog> catalog;

    // The text for `key` (the key itself when the catalogue lacks it). Without `kwargs` the text comes back
    // as stored; with them every "{name}" is filled and "{{" / "}}" become single braces. Throws
    // TextFormatError for a field that no value fills, an empty or numbered field, or an unpaired brace.
    QString gettext(const QString& key, const TextArgs& kwargs = {}) const;
};

// Reads each language's catalogue from the catalogue folder once and keeps it for the life of the manager.
class LanguageManager {
public:
    explicit LanguageManager(QString i18n_dir);

    // The texts of `language`, or of the default language when it is not supported. Reads the catalogue file
    // until one load of that language has succeeded; throws CatalogError when it cannot be read.
    I18N load(const QString& language);

private:
    QString _dir;
    QHash<QString, std::shared_ptr<const Catalog>> _catalogs;
};

// Cleaned, de-duplicated locale names that the system offers, most specific source first.
QStringList _iter_language_candidates();
// The first language from the system's settings: "zh-CN", "fa" or "en". Never throws.
QString detect_system_language();

}  // namespace mossgate
