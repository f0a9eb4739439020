// Starting a child for a coroutine on the loop's thread, which turns while the spawner thread forks.
#pragma once

#include <sys/types.h>

#include <QCoro/QCoroTask>
#include <functional>

#include "mossgate/platform/child_spawner_posix.h"

namespace mossgate::platform {

// What an awaited start gives: 0 or the error number, as spawn_child returns it, and the child's id.
struct SpawnOutcome {
    int error = 0;
    pid_t pid = 0;
};

// As spawn_child, for a coroutine on the loop's thread: the spawner thread forks and waits for the exec
// while the loop turns (copying a large process and waiting for the child's exec takes a window's whole
// frame). The request's output descriptors are copied before this returns, so the caller may close its own.
// `started`, when given, runs on the spawner thread as soon as the child runs, before the coroutine hears of
// it: whoever must end the child when the program ends takes it there, since a coroutine that the loop does
// not resume again (the program quit meanwhile) never hears of it.
QCoro::Task<SpawnOutcome> spawn_child_async(SpawnRequest request, std::function<void(pid_t)> started = {});

}  // namespace mossgate::platform
