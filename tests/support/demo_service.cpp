/*
 * Runs a local service with made-up nodes, account, usage, version and ads, and writes the files
 * that a demo installation needs. The fixed table from nodes() feeds the listeners, the node
 * links, the address list and the flags, so they agree with one another. start() first brings up
 * the API service, because its port is needed by the listeners, links and image addresses, then
 * opens the node sockets and last fills in the answers. Banners and flags are painted in memory
 * and encoded as PNG, so no image files are needed.
 */
#include "support/demo_service.h"

#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QHostAddress>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTcpServer>
#include <QTcpSocket>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "mossgate/i18n.h"
#include "mossgate/models.h"
#include "mossgate/services/state_store.h"
#include "support/test_files.h"
#include "support/test_pki.h"

namespace mossgate::testsupport {

namespace {

// Title is UTF-8 text; the colours are the two ends of the banner's gradient.
struct DemoAd {
    const char* title;
    QRgb from;
    QRgb to;
};

// The order here sets the ids and the sort order of the ads.
const DemoAd DEMO_ADS[] = {{"Mossgate Plus: faster routes", 0x2e7d32, 0x81c784},
                           {"Invite a friend, get a month free", 0x1565c0, 0x64b5f6},
                           {"Mossgate on mobile", 0x6a1b9a, 0xba68c8}};

// Makes missing parent folders and replaces an existing file. A short write counts as a failure,
// so a cut-off file does not pass unnoticed.
void write_bytes(const QString& path, const QByteArray& bytes) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        throw std::runtime_error("Cannot make the folder of " + path.toStdString());
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        throw std::runtime_error("Cannot write " + path.toStdString());
    }
}

// Flags are drawn 80 px wide, as the flag service sends them, in their own proportions.
constexpr int FLAG_WIDTH = 80;

// Stripe edges are worked out from the full height, so rounding leaves no gap. For 13 stripes in
// 42 rows the edges are 0, 3, 6, 9, 12, 16 and so on to 42; a fixed height of 42 / 13 = 3 would
// leave the last three rows unpainted.
void fill_stripes(QPainter& painter, const QRect& area, const QList<QColor>& colours) {
    const int count = static_cast<int>(colours.size());
    for (int i = 0; i < count; ++i) {
        const int top = area.top() + area.height() * i / count;
        const int bottom = area.top() + area.height() * (i + 1) / count;
        painter.fillRect(QRect(area.left(), top, area.width(), bottom - top), colours.at(i));
    }
}

// Ten corners 36 degrees apart lie by turns on the full radius and on 0.4 of it, which gives five
// points. The start at -90 degrees puts the first point at the top, because y grows downwards.
void draw_star(QPainter& painter, QPointF centre, double radius) {
    QPainterPath star;
    for (int i = 0; i < 10; ++i) {
        const double r = i % 2 == 0 ? radius : radius * 0.4;
        const double angle = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
        const QPointF point(centre.x() + r * std::cos(angle), centre.y() + r * std::sin(angle));
        if (i == 0) {
            star.moveTo(point);
        } else {
            star.lineTo(point);
        }
    }
    star.closeSubpath();
    painter.fillPath(star, Qt::white);
}

// Each branch paints over the whole image, which matters because a new QImage holds undefined
// pixels. A code without a branch gives a null image.
QImage draw_flag(const QString& code) {
    const QColor white(Qt::white);
    if (code == QLatin1String("DE") || code == QLatin1String("NL")) {
        QImage image(FLAG_WIDTH, FLAG_WIDTH * 3 / 5, QImage::Format_RGB32);
        QPainter painter(&image);
        if (code == QLatin1String("DE")) {
            fill_stripes(painter, image.rect(), {QColor(Qt::black), QColor(0xdd0000), QColor(0xffce00)});
        } else {
            fill_stripes(painter, image.rect(), {QColor(0xae1c28), white, QColor(0x21468b)});
        }
        return image;
    }
    if (code == QLatin1String("JP")) {
        // Integer division gives 80 x 53 pixels, and so a disc radius of 15.9.
        QImage image(FLAG_WIDTH, FLAG_WIDTH * 2 / 3, QImage::Format_RGB32);
        image.fill(white);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xbc002d));
        const double radius = image.height() * 0.3;
        painter.drawEllipse(QPointF(image.width() / 2.0, image.height() / 2.0), radius, radius);
        return image;
    }
    if (code == QLatin1String("SG")) {
        QImage image(FLAG_WIDTH, FLAG_WIDTH * 2 / 3, QImage::Format_RGB32);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor red(0xef3340);
        fill_stripes(painter, image.rect(), {red, white});
        // Positions on this flag are fractions of the upper stripe's height, 26.5 pixels here.
        const double unit = image.height() / 2.0;
        painter.setPen(Qt::NoPen);
        painter.setBrush(white);
        painter.drawEllipse(QPointF(unit * 0.55, unit * 0.5), unit * 0.3, unit * 0.3);
        // The slightly smaller red disc, moved right by 0.11 of the unit, covers most of the white
        // one and leaves a crescent on the left. It has to be painted second.
        painter.setBrush(red);
        painter.drawEllipse(QPointF(unit * 0.66, unit * 0.5), unit * 0.28, unit * 0.28);
        // The stars stand 72 degrees apart on a circle, the first at its top. draw_star fills with
        // white itself, so the red brush left from above has no effect on them.
        for (int i = 0; i < 5; ++i) {
            const double angle = -std::numbers::pi / 2 + i * 2 * std::numbers::pi / 5;
            draw_star(painter,
                      QPointF(unit * 0.9 + unit * 0.17 * std::cos(angle),
                              unit * 0.5 + unit * 0.17 * std::sin(angle)),
                      unit * 0.06);
        }
        return image;
    }
    if (code == QLatin1String("US")) {
        QImage image(FLAG_WIDTH, FLAG_WIDTH * 10 / 19, QImage::Format_RGB32);
        QPainter painter(&image);
        QList<QColor> stripes;
        // Even stripes are red, so with 13 both the first and the last are red.
        for (int i = 0; i < 13; ++i) stripes.append(i % 2 == 0 ? QColor(0xb22234) : white);
        fill_stripes(painter, image.rect(), stripes);
        // The height uses the same division as the stripe edges: 42 * 7 / 13 = 22, exactly where
        // the seventh stripe ends. It is painted after the stripes, which would otherwise cover
        // it.
        const QRect canton(0, 0, image.width() * 2 / 5, image.height() * 7 / 13);
        painter.fillRect(canton, QColor(0x3c3b6e));
        painter.setRenderHint(QPainter::Antialiasing);
        // A simplified grid of 20 stars, each in the middle of its cell: the first is at x = 32 *
        // 0.5 / 5 = 3.2 and y = 22 * 0.5 / 4 = 2.75.
        for (int row = 0; row < 4; ++row) {
            for (int column = 0; column < 5; ++column) {
                draw_star(painter,
                          QPointF(canton.width() * (column + 0.5) / 5.0, canton.height() * (row + 0.5) / 4.0),
                          1.6);
            }
        }
        return image;
    }
    return {};
}

}  // namespace

// The table is built at the first call and then shared. At most one node may be marked closed,
// because start() keeps a single closed socket. A new row also needs a flag in draw_flag and a
// further entry in the account's node_indices.
const std::vector<DemoService::Node>& DemoService::nodes() {
    // All on this machine: a latency run, a connection or a scan of the demo sends nothing elsewhere.
    static const std::vector<Node> table = {
        {"5f0c2a1e-8b7d-4c3e-9a61-2d4f8e0b7c11", "127.0.0.2", "SG", "Singapore", "Singapore 01", "127.0.0.11",
         "SIN", false},
        {"a3d9e6b2-41c7-4f08-b5e2-7c1a90d3e422", "127.0.0.3", "JP", "Japan", "Tokyo 01", "127.0.0.12", "NRT",
         false},
        {"c71b5f30-9e2a-4d6b-8f13-5a0e2c7b9d33", "127.0.0.4", "US", "United States", "Los Angeles 01",
         "127.0.0.13", "LAX", false},
        {"0e8a4c6d-2b1f-4a97-9c50-3f7d1e6a8b44", "127.0.0.5", "DE", "Germany", "Frankfurt 01", "127.0.0.14",
         "FRA", false},
        {"9b2e7d15-6c3a-4e81-a0f4-8d5c2b1e7f55", "127.0.0.6", "NL", "Netherlands", "Amsterdam 01",
         "127.0.0.15", "AMS", true},
    };
    return table;
}

// Only stores the options; nothing listens until start().
DemoService::DemoService(Options options, QObject* parent)
    : QObject(parent), options_(options), api_(ApiTestService::Options{options.tls, options.port}) {}

DemoService::~DemoService() = default;

// Gives false only when the API service itself does not start. Trouble with a node's address is
// added to warnings_ and the rest of the demo goes on.
bool DemoService::start() {
    if (!api_.start()) return false;
    const quint16 port = api_.port();
    for (const Node& node : nodes()) {
        if (node.closed) {
            // Bound, so nothing else takes the port, and never listening, so every connect is refused.
            auto socket = std::make_unique<QTcpSocket>();
            // Port 0 lets the system pick a free one, which closed_port() then reports. A second
            // closed node would end here with a warning as well.
            if (closed_socket_ || !socket->bind(QHostAddress(QString::fromLatin1(node.address)), 0)) {
                warnings_.append(
                    QStringLiteral("Cannot hold a closed port on %1").arg(QString::fromLatin1(node.address)));
                continue;
            }
            closed_socket_ = std::move(socket);
            continue;
        }
        // Open nodes listen on their own address and on their preferred one, on the same port
        // number as the API. The closed node has left the loop already, so neither of its
        // addresses gets a listener.
        for (const char* address : {node.address, node.preferred_address}) {
            auto listener = std::make_unique<QTcpServer>();
            // A latency test only opens and closes a connection.
            QObject::connect(listener.get(), &QTcpServer::newConnection, listener.get(),
                             [server = listener.get()] {
                                 // One signal can stand for several waiting connections, so the
                                 // queue is emptied. deleteLater leaves the socket alive until the
                                 // event loop has finished with it.
                                 while (QTcpSocket* socket = server->nextPendingConnection()) {
                                     socket->disconnectFromHost();
                                     socket->deleteLater();
                                 }
                             });
            if (!listener->listen(QHostAddress(QString::fromLatin1(address)), port)) {
                warnings_.append(QStringLiteral("Cannot listen on %1:%2 (%3): that node's latency shows red")
                                     .arg(QString::fromLatin1(address))
                                     .arg(port)
                                     .arg(listener->errorString()));
                // The failed listener is destroyed on leaving this round; the others stay in
                // node_listeners_, which keeps them listening.
                continue;
            }
            node_listeners_.push_back(std::move(listener));
        }
    }

    const std::string base = base_url().toStdString();
    // Must come after the loop above: the closed node's link holds the port of closed_socket_,
    // which would be 0 before it is bound.
    api_.set_nodes(node_items());
    // The indices 1 to 5 are those that node_items() gives to the five rows of the table.
    api_.set_account(
        {{"account_id", "demo-account-0001"}, {"raw_node_index", 1}, {"node_indices", {1, 2, 3, 4, 5}}});
    api_.set_usage({{"usage", 1234},
                    {"synced_at", "2026-12-16T08:00:00+08:00"},
                    {"window_start", "2026-12-16T00:00:00+08:00"},
                    {"window_end", "2026-12-17T00:00:00+08:00"}});
    api_.set_version({{"version", "1.3"},
                      {"download_url", base + "/downloads/Mossgate-Setup-1.3.exe"},
                      {"changelog", "Demo build."},
                      {"release_date", "2026-12-01"},
                      {"file_size", 0},
                      // The program's own version: no update is offered, and the answer is a valid one.
                      {"checksum", "sha256:" + std::string(64, '0')},
                      {"required", false}});
    Json ads = Json::array();
    int index = 0;
    for (const DemoAd& ad : DEMO_ADS) {
        const std::string id = "demo-ad-" + std::to_string(index + 1);
        const QByteArray path = QByteArray("/static/") + id.c_str() + ".png";
        ScriptedResponse image;
        image.content_type = "image/png";
        image.body = banner_png(QString::fromUtf8(ad.title), QColor(ad.from), QColor(ad.to));
        // The image is registered under the same path that image_url names. The first ad has the
        // id demo-ad-1, the path /static/demo-ad-1.png and sort_order 0: ids count from 1, the
        // order from 0.
        api_.set_response(path, image);
        ads.push_back({{"id", id},
                       {"image_url", base + path.toStdString()},
                       {"target_url", "https://www.mossgate.invalid/promo/" + std::to_string(index + 1)},
                       {"title", ad.title},
                       {"enabled", true},
                       {"sort_order", index},
                       {"display_seconds", 6},
                       {"click_count", nullptr},
                       {"last_clicked_at", nullptr}});
        ++index;
    }
    api_.set_ads(ads);
    return true;
}

QString DemoService::base_url() const {
    return api_.base_url();
}

quint16 DemoService::open_port() const {
    return api_.port();
}

quint16 DemoService::closed_port() const {
    // 0 means that no closed port is held, either before start() or after a failed bind.
    return closed_socket_ ? closed_socket_->localPort() : 0;
}

// Builds the links from the table and the current ports, so the result is complete only once
// start() has opened the sockets.
Json DemoService::node_items() const {
    Json items = Json::array();
    int index = 1;
    for (const Node& node : nodes()) {
        const std::string host = std::string("edge-") + node.country_code + ".demo.mossgate.invalid";
        const quint16 port = node.closed ? closed_port() : open_port();
        // The WebSocket path is percent-encoded so that its own question mark and equals sign stay
        // inside the one parameter: %2Fws%3Fed%3D2048 reads /ws?ed=2048. The name follows the # as
        // the link's label.
        items.push_back({{"config", std::string("vless://") + node.uuid + "@" + node.address + ":" +
                                        std::to_string(port) + "?encryption=none&security=tls&sni=" + host +
                                        "&type=ws&host=" + host + "&path=%2Fws%3Fed%3D2048#" + node.name},
                         {"index", index++},
                         {"country_code", node.country_code},
                         {"country_name", node.country_name},
                         {"server_ip", node.address},
                         {"name", node.name}});
    }
    return items;
}

QByteArray DemoService::banner_png(const QString& title, QColor from, QColor to) {
    QImage image(640, 120, QImage::Format_ARGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 640, 120);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    painter.fillRect(image.rect(), gradient);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // One line across the middle, which the carousel always shows: a long title takes a smaller font.
    QFont font = painter.font();
    font.setBold(true);
    // Leaves 24 pixels free on either side, so the title has 592 of the 640.
    const QRect room = image.rect().adjusted(24, 0, -24, 0);
    // Tries 40, 38 and so on down to 18 pixels and stops at the first size that fits. If none
    // does, the font stays at 18.
    for (int size = 40; size > 16; size -= 2) {
        font.setPixelSize(size);
        if (QFontMetrics(font).horizontalAdvance(title) <= room.width()) break;
    }
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(room, Qt::AlignCenter, title);
    // The painter must let go of the image before it is encoded.
    painter.end();
    return png_of(image);
}

// An unknown country code gives an empty array, not an error.
QByteArray DemoService::flag_png(const QString& country_code) {
    const QImage image = draw_flag(country_code);
    return image.isNull() ? QByteArray() : png_of(image);
}

// Fills the installation's source folders from the node table: the address list, two placeholder
// rule sets and the flags. Files already there under these names are replaced.
void DemoService::write_install_files(const AppPaths& paths) {
    QByteArray ip_list =
        "# The demo's preferred addresses, each with the data-centre code that the stand-in speed-test tool\n"
        "# reports for it.\n";
    for (const Node& node : nodes()) {
        ip_list += QByteArray(node.preferred_address) + ' ' + node.colo + '\n';
    }
    write_bytes(join_path(paths.source_core_dir, QStringLiteral("ip.txt")), ip_list);
    for (const char* name : {"geoip-cn.srs", "geosite-cn.srs"}) {
        write_bytes(join_path(paths.source_core_dir, QString::fromLatin1(name)),
                    "Stand-in rule set of the Mossgate demo; its stand-in core does not read it.\n");
    }
    for (const Node& node : nodes()) {
        const QString code = QString::fromLatin1(node.country_code);
        // File names use the code in lower case, as in sg.png. A code that draw_flag does not know
        // would leave an empty file here.
        write_bytes(join_path(paths.flags_assets_dir, code.toLower() + QStringLiteral(".png")),
                    flag_png(code));
    }
}

void DemoService::write_authority(const QString& path) {
    // Writes the test authority's certificate alone, in PEM form.
    write_bytes(path, test_pki().ca_cert_pem);
}

// Saves a fresh state in which the language and the rule-set date are set and the other fields
// keep their defaults; it does not read an earlier state first.
void DemoService::write_runtime_files(const AppPaths& paths, const Clock& clock) {
    const StateStore store(paths, clock);
    AppState state;
    state.language = detect_system_language();
    // The date comes from the store, and so from the clock passed in, which makes the rule sets
    // count as updated on that clock's current day.
    state.last_ruleset_update_date = store.today_cst();
    store.save_state(state);
}

}  // namespace mossgate::testsupport
