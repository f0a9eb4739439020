// FlagIconProvider finds country flag pictures (installed, then downloaded) and fetches missing ones into the
// per-user cache; FlagLabel shows one flag, as the picture or, while that is missing, as the emoji.
#pragma once

#include <QCoro/QCoroTask>
#include <QLabel>
#include <QList>
#include <QPixmap>
#include <QSslCertificate>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "mossgate/constants.h"
#include "mossgate/paths.h"
#include "mossgate/ui/ui_guard.h"

namespace mossgate {

// How flags are fetched; the defaults are the production ones.
struct FlagIconProviderOptions {
    // "{code}" is replaced by the lower-case code. Only https addresses are fetched.
    QString url_template = FLAG_IMAGE_URL_TEMPLATE;
    // Authorities trusted besides the system's (the tests' own authority).
    QList<QSslCertificate> extra_ca_certificates;
    std::chrono::milliseconds timeout{15'000};
    // A flag is a few kilobytes; anything near this is not a flag.
    qint64 max_bytes = 256 * 1024;
    // Downloads of one code in a row that bring no flag: a code that keeps failing (no network, no such flag)
    // is given up instead of being fetched again every time a label shows it. A download that brings the
    // flag starts the count again, so a flag removed later is fetched again.
    int max_attempts = 3;
};

class FlagIconProvider {
public:
    // Called on the GUI thread with the normalised code when a download of that code has ended, whether it
    // brought a picture or not; the callback asks pixmap() again to find out.
    using Callback = std::function<void(const QString& code)>;

    using Options = FlagIconProviderOptions;

    // The public flag service's address; "{code}" stands for the lower-case code. Options can point a
    // provider elsewhere (the tests' local service).
    static inline const QString& FLAG_URL_TEMPLATE = FLAG_IMAGE_URL_TEMPLATE;

    explicit FlagIconProvider(AppPaths paths, Options options = Options());
    ~FlagIconProvider();
    FlagIconProvider(const FlagIconProvider&) = delete;
    FlagIconProvider& operator=(const FlagIconProvider&) = delete;

    // The flag of the code from the installed folder, else the cache, scaled to fit within width x height
    // keeping its proportions: the file's content as it is now; a null pixmap when there is no file or it
    // does not load. Each call looks at the file; one unchanged since the last call at this size (same
    // device, inode, size and modification time) is not read and scaled again.
    QPixmap pixmap(const QString& country_code, int width, int height) const;
    // Makes sure the flag of the code is, or will be, in the cache. Nothing happens for an empty code, a code
    // with a file, or a code whose downloads are used up; otherwise `callback` is queued for the end of the
    // code's running download, or of a new one started in the background. Returns at once.
    void ensure(const QString& country_code, Callback callback);

    // The flag file of the code, installed first, then cached; nothing when neither exists.
    std::optional<QString> _local_path(const QString& country_code) const;
    // Upper case, trimmed; exactly two letters (of any alphabet), else the empty text.
    static QString _normalize_code(const QString& country_code);

    const AppPaths& paths() const { return paths_; }
    bool is_pending(const QString& code) const;
    // No download runs or waits to start.
    bool is_idle() const;

    // What a download task and the provider share, so a task that outlives the provider stays valid.
    struct Shared;

private:
    static QCoro::Task<> _download(std::shared_ptr<Shared> shared, QString code);

    AppPaths paths_;
    std::shared_ptr<Shared> shared_;
};

// The box the picture is scaled into, and the pixel size of the emoji text.
struct FlagLabelSize {
    int width = 46;
    int height = 32;
    int font_size = 24;
};

class FlagLabel : public QLabel {
    Q_OBJECT
public:
    using Size = FlagLabelSize;

    // `provider` must outlive the label. Shows the globe until the first set_country_code.
    explicit FlagLabel(FlagIconProvider& provider, QWidget* parent = nullptr, Size size = Size());

    // Shows the flag picture of the code, or its emoji while the picture is missing (asking the provider for
    // it); an unusable code shows the globe.
    void set_country_code(const QString& country_code);

    QString country_code() const { return country_code_; }
    FlagIconProvider& provider() const { return provider_; }

    // The download callback: applies the code again when the label still shows it.
    void _refresh_if_current(const QString& country_code);

private:
    FlagIconProvider& provider_;
    QString country_code_;
    int pixmap_width_;
    int pixmap_height_;
};

}  // namespace mossgate
