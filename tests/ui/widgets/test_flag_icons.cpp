// Flag pictures from the installed folder and the cache, and their download from a local stand-in for the
// flag service (HTTPS with the tests' authority).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QUrl>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "mossgate/async.h"
#include "mossgate/constants.h"
#include "mossgate/services/node_parser.h"
#include "mossgate/ui/widgets/flag_icons.h"
#include "support/api_test_service.h"
#include "support/controller_harness.h"
#include "support/fake_platform.h"
#include "support/temp_app_paths.h"
#include "support/test_files.h"
#include "support/test_pki.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;

namespace {

const QString GLOBE = QStringLiteral("\U0001F310");

QByteArray png(int width, int height, QColor color) {
    return testsupport::png_bytes(width, height, color);
}

ScriptedResponse picture(const QByteArray& body, const QByteArray& type = "image/png") {
    ScriptedResponse response;
    response.body = body;
    response.content_type = type;
    return response;
}

// Counts the opens of files in a folder that the kernel reports (the folder's own opens aside): what reads
// a file there.
class FolderOpens {
public:
    explicit FolderOpens(const QString& folder)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          watch_(fd_ < 0 ? -1 : inotify_add_watch(fd_, QFile::encodeName(folder).constData(), IN_OPEN)) {}
    ~FolderOpens() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderOpens(const FolderOpens&) = delete;
    FolderOpens& operator=(const FolderOpens&) = delete;

    bool watching() const { return watch_ >= 0; }

    // The opens reported since the last call. Repeats of one event may be merged while unread: this tells
    // none from some, not how many.
    int take() {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) return count;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_OPEN) != 0 && (event->mask & IN_ISDIR) == 0) ++count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_;
    int watch_;
};

QColor centre_of(const QPixmap& pixmap) {
    return pixmap.toImage().pixelColor(pixmap.width() / 2, pixmap.height() / 2);
}

TEST(FlagIconProvider, TheFlagServiceIsAnHttpsAddressWithTheEightyPixelPath) {
    const QUrl url(
        QString(FlagIconProvider::FLAG_URL_TEMPLATE).replace(QStringLiteral("{code}"), QStringLiteral("us")));
    EXPECT_EQ(url.scheme(), QStringLiteral("https"));
    EXPECT_FALSE(url.host().isEmpty());
    EXPECT_TRUE(url.path().endsWith(QStringLiteral("/w80/us.png"))) << url.toString().toStdString();
    EXPECT_EQ(FlagIconProvider::Options().url_template, FlagIconProvider::FLAG_URL_TEMPLATE);
}

TEST(FlagIconProvider, NormalisesCodesToTwoLetters) {
    const struct {
        QString given;
        QString expected;
    } cases[] = {
        {QStringLiteral(" us "), QStringLiteral("US")},
        {QStringLiteral("uS"), QStringLiteral("US")},
        {QStringLiteral("\tjp\n"), QStringLiteral("JP")},
        {QStringLiteral("\u00e9s"), QStringLiteral("\u00c9S")},  // letters of any alphabet
        {QStringLiteral("usa"), QString()},
        {QStringLiteral("u1"), QString()},
        {QStringLiteral("1A"), QString()},
        {QStringLiteral("u s"), QString()},
        {QStringLiteral("../"), QString()},
        {QString(), QString()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FlagIconProvider::_normalize_code(c.given), c.expected) << c.given.toStdString();
    }
}

class FlagTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        ASSERT_TRUE(service.start());
    }

    // Downloads end while this test's platform and service still stand.
    void TearDown() override {
        if (provider_) EXPECT_TRUE(ControllerHarness::wait_until([&] { return provider_->is_idle(); }));
    }

    FlagIconProvider::Options options() const {
        FlagIconProvider::Options o;
        o.url_template = service.base_url() + QStringLiteral("/w80/{code}.png");
        o.extra_ca_certificates = QSslCertificate::fromData(test_pki().ca_cert_pem, QSsl::Pem);
        return o;
    }

    FlagIconProvider& provider() {
        if (!provider_) provider_ = std::make_unique<FlagIconProvider>(paths, options());
        return *provider_;
    }

    FlagLabel* label() {
        labels.push_back(std::make_unique<FlagLabel>(provider(), nullptr, FlagLabel::Size{42, 30, 24}));
        return labels.back().get();
    }

    QString installed(const QString& name) const { return paths.flags_assets_dir + QLatin1Char('/') + name; }
    QString cached(const QString& name) const { return paths.flags_cache_dir + QLatin1Char('/') + name; }

    // Until the code's downloads have ended; true when none runs any more.
    bool settled(const QString& code) {
        return ControllerHarness::wait_until([&] { return !provider().is_pending(code); });
    }

    QTemporaryDir temp;
    AppPaths paths = temp_app_paths(temp.path());
    FakePlatform fake;
    ScopedPlatform scoped{fake};
    ApiTestService service{ApiTestService::Options{.tls = true}};
    std::unique_ptr<FlagIconProvider> provider_;
    std::vector<std::unique_ptr<FlagLabel>> labels;
};

TEST_F(FlagTest, LabelStartsWithTheGlobeAndLetsPressesThrough) {
    FlagLabel plain(provider());
    EXPECT_EQ(plain.text(), GLOBE);
    EXPECT_EQ(plain.size(), QSize(56, 36));
    EXPECT_TRUE(plain.testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(plain.alignment(), Qt::AlignCenter);
    FlagLabel small(provider(), nullptr, {.width = 42, .height = 30, .font_size = 20});
    EXPECT_EQ(small.size(), QSize(52, 34));
    EXPECT_TRUE(small.styleSheet().startsWith(QStringLiteral("font-size: 20px;")));
}

TEST_F(FlagTest, InstalledAndCachedFlagsAreShownWithoutADownload) {
    write_file(installed(QStringLiteral("us.png")), png(80, 40, Qt::red));
    write_file(cached(QStringLiteral("us.png")), png(80, 40, Qt::blue));
    write_file(cached(QStringLiteral("jp.png")), png(40, 80, Qt::green));
    // Not a picture, but a file: it is never fetched again.
    write_file(cached(QStringLiteral("de.png")), QByteArray("<html>not a flag</html>"));

    EXPECT_EQ(provider()._local_path(QStringLiteral(" us ")), installed(QStringLiteral("us.png")));
    EXPECT_EQ(provider()._local_path(QStringLiteral("JP")), cached(QStringLiteral("jp.png")));
    EXPECT_EQ(provider()._local_path(QStringLiteral("fr")), std::nullopt);
    EXPECT_EQ(provider()._local_path(QStringLiteral("usa")), std::nullopt);

    const QPixmap wide = provider().pixmap(QStringLiteral("uS"), 42, 30);
    EXPECT_EQ(wide.size(), QSize(42, 21));
    EXPECT_EQ(centre_of(wide), QColor(Qt::red));
    const QPixmap tall = provider().pixmap(QStringLiteral("jp"), 42, 30);
    EXPECT_EQ(tall.size(), QSize(15, 30));
    EXPECT_TRUE(provider().pixmap(QStringLiteral("de"), 42, 30).isNull());

    const struct {
        QString given;
        bool picture;
        QString text;
    } cases[] = {
        {QStringLiteral(" us "), true, QString()},
        {QStringLiteral("jp"), true, QString()},
        {QStringLiteral("de"), false, flag_emoji(QStringLiteral("DE"))},
        {QStringLiteral("USA"), false, GLOBE},
        {QStringLiteral("U1"), false, GLOBE},
        {QString(), false, GLOBE},
    };
    FlagLabel* shown = label();
    for (const auto& c : cases) {
        shown->set_country_code(c.given);
        EXPECT_EQ(!shown->pixmap().isNull(), c.picture) << c.given.toStdString();
        EXPECT_EQ(shown->text(), c.text) << c.given.toStdString();
    }
    // A picture replaced by the emoji leaves no picture behind, and the other way round.
    shown->set_country_code(QStringLiteral("us"));
    shown->set_country_code(QStringLiteral("de"));
    EXPECT_TRUE(shown->pixmap().isNull());
    EXPECT_FALSE(provider().is_pending(QStringLiteral("DE")));
    QCoreApplication::processEvents();
    EXPECT_TRUE(fake.image_fetches().empty());
    EXPECT_TRUE(service.requests().isEmpty());
}

// A grid refresh asks for every card's flag: a flag unchanged since it was drawn at a size, and a code with
// no flag, cost a look at the file and no read of it, until a download adds the missing one.
TEST_F(FlagTest, AnUnchangedFlagIsNotReadAgainNorAMissingOneUntilADownloadAddsIt) {
    write_file(cached(QStringLiteral("jp.png")), png(40, 80, Qt::green));
    service.set_response("/w80/de.png", picture(png(80, 53, Qt::darkYellow)));
    FolderOpens opens(paths.flags_cache_dir);
    ASSERT_TRUE(opens.watching());

    // The first picture of each size is read from the cache folder.
    EXPECT_FALSE(provider().pixmap(QStringLiteral("jp"), 42, 30).isNull());
    EXPECT_EQ(provider().pixmap(QStringLiteral("jp"), 21, 15).height(), 15);
    EXPECT_TRUE(provider().pixmap(QStringLiteral("de"), 42, 30).isNull());
    EXPECT_GT(opens.take(), 0);

    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(centre_of(provider().pixmap(QStringLiteral(" jp "), 42, 30)), QColor(Qt::green));
        EXPECT_EQ(provider().pixmap(QStringLiteral("JP"), 21, 15).height(), 15);
        EXPECT_TRUE(provider().pixmap(QStringLiteral("de"), 42, 30).isNull());
        EXPECT_EQ(provider()._local_path(QStringLiteral("jp")), cached(QStringLiteral("jp.png")));
        EXPECT_EQ(provider()._local_path(QStringLiteral("DE")), std::nullopt);
        FlagLabel* shown = label();
        shown->set_country_code(QStringLiteral("jp"));
        EXPECT_FALSE(shown->pixmap().isNull());
        // The folders are held again on a later turn of the loop; the files are still not read.
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(opens.take(), 0);

    // The download of the missing code makes it found, and the label that waited shows it.
    FlagLabel* waiting = label();
    waiting->set_country_code(QStringLiteral("de"));
    EXPECT_EQ(waiting->text(), flag_emoji(QStringLiteral("DE")));
    ASSERT_TRUE(settled(QStringLiteral("DE")));
    EXPECT_EQ(service.count("/w80/de.png"), 1);
    EXPECT_EQ(centre_of(waiting->pixmap()), QColor(Qt::darkYellow));
    EXPECT_EQ(provider()._local_path(QStringLiteral("de")), cached(QStringLiteral("de.png")));
    opens.take();
    for (int round = 0; round < 3; ++round) {
        EXPECT_FALSE(provider().pixmap(QStringLiteral("de"), 42, 30).isNull());
        EXPECT_EQ(provider()._local_path(QStringLiteral("de")), cached(QStringLiteral("de.png")));
    }
    EXPECT_EQ(opens.take(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(service.count("/w80/de.png"), 1);
}

// The colour in the middle of the label as it is painted.
QColor painted_centre(FlagLabel& label) {
    const QImage image = label.grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// A flag file changed while its label shows it (a corrected picture, a download by another copy of the
// program) is what the label shows at its next refresh, at the same size, whichever way it was changed.
TEST_F(FlagTest, AFlagReplacedOnDiskShowsAtTheNextRefresh) {
    const auto renamed_over = [](const QString& path, const QByteArray& bytes) {
        write_file(path + QStringLiteral(".new"), bytes);
        ASSERT_EQ(std::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(),
                              QFile::encodeName(path).constData()),
                  0);
    };
    const auto rewritten = [](const QString& path, const QByteArray& bytes) { write_file(path, bytes); };
    // The whole folder moved away and another put in its place.
    const auto folder_replaced = [](const QString& path, const QByteArray& bytes) {
        const QFileInfo file(path);
        const QString folder = file.absolutePath();
        ASSERT_TRUE(QDir().rename(folder, folder + QStringLiteral(".old")));
        write_file(path, bytes);
    };
    const struct {
        const char* name;
        bool installed;
        std::function<void(const QString&, const QByteArray&)> replace;
    } cases[] = {
        {"cached, renamed over", false, renamed_over},
        {"cached, rewritten in place", false, rewritten},
        {"cache folder replaced", false, folder_replaced},
        {"installed, renamed over", true, renamed_over},
        {"installed folder replaced", true, folder_replaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        labels.clear();
        provider_.reset();
        for (const QString& folder : {paths.flags_assets_dir, paths.flags_cache_dir}) {
            QDir(folder + QStringLiteral(".old")).removeRecursively();
            QDir(folder).removeRecursively();
        }
        const QString file =
            c.installed ? installed(QStringLiteral("jp.png")) : cached(QStringLiteral("jp.png"));
        write_file(file, png(80, 53, Qt::green));

        FlagLabel* shown = label();
        shown->set_country_code(QStringLiteral("jp"));
        EXPECT_EQ(painted_centre(*shown), QColor(Qt::green));
        QCoreApplication::processEvents();

        c.replace(file, png(80, 40, Qt::blue));
        QCoreApplication::processEvents();
        shown->set_country_code(QStringLiteral("jp"));
        EXPECT_EQ(painted_centre(*shown), QColor(Qt::blue));
        // Another label, and the provider itself, see the same.
        FlagLabel* other = label();
        other->set_country_code(QStringLiteral("jp"));
        EXPECT_EQ(painted_centre(*other), QColor(Qt::blue));
        EXPECT_EQ(centre_of(provider().pixmap(QStringLiteral("jp"), 42, 30)), QColor(Qt::blue));
        QCoreApplication::processEvents();
        EXPECT_TRUE(service.requests().isEmpty());
    }
}

// A cached flag removed while its label shows it: the next refresh shows the emoji and has the flag
// downloaded again, as often as it is removed.
TEST_F(FlagTest, AFlagRemovedShowsNoPictureAndIsDownloadedAgain) {
    write_file(cached(QStringLiteral("jp.png")), png(80, 53, Qt::green));
    service.set_response("/w80/jp.png", picture(png(80, 53, Qt::darkYellow)));
    FlagLabel* shown = label();
    shown->set_country_code(QStringLiteral("jp"));
    EXPECT_EQ(painted_centre(*shown), QColor(Qt::green));

    const int rounds = FlagIconProvider::Options().max_attempts + 1;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(QFile::remove(cached(QStringLiteral("jp.png"))));
        // The next refresh comes on a later turn of the loop.
        QCoreApplication::processEvents();
        EXPECT_TRUE(provider().pixmap(QStringLiteral("jp"), 42, 30).isNull());
        shown->set_country_code(QStringLiteral("jp"));
        EXPECT_TRUE(shown->pixmap().isNull());
        EXPECT_EQ(shown->text(), flag_emoji(QStringLiteral("JP")));
        EXPECT_TRUE(provider().is_pending(QStringLiteral("jp")));
        ASSERT_TRUE(settled(QStringLiteral("JP")));
        EXPECT_EQ(service.count("/w80/jp.png"), round);
        EXPECT_EQ(painted_centre(*shown), QColor(Qt::darkYellow));
    }
}

// A flag found once and then gone, or swapped for a link, is not taken for found from memory: the next label
// that needs its picture at a size not drawn yet has it downloaded again.
TEST_F(FlagTest, AFoundFlagThatIsGoneOrSwappedForALinkIsDownloadedAgain) {
    const struct {
        const char* name;
        bool planted_link;
    } cases[] = {{"gone", false}, {"a link in its place", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        labels.clear();
        provider_.reset();
        const QString elsewhere = temp.filePath(QStringLiteral("elsewhere.png"));
        write_file(elsewhere, png(40, 80, Qt::red));
        write_file(cached(QStringLiteral("jp.png")), png(40, 80, Qt::green));
        service.set_response("/w80/jp.png", picture(png(80, 53, Qt::darkYellow)));
        const int fetched = service.count("/w80/jp.png");

        EXPECT_EQ(centre_of(provider().pixmap(QStringLiteral("jp"), 21, 15)), QColor(Qt::green));
        ASSERT_TRUE(QFile::remove(cached(QStringLiteral("jp.png"))));
        if (c.planted_link) ASSERT_TRUE(QFile::link(elsewhere, cached(QStringLiteral("jp.png"))));

        FlagLabel* shown = label();
        shown->set_country_code(QStringLiteral("jp"));
        EXPECT_TRUE(shown->pixmap().isNull());
        EXPECT_EQ(shown->text(), flag_emoji(QStringLiteral("JP")));
        ASSERT_TRUE(settled(QStringLiteral("JP")));
        EXPECT_EQ(service.count("/w80/jp.png"), fetched + 1);
        EXPECT_EQ(centre_of(shown->pixmap()), QColor(Qt::darkYellow));
        EXPECT_FALSE(QFileInfo(cached(QStringLiteral("jp.png"))).isSymLink());
    }
}

TEST_F(FlagTest, OneDownloadServesEveryLabelWaitingForTheCode) {
    const QByteArray flag = png(80, 53, Qt::darkYellow);
    service.set_response("/w80/de.png", picture(flag));
    write_file(installed(QStringLiteral("us.png")), png(80, 40, Qt::red));

    std::vector<FlagLabel*> waiting;
    for (const QString& given : {QStringLiteral("de"), QStringLiteral("DE"), QStringLiteral(" De ")}) {
        waiting.push_back(label());
        waiting.back()->set_country_code(given);
        EXPECT_EQ(waiting.back()->text(), flag_emoji(QStringLiteral("DE")));
    }
    // Switched to another country before the download ends: the download leaves it alone.
    FlagLabel* switched = label();
    switched->set_country_code(QStringLiteral("de"));
    switched->set_country_code(QStringLiteral("us"));
    EXPECT_TRUE(provider().is_pending(QStringLiteral("de")));

    ASSERT_TRUE(settled(QStringLiteral("DE")));
    ASSERT_EQ(service.count("/w80/de.png"), 1);
    const LoggedRequest sent = service.requests_for("/w80/de.png").first();
    EXPECT_TRUE(sent.tls);
    EXPECT_EQ(sent.header("User-Agent"), QByteArrayLiteral("Mossgate/") + APP_VERSION.toUtf8());
    EXPECT_EQ(sent.header("Accept"), "image/png,image/*;q=0.8,*/*;q=0.5");
    ASSERT_EQ(fake.image_fetches().size(), 1u);
    EXPECT_EQ(fake.image_fetches()[0].timeout, 15s);

    for (FlagLabel* shown : waiting) {
        EXPECT_FALSE(shown->pixmap().isNull());
        EXPECT_TRUE(shown->text().isEmpty());
    }
    EXPECT_EQ(centre_of(waiting[0]->pixmap()), QColor(Qt::darkYellow));
    EXPECT_EQ(centre_of(switched->pixmap()), QColor(Qt::red));
    EXPECT_EQ(read_file(cached(QStringLiteral("de.png"))), flag);
    EXPECT_FALSE(QFileInfo::exists(cached(QStringLiteral("de.png.tmp"))));
    EXPECT_EQ((QFile::permissions(cached(QStringLiteral("de.png"))) & 0x0077).toInt(), 0);

    // From now on the code is cached: a new label finds it at once.
    label()->set_country_code(QStringLiteral("de"));
    QCoreApplication::processEvents();
    EXPECT_EQ(service.count("/w80/de.png"), 1);
}

TEST_F(FlagTest, AFailedDownloadKeepsTheEmojiStoresNothingAndIsTriedABoundedNumberOfTimes) {
    const int limit = FlagIconProvider::Options().max_attempts;
    ASSERT_GT(limit, 1);
    const struct {
        const char* code;
        ScriptedResponse response;
    } cases[] = {
        {"fr", json_response(404, {{"detail", "Not Found"}})},
        {"it", picture(QByteArray(256 * 1024 + 1, 'x'))},
        {"es", picture("<html><body>Just a moment...</body></html>", "text/html")},
        {"pt", picture(png(80, 40, Qt::red).left(60))},  // cut inside the picture data
        {"nl", picture(QByteArray())},
    };
    for (const auto& c : cases) {
        const QString code = QString::fromLatin1(c.code);
        const QByteArray path = QByteArrayLiteral("/w80/") + c.code + ".png";
        service.set_response(path, c.response);
        FlagLabel* shown = label();
        shown->set_country_code(code);

        // The label asks again after each failure, until the provider gives the code up. Each attempt is a
        // TLS exchange of its own, slow under the sanitizers on a loaded machine: the bound is generous.
        ASSERT_TRUE(ControllerHarness::wait_until([&] {
            return service.count(path) == limit && !provider().is_pending(code);
        })) << c.code;
        EXPECT_EQ(service.count(path), limit) << c.code;
        EXPECT_EQ(shown->text(), flag_emoji(code)) << c.code;
        EXPECT_TRUE(shown->pixmap().isNull()) << c.code;
        EXPECT_FALSE(QFileInfo::exists(cached(code + QStringLiteral(".png")))) << c.code;
        EXPECT_FALSE(QFileInfo::exists(cached(code + QStringLiteral(".png.tmp")))) << c.code;

        shown->set_country_code(code);
        label()->set_country_code(code);
        QCoreApplication::processEvents();
        EXPECT_FALSE(provider().is_pending(code)) << c.code;
        EXPECT_EQ(service.count(path), limit) << c.code;
    }
}

TEST_F(FlagTest, TheProgramsEndStopsADownloadThatWaitsOnTheFlagService) {
    ScriptedResponse held = picture(png(80, 53, Qt::green));
    held.hold = true;
    service.set_response("/w80/se.png", held);
    bool ended = false;
    provider().ensure(QStringLiteral("se"), [&ended](const QString&) { ended = true; });
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return service.count("/w80/se.png") == 1; }));

    // Far within the download's own time-out (15 s): only the stop ends it in time.
    EXPECT_TRUE(drain_blocking_work(5s));
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return ended; }));
    EXPECT_FALSE(provider().is_pending(QStringLiteral("se")));
    EXPECT_FALSE(QFileInfo::exists(cached(QStringLiteral("se.png"))));
}

// The descriptors open on `folders` now.
int descriptors_on(const QStringList& folders) {
    int count = 0;
    const QDir table(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : table.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        if (folders.contains(QFile::symLinkTarget(table.filePath(fd)))) ++count;
    }
    return count;
}

// A download that ends after its provider is gone tells the waiting callbacks and holds neither flag folder
// again: the folders are released with the provider.
TEST_F(FlagTest, ADownloadEndingAfterItsProviderHoldsNoFolder) {
    write_file(installed(QStringLiteral("us.png")), png(80, 40, Qt::red));
    service.set_response("/w80/se.png", picture(png(80, 53, Qt::green)));
    const QStringList folders{QDir(paths.flags_assets_dir).canonicalPath(),
                              QDir(paths.flags_cache_dir).absolutePath()};
    bool ended = false;
    int held_at_end = -1;
    provider().ensure(QStringLiteral("se"), [&](const QString&) {
        ended = true;
        held_at_end = descriptors_on(folders);
    });
    EXPECT_GT(descriptors_on(folders), 0);
    provider_.reset();
    EXPECT_EQ(descriptors_on(folders), 0);

    ASSERT_TRUE(ControllerHarness::wait_until([&] { return ended; }));
    EXPECT_TRUE(QFileInfo::exists(cached(QStringLiteral("se.png"))));
    EXPECT_EQ(held_at_end, 0);
}

TEST_F(FlagTest, FetchesOnlyOverHttps) {
    ApiTestService plain;
    ASSERT_TRUE(plain.start());
    FlagIconProvider::Options o = options();
    o.url_template = plain.base_url() + QStringLiteral("/w80/{code}.png");
    FlagIconProvider over_http(paths, o);
    FlagLabel shown(over_http);
    shown.set_country_code(QStringLiteral("de"));
    QCoreApplication::processEvents();
    EXPECT_EQ(shown.text(), flag_emoji(QStringLiteral("DE")));
    EXPECT_FALSE(over_http.is_pending(QStringLiteral("de")));
    EXPECT_TRUE(fake.image_fetches().empty());
    EXPECT_TRUE(plain.requests().isEmpty());
}

}  // namespace
