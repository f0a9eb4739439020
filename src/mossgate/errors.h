// ApiError, the one error of the program's dealings with its service, and its normalisation.
#pragma once

#include <QString>
#include <optional>
#include <stdexcept>

#include "mossgate/json.h"

namespace mossgate {

class ApiError : public std::runtime_error {
public:
    ApiError(std::optional<int> status_code, QString message, std::optional<Json> payload = std::nullopt);

    std::optional<int> status_code;
    QString message;
    // The answer's body (a JSON value, or raw text stored as a JSON string) or the value found wrong.
    std::optional<Json> payload;

    // "[status] message", or the message alone when there is no status.
    QString text() const;
};

// Builds the readable error for a failed answer; throws nothing.
ApiError normalize_api_error(std::optional<int> status_code, const Json& payload);

}  // namespace mossgate
