/*
 * Builds the error for a failed answer: normalize_api_error picks a message from the body, and
 * ApiError carries it with the status and the body, using text_form for both what() and text().
 */
#include "mossgate/errors.h"

#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

QString text_form(const std::optional<int>& status_code, const QString& message) {
    if (!status_code) return message;
    return QStringLiteral("[%1] %2").arg(*status_code).arg(message);
}

// A member counts only when it is text that is not blank once stripped.
std::optional<QString> usable_text(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    QString value = strip(from_utf8(it->get_ref<const std::string&>()));
    if (value.isEmpty()) return std::nullopt;
    return value;
}

}  // namespace

// The base class is initialised first, so what() is made from message_ before the member takes it
// over by move.
ApiError::ApiError(std::optional<int> status_code_, QString message_, std::optional<Json> payload_)
    : std::runtime_error(to_utf8(text_form(status_code_, message_))),
      status_code(status_code_),
      message(std::move(message_)),
      payload(std::move(payload_)) {}

QString ApiError::text() const {
    return text_form(status_code, message);
}

ApiError normalize_api_error(std::optional<int> status_code, const Json& payload) {
    std::optional<QString> message;
    if (payload.is_object()) {
        const auto detail = usable_text(payload, "detail");
        const auto error = usable_text(payload, "error");
        const auto extra = usable_text(payload, "message");
        // "detail" wins over "error". {"error":"Denied","message":"Quota used"} gives "Denied:
        // Quota used", while "message" without the other two is passed over for the general text.
        if (detail) {
            message = detail;
        } else if (error) {
            message = extra ? *error + QStringLiteral(": ") + *extra : *error;
        }
    }
    return ApiError(status_code, message.value_or(QStringLiteral("Unexpected server response")), payload);
}

}  // namespace mossgate
