// Runs a check in a child process of its own, so that what it settles (the environment, a filter on its
// calls) stays there.
#pragma once

#include <QByteArray>
#include <functional>

namespace mossgate::testsupport {

// Runs `check` in a forked child and gives what it reported: empty when all was well; "the child failed" is
// added when the child did not end normally, "the child did not end in time" when it had not reported within
// the test's fail-safe (it is then ended).
QByteArray in_a_child(const std::function<QByteArray()>& check);

}  // namespace mossgate::testsupport
