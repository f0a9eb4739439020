// Starting children on POSIX: fork and exec on one thread that lives as long as the process, so that every
// child can be tied to the program's life with the parent-death signal.
#pragma once

#include <sys/types.h>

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
};

// Starts the child and gives its id in `pid`: standard input on /dev/null, the outputs of `request`, no
// other descriptor, every signal at its default and none blocked. On Linux the child receives SIGTERM when
// this process ends, however it ends (a core can then undo what it set up); a child whose parent has
// already gone ends at once. Children are forked by one thread of their own: Linux sends the signal when
// the forking thread ends, and callers run on pool threads that retire when idle. Returns 0, or the error
// number of the step that failed (in the child: the working folder, the terminal or the exec).
int spawn_child(const SpawnRequest& request, pid_t& pid);

}  // namespace mossgate::platform
