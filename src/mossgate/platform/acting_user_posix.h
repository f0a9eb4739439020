// Whom a POSIX copy of the program acts for (its own user, or the user who started it elevated through
// pkexec), that user's account, and a mode's change to that user's identity.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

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

// A user's entry in the user database as the identity of a login takes it; nothing when it has none.
struct PasswdEntry {
    QByteArray name;
    QString home;
    gid_t group_id = 0;
};
std::optional<PasswdEntry> passwd_entry(unsigned user_id);

// See Platform::home_folder: the home of the user this copy acts for, empty where an ordinary copy's account
// names none. Throws std::runtime_error when it cannot be determined.
QString acting_home_folder();

// Who runs the programs that an elevated copy starts for the desktop (the proxy settings tool, a link's
// handler): the invoking user, with their groups and their session's folders, so that what such a program
// creates belongs to that user and its settings land in theirs.
struct DesktopUser {
    unsigned user_id = 0;
    unsigned group_id = 0;
    std::vector<unsigned> groups;
    // The program's whole environment: this process's, with the user's name, HOME, XDG_RUNTIME_DIR, session
    // bus and X authority in place of root's.
    QStringList environment;
};
// Sets the group and supplementary groups a login of `user` has; an id without an account (no `entry`) has
// its own group and no other.
void set_login_groups(DesktopUser& user, const std::optional<PasswdEntry>& entry);

}  // namespace mossgate::platform
