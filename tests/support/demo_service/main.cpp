// Demo service: the scriptable test service filled with a few plausible nodes, an account, usage and ads.
//
//   demo_service [--port N] [--tls]
//
// Prints the base URL on its first line and serves until stopped. Point the program at it with
// MOSSGATE_SERVER_OVERRIDE=<base URL> (plain http is accepted for this machine only).
#include <QBuffer>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QTextStream>

#include "support/api_test_service.h"

using mossgate::testsupport::ApiTestService;
using mossgate::testsupport::ScriptedResponse;
using ordered_json = mossgate::Json;

namespace {

struct DemoNode {
    const char* uuid;
    const char* address;
    const char* country_code;
    const char* country_name;
    const char* name;
};

// Documentation address ranges only: nothing here reaches a real server.
const DemoNode DEMO_NODES[] = {
    {"5f0c2a1e-8b7d-4c3e-9a61-2d4f8e0b7c11", "203.0.113.10", "SG", "Singapore", "Singapore 01"},
    {"a3d9e6b2-41c7-4f08-b5e2-7c1a90d3e422", "203.0.113.24", "JP", "Japan", "Tokyo 01"},
    {"c71b5f30-9e2a-4d6b-8f13-5a0e2c7b9d33", "198.51.100.7", "US", "United States", "Los Angeles 01"},
    {"0e8a4c6d-2b1f-4a97-9c50-3f7d1e6a8b44", "198.51.100.42", "DE", "Germany", "Frankfurt 01"},
    {"9b2e7d15-6c3a-4e81-a0f4-8d5c2b1e7f55", "192.0.2.88", "NL", "Netherlands", "Amsterdam 01"},
};

ordered_json demo_nodes() {
    ordered_json items = ordered_json::array();
    int index = 1;
    for (const DemoNode& node : DEMO_NODES) {
        const std::string host = std::string("edge-") + node.country_code + ".demo.mossgate.invalid";
        items.push_back({{"config", std::string("vless://") + node.uuid + "@" + node.address +
                                        ":443?encryption=none&security=tls&sni=" + host +
                                        "&type=ws&host=" + host + "&path=%2Fws%3Fed%3D2048#" + node.name},
                         {"index", index++},
                         {"country_code", node.country_code},
                         {"country_name", node.country_name},
                         {"server_ip", node.address},
                         {"name", node.name}});
    }
    return items;
}

QByteArray banner_png(QColor from, QColor to) {
    QImage image(640, 120, QImage::Format_ARGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 640, 120);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    painter.fillRect(image.rect(), gradient);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local demo of the Mossgate service API"));
    parser.addHelpOption();
    const QCommandLineOption port_option(QStringLiteral("port"),
                                         QStringLiteral("Port to listen on (0: any)."),
                                         QStringLiteral("port"), QStringLiteral("8787"));
    const QCommandLineOption tls_option(QStringLiteral("tls"),
                                        QStringLiteral("Serve https with a throw-away CA."));
    parser.addOption(port_option);
    parser.addOption(tls_option);
    parser.process(app);

    ApiTestService::Options options;
    options.tls = parser.isSet(tls_option);
    options.port = static_cast<quint16>(parser.value(port_option).toUInt());
    ApiTestService service(options);
    if (!service.start()) {
        QTextStream(stderr) << "Cannot listen on 127.0.0.1:" << options.port << "\n";
        return 1;
    }
    const std::string base = service.base_url().toStdString();
    service.set_nodes(demo_nodes());
    service.set_account(
        {{"account_id", "demo-account-0001"}, {"raw_node_index", 1}, {"node_indices", {1, 2, 3, 4, 5}}});
    service.set_usage({{"usage", 1234},
                       {"synced_at", "2026-12-16T08:00:00+08:00"},
                       {"window_start", "2026-12-16T00:00:00+08:00"},
                       {"window_end", "2026-12-17T00:00:00+08:00"}});
    service.set_version({{"version", "1.3"},
                         {"download_url", base + "/downloads/Mossgate-Setup-1.3.exe"},
                         {"changelog", "Demo build."},
                         {"release_date", "2026-12-01"},
                         {"file_size", 0},
                         // The program's own version: no update is offered, and the answer is a valid one.
                         {"checksum", "sha256:" + std::string(64, '0')},
                         {"required", false}});
    ordered_json ads = ordered_json::array();
    const std::pair<QColor, QColor> colours[] = {{QColor(0x2e7d32), QColor(0x81c784)},
                                                 {QColor(0x1565c0), QColor(0x64b5f6)},
                                                 {QColor(0x6a1b9a), QColor(0xba68c8)}};
    const char* titles[] = {"Mossgate Plus: faster routes", "Invite a friend, get a month free",
                            "Mossgate on mobile"};
    for (int i = 0; i < 3; ++i) {
        const std::string id = "demo-ad-" + std::to_string(i + 1);
        const QByteArray path = QByteArray("/static/") + id.c_str() + ".png";
        ScriptedResponse image;
        image.content_type = "image/png";
        image.body = banner_png(colours[i].first, colours[i].second);
        service.set_response(path, image);
        ads.push_back({{"id", id},
                       {"image_url", base + path.toStdString()},
                       {"target_url", "https://www.mossgate.invalid/promo/" + std::to_string(i + 1)},
                       {"title", titles[i]},
                       {"enabled", true},
                       {"sort_order", i},
                       {"display_seconds", 6},
                       {"click_count", nullptr},
                       {"last_clicked_at", nullptr}});
    }
    service.set_ads(ads);

    QTextStream out(stdout);
    out << service.base_url() << "\n";
    out.flush();
    QObject::connect(&service, &ApiTestService::request_received, &service,
                     [&service](const QByteArray& path) {
                         const auto& last = service.requests().back();
                         QTextStream(stderr) << last.method << ' ' << path << "\n";
                     });
    return app.exec();
}
