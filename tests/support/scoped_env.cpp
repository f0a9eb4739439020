/*
 * Both constructors save the variable's old value before they set the new one, and the destructor
 * puts it back through the same set().
 */
#include "support/scoped_env.h"

#include <QtGlobal>

namespace mossgate::testsupport {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // A variable that was not set leaves saved_ without a value, so the destructor unsets it
    // again.
    if (qEnvironmentVariableIsSet(name)) saved_ = qgetenv(name);
    set(value != nullptr ? std::optional<QByteArray>(value) : std::nullopt);
}

ScopedEnv::ScopedEnv(const char* name, const QByteArray& value) : name_(name) {
    if (qEnvironmentVariableIsSet(name)) saved_ = qgetenv(name);
    set(value);
}

ScopedEnv::~ScopedEnv() {
    set(saved_);
}

void ScopedEnv::set(const std::optional<QByteArray>& value) const {
    if (value) {
        qputenv(name_.constData(), *value);
    } else {
        qunsetenv(name_.constData());
    }
}

}  // namespace mossgate::testsupport
