// Making a child's start run as the desktop user an elevated copy acts for.
#pragma once

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/child_spawner_posix.h"

namespace mossgate::platform {

// Makes `request` run as `user`, in that user's session: their ids and groups, their whole environment.
void run_as(SpawnRequest& request, const DesktopUser& user);

}  // namespace mossgate::platform
