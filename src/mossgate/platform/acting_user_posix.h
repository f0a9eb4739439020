// Whom a POSIX copy of the program acts for: its own user, or the user who started it elevated through
// pkexec.
#pragma once

#include <QString>
#include <optional>

namespace mossgate::platform {

// The user who started this copy through pkexec (PKEXEC_UID), while it runs as root on that user's behalf;
// nothing when it runs as its own user or root started it.
std::optional<unsigned> invoking_user_id();

// The user this program acts for: the invoking user when elevated through pkexec, else its own real user.
unsigned acting_user_id();

// The home folder and primary group of a user from the user database; nothing when it has no entry.
struct UserEntry {
    QString home;
    unsigned group_id = 0;
};
std::optional<UserEntry> user_entry(unsigned user_id);

}  // namespace mossgate::platform
