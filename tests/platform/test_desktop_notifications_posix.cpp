#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVariantMap>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "mossgate/platform/desktop_notifications_posix.h"
#include "support/controller_harness.h"
#include "support/fail_safe.h"
#include "support/loop_handshake.h"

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
        received.push_back({app_name, summary, body});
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

    void serve(FakeNotificationServer& fake) {
        QDBusConnection server = QDBusConnection::connectToBus(address, server_name);
        ASSERT_TRUE(server.isConnected());
        fake.bus = server;
        ASSERT_TRUE(server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                          QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }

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

}  // namespace

#include "test_desktop_notifications_posix.moc"
