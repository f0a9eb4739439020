// other_run [PROGRAM]
// Does to the private folders of other runs what a run's start-up and its first core launch do: removes the
// configuration-pipe folders it takes for abandoned and, given PROGRAM (a file that is not root's alone),
// prepares a root-only copy of it, which clears the folders of copies it takes for abandoned. Prints
// "removed N" (the pipe folders removed) and "copy PATH"; ends with 0, or 1 when the copy fails.
//
// other_run --settle AUTHORITY [--abort]
// Starts as an elevated copy for the user 65534 would, handed the X authority AUTHORITY, and prints
// "authority PATH", the copy its display connection uses. Then ends at once without any clean-up (--abort),
// or ends normally once its standard input ends.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "mossgate/platform/platform.h"

using namespace mossgate;

namespace {

int settle(const char* program, const char* authority, bool abort) {
    qputenv("PKEXEC_UID", "65534");
    const QStringList problems = platform::system_platform().settle_session_environment(
        {QFile::decodeName(program),
         QStringLiteral("--elevated-xauthority=") + QFile::decodeName(authority)});
    for (const QString& problem : problems) std::fprintf(stderr, "%s\n", problem.toLocal8Bit().constData());
    std::printf("authority %s\n", qgetenv("XAUTHORITY").constData());
    std::fflush(stdout);
    if (abort) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        std::abort();
    }
    for (char line[64]; std::fgets(line, sizeof line, stdin) != nullptr;) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--settle") == 0)
        return settle(argv[0], argv[2], argc > 3 && std::strcmp(argv[3], "--abort") == 0);
    QCoreApplication app(argc, argv);
    platform::Platform& os = platform::system_platform();
    std::printf("removed %d\n", os.remove_abandoned_config_pipes());
    if (argc > 1) {
        try {
            const auto copy = os.root_only_program(QFile::decodeName(argv[1]));
            std::printf("copy %s\n", QFile::encodeName(copy->path()).constData());
        } catch (const std::runtime_error& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
    }
    std::fflush(stdout);
    return 0;
}
