#include "support/fake_platform.h"

#include <stdexcept>

namespace mossgate::testsupport {

std::optional<QString> FakePlatform::environment(const QString& name) const {
    if (auto it = environment_values.find(name); it != environment_values.end()) return it.value();
    return std::nullopt;
}

QString FakePlatform::home_folder() const {
    if (!home_folder_value) throw std::runtime_error("Cannot determine the home folder");
    return *home_folder_value;
}

std::vector<platform::Platform::ProcessInfo> FakePlatform::list_processes() const {
    ++list_calls;
    return processes;
}

bool FakePlatform::kill_process(qint64 pid) const {
    killed_pids.push_back(pid);
    if (kills_take_effect) std::erase_if(processes, [pid](const ProcessInfo& p) { return p.pid == pid; });
    return true;
}

QStringList FakePlatform::user_interface_languages() const {
    if (user_interface_languages_fail) throw std::runtime_error("Cannot query the user-interface languages");
    return user_interface_languages_value;
}

ScopedPlatform::ScopedPlatform(platform::Platform& replacement) : previous_(&platform::platform()) {
    platform::set_platform(&replacement);
}

ScopedPlatform::~ScopedPlatform() {
    platform::set_platform(previous_ == &platform::system_platform() ? nullptr : previous_);
}

}  // namespace mossgate::testsupport
