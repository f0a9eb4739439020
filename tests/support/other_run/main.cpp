// other_run [PROGRAM]
// Does to the private folders of other runs what a run's start-up and its first core launch do: removes the
// configuration-pipe folders it takes for abandoned and, given PROGRAM (a file that is not root's alone),
// prepares a root-only copy of it, which clears the folders of copies it takes for abandoned. Prints
// "removed N" (the pipe folders removed) and "copy PATH"; ends with 0, or 1 when the copy fails.
#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <stdexcept>

#include "mossgate/platform/platform.h"

using namespace mossgate;

int main(int argc, char** argv) {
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
