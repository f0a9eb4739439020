// Entry: the uninstaller's two modes, otherwise the GUI start-up.
#include <QString>
#include <QStringList>
#include <cstdio>

#include "mossgate/uninstaller.h"

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));

    // The uninstaller modes print and log nothing: their only report is the exit status.
    try {
        switch (mossgate::entry_mode(arguments)) {
            case mossgate::EntryMode::prepare_uninstall:
                return mossgate::_prepare_uninstall();
            case mossgate::EntryMode::cleanup_runtime:
                return mossgate::_cleanup_runtime();
            case mossgate::EntryMode::gui:
                break;
        }
    } catch (...) {
        return 1;
    }

    std::fputs("mossgate: the window is not built yet\n", stderr);
    return 1;
}
