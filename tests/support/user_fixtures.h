// What a test that runs a program as another user sets up for it: folders handed to that user and stand-in
// scripts any user may run.
#pragma once

#include <QByteArray>
#include <QString>

namespace mossgate::testsupport {

// Hands `folder` and everything below it to the user `uid` (group too), links themselves included. A failure
// fails the calling test.
void hand_tree_to(const QString& folder, unsigned uid);

// Writes the shell script `name` into `folder`, `body` after its "#!/bin/sh" line, runnable by every user. A
// failure fails the calling test.
void write_script(const QString& folder, const QString& name, const QByteArray& body);

}  // namespace mossgate::testsupport
