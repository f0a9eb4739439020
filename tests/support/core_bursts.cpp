#include "support/core_bursts.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <stdexcept>

#include "support/test_files.h"

namespace mossgate::testsupport {

// Must be built before the core starts, since a process gets its environment at launch. The two
// paths are declared first, so they are ready when the variables are set from them.
CoreBursts::CoreBursts(const QString& folder, bool ready_at_start)
    : burst_path_(folder + QStringLiteral("/core-burst")),
      record_dir_(folder + QStringLiteral("/core-launches")),
      script_("FAKE_SINGBOX_SCRIPT", ready_at_start ? "bursts" : "bursts-unready"),
      any_port_("FAKE_SINGBOX_ANY_PORT", "1"),
      burst_file_("FAKE_SINGBOX_BURST_FILE", burst_path_.toUtf8()),
      record_("FAKE_SINGBOX_RECORD_DIR", record_dir_.toUtf8()) {
    if (!QDir().mkpath(record_dir_)) throw std::runtime_error("Cannot make the launch record folder");
}

void CoreBursts::burst(const QStringList& lines) const {
    burst_to(burst_path_, lines);
}

void CoreBursts::burst_to(const QString& burst_path, const QStringList& lines) {
    // The core takes the file the moment it appears, so it must appear whole; the previous burst must be
    // taken first.
    const QString pending = burst_path + QStringLiteral(".pending");
    QFile file(pending);
    // The last newline completes the final line; an empty list therefore gives one blank line.
    const QByteArray content = (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        throw std::runtime_error("Cannot write a burst");
    }
    file.close();
    // QFile::rename does not replace an existing file, so the old burst must have gone. The wait
    // lasts at least five seconds before it throws.
    for (int tries = 0; QFile::exists(burst_path); ++tries) {
        if (tries > 5000) throw std::runtime_error("The core does not take its bursts");
        QThread::msleep(1);
    }
    if (!QFile::rename(pending, burst_path)) throw std::runtime_error("Cannot hand over a burst");
}

QByteArray CoreBursts::received_config(int launch) const {
    return read_file(record_dir_ + QStringLiteral("/launch-%1.config").arg(launch));
}

QString CoreBursts::proxy_line(int number) {
    // Both %1 marks take the same number: 7 gives [7 0ms] and site7.example:443.
    return QStringLiteral(
               "\x1b[36mINFO\x1b[0m[0002] [%1 0ms] outbound/vless[proxy]: outbound connection to "
               "site%1.example:443")
        .arg(number);
}

QStringList CoreBursts::proxy_lines(int count) {
    QStringList lines;
    for (int i = 1; i <= count; ++i) lines.append(proxy_line(i));
    return lines;
}

}  // namespace mossgate::testsupport
