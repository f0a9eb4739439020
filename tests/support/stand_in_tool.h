// StandInTool: a shell script put first on PATH in place of a desktop tool (pkexec, gsettings) for one scope.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace mossgate::testsupport {

class StandInTool {
public:
    // Puts `body` as the script `name` first on PATH, or alone on PATH with `alone`; an empty body puts no
    // tool there. The script finds the path of record_file() in MOSSGATE_TEST_RECORD_FILE.
    explicit StandInTool(const QByteArray& body, const QString& name = QStringLiteral("pkexec"),
                         bool alone = false);
    ~StandInTool();
    StandInTool(const StandInTool&) = delete;
    StandInTool& operator=(const StandInTool&) = delete;

    QString record_file() const { return dir_.filePath(QStringLiteral("record")); }
    // What the script has written to the record file so far.
    QByteArray record() const;

    // A piece of script that notes "held", waits until the test calls release(), then notes "released". A
    // hold nobody releases notes "unreleased" after a minute instead, so a failing test ends.
    static const QByteArray HOLD;
    bool held() const { return record().contains("held\n"); }
    void release() const;

private:
    QTemporaryDir dir_;
    QByteArray old_path_;
};

}  // namespace mossgate::testsupport
