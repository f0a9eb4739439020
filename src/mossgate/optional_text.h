#pragma once

// An optional text of a persisted record. It is read as stored: a hand-edited file may hold a number or
// some other kind there, and that value is kept and written back unchanged; the program itself only
// ever puts texts in.

#include <QString>
#include <optional>

#include "mossgate/json.h"

namespace mossgate {

class OptionalText {
public:
    OptionalText() = default;
    OptionalText(std::nullopt_t) {}
    OptionalText(const QString& text) : text_(text) {}
    OptionalText(const char* text) : text_(QString::fromUtf8(text)) {}
    OptionalText(const std::optional<QString>& text) : text_(text) {}

    // null gives absent; a text is kept as text; any other kind is kept as it is.
    static OptionalText from_json(const Json& stored);
    // absent gives null; a kept non-text value comes back as it was read.
    Json to_json() const;

    bool has_value() const { return text_.has_value(); }
    explicit operator bool() const { return text_.has_value(); }
    // The text; a kept non-text value reads as its text conversion. Only call when has_value().
    const QString& value() const { return *text_; }
    const QString& operator*() const { return *text_; }
    const QString* operator->() const { return &*text_; }
    QString value_or(const QString& fallback) const { return text_.value_or(fallback); }
    std::optional<QString> to_optional() const { return text_; }
    operator std::optional<QString>() const { return text_; }

    // Whether the stored value was something other than a text (only a hand-edited file does that).
    bool is_foreign() const { return !foreign_.is_null(); }

    void reset() {
        text_.reset();
        foreign_ = nullptr;
    }

    friend bool operator==(const OptionalText& a, const OptionalText& b) {
        return a.text_ == b.text_ && a.foreign_ == b.foreign_;
    }
    friend bool operator==(const OptionalText& a, const QString& b) {
        return !a.is_foreign() && a.text_ == b;
    }
    friend bool operator==(const OptionalText& a, const char* b) { return a == QString::fromUtf8(b); }
    friend bool operator==(const OptionalText& a, std::nullopt_t) { return !a.text_.has_value(); }

private:
    std::optional<QString> text_;
    Json foreign_;  // null unless the stored value was not a text
};

}  // namespace mossgate
