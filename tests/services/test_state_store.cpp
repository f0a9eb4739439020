/*
 * Checks how StateStore persists two records under a temporary folder: the application state as
 * readable JSON, and the node vault as encrypted bytes under a key that the platform layer
 * protects. The fixture gives the store a fake clock, which decides the program day, and a fake
 * platform, which stands in for key protection and counts its calls. Tests drive the store through
 * save and load, then compare raw bytes, file rights and captured log warnings. Bad input is
 * expected to load as a default or empty record with a warning rather than an exception, while a
 * vault save that cannot be completed throws. Several tests reuse one store for a series of cases,
 * so the files left by one case are the starting point of the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "mossgate/constants.h"
#include "mossgate/files.h"
#include "mossgate/json_utils.h"
#include "mossgate/services/state_store.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/scratch_mount.h"
#include "support/temp_app_paths.h"

using namespace mossgate;
using testsupport::FakeClock;
using testsupport::FakePlatform;
using testsupport::LogCapture;
using testsupport::ScopedPlatform;

namespace {

// The captures are opened on this name, so it has to equal the name the store logs under;
// otherwise the exact warning counts asserted below would not hold.
const std::string LOGGER = "mossgate.services.state_store";

// The text needs its trailing Z: Qt reads an ISO date and time without an offset as local time,
// which would move the program day with the machine's time zone.
Clock::WallTime utc(const char* iso) {
    return Clock::WallTime(std::chrono::seconds(
        QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toSecsSinceEpoch()));
}

// A file that cannot be opened gives the same empty array as an empty file, so tests that care
// about the difference also ask QFileInfo::exists. Opened without the Text flag, so that line ends
// arrive as stored.
QByteArray read_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ASSERT leaves just this helper: a failed open marks the test as failed, but the caller runs
// on. A short write goes unnoticed here, and truncating an existing file keeps its rights.
void write_bytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The rights of a file, owner-only ones compared as PRIVATE_FILE_PERMISSIONS states them.
QFileDevice::Permissions rights_of(const QString& path) {
    // Qt reports what the current user may do in the User bits besides the Owner bits. An 0600
    // file of this user reads as ReadOwner, WriteOwner, ReadUser and WriteUser; the mask leaves
    // the two Owner bits.
    return QFile::permissions(path) &
           ~QFileDevice::Permissions(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
}

// A missing golden file reads as empty, which no written state equals, so the comparison fails
// instead of passing by accident.
QByteArray golden(const char* name) {
    return read_bytes(QStringLiteral(MOSSGATE_TEST_DATA_DIR "/state_store/") + QString::fromLatin1(name));
}

// A state whose texts hold Chinese and Persian, with every nested kind filled.
AppState multilingual_state() {
    AppState state;
    state.language = QStringLiteral("fa");
    state.client_id = QStringLiteral("windows-103-0f8e2a44-5c1b-4d3e-9a7f-1b2c3d4e5f60");
    state.selected_node_fingerprint = QStringLiteral("节点-一");
    state.proxy_mode = QStringLiteral("tun");
    // Has to agree with the sync date below and the fixture's clock: loading works this flag out
    // again from the date, and a mismatch would break the comparison of the loaded state with this
    // one.
    state.today_sync_completed = true;
    state.sync_status.last_successful_sync_at = QStringLiteral("2026-01-01T09:30:00.250000+08:00");
    state.sync_status.last_successful_sync_date = QStringLiteral("2026-01-01");
    state.sync_status.last_known_current_server = QStringLiteral("https://api.example.invalid");
    state.local_preferred_result.entries.append({{QStringLiteral("address"), QStringLiteral("104.16.0.1")},
                                                 {QStringLiteral("country_code"), QStringLiteral("US")},
                                                 {QStringLiteral("colo"), QStringLiteral("LAX")}});
    state.local_preferred_result.by_country.insert_or_assign(QStringLiteral("US"),
                                                             {QStringLiteral("104.16.0.1")});
    state.manual_address_overrides.insert_or_assign(QStringLiteral("1|u|443"),
                                                    QStringLiteral("سرور.example"));
    state.node_latency_cache.insert_or_assign(QStringLiteral("ab12"), 87);
    state.node_latency_cache.insert_or_assign(QStringLiteral("cd34"), -1);
    state.account_usage = 1234;
    // Right-to-left text together with a quote, a tab and a backslash, the characters JSON must
    // escape, so one string covers both raw UTF-8 and escaping.
    state.account_usage_last_error = QStringLiteral("خطا: \"quoted\"\tand\\slash");
    state.personal_usage_count = 20;
    state.ads_state["items"].push_back({{"id", "ad-1"}, {"title", "广告"}});
    return state;
}

// Member order matters: members are destroyed in reverse, so the store goes before the paths and
// clock it was built from, the platform override before the fake it refers to, and the temporary
// folder last. The store is made in SetUp because its paths depend on that folder.
class StateStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        paths = testsupport::temp_app_paths(temp.path());
        store = std::make_unique<StateStore>(paths, clock);
    }

    QTemporaryDir temp;
    FakePlatform fake;
    ScopedPlatform scope{fake};
    FakeClock clock{utc("2026-01-01T04:00:00Z")};  // program day 2026-01-01
    AppPaths paths;
    std::unique_ptr<StateStore> store;
};

TEST_F(StateStoreTest, WritesTheGoldenStateFiles) {
    store->save_state(AppState{});
    // Compared byte for byte, so a change in key order, spacing, escaping or line ends fails here
    // even if the file would still load as the same state.
    EXPECT_EQ(read_bytes(paths.state_file), golden("state_default.json"));

    const AppState state = multilingual_state();
    store->save_state(state);
    const QByteArray written = read_bytes(paths.state_file);
    EXPECT_EQ(written, golden("state_multilingual.json"));
    EXPECT_TRUE(written.endsWith("}\r\n"));
    EXPECT_EQ(store->load_state(), state);

    // Same state, same bytes; owner-only rights; no temporary file left.
    store->save_state(state);
    EXPECT_EQ(read_bytes(paths.state_file), written);
    EXPECT_EQ(rights_of(paths.state_file), PRIVATE_FILE_PERMISSIONS);
    EXPECT_FALSE(QFileInfo::exists(paths.state_file + QStringLiteral(".tmp")));
}

TEST_F(StateStoreTest, AtomicWritesReplaceLeftoversAndCreateFolders) {
    // Stands for a save that was cut off before its temporary file took the final name. The next
    // save uses the same temporary name, so it must replace the leftover rather than fail on it.
    write_bytes(paths.state_file + QStringLiteral(".tmp"), "interrupted");
    store->save_state(AppState{});
    EXPECT_FALSE(QFileInfo::exists(paths.state_file + QStringLiteral(".tmp")));
    EXPECT_EQ(read_bytes(paths.state_file), golden("state_default.json"));

    const QString nested = temp.filePath(QStringLiteral("new/deeper/file.txt"));
    // Neither parent folder exists yet, so the writer has to create both. The text variant turns
    // each \n into \r\n.
    StateStore::_atomic_write_text(nested, QStringLiteral("a\nb\n"));
    EXPECT_EQ(read_bytes(nested), "a\r\nb\r\n");
    // The byte variant must not touch line ends: the same \n stays one byte, which encrypted
    // content relies on.
    StateStore::_atomic_write_bytes(nested, QByteArray("a\nb", 3));
    EXPECT_EQ(read_bytes(nested), "a\nb");
}

// A first run has no state file. That is no error, so nothing is logged, and loading alone must
// not create the file.
TEST_F(StateStoreTest, MissingStateGivesTheDefaultQuietly) {
    LogCapture logs(LOGGER);
    EXPECT_EQ(store->load_state(), AppState{});
    EXPECT_TRUE(logs.records().empty());
    EXPECT_FALSE(QFileInfo::exists(paths.state_file));
}

// The file stays where it is, and a copy of its bytes beside it outlives the save that replaces it.
TEST_F(StateStoreTest, UnreadableStateGivesTheDefaultAndKeepsACopyBeside) {
    // Each entry fails for a reason of its own: no content, a cut-off text, bytes that are not
    // UTF-8, a top level that is no object, a byte order mark, and a value of the wrong type. The
    // entry with a NUL is joined from parts because a plain C string would end at it.
    const QByteArray cases[] = {
        "",
        "{\"language\": ",
        "{\"language\": \"\xff\xfe\"}",
        "[1, 2]",
        "\xEF\xBB\xBF{}",
        "{\"personal_usage_count\": \"many\"}",
        // A NUL ends no JSON text, whatever came before it.
        QByteArray("{\"language\": \"fa\"}") + '\0' + "junk",
        // Nested far too deeply to copy or write back safely.
        "{\"ads_state\": " + QByteArray(100000, '[') + QByteArray(100000, ']') + "}",
    };
    // There is one fixed name for the copy, so each case replaces the copy of the case before; the
    // byte comparison in the loop proves that it did.
    const QString kept = paths.state_file + QStringLiteral(".unreadable");
    EXPECT_EQ(store->unreadable_state_file(), kept);
    for (const QByteArray& content : cases) {
        // Cut to 40 bytes because the deeply nested case is over 200,000 bytes long.
        SCOPED_TRACE(content.left(40).toStdString());
        write_bytes(paths.state_file, content);
        // Makes the original readable by others, so that the private rights expected of the copy
        // cannot simply have been taken over from the source.
        ASSERT_TRUE(QFile::setPermissions(
            paths.state_file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
        LogCapture logs(LOGGER);
        EXPECT_EQ(store->load_state(), AppState{});
        const auto warnings = logs.messages(spdlog::level::warn);
        // One warning for the cause and one for the place of the copy, in that order.
        ASSERT_EQ(warnings.size(), 2u);
        EXPECT_TRUE(warnings[0].starts_with("Failed to load state: ")) << warnings[0];
        EXPECT_EQ(warnings[1], "Kept the unreadable state file as " + kept.toStdString());
        // Loading leaves the original untouched; it is the save further down that overwrites it,
        // and the copy has to survive that.
        EXPECT_EQ(read_bytes(paths.state_file), content);
        EXPECT_EQ(read_bytes(kept), content);
        EXPECT_EQ(rights_of(kept), PRIVATE_FILE_PERMISSIONS);

        store->save_state(AppState{});
        EXPECT_EQ(read_bytes(kept), content);
    }
}

// Nothing at the name that is not the user's own file is the user's data: nothing is kept, and what stands
// there is left to the save as before.
TEST_F(StateStoreTest, ALinkOrAPipeAtTheStateFileIsNotKept) {
    const QString elsewhere = temp.filePath(QStringLiteral("elsewhere.json"));
    // Broken JSON on purpose: if the link were followed, these bytes would count as an unreadable
    // state and be kept, so the absence of a copy shows that they were not taken for the user's
    // data.
    write_bytes(elsewhere, "{\"language\": ");
    const struct {
        const char* name;
        std::function<bool()> plant;
    } cases[] = {
        {"a link", [&] { return QFile::link(elsewhere, paths.state_file); }},
        {"a pipe", [&] { return ::mkfifo(QFile::encodeName(paths.state_file).constData(), 0600) == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a link removes the link and not its target, so the file elsewhere survives the
        // change from the first case to the second.
        QFile::remove(paths.state_file);
        ASSERT_TRUE(c.plant());
        LogCapture logs(LOGGER);
        // An ordinary blocking open of a pipe that has no writer would wait for one without end,
        // so the load has to give up on the pipe without such a wait.
        EXPECT_EQ(store->load_state(), AppState{});
        const auto warnings = logs.messages(spdlog::level::warn);
        // A single warning: the load failure is reported, but no line about a kept copy follows.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("Failed to load state: ")) << warnings[0];
        EXPECT_FALSE(QFileInfo::exists(store->unreadable_state_file()));
        // QFileInfo::exists follows links and is false for one whose target is gone, hence the
        // separate question whether the name is itself a link.
        EXPECT_TRUE(QFileInfo(paths.state_file).isSymLink() || QFileInfo::exists(paths.state_file));
    }
    EXPECT_EQ(read_bytes(elsewhere), "{\"language\": ");
}

// A file that no copy can be made of (a full disk) is moved aside as it is: a move needs no room.
TEST_F(StateStoreTest, AnUnreadableStateThatCannotBeCopiedIsMovedAside) {
    const QString disk = temp.filePath(QStringLiteral("disk"));
    ASSERT_TRUE(QDir().mkpath(disk));
    testsupport::ScratchMount mount(disk, 64);
    // Mounting needs rights that not every machine grants, so the test is skipped there instead of
    // failing.
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a file system here";
    const AppPaths full = testsupport::temp_app_paths(disk);
    const StateStore on_disk(full, clock);
    // More than half of the disk: its copy cannot fit beside it.
    const QByteArray content = "{\"language\": \"" + QByteArray(40 * 1024, 'x');
    write_bytes(full.state_file, content);
    // write_bytes does not check how much it wrote, so this makes sure that the whole original
    // fitted on the small disk before the copy is put to the test.
    ASSERT_EQ(read_bytes(full.state_file), content);

    LogCapture logs(LOGGER);
    EXPECT_EQ(on_disk.load_state(), AppState{});
    const auto warnings = logs.messages(spdlog::level::warn);
    // The load failure comes first, then the failed copy, then the place the file was moved to.
    ASSERT_EQ(warnings.size(), 3u);
    // The message names the .tmp file because the copy is written under a temporary name first, so
    // a half-written copy never stands under the final one.
    EXPECT_EQ(warnings[1], "Cannot copy the unreadable state file: Cannot write " +
                               on_disk.unreadable_state_file().toStdString() +
                               ".tmp: No space left on device");
    EXPECT_EQ(warnings[2],
              "Kept the unreadable state file as " + on_disk.unreadable_state_file().toStdString());
    // A move leaves nothing at the old name, unlike the copy made in the ordinary case, and the
    // partial temporary file must be gone as well.
    EXPECT_FALSE(QFileInfo::exists(full.state_file));
    EXPECT_FALSE(QFileInfo::exists(on_disk.unreadable_state_file() + QStringLiteral(".tmp")));
    EXPECT_EQ(read_bytes(on_disk.unreadable_state_file()), content);
}

// A hand-edited file far larger than any the program writes (its largest hold a few MiB) is refused unread,
// as an unreadable one is, so that it slows neither the start nor any save; it is moved aside unread.
TEST_F(StateStoreTest, AStateFileAbove32MiBIsRefusedUnread) {
    // The limit itself is still accepted: 33,554,432 bytes load normally, and one byte more is
    // refused.
    constexpr qint64 limit = 32 * 1024 * 1024;
    const QByteArray value = "{\"language\": \"fa\"}";
    for (const qint64 size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        // Blanks after the value keep it valid JSON.
        write_bytes(paths.state_file, value + QByteArray(size - value.size(), ' '));
        LogCapture logs(LOGGER);
        const AppState loaded = store->load_state();
        const auto warnings = logs.messages(spdlog::level::warn);
        if (size <= limit) {
            EXPECT_EQ(loaded.language, "fa");
            EXPECT_TRUE(warnings.empty());
            EXPECT_EQ(QFileInfo(paths.state_file).size(), size);
        } else {
            EXPECT_EQ(loaded, AppState{});
            ASSERT_EQ(warnings.size(), 2u);
            EXPECT_TRUE(warnings[0].starts_with("Failed to load state: ")) << warnings[0];
            // The warning states the actual size in bytes, 33554433 here, so that a reader of the
            // log can tell this refusal from a parse error.
            EXPECT_NE(warnings[0].find(std::to_string(size) + " bytes"), std::string::npos) << warnings[0];
            EXPECT_EQ(warnings[1],
                      "Kept the unreadable state file as " + store->unreadable_state_file().toStdString());
            // Here the file is moved and not copied, so the state name is free afterwards and the
            // next load finds no file to refuse.
            EXPECT_FALSE(QFileInfo::exists(paths.state_file));
            EXPECT_EQ(QFileInfo(store->unreadable_state_file()).size(), size);
        }
    }
}

TEST_F(StateStoreTest, TodaySyncFlagFollowsTheProgramDay) {
    // In each case the stored flag is the opposite of the expected one, so a load that merely
    // returned what was stored would fail. Just the date counts: equal to the program day gives
    // true, while an earlier or absent date gives false.
    const struct {
        const char* stored_date;
        bool stored_flag;
        bool loaded_flag;
    } cases[] = {
        {"2026-01-01", false, true},
        {"2025-12-31", true, false},
        {nullptr, true, false},
    };
    for (const auto& c : cases) {
        AppState state;
        state.today_sync_completed = c.stored_flag;
        if (c.stored_date) state.sync_status.last_successful_sync_date = QString::fromLatin1(c.stored_date);
        store->save_state(state);
        EXPECT_EQ(store->load_state().today_sync_completed, c.loaded_flag)
            << (c.stored_date ? c.stored_date : "none");
    }
}

// The program day follows UTC+8, where 16:00 UTC is midnight. One second decides between
// 2026-12-31 and 2027-01-01, and the store must ask the clock each time, as it was built before
// either time was set.
TEST_F(StateStoreTest, ProgramDayTurnsAt1600Utc) {
    clock.set_now(utc("2026-12-31T15:59:59Z"));
    EXPECT_EQ(store->today_cst(), "2026-12-31");
    clock.set_now(utc("2026-12-31T16:00:00Z"));
    EXPECT_EQ(store->today_cst(), "2027-01-01");
}

TEST_F(StateStoreTest, ClientIdIsKeptNormalisedOrRenewed) {
    const QString uuid = QStringLiteral("abcdef01-2345-6789-abcd-ef0123456789");
    const QString current = CLIENT_ID_PREFIX + QStringLiteral("-") + uuid;
    // The shape of a random version 4 UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b. The fixed UUID above has 6789 as its third group, so an id that was kept can
    // never pass as a fresh one.
    const QRegularExpression fresh(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(CLIENT_ID_PREFIX) +
        QStringLiteral("-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // The state's id is used unless it is empty, then the vault's. Of the chosen id, a complete
    // UUID at its end is kept in lower case under the current prefix, whatever prefix it had, with
    // surrounding blanks dropped. A trailing x or a last group of 11 digits makes it no UUID,
    // which leads to a fresh id.
    const struct {
        QString state_id;
        QString vault_id;
        QString expected;  // empty: a fresh random id
    } cases[] = {
        {QString(), QString(), QString()},
        {QStringLiteral("  windows-099-ABCDEF01-2345-6789-ABCD-EF0123456789 \n"), QString(), current},
        {QStringLiteral("ABCDEF01-2345-6789-abcd-ef0123456789"), QString(), current},
        {QString(), current, current},
        {QString(), QStringLiteral("old-") + uuid, current},
        {QStringLiteral("abc"), current, QString()},  // the state's id wins even without a UUID
        {uuid + QStringLiteral("x"), QString(), QString()},
        {QStringLiteral("windows-103-abcdef01-2345-6789-abcd-ef012345678"), QString(), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state_id.toStdString() + " / " + c.vault_id.toStdString());
        AppState state;
        NodeVault vault;
        state.client_id = c.state_id;
        vault.client_id = c.vault_id;
        const QString result = store->ensure_client_id(state, vault);
        // Both records must carry the returned id afterwards, including the one that was empty or
        // held another id.
        EXPECT_EQ(state.client_id, result);
        EXPECT_EQ(vault.client_id, result);
        if (c.expected.isEmpty()) {
            EXPECT_TRUE(fresh.match(result).hasMatch()) << result.toStdString();
            // Matters for the state id "abc": the vault holds a usable UUID there, and it must not
            // be used as a fallback.
            EXPECT_FALSE(result.endsWith(uuid));
        } else {
            EXPECT_EQ(result, c.expected);
        }
    }
    // Two fresh ids differ.
    EXPECT_NE(StateStore::_normalize_client_id(QString()), StateStore::_normalize_client_id(QString()));
}

NodeVault sample_vault() {
    NodeVault vault;
    vault.client_id = QStringLiteral("windows-103-0f8e2a44-5c1b-4d3e-9a7f-1b2c3d4e5f60");
    vault.generated_at = QStringLiteral("2026-01-01T12:00:00.5+08:00");
    // The keys are not in alphabetical order, and the expected plaintext lists them in this order,
    // so the JSON type has to keep insertion order.
    vault.nodes.push_back({{"index", 1}, {"name", "東京 · تهران"}, {"config", "vless://u@h:443?path=%2F"}});
    vault.account_info = {{"account_id", "acc-1"}};
    // The text contains an escaped quote, a comma and a colon, so separator spacing that were
    // applied without regard to strings would alter the value.
    vault.ads.push_back({{"id", "ad"}, {"title", "a \"quoted\", title: x"}});
    vault.server_snapshot = {{"active_base", "https://api.example.invalid"}};
    return vault;
}

TEST(VaultPlaintext, IsOneLineWithSpacedSeparators) {
    EXPECT_EQ(
        vault_plaintext(sample_vault()),
        "{\"client_id\": \"windows-103-0f8e2a44-5c1b-4d3e-9a7f-1b2c3d4e5f60\", "
        "\"generated_at\": \"2026-01-01T12:00:00.5+08:00\", "
        "\"nodes\": [{\"index\": 1, \"name\": \"東京 · تهران\", \"config\": \"vless://u@h:443?path=%2F\"}], "
        "\"account_info\": {\"account_id\": \"acc-1\"}, "
        "\"ads\": [{\"id\": \"ad\", \"title\": \"a \\\"quoted\\\", title: x\"}], "
        "\"server_snapshot\": {\"active_base\": \"https://api.example.invalid\"}}");
    // An empty vault still writes all six keys. The generation time is null, whereas the client id
    // is an empty string.
    EXPECT_EQ(
        vault_plaintext(NodeVault::empty()),
        "{\"client_id\": \"\", \"generated_at\": null, \"nodes\": [], \"account_info\": {}, \"ads\": [], "
        "\"server_snapshot\": {}}");
}

TEST_F(StateStoreTest, VaultRoundTripsUnderAProtectedKey) {
    LogCapture logs(LOGGER);
    // Reading before any save must create neither a vault nor a key; the log check at the end of
    // the test also covers this load.
    EXPECT_EQ(store->load_vault(), NodeVault::empty());
    EXPECT_FALSE(QFileInfo::exists(paths.vault_file));
    EXPECT_FALSE(QFileInfo::exists(paths.key_file));

    const NodeVault vault = sample_vault();
    store->save_vault(vault);
    const QByteArray first = read_bytes(paths.vault_file);
    EXPECT_TRUE(first.startsWith("MG1"));
    // 31 bytes are added to the plaintext, the three-byte magic among them, and the length grows
    // by nothing else, so the encryption does not pad.
    EXPECT_EQ(first.size(), 31 + qsizetype(vault_plaintext(vault).size()));
    EXPECT_FALSE(first.contains("acc-1"));
    EXPECT_EQ(fake.last_protect_description, "Mossgate Vault Key");
    // The key file holds the protected form; undoing the protection must give the 32 raw key
    // bytes.
    EXPECT_EQ(fake.unprotect_data(read_bytes(paths.key_file)).size(), 32);
    // In Qt's permission flags the low byte holds the group and other bits, so this demands that
    // neither has access and leaves the owner's bits open.
    EXPECT_EQ(QFile::permissions(paths.key_file) & QFileDevice::Permissions(0x0FF),
              QFileDevice::Permissions());
    EXPECT_EQ(store->load_vault(), vault);

    // A fresh nonce per save; the key is made once.
    store->save_vault(vault);
    EXPECT_NE(read_bytes(paths.vault_file), first);
    EXPECT_EQ(store->load_vault(), vault);
    // Two saves and several loads protected a key once, so later calls read the stored key instead
    // of making another.
    EXPECT_EQ(fake.protect_calls, 1);
    EXPECT_TRUE(logs.records().empty());
}

// Everything the service sends may nest as deeply as its reader allows; the files keep such values below
// their own top level, and must still read back what they were given.
TEST_F(StateStoreTest, OutsideValuesNestedToTheLimitReadBack) {
    // Builds nested empty arrays: brackets(3) is [[[]]], three levels deep.
    const auto brackets = [](int levels) {
        return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
    };
    // Each answer or payload as the service sends it, exactly as deep as an outside value may be.
    const std::string nodes_text =
        R"([{"config":"vless://u@h:1","extra":)" + brackets(MAX_JSON_NESTING - 2) + "}]";
    // Each text subtracts the levels its own wrapping adds: one for this object, two for the node
    // array and its object, three for the ads object, its array and the entry.
    const std::string account_text = R"({"account_id":"a","extra":)" + brackets(MAX_JSON_NESTING - 1) + "}";
    const std::string ads_text = R"({"items":[{"id":"ad","extra":)" + brackets(MAX_JSON_NESTING - 3) + "}]}";
    const std::string servers_text = R"({"last_updated":)" + brackets(MAX_JSON_NESTING - 1) + "}";
    // One more pair of brackets must be refused, which proves that each text sits exactly at the
    // limit and not somewhere below it.
    for (const std::string& text : {nodes_text, account_text, ads_text, servers_text}) {
        ASSERT_THROW(parse_json_limited("[" + text + "]"), nlohmann::json::parse_error) << "not at the limit";
    }
    const auto ads = parse_json_limited(ads_text)["items"];

    NodeVault vault = sample_vault();
    vault.nodes = parse_json_limited(nodes_text);
    // Deep enough by itself to reach the limit, this value ends up one level beyond it inside the
    // vault's own object. Loading the vault with the limit for outside values would therefore
    // reject what was just saved.
    vault.account_info = parse_json_limited(account_text);
    vault.ads = ads;
    vault.server_snapshot["last_updated"] = parse_json_limited(servers_text)["last_updated"];
    store->save_vault(vault);
    EXPECT_EQ(store->load_vault(), vault);

    AppState state = multilingual_state();
    // The items alone are one level below the limit, but ads_state and the state's top level add
    // two, so the state file too goes one past it.
    state.ads_state["items"] = ads;
    store->save_state(state);
    EXPECT_EQ(store->load_state(), state);
}

TEST_F(StateStoreTest, DamagedVaultReadsAsEmptyAndStaysOnDisk) {
    store->save_vault(sample_vault());
    const QByteArray good = read_bytes(paths.vault_file);
    struct Case {
        const char* name;
        QByteArray content;
        const char* reason;  // expected in the warning, when fixed
    };
    // A null reason means that the rest of the warning is not compared. The two fixed messages
    // belong to content whose magic does not match; 30 bytes is one less than the smallest size a
    // vault can have.
    std::vector<Case> cases = {
        {"wrong magic", QByteArray("MG2") + good.mid(3), "Unsupported vault format"},
        {"empty", QByteArray(), "Unsupported vault format"},
        {"magic only", QByteArray("MG1"), nullptr},
        {"30 bytes", good.left(30), nullptr},
        {"tag cut", good.chopped(1), nullptr},
    };
    // The offsets run from the first byte behind the magic to the last byte of the file. One
    // flipped bit at any of them must make the whole vault fail, never yield altered data.
    for (const qsizetype at :
         {qsizetype(3), qsizetype(14), qsizetype(15), good.size() / 2, good.size() - 1}) {
        QByteArray flipped = good;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x20);
        cases.push_back({"flipped byte", flipped, nullptr});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(paths.vault_file, c.content);
        LogCapture logs(LOGGER);
        EXPECT_EQ(store->load_vault(), NodeVault::empty());
        const auto warnings = logs.messages(spdlog::level::warn);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("Failed to load vault, fallback to empty: ")) << warnings[0];
        if (c.reason) {
            EXPECT_EQ(warnings[0], std::string("Failed to load vault, fallback to empty: ") + c.reason);
        }
        // The damaged file is left as it was, so loading does not destroy what might still be
        // recovered; a later save replaces it.
        EXPECT_EQ(read_bytes(paths.vault_file), c.content);
    }
}

TEST_F(StateStoreTest, LostOrForeignKeyGivesANewKeyAndAnEmptyVault) {
    const NodeVault vault = sample_vault();
    // Each way breaks the key at a different step: no file, protection tied to another machine,
    // bytes that were never protected, and a validly protected key of 16 bytes instead of 32. The
    // machine tag stays changed for the later cases, which then save under it.
    const auto lose_key = [&](const char* how) {
        if (std::string(how) == "deleted") {
            QFile::remove(paths.key_file);
        } else if (std::string(how) == "foreign") {
            fake.machine_tag = "another-machine";
        } else if (std::string(how) == "damaged") {
            write_bytes(paths.key_file, "garbage");
        } else {  // a protected key of the wrong length is never used
            write_bytes(paths.key_file,
                        fake.protect_data(QByteArray(16, 'k'), QStringLiteral("Mossgate Vault Key")));
        }
    };
    for (const char* how : {"deleted", "foreign", "damaged", "short"}) {
        SCOPED_TRACE(how);
        // Puts a good vault and key in place first, so that the failure of the load below comes
        // from the key alone.
        store->save_vault(vault);
        const QByteArray old_key = read_bytes(paths.key_file);
        lose_key(how);
        LogCapture logs(LOGGER);
        EXPECT_EQ(store->load_vault(), NodeVault::empty());
        const auto warnings = logs.messages(spdlog::level::warn);
        ASSERT_FALSE(warnings.empty());
        EXPECT_TRUE(warnings.back().starts_with("Failed to load vault, fallback to empty: "));
        // With the file deleted there is nothing to unprotect, so just the vault warning is
        // certain. In the other cases the key warning comes first, as the key is settled before
        // the vault is decrypted.
        if (std::string(how) != "deleted") {
            ASSERT_EQ(warnings.size(), 2u);
            EXPECT_TRUE(warnings[0].starts_with("Failed to unprotect existing key, regenerating: "))
                << warnings[0];
        }
        // The load itself has already written the new key. The old vault was encrypted under the
        // former key, which is why it reads as empty.
        EXPECT_NE(read_bytes(paths.key_file), old_key);
        EXPECT_EQ(fake.unprotect_data(read_bytes(paths.key_file)).size(), 32);

        // The next save writes a vault that loads again.
        store->save_vault(vault);
        EXPECT_EQ(store->load_vault(), vault);
    }
}

TEST_F(StateStoreTest, FailedVaultWriteKeepsThePreviousVault) {
    const NodeVault vault = sample_vault();
    store->save_vault(vault);
    ASSERT_TRUE(QDir().mkpath(paths.vault_file + QStringLiteral(".tmp")));  // the temporary cannot be created
    NodeVault changed = vault;
    changed.client_id = QStringLiteral("other");
    // The write fails before the vault's own name is touched, so the error reaches the caller and
    // the earlier vault still loads in full.
    EXPECT_THROW(store->save_vault(changed), std::runtime_error);
    EXPECT_EQ(store->load_vault(), vault);

    fake.protect_fails = true;
    QFile::remove(paths.key_file);
    EXPECT_THROW(store->save_vault(vault), std::runtime_error);
}

}  // namespace
