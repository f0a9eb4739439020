// The demo that scripts/run.sh starts, end to end through the real controller: its nodes are on this machine,
// all but one answer a latency test, its stand-in speed-test tool's scan is adopted, its install lacks no
// core file or flag, a connection fetches no rule set from outside, and its https variant is trusted through
// SSL_CERT_FILE as the README says.
#include <gtest/gtest.h>
#include <spdlog/common.h>

#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QTemporaryDir>

#include "mossgate/async.h"
#include "mossgate/controller.h"
#include "mossgate/services/latency_service.h"
#include "mossgate/services/runtime_resources.h"
#include "mossgate/ui/widgets/flag_icons.h"
#include "support/controller_harness.h"
#include "support/demo_service.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

bool on_loopback(const QString& address) {
    const QHostAddress parsed(address);
    return !parsed.isNull() && parsed.isLoopback();
}

// Each node's latency band, in node order.
QStringList bands(const AppController& controller) {
    QStringList result;
    for (const NodeRecord& node : controller.nodes) {
        result.append(node.latency_ms ? LatencyService::classify(static_cast<int>(*node.latency_ms))
                                      : QStringLiteral("none"));
    }
    return result;
}

// Green for every demo node with an open port, red for the closed one.
QStringList expected_bands() {
    QStringList result;
    for (const DemoService::Node& node : DemoService::nodes()) {
        result.append(node.closed ? QStringLiteral("red") : QStringLiteral("green"));
    }
    return result;
}

}  // namespace

TEST(Demo, RunsOnThisMachineOverHttpAndHttps) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        ScopedEnv quick_scan("FAKE_CFST_STEP_MS", "0");
        ControllerHarness harness;
        DemoService demo(DemoService::Options{.tls = tls});
        ASSERT_TRUE(demo.start());
        EXPECT_TRUE(demo.warnings().isEmpty()) << demo.warnings().join(QLatin1Char('\n')).toStdString();
        harness.platform.environment_values[QStringLiteral("MOSSGATE_SERVER_OVERRIDE")] = demo.base_url();
        if (tls) {
            // The README's way: the demo's authority named by SSL_CERT_FILE.
            const QString authority = harness.temp.filePath(QStringLiteral("demo-ca.pem"));
            DemoService::write_authority(authority);
            harness.platform.environment_values[QStringLiteral("SSL_CERT_FILE")] = authority;
        }
        // What run.sh installs beside the stand-in core, and the runtime folder it starts from.
        DemoService::write_install_files(harness.paths);
        ASSERT_TRUE(QFile::copy(QStringLiteral(FAKE_CFST_PATH),
                                join_path(harness.paths.source_core_dir, CFST_EXECUTABLE_NAME)));
        DemoService::write_runtime_files(harness.paths, harness.clock);

        LogCapture resources("mossgate.services.runtime_resources");
        AppController& controller = harness.make_preloaded_controller();
        EXPECT_EQ(resources.messages(spdlog::level::warn), std::vector<std::string>{});
        ASSERT_TRUE(run_to_completion(controller.initialize()));

        ASSERT_EQ(controller.nodes.size(), DemoService::nodes().size());
        const FlagIconProvider flags(harness.paths);
        for (const NodeRecord& node : controller.nodes) {
            EXPECT_TRUE(on_loopback(node.address)) << node.address.toStdString();
            EXPECT_TRUE(on_loopback(node.server_ip)) << node.server_ip.toStdString();
            EXPECT_TRUE(flags._local_path(node.country_code).has_value()) << node.country_code.toStdString();
        }
        run_to_completion(controller.test_latency());
        EXPECT_EQ(bands(controller), expected_bands());

        // The scan runs the stand-in tool over the demo's ip.txt and is adopted: every node is dialled at its
        // preferred address, still on this machine and in its own country.
        run_to_completion(controller.run_local_preferred());
        EXPECT_TRUE(controller.state.use_local_preferred_ip);
        EXPECT_EQ(controller.state.local_preferred_result.entries.size(), DemoService::nodes().size());
        for (const NodeRecord& node : controller.nodes) {
            const QString dialled = controller.effective_address(node);
            EXPECT_TRUE(on_loopback(dialled)) << dialled.toStdString();
            EXPECT_NE(dialled, node.address);
            EXPECT_EQ(controller.effective_country_code(node), node.country_code);
        }
        run_to_completion(controller.test_latency());
        EXPECT_EQ(bands(controller), expected_bands());

        // The stand-in rule sets count as today's: a connection fetches none.
        connect(controller);
        EXPECT_TRUE(ControllerHarness::wait_until([&] { return !controller._ruleset_update_task.exists(); }));
        EXPECT_EQ(harness.service.count("/rules/geosite-cn.srs"), 0);
        EXPECT_EQ(resources.messages(spdlog::level::warn), std::vector<std::string>{});
        run_to_completion(controller.disconnect());
    }
}

TEST(Demo, BannersShowTheirTitles) {
    const QColor from(0x2e7d32);
    const QColor to(0x81c784);
    QImage titled;
    QImage plain;
    ASSERT_TRUE(titled.loadFromData(DemoService::banner_png(QStringLiteral("Mossgate on mobile"), from, to)));
    ASSERT_TRUE(plain.loadFromData(DemoService::banner_png(QString(), from, to)));
    ASSERT_EQ(titled.size(), plain.size());
    // The title is white lettering across the middle, where the gradient alone has none.
    int lettering = 0;
    for (int x = 0; x < titled.width(); ++x) {
        const QColor pixel = titled.pixelColor(x, titled.height() / 2);
        if (pixel != plain.pixelColor(x, titled.height() / 2) && pixel.lightness() > 200) ++lettering;
    }
    EXPECT_GT(lettering, 20);
}
