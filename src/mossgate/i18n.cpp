/*
 * Turns a language preference into displayed text in three stages. System locale names are cleaned
 * and reduced to one supported language code, the code selects a JSON catalogue that is read,
 * checked and cached, and a lookup then fills placeholders in the text it finds. Catalogues are
 * handed out as shared pointers to constant data, so an I18N stays usable after the manager that
 * loaded it is gone. Failures in reading or formatting surface as exceptions, while a failed
 * system query is logged and leads to the default language.
 */
#include "mossgate/i18n.h"

#include <QFile>
#include <exception>
#include <string>
#include <utility>

#include "mossgate/base/logger.h"
#include "mossgate/constants.h"
#include "mossgate/json.h"
#include "mossgate/json_utils.h"
#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

// Letters are Unicode letters, not just ASCII. "count_2" passes; "2nd", "a.b" and "n:d" do not.
bool is_identifier(const QString& name) {
    if (name.isEmpty() || name.front().isDigit()) return false;
    for (const QChar c : name) {
        if (!(c.isLetterOrNumber() || c == u'_')) return false;
    }
    return true;
}

QString value_text(const QVariant& value) {
    // Integers in plain digits and texts unchanged; QVariant's own text form covers both.
    return value.toString();
}

// One pass from left to right. Inserted values are not scanned again, so braces inside a value
// stay as they are. With n = 5, "{{{n}}}" becomes "{5}": the first pair gives "{", the field gives
// 5, the last pair gives "}".
QString format_text(const QString& text, const TextArgs& kwargs) {
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c == u'}') {
            if (i + 1 < n && text.at(i + 1) == u'}') {
                out += u'}';
                ++i;
                continue;
            }
            throw TextFormatError("Single '}' encountered in text");
        }
        if (c != u'{') {
            out += c;
            continue;
        }
        if (i + 1 < n && text.at(i + 1) == u'{') {
            out += u'{';
            ++i;
            continue;
        }
        // The field ends at the nearest closing brace, so "{a{b}" yields the name "a{b", which the
        // identifier check rejects.
        const qsizetype close = text.indexOf(u'}', i + 1);
        if (close < 0) throw TextFormatError("Single '{' encountered in text");
        const QString name = text.mid(i + 1, close - i - 1);
        if (name.isEmpty()) throw TextFormatError("Replacement field without a name");
        if (!is_identifier(name)) {
            // Positions, attributes, indexes, conversions and format specifications are not part of the
            // catalogue format: every field names one placeholder.
            throw TextFormatError("Replacement field is not a placeholder name: {" + to_utf8(name) + "}");
        }
        const auto found = kwargs.constFind(name);
        if (found == kwargs.constEnd()) throw TextFormatError("No value for placeholder: " + to_utf8(name));
        out += value_text(found.value());
        // Stops on the closing brace; the loop's increment then steps past it, so it is not taken
        // for an unpaired one.
        i = close;
    }
    return out;
}

// The order of candidates decides, not the order of the tests: "de_DE", "fa_IR", "en_US" gives
// "fa", because German matches nothing and Persian comes next.
QString choose_language(const QStringList& candidates) {
    for (const QString& candidate : candidates) {
        QString form = candidate;
        form.replace(u'_', u'-');
        // Case matters: "ZH_CN" is not taken for Chinese.
        if (form.startsWith(QStringLiteral("zh"))) return QStringLiteral("zh-CN");
        if (form.startsWith(QStringLiteral("fa"))) return QStringLiteral("fa");
        if (form.startsWith(QStringLiteral("en"))) return QStringLiteral("en");
    }
    return DEFAULT_LANGUAGE;
}

// A value that is not a string is kept as compact JSON text: true becomes "true" and [1, 2]
// becomes "[1,2]".
QString catalog_value_text(const Json& value) {
    if (value.is_string()) return from_utf8(value.get_ref<const std::string&>());
    return from_utf8(value.dump(-1, ' ', false, Json::error_handler_t::strict));
}

std::shared_ptr<const Catalog> read_catalog(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CatalogError("Cannot read language catalogue " + to_utf8(path) + ": " +
                           to_utf8(file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    // readAll reports no failure itself and may return partial data, so the file's error state has
    // to be checked before the bytes are used.
    if (file.error() != QFileDevice::NoError) {
        throw CatalogError("Cannot read language catalogue " + to_utf8(path) + ": " +
                           to_utf8(file.errorString()));
    }
    const std::string_view view(bytes.constData(), static_cast<size_t>(bytes.size()));
    // The JSON reader skips a byte-order mark silently; the catalogue format forbids one.
    if (view.substr(0, 3) == "\xEF\xBB\xBF") {
        throw CatalogError("Language catalogue starts with a byte-order mark: " + to_utf8(path));
    }
    if (!is_valid_utf8(view)) throw CatalogError("Language catalogue is not valid UTF-8: " + to_utf8(path));
    Json doc;
    try {
        doc = parse_json_limited(view);
    } catch (const nlohmann::json::exception& e) {
        // Syntax errors, and numbers beyond the range of a double, which the reader reports apart.
        throw CatalogError("Language catalogue is not valid JSON: " + to_utf8(path) + ": " + e.what());
    }
    // An array is valid JSON too, and items() would walk it with its indexes as names, so it must
    // be refused before the loop.
    if (!doc.is_object()) throw CatalogError("Language catalogue is not a JSON object: " + to_utf8(path));
    auto catalog = std::make_shared<Catalog>();
    catalog->reserve(static_cast<qsizetype>(doc.size()));
    for (const auto& [name, value] : doc.items()) {
        catalog->insert(from_utf8(name), catalog_value_text(value));
    }
    return catalog;
}

}  // namespace

// A missing key is formatted like any stored text, so braces in it count once values are given.
QString I18N::gettext(const QString& key, const TextArgs& kwargs) const {
    QString text = key;
    if (catalog) {
        const auto found = catalog->constFind(key);
        if (found != catalog->constEnd()) text = found.value();
    }
    if (kwargs.isEmpty()) return text;
    return format_text(text, kwargs);
}

LanguageManager::LanguageManager(QString i18n_dir) : _dir(std::move(i18n_dir)) {}

I18N LanguageManager::load(const QString& language) {
    // Only a listed code or the default reaches the file name below, so a caller's text cannot
    // form a path of its own.
    const QString code = SUPPORTED_LANGUAGES.contains(language) ? language : DEFAULT_LANGUAGE;
    auto found = _catalogs.constFind(code);
    if (found == _catalogs.constEnd()) {
        // A throwing read leaves the cache untouched, since the insertion happens only after it
        // returns.
        found = _catalogs.insert(code, read_catalog(join_path(_dir, code + QStringLiteral(".json"))));
    }
    return I18N{code, found.value()};
}

// The first of several equal names keeps its place. Comparison is exact, so "en_US" and "en-US"
// both remain.
QStringList _iter_language_candidates() {
    QStringList offered;
    try {
        offered = platform::platform().user_interface_languages();
    } catch (const std::exception& e) {
        get_logger("mossgate.i18n")->warn("Cannot query the system languages: {}", e.what());
    }
    QStringList candidates;
    for (const QString& value : offered) {
        const QString cleaned = strip(value);
        if (cleaned.isEmpty() || candidates.contains(cleaned)) continue;
        candidates.append(cleaned);
    }
    return candidates;
}

QString detect_system_language() {
    return choose_language(_iter_language_candidates());
}

}  // namespace mossgate
