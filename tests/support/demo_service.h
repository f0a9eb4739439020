// DemoService: what scripts/run.sh shows a newcomer: the API test service with a few nodes on this machine's
// loopback addresses, an account, usage, a version answer and titled ad banners, the listeners that the
// nodes' latency tests reach, and the files a throw-away demo install needs beside the program.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "mossgate/clock.h"
#include "mossgate/json.h"
#include "mossgate/paths.h"
#include "support/api_test_service.h"

class QAbstractSocket;
class QTcpServer;

namespace mossgate::testsupport {

class DemoService : public QObject {
    Q_OBJECT
public:
    struct Options {
        bool tls = false;
        quint16 port = 0;  // 0: any free port
    };

    // One demo node, and the preferred address that the stand-in speed-test tool reports for it.
    struct Node {
        const char* uuid;
        const char* address;
        const char* country_code;
        const char* country_name;
        const char* name;
        const char* preferred_address;
        const char* colo;  // the data-centre code reported with the preferred address
        bool closed;       // nothing listens on its port: the one red latency of the list
    };
    static const std::vector<Node>& nodes();

    explicit DemoService(Options options, QObject* parent = nullptr);
    ~DemoService() override;

    // Listens for the API on 127.0.0.1 and, on the same port, on every address that a latency test of an open
    // node reaches; the closed nodes get a port that is bound and never listens. False when the API's port
    // cannot be bound; an address that cannot be bound is only named in warnings() (its latency shows red).
    bool start();
    QString base_url() const;
    quint16 open_port() const;
    quint16 closed_port() const;
    QStringList warnings() const { return warnings_; }
    ApiTestService& api() { return api_; }

    // The node items as the service hands them out.
    Json node_items() const;
    // The ad banners: a gradient with the ad's title written across it.
    static QByteArray banner_png(const QString& title, QColor from, QColor to);
    // The flag picture of one of the demo's countries, as the flag service would send it.
    static QByteArray flag_png(const QString& country_code);

    // The install side of a demo: beside the core, "ip.txt" with the preferred addresses and their
    // data-centre codes (the stand-in speed-test tool reports those) and stand-in rule sets; in the assets
    // the flags of the demo's countries. So no core file is missing and no flag is fetched from outside.
    // Throws std::runtime_error when a file cannot be written.
    static void write_install_files(const AppPaths& paths);
    // The per-user side: the state of a first start (the language the system's, as then) whose rule sets
    // count as today's, so that a connection does not fetch the real ones from outside.
    static void write_runtime_files(const AppPaths& paths, const Clock& clock = system_clock());
    // The certificate of the authority behind the https variant, for SSL_CERT_FILE. Throws
    // std::runtime_error when it cannot be written.
    static void write_authority(const QString& path);

private:
    Options options_;
    ApiTestService api_;
    std::vector<std::unique_ptr<QTcpServer>> node_listeners_;
    std::unique_ptr<QAbstractSocket> closed_socket_;
    QStringList warnings_;
};

}  // namespace mossgate::testsupport
