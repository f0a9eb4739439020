// The one-shot configuration pipe over a real FIFO.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include "mossgate/platform/platform.h"

using namespace mossgate;

namespace {

QByteArray large_content() {
    QByteArray content;
    for (int i = 0; content.size() < 1'000'000; ++i) content += "{\"line\": " + QByteArray::number(i) + "}\n";
    return content;
}

}  // namespace

TEST(ConfigPipe, ServesItsContentOnceFromAPrivateFolderAndRemovesBoth) {
    const QByteArray content = large_content();  // more than a pipe buffer holds
    QString path;
    QString folder;
    {
        auto pipe = platform::platform().serve_config_once(QStringLiteral("mossgate-config-1-2"), content);
        path = pipe->path();
        folder = QFileInfo(path).absolutePath();
        EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("mossgate-config-1-2"));
        const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        EXPECT_EQ(QFileInfo(folder).permissions() & others, QFileDevice::Permissions());
        QFile reader(path);
        ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
        EXPECT_TRUE(reader.readAll() == content);  // read to the end: the server closed its side
    }
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST(ConfigPipe, ReleasingItEndsTheServingWhenNobodyCameOrTheReaderStalled) {
    QString unopened_path;
    {
        auto unopened = platform::platform().serve_config_once(QStringLiteral("never-opened"), "{}");
        unopened_path = unopened->path();
    }
    EXPECT_FALSE(QFileInfo::exists(unopened_path));

    auto stalled = platform::platform().serve_config_once(QStringLiteral("stalled"), large_content());
    QFile reader(stalled->path());
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    stalled.reset();  // returns although nobody reads the rest
    EXPECT_FALSE(QFileInfo::exists(reader.fileName()));
}
