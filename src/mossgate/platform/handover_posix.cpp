/*
 * Both ends of the handover run off one table: the sending copy turns its environment and two
 * given paths into "--elevated-" arguments, and the receiving copy matches arguments against the
 * same rows and stores each value in the slot its row names. The sender leaves out what is empty
 * and makes paths absolute, but judges nothing else; the form checks run on the receiving side.
 * The service override's own text has a separate check, since only its file's path travels as an
 * argument.
 */
#include "mossgate/platform/handover_posix.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <cstdlib>

#include "mossgate/platform/address_policy.h"

namespace mossgate::platform {

namespace {

enum class Form { Display, Path, Bus };

struct Field {
    const char* argument;  // without "=value"
    const char* variable;  // what the user's copy hands over; nullptr: handed otherwise
    Form form;
    // A pointer to member, so one loop can fill any value without a branch per argument.
    QByteArray Handover::* slot;
};

const Field FIELDS[] = {
    {"--elevated-display", "DISPLAY", Form::Display, &Handover::display},
    {"--elevated-xauthority", "XAUTHORITY", Form::Path, &Handover::xauthority},
    {"--elevated-bus", "DBUS_SESSION_BUS_ADDRESS", Form::Bus, &Handover::bus},
    {"--elevated-server-override-file", nullptr, Form::Path, &Handover::server_override_file},
    {"--elevated-cert-file", "SSL_CERT_FILE", Form::Path, &Handover::cert_file},
    {"--elevated-cert-dir", "SSL_CERT_DIR", Form::Path, &Handover::cert_dir},
    {"--elevated-runtime-root", nullptr, Form::Path, &Handover::runtime_root},
};

constexpr qsizetype MAX_PATH_BYTES = 4096;

// The cast matters: where char is signed, bytes from 0x80 up would compare as negative. Space
// (0x20) is refused too.
bool printable(const QByteArray& value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) return false;
    }
    return true;
}

// Looser than printable: spaces and bytes from 0x80 up pass, so a path such as "/home/u/my certs"
// or one with UTF-8 letters is accepted.
bool no_control_characters(const QByteArray& value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

// Empty when `value` has the form; else what is wrong with it, without quoting it.
QString form_problem(Form form, const QByteArray& value) {
    switch (form) {
        case Form::Display: {
            static const QRegularExpression local(QStringLiteral("^:[0-9]{1,5}(\\.[0-9]{1,3})?$"));
            // The pattern's $ also matches before a final newline, so ":0\n" would pass it alone;
            // printable refuses the newline.
            if (!local.match(QString::fromLatin1(value)).hasMatch() || !printable(value))
                return QStringLiteral("not a local display name (:N or :N.M)");
            return {};
        }
        case Form::Path:
            if (!value.startsWith('/') || value.size() > MAX_PATH_BYTES || !no_control_characters(value))
                return QStringLiteral("not an absolute path");
            return {};
        case Form::Bus:
            if (value.size() > MAX_PATH_BYTES || !printable(value) || !value.contains(':'))
                return QStringLiteral("not a bus address");
            return {};
    }
    return QStringLiteral("unknown");
}

}  // namespace

QString server_override_problem(const QByteArray& value) {
    const QUrl url(QString::fromLatin1(value), QUrl::StrictMode);
    // As the service takes an override: https anywhere, plain http to this machine only.
    if (value.size() > MAX_SERVER_OVERRIDE_BYTES || !printable(value) || !url.isValid() ||
        judge_address(url.scheme(), url.host()) != AddressVerdict::Allowed)
        return QStringLiteral("not an https address, nor an http one to this machine");
    return {};
}

std::vector<std::string> handover_arguments(const QByteArray& runtime_root,
                                            const QByteArray& server_override_file) {
    std::vector<std::string> arguments;
    for (const Field& field : FIELDS) {
        QByteArray value;
        if (field.variable != nullptr) {
            const char* set = std::getenv(field.variable);
            // A variable set to nothing counts as unset; sent on, its empty value would be refused
            // by every form.
            if (set == nullptr || set[0] == '\0') continue;
            value = set;
        } else {
            // Tells apart just the two rows without a variable: another such row would be given
            // server_override_file.
            value = field.slot == &Handover::runtime_root ? runtime_root : server_override_file;
            if (value.isEmpty()) continue;
        }
        // The elevated copy works elsewhere: a relative name would lead somewhere else there.
        if (field.form == Form::Path && !value.startsWith('/'))
            value = QFile::encodeName(QFileInfo(QFile::decodeName(value)).absoluteFilePath());
        arguments.push_back(std::string(field.argument) + '=' + value.toStdString());
    }
    return arguments;
}

ParsedHandover parse_handover(const QStringList& arguments) {
    ParsedHandover parsed;
    static const QString prefix = QStringLiteral("--elevated-");
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // The first argument is the program's path and stays in rest whatever it looks like.
        if (i == 0 || !argument.startsWith(prefix)) {
            parsed.rest.append(argument);
            continue;
        }
        // Splits at the first '=', so "--elevated-bus=unix:path=/run/b" gives the value
        // "unix:path=/run/b".
        const qsizetype equals = argument.indexOf(QLatin1Char('='));
        const QString name = equals < 0 ? argument : argument.left(equals);
        const Field* field = nullptr;
        for (const Field& candidate : FIELDS) {
            if (name == QLatin1String(candidate.argument)) field = &candidate;
        }
        if (field == nullptr) {
            // Cut to 64 characters, so a long unknown name can't flood the message.
            parsed.refused.append(name.left(64) + QStringLiteral(": not an argument this program takes"));
            continue;
        }
        QByteArray& slot = parsed.handover.*(field->slot);
        // The filled slot itself marks a repeat: the first accepted value stays. A refused one
        // leaves the slot empty, so a later valid one is still taken.
        if (!slot.isEmpty()) {
            parsed.refused.append(name + QStringLiteral(": given more than once"));
            continue;
        }
        // Without '=' the value is empty, which form_problem refuses for every form.
        const QByteArray value = equals < 0 ? QByteArray() : QFile::encodeName(argument.mid(equals + 1));
        if (const QString problem = form_problem(field->form, value); !problem.isEmpty()) {
            parsed.refused.append(name + QStringLiteral(": ") + problem);
            continue;
        }
        slot = value;
    }
    return parsed;
}

}  // namespace mossgate::platform
