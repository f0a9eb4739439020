// Window screenshot: builds the main window on a temporary runtime folder with a few stored nodes and an ad
// and saves it, per language, disconnected as main-window-<language>.png and connected as
// main-window-<language>-connected.png.
//
//   QT_QPA_PLATFORM=offscreen window_screenshot <output folder>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QStyleFactory>
#include <QTextStream>
#include <memory>

#include "mossgate/controller.h"
#include "mossgate/ui/main_window.h"
#include "support/controller_harness.h"

using mossgate::AppController;
using mossgate::ConnectionState;
using mossgate::Json;
using mossgate::MainWindow;
using mossgate::testsupport::ControllerHarness;

namespace {

// A banner as the service might send one, already in the ad cache.
QString write_banner(const QString& folder) {
    // QImage starts with undefined pixels, so the gradient has to cover the whole rectangle.
    QImage banner(640, 100, QImage::Format_RGB32);
    QPainter painter(&banner);
    QLinearGradient fill(0, 0, 640, 100);
    fill.setColorAt(0, QColor(QStringLiteral("#5a96ff")));
    fill.setColorAt(1, QColor(QStringLiteral("#2fbf71")));
    painter.fillRect(banner.rect(), fill);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(34);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(banner.rect(), Qt::AlignCenter, QStringLiteral("Mossgate Premium"));
    // The painter must let go of the image before it is saved.
    painter.end();
    const QString file = QDir(folder).filePath(QStringLiteral("banner.png"));
    banner.save(file);
    return file;
}

}  // namespace

// Gives 2 for wrong arguments and 1 when the folder, the preload or a picture fails. A picture
// that cannot be saved only sets the status, so the remaining ones are still attempted.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // A fixed style keeps the pictures from following the desktop's own.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() != 2) {
        QTextStream(stderr) << "usage: window_screenshot <output folder>\n";
        return 2;
    }
    const QDir out(arguments.at(1));
    // Creates the output folder itself, parents included, and succeeds when it is already there.
    if (!out.mkpath(QStringLiteral("."))) return 1;

    // One entry for each of the seven nodes written below: the first node gets 38, the last 172.
    // The modulo keeps the index in range should there be more nodes.
    const qint64 latencies[] = {38, 124, 286, 1450, 64, -1, 172};
    int status = 0;
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh-CN"), QStringLiteral("fa")}) {
        // A new harness per language, so no setting or window state carries over to the next
        // pictures.
        ControllerHarness harness;
        harness.platform.image_fetch_error = QStringLiteral("offline");
        harness.write_vault(ControllerHarness::node_items(7));
        AppController& controller = harness.make_controller();
        if (!controller.preload()) return 1;
        controller.set_language(language);
        for (std::size_t i = 0; i < controller.nodes.size(); ++i)
            controller.nodes[i].latency_ms = latencies[i % 7];
        // Needs at least two loaded nodes, as at(1) throws otherwise.
        controller.state.selected_node_fingerprint = controller.nodes.at(1).fingerprint;
        Json ad = ControllerHarness::ad_items(1).at(0);
        // The banner lies in the harness's temporary folder, so the harness has to outlive the
        // window that shows it.
        ad["cache_file"] = write_banner(harness.temp.path()).toStdString();
        ad["image_failed"] = false;
        controller.ads = {ad};

        MainWindow::Options options;
        options.tray_available = [] { return false; };
        auto window = std::make_unique<MainWindow>(controller, options);
        window->refresh_nodes();
        window->show();
        for (const ConnectionState state : {ConnectionState::DISCONNECTED, ConnectionState::CONNECTED}) {
            // The look of the state only: no core is started for the picture.
            controller.connection_state = state;
            // Assigning the field tells nobody; the signal has to be emitted by hand for its
            // listeners to follow.
            emit controller.connection_changed(mossgate::text_of(state));
            // Queued updates, layout and painting need turns of the loop before the grab. The
            // count is fixed and waits for no condition.
            for (int i = 0; i < 20; ++i) QApplication::processEvents();
            const QString suffix =
                state == ConnectionState::CONNECTED ? QStringLiteral("-connected") : QString();
            const QString file = out.filePath(QStringLiteral("main-window-%1%2.png").arg(language, suffix));
            if (!window->grab().save(file)) status = 1;
        }
        // Nothing runs behind the CONNECTED value, so it is taken back before the teardown.
        controller.connection_state = ConnectionState::DISCONNECTED;
        // The window was built on a reference to the controller, so it has to go first.
        window.reset();
        harness.drop_controller();
    }
    return status;
}
