// Entry: the uninstaller's two modes, otherwise the GUI start-up.
#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <memory>

#include "mossgate/platform/platform.h"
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
        // first, while this process has a single thread, and nothing goes on as root when it cannot be. Only
        // the user's own elevated copies, which the user may not signal, are asked to quit before; another
        // mode of the same user, root too a moment before it takes the user's identity, is no copy.
        std::unique_ptr<mossgate::platform::EndingProcesses> elevated_copies;
        if (mode != mossgate::EntryMode::gui) {
            elevated_copies =
                mossgate::platform::end_invoking_users_elevated_copies([](const QStringList& copy) {
                    return mossgate::entry_mode(copy) == mossgate::EntryMode::gui;
                });
            if (mossgate::platform::become_invoking_user() != 0) return 1;
        }
        switch (mode) {
            case mossgate::EntryMode::prepare_uninstall: {
                QCoreApplication app(argc, argv);
                return mossgate::_prepare_uninstall(mossgate::sleep_for, elevated_copies.get());
            }
            case mossgate::EntryMode::cleanup_runtime: {
                QCoreApplication app(argc, argv);
                return mossgate::_cleanup_runtime(mossgate::sleep_for, elevated_copies.get());
            }
            case mossgate::EntryMode::gui:
                break;
        }
    } catch (...) {
        return 1;
    }

    return mossgate::run_gui(argc, argv);
}
