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
#include <functional>
#include <initializer_list>
#include <string>

#include "support/test_files.h"

namespace {

const QString SOURCE_TREE =
    QDir::cleanPath(QStringLiteral(MOSSGATE_TEST_DATA_DIR "/../../src")) + QLatin1Char('/');

// Headers in brackets that name a file (".h") and belong to the libraries the program builds on; any other
// is the system's (POSIX, Linux, Windows).
const QStringList LIBRARY_HEADERS = {QStringLiteral("openssl/"), QStringLiteral("spdlog/"),
                                     QStringLiteral("zlib.h"), QStringLiteral("cxxabi.h")};

// Whether the file at `relative` (below the source tree) may include `header`, given in brackets or not.
using IncludeRule = std::function<bool(const QString& relative, bool bracketed, const QString& header)>;

// Every include below the source tree `tree` (laid out as src/, the entry beside mossgate/) that `allows`
// refuses, as "<file> includes <header>", one a line.
std::string refused_includes(const QString& tree, const IncludeRule& allows) {
    const QRegularExpression include(QStringLiteral(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])"),
                                     QRegularExpression::MultilineOption);
    QStringList found;
    QDirIterator it(tree, {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(tree.size());
        for (auto match = include.globalMatch(QString::fromUtf8(mossgate::testsupport::read_file(path)));
             match.hasNext();) {
            const auto next = match.next();
            const QString header = next.captured(2);
            if (!allows(relative, next.captured(1) == QStringLiteral("<"), header))
                found << relative + QStringLiteral(" includes ") + header;
        }
    }
    found.sort();
    return found.join(QLatin1Char('\n')).toStdString();
}

// Outside the platform layer no header of the system's and no POSIX header of ours ("..._posix.h").
bool outside_the_platform_no_system_header(const QString& relative, bool bracketed, const QString& header) {
    if (relative.startsWith(QStringLiteral("mossgate/platform/"))) return true;
    if (!bracketed) return !header.endsWith(QStringLiteral("_posix.h"));
    return !header.endsWith(QStringLiteral(".h")) ||
           std::any_of(LIBRARY_HEADERS.begin(), LIBRARY_HEADERS.end(),
                       [&](const QString& library) { return header.startsWith(library); });
}

// No include of ours runs up a floor: the ground floor (base/) includes only itself, the platform layer only
// itself and the ground floor, and nothing below the controller and the window (the models, the services,
// the shell's modules) includes the controller, the window or the application that wires them. Every path
// counts ("..", another root); only the system's headers come in brackets.
bool no_include_runs_up_a_floor(const QString& relative, bool bracketed, const QString& header) {
    if (bracketed) return true;
    const QString own = QStringLiteral("mossgate/");
    if (header.contains(QStringLiteral(".."))) return false;
    if (relative.startsWith(own + QStringLiteral("base/")))
        return header.startsWith(own + QStringLiteral("base/"));
    if (relative.startsWith(own + QStringLiteral("platform/")))
        return header.startsWith(own + QStringLiteral("platform/")) ||
               header.startsWith(own + QStringLiteral("base/"));
    const bool top = relative.startsWith(own + QStringLiteral("ui/")) ||
                     relative.startsWith(own + QStringLiteral("controller")) ||
                     relative.startsWith(own + QStringLiteral("app.")) || !relative.startsWith(own);
    return top ||
           !(header.startsWith(own + QStringLiteral("ui/")) ||
             header == own + QStringLiteral("controller.h") || header == own + QStringLiteral("app.h"));
}

struct PlantedFile {
    const char* file;
    const char* text;
};

// Writes `files` into the tree `planted`, for a check to be shown what it must find before it is run on the
// program's own.
void plant(const QTemporaryDir& planted, std::initializer_list<PlantedFile> files) {
    ASSERT_TRUE(planted.isValid());
    for (const PlantedFile& file : files)
        ASSERT_NO_FATAL_FAILURE(mossgate::testsupport::write_file(
            planted.path() + QLatin1Char('/') + QLatin1String(file.file), file.text));
}

// The program's source tree, made sure of first: a path that leads nowhere would find nothing.
QString source_tree() {
    EXPECT_TRUE(QFileInfo::exists(SOURCE_TREE + QStringLiteral("mossgate/base/logger.h")))
        << SOURCE_TREE.toStdString();
    return SOURCE_TREE;
}

}  // namespace

// The check is shown to find what was planted in a tree of its own, then run on the program's.
TEST(PlatformLayer, NoIncludeRunsUpAFloor) {
    const QTemporaryDir planted;
    ASSERT_NO_FATAL_FAILURE(plant(
        planted,
        {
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
        }));
    EXPECT_EQ(refused_includes(planted.path() + QLatin1Char('/'), no_include_runs_up_a_floor),
              "mossgate/base/a.cpp includes mossgate/files.h\n"
              "mossgate/models.cpp includes mossgate/controller.h\n"
              "mossgate/platform/b.cpp includes ../paths.h\n"
              "mossgate/platform/b.cpp includes mossgate/services/api_client.h\n"
              "mossgate/services/c.cpp includes mossgate/ui/main_window.h");

    EXPECT_EQ(refused_includes(source_tree(), no_include_runs_up_a_floor), "");
}

// The system's headers, and the platform layer's POSIX ones, stay inside the platform layer; above it the
// program reaches the system through the platform interface alone. The check is shown to find what was
// planted in a tree of its own, then run on the program's.
TEST(PlatformLayer, OnlyThePlatformLayerIncludesTheSystemsHeaders) {
    const QTemporaryDir planted;
    ASSERT_NO_FATAL_FAILURE(plant(
        planted,
        {
            {"main.cpp", "#include <QString>\n#include \"mossgate/platform/acting_user_posix.h\"\n"},
            {"mossgate/services/a.cpp",
             "#include <sys/stat.h>\n#  include <unistd.h>\n#include <openssl/evp.h>\n#include <zlib.h>\n"
             "#include \"mossgate/platform/platform.h\"\n"},
            {"mossgate/ui/b.h", "#include <vector>\n#include <windows.h>\n"},
            {"mossgate/platform/c.cpp", "#include <unistd.h>\n#include \"mossgate/platform/c_posix.h\"\n"},
        }));
    EXPECT_EQ(refused_includes(planted.path() + QLatin1Char('/'), outside_the_platform_no_system_header),
              "main.cpp includes mossgate/platform/acting_user_posix.h\n"
              "mossgate/services/a.cpp includes sys/stat.h\n"
              "mossgate/services/a.cpp includes unistd.h\n"
              "mossgate/ui/b.h includes windows.h");

    EXPECT_EQ(refused_includes(source_tree(), outside_the_platform_no_system_header), "");
}
