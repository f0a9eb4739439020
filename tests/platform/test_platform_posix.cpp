#include <gtest/gtest.h>

#include <QProcess>
#include <algorithm>

#include "mossgate/platform/platform.h"

using mossgate::platform::system_platform;

TEST(ProcessListingPosix, ReportsParentAndOwnerOfAChild) {
    QProcess child;
    child.start(QStringLiteral("cat"), {});  // waits on its input until the test closes it
    ASSERT_TRUE(child.waitForStarted(5000));
    const auto table = system_platform().list_processes();
    const auto it = std::find_if(table.begin(), table.end(), [&](const auto& p) { return p.pid == child.processId(); });
    child.closeWriteChannel();
    child.waitForFinished(5000);

    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->image_name, QStringLiteral("cat"));
    EXPECT_EQ(it->parent_pid, system_platform().current_pid());
    EXPECT_TRUE(it->same_user);
}

TEST(ShellPosix, OpenUrlHandsOnlyWebAddressesToTheDesktop) {
    for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share"}) {
        EXPECT_FALSE(system_platform().open_url(QUrl(QString::fromUtf8(address)))) << address;
    }
}
