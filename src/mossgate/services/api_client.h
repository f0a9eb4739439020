// ApiClient: the program's one HTTP client, for the service's JSON API and for plain file downloads.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "mossgate/async.h"
#include "mossgate/json.h"

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QUrl;

namespace mossgate {

// The most of an API answer that is read into memory; no real answer comes near it.
inline constexpr qint64 MAX_API_ANSWER_BYTES = 8 * 1024 * 1024;

// A failed plain download: no usable answer (status absent) or a final status outside 200 to 299.
class HttpError : public std::runtime_error {
public:
    HttpError(std::optional<int> status_code, const QString& message);
    std::optional<int> status_code;
};

class ApiClient {
public:
    struct Settings {
        std::chrono::milliseconds connect_timeout{10'000};
        // Bounds each wait for data (read or write), not the whole exchange.
        std::chrono::milliseconds read_timeout{20'000};
        int max_redirects = 20;
        // Authorities trusted besides the system's (the tests' own authority).
        QList<QSslCertificate> extra_ca_certificates;
    };

    // (downloaded, total); total is 0 when the answer gave no length.
    using ProgressCallback = std::function<void(qint64, qint64)>;

    // The proxy in force before a temporary proxy scope was entered.
    struct ProxyScope {
        std::optional<QString> previous;
    };

    ApiClient();
    explicit ApiClient(Settings settings);
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // Forgets the shared client; its idle connections are closed. Requests still in flight finish on it.
    QCoro::Task<> aclose();

    // Explicit proxy scope: enter switches every later request (of any caller) to `proxy_url`; exit
    // restores what enter found. temporary_proxy() pairs them around `work`, also on error and cancellation.
    // Create its task before awaiting it (`auto scoped = temporary_proxy(url, work); co_await
    // std::move(scoped);`): GCC 12 destroys a lambda written inside a co_await expression twice.
    QCoro::Task<ProxyScope> enter_temporary_proxy(QString proxy_url);
    QCoro::Task<> exit_temporary_proxy(ProxyScope scope);
    template <typename Work>
    auto temporary_proxy(QString proxy_url, Work work) -> std::invoke_result_t<Work&>;

    // The six endpoints: JSON object answers, failures as ApiError only.
    QCoro::Task<Json> get_servers(QString base_url, CancelToken token = {});
    QCoro::Task<Json> request_nodes(QString base_url, Json payload, CancelToken token = {});
    QCoro::Task<Json> get_ads(QString base_url, CancelToken token = {});
    QCoro::Task<Json> get_version(QString base_url, CancelToken token = {});
    QCoro::Task<Json> upload_ad_click(QString base_url, Json payload, CancelToken token = {});
    QCoro::Task<Json> get_cloudflare_usage(QString base_url, QString account_id, CancelToken token = {});

    // Plain downloads; failures as HttpError (and file-system errors as std::runtime_error).
    QCoro::Task<QByteArray> download_bytes(QString url, CancelToken token = {});
    // Streams into "<target>.part", then renames it over `target_path`; returns the lower-case hex SHA-256
    // of the bytes written. An error removes the ".part" file; a cancellation leaves it.
    QCoro::Task<QString> download_file(QString url, QString target_path, ProgressCallback progress_cb = {},
                                       CancelToken token = {});

    QCoro::Task<Json> _request_json(QString method, QString base_url, QString path,
                                    std::optional<Json> payload = std::nullopt, CancelToken token = {});

    const std::optional<QString>& proxy_url() const { return _proxy_url; }
    bool has_client() const { return static_cast<bool>(_client); }

private:
    struct Client;
    struct Exchange;

    std::shared_ptr<Client> _ensure_client();
    // Starts one request after the scheme checks; throws the transport failure text as std::runtime_error.
    // The first https request of a client waits for its TLS settings, read on a worker.
    QCoro::Task<Exchange> _start(QString method, QUrl url, std::optional<QByteArray> body, CancelToken token);
    QCoro::Task<> _wait_finished(Exchange& exchange, CancelToken token);
    // After a finished redirect answer with a Location: starts the next hop in `exchange` and returns true.
    // Returns false for a final answer, or with the failure set when the hop is refused or one too many.
    QCoro::Task<bool> _follow_redirect(Exchange& exchange, CancelToken token);
    // Waits for the final answer, following redirects as soon as their head is in.
    QCoro::Task<> _wait_final(Exchange& exchange, CancelToken token);

    Settings settings_;
    std::shared_ptr<Client> _client;
    std::optional<QString> _proxy_url;
};

template <typename Work>
auto ApiClient::temporary_proxy(QString proxy_url, Work work) -> std::invoke_result_t<Work&> {
    ProxyScope scope = co_await enter_temporary_proxy(proxy_url);
    auto scoped = with_finally(work(), [this, scope] { return exit_temporary_proxy(scope); });
    co_return co_await std::move(scoped);
}

}  // namespace mossgate
