/*
 * Puts a temporary folder at the front of PATH, writes an executable shell script there and passes
 * the record file's path in an environment variable. Script and test talk through files: the
 * script appends lines to the record, and the test creates a ".release" file beside it to end a
 * HOLD.
 */
#include "support/stand_in_tool.h"

#include <QFile>

namespace mossgate::testsupport {

// The loop gives up after 3000 sleeps of 0.02 s, which is 60 s.
const QByteArray StandInTool::HOLD = QByteArrayLiteral(
    "echo held >> \"$MOSSGATE_TEST_RECORD_FILE\"\n"
    "n=0\n"
    "while [ ! -e \"$MOSSGATE_TEST_RECORD_FILE.release\" ] && [ $n -lt 3000 ]; do n=$((n+1)); sleep 0.02; "
    "done\n"
    "if [ -e \"$MOSSGATE_TEST_RECORD_FILE.release\" ]; then echo released; else echo unreleased; fi "
    ">> \"$MOSSGATE_TEST_RECORD_FILE\"\n");

StandInTool::StandInTool(const QByteArray& body, const QString& name, bool alone)
    : old_path_(qgetenv("PATH")) {
    qputenv("PATH", dir_.path().toLocal8Bit() + (alone ? QByteArray() : ':' + old_path_));
    qputenv("MOSSGATE_TEST_RECORD_FILE", record_file().toLocal8Bit());
    if (body.isEmpty()) return;
    QFile script(dir_.filePath(name));
    if (!script.open(QIODevice::WriteOnly)) return;
    script.write("#!/bin/sh\n" + body + "\n");
    // Closed before anything runs it, as Linux can refuse to execute a file still open for
    // writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

StandInTool::~StandInTool() {
    qputenv("PATH", old_path_);
    qunsetenv("MOSSGATE_TEST_RECORD_FILE");
}

QByteArray StandInTool::record() const {
    QFile file(record_file());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void StandInTool::release() const {
    QFile file(record_file() + QStringLiteral(".release"));
    if (file.open(QIODevice::WriteOnly)) file.close();
}

}  // namespace mossgate::testsupport
