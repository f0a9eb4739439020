// Starting children on POSIX: fork and exec on one thread that lives as long as the process, so that every
// child can be tied to the program's life with the parent-death signal.
#pragma once

#include <sys/types.h>

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mossgate::platform {

struct SpawnRequest {
    std::string program;
    // The whole argument vector, the program's name first.
    std::vector<std::string> arguments;
    // Empty: the parent's working folder.
    std::string working_dir;
    // Descriptors of this process that become the child's standard output and standard error.
    int stdout_fd = -1;
    int stderr_fd = -1;
    // When set, the child leads a session of its own and this terminal, opened as its controlling terminal,
    // is both its standard output and standard error (the two descriptors above are then not used).
    std::string terminal;

    // The user a child runs as, when not this process's: its supplementary groups, group and user id are
    // taken in that order before the exec, so nothing of this process's rights is left.
    struct Identity {
        uid_t user_id = 0;
        gid_t group_id = 0;
        std::vector<gid_t> groups;
    };
    std::optional<Identity> identity;
    // The child's whole environment, "NAME=value" each; nothing: this process's.
    std::optional<std::vector<std::string>> environment;
    // A descriptor of this process that the child keeps under the same number, beyond the three streams
    // (root's core keeps its run folder's lock, so the folder stays while the core lives); -1: none.
    int kept_fd = -1;

    enum class Lifetime {
        // Ends with this process (see spawn_child).
        DiesWithParent,
        // Outlives this process, in a session of its own; still this process's child, to be waited for.
        OutlivesParent,
        // As OutlivesParent, and given away at once: nobody waits for it, and `pid` is 0.
        Detached,
    };
    Lifetime lifetime = Lifetime::DiesWithParent;
};

// Starts the child and gives its id in `pid`: standard input on /dev/null, the outputs of `request`, no
// other descriptor, every signal at its default and none blocked. On Linux the child receives SIGTERM when
// this process ends, however it ends (a core can then undo what it set up), unless its lifetime says
// otherwise; a child whose parent has already gone ends at once. Children are forked by one thread of their
// own: Linux sends the signal when the forking thread ends, and callers run on pool threads that retire when
// idle. Returns 0, or the error number of the step that failed (in the child: the working folder, the
// terminal or the exec).
// The child leads a process group of its own (a session of its own where `request` asks for one), so a signal
// to this program's group, a terminal's Ctrl+C, never reaches it: the program ends it in order.
int spawn_child(const SpawnRequest& request, pid_t& pid);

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

// Starts a child as Lifetime::Detached without waiting for it: the spawner thread forks, this returns at
// once. `failed`, when given, gets the error number of a start that failed, on the spawner thread (or at
// once, where the start could not be handed to it).
void spawn_detached_child(SpawnRequest request, std::function<void(int)> failed = {});

// Takes `identity` in a child between its fork and its exec (async-signal-safe): the supplementary groups,
// then the group, then the user id. Returns 0, or the error number of the step that failed.
int take_identity(const SpawnRequest::Identity& identity);

// Puts every signal back to its default disposition and unblocks them all, in a child between its fork and
// its exec or its work (async-signal-safe): handlers and ignored signals would otherwise pass on.
void reset_signals();

}  // namespace mossgate::platform
