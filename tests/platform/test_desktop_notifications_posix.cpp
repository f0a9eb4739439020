#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mossgate/platform/desktop_notifications_posix.h"
#include "mossgate/platform/platform.h"
#include "support/controller_harness.h"
#include "support/invoked_by.h"
#include "support/log_capture.h"
#include "support/fail_safe.h"
#include "support/loop_handshake.h"
#include "support/scoped_env.h"
#include "support/test_files.h"

using namespace mossgate;
using namespace std::chrono_literals;

namespace {

// Stands in for the desktop's notification service on a private bus. It answers on this thread's loop, so a
// client that blocked this thread would hear nothing; a method set to hold keeps its answer until release().
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Received {
        QString app_name;
        QString summary;
        QString body;
        // The user of the process that sent it.
        uint sender_uid = 0;
    };
    QStringList capabilities;
    std::vector<Received> received;
    bool hold_capabilities = false;
    bool hold_notify = false;
    // Refuses every notification with this text.
    std::optional<QString> notify_refusal;
    int answers_sent = 0;
    // The connection it serves on; set by the test.
    std::optional<QDBusConnection> bus;

public slots:
    QStringList GetCapabilities(const QDBusMessage& call) {
        answer(call, call.createReply(QVariant::fromValue(capabilities)), hold_capabilities);
        return {};
    }
    uint Notify(const QString& app_name, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int, const QDBusMessage& call) {
        received.push_back({app_name, summary, body, bus->interface()->serviceUid(call.service()).value()});
        answer(call,
               notify_refusal ? call.createErrorReply(QDBusError::AccessDenied, *notify_refusal)
                              : call.createReply(static_cast<uint>(received.size())),
               hold_notify);
        return 0;
    }

public:
    bool holding() const { return !held_.empty(); }
    void release() {
        for (const QDBusMessage& answer : std::exchange(held_, {})) send_answer(answer);
    }

private:
    void answer(const QDBusMessage& call, const QDBusMessage& answer, bool hold) {
        call.setDelayedReply(true);
        if (hold) {
            held_.push_back(answer);
        } else {
            QTimer::singleShot(0, this, [this, answer] { send_answer(answer); });
        }
    }
    void send_answer(const QDBusMessage& answer) {
        bus->send(answer);
        ++answers_sent;
    }

    std::vector<QDBusMessage> held_;
};

// Has `fake` answer as the desktop's notification service on the bus at `address`, on a connection called
// `name`.
void serve_on(const QString& address, const QString& name, FakeNotificationServer& fake) {
    QDBusConnection server = QDBusConnection::connectToBus(address, name);
    ASSERT_TRUE(server.isConnected());
    fake.bus = server;
    ASSERT_TRUE(server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                      QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.Notifications")));
}

// Each test runs its own bus daemon, listening in the test's own folder, and stops it: asked to end, the
// daemon removes its socket.
class DesktopNotificationsPosix : public ::testing::Test {
protected:
    void SetUp() override {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (program.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_TRUE(folder.isValid());
        daemon.start(program, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                               QStringLiteral("--address=unix:dir=") + folder.path(),
                               QStringLiteral("--print-address")});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        while (!daemon.canReadLine()) ASSERT_TRUE(daemon.waitForReadyRead(5000));
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        const QString unique = QString::number(reinterpret_cast<quintptr>(this));
        server_name = QStringLiteral("server-") + unique;
        client_name = QStringLiteral("client-") + unique;
    }
    // Ended with SIGTERM, so that the bus removes the socket it made in the temporary folder.
    void TearDown() override {
        QDBusConnection::disconnectFromBus(server_name);
        QDBusConnection::disconnectFromBus(client_name);
        if (daemon.state() != QProcess::NotRunning) {
            daemon.terminate();
            EXPECT_TRUE(daemon.waitForFinished(static_cast<int>(testsupport::fail_safe(5s).count())))
                << "the bus daemon did not end on SIGTERM";
        }
        if (daemon.state() != QProcess::NotRunning) {
            daemon.kill();
            daemon.waitForFinished(5000);
        }
        const QStringList left =
            QDir(folder.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        EXPECT_TRUE(left.isEmpty()) << "the bus daemon left "
                                    << left.join(QStringLiteral(", ")).toStdString();
    }

    void serve(FakeNotificationServer& fake) { serve_on(address, server_name, fake); }

    // Sends on this thread, whose loop also runs the fake service; failures are collected in `failures`. The
    // desktop has until the fail-safe to answer, so only a client that never hears the answer times out.
    void send(const QString& app_name, const QString& title, const QString& message) {
        const QDBusConnection client = QDBusConnection::connectToBus(address, client_name);
        platform::send_desktop_notification(
            client, app_name, title, message, [this](const QString& reason) { failures.append(reason); },
            std::chrono::milliseconds(testsupport::FAIL_SAFE_MS));
    }

    QStringList failures;
    QTemporaryDir folder;
    QProcess daemon;
    QString address;
    QString server_name;
    QString client_name;
};

TEST_F(DesktopNotificationsPosix, SendsPlainTextUnderTheApplicationName) {
    FakeNotificationServer fake;
    serve(fake);
    send(QStringLiteral("Mossgate"), QStringLiteral("A <b>title</b>"),
         QStringLiteral("Quota & <i>limit</i>"));
    ASSERT_TRUE(testsupport::ControllerHarness::wait_until([&] { return fake.answers_sent == 2; }));
    // A service that reads markup gets the message escaped, so it shows the same text.
    fake.capabilities = QStringList{QStringLiteral("body"), QStringLiteral("body-markup")};
    send(QStringLiteral("Mossgate"), QStringLiteral("A <b>title</b>"),
         QStringLiteral("Quota & <i>limit</i>"));
    ASSERT_TRUE(testsupport::ControllerHarness::wait_until([&] { return fake.answers_sent == 4; }));
    ASSERT_EQ(fake.received.size(), 2u);
    EXPECT_EQ(fake.received[0].app_name, QStringLiteral("Mossgate"));
    EXPECT_EQ(fake.received[0].summary, QStringLiteral("A <b>title</b>"));
    EXPECT_EQ(fake.received[0].body, QStringLiteral("Quota & <i>limit</i>"));
    EXPECT_EQ(fake.received[1].summary, QStringLiteral("A <b>title</b>"));
    EXPECT_EQ(fake.received[1].body, QStringLiteral("Quota &amp; &lt;i&gt;limit&lt;/i&gt;"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(failures.isEmpty()) << failures.join(" | ").toStdString();
}

TEST_F(DesktopNotificationsPosix, MissingServiceOrBusIsReported) {
    send(QStringLiteral("Mossgate"), QStringLiteral("t"), QStringLiteral("m"));
    ASSERT_TRUE(testsupport::ControllerHarness::wait_until([&] { return !failures.isEmpty(); }));
    EXPECT_TRUE(failures[0].contains(QStringLiteral("org.freedesktop.Notifications")))
        << failures[0].toStdString();

    // Without a bus the failure is known at once.
    failures.clear();
    const QDBusConnection nowhere =
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), client_name + "-nowhere");
    platform::send_desktop_notification(nowhere, QStringLiteral("Mossgate"), QStringLiteral("t"),
                                        QStringLiteral("m"),
                                        [this](const QString& reason) { failures.append(reason); });
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures[0].startsWith(QStringLiteral("D-Bus session bus not available")))
        << failures[0].toStdString();
    QDBusConnection::disconnectFromBus(client_name + "-nowhere");
}

class DesktopNotificationsResponsiveness : public DesktopNotificationsPosix {};

// The service holds its answer until the test, back on the loop after the send returned, has seen the loop
// handle an event posted after the hold began.
TEST_F(DesktopNotificationsResponsiveness, ASlowDesktopNeverHoldsTheLoop) {
    const struct {
        const char* name;
        bool hold_capabilities;
        bool hold_notify;
        std::optional<QString> refusal;
    } cases[] = {
        {"slow to tell its capabilities", true, false, std::nullopt},
        {"slow to take the notification", false, true, std::nullopt},
        {"slow to refuse it", false, true, QStringLiteral("Do not disturb")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNotificationServer fake;
        fake.hold_capabilities = c.hold_capabilities;
        fake.hold_notify = c.hold_notify;
        fake.notify_refusal = c.refusal;
        serve(fake);
        failures.clear();

        send(QStringLiteral("Mossgate.Desktop"), QStringLiteral("Mossgate"), QStringLiteral("Limit reached"));
        const testsupport::LoopHandshake handshake([&] { return fake.holding(); }, [&] { fake.release(); });
        ASSERT_TRUE(testsupport::ControllerHarness::wait_until([&] { return fake.answers_sent == 2; }));
        if (c.refusal)
            ASSERT_TRUE(testsupport::ControllerHarness::wait_until([&] { return !failures.isEmpty(); }));

        EXPECT_TRUE(handshake.released());
        ASSERT_EQ(fake.received.size(), 1u);
        EXPECT_EQ(fake.received[0].body, QStringLiteral("Limit reached"));
        EXPECT_EQ(failures, c.refusal ? QStringList{*c.refusal} : QStringList{});
        QDBusConnection::disconnectFromBus(server_name);
    }
}

// A listener on the loopback that takes every connection and keeps what each sends first (a nonce's 16
// bytes), then closes it, so that a client waiting for an answer gives up instead of hanging. Its thread ends
// at stop(), which first takes what is still queued.
class NonceListener {
public:
    NonceListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof where;
        if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
            return;
        }
        port_ = ntohs(where.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~NonceListener() {
        stop();
        for (const int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
    }
    NonceListener(const NonceListener&) = delete;
    NonceListener& operator=(const NonceListener&) = delete;

    quint16 port() const { return port_; }

    // Everything received; what a client sent before it ended is queued and taken here.
    QByteArray stop() {
        if (thread_.joinable()) {
            [[maybe_unused]] const ssize_t written = ::write(wake_[1], "x", 1);
            thread_.join();
        }
        return received_;
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            ::poll(fds, 2, -1);
            for (int connection; (connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                take_from(connection);
                ::close(connection);
            }
            if ((fds[1].revents & POLLIN) != 0) return;
        }
    }
    // Until the client has sent 16 bytes or ended; once stopped, only what is queued.
    void take_from(int connection) {
        qsizetype taken = 0;
        while (taken < 16) {
            pollfd fds[2] = {{connection, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            ::poll(fds, 2, -1);
            char buffer[256];
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                received_.append(buffer, n);
                taken += n;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR) || (fds[1].revents & POLLIN) != 0) {
                return;
            }
        }
    }

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    quint16 port_ = 0;
    QByteArray received_;
    std::thread thread_;
};

// The user "nobody", for whom the elevated copy of these tests works.
constexpr unsigned NOBODY = 65534;

// The elevated copy (root, working for nobody) with the user's session as the user's copy hands it on. The
// user's bus is a bus of the test's own that lets root (the stand-in desktop) and the user in; it listens in
// the test's folder and is ended with SIGTERM, so that it removes its socket.
class ElevatedCopyNotifications : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "runs the notifier as another user: needs root";
        const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (program.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
        if (QStandardPaths::findExecutable(QStringLiteral("gdbus")).isEmpty())
            GTEST_SKIP() << "gdbus is not installed (libglib2.0-bin)";
        ASSERT_TRUE(temp.isValid());
        ASSERT_TRUE(QFile::setPermissions(temp.path(), OPEN_FOLDER));
        runtime = temp.filePath(QStringLiteral("run"));
        ASSERT_TRUE(QDir().mkdir(runtime));
        ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), NOBODY, NOBODY), 0);
        ASSERT_TRUE(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        socket = temp.filePath(QStringLiteral("bus"));
        const QString config = temp.filePath(QStringLiteral("bus.conf"));
        testsupport::write_file(config, QStringLiteral("<busconfig>\n"
                                                       "  <type>session</type>\n"
                                                       "  <listen>unix:path=%1</listen>\n"
                                                       "  <auth>EXTERNAL</auth>\n"
                                                       "  <policy context=\"default\">\n"
                                                       "    <allow user=\"*\"/>\n"
                                                       "    <allow send_destination=\"*\"/>\n"
                                                       "    <allow receive_sender=\"*\"/>\n"
                                                       "    <allow own=\"*\"/>\n"
                                                       "  </policy>\n"
                                                       "</busconfig>\n")
                                            .arg(address_value(socket))
                                            .toUtf8());
        daemon.start(program, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                               QStringLiteral("--print-address")});
        ASSERT_TRUE(daemon.waitForStarted(testsupport::FAIL_SAFE_MS));
        while (!daemon.canReadLine()) ASSERT_TRUE(daemon.waitForReadyRead(testsupport::FAIL_SAFE_MS));
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        server_name = QStringLiteral("elevated-server-") + QString::number(reinterpret_cast<quintptr>(this));
    }
    void TearDown() override {
        QDBusConnection::disconnectFromBus(server_name);
        if (daemon.state() != QProcess::NotRunning) {
            daemon.terminate();
            EXPECT_TRUE(daemon.waitForFinished(testsupport::FAIL_SAFE_MS));
            EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
            EXPECT_FALSE(QFileInfo::exists(socket)) << "the bus left its socket behind";
        }
    }

    static constexpr QFileDevice::Permissions OPEN_FOLDER =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
        QFile::ReadOther | QFile::ExeOther;

    // A path as the value of a bus address.
    static QString address_value(const QString& path) {
        return QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
    }

    void serve(FakeNotificationServer& fake) { serve_on(address, server_name, fake); }

    // What the elevated copy is while it exists: root, started for nobody, with nobody's session and bus.
    struct AsTheElevatedCopy {
        AsTheElevatedCopy(const QString& bus, const QString& runtime)
            : bus_("DBUS_SESSION_BUS_ADDRESS", bus.toLocal8Bit()),
              session_("XDG_RUNTIME_DIR", runtime.toLocal8Bit()),
              user_(NOBODY) {}
        testsupport::ScopedEnv bus_;
        testsupport::ScopedEnv session_;
        testsupport::InvokedBy user_;
    };

    void show(const QString& title, const QString& message) {
        platform::system_platform().show_notification(
            QStringLiteral("Mossgate.Desktop"), title, message,
            [this](const QString& reason) { failures.append(reason); });
    }

    QTemporaryDir temp;
    QString runtime;
    QString socket;
    QProcess daemon;
    QString address;
    QString server_name;
    QStringList failures;
};

// The notification reaches the user's bus from a process of the user's, never from root, with both texts as
// given whatever they hold (quotes, escapes, a leading dash, line breaks and other control characters,
// right-to-left text, characters beyond the first 65536).
TEST_F(ElevatedCopyNotifications, ReachTheUsersBusAsTheUserWithTheTextsAsGiven) {
    const QString title = QStringLiteral("-t \"Mossgate\" \\n 'x'");
    const QString message =
        QStringLiteral("Quota & <i>limit</i>\n\u0633\u0647\u0645\u06cc\u0647\t%s \\u0041 \U0001F512\u007f");
    const struct {
        const char* name;
        QStringList capabilities;
        QString body;
    } cases[] = {
        {"a desktop that shows plain text", {QStringLiteral("body")}, message},
        {"a desktop that reads markup in the body",
         {QStringLiteral("body"), QStringLiteral("body-markup")},
         message.toHtmlEscaped()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNotificationServer fake;
        fake.capabilities = c.capabilities;
        serve(fake);
        failures.clear();
        {
            const AsTheElevatedCopy elevated(address, runtime);
            show(title, message);
            ASSERT_TRUE(testsupport::ControllerHarness::wait_until(
                [&] { return fake.answers_sent == 2 || !failures.isEmpty(); }));
        }
        EXPECT_EQ(failures.join(" | ").toStdString(), "");
        ASSERT_EQ(fake.received.size(), 1u);
        EXPECT_EQ(fake.received[0].sender_uid, NOBODY);
        EXPECT_EQ(fake.received[0].app_name.toStdString(), "Mossgate.Desktop");
        EXPECT_EQ(fake.received[0].summary.toStdString(), title.toStdString());
        EXPECT_EQ(fake.received[0].body.toStdString(), c.body.toStdString());
        QDBusConnection::disconnectFromBus(server_name);
    }
}

// A bus address is the user's to give, and only the user's tools go where it leads: a program named there
// never runs as root, and a file named there is never read by root and sent on. Nor does a tool of the
// user's start a bus that outlives the run (autolaunch: runs dbus-launch on an X display): an address that
// can lead anywhere but to a socket is not handed on, and the tools use the session's own bus or none.
TEST_F(ElevatedCopyNotifications, ABusAddressOfTheUsersNeverRunsOrReadsAnythingAsRoot) {
    const QString record = temp.filePath(QStringLiteral("record"));
    testsupport::write_file(record, "");
    ASSERT_TRUE(QFile::setPermissions(
        record, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::WriteOther));
    const QByteArray records_user = ("#!/bin/sh\nid -u >> '" + record + "'\nexit 1\n").toUtf8();
    const QString program = temp.filePath(QStringLiteral("bus-program"));
    testsupport::write_file(program, records_user);
    ASSERT_TRUE(QFile::setPermissions(program, OPEN_FOLDER));
    // The bus starter a tool would run: one that records who ran it and starts nothing.
    const QString starters = temp.filePath(QStringLiteral("bin"));
    testsupport::write_file(starters + QStringLiteral("/dbus-launch"), records_user);
    ASSERT_TRUE(QFile::setPermissions(starters, OPEN_FOLDER));
    ASSERT_TRUE(QFile::setPermissions(starters + QStringLiteral("/dbus-launch"), OPEN_FOLDER));
    const testsupport::ScopedEnv path("PATH", (QFile::encodeName(starters) + ':' + qgetenv("PATH")));
    const testsupport::ScopedEnv display("DISPLAY", ":99");
    const QByteArray nonce = "root's own nonce";  // the 16 bytes a nonce file holds
    const QString nonce_file = temp.filePath(QStringLiteral("nonce"));
    testsupport::write_file(nonce_file, nonce);
    ASSERT_TRUE(QFile::setPermissions(nonce_file, QFile::ReadOwner | QFile::WriteOwner));

    // The user's listener: a nonce sent to it stays there.
    NonceListener listener;
    ASSERT_NE(listener.port(), 0);

    const struct {
        const char* name;
        QString bus;
    } cases[] = {
        {"a program to run", QStringLiteral("unixexec:path=") + address_value(program)},
        {"a file to send", QStringLiteral("nonce-tcp:host=127.0.0.1,port=%1,noncefile=%2")
                               .arg(listener.port())
                               .arg(address_value(nonce_file))},
        {"a bus to start", QStringLiteral("autolaunch:")},
        {"a bus to start after a socket", QStringLiteral("unix:path=/nonexistent/bus;autolaunch:")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        failures.clear();
        {
            const AsTheElevatedCopy elevated(c.bus, runtime);
            show(QStringLiteral("Mossgate"), QStringLiteral("Limit reached"));
            ASSERT_TRUE(testsupport::ControllerHarness::wait_until([&] { return !failures.isEmpty(); }));
        }
        EXPECT_EQ(testsupport::read_file(record).toStdString(), "")
            << "ran for the bus address as these users";
        testsupport::write_file(record, "");
    }
    EXPECT_FALSE(listener.stop().contains(nonce)) << "root's file was sent to the user's listener";

    // Where the session keeps its bus in its runtime folder, the notification still goes there.
    ASSERT_TRUE(QFile::link(socket, runtime + QStringLiteral("/bus")));
    FakeNotificationServer fake;
    serve(fake);
    failures.clear();
    {
        const AsTheElevatedCopy elevated(QStringLiteral("autolaunch:"), runtime);
        show(QStringLiteral("Mossgate"), QStringLiteral("Limit reached"));
        ASSERT_TRUE(testsupport::ControllerHarness::wait_until(
            [&] { return fake.answers_sent == 2 || !failures.isEmpty(); }));
    }
    EXPECT_EQ(failures.join(" | ").toStdString(), "");
    ASSERT_EQ(fake.received.size(), 1u);
    EXPECT_EQ(fake.received[0].sender_uid, NOBODY);
    EXPECT_EQ(testsupport::read_file(record).toStdString(), "");
}

// The run goes on after the call returns; what escapes it (a failure report that throws) is logged, not lost.
TEST_F(ElevatedCopyNotifications, WhatEscapesTheRunIsLogged) {
    const testsupport::LogCapture log("mossgate.async");
    bool reported = false;
    {
        const AsTheElevatedCopy elevated(QStringLiteral("disabled:"), runtime);
        platform::system_platform().show_notification(QStringLiteral("Mossgate.Desktop"), QStringLiteral("t"),
                                                      QStringLiteral("m"), [&reported](const QString&) {
                                                          reported = true;
                                                          throw std::runtime_error("the report failed");
                                                      });
        ASSERT_TRUE(testsupport::ControllerHarness::wait_until([&] { return reported; }));
    }
    const std::vector<std::string> errors = log.messages(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("the report failed"), std::string::npos) << errors[0];
}

}  // namespace

#include "test_desktop_notifications_posix.moc"
