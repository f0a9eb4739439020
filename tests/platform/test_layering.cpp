// Includes point down the house: no floor includes one above it, no units include each other in a circle,
// and only the platform layer includes the system's headers.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

const QString SOURCE_TREE =
    QDir::cleanPath(QStringLiteral(MOSSGATE_TEST_DATA_DIR "/../../src")) + QLatin1Char('/');

// Headers in brackets that name a file (".h") and belong to the libraries the program builds on; any other
// is the system's (POSIX, Linux, Windows).
const QStringList LIBRARY_HEADERS = {QStringLiteral("openssl/"), QStringLiteral("spdlog/"),
                                     QStringLiteral("zlib.h"), QStringLiteral("cxxabi.h")};

// An include as the walk meets it: the file it stands in (below the source tree), whether the header is in
// brackets, and the header as written.
using IncludeVisitor = std::function<void(const QString& relative, bool bracketed, const QString& header)>;

// Every include below the source tree `tree` (laid out as src/, the entry beside mossgate/), file by file.
void for_each_include(const QString& tree, const IncludeVisitor& visit) {
    const QRegularExpression include(QStringLiteral(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])"),
                                     QRegularExpression::MultilineOption);
    QDirIterator it(tree, {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(tree.size());
        for (auto match = include.globalMatch(QString::fromUtf8(mossgate::testsupport::read_file(path)));
             match.hasNext();) {
            const auto next = match.next();
            visit(relative, next.captured(1) == QStringLiteral("<"), next.captured(2));
        }
    }
}

// Whether the file at `relative` (below the source tree) may include `header`, given in brackets or not.
using IncludeRule = std::function<bool(const QString& relative, bool bracketed, const QString& header)>;

// Every include below the source tree `tree` that `allows` refuses, as "<file> includes <header>", one a
// line.
std::string refused_includes(const QString& tree, const IncludeRule& allows) {
    QStringList found;
    for_each_include(tree, [&](const QString& relative, bool bracketed, const QString& header) {
        if (!allows(relative, bracketed, header)) found << relative + QStringLiteral(" includes ") + header;
    });
    found.sort();
    return found.join(QLatin1Char('\n')).toStdString();
}

// A unit is a source and its header: a file's path below the tree without its extension.
QString unit_of(const QString& relative) {
    return relative.left(relative.lastIndexOf(QLatin1Char('.')));
}

// The file of the tree that an include in `relative` names, as a compiler given the tree as its include
// folder finds it (a quoted name beside the including file first); empty for a header from outside.
QString included_file(const QString& tree, const QString& relative, bool bracketed, const QString& header) {
    QStringList candidates;
    if (!bracketed) candidates << QDir::cleanPath(QFileInfo(relative).path() + QLatin1Char('/') + header);
    candidates << QDir::cleanPath(header);
    for (const QString& candidate : candidates) {
        if (!candidate.startsWith(QStringLiteral("../")) && QFileInfo(tree + candidate).isFile())
            return candidate;
    }
    return {};
}

// Every circle of includes among the units below the tree `tree`, one a line: a shortest loop through the
// first of its units ("a -> b -> a"), then the others that lean on the same loop, if any. An include of X.h
// from Y.cpp is an arrow from unit Y to unit X; a unit's own files do not count.
std::string include_circles(const QString& tree) {
    std::map<QString, std::set<QString>> arrows;
    for_each_include(tree, [&](const QString& relative, bool bracketed, const QString& header) {
        const QString from = unit_of(relative);
        arrows[from];
        const QString file = included_file(tree, relative, bracketed, header);
        if (!file.isEmpty() && unit_of(file) != from) arrows[from].insert(unit_of(file));
    });

    // Tarjan's strongly connected components: every set of units that reach each other.
    std::map<QString, int> index, lowest;
    std::vector<QString> stack;
    std::set<QString> on_stack;
    std::vector<std::set<QString>> components;
    int next = 0;
    const std::function<void(const QString&)> visit = [&](const QString& unit) {
        index[unit] = lowest[unit] = next++;
        stack.push_back(unit);
        on_stack.insert(unit);
        for (const QString& target : arrows[unit]) {
            if (!index.contains(target)) {
                visit(target);
                lowest[unit] = std::min(lowest[unit], lowest[target]);
            } else if (on_stack.contains(target)) {
                lowest[unit] = std::min(lowest[unit], index[target]);
            }
        }
        if (lowest[unit] != index[unit]) return;
        std::set<QString> component;
        QString member;
        do {
            member = stack.back();
            stack.pop_back();
            on_stack.erase(member);
            component.insert(member);
        } while (member != unit);
        if (component.size() > 1) components.push_back(std::move(component));
    };
    // Over a copy: a unit that includes nothing gets its entry only when an arrow reaches it.
    for (const auto& [unit, targets] : std::map(arrows)) {
        if (!index.contains(unit)) visit(unit);
    }

    QStringList circles;
    for (const std::set<QString>& component : components) {
        // The shortest way back to the first unit, found breadth first inside the component.
        const QString& first = *component.begin();
        std::map<QString, QString> reached_from;
        std::deque<QString> frontier{first};
        while (!frontier.empty() && !reached_from.contains(first)) {
            const QString unit = frontier.front();
            frontier.pop_front();
            for (const QString& target : arrows[unit]) {
                if (!component.contains(target) || reached_from.contains(target)) continue;
                reached_from[target] = unit;
                frontier.push_back(target);
            }
        }
        QStringList loop{first};
        for (QString unit = reached_from[first]; unit != first; unit = reached_from[unit]) loop.prepend(unit);
        loop.prepend(first);
        QString line = loop.join(QStringLiteral(" -> "));
        QStringList others;
        for (const QString& unit : component) {
            if (!loop.contains(unit)) others << unit;
        }
        if (!others.isEmpty()) line += QStringLiteral(", and with it ") + others.join(QStringLiteral(", "));
        circles << line;
    }
    circles.sort();
    return circles.join(QLatin1Char('\n')).toStdString();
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

// No units of the program lean on each other through their includes, however long the way round: each
// circle is named by its units. The check is shown to find what was planted in a tree of its own (a circle
// through sources and headers, one through a name beside the including file, two loops that share a unit),
// and to pass over a unit's own files, headers from outside and arrows that only point down; then it is run
// on the program's.
TEST(PlatformLayer, NoCircleOfIncludes) {
    const QTemporaryDir planted;
    ASSERT_NO_FATAL_FAILURE(plant(
        planted,
        {
            {"mossgate/files.h", "#include <QString>\n"},
            {"mossgate/files.cpp",
             "#include \"mossgate/files.h\"\n#include \"mossgate/logging_utils.h\"\n#include <vector>\n"},
            {"mossgate/logging_utils.h", "#include \"mossgate/base/logger.h\"\n"},
            {"mossgate/logging_utils.cpp",
             "#include \"mossgate/logging_utils.h\"\n#  include \"mossgate/paths.h\"\n"},
            {"mossgate/paths.h", "#include \"mossgate/files.h\"\n#include \"mossgate/gone.h\"\n"},
            {"mossgate/base/logger.h", "#include <spdlog/spdlog.h>\n"},
            {"mossgate/base/logger.cpp", "#include \"mossgate/base/logger.h\"\n"},
            {"mossgate/ui/box.cpp", "#include \"window.h\"\n"},
            {"mossgate/ui/window.h", "#include \"mossgate/ui/box.h\"\n#include \"mossgate/base/logger.h\"\n"},
            {"mossgate/ui/box.h", ""},
            {"mossgate/services/p.cpp", "#include \"mossgate/services/q.h\"\n"},
            {"mossgate/services/q.h",
             "#include \"mossgate/services/p.h\"\n#include \"mossgate/services/r.h\"\n"},
            {"mossgate/services/p.h", ""},
            {"mossgate/services/r.h", "#include \"mossgate/services/q.h\"\n"},
            {"main.cpp", "#include \"mossgate/ui/window.h\"\n#include \"mossgate/files.h\"\n"},
        }));
    EXPECT_EQ(
        include_circles(planted.path() + QLatin1Char('/')),
        "mossgate/files -> mossgate/logging_utils -> mossgate/paths -> mossgate/files\n"
        "mossgate/services/p -> mossgate/services/q -> mossgate/services/p, and with it mossgate/services/r\n"
        "mossgate/ui/box -> mossgate/ui/window -> mossgate/ui/box");

    EXPECT_EQ(include_circles(source_tree()), "");
}
