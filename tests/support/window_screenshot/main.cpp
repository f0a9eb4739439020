// Window screenshot: builds the main window on a temporary runtime folder with a few stored nodes and saves
// it, once per language, as main-window-<language>.png.
//
//   QT_QPA_PLATFORM=offscreen window_screenshot <output folder>
#include <QApplication>
#include <QDir>
#include <QStyleFactory>
#include <QTextStream>
#include <memory>

#include "mossgate/controller.h"
#include "mossgate/ui/main_window.h"
#include "support/controller_harness.h"

using mossgate::AppController;
using mossgate::MainWindow;
using mossgate::testsupport::ControllerHarness;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() != 2) {
        QTextStream(stderr) << "usage: window_screenshot <output folder>\n";
        return 2;
    }
    const QDir out(arguments.at(1));
    if (!out.mkpath(QStringLiteral("."))) return 1;

    const qint64 latencies[] = {38, 124, 286, 1450, 64, -1, 172};
    int status = 0;
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh-CN"), QStringLiteral("fa")}) {
        ControllerHarness harness;
        harness.platform.image_fetch_error = QStringLiteral("offline");
        harness.write_vault(ControllerHarness::node_items(7));
        AppController& controller = harness.make_controller();
        if (!controller.preload()) return 1;
        controller.set_language(language);
        for (std::size_t i = 0; i < controller.nodes.size(); ++i)
            controller.nodes[i].latency_ms = latencies[i % 7];
        controller.state.selected_node_fingerprint = controller.nodes.at(1).fingerprint;

        MainWindow::Options options;
        options.tray_available = [] { return false; };
        auto window = std::make_unique<MainWindow>(controller, options);
        window->refresh_nodes();
        window->show();
        for (int i = 0; i < 20; ++i) QApplication::processEvents();
        const QString file = out.filePath(QStringLiteral("main-window-%1.png").arg(language));
        if (!window->grab().save(file)) status = 1;
        window.reset();
        harness.drop_controller();
    }
    return status;
}
