#include "mossgate/services/api_client.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>

#include "mossgate/base/logger.h"
#include "mossgate/errors.h"
#include "mossgate/files.h"
#include "mossgate/json_utils.h"
#include "mossgate/platform/address_policy.h"
#include "mossgate/platform/platform.h"
#include "mossgate/platform/portable.h"
#include "mossgate/services/content_decoder.h"
#include "mossgate/text_utils.h"

namespace mossgate {

using ordered_json = Json;

namespace {

constexpr qint64 DOWNLOAD_CHUNK_BYTES = 65'536;

// Raised before or after an exchange when no usable answer arrived; mapped to the caller's error type.
struct TransportFailure {
    QString text;
};

// Plain http carries no protection, so it is limited to this machine; every other target must use TLS.
void check_target(const QUrl& url) {
    switch (judge_address(url)) {
        case AddressVerdict::Allowed:
            return;
        case AddressVerdict::UnsupportedScheme:
            throw TransportFailure{QStringLiteral("Unsupported URL scheme: '%1'").arg(url.scheme())};
        case AddressVerdict::MissingHost:
            throw TransportFailure{QStringLiteral("URL has no host")};
        case AddressVerdict::PlainHttpElsewhere:
            throw TransportFailure{
                QStringLiteral("Plain http is refused for '%1'; https is required").arg(url.host())};
    }
}

QString strip_trailing_slashes(QString text) {
    while (text.endsWith(QLatin1Char('/'))) text.chop(1);
    return text;
}

// Proxy from the standard environment variables (read through the platform layer on every request).
class EnvironmentProxyFactory final : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        const QString scheme = query.url().scheme().toLower();
        const QString host = query.url().host().toLower();
        if (bypassed(host)) return {QNetworkProxy(QNetworkProxy::NoProxy)};
        QString value;
        if (scheme == QStringLiteral("https")) value = first_set({"https_proxy", "HTTPS_PROXY"});
        if (scheme == QStringLiteral("http")) value = first_set({"http_proxy", "HTTP_PROXY"});
        if (value.isEmpty()) value = first_set({"all_proxy", "ALL_PROXY"});
        if (value.isEmpty()) return {QNetworkProxy(QNetworkProxy::NoProxy)};
        if (!value.contains(QStringLiteral("://"))) value.prepend(QStringLiteral("http://"));
        const QUrl proxy(value);
        if (!proxy.isValid() || proxy.host().isEmpty()) return {QNetworkProxy(QNetworkProxy::NoProxy)};
        const bool socks = proxy.scheme().startsWith(QStringLiteral("socks"), Qt::CaseInsensitive);
        return {QNetworkProxy(socks ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy, proxy.host(),
                              static_cast<quint16>(proxy.port(socks ? 1080 : 80)), proxy.userName(),
                              proxy.password())};
    }

private:
    static QString first_set(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const auto value = platform::platform().environment(QString::fromLatin1(name));
            if (value && !strip(*value).isEmpty()) return strip(*value);
        }
        return {};
    }

    static bool bypassed(const QString& host) {
        const QString list = first_set({"no_proxy", "NO_PROXY"});
        for (QString entry : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            entry = strip(entry).toLower();
            if (entry == QStringLiteral("*")) return true;
            if (entry.startsWith(QLatin1Char('.'))) entry.remove(0, 1);
            if (entry.isEmpty()) continue;
            if (host == entry || host.endsWith(QLatin1Char('.') + entry)) return true;
        }
        return false;
    }
};

// A request body that Qt cannot rewind before the answer's head has arrived. Qt sends a request again by
// itself when the connection closes before the answer, and it rewinds the body first; refused, it ends the
// exchange with an error, so every attempt is exactly one request on the wire. After the head (a 307 or 308,
// which Qt rewinds for even though redirects are followed here) rewinding is harmless and allowed. A request
// without a body gets an empty one for the same reason. Parented to its reply, whose status it reads.
class OneShotBody final : public QIODevice {
public:
    explicit OneShotBody(QByteArray data) : data_(std::move(data)) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    bool reset() override {
        const auto* reply = qobject_cast<const QNetworkReply*>(parent());
        if (reply == nullptr || !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            return false;
        }
        offset_ = 0;
        return true;
    }
    qint64 bytesAvailable() const override { return data_.size() - offset_ + QIODevice::bytesAvailable(); }
    bool atEnd() const override { return offset_ >= data_.size(); }

protected:
    qint64 readData(char* out, qint64 max_size) override {
        const qint64 count = std::min(max_size, data_.size() - offset_);
        if (count <= 0) return -1;
        std::memcpy(out, data_.constData() + offset_, static_cast<size_t>(count));
        offset_ += count;
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray data_;
    qint64 offset_ = 0;
};

// The charset the answer declares, else UTF-8; undecodable bytes are replaced.
QString body_text(const QByteArray& body, const QByteArray& content_type) {
    const qsizetype at = content_type.toLower().indexOf("charset=");
    if (at >= 0) {
        QByteArray charset = content_type.mid(at + 8);
        const qsizetype end = charset.indexOf(';');
        if (end >= 0) charset.truncate(end);
        charset = charset.trimmed();
        if (charset.startsWith('"') && charset.endsWith('"') && charset.size() >= 2) {
            charset = charset.mid(1, charset.size() - 2);
        }
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid()) return decoder.decode(body);
    }
    return QString::fromUtf8(body);
}

std::optional<int> status_of(const QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return std::nullopt;
    return status.toInt();
}

QString too_large_text(qint64 max_bytes) {
    return QStringLiteral("Answer larger than %1 MiB").arg(max_bytes / (1024 * 1024));
}

// The whole body of a finished reply with its content coding undone; at most `max_bytes` of it, unless
// negative. Throws TransportFailure for a body that does not decode to its end or is too large.
QByteArray decoded_body(QNetworkReply* reply, qint64 max_bytes) {
    const QByteArray raw = reply->readAll();
    QByteArray body;
    try {
        ContentDecoder decoder(reply->rawHeader("Content-Encoding"));
        decoder.feed(raw, [&body, max_bytes](QByteArrayView block) {
            if (max_bytes >= 0 && body.size() + block.size() > max_bytes) {
                throw TransportFailure{too_large_text(max_bytes)};
            }
            body.append(block.data(), block.size());
        });
        decoder.finish();
    } catch (const ContentCodingError& error) {
        throw TransportFailure{error.text};
    }
    return body;
}

// Waits for the answer's head (its status) or the end of the exchange, whichever comes first.
QCoro::Task<> wait_for_head(QNetworkReply* reply, CancelToken token) {
    WaitGate gate;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &gate,
                     [&gate] { gate.finish(WaitGate::Outcome::Signalled); });
    QObject::connect(reply, &QNetworkReply::finished, &gate,
                     [&gate] { gate.finish(WaitGate::Outcome::Signalled); });
    co_await wait_for_signal(&gate, &WaitGate::finished, token);
}

// The TLS settings of https requests: peers verified against the environment's authorities (when
// `environment_authorities`), else the system's, and `extra` besides. Loads the TLS backend and reads the
// certificate files: made on a worker, never on the loop.
QSslConfiguration make_tls_settings(bool environment_authorities, const QList<QSslCertificate>& extra) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    platform::trust_authorities(
        config, environment_authorities ? platform::environment_ca_certificates() : QList<QSslCertificate>(),
        extra);
    return config;
}

}  // namespace

HttpError::HttpError(std::optional<int> status_code_, const QString& message)
    : std::runtime_error(to_utf8(message)), status_code(status_code_) {}

// The shared HTTP client and the TLS settings its requests carry.
struct ApiClient::Client {
    std::unique_ptr<QNetworkAccessManager> manager;
    // Whether SSL_CERT_FILE and SSL_CERT_DIR name the authorities (direct connections only).
    bool environment_authorities = false;
    // Made before the first https request (plain http to this machine needs none of it).
    std::optional<QSslConfiguration> ssl;

    ~Client() {
        // Replies are children of the manager and may still be unwinding: let the loop delete it.
        if (manager) manager.release()->deleteLater();
    }
};

// One request in flight. Ending it early aborts the reply; it is never deleted while someone waits on it.
struct ApiClient::Exchange {
    std::shared_ptr<Client> client;  // keeps the manager alive while the reply runs
    QPointer<QNetworkReply> reply;
    std::shared_ptr<QString> failure = std::make_shared<QString>();  // our own reason for an abort
    // What was sent, for the next hop of a redirect, and the hops made so far.
    QString method;
    QUrl url;
    std::optional<QByteArray> body;
    int redirects = 0;
    qint64 max_body = -1;  // the most of the answer's body held in memory; negative: no limit

    Exchange() = default;
    Exchange(Exchange&&) = default;
    Exchange& operator=(Exchange&& other) noexcept {
        release();
        client = std::move(other.client);
        reply = std::move(other.reply);
        failure = std::move(other.failure);
        method = std::move(other.method);
        url = std::move(other.url);
        body = std::move(other.body);
        redirects = other.redirects;
        max_body = other.max_body;
        return *this;
    }
    ~Exchange() { release(); }

    // Ends the exchange as soon as more than max_body bytes are announced or have arrived, so that an
    // oversized answer is never held whole.
    void limit_body() {
        if (max_body < 0 || !reply) return;
        QNetworkReply* watched = reply;
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                         [watched, failure = failure, limit = max_body](qint64 received, qint64 total) {
                             if ((received <= limit && total <= limit) || !failure->isEmpty()) return;
                             *failure = too_large_text(limit);
                             watched->abort();
                         });
    }

    void release() {
        if (reply) {
            if (!reply->isFinished()) reply->abort();
            reply->deleteLater();
        }
        reply = nullptr;
    }

    // The failure text when no usable answer arrived, else nothing.
    std::optional<QString> transport_failure() const {
        if (!failure->isEmpty()) return *failure;
        const int code = static_cast<int>(reply->error());
        // Qt reports HTTP error statuses as errors too (400 even as a protocol error); only the network and
        // proxy ranges mean that the answer did not arrive whole.
        // A 407 from the server itself (not a tunnel that failed) is still an answer.
        const bool server_407 =
            reply->error() == QNetworkReply::ProxyAuthenticationRequiredError && status_of(reply) == 407;
        // A connection closed before the answer ends in a refused re-send (see OneShotBody).
        const bool resend_refused = reply->error() == QNetworkReply::ContentReSendError;
        const bool broken = (code >= 1 && code <= 199 && !server_407) || resend_refused;
        if (!broken && status_of(reply)) return std::nullopt;
        if (resend_refused) return QStringLiteral("Connection closed before the answer arrived");
        if (reply->error() == QNetworkReply::OperationCanceledError ||
            reply->error() == QNetworkReply::TimeoutError) {
            return QStringLiteral("Timed out waiting for the server");
        }
        if (reply->error() == QNetworkReply::NoError) return QStringLiteral("No HTTP response");
        // Qt's text quotes the whole address, a password in it too.
        return without_user_information(reply->errorString());
    }
};

ApiClient::ApiClient() : ApiClient(Settings{}) {}

ApiClient::ApiClient(Settings settings) : settings_(std::move(settings)) {}

ApiClient::~ApiClient() = default;

std::shared_ptr<ApiClient::Client> ApiClient::_ensure_client() {
    if (_client) return _client;
    auto client = std::make_shared<Client>();
    client->manager = std::make_unique<QNetworkAccessManager>();
    if (_proxy_url) {
        const QUrl proxy(*_proxy_url);
        client->manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, proxy.host(),
                                                static_cast<quint16>(proxy.port(80)), proxy.userName(),
                                                proxy.password()));
    } else {
        client->manager->setProxyFactory(new EnvironmentProxyFactory());
        client->environment_authorities = true;
    }
    _client = std::move(client);
    return _client;
}

QCoro::Task<> ApiClient::aclose() {
    if (_client) {
        _client->manager->clearConnectionCache();
        _client.reset();
    }
    co_return;
}

QCoro::Task<ApiClient::ProxyScope> ApiClient::enter_temporary_proxy(QString proxy_url) {
    ProxyScope scope{_proxy_url};
    if (scope.previous != std::optional<QString>(proxy_url)) {
        co_await aclose();
        _proxy_url = proxy_url;
    }
    co_return scope;
}

QCoro::Task<> ApiClient::exit_temporary_proxy(ProxyScope scope) {
    if (_proxy_url != scope.previous) {
        co_await aclose();
        _proxy_url = scope.previous;
    }
}

QCoro::Task<ApiClient::Exchange> ApiClient::_start(QString method, QUrl url, std::optional<QByteArray> body,
                                                   CancelToken token) {
    check_target(url);
    const bool https = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    std::shared_ptr<Client> client = _ensure_client();
    // The first https request of a client waits for its TLS settings, made on a worker; a proxy switch
    // meanwhile replaces the client, whose settings are then made in turn.
    while (https && !client->ssl) {
        auto making = run_blocking(
            [environment = client->environment_authorities, extra = settings_.extra_ca_certificates] {
                return make_tls_settings(environment, extra);
            });
        QSslConfiguration made = co_await std::move(making);
        token.throw_if_cancelled();
        if (!client->ssl) client->ssl = std::move(made);
        client = _ensure_client();
    }
    Exchange exchange;
    exchange.client = std::move(client);
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(settings_.read_timeout.count()));
    // Redirects are followed here, hop by hop (_follow_redirect): Qt drops the body of a 3xx answer that it
    // would follow, even one without a Location, and its own following may send a hop twice.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (https) request.setSslConfiguration(*exchange.client->ssl);
    request.setRawHeader("Accept", "*/*");
    // Decoded here, not by Qt, which takes a cut or false coding for a complete answer.
    request.setRawHeader("Accept-Encoding", "gzip, deflate");
    if (body) request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Streamed from the one-shot body, not copied into a buffer that Qt could rewind for a second request.
    const QByteArray data = body.value_or(QByteArray());
    request.setHeader(QNetworkRequest::ContentLengthHeader, data.size());
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    auto* upload = new OneShotBody(data);
    QNetworkReply* reply = exchange.client->manager->sendCustomRequest(request, method.toLatin1(), upload);
    upload->setParent(reply);
    exchange.reply = reply;
    exchange.method = method;
    exchange.url = url;
    exchange.body = body;

    // Qt bounds each wait for data itself (including the connect); a TLS connect gets its own, shorter
    // limit, which ends with the handshake: the answer may then take as long as the waits for data allow.
    // Nothing later marks the end of the connect reliably (a request with an empty body never reports that
    // it was sent). Plain http goes to this machine only, where a connect succeeds or is refused at once.
    if (https) {
        auto failure = exchange.failure;
        auto* connect_timer = new QTimer(reply);
        connect_timer->setSingleShot(true);
        connect_timer->setInterval(settings_.connect_timeout);
        QObject::connect(reply, &QNetworkReply::socketStartedConnecting, connect_timer,
                         [connect_timer] { connect_timer->start(); });
        QObject::connect(reply, &QNetworkReply::encrypted, connect_timer, &QTimer::stop);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, connect_timer, &QTimer::stop);
        QObject::connect(reply, &QNetworkReply::finished, connect_timer, &QTimer::stop);
        QObject::connect(connect_timer, &QTimer::timeout, reply, [reply, failure] {
            *failure = QStringLiteral("Timed out connecting to the server");
            reply->abort();
        });
    }
    co_return exchange;
}

QCoro::Task<> ApiClient::_wait_finished(Exchange& exchange, CancelToken token) {
    QPointer<QNetworkReply> reply = exchange.reply;
    if (!reply || reply->isFinished()) co_return;
    bool cancelled = false;
    try {
        co_await wait_for_signal(reply.data(), &QNetworkReply::finished, token);
    } catch (const OperationCancelled&) {
        cancelled = true;
    }
    if (cancelled) {
        exchange.release();
        throw OperationCancelled();
    }
}

QCoro::Task<bool> ApiClient::_follow_redirect(Exchange& exchange, CancelToken token) {
    const auto status = status_of(exchange.reply);
    const bool redirect =
        status && (*status == 301 || *status == 302 || *status == 303 || *status == 307 || *status == 308);
    if (!redirect) co_return false;
    const QByteArray location = exchange.reply->rawHeader("Location").trimmed();
    if (location.isEmpty()) co_return false;  // not followed: the answer itself is the result
    const QUrl next = exchange.url.resolved(QUrl(QString::fromUtf8(location)));
    if (exchange.redirects >= settings_.max_redirects) {
        *exchange.failure =
            QStringLiteral("Exceeded maximum allowed redirects (%1)").arg(settings_.max_redirects);
        co_return false;
    }
    if (!next.isValid() || !is_allowed_redirect(exchange.url, next)) {
        *exchange.failure = QStringLiteral("Redirect to '%1' refused: it would leave https or this machine")
                                .arg(next.toString(QUrl::RemoveUserInfo));
        co_return false;
    }
    // As browsers do: 303 and 302 continue as GET, 301 turns a POST into a GET; 307 and 308 repeat the
    // request.
    QString method = exchange.method;
    std::optional<QByteArray> body = exchange.body;
    const bool head = method == QStringLiteral("HEAD");
    if (((*status == 302 || *status == 303) && !head) ||
        (*status == 301 && method == QStringLiteral("POST"))) {
        method = QStringLiteral("GET");
        body.reset();
    }
    const int redirects = exchange.redirects + 1;
    try {
        auto starting = _start(method, next, body, token);
        Exchange hop = co_await std::move(starting);
        hop.redirects = redirects;
        hop.max_body = exchange.max_body;
        hop.limit_body();
        exchange = std::move(hop);
    } catch (const TransportFailure& failure) {
        *exchange.failure = failure.text;
        co_return false;
    }
    co_return true;
}

QCoro::Task<> ApiClient::_wait_final(Exchange& exchange, CancelToken token) {
    for (;;) {
        // A redirect is followed as soon as its head is in: its own body is never read, whatever its size.
        if (!exchange.reply->isFinished() && !status_of(exchange.reply)) {
            bool cancelled = false;
            try {
                co_await wait_for_head(exchange.reply, token);
            } catch (const OperationCancelled&) {
                cancelled = true;
            }
            if (cancelled) {
                exchange.release();
                throw OperationCancelled();
            }
        }
        if (exchange.reply->isFinished() && exchange.transport_failure()) co_return;
        auto following = _follow_redirect(exchange, token);
        if (co_await std::move(following)) continue;
        if (!exchange.failure->isEmpty()) {
            exchange.reply->abort();  // a refused redirect: its body is not wanted either
            co_return;
        }
        co_await _wait_finished(exchange, token);
        co_return;
    }
}

QCoro::Task<ordered_json> ApiClient::_request_json(QString method, QString base_url, QString path,
                                                   std::optional<ordered_json> payload, CancelToken token) {
    const QUrl url(strip_trailing_slashes(base_url) + path);
    std::optional<QByteArray> body;
    if (payload) body = QByteArray::fromStdString(payload->dump());
    Exchange exchange;
    try {
        auto starting = _start(method, url, body, token);
        exchange = co_await std::move(starting);
    } catch (const TransportFailure& failure) {
        throw ApiError(std::nullopt, QStringLiteral("Network error: ") + failure.text);
    }
    exchange.max_body = MAX_API_ANSWER_BYTES;
    exchange.limit_body();
    co_await _wait_final(exchange, token);
    if (const auto failure = exchange.transport_failure()) {
        throw ApiError(std::nullopt, QStringLiteral("Network error: ") + *failure);
    }
    const int status = *status_of(exchange.reply);
    QByteArray raw;
    try {
        raw = decoded_body(exchange.reply, MAX_API_ANSWER_BYTES);
    } catch (const TransportFailure& failure) {
        throw ApiError(std::nullopt, QStringLiteral("Network error: ") + failure.text);
    }
    const QByteArray content_type = exchange.reply->rawHeader("Content-Type");
    exchange.release();

    ordered_json value =
        parse_json_limited_or_discarded(std::string_view(raw.constData(), static_cast<size_t>(raw.size())));
    if (status >= 400) {
        if (value.is_discarded()) value = to_utf8(body_text(raw, content_type));
        throw normalize_api_error(status, value);
    }
    if (value.is_discarded()) {
        throw ApiError(status, QStringLiteral("Invalid JSON response"),
                       ordered_json(to_utf8(body_text(raw, content_type))));
    }
    if (!value.is_object()) throw ApiError(status, QStringLiteral("Unexpected response type"), value);
    co_return value;
}

QCoro::Task<ordered_json> ApiClient::get_servers(QString base_url, CancelToken token) {
    return _request_json(QStringLiteral("GET"), base_url, QStringLiteral("/api/servers"), std::nullopt,
                         token);
}

QCoro::Task<ordered_json> ApiClient::request_nodes(QString base_url, ordered_json payload,
                                                   CancelToken token) {
    return _request_json(QStringLiteral("POST"), base_url, QStringLiteral("/api/nodes/request"),
                         std::move(payload), token);
}

QCoro::Task<ordered_json> ApiClient::get_ads(QString base_url, CancelToken token) {
    return _request_json(QStringLiteral("GET"), base_url, QStringLiteral("/api/ads"), std::nullopt, token);
}

QCoro::Task<ordered_json> ApiClient::get_version(QString base_url, CancelToken token) {
    return _request_json(QStringLiteral("GET"), base_url, QStringLiteral("/api/version"), std::nullopt,
                         token);
}

QCoro::Task<ordered_json> ApiClient::upload_ad_click(QString base_url, ordered_json payload,
                                                     CancelToken token) {
    return _request_json(QStringLiteral("POST"), base_url, QStringLiteral("/api/ads/click"),
                         std::move(payload), token);
}

QCoro::Task<ordered_json> ApiClient::get_cloudflare_usage(QString base_url, QString account_id,
                                                          CancelToken token) {
    // The id is one path segment: escaped so that "/", "?" or "#" in it cannot change the request. A segment
    // of dots alone cannot be escaped (URLs decode it back), so it is refused.
    if (account_id == QStringLiteral(".") || account_id == QStringLiteral("..")) {
        throw ApiError(std::nullopt, QStringLiteral("Invalid account id"));
    }
    const QString path =
        QStringLiteral("/api/cloudflare-usage/") + QString::fromLatin1(QUrl::toPercentEncoding(account_id));
    auto request = _request_json(QStringLiteral("GET"), base_url, path, std::nullopt, token);
    ordered_json answer = co_await std::move(request);
    co_return answer;
}

namespace {

HttpError status_error(int status, const QNetworkReply* reply) {
    const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    return HttpError(status, QStringLiteral("HTTP status %1%2 for url '%3'")
                                 .arg(status)
                                 .arg(reason.isEmpty() ? QString() : QStringLiteral(" ") + reason)
                                 .arg(reply->url().toString(QUrl::RemoveUserInfo)));
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// Waits for more body data or the end of the answer, whichever comes first.
QCoro::Task<> wait_for_data(QNetworkReply* reply, CancelToken token) {
    WaitGate gate;
    QObject::connect(reply, &QNetworkReply::readyRead, &gate,
                     [&gate] { gate.finish(WaitGate::Outcome::Signalled); });
    QObject::connect(reply, &QNetworkReply::finished, &gate,
                     [&gate] { gate.finish(WaitGate::Outcome::Signalled); });
    co_await wait_for_signal(&gate, &WaitGate::finished, token);
}

}  // namespace

QCoro::Task<QByteArray> ApiClient::download_bytes(QString url_text, CancelToken token) {
    const QUrl url(url_text);
    Exchange exchange;
    try {
        auto starting = _start(QStringLiteral("GET"), url, std::nullopt, token);
        exchange = co_await std::move(starting);
    } catch (const TransportFailure& failure) {
        throw HttpError(std::nullopt, failure.text);
    }
    co_await _wait_final(exchange, token);
    if (const auto failure = exchange.transport_failure()) throw HttpError(std::nullopt, *failure);
    const int status = *status_of(exchange.reply);
    if (!is_success(status)) throw status_error(status, exchange.reply);
    try {
        co_return decoded_body(exchange.reply, -1);
    } catch (const TransportFailure& failure) {
        throw HttpError(std::nullopt, failure.text);
    }
}

QCoro::Task<QString> ApiClient::download_file(QString url_text, QString target_path,
                                              ProgressCallback progress_cb, CancelToken token) {
    const QString temp_path = target_path + QStringLiteral(".part");
    QCryptographicHash digest(QCryptographicHash::Sha256);
    qint64 downloaded = 0;
    qint64 total = 0;
    QFile file(temp_path);
    std::optional<ContentDecoder> decoder;
    QByteArray pending;  // decoded bytes not yet written, fewer than one chunk between reads
    const auto write_chunk = [&](QByteArrayView chunk) {
        write_all(file, temp_path, chunk);
        digest.addData(chunk);
        downloaded += chunk.size();
        if (progress_cb) progress_cb(downloaded, total);
    };
    const auto take_decoded = [&](QByteArrayView block) {
        pending.append(block.data(), block.size());
        qsizetype at = 0;
        for (; pending.size() - at >= DOWNLOAD_CHUNK_BYTES; at += DOWNLOAD_CHUNK_BYTES) {
            write_chunk(QByteArrayView(pending).sliced(at, DOWNLOAD_CHUNK_BYTES));
        }
        pending.remove(0, at);
    };
    Exchange exchange;
    std::exception_ptr error;
    try {
        try {
            auto starting = _start(QStringLiteral("GET"), QUrl(url_text), std::nullopt, token);
            exchange = co_await std::move(starting);
        } catch (const TransportFailure& failure) {
            throw HttpError(std::nullopt, failure.text);
        }
        // Bounded buffering: one chunk in hand and about one more in flight, whatever the file size.
        exchange.reply->setReadBufferSize(2 * DOWNLOAD_CHUNK_BYTES);
        bool opened = false;
        for (;;) {
            QNetworkReply* reply = exchange.reply;
            if (!reply->isFinished() && reply->bytesAvailable() < DOWNLOAD_CHUNK_BYTES) {
                bool cancelled = false;
                try {
                    co_await wait_for_data(reply, token);
                } catch (const OperationCancelled&) {
                    cancelled = true;
                }
                if (cancelled) {
                    exchange.release();
                    throw OperationCancelled();
                }
            }
            if (reply->isFinished()) {
                if (const auto failure = exchange.transport_failure())
                    throw HttpError(std::nullopt, *failure);
            }
            if (!opened) {
                const auto status = status_of(reply);
                if (!status) continue;  // woken before the answer's head
                if (*status >= 300 && *status <= 399) {
                    // Followed at once: the redirect's own body is never read, which unread would fill the
                    // bounded buffer and stall the exchange.
                    auto following = _follow_redirect(exchange, token);
                    const bool followed = co_await std::move(following);
                    if (followed) {
                        exchange.reply->setReadBufferSize(2 * DOWNLOAD_CHUNK_BYTES);
                        continue;
                    }
                    if (!exchange.failure->isEmpty()) throw HttpError(std::nullopt, *exchange.failure);
                }
                if (!is_success(*status)) throw status_error(*status, reply);
                const QByteArray length = reply->rawHeader("Content-Length").trimmed();
                if (!length.isEmpty()) {
                    bool ok = false;
                    total = length.toLongLong(&ok);
                    if (!ok)
                        throw HttpError(
                            *status,
                            QStringLiteral("Invalid Content-Length: '%1'").arg(QString::fromLatin1(length)));
                }
                try {
                    decoder.emplace(reply->rawHeader("Content-Encoding"));
                } catch (const ContentCodingError& failure) {
                    throw HttpError(std::nullopt, failure.text);
                }
                make_private_folder(QFileInfo(temp_path).absolutePath());
                // Made afresh, owner-only and the user's: an old ".part" goes, and a link planted at the
                // name is never written through.
                open_for_writing(file, temp_path);
                opened = true;
            }
            // What has arrived goes out decoded, in whole chunks; a shorter rest waits for more or the end.
            try {
                while (reply->bytesAvailable() > 0) {
                    const QByteArray raw = reply->read(DOWNLOAD_CHUNK_BYTES);
                    if (raw.isEmpty()) break;
                    decoder->feed(raw, take_decoded);
                }
                if (reply->isFinished()) decoder->finish();
            } catch (const ContentCodingError& failure) {
                throw HttpError(std::nullopt, failure.text);
            }
            if (reply->isFinished()) {
                if (!pending.isEmpty()) write_chunk(pending);
                break;
            }
            if (token.is_cancelled()) {
                exchange.release();
                throw OperationCancelled();
            }
        }
        exchange.release();
        file.close();
        // Names only, reached as every name in the runtime folder is: never through a link.
        try {
            platform::replace_file(temp_path, target_path);
        } catch (const std::runtime_error& failure) {
            throw std::runtime_error(
                to_utf8(QStringLiteral("Cannot move '%1' to '%2': %3")
                            .arg(temp_path, target_path, QString::fromUtf8(failure.what()))));
        }
    } catch (const OperationCancelled&) {
        throw;  // a cancelled download keeps its ".part" file
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (file.isOpen()) file.close();
        try {
            platform::remove_file_entry(temp_path);
        } catch (const std::runtime_error&) {
        }
        std::rethrow_exception(error);
    }
    co_return QString::fromLatin1(digest.result().toHex());
}

}  // namespace mossgate
