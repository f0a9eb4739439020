// Entry: the uninstaller's two modes, otherwise the GUI start-up.
#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/ui/gui_main.h"
#include "mossgate/uninstaller.h"

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));

    // The uninstaller modes print and log nothing: their only report is the exit status. Their pauses run on
    // an event loop, which needs an application.
    try {
        const mossgate::EntryMode mode = mossgate::entry_mode(arguments);
        // Root that pkexec started for a user does only what that user may: the user's identity is taken
        // first, while this process has a single thread, and nothing goes on as root when it cannot be.
        if (mode != mossgate::EntryMode::gui && mossgate::platform::become_invoking_user() != 0) return 1;
        switch (mode) {
            case mossgate::EntryMode::prepare_uninstall: {
                QCoreApplication app(argc, argv);
                return mossgate::_prepare_uninstall();
            }
            case mossgate::EntryMode::cleanup_runtime: {
                QCoreApplication app(argc, argv);
                return mossgate::_cleanup_runtime();
            }
            case mossgate::EntryMode::gui:
                break;
        }
    } catch (...) {
        return 1;
    }

    return mossgate::run_gui(argc, argv);
}
