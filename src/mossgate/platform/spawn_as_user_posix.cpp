/*
 * Copies a desktop user's ids, groups and environment into a start request; it starts nothing
 * itself, so it must run before the request is spawned.
 */
#include "mossgate/platform/spawn_as_user_posix.h"

#include <sys/types.h>

#include <QString>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace mossgate::platform {

void run_as(SpawnRequest& request, const DesktopUser& user) {
    request.identity =
        SpawnRequest::Identity{static_cast<uid_t>(user.user_id), static_cast<gid_t>(user.group_id),
                               std::vector<gid_t>(user.groups.begin(), user.groups.end())};
    // Replaces the request's environment instead of merging: entries set earlier are lost, so
    // additions belong after this call.
    std::vector<std::string> environment;
    environment.reserve(static_cast<std::size_t>(user.environment.size()));
    for (const QString& entry : user.environment) environment.push_back(entry.toLocal8Bit().toStdString());
    request.environment = std::move(environment);
}

}  // namespace mossgate::platform
