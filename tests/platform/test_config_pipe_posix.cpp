// The one-shot configuration pipe over a real FIFO.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "mossgate/platform/platform.h"
#include "support/scoped_env.h"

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

TEST(ConfigPipe, FoldersLeftByRunsThatAreGoneAreRemovedAndNothingElse) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const testsupport::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", QFile::encodeName(base.path()));
    QProcess ended;
    ended.start(QStringLiteral("true"), {});
    ASSERT_TRUE(ended.waitForStarted(5000));
    const QString gone = QString::number(ended.processId());
    ASSERT_TRUE(ended.waitForFinished(5000));
    const QString alive = QString::number(QCoreApplication::applicationPid());

    // A live pipe of this process: its folder names its maker.
    auto serving = platform::platform().serve_config_once(QStringLiteral("mossgate-config-1-2"), "{}");
    const QString serving_folder = QFileInfo(serving->path()).absolutePath();
    EXPECT_EQ(QFileInfo(serving_folder).absolutePath(), QFileInfo(base.path()).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(serving_folder).fileName().startsWith("mossgate-" + alive + "-"));

    struct Case {
        QString folder;
        QStringList fifos;
        QStringList files;
        bool removed;
    };
    const Case cases[] = {
        {"mossgate-" + gone + "-aB3dE5", {"mossgate-config-" + gone + "-17"}, {}, true},
        {"mossgate-" + gone + "-aB3dE6", {}, {}, true},  // killed before its FIFO was made
        // The maker's id tells nothing (a run in another process-id namespace shows none): only a run's own
        // lock on its folder keeps it.
        {"mossgate-" + alive + "-aB3dE5", {"mossgate-config-" + alive + "-17"}, {}, true},
        // Folders of earlier versions name their maker only in the FIFO's name.
        {"mossgate-Xy12Zw", {"mossgate-config-" + gone + "-17"}, {}, true},
        {"mossgate-Xy12Zv", {"mossgate-config-" + alive + "-17"}, {}, false},
        {"mossgate-Xy12Zu", {}, {}, false},
        // Not a pipe folder of ours.
        {"mossgate-" + gone + "-aB3dE7", {"mossgate-config-" + gone + "-17"}, {"notes.txt"}, false},
        {"mossgate-notes", {}, {"notes.txt"}, false},
        {"mossgate-" + gone, {}, {}, false},
    };
    const QDir folder(base.path());
    for (const Case& c : cases) {
        ASSERT_TRUE(folder.mkdir(c.folder));
        for (const QString& fifo : c.fifos) {
            ASSERT_EQ(::mkfifo(QFile::encodeName(folder.filePath(c.folder + "/" + fifo)).constData(), 0600),
                      0);
        }
        for (const QString& file : c.files) {
            QFile plain(folder.filePath(c.folder + "/" + file));
            ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
        }
    }
    // A link is never followed into the folder it names.
    const QString linked = "mossgate-" + gone + "-aB3dE8";
    ASSERT_TRUE(QFile::link(folder.filePath(cases[0].folder), folder.filePath(linked)));

    EXPECT_EQ(platform::platform().remove_abandoned_config_pipes(), 4);
    for (const Case& c : cases) EXPECT_EQ(folder.exists(c.folder), !c.removed) << c.folder.toStdString();
    EXPECT_TRUE(QFileInfo(folder.filePath(linked)).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(serving_folder));
}
