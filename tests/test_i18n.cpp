/*
 * Follows a language from its detection to the finished text. A fake platform supplies the
 * language lists for detection, while one test reads the real platform's answer from the
 * environment. The manager tests write small JSON catalogues into a temporary folder and load
 * them, and the lookup tests build catalogues in memory. The last test loads the shipped
 * catalogues and holds the translations to the English keys and placeholders.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "mossgate/i18n.h"
#include "support/fake_platform.h"
#include "support/scoped_env.h"
#include "support/test_files.h"

namespace mossgate {
namespace {

using testsupport::FakePlatform;
using testsupport::ScopedEnv;
using testsupport::ScopedPlatform;
using testsupport::write_file;

const QString SHIPPED_I18N_DIR =
    QDir::cleanPath(QStringLiteral(MOSSGATE_TEST_DATA_DIR "/../../src/mossgate/assets/i18n"));

// The fake is declared before the scope that installs it, so it is destroyed after that scope and
// stays valid for as long as it is installed.
QString detect_with(const QStringList& offered) {
    FakePlatform fake;
    fake.user_interface_languages_value = offered;
    ScopedPlatform scoped(fake);
    return detect_system_language();
}

TEST(LanguageDetection, ChoosesFromTheFirstMatchingCandidate) {
    struct Case {
        QStringList offered;
        QString expected;
    };
    // Candidates are tried in order and the first supported one decides. In the first row de_DE is
    // not supported and ZH_CN fails on its case, so fa_IR gives "fa"; when nothing matches, the
    // result is "en".
    const QList<Case> cases = {
        {{"de_DE", "ZH_CN", "fa_IR"}, "fa"},  // the test is case-sensitive
        {{"  zh_TW\t"}, "zh-CN"},             // blanks go, every Chinese variant is Simplified Chinese
        {{"zh-HK"}, "zh-CN"},
        {{"en_US", "zh_CN"}, "en"},
        {{"English_United States", "fa_IR"}, "fa"},
        {{"Fa_IR", "FA"}, "en"},
        {{"fr_FR", "de_DE"}, "en"},
        {{QString(), "", "   ", "fa"}, "fa"},
        {{}, "en"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detect_with(c.offered), c.expected) << c.offered.join(u'|').toStdString();
    }
}

TEST(LanguageDetection, CandidatesAreTrimmedAndKeptOnceInOrder) {
    FakePlatform fake;
    fake.user_interface_languages_value = {"zh_CN",   "zh_CN", " zh_CN ", "",
                                           QString(), "en_US", "en_us",   "en_US"};
    ScopedPlatform scoped(fake);
    // Eight entries shrink to three: blanks are trimmed before duplicates are dropped, and empty
    // or null entries go. "en_us" stays beside "en_US" because the comparison is case-sensitive.
    EXPECT_EQ(_iter_language_candidates(), (QStringList{"zh_CN", "en_US", "en_us"}));
}

TEST(LanguageDetection, PlatformFailureGivesTheDefault) {
    FakePlatform fake;
    fake.user_interface_languages_fail = true;
    ScopedPlatform scoped(fake);
    EXPECT_TRUE(_iter_language_candidates().isEmpty());
    EXPECT_EQ(detect_system_language(), "en");
}

QString first_posix_language(const char* lc_all, const char* lc_ctype, const char* lang) {
    // Each test runs in its own process, so changing the environment here touches no other test.
    const ScopedEnv all("LC_ALL", lc_all), ctype("LC_CTYPE", lc_ctype), lang_env("LANG", lang);
    // An empty list is possible, and front() must not be called on it; it becomes a null string.
    const QStringList offered = platform::system_platform().user_interface_languages();
    return offered.isEmpty() ? QString() : offered.front();
}

TEST(LanguageDetection, PosixOffersTheLocaleEnvironmentWithoutEncoding) {
    // LC_ALL goes before LC_CTYPE, and that before LANG. A variable set to an empty string is
    // passed over, and both the encoding and an @ modifier are cut off, so "zh_TW.Big5@stroke"
    // gives "zh_TW".
    EXPECT_EQ(first_posix_language("fa_IR.UTF-8", "de_DE", "en_US"), "fa_IR");
    EXPECT_EQ(first_posix_language(nullptr, "", "zh_TW.Big5@stroke"), "zh_TW");
    EXPECT_EQ(first_posix_language(nullptr, "de_DE.UTF-8", "en_US"), "de_DE");
    // The plain C locale offers no language.
    EXPECT_NE(first_posix_language("C", "de_DE", "fa_IR"), "C");
    EXPECT_NE(first_posix_language("POSIX", nullptr, nullptr), "POSIX");
}

class LanguageManagerTest : public ::testing::Test {
protected:
    // Only the English catalogue is written here; a test that needs another language writes its
    // own. If an assertion fails here, the test body does not run.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        write_file(path("en"), R"({"status.connected": "Connected", "app.title": "Mossgate"})");
    }
    QString path(const QString& code) const { return dir.filePath(code + ".json"); }

    QTemporaryDir dir;
};

TEST_F(LanguageManagerTest, UnsupportedCodesLoadTheDefaultCatalogue) {
    LanguageManager manager(dir.path());
    // Unlike detection, load() takes a code exactly as it is: a different case, a region suffix or
    // a leading blank makes it unsupported, and the result then reports "en".
    for (const QString code : {"de", "zh-cn", "ZH-CN", "", "en-US", " fa"}) {
        const I18N i18n = manager.load(code);
        EXPECT_EQ(i18n.language, "en") << code.toStdString();
        EXPECT_EQ(i18n.gettext("status.connected"), "Connected");
    }
}

TEST_F(LanguageManagerTest, ReadsEachCatalogueOnceAndSharesIt) {
    write_file(path("fa"), R"({"status.connected": "first"})");
    LanguageManager manager(dir.path());
    const I18N first = manager.load("fa");
    // The file is first changed and then removed between loads. Getting the same catalogue pointer
    // and the old text each time shows that the manager does not go back to the disk.
    write_file(path("fa"), R"({"status.connected": "second"})");
    const I18N again = manager.load("fa");
    ASSERT_TRUE(QFile::remove(path("fa")));
    const I18N third = manager.load("fa");

    EXPECT_EQ(first.language, "fa");
    EXPECT_EQ(first.catalog.get(), again.catalog.get());
    EXPECT_EQ(first.catalog.get(), third.catalog.get());
    EXPECT_EQ(third.gettext("status.connected"), "first");
}

TEST_F(LanguageManagerTest, UnreadableCataloguesRaiseAndAreReadAgainLater) {
    // This one manager fails now, fails again after the loop and succeeds at the end, which shows
    // that a failed load is not remembered.
    LanguageManager manager(dir.path());
    EXPECT_THROW(manager.load("fa"), CatalogError);  // missing

    // Some of these are well-formed JSON and still refused: a list or a string at the top level,
    // very deep nesting. The NUL is added as a separate char because inside a plain literal it
    // would end the text there.
    const QList<QByteArray> broken = {
        QByteArray("\xEF\xBB\xBF{\"status.connected\": \"x\"}"),  // byte-order mark
        QByteArray("{\"status.connected\": \"\xC3\x28\"}"),       // not UTF-8
        QByteArray("{\"status.connected\": }"),
        QByteArray("[\"status.connected\"]"),
        QByteArray("\"text\""),
        QByteArray(""),
        // Nested too deeply to be turned into text safely.
        QByteArray("{\"status.connected\": ") + QByteArray(100000, '[') + QByteArray(100000, ']') + "}",
        // Numbers beyond the range of a double.
        QByteArray("{\"status.connected\": 1e400}"),
        QByteArray("{\"status.connected\": -1") + QByteArray(400, '0') + "}",
        // A NUL, which the JSON reader would take for the end of the text.
        QByteArray("{\"status.connected\": \"x\"}") + '\0' + "junk",
    };
    for (const QByteArray& bytes : broken) {
        write_file(path("fa"), bytes);
        // A fresh manager for each input means that no earlier load can affect the result.
        EXPECT_THROW(LanguageManager(dir.path()).load("fa"), CatalogError) << bytes.toStdString();
    }
    EXPECT_THROW(manager.load("fa"), CatalogError);

    // The same path is now valid, so the manager that has failed twice must read it again and
    // succeed.
    write_file(path("fa"), R"({"status.connected": "ok"})");
    EXPECT_EQ(manager.load("fa").gettext("status.connected"), "ok");
}

TEST_F(LanguageManagerTest, ValuesBecomeTextAndTheLaterDuplicateWins) {
    write_file(path("zh-CN"),
               R"({"a.number": 5, "a.flag": true, "a.fraction": 1.5, "a.twice": "old", "a.twice": "new"})");
    // The manager is a temporary and gone after this statement; the catalogue lives on through the
    // pointer that the result shares.
    const I18N i18n = LanguageManager(dir.path()).load("zh-CN");
    EXPECT_EQ(i18n.language, "zh-CN");
    EXPECT_EQ(i18n.gettext("a.number"), "5");
    EXPECT_EQ(i18n.gettext("a.flag"), "true");
    EXPECT_EQ(i18n.gettext("a.fraction"), "1.5");
    EXPECT_EQ(i18n.gettext("a.twice"), "new");
}

I18N texts(std::initializer_list<std::pair<QString, QString>> entries) {
    auto catalog = std::make_shared<Catalog>();
    for (const auto& [key, value] : entries) catalog->insert(key, value);
    return I18N{"en", catalog};
}

// Without values a text comes back as it is, doubled braces included. With at least one value it
// is formatted: "{{literal}} {time}" with time 7 becomes "{literal} 7". Values that no field names
// are ignored, and an unknown key returns itself.
TEST(TextLookup, FillsNamedPlaceholdersOnlyWhenGiven) {
    const I18N i18n = texts({{"t.time", "Wait {time}"},
                             {"t.braces", "{{literal}} {time}"},
                             {"t.plain", "No fields"},
                             {"t.many", "{downloaded} / {total} ({percent}%)"},
                             {"t.fa", QString::fromUtf8("پس از {time} می\u200cتوانید")}});
    EXPECT_EQ(i18n.gettext("missing.key"), "missing.key");
    EXPECT_EQ(i18n.gettext("missing.key", {{"time", "x"}}), "missing.key");
    EXPECT_EQ(i18n.gettext("t.time"), "Wait {time}");
    EXPECT_EQ(i18n.gettext("t.time", {{"time", "02:05"}}), "Wait 02:05");
    EXPECT_EQ(i18n.gettext("t.braces"), "{{literal}} {time}");
    EXPECT_EQ(i18n.gettext("t.braces", {{"time", 7}}), "{literal} 7");
    EXPECT_EQ(i18n.gettext("t.plain", {{"count", 3}}), "No fields");
    EXPECT_EQ(
        i18n.gettext("t.many", {{"downloaded", "1.0 MB"}, {"total", "?"}, {"percent", 0}, {"extra", -4}}),
        "1.0 MB / ? (0%)");
    EXPECT_EQ(i18n.gettext("t.fa", {{"time", "10:00"}}), QString::fromUtf8("پس از 10:00 می\u200cتوانید"));
}

TEST(TextLookup, RejectsFieldsThatNoValueFills) {
    // The first text is well formed but its field is not among the values given. The others use
    // forms that are not accepted, such as positions, format specs, conversions and attributes, or
    // have unmatched braces.
    const QStringList bad = {"Wait {time}", "{}",           "{0}",           "{time:>5}", "{time!r}",
                             "{time.x}",    "open { brace", "close } brace", "{time",     "}{time}"};
    for (const QString& text : bad) {
        const I18N i18n = texts({{"k", text}});
        // One value has to be passed, even an unrelated one, because an empty set would skip the
        // formatting that should throw.
        EXPECT_THROW(i18n.gettext("k", {{"count", 1}}), TextFormatError) << text.toStdString();
        EXPECT_EQ(i18n.gettext("k"), text);  // without values nothing is formatted
    }
}

// Returns a set, so a translation may reorder or repeat its fields: "{downloaded} / {total}" and
// "{total} / {downloaded}" compare equal.
QSet<QString> placeholders(const QString& text) {
    static const QRegularExpression field(QStringLiteral(R"(\{([A-Za-z_][A-Za-z0-9_]*)\})"));
    QSet<QString> names;
    for (const auto& match : field.globalMatch(text)) names.insert(match.captured(1));
    return names;
}

TEST(ShippedCatalogues, AgreeOnKeysAndPlaceholdersAndLoad) {
    LanguageManager manager(SHIPPED_I18N_DIR);
    const I18N en = manager.load("en");
    ASSERT_EQ(en.language, "en");
    // Guards against a nearly empty catalogue, with which the loops below would pass while
    // checking next to nothing.
    ASSERT_GT(en.catalog->size(), 50);
    for (const QString code : {"zh-CN", "fa"}) {
        const I18N other = manager.load(code);
        // An unsupported code would quietly load English, and the comparison below would then set
        // English against itself.
        ASSERT_EQ(other.language, code);
        const QStringList en_keys = en.catalog->keys();
        EXPECT_EQ(QSet<QString>(en_keys.begin(), en_keys.end()),
                  QSet<QString>(other.catalog->keyBegin(), other.catalog->keyEnd()))
            << code.toStdString();
        for (auto it = en.catalog->cbegin(); it != en.catalog->cend(); ++it) {
            const QString theirs = other.catalog->value(it.key());
            const QSet<QString> names = placeholders(it.value());
            EXPECT_EQ(placeholders(theirs), names) << code.toStdString() << " " << it.key().toStdString();
            // Every text must format cleanly with exactly the values its callers pass.
            TextArgs args;
            for (const QString& name : names) args.insert(name, 1);
            // This keeps the values from being empty. A text without placeholders would otherwise
            // be returned unformatted, and a stray brace in it would go unnoticed.
            args.insert(QStringLiteral("unused_value"), 0);
            EXPECT_NO_THROW(other.gettext(it.key(), args))
                << code.toStdString() << " " << it.key().toStdString();
            EXPECT_NO_THROW(en.gettext(it.key(), args)) << it.key().toStdString();
        }
    }
}

}  // namespace
}  // namespace mossgate
