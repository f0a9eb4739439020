#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProcess>
#include <QStandardPaths>
#include <QVariantMap>
#include <stdexcept>

#include "mossgate/async.h"
#include "mossgate/platform/desktop_notifications_posix.h"

using namespace mossgate;

namespace {

// Stands in for the desktop's notification service on a private bus.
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

public slots:
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString& app_name, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int) {
        received.push_back({app_name, summary, body});
        return static_cast<uint>(received.size());
    }
};

// Each test runs its own bus daemon and stops it.
class DesktopNotificationsPosix : public ::testing::Test {
protected:
    void SetUp() override {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (program.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
        daemon.start(program, {QStringLiteral("--session"), QStringLiteral("--nofork"),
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
            daemon.kill();
            daemon.waitForFinished(5000);
        }
    }

    void serve(FakeNotificationServer& fake) {
        QDBusConnection server = QDBusConnection::connectToBus(address, server_name);
        ASSERT_TRUE(server.isConnected());
        ASSERT_TRUE(server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                          QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }

    // The call blocks its thread, so it runs on a worker while this thread's loop serves the fake.
    void send(const QString& app_name, const QString& title, const QString& message) {
        const QDBusConnection client = QDBusConnection::connectToBus(address, client_name);
        run_to_completion(run_blocking([client, app_name, title, message] {
            platform::send_desktop_notification(client, app_name, title, message);
        }));
    }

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
    // A service that reads markup gets the message escaped, so it shows the same text.
    fake.capabilities = QStringList{QStringLiteral("body"), QStringLiteral("body-markup")};
    send(QStringLiteral("Mossgate"), QStringLiteral("A <b>title</b>"),
         QStringLiteral("Quota & <i>limit</i>"));
    ASSERT_EQ(fake.received.size(), 2u);
    EXPECT_EQ(fake.received[0].app_name, QStringLiteral("Mossgate"));
    EXPECT_EQ(fake.received[0].summary, QStringLiteral("A <b>title</b>"));
    EXPECT_EQ(fake.received[0].body, QStringLiteral("Quota & <i>limit</i>"));
    EXPECT_EQ(fake.received[1].summary, QStringLiteral("A <b>title</b>"));
    EXPECT_EQ(fake.received[1].body, QStringLiteral("Quota &amp; &lt;i&gt;limit&lt;/i&gt;"));
}

TEST_F(DesktopNotificationsPosix, MissingServiceOrBusThrows) {
    EXPECT_THROW(send(QStringLiteral("Mossgate"), QStringLiteral("t"), QStringLiteral("m")),
                 std::runtime_error);
    const QDBusConnection nowhere =
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), client_name + "-nowhere");
    EXPECT_THROW(platform::send_desktop_notification(nowhere, QStringLiteral("Mossgate"), QStringLiteral("t"),
                                                     QStringLiteral("m")),
                 std::runtime_error);
    QDBusConnection::disconnectFromBus(client_name + "-nowhere");
}

}  // namespace

#include "test_desktop_notifications_posix.moc"
