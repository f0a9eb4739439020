/*
 * Accepts loopback clients, collects bytes until a request head is complete, logs method and
 * target, then dials the named host. CONNECT requests become raw tunnels; others are rewritten to
 * origin form before being sent. Each upstream socket is a child of its client, and clients are
 * children of the server, so deleting the server frees the whole tree. Everything is driven by Qt
 * signals, so an event loop must run for traffic to move.
 */
#include "support/forward_proxy.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace mossgate::testsupport {

ForwardProxy::ForwardProxy(QObject* parent) : QObject(parent) {}

ForwardProxy::~ForwardProxy() {
    stop();
}

bool ForwardProxy::start() {
    // A repeated start drops the earlier server and its connections, but targets_ is kept, so the
    // log spans restarts.
    stop();
    server_ = new QTcpServer(this);
    connect(server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* client = server_->nextPendingConnection()) on_client(client);
    });
    if (!server_->listen(QHostAddress::LocalHost, 0)) {
        delete server_;
        server_ = nullptr;
        return false;
    }
    return true;
}

void ForwardProxy::stop() {
    if (server_ == nullptr) return;
    server_->close();
    // The search is recursive, so it finds clients and their upstream sockets alike. Cutting their
    // signals to this object first keeps on_client_data from running during the teardown.
    for (QTcpSocket* socket : server_->findChildren<QTcpSocket*>()) {
        socket->disconnect(this);
        socket->abort();
    }
    delete server_;  // owns clients and their upstream sockets
    server_ = nullptr;
}

quint16 ForwardProxy::port() const {
    // Without a listening server this gives 0, and url() then ends in ":0".
    return server_ != nullptr ? server_->serverPort() : 0;
}

QString ForwardProxy::url() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void ForwardProxy::on_client(QTcpSocket* client) {
    connect(client, &QTcpSocket::readyRead, this, [this, client] { on_client_data(client); });
    // Deletion waits for the event loop because the signal can arrive while the socket's own code
    // is still on the stack.
    connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
}

// Reads the first request head, opens the upstream connection, then only relays bytes both ways.
void ForwardProxy::on_client_data(QTcpSocket* client) {
    if (client->property("mossgate_upstream").isValid()) return;  // relaying already
    QByteArray head = client->property("mossgate_head").toByteArray() + client->readAll();
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        // readAll() has emptied the socket, so a partial head is stored on the client and joined
        // with the next chunk.
        client->setProperty("mossgate_head", head);
        return;
    }
    const qsizetype line_end = head.indexOf("\r\n");
    const QList<QByteArray> parts = head.left(line_end).split(' ');
    const QByteArray method = parts.value(0);
    const QByteArray target = parts.value(1);
    targets_.append(QString::fromLatin1(method + ' ' + target));

    QString host;
    quint16 port = 0;
    QByteArray forward;
    const bool tunnel = method == "CONNECT";
    if (tunnel) {
        // For "localhost:8443" the colon is at 9, giving host "localhost" and port 8443. Bytes
        // already received after the head belong to the tunnel and go out first.
        const qsizetype colon = target.lastIndexOf(':');
        host = QString::fromLatin1(target.left(colon));
        port = static_cast<quint16>(target.mid(colon + 1).toUInt());
        forward = head.mid(end + 4);
    } else {
        const QUrl url(QString::fromLatin1(target));
        host = url.host();
        port = static_cast<quint16>(url.port(80));
        QByteArray origin_form = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
        if (origin_form.isEmpty()) origin_form = "/";
        // One request per upstream connection keeps the relay simple.
        forward = method + ' ' + origin_form + ' ' + parts.value(2) + "\r\n";
        for (const QByteArray& line : head.mid(line_end + 2, end - line_end - 2).split('\n')) {
            const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
            if (name == "connection" || name == "proxy-connection" || line.trimmed().isEmpty()) continue;
            forward += line.trimmed() + "\r\n";
        }
        forward += "Connection: close\r\n\r\n" + head.mid(end + 4);
    }
    auto* upstream = new QTcpSocket(client);
    client->setProperty("mossgate_upstream", true);
    connect(upstream, &QTcpSocket::connected, client, [client, upstream, tunnel, forward] {
        upstream->setProperty("mossgate_connected", true);
        if (tunnel) client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        if (!forward.isEmpty()) upstream->write(forward);
        // Takes what the client sent while the connection was pending, since the relay below
        // leaves those bytes buffered until upstream is connected.
        if (client->bytesAvailable() > 0) upstream->write(client->readAll());
    });
    connect(upstream, &QTcpSocket::readyRead, client,
            [client, upstream] { client->write(upstream->readAll()); });
    connect(client, &QTcpSocket::readyRead, upstream, [upstream] {
        if (upstream->state() == QAbstractSocket::ConnectedState) {
            auto* client_socket = qobject_cast<QTcpSocket*>(upstream->parent());
            upstream->write(client_socket->readAll());
        }
    });
    // disconnectFromHost() lets pending writes finish, so the tail of a response still reaches the
    // client.
    connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
    connect(upstream, &QTcpSocket::errorOccurred, client, [client, upstream](QAbstractSocket::SocketError) {
        // A 502 is only valid before the connection is made; later it would land inside relayed
        // data.
        if (!upstream->property("mossgate_connected").toBool()) {
            client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
        client->disconnectFromHost();
    });
    upstream->connectToHost(host, port);
}

}  // namespace mossgate::testsupport
