// ScopedEnv: sets or unsets one environment variable and restores what was there when the scope ends.
#pragma once

#include <QByteArray>
#include <optional>

namespace mossgate::testsupport {

class ScopedEnv {
public:
    // A null `value` unsets the variable for the scope.
    ScopedEnv(const char* name, const char* value);
    ScopedEnv(const char* name, const QByteArray& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<QByteArray>& value) const;

    QByteArray name_;
    std::optional<QByteArray> saved_;
};

}  // namespace mossgate::testsupport
