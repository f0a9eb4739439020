// InvokedBy: runs a scope as a copy that pkexec started for a user (PKEXEC_UID set, unset again at its end).
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace mossgate::testsupport {

class InvokedBy {
public:
    explicit InvokedBy(unsigned uid) { qputenv("PKEXEC_UID", QByteArray::number(uid)); }
    ~InvokedBy() { qunsetenv("PKEXEC_UID"); }
    InvokedBy(const InvokedBy&) = delete;
    InvokedBy& operator=(const InvokedBy&) = delete;
};

}  // namespace mossgate::testsupport
