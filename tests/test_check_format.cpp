// The formatting check says what failed when git cannot list the tree it checks, in git's own words.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "support/fail_safe.h"
#include "support/user_fixtures.h"

namespace {

const QString SCRIPT =
    QDir::cleanPath(QStringLiteral(MOSSGATE_TEST_DATA_DIR "/../../scripts/check_format.sh"));

// Who the clone is handed to, never the user running the check: nobody on most systems.
constexpr unsigned OTHER_USER = 65534;

struct Outcome {
    int status = -1;
    QString errors;
};

// Runs `program` with `arguments` in `folder`, with git's settings of this run alone (none of the user's or
// the system's, no repository above `folder` reached).
Outcome run_in(const QString& folder, const QString& program, const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("GIT_CONFIG_GLOBAL"), QStringLiteral("/dev/null"));
    environment.insert(QStringLiteral("GIT_CONFIG_NOSYSTEM"), QStringLiteral("1"));
    environment.insert(QStringLiteral("GIT_CEILING_DIRECTORIES"), QFileInfo(folder).absolutePath());
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    if (!process.waitForFinished(mossgate::testsupport::FAIL_SAFE_MS)) {
        process.kill();
        process.waitForFinished(5000);
        ADD_FAILURE() << program.toStdString() << " did not end";
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardError())};
}

// A copy of the check in `tree`/scripts, as a tree of the project would hold it.
void place_check(const QString& tree) {
    ASSERT_TRUE(QDir(tree).mkpath(QStringLiteral("scripts")));
    ASSERT_TRUE(QFile::copy(SCRIPT, tree + QStringLiteral("/scripts/check_format.sh")))
        << SCRIPT.toStdString();
}

// The check run in `tree` fails, saying that git could not list the files, then what git said.
void expect_named_git_failure(const QString& tree, const QString& git_says) {
    const Outcome outcome = run_in(tree, QStringLiteral("bash"), {QStringLiteral("scripts/check_format.sh")});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.errors.startsWith(QStringLiteral("git ls-files could not list the tracked files:\n")))
        << outcome.errors.toStdString();
    EXPECT_TRUE(outcome.errors.contains(git_says)) << outcome.errors.toStdString();
    EXPECT_FALSE(outcome.errors.contains(QStringLiteral("did not run through")))
        << outcome.errors.toStdString();
}

}  // namespace

TEST(FormatCheck, ACopyWithoutGitSaysGitCouldNotListIt) {
    const QTemporaryDir tree;
    ASSERT_TRUE(tree.isValid());
    ASSERT_NO_FATAL_FAILURE(place_check(tree.path()));
    expect_named_git_failure(tree.path(), QStringLiteral("not a git repository"));
}

TEST(FormatCheck, AnotherUsersCloneSaysGitCouldNotListIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "hands a clone to another user: needs root";
    const QTemporaryDir tree;
    ASSERT_TRUE(tree.isValid());
    ASSERT_NO_FATAL_FAILURE(place_check(tree.path()));
    ASSERT_EQ(
        run_in(tree.path(), QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q")}).status, 0);
    ASSERT_NO_FATAL_FAILURE(mossgate::testsupport::hand_tree_to(tree.path(), OTHER_USER));
    expect_named_git_failure(tree.path(), QStringLiteral("dubious ownership"));
}
