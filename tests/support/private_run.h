// The test program's own /run, where the elevated copies that tests start make their folders.
#pragma once

namespace mossgate::testsupport {

// Gives this process and what it starts (as root only: the elevated copies need root) a /run of their own: a
// memory file system that goes with them, showing the machine's entries but "mossgate", which starts empty.
// The elevated copies of a test make their folders there ("mossgate", its "runtime" and the copies of
// programs), so a test neither leaves them behind nor touches the ones that other runs or a real elevated
// copy use meanwhile. Call it first thing, before a thread starts. False when /run stays the machine's.
bool make_run_private();

}  // namespace mossgate::testsupport
