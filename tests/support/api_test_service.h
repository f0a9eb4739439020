#pragma once
// Scriptable local stand-in for the service's API (HTTP or HTTPS on 127.0.0.1), for tests and the demo.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "mossgate/json.h"

class QTcpSocket;

namespace mossgate::testsupport {

// One scripted answer for a path.
struct ScriptedResponse {
    int status = 200;
    QByteArray body;
    QByteArray content_type = "application/json";
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // extra response headers
    int delay_ms = 0;                                        // answer after this long
    bool drop = false;                                       // close the connection without any answer
    bool hold = false;                                       // never answer; the client has to give up
    bool hold_until_released = false;                        // answer once the test calls release_held()
    bool no_content_length = false;                          // body ends when the connection closes
    qsizetype stall_after = -1;                              // send this many body bytes, then stop sending
    qsizetype piece_bytes = 0;  // send the body in pieces of this size, each once the last has left
    int piece_interval_ms = 0;  // with piece_bytes: one piece every this long instead (a slow link)
};

ScriptedResponse json_response(int status, const Json& body);

// One request as the service received it.
struct LoggedRequest {
    QByteArray method;
    QByteArray target;                      // as on the request line (path, possibly with query)
    QByteArray path;                        // target without query
    QHash<QByteArray, QByteArray> headers;  // names lower-cased
    QList<QByteArray> header_names;         // lower-cased, in the order received
    QByteArray body;
    bool tls = false;
    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

class ApiTestService : public QObject {
    Q_OBJECT
public:
    struct Options {
        bool tls = false;
        quint16 port = 0;  // 0: any free port
    };

    explicit ApiTestService(QObject* parent = nullptr);
    explicit ApiTestService(Options options, QObject* parent = nullptr);
    ~ApiTestService() override;

    // Listens on 127.0.0.1; false when the port cannot be bound.
    bool start();
    void stop();
    quint16 port() const;
    QString base_url() const;  // "http://127.0.0.1:<port>" or with https

    // Content of the built-in endpoints.
    void set_servers(Json payload);
    void set_nodes(Json items);      // encrypted to each request's key
    void set_account(Json account);  // null: no encrypted_account_info
    // Bytes encrypted as they are in place of the JSON above, which need not be JSON or UTF-8 at all.
    void set_nodes_plaintext(QByteArray plaintext) { nodes_plaintext_ = std::move(plaintext); }
    void set_account_plaintext(QByteArray plaintext) { account_plaintext_ = std::move(plaintext); }
    void set_ads(Json items);
    void set_version(Json payload);
    void set_usage(Json payload);

    // A fixed answer for `path` (replaces the built-in one), and one-shot answers used first, in order.
    void set_response(const QByteArray& path, ScriptedResponse response);
    void queue_response(const QByteArray& path, ScriptedResponse response, int times = 1);
    void clear_responses();
    // Sends the answers kept back so far by hold_until_released; later ones are kept again.
    void release_held();
    int held_count() const { return static_cast<int>(held_.size()); }

    const QList<LoggedRequest>& requests() const { return requests_; }
    // Forgets the requests received so far (a long run would otherwise keep every one).
    void clear_requests() { requests_.clear(); }
    QList<LoggedRequest> requests_for(const QByteArray& path) const;
    int count(const QByteArray& path) const { return requests_for(path).size(); }

signals:
    void request_received(const QByteArray& path);

private:
    class Listener;
    struct Connection;
    void on_new_socket(QTcpSocket* socket, bool tls);
    void on_ready_read(QTcpSocket* socket);
    void handle(QTcpSocket* socket, const LoggedRequest& request);
    ScriptedResponse built_in(const LoggedRequest& request) const;
    void send(QTcpSocket* socket, const ScriptedResponse& response);

    Options options_;
    Listener* server_ = nullptr;
    std::map<QTcpSocket*, QByteArray> buffers_;
    std::map<QByteArray, ScriptedResponse> fixed_;
    std::map<QByteArray, std::deque<ScriptedResponse>> queued_;
    QList<LoggedRequest> requests_;
    std::vector<std::pair<QPointer<QTcpSocket>, ScriptedResponse>> held_;
    Json servers_;
    Json nodes_ = Json::array();
    Json account_ = nullptr;
    std::optional<QByteArray> nodes_plaintext_;
    std::optional<QByteArray> account_plaintext_;
    Json ads_ = Json::array();
    Json version_ = Json::object();
    Json usage_ = Json::object();
};

}  // namespace mossgate::testsupport
