// StateStore: the only reader and writer of state.json, vault.bin and vault.key; also the program day and
// the client id.
#pragma once

#include <QByteArray>
#include <QString>
#include <string>

#include "mossgate/clock.h"
#include "mossgate/models.h"
#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"

namespace mossgate {

// The exact content of state.json before line breaks become CR LF: two-space indentation, members in field
// order, non-ASCII written as is, a final line feed.
std::string state_file_text(const AppState& state);
// The vault's plaintext: one line, ", " and ": " as separators, non-ASCII written as is.
std::string vault_plaintext(const NodeVault& vault);

class StateStore {
public:
    // The vault's magic.
    static const QByteArray PREFIX;
    // The description stored with the protected vault key.
    static const QString KEY_DESCRIPTION;
    // The largest state file that is read. The program's own stay far below (the largest, with the ads
    // answer kept in them, hold a few MiB); a larger one is unreadable, so that no hand-edited file can slow
    // every start and every save.
    static constexpr qint64 MAX_STATE_FILE_BYTES = 32 * 1024 * 1024;

    // Creates the per-user folders; a failure there reaches the caller.
    explicit StateStore(AppPaths paths, const Clock& clock = system_clock());

    const AppPaths& paths() const { return paths_; }

    // The stored state, or the default one when the file is missing, unreadable or too large (with a
    // warning). A file that is there but unusable is kept as unreadable_state_file() first.
    AppState load_state() const;
    // Where an unusable state file is kept, so that the next save cannot take the user's settings with it:
    // "state.json.unreadable" beside it, one copy, the latest one found.
    QString unreadable_state_file() const;
    void save_state(const AppState& state) const;

    // The program day (UTC+8) as YYYY-MM-DD.
    QString today_cst() const;

    // Sets both records' client id (kept or normalised, or a new one) and returns it; saves neither.
    QString ensure_client_id(AppState& state, NodeVault& vault) const;
    static QString _normalize_client_id(const QString& client_id);

    // Writes through "name.tmp", flushed to disk, then renamed over the target; parent folders are created.
    // The text form stores every line feed as CR LF. Failures reach the caller as FileWriteError.
    static void _atomic_write_text(const QString& path, const QString& content);
    static void _atomic_write_bytes(const QString& path, const QByteArray& content);

    // The stored vault, or the empty one when the file is missing or unreadable (with a warning).
    NodeVault load_vault() const;
    // Encrypts the vault under the protected key with a fresh nonce and writes it; failures reach the caller.
    void save_vault(const NodeVault& vault) const;
    // The 32-byte vault key from vault.key, or a new one written there when the old one does not open.
    QByteArray _get_or_create_key() const;

private:
    // Keeps the unusable state file that `read` found: a copy of its bytes, or, when they are not at hand
    // (not readable, too large) or cannot be copied (a full disk), the user's file itself, moved aside. A
    // link, a pipe or another user's file there is nothing of the user's and stays. Never throws.
    void _keep_unreadable_state(const platform::PrivateFileRead& read) const;

    AppPaths paths_;
    const Clock& clock_;
};

}  // namespace mossgate
