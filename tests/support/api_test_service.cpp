/*
 * Runs a small HTTP/1.1 server inside the test process, on the Qt event loop. An accepted socket
 * gets a buffer in buffers_; arriving bytes collect there until a whole request can be cut out,
 * logged and matched to a queued, fixed or built-in answer. That answer is then sent, delayed,
 * kept back or replaced by a dropped connection, as its fields say. An entry in buffers_ marks a
 * connection as live, so code that ends a connection removes the entry, and the reading loop
 * checks for it after each request.
 */
#include "support/api_test_service.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "mossgate/services/payload_crypto.h"
#include "support/test_pki.h"

namespace mossgate::testsupport {

using ordered_json = mossgate::Json;

namespace {

QByteArray reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        // Codes not listed still get a non-empty phrase, so a test can script an unusual status.
        default:
            return "Status";
    }
}

QByteArray dump(const ordered_json& value) {
    // Compact output. Bytes that are not valid UTF-8 become replacement characters; the library's
    // default handler would throw instead.
    return QByteArray::fromStdString(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

}  // namespace

ScriptedResponse json_response(int status, const ordered_json& body) {
    ScriptedResponse response;
    response.status = status;
    response.body = dump(body);
    return response;
}

// Accepts connections as plain or TLS sockets and hands them to the owning service. The sockets
// are children of the listener, so deleting it deletes them too.
class ApiTestService::Listener : public QTcpServer {
public:
    Listener(ApiTestService* owner, bool tls) : QTcpServer(owner), owner_(owner), tls_(tls) {}

protected:
    void incomingConnection(qintptr descriptor) override {
        if (!tls_) {
            auto* socket = new QTcpSocket(this);
            if (!socket->setSocketDescriptor(descriptor)) {
                socket->deleteLater();
                return;
            }
            owner_->on_new_socket(socket, false);
            return;
        }
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            socket->deleteLater();
            return;
        }
        const TestPki& pki = test_pki();
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(QSslCertificate(pki.server_cert_pem, QSsl::Pem));
        config.setPrivateKey(QSslKey(pki.server_key_pem, QSsl::Ec, QSsl::Pem));
        // No certificate is asked of the client; only the server proves its identity.
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setSslConfiguration(config);
        // The service connects its handlers before the handshake starts, so no signal from the
        // encrypted connection can be missed.
        owner_->on_new_socket(socket, true);
        socket->startServerEncryption();
    }

private:
    ApiTestService* owner_;
    bool tls_;
};

ApiTestService::ApiTestService(QObject* parent) : ApiTestService(Options{}, parent) {}

ApiTestService::ApiTestService(Options options, QObject* parent) : QObject(parent), options_(options) {}

ApiTestService::~ApiTestService() {
    // Must run while buffers_ still exists: the listener is a child object, and QObject's
    // destructor would delete it only after the members are gone.
    stop();
}

bool ApiTestService::start() {
    // Makes a second start() a restart. With port 0 the system picks a port each time, so
    // base_url() has to be read again afterwards.
    stop();
    server_ = new Listener(this, options_.tls);
    if (!server_->listen(QHostAddress::LocalHost, options_.port)) {
        delete server_;
        server_ = nullptr;
        return false;
    }
    return true;
}

void ApiTestService::stop() {
    if (server_ == nullptr) return;
    server_->close();
    for (auto& [socket, buffer] : buffers_) {
        // Disconnected first because abort() emits disconnected at once, and that handler would
        // erase from buffers_ while this loop is walking through it.
        socket->disconnect(this);
        socket->abort();
    }
    buffers_.clear();
    delete server_;  // owns its sockets
    server_ = nullptr;
}

quint16 ApiTestService::port() const {
    // Gives 0 while stopped, so base_url() is only usable after a successful start().
    return server_ != nullptr ? server_->serverPort() : 0;
}

QString ApiTestService::base_url() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(options_.tls ? "https" : "http").arg(port());
}

void ApiTestService::set_servers(ordered_json payload) {
    servers_ = std::move(payload);
}
void ApiTestService::set_nodes(ordered_json items) {
    nodes_ = std::move(items);
}
void ApiTestService::set_account(ordered_json account) {
    account_ = std::move(account);
}
void ApiTestService::set_ads(ordered_json items) {
    ads_ = std::move(items);
}
void ApiTestService::set_version(ordered_json payload) {
    version_ = std::move(payload);
}
void ApiTestService::set_usage(ordered_json payload) {
    usage_ = std::move(payload);
}

void ApiTestService::set_response(const QByteArray& path, ScriptedResponse response) {
    fixed_[path] = std::move(response);
}

void ApiTestService::queue_response(const QByteArray& path, ScriptedResponse response, int times) {
    // Adds behind answers already queued for the path; a count of zero or less adds nothing.
    for (int i = 0; i < times; ++i) queued_[path].push_back(response);
}

void ApiTestService::clear_responses() {
    // Drops scripted answers only. The built-in content and the answers already kept in held_ stay
    // as they are.
    fixed_.clear();
    queued_.clear();
}

QList<LoggedRequest> ApiTestService::requests_for(const QByteArray& path) const {
    QList<LoggedRequest> found;
    for (const LoggedRequest& request : requests_) {
        if (request.path == path) found.append(request);
    }
    return found;
}

void ApiTestService::on_new_socket(QTcpSocket* socket, bool tls) {
    // This entry must exist before the first readyRead, since on_ready_read() ignores sockets it
    // cannot find here.
    buffers_[socket] = QByteArray();
    socket->setProperty("mossgate_tls", tls);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { on_ready_read(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        buffers_.erase(socket);
        // The socket is still emitting this signal, so it may not be deleted directly.
        socket->deleteLater();
    });
}

// Cuts complete requests out of the socket's buffer. A read may bring part of a request, which
// stays buffered until more arrives, or several requests at once, which the loop handles in turn.
void ApiTestService::on_ready_read(QTcpSocket* socket) {
    auto it = buffers_.find(socket);
    if (it == buffers_.end()) return;
    QByteArray& buffer = it->second;
    buffer += socket->readAll();
    for (;;) {
        const qsizetype head_end = buffer.indexOf("\r\n\r\n");
        if (head_end < 0) return;
        // Splitting at the newline leaves a carriage return on each line, which the trimming below
        // removes. For "GET /api/ads?x=1 HTTP/1.1" the target is "/api/ads?x=1" and the path
        // "/api/ads".
        const QList<QByteArray> lines = buffer.left(head_end).split('\n');
        LoggedRequest request;
        const QList<QByteArray> parts = lines.value(0).trimmed().split(' ');
        request.method = parts.value(0);
        request.target = parts.value(1);
        const qsizetype query = request.target.indexOf('?');
        request.path = query < 0 ? request.target : request.target.left(query);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0) continue;
            // A repeated header keeps its last value here, while header_names lists every
            // occurrence.
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
            request.header_names.append(lines[i].left(colon).trimmed().toLower());
        }
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        // The 4 is the blank line's "\r\n\r\n". With the head ending at 50 and a length of 20, the
        // request is complete at 74 bytes; before that the buffer is left untouched and parsed
        // again on the next read.
        const qsizetype total = head_end + 4 + length;
        if (buffer.size() < total) return;
        request.body = buffer.mid(head_end + 4, length);
        request.tls = socket->property("mossgate_tls").toBool();
        if (request.header("connection").toLower() == "close") socket->setProperty("mossgate_close", true);
        // Has to come before handle(), which may erase the map entry that `buffer` refers to.
        buffer.remove(0, total);
        handle(socket, request);
        if (buffers_.find(socket) == buffers_.end()) return;  // closed while handling
    }
}

// Logs the request before choosing an answer, so dropped and unanswered requests are counted too.
// Queued answers are used up first, then the fixed one, then the built-in one: with two queued
// 503s and a fixed 200, the client sees 503, 503, 200, 200.
void ApiTestService::handle(QTcpSocket* socket, const LoggedRequest& request) {
    requests_.append(request);
    ScriptedResponse response;
    auto queued = queued_.find(request.path);
    if (queued != queued_.end() && !queued->second.empty()) {
        response = std::move(queued->second.front());
        queued->second.pop_front();
    } else if (auto fixed = fixed_.find(request.path); fixed != fixed_.end()) {
        response = fixed->second;
    } else {
        response = built_in(request);
    }
    // The answer is already chosen, so a slot that changes the script affects later requests, not
    // this one. Likewise, release_held() called from a slot does not reach this request, which is
    // kept back only below.
    emit request_received(request.path);
    if (response.drop) {
        buffers_.erase(socket);
        socket->abort();
        socket->deleteLater();
        return;
    }
    // The fields are tested in a fixed order: drop, hold, hold_until_released, delay_ms. An answer
    // kept for release therefore ignores its delay.
    if (response.hold) return;
    if (response.hold_until_released) {
        held_.emplace_back(QPointer<QTcpSocket>(socket), response);
        return;
    }
    if (response.delay_ms > 0) {
        // The client may give up during the delay; the guarded pointer turns null once the socket
        // is deleted.
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(response.delay_ms, this, [this, guard, response] {
            if (guard) send(guard, response);
        });
        return;
    }
    send(socket, response);
}

void ApiTestService::release_held() {
    // The list is emptied before sending, so a request kept back meanwhile goes into a new list
    // and waits for the next release. Sockets deleted since then are skipped.
    auto held = std::exchange(held_, {});
    for (auto& [socket, response] : held) {
        if (socket) send(socket, response);
    }
}

ScriptedResponse ApiTestService::built_in(const LoggedRequest& request) const {
    const QByteArray& path = request.path;
    if (path == "/api/servers") {
        if (!servers_.is_null()) return json_response(200, servers_);
        // Until a payload is set, both server entries name this service, so a client that follows
        // them comes back here.
        return json_response(200, ordered_json{{"current_server", base_url().toStdString()},
                                               {"spare_server", base_url().toStdString()},
                                               {"last_updated", "2026-12-01T08:00:00+08:00"}});
    }
    if (path == "/api/nodes/request" && request.method == "POST") {
        // Parsing without exceptions yields a discarded value for bad JSON, which fails
        // is_object() and ends in the 400 below. The checks run left to right, so the key is
        // looked up only once it is known to exist.
        const ordered_json body = ordered_json::parse(request.body.toStdString(), nullptr, false);
        if (!body.is_object() || !body.contains("client_public_key") ||
            !body["client_public_key"].is_string()) {
            return json_response(400, ordered_json{{"detail", "Missing client_public_key"}});
        }
        const QString key = QString::fromStdString(body["client_public_key"].get<std::string>());
        ordered_json answer = ordered_json::object();
        try {
            answer["encrypted_nodes"] =
                mossgate::encrypt_chunked_base64(key, nodes_plaintext_.value_or(dump(nodes_))).toStdString();
            if (!account_.is_null() || account_plaintext_) {
                answer["encrypted_account_info"] =
                    mossgate::encrypt_chunked_base64(key, account_plaintext_.value_or(dump(account_)))
                        .toStdString();
            }
        } catch (const std::exception& error) {
            return json_response(400, ordered_json{{"detail", error.what()}});
        }
        return json_response(200, answer);
    }
    if (path == "/api/ads") return json_response(200, ordered_json{{"items", ads_}});
    if (path == "/api/ads/click" && request.method == "POST")
        return json_response(200, ordered_json{{"ok", true}});
    if (path == "/api/version") return json_response(200, version_);
    if (path.startsWith("/api/cloudflare-usage/")) return json_response(200, usage_);
    // Also reached by a known path with the wrong method, such as GET on /api/nodes/request.
    return json_response(404, ordered_json{{"detail", "Not Found"}});
}

void ApiTestService::send(QTcpSocket* socket, const ScriptedResponse& response) {
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason_phrase(response.status) + "\r\n";
    if (!response.content_type.isEmpty()) head += "Content-Type: " + response.content_type + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (response.no_content_length) {
        head += "Connection: close\r\n";
    } else {
        // Counts the whole body even when stall_after cuts it short. With 1000 bytes and
        // stall_after 100, the client is promised 1000, gets 100 and keeps waiting.
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    }
    head += "\r\n";
    socket->write(head);
    // Zero sends the head alone. Returning here also skips the closing below, so the connection
    // stays open.
    if (response.stall_after >= 0) {
        socket->write(response.body.left(response.stall_after));
        return;
    }
    // Without a length, closing is the only sign that the body has ended; otherwise the connection
    // closes only if the client asked for it.
    const bool close = response.no_content_length || socket->property("mossgate_close").toBool();
    if (response.piece_bytes > 0 && response.piece_interval_ms > 0) {
        // The body is copied because `response` may be gone by the time the timer fires. Ten bytes
        // in pieces of four go out as 4, 4 and 2, the first after one interval, and a fourth tick
        // closes if needed and removes the timer.
        auto rest = std::make_shared<QByteArray>(response.body);
        QPointer<QTcpSocket> guard(socket);
        auto* timer = new QTimer(this);
        timer->setInterval(response.piece_interval_ms);
        connect(timer, &QTimer::timeout, this, [timer, guard, rest, size = response.piece_bytes, close] {
            if (!guard || rest->isEmpty()) {
                if (guard && close) guard->disconnectFromHost();
                timer->deleteLater();
                timer->stop();
                return;
            }
            guard->write(rest->left(size));
            rest->remove(0, std::min(size, rest->size()));
        });
        timer->start();
        return;
    }
    if (response.piece_bytes > 0) {
        // The client sees the body arrive over many reads, as from a server on a real network.
        auto rest = std::make_shared<QByteArray>(response.body);
        QPointer<QTcpSocket> guard(socket);
        // The connected copy and the direct call below share `rest`, so both continue from the
        // same position. While bytes are still waiting, the head included, nothing is added;
        // bytesWritten calls again later. On a connection kept open this handler stays connected
        // but does nothing once `rest` is empty.
        const auto next_piece = [guard, rest, size = response.piece_bytes, close] {
            if (!guard || guard->bytesToWrite() > 0) return;
            if (rest->isEmpty()) {
                if (close) guard->disconnectFromHost();
                return;
            }
            guard->write(rest->left(size));
            rest->remove(0, std::min(size, rest->size()));
        };
        connect(socket, &QTcpSocket::bytesWritten, this, next_piece);
        next_piece();
        return;
    }
    socket->write(response.body);
    // Qt writes out what is still pending before it closes, so the body is not cut off.
    if (close) socket->disconnectFromHost();
}

}  // namespace mossgate::testsupport
