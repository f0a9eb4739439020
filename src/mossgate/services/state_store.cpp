/*
 * Keeps the application state, the node vault and the vault key on disk, each through a
 * size-bounded private read and an atomic write. The state is plain JSON; the vault is JSON sealed
 * with AES-GCM under a random key that the platform wraps before it is stored, so loading or
 * saving a vault first fetches that key. Loading reports damage in the log and gives back
 * defaults, while saving lets failures reach the caller. An unusable state file is set aside
 * before the defaults are returned, since the next save replaces the original.
 */
#include "mossgate/services/state_store.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>
#include <stdexcept>
#include <utility>

#include "mossgate/base/logger.h"
#include "mossgate/constants.h"
#include "mossgate/files.h"
#include "mossgate/json_utils.h"
#include "mossgate/platform/aes_gcm.h"
#include "mossgate/platform/platform.h"
#include "mossgate/text_utils.h"
#include "mossgate/time_utils.h"

namespace mossgate {

namespace {

constexpr qsizetype VAULT_KEY_SIZE = 32;
constexpr qsizetype UUID_TEXT_LENGTH = 36;
// Bounds on what is read: far above what the program writes, far below what would strain memory.
constexpr qint64 MAX_VAULT_FILE_BYTES = 256LL * 1024 * 1024;
constexpr qint64 MAX_KEY_FILE_BYTES = 1024LL * 1024;

Logger logger() {
    return get_logger("mossgate.services.state_store");
}

// Parses UTF-8 JSON text strictly: a byte-order mark is not skipped and invalid UTF-8 is refused.
Json parse_utf8_json(const QByteArray& bytes) {
    const std::string_view text(bytes.constData(), static_cast<size_t>(bytes.size()));
    if (!is_valid_utf8(text)) throw std::runtime_error("content is not valid UTF-8");
    // The mark is itself valid UTF-8, so the test above lets it through and it needs a refusal of
    // its own.
    if (text.starts_with("\xEF\xBB\xBF")) throw std::runtime_error("content begins with a byte-order mark");
    return parse_json_limited(text, STORED_JSON_NESTING);
}

QString new_client_uuid() {
    // Version 4 from the strong random source.
    QByteArray bytes = secure_random_bytes(16);
    // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10,
    // the variant. For example 0xA7 in byte 6 turns into 0x47, and 0xFF in byte 8 into 0xBF.
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces).toLower();
}

QString client_id_from_uuid(const QString& uuid) {
    return CLIENT_ID_PREFIX + QLatin1Char('-') + uuid.toLower();
}

}  // namespace

std::string state_file_text(const AppState& state) {
    return state.to_dict().dump(2) + "\n";
}

std::string vault_plaintext(const NodeVault& vault) {
    // The compact form with a blank after every "," and ":" outside strings.
    const std::string compact = vault.to_dict().dump();
    std::string out;
    out.reserve(compact.size() + compact.size() / 8);
    // Tells whether the scan stands inside a string, where commas and colons are data and get no
    // blank: {"a":"x,y","b":1} becomes {"a": "x,y", "b": 1}.
    bool in_string = false;
    for (size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        out.push_back(c);
        if (in_string) {
            if (c == '\\') {
                // Valid JSON has a character after every backslash, so the extra step of the index
                // stays in range.
                out.push_back(compact[++i]);  // the escaped character can be a quotation mark
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == ',' || c == ':') {
            out.push_back(' ');
        }
    }
    return out;
}

const QByteArray StateStore::PREFIX = QByteArrayLiteral("MG1");
const QString StateStore::KEY_DESCRIPTION = QStringLiteral("Mossgate Vault Key");

StateStore::StateStore(AppPaths paths, const Clock& clock) : paths_(std::move(paths)), clock_(clock) {
    paths_.ensure();
}

AppState StateStore::load_state() const {
    // Only the user's own regular file is read; anything else there counts as damaged, and is never quoted.
    const platform::PrivateFileRead read =
        platform::read_private_file(paths_.state_file, MAX_STATE_FILE_BYTES);
    if (read.outcome == platform::PrivateFileRead::Outcome::Missing) return AppState{};
    AppState state;
    try {
        if (read.outcome != platform::PrivateFileRead::Outcome::Read) {
            throw std::runtime_error(to_utf8(QStringLiteral("Cannot read %1: ").arg(paths_.state_file)) +
                                     read.reason);
        }
        state = AppState::from_dict(parse_utf8_json(read.content));
    } catch (const std::exception& error) {
        logger()->warn("Failed to load state: {}", log_safe(error.what()));
        // Set aside before the defaults go out, because a caller that saves them replaces the file
        // at this path.
        _keep_unreadable_state(read);
        return AppState{};
    }
    // The stored flag is never taken over: it holds only on the day of the last successful sync.
    state.today_sync_completed = state.sync_status.last_successful_sync_date == today_cst();
    return state;
}

QString StateStore::unreadable_state_file() const {
    return paths_.state_file + QStringLiteral(".unreadable");
}

void StateStore::_keep_unreadable_state(const platform::PrivateFileRead& read) const {
    const QString kept = unreadable_state_file();
    try {
        // Stays false when there are no bytes to copy or the copy fails; either case leads to the
        // move below.
        bool copied = false;
        if (read.outcome == platform::PrivateFileRead::Outcome::Read) {
            try {
                // A copy leaves the file itself where it was until a save replaces it.
                write_file_atomic(kept, read.content);
                copied = true;
            } catch (const FileWriteError& error) {
                logger()->warn("Cannot copy the unreadable state file: {}", log_safe(error.what()));
            }
        }
        if (!copied) {
            const std::optional<platform::PrivateFileFacts> facts =
                platform::examine_private_file(paths_.state_file);
            if (!facts || !facts->users_regular_file) return;
            // A move needs neither the bytes nor room for them, and keeps them exactly.
            platform::replace_file(paths_.state_file, kept);
        }
        logger()->warn("Kept the unreadable state file as {}", log_safe(kept));
    } catch (const std::runtime_error& error) {
        logger()->warn("Cannot keep the unreadable state file as {}: {}", log_safe(kept),
                       log_safe(error.what()));
    }
}

void StateStore::save_state(const AppState& state) const {
    _atomic_write_text(paths_.state_file, from_utf8(state_file_text(state)));
}

// A sync stores this text and load_state() compares with it, so a change of format or of day
// boundary has to hold for both.
QString StateStore::today_cst() const {
    return program_day(clock_.now());
}

QString StateStore::ensure_client_id(AppState& state, NodeVault& vault) const {
    // The state's id wins over the vault's, which serves only when the state has none. An id
    // already in the current form comes out unchanged, so repeated calls keep it.
    const QString candidate = !state.client_id.isEmpty() ? state.client_id : vault.client_id;
    const QString id =
        candidate.isEmpty() ? client_id_from_uuid(new_client_uuid()) : _normalize_client_id(candidate);
    state.client_id = id;
    vault.client_id = id;
    return id;
}

QString StateStore::_normalize_client_id(const QString& client_id) {
    static const QRegularExpression uuid_pattern(
        QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    // Only the UUID at the very end counts; an older prefix before it is replaced by the current one.
    const QString tail = strip(client_id).right(UUID_TEXT_LENGTH);
    if (tail.size() == UUID_TEXT_LENGTH && uuid_pattern.match(tail).hasMatch())
        return client_id_from_uuid(tail);
    return client_id_from_uuid(new_client_uuid());
}

void StateStore::_atomic_write_text(const QString& path, const QString& content) {
    QString text = content;
    // Expects bare line feeds: a text that already held CR LF would come out as CR CR LF. Line
    // feeds inside JSON strings are not affected, since they are written there as a backslash and
    // an n.
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    _atomic_write_bytes(path, text.toUtf8());
}

void StateStore::_atomic_write_bytes(const QString& path, const QByteArray& content) {
    make_private_folder(QFileInfo(path).absolutePath());
    write_file_atomic(path, content);
}

NodeVault StateStore::load_vault() const {
    const platform::PrivateFileRead read =
        platform::read_private_file(paths_.vault_file, MAX_VAULT_FILE_BYTES);
    if (read.outcome == platform::PrivateFileRead::Outcome::Missing) return NodeVault::empty();
    try {
        if (read.outcome != platform::PrivateFileRead::Outcome::Read) {
            throw std::runtime_error(to_utf8(QStringLiteral("Cannot read %1: ").arg(paths_.vault_file)) +
                                     read.reason);
        }
        // May create a key when the stored one is missing or does not open. The vault file itself
        // is not touched by this and stays as it is until the next save_vault().
        const QByteArray key = _get_or_create_key();
        const QByteArray& content = read.content;
        if (!content.startsWith(PREFIX)) throw std::runtime_error("Unsupported vault format");
        // The layout is PREFIX, nonce, then ciphertext with its tag. This test must come before
        // the slices below, because sliced() requires its range to lie inside the data.
        if (content.size() < PREFIX.size() + AES_GCM_NONCE_SIZE + AES_GCM_TAG_SIZE) {
            throw std::runtime_error("Vault file is truncated");
        }
        const QByteArrayView view(content);
        const QByteArray plaintext = aes_gcm_open(key, view.sliced(PREFIX.size(), AES_GCM_NONCE_SIZE),
                                                  view.sliced(PREFIX.size() + AES_GCM_NONCE_SIZE));
        return NodeVault::from_dict(parse_utf8_json(plaintext));
    } catch (const std::exception& error) {
        logger()->warn("Failed to load vault, fallback to empty: {}", log_safe(error.what()));
        return NodeVault::empty();
    }
}

void StateStore::save_vault(const NodeVault& vault) const {
    const QByteArray key = _get_or_create_key();
    const std::string plaintext = vault_plaintext(vault);
    // A new nonce for each save, as AES-GCM loses its protection when one is used twice under the
    // same key. It is stored in the clear between the magic and the sealed bytes, where
    // load_vault() looks for it.
    const QByteArray nonce = secure_random_bytes(AES_GCM_NONCE_SIZE);
    _atomic_write_bytes(paths_.vault_file,
                        PREFIX + nonce + aes_gcm_seal(key, nonce, QByteArrayView(plaintext)));
}

QByteArray StateStore::_get_or_create_key() const {
    // A refused file, a blob that does not unwrap and a key of the wrong length all lead to a new
    // key with a warning; a missing file does so silently.
    const platform::PrivateFileRead read = platform::read_private_file(paths_.key_file, MAX_KEY_FILE_BYTES);
    if (read.outcome == platform::PrivateFileRead::Outcome::Refused) {
        logger()->warn("Failed to read existing key, regenerating: Cannot read {}: {}",
                       log_safe(paths_.key_file), read.reason);
    }
    if (read.outcome == platform::PrivateFileRead::Outcome::Read) {
        const QByteArray& blob = read.content;
        try {
            QByteArray key = platform::platform().unprotect_data(blob);
            // A key of another length would not fit the cipher: treat it as unreadable, never use it.
            if (key.size() != VAULT_KEY_SIZE) {
                throw std::runtime_error("protected key has " + std::to_string(key.size()) +
                                         " bytes, expected 32");
            }
            return key;
        } catch (const std::exception& error) {
            logger()->warn("Failed to unprotect existing key, regenerating: {}", log_safe(error.what()));
        }
    }
    const QByteArray key = secure_random_bytes(VAULT_KEY_SIZE);
    // Stored before it is returned, so no vault is sealed under a key that was not written: if
    // this fails, the exception leaves the method and save_vault() goes no further.
    _atomic_write_bytes(paths_.key_file, platform::platform().protect_data(key, KEY_DESCRIPTION));
    return key;
}

}  // namespace mossgate
