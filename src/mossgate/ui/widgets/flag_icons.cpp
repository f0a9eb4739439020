#include "mossgate/ui/widgets/flag_icons.h"

#include <QCoreApplication>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QSet>
#include <QUrl>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mossgate/async.h"
#include "mossgate/files.h"
#include "mossgate/platform/held_folder.h"
#include "mossgate/platform/platform.h"
#include "mossgate/services/node_parser.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

const QString GLOBE = QStringLiteral("\U0001F310");
const QString CODE_PLACEHOLDER = QStringLiteral("{code}");
const QByteArray ACCEPT_IMAGES = QByteArrayLiteral("image/png,image/*;q=0.8,*/*;q=0.5");
// An installed picture is the program's own; the bound only keeps a mistaken file from filling the memory.
constexpr qint64 MAX_INSTALLED_FLAG_BYTES = 4 * 1024 * 1024;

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

// A picture drawn at one size, and the version of the file it was drawn from.
struct DrawnKey {
    QString code;
    int width = 0;
    int height = 0;
    bool operator==(const DrawnKey&) const = default;
};

size_t qHash(const DrawnKey& key, size_t seed = 0) {
    return qHashMulti(seed, key.code, key.width, key.height);
}

struct Drawn {
    platform::FileVersion version;
    QPixmap picture;  // null when that version does not load
};

}  // namespace

struct FlagIconProvider::Shared : std::enable_shared_from_this<Shared> {
    // A flag file as the folders hold it now.
    struct Found {
        bool installed = false;
        platform::FileVersion version;
    };

    QString assets_dir;
    QString cache_dir;
    Options options;
    // Codes whose download runs; at most one download per code at a time.
    QSet<QString> pending;
    // Callbacks waiting for the end of the code's next or running download, in the order they came.
    QHash<QString, std::vector<Callback>> callbacks;
    // Downloads of the code in a row that brought no flag.
    QHash<QString, int> failures;
    // The two folders, held open: a look at a flag is one look at its file, with no walk to the folder.
    // They are held again on the first look of each turn of the loop, so a folder made (the cache, by the
    // first download) or put in place since is seen at the next refresh.
    platform::HeldFolder installed;
    platform::HeldFolder cache;
    bool held_this_turn = false;
    // What the folders held for each code looked at this turn: a grid refresh asks for the flag of every
    // card, thousands of cards with a few hundred codes, and the files are looked at once per code.
    QHash<QString, std::optional<Found>> found_this_turn;
    // The provider is gone: a download that ends later holds no folder again.
    bool abandoned = false;
    // The last picture drawn per code and size, with the version of the file it came from: the grid asks for
    // every card's flag at each refresh, and a file found unchanged is not read and scaled again.
    QHash<DrawnKey, Drawn> drawn;

    std::optional<Found> find(const QString& code);
    const platform::HeldFolder& folder_of(const Found& found) const {
        return found.installed ? installed : cache;
    }
    static platform::HeldFileRule rule_of(const Found& found) {
        // The cache is the user's to change: only the user's own regular file counts, never through a link
        // and never a pipe that would hold the window.
        return found.installed ? platform::HeldFileRule::Installed : platform::HeldFileRule::UsersOwn;
    }
};

std::optional<FlagIconProvider::Shared::Found> FlagIconProvider::Shared::find(const QString& code) {
    if (held_this_turn) {
        const auto known = found_this_turn.constFind(code);
        if (known != found_this_turn.cend()) return *known;
    } else {
        installed = platform::HeldFolder::hold(assets_dir);
        cache = platform::HeldFolder::hold(cache_dir);
        found_this_turn.clear();
        // Without a loop there is no next turn: every look holds them again.
        if (QCoreApplication* loop = QCoreApplication::instance()) {
            held_this_turn = true;
            QMetaObject::invokeMethod(
                loop,
                [self = weak_from_this()] {
                    if (const std::shared_ptr<Shared> shared = self.lock()) shared->held_this_turn = false;
                },
                Qt::QueuedConnection);
        }
    }
    const QString name = file_name_of(code);
    std::optional<Found> found;
    if (auto version = installed.examine(name, platform::HeldFileRule::Installed)) {
        found = Found{true, *version};
    } else if (auto cached = cache.examine(name, platform::HeldFileRule::UsersOwn)) {
        found = Found{false, *cached};
    }
    if (held_this_turn) found_this_turn.insert(code, found);
    return found;
}

FlagIconProvider::FlagIconProvider(AppPaths paths, Options options)
    : paths_(std::move(paths)), shared_(std::make_shared<Shared>()) {
    shared_->assets_dir = paths_.flags_assets_dir;
    shared_->cache_dir = paths_.flags_cache_dir;
    shared_->options = std::move(options);
}

FlagIconProvider::~FlagIconProvider() {
    // A download that outlives the provider keeps only what it needs to end: no pictures, no folders.
    shared_->abandoned = true;
    shared_->drawn.clear();
    shared_->found_this_turn.clear();
    shared_->installed = platform::HeldFolder();
    shared_->cache = platform::HeldFolder();
}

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
    const std::optional<Shared::Found> found = shared_->find(code);
    if (!found) return std::nullopt;
    return join_path(found->installed ? paths_.flags_assets_dir : paths_.flags_cache_dir, file_name_of(code));
}

QPixmap FlagIconProvider::pixmap(const QString& country_code, int width, int height) const {
    const QString code = _normalize_code(country_code);
    if (code.isEmpty()) return QPixmap();
    Shared& shared = *shared_;
    // The file as it is now decides: a picture drawn from another version of it (replaced, rewritten, or
    // gone) is never shown.
    const std::optional<Shared::Found> found = shared.find(code);
    const DrawnKey key{code, width, height};
    if (!found) {
        shared.drawn.remove(key);
        return QPixmap();
    }
    const auto known = shared.drawn.constFind(key);
    if (known != shared.drawn.cend() && known->version == found->version) return known->picture;
    const qint64 limit = found->installed ? MAX_INSTALLED_FLAG_BYTES : shared.options.max_bytes;
    const std::optional<platform::HeldFileRead> read =
        shared.folder_of(*found).read(file_name_of(code), Shared::rule_of(*found), limit);
    if (!read) {
        // Gone since it was looked at: the next look, a label's ensure that follows, sees it missing.
        shared.drawn.remove(key);
        shared.found_this_turn.remove(code);
        return QPixmap();
    }
    QPixmap picture;
    QPixmap scaled;
    if (picture.loadFromData(read->content)) {
        scaled = picture.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    shared.drawn.insert(key, Drawn{read->version, scaled});
    return scaled;
}

void FlagIconProvider::ensure(const QString& country_code, Callback callback) {
    const QString code = _normalize_code(country_code);
    if (code.isEmpty() || _local_path(code)) return;
    Shared& shared = *shared_;
    const bool running = shared.pending.contains(code);
    // A code with no download left would only collect callbacks that nothing ever calls.
    if (!running && (shared.failures.value(code) >= shared.options.max_attempts ||
                     !fetchable(flag_url(shared.options.url_template, code)))) {
        return;
    }
    shared.callbacks[code].push_back(std::move(callback));
    if (running) return;
    shared.pending.insert(code);
    spawn_detached([shared = shared_, code] { return _download(shared, code); });
}

bool FlagIconProvider::is_pending(const QString& code) const {
    return shared_->pending.contains(_normalize_code(code));
}

bool FlagIconProvider::is_idle() const {
    return shared_->pending.isEmpty();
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
    // The download may have made the cache folder: it is held again before the flag is looked for.
    if (!shared->abandoned) {
        shared->held_this_turn = false;
        if (shared->find(code)) {
            shared->failures.remove(code);
        } else {
            ++shared->failures[code];
        }
    }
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
