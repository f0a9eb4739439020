// Includes point down the house: no floor includes one above it, and only the platform layer includes the
// system's headers.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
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

// Every include of a file of ours below the source tree `tree` that runs up a floor, with what it includes,
// one a line: the ground floor (base/) includes only itself, the platform layer only itself and the ground
// floor, and nothing below the controller and the window (the models, the services, the shell's modules)
// includes the controller, the window or the application that wires them.
std::string upward_includes(const QString& tree) {
    const QString own = QStringLiteral("mossgate/");
    const auto floor_allows = [&](const QString& relative, const QString& included) {
        if (included.contains(QStringLiteral(".."))) return false;
        if (relative.startsWith(own + QStringLiteral("base/")))
            return included.startsWith(own + QStringLiteral("base/"));
        if (relative.startsWith(own + QStringLiteral("platform/")))
            return included.startsWith(own + QStringLiteral("platform/")) ||
                   included.startsWith(own + QStringLiteral("base/"));
        const bool top = relative.startsWith(own + QStringLiteral("ui/")) ||
                         relative.startsWith(own + QStringLiteral("controller")) ||
                         relative.startsWith(own + QStringLiteral("app.")) || !relative.startsWith(own);
        return top || !(included.startsWith(own + QStringLiteral("ui/")) ||
                        included == own + QStringLiteral("controller.h") ||
                        included == own + QStringLiteral("app.h"));
    };
    // Every include of a file of ours, by any path ("..", another root): only the system's come in brackets.
    const QRegularExpression include(QStringLiteral(R"(^\s*#\s*include\s*"([^"]+)\")"),
                                     QRegularExpression::MultilineOption);
    QStringList found;
    QDirIterator it(tree, {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(tree.size());
        for (auto match = include.globalMatch(QString::fromUtf8(mossgate::testsupport::read_file(path)));
             match.hasNext();) {
            const QString included = match.next().captured(1);
            if (!floor_allows(relative, included))
                found << relative + QStringLiteral(" includes ") + included;
        }
    }
    found.sort();
    return found.join(QLatin1Char('\n')).toStdString();
}

}  // namespace

// The check is shown to find what was planted in a tree of its own, then run on the program's.
TEST(PlatformLayer, NoIncludeRunsUpAFloor) {
    QTemporaryDir planted;
    ASSERT_TRUE(planted.isValid());
    const QString tree = planted.path() + QLatin1Char('/');
    const struct {
        const char* file;
        const char* text;
    } files[] = {
        {"mossgate/base/a.cpp", "#include \"mossgate/base/logger.h\"\n#include \"mossgate/files.h\"\n"},
        {"mossgate/platform/b.cpp",
         "#include \"mossgate/base/logger.h\"\n#include \"mossgate/platform/platform.h\"\n"
         "#include \"../paths.h\"\n#include \"mossgate/services/api_client.h\"\n"},
        {"mossgate/services/c.cpp",
         "#include \"mossgate/platform/platform.h\"\n#include \"mossgate/models.h\"\n"
         "#  include \"mossgate/ui/main_window.h\"\n"},
        {"mossgate/models.cpp",
         "#include \"mossgate/services/state_store.h\"\n#include \"mossgate/controller.h\"\n"},
        {"mossgate/ui/d.cpp", "#include \"mossgate/controller.h\"\n#include \"mossgate/app.h\"\n"},
        {"mossgate/controller_e.cpp", "#include \"mossgate/controller.h\"\n"},
        {"main.cpp", "#include \"mossgate/ui/gui_main.h\"\n"},
    };
    for (const auto& file : files)
        ASSERT_NO_FATAL_FAILURE(
            mossgate::testsupport::write_file(tree + QLatin1String(file.file), file.text));
    EXPECT_EQ(upward_includes(tree),
              "mossgate/base/a.cpp includes mossgate/files.h\n"
              "mossgate/models.cpp includes mossgate/controller.h\n"
              "mossgate/platform/b.cpp includes ../paths.h\n"
              "mossgate/platform/b.cpp includes mossgate/services/api_client.h\n"
              "mossgate/services/c.cpp includes mossgate/ui/main_window.h");

    ASSERT_TRUE(QFileInfo::exists(SOURCE_TREE + QStringLiteral("mossgate/base/logger.h")))
        << SOURCE_TREE.toStdString();
    EXPECT_EQ(upward_includes(SOURCE_TREE), "");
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
