// The two lowest floors stand on nothing above them: the ground floor (base/) includes only itself, the
// platform layer only itself and the ground floor.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>

namespace {

const QString SOURCES =
    QDir::cleanPath(QStringLiteral(MOSSGATE_TEST_DATA_DIR "/../../src/mossgate")) + QLatin1Char('/');

}  // namespace

TEST(PlatformLayer, BaseAndPlatformIncludeNothingAboveThem) {
    const struct {
        const char* folder;
        QStringList allowed;
    } floors[] = {
        {"base", {QStringLiteral("mossgate/base/")}},
        {"platform", {QStringLiteral("mossgate/platform/"), QStringLiteral("mossgate/base/")}},
    };
    // Every include of a file of ours, by any path ("..", another root): only the system's come in brackets.
    const QRegularExpression include(QStringLiteral(R"(^\s*#\s*include\s*"([^"]+)\")"),
                                     QRegularExpression::MultilineOption);
    for (const auto& floor : floors) {
        int files = 0;
        QDirIterator it(SOURCES + QLatin1String(floor.folder),
                        {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            ++files;
            for (auto match = include.globalMatch(QString::fromUtf8(file.readAll())); match.hasNext();) {
                const QString included = match.next().captured(1);
                const bool allowed =
                    !included.contains(QStringLiteral("..")) &&
                    std::any_of(floor.allowed.begin(), floor.allowed.end(),
                                [&](const QString& prefix) { return included.startsWith(prefix); });
                EXPECT_TRUE(allowed) << path.toStdString() << " includes " << included.toStdString();
            }
        }
        EXPECT_GT(files, 0) << floor.folder;
    }
}
