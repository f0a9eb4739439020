#include "mossgate/platform/portable.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "mossgate/base/logger.h"
#include "mossgate/platform/address_policy.h"

namespace mossgate::platform {

namespace {

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity PATH_CASE = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity PATH_CASE = Qt::CaseSensitive;
#endif

[[noreturn]] void fail(const QString& reason) {
    throw std::runtime_error(reason.toStdString());
}

QString shown(const QUrl& url) {
    return url.toString(QUrl::RemoveUserInfo);
}

// One request of a fetch: the body of a final answer, or where a redirect points.
struct Hop {
    QByteArray body;
    std::optional<QUrl> location;
};

// How often a running fetch looks at its cancellation flag.
constexpr std::chrono::milliseconds CANCEL_POLL_INTERVAL{50};
const QString CANCELLED_TEXT = QStringLiteral("Download cancelled");

void fail_if_cancelled(const Platform::ImageFetch& fetch) {
    if (fetch.cancelled && fetch.cancelled->load()) fail(CANCELLED_TEXT);
}

QString whole_timeout_text(std::chrono::milliseconds limit) {
    const QString amount = limit.count() % 1000 == 0 ? QStringLiteral("%1 s").arg(limit.count() / 1000)
                                                     : QStringLiteral("%1 ms").arg(limit.count());
    return QStringLiteral("Download not finished within %1").arg(amount);
}

Hop fetch_hop(QNetworkAccessManager& manager, const QSslConfiguration& ssl, const QUrl& url,
              const Platform::ImageFetch& fetch, const QDeadlineTimer& deadline) {
    fail_if_cancelled(fetch);
    if (deadline.hasExpired()) fail(whole_timeout_text(*fetch.whole_timeout));
    QNetworkRequest request(url);
    // Redirects are followed hop by hop in fetch_image_blocking, so the address policy sees each one.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(static_cast<int>(fetch.timeout.count()));
    request.setSslConfiguration(ssl);
    for (const auto& [name, value] : fetch.headers) request.setRawHeader(name, value);
    // Qt would decode a compressed answer itself and take a cut stream as complete; pictures are compressed
    // already, so ask for the bytes as they are.
    request.setRawHeader("Accept-Encoding", "identity");

    QEventLoop loop;
    const std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QByteArray body;
    QString failure;
    const auto too_large = [&] {
        failure = QStringLiteral("Answer larger than %1 bytes").arg(fetch.max_bytes);
        reply->abort();
    };
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [&] {
        const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
        if (failure.isEmpty() && declared.isValid() && declared.toLongLong() > fetch.max_bytes) too_large();
    });
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
        if (!failure.isEmpty()) return;
        body += reply->readAll();
        if (body.size() > fetch.max_bytes) too_large();
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Each wait is bounded above; an answer that keeps trickling in needs a bound on the whole as well.
    QTimer whole_limit;
    if (!deadline.isForever()) {
        whole_limit.setSingleShot(true);
        QObject::connect(&whole_limit, &QTimer::timeout, &loop, [&] {
            if (failure.isEmpty()) failure = whole_timeout_text(*fetch.whole_timeout);
            reply->abort();
        });
        whole_limit.start(std::max<qint64>(deadline.remainingTime(), 0));
    }
    // The flag is set from another thread, which cannot reach this loop: each wait is cut into short ones.
    QTimer cancel_poll;
    if (fetch.cancelled) {
        QObject::connect(&cancel_poll, &QTimer::timeout, &loop, [&] {
            if (!fetch.cancelled->load()) return;
            if (failure.isEmpty()) failure = CANCELLED_TEXT;
            reply->abort();
        });
        cancel_poll.start(CANCEL_POLL_INTERVAL);
    }
    if (!reply->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    cancel_poll.stop();
    whole_limit.stop();
    if (!failure.isEmpty()) fail(failure);
    body += reply->readAll();
    if (body.size() > fetch.max_bytes)
        fail(QStringLiteral("Answer larger than %1 bytes").arg(fetch.max_bytes));

    const QVariant status_value = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError) {
        fail(QStringLiteral("Timed out waiting for the server"));
    }
    // Qt reports HTTP error statuses as errors too; only the network and proxy ranges mean that the answer
    // did not arrive whole.
    const int code = static_cast<int>(error);
    if (!status_value.isValid() || (code >= 1 && code <= 199)) {
        // Qt's text quotes the whole address, a password in it too.
        fail(error == QNetworkReply::NoError ? QStringLiteral("No HTTP response")
                                             : without_user_information(reply->errorString()));
    }
    const int status = status_value.toInt();
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        const QByteArray location = reply->rawHeader("Location").trimmed();
        if (!location.isEmpty()) return {{}, QUrl(QString::fromUtf8(location))};
    }
    if (status < 200 || status > 299) fail(QStringLiteral("HTTP status %1").arg(status));
    const QByteArray coding = reply->rawHeader("Content-Encoding").trimmed();
    if (!coding.isEmpty() && coding.compare("identity", Qt::CaseInsensitive) != 0) {
        fail(QStringLiteral("Unsupported content coding: '%1'").arg(QString::fromLatin1(coding)));
    }
    const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
    if (declared.isValid() && declared.toLongLong() != body.size()) {
        fail(QStringLiteral("Answer cut short: %1 of %2 bytes").arg(body.size()).arg(declared.toLongLong()));
    }
    return {body, std::nullopt};
}

}  // namespace

namespace {

// The DER bytes of each certificate block of a PEM text, in order.
QList<QByteArray> pem_certificate_blocks(const QByteArray& text) {
    static const QByteArray BEGIN = QByteArrayLiteral("-----BEGIN CERTIFICATE-----");
    static const QByteArray END = QByteArrayLiteral("-----END CERTIFICATE-----");
    QList<QByteArray> blocks;
    for (qsizetype at = text.indexOf(BEGIN); at >= 0; at = text.indexOf(BEGIN, at)) {
        const qsizetype body = at + BEGIN.size();
        const qsizetype end = text.indexOf(END, body);
        if (end < 0) break;
        // Line breaks and other characters outside the alphabet are skipped.
        blocks.append(QByteArray::fromBase64(text.mid(body, end - body)));
        at = end + END.size();
    }
    return blocks;
}

// The most of one bundle read, and of a folder of them (a system's folder holds a few hundred small files and
// one bundle of them all).
constexpr qint64 AUTHORITY_FILE_LIMIT = 4 * 1024 * 1024;
const Platform::UserFolderLimits AUTHORITY_FOLDER_LIMITS{AUTHORITY_FILE_LIMIT, 2048, 32 * 1024 * 1024};

Q_LOGGING_CATEGORY(authority_log, "mossgate.platform.authorities")

// One reading of the environment's authorities: the files as the user may read them (see
// Platform::read_user_file), only regular ones within bounds, never waiting on a pipe; each certificate
// parsed once (the folder mostly repeats the bundle).
class AuthorityReading {
public:
    void add_file(const QString& path) {
        const Platform::UserFileRead read = platform().read_user_file(path, AUTHORITY_FILE_LIMIT);
        if (!read.content) {
            qCCritical(authority_log, "SSL_CERT_FILE not read: %s", qUtf8Printable(read.error));
            return;
        }
        add_text(*read.content);
    }

    void add_folder(const QString& path) {
        const Platform::UserFolderRead read = platform().read_user_folder(path, AUTHORITY_FOLDER_LIMITS);
        for (const QString& problem : read.problems)
            qCCritical(authority_log, "SSL_CERT_DIR not wholly read: %s", qUtf8Printable(problem));
        for (const Platform::UserFolderRead::File& file : read.files) add_text(file.content);
    }

    const QList<QSslCertificate>& found() const { return found_; }
    int parsed() const { return parsed_; }

private:
    void add_text(const QByteArray& text) {
        for (const QByteArray& der : pem_certificate_blocks(text)) {
            if (blocks_.contains(der)) continue;
            blocks_.insert(der);
            ++parsed_;
            const QSslCertificate certificate(der, QSsl::Der);
            if (!certificate.isNull()) found_.append(certificate);
        }
    }

    QSet<QByteArray> blocks_;
    QList<QSslCertificate> found_;
    int parsed_ = 0;
};

// The readings of this run, by the values of the two variables: they do not change in a run, so a run reads
// once (tests name other files as they go).
struct AuthorityCache {
    std::mutex mutex;
    QHash<QPair<QString, QString>, QList<QSslCertificate>> readings;
    EnvironmentAuthorityReads counts;
};

AuthorityCache& authority_cache() {
    // Never destroyed: a worker may still ask while the program's statics go.
    static auto* cache = new AuthorityCache();
    return *cache;
}

}  // namespace

QList<QSslCertificate> environment_ca_certificates() {
    const QString file = platform().environment(QStringLiteral("SSL_CERT_FILE")).value_or(QString());
    const QString dir = platform().environment(QStringLiteral("SSL_CERT_DIR")).value_or(QString());
    if (file.isEmpty() && dir.isEmpty()) return {};
    AuthorityCache& cache = authority_cache();
    // Held while reading: fetches that start together wait for the one reading.
    const std::lock_guard lock(cache.mutex);
    const QPair<QString, QString> key(file, dir);
    if (const auto known = cache.readings.constFind(key); known != cache.readings.cend()) return *known;
    AuthorityReading reading;
    if (!file.isEmpty()) reading.add_file(file);
    if (!dir.isEmpty()) reading.add_folder(dir);
    ++cache.counts.reads;
    cache.counts.certificates_parsed += reading.parsed();
    cache.readings.insert(key, reading.found());
    return reading.found();
}

EnvironmentAuthorityReads environment_authority_reads() {
    AuthorityCache& cache = authority_cache();
    const std::lock_guard lock(cache.mutex);
    return cache.counts;
}

void trust_authorities(QSslConfiguration& config, QList<QSslCertificate> environment,
                       const QList<QSslCertificate>& extra) {
    if (environment.isEmpty() && extra.isEmpty()) return;
    if (environment.isEmpty()) {
        // Read once per run: each reading decodes every file of the system's store again, which costs a
        // fetch far more than its own exchange.
        static const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
        environment = system;
    }
    // The list holds each authority once already (the environment's reading sees to it): only the few extra
    // ones are looked for in it, so a fetch does not hash every authority again.
    for (const QSslCertificate& certificate : extra) {
        if (!environment.contains(certificate)) environment.append(certificate);
    }
    config.setCaCertificates(environment);
}

std::optional<QString> regular_file_inside(const QString& path, const QString& folder) {
    if (path.isEmpty() || folder.isEmpty()) return std::nullopt;
    const QString file = QFileInfo(path).canonicalFilePath();
    QString root = QFileInfo(folder).canonicalFilePath();
    if (file.isEmpty() || root.isEmpty() || !QFileInfo(file).isFile()) return std::nullopt;
    if (!root.endsWith(QLatin1Char('/'))) root += QLatin1Char('/');
    if (!file.startsWith(root, PATH_CASE)) return std::nullopt;
    return file;
}

QByteArray fetch_image_blocking(const Platform::ImageFetch& fetch) {
    if (!is_allowed_address(fetch.url)) {
        fail(QStringLiteral("Address '%1' refused: only https, or plain http to this machine")
                 .arg(shown(fetch.url)));
    }
    // What the network stack leaves for deleteLater would wait for good on a thread that runs no loop once
    // this returns: deleted here, after the manager.
    struct DeferredDeleteSweep {
        ~DeferredDeleteSweep() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    } sweep;
    fail_if_cancelled(fetch);
    QNetworkAccessManager manager;
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    trust_authorities(ssl, environment_ca_certificates(), fetch.extra_ca_certificates);
    const QDeadlineTimer deadline = fetch.whole_timeout
                                        ? QDeadlineTimer(fetch.whole_timeout->count(), Qt::PreciseTimer)
                                        : QDeadlineTimer(QDeadlineTimer::Forever);
    QUrl url = fetch.url;
    for (int redirects = 0;; ++redirects) {
        const Hop hop = fetch_hop(manager, ssl, url, fetch, deadline);
        if (!hop.location) return hop.body;
        const QUrl next = url.resolved(*hop.location);
        if (redirects >= fetch.max_redirects) {
            fail(QStringLiteral("Exceeded maximum allowed redirects (%1)").arg(fetch.max_redirects));
        }
        if (!next.isValid() || !is_allowed_redirect(url, next)) {
            fail(QStringLiteral("Redirect to '%1' refused: it would leave https or this machine")
                     .arg(shown(next)));
        }
        url = next;
    }
}

}  // namespace mossgate::platform
