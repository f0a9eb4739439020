#include "mossgate/ui/widgets/flag_icons.h"

#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QPixmapCache>
#include <QPointer>
#include <QSet>
#include <QUrl>
#include <atomic>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mossgate/async.h"
#include "mossgate/files.h"
#include "mossgate/platform/platform.h"
#include "mossgate/services/node_parser.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

const QString GLOBE = QStringLiteral("\U0001F310");
const QString CODE_PLACEHOLDER = QStringLiteral("{code}");
const QByteArray ACCEPT_IMAGES = QByteArrayLiteral("image/png,image/*;q=0.8,*/*;q=0.5");

QString file_name_of(const QString& code) {
    return code.toLower() + QStringLiteral(".png");
}

QUrl flag_url(const QString& url_template, const QString& code) {
    return QUrl(QString(url_template).replace(CODE_PLACEHOLDER, code.toLower()));
}

// Only TLS: a flag is fetched from the public service, never from a host the network path could fake.
bool fetchable(const QUrl& url) {
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

// Runs on a worker thread and touches only the network and the cache folder. Bytes reach the cache only when
// they load as a picture, and only complete: written beside the target, then renamed over it.
void download_blocking(const QString& cache_dir, const FlagIconProvider::Options& options,
                       const QString& code) {
    platform::Platform::ImageFetch fetch;
    fetch.url = flag_url(options.url_template, code);
    fetch.headers = {{QByteArrayLiteral("User-Agent"), QByteArrayLiteral("Mossgate/") + APP_VERSION.toUtf8()},
                     {QByteArrayLiteral("Accept"), ACCEPT_IMAGES}};
    fetch.timeout = options.timeout;
    fetch.max_bytes = options.max_bytes;
    fetch.extra_ca_certificates = options.extra_ca_certificates;
    fetch.cancelled = blocking_work_stop_flag();
    const QByteArray body = platform::platform().fetch_image(fetch);
    if (body.isEmpty()) return;
    QImage picture;
    if (!picture.loadFromData(body)) throw std::runtime_error("The flag service answered with no picture");
    make_private_folder(cache_dir);
    write_file_atomic(join_path(cache_dir, file_name_of(code)), body);
}

}  // namespace

struct FlagIconProvider::Shared {
    QString cache_dir;
    Options options;
    // Codes whose download runs; at most one download per code at a time.
    QSet<QString> pending;
    // Callbacks waiting for the end of the code's next or running download, in the order they came.
    QHash<QString, std::vector<Callback>> callbacks;
    QHash<QString, int> attempts;
    // Codes looked for so far: the flag file found, or none.
    QHash<QString, std::optional<QString>> located;
    // Tells this provider's pictures in the application-wide pixmap cache from another's.
    quint64 instance = 0;
};

FlagIconProvider::FlagIconProvider(AppPaths paths, Options options)
    : paths_(std::move(paths)), shared_(std::make_shared<Shared>()) {
    shared_->cache_dir = paths_.flags_cache_dir;
    shared_->options = std::move(options);
    static std::atomic<quint64> instances{0};
    shared_->instance = ++instances;
}

FlagIconProvider::~FlagIconProvider() = default;

QString FlagIconProvider::_normalize_code(const QString& country_code) {
    const QString code = strip(country_code).toUpper();
    const QList<uint> points = code.toUcs4();
    if (points.size() != 2) return QString();
    for (const uint point : points) {
        if (!QChar::isLetter(static_cast<char32_t>(point))) return QString();
    }
    return code;
}

std::optional<QString> FlagIconProvider::_local_path(const QString& country_code) const {
    const QString code = _normalize_code(country_code);
    if (code.isEmpty()) return std::nullopt;
    // Every card asks for its flag at each refresh of the grid, and a look into the cache walks the runtime
    // folder from its descriptor: a code is looked for once, and again only when a download has ended or its
    // file no longer loads.
    const auto known = shared_->located.constFind(code);
    if (known != shared_->located.cend()) return *known;
    std::optional<QString> found;
    const QString installed = join_path(paths_.flags_assets_dir, file_name_of(code));
    if (QFileInfo::exists(installed)) {
        found = installed;
    } else {
        // A cached flag counts only as the user's own regular file; anything else there is downloaded afresh.
        const QString cached = join_path(paths_.flags_cache_dir, file_name_of(code));
        const std::optional<platform::PrivateFileFacts> facts = platform::examine_private_file(cached);
        if (facts && facts->users_regular_file) found = cached;
    }
    shared_->located.insert(code, found);
    return found;
}

QPixmap FlagIconProvider::pixmap(const QString& country_code, int width, int height) const {
    const QString code = _normalize_code(country_code);
    if (code.isEmpty()) return QPixmap();
    // A picture is decoded and scaled once per size, and found again without a look at the disk. The key
    // belongs to this provider: only its own downloads add a flag, and only to a code that had none.
    const QString key =
        QStringLiteral("mossgate-flag|%1|%2|%3x%4").arg(shared_->instance).arg(code).arg(width).arg(height);
    QPixmap scaled;
    if (QPixmapCache::find(key, &scaled)) return scaled;
    const std::optional<QString> path = _local_path(code);
    if (!path) return QPixmap();
    QPixmap picture;
    bool loaded = false;
    if (path->startsWith(join_path(paths_.flags_cache_dir, QString()))) {
        // The cache is read as the user's own regular file only, never from a pipe that would hold the
        // window.
        const std::optional<QByteArray> bytes = read_private_file(*path, shared_->options.max_bytes);
        loaded = bytes && picture.loadFromData(*bytes);
    } else {
        loaded = picture.load(*path);
    }
    if (!loaded) {
        // Gone or unusable since it was found: the next look goes to the disk again.
        shared_->located.remove(code);
        return QPixmap();
    }
    scaled = picture.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPixmapCache::insert(key, scaled);
    return scaled;
}

void FlagIconProvider::ensure(const QString& country_code, Callback callback) {
    const QString code = _normalize_code(country_code);
    if (code.isEmpty() || _local_path(code)) return;
    Shared& shared = *shared_;
    const bool running = shared.pending.contains(code);
    // A code with no download left would only collect callbacks that nothing ever calls.
    if (!running && (shared.attempts.value(code) >= shared.options.max_attempts ||
                     !fetchable(flag_url(shared.options.url_template, code)))) {
        return;
    }
    shared.callbacks[code].push_back(std::move(callback));
    if (running) return;
    shared.pending.insert(code);
    ++shared.attempts[code];
    spawn_detached([shared = shared_, code] { return _download(shared, code); });
}

bool FlagIconProvider::is_pending(const QString& code) const {
    return shared_->pending.contains(_normalize_code(code));
}

bool FlagIconProvider::is_idle() const {
    return shared_->pending.isEmpty();
}

int FlagIconProvider::attempts(const QString& code) const {
    return shared_->attempts.value(_normalize_code(code));
}

QCoro::Task<> FlagIconProvider::_download(std::shared_ptr<Shared> shared, QString code) {
    auto work = run_blocking([cache_dir = shared->cache_dir, options = shared->options, code] {
        download_blocking(cache_dir, options, code);
    });
    std::exception_ptr escaped;
    try {
        co_await std::move(work);
    } catch (const std::exception&) {
        // A failed download shows only as the emoji that stays in place of the picture.
    } catch (...) {
        // Not a download failure (a cancellation): the waiting labels are still told, then it goes on up.
        escaped = std::current_exception();
    }
    shared->pending.remove(code);
    // The download may have added the flag: look for it again.
    shared->located.remove(code);
    const std::vector<Callback> waiting = shared->callbacks.take(code);
    for (const Callback& callback : waiting) {
        if (callback) callback(code);
    }
    if (escaped) std::rethrow_exception(escaped);
}

FlagLabel::FlagLabel(FlagIconProvider& provider, QWidget* parent, Size size)
    : QLabel(GLOBE, parent), provider_(provider), pixmap_width_(size.width), pixmap_height_(size.height) {
    setFixedSize(size.width + 10, size.height + 4);
    setAlignment(Qt::AlignCenter);
    setStyleSheet(QStringLiteral("font-size: %1px; font-family: 'Segoe UI Emoji'; background: transparent; "
                                 "border: none;")
                      .arg(size.font_size));
    // Presses on the flag belong to the widget beneath it (a node card).
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void FlagLabel::set_country_code(const QString& country_code) {
    const QString code = FlagIconProvider::_normalize_code(country_code);
    country_code_ = code;
    const QPixmap picture = provider_.pixmap(code, pixmap_width_, pixmap_height_);
    if (!picture.isNull()) {
        setText(QString());
        setPixmap(picture);
        return;
    }
    setPixmap(QPixmap());
    setText(flag_emoji(code));
    // The download may end after the label is gone (a grid rebuild deletes its cards).
    provider_.ensure(code, [label = QPointer<FlagLabel>(this)](const QString& done) {
        if (label) label->_refresh_if_current(done);
    });
}

void FlagLabel::_refresh_if_current(const QString& country_code) {
    if (country_code == country_code_) set_country_code(country_code);
}

}  // namespace mossgate
