// The two lowest floors stand on nothing above them: the ground floor (base/) includes only itself, the
// platform layer only itself and the ground floor. Only the platform layer includes the system's headers.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <string>

#include "support/test_files.h"

namespace {

const QString SOURCE_TREE =
    QDir::cleanPath(QStringLiteral(MOSSGATE_TEST_DATA_DIR "/../../src")) + QLatin1Char('/');
const QString SOURCES = SOURCE_TREE + QStringLiteral("mossgate/");

// Headers in brackets that name a file (".h") and belong to the libraries the program builds on; any other
// is the system's (POSIX, Linux, Windows).
const QStringList LIBRARY_HEADERS = {QStringLiteral("openssl/"), QStringLiteral("spdlog/"),
                                     QStringLiteral("zlib.h"), QStringLiteral("cxxabi.h")};

// Every file below the source tree `tree` (laid out as src/, the entry beside mossgate/) outside the platform
// layer that includes a header of the system's or a POSIX header of ours ("..._posix.h"), with that header,
// one a line.
std::string system_headers_outside_the_platform(const QString& tree) {
    const QRegularExpression include(QStringLiteral(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])"),
                                     QRegularExpression::MultilineOption);
    QStringList found;
    QDirIterator it(tree, {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(tree.size());
        if (relative.startsWith(QStringLiteral("mossgate/platform/"))) continue;
        for (auto match = include.globalMatch(QString::fromUtf8(mossgate::testsupport::read_file(path)));
             match.hasNext();) {
            const auto next = match.next();
            const QString header = next.captured(2);
            const bool system =
                next.captured(1) == QStringLiteral("<")
                    ? header.endsWith(QStringLiteral(".h")) &&
                          std::none_of(LIBRARY_HEADERS.begin(), LIBRARY_HEADERS.end(),
                                       [&](const QString& library) { return header.startsWith(library); })
                    : header.endsWith(QStringLiteral("_posix.h"));
            if (system) found << relative + QStringLiteral(" includes ") + header;
        }
    }
    found.sort();
    return found.join(QLatin1Char('\n')).toStdString();
}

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

// The system's headers, and the platform layer's POSIX ones, stay inside the platform layer; above it the
// program reaches the system through the platform interface alone. The check is shown to find what was
// planted in a tree of its own, then run on the program's.
TEST(PlatformLayer, OnlyThePlatformLayerIncludesTheSystemsHeaders) {
    QTemporaryDir planted;
    ASSERT_TRUE(planted.isValid());
    const QString tree = planted.path() + QLatin1Char('/');
    const struct {
        const char* file;
        const char* text;
    } files[] = {
        {"main.cpp", "#include <QString>\n#include \"mossgate/platform/acting_user_posix.h\"\n"},
        {"mossgate/services/a.cpp",
         "#include <sys/stat.h>\n#  include <unistd.h>\n#include <openssl/evp.h>\n#include <zlib.h>\n"
         "#include \"mossgate/platform/platform.h\"\n"},
        {"mossgate/ui/b.h", "#include <vector>\n#include <windows.h>\n"},
        {"mossgate/platform/c.cpp", "#include <unistd.h>\n#include \"mossgate/platform/c_posix.h\"\n"},
    };
    for (const auto& file : files)
        ASSERT_NO_FATAL_FAILURE(
            mossgate::testsupport::write_file(tree + QLatin1String(file.file), file.text));
    EXPECT_EQ(system_headers_outside_the_platform(tree),
              "main.cpp includes mossgate/platform/acting_user_posix.h\n"
              "mossgate/services/a.cpp includes sys/stat.h\n"
              "mossgate/services/a.cpp includes unistd.h\n"
              "mossgate/ui/b.h includes windows.h");

    EXPECT_EQ(system_headers_outside_the_platform(SOURCE_TREE), "");
}
