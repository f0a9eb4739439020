#pragma once
// Small forward HTTP proxy on 127.0.0.1 (CONNECT tunnels and plain absolute-URL requests) that logs its
// targets.

#include <QObject>
#include <QStringList>

class QTcpServer;
class QTcpSocket;

namespace mossgate::testsupport {

class ForwardProxy : public QObject {
    Q_OBJECT
public:
    explicit ForwardProxy(QObject* parent = nullptr);
    ~ForwardProxy() override;

    bool start();  // listens on a free loopback port
    void stop();
    quint16 port() const;
    QString url() const;  // "http://127.0.0.1:<port>"

    // "CONNECT host:port" or "GET http://host:port/path", one entry per proxied request.
    const QStringList& targets() const { return targets_; }

private:
    void on_client(QTcpSocket* client);
    void on_client_data(QTcpSocket* client);

    QTcpServer* server_ = nullptr;
    QStringList targets_;
};

}  // namespace mossgate::testsupport
