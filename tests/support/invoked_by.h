// InvokedBy: runs a scope as a copy that pkexec started for a user (PKEXEC_UID set, unset again at its end);
// pkexec_environment: the environment of a program that pkexec starts for a user.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QtGlobal>

namespace mossgate::testsupport {

class InvokedBy {
public:
    explicit InvokedBy(unsigned uid) { qputenv("PKEXEC_UID", QByteArray::number(uid)); }
    ~InvokedBy() { qunsetenv("PKEXEC_UID"); }
    InvokedBy(const InvokedBy&) = delete;
    InvokedBy& operator=(const InvokedBy&) = delete;
};

// What pkexec starts a program with for the user `uid`: PKEXEC_UID, and nothing of this process's environment
// but PATH. The user's runtime folder is named, since that user's home is not the test's.
inline QProcessEnvironment pkexec_environment(unsigned uid, const QString& runtime_root) {
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PKEXEC_UID"), QString::number(uid));
    environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    environment.insert(QStringLiteral("MOSSGATE_RUNTIME_ROOT"), runtime_root);
    return environment;
}

}  // namespace mossgate::testsupport
