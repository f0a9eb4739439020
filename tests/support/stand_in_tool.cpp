#include "support/stand_in_tool.h"

#include <QFile>

namespace mossgate::testsupport {

StandInTool::StandInTool(const QByteArray& body, const QString& name, bool alone)
    : old_path_(qgetenv("PATH")) {
    qputenv("PATH", dir_.path().toLocal8Bit() + (alone ? QByteArray() : ':' + old_path_));
    qputenv("MOSSGATE_TEST_RECORD_FILE", record_file().toLocal8Bit());
    if (body.isEmpty()) return;
    QFile script(dir_.filePath(name));
    if (!script.open(QIODevice::WriteOnly)) return;
    script.write("#!/bin/sh\n" + body + "\n");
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

}  // namespace mossgate::testsupport
