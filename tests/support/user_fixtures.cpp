/*
 * Both helpers check each step with a fatal gtest assertion, which returns from the helper alone;
 * a test that must not go on wraps the call in ASSERT_NO_FATAL_FAILURE.
 */
#include "support/user_fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>

namespace mossgate::testsupport {

void hand_tree_to(const QString& folder, unsigned uid) {
    // The iterator yields what lies below the folder, not the folder itself.
    ASSERT_EQ(::lchown(QFile::encodeName(folder).constData(), uid, uid), 0) << folder.toStdString();
    // Hidden reaches names such as .git, System broken links; linked folders are not entered.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), uid, uid), 0) << path.toStdString();
    }
}

void write_script(const QString& folder, const QString& name, const QByteArray& body) {
    QFile script(QDir(folder).filePath(name));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly)) << script.fileName().toStdString();
    // The 10 is the length of "#!/bin/sh" plus its newline.
    ASSERT_EQ(script.write("#!/bin/sh\n" + body), body.size() + 10);
    script.close();
    ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                      QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::ExeOther));
}

}  // namespace mossgate::testsupport
