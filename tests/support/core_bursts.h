// CoreBursts: makes the stand-in core of a controller test print log lines on demand, while it runs as the
// connection's core, and records the configuration of each launch.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "support/scoped_env.h"

namespace mossgate::testsupport {

class CoreBursts {
public:
    // The stand-in cores started while this lives answer to `folder` (a test's temporary folder); their
    // local proxy inbounds listen on free ports. Unless `ready_at_start`, a core reports ready only when a
    // burst says READY.
    explicit CoreBursts(const QString& folder, bool ready_at_start = true);

    // Hands the running core `lines` to print on its standard output, in order and all at once; a line EXIT
    // ends the core there, READY serves its inbounds and reports it ready, CLOSE_OUTPUT closes both of its
    // output streams while it runs on.
    void burst(const QStringList& lines) const;
    // The same for a core that takes its bursts from `burst_path`, for runs set up without this class.
    static void burst_to(const QString& burst_path, const QStringList& lines);
    // The configuration that the k-th launch read from its pipe (counting from 1).
    QByteArray received_config(int launch) const;

    static inline const QString EXIT = QStringLiteral("@exit");
    static inline const QString READY = QStringLiteral("@ready");
    static inline const QString CLOSE_OUTPUT = QStringLiteral("@close-output");

    // A core log line of a connection opened through the node's outbound.
    static QString proxy_line(int number);
    static QStringList proxy_lines(int count);

private:
    QString burst_path_;
    QString record_dir_;
    ScopedEnv script_;
    ScopedEnv any_port_;
    ScopedEnv burst_file_;
    ScopedEnv record_;
};

}  // namespace mossgate::testsupport
