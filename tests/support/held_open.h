// HeldOpen: holds a program at a known point, the open of a chosen file, inside the kernel until the test
// lets it go (fanotify permission events): a handshake with a program that runs on, not a pause.
#pragma once

#include <QString>
#include <chrono>
#include <string>

namespace mossgate::testsupport {

class HeldOpen {
public:
    // Watches the opens of the file `path`, or with `files_in` of the files directly in the folder `path`,
    // by any process; with `folders_too` the opens of folders count as well. Needs root.
    HeldOpen(const QString& path, bool files_in, bool folders_too = false);
    // Lets every open still held go on.
    ~HeldOpen();
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

    // Empty once the watch is in place; else why it cannot be.
    const std::string& unavailable() const { return unavailable_; }

    // Waits up to `bound` for an open of a file whose name begins with `name` (any file when empty), by the
    // process `by` (any when 0), and holds it there; the other opens meanwhile go on at once. Whether one is
    // held.
    bool wait_until_held(std::chrono::milliseconds bound, const QString& name = QString(), qint64 by = 0);
    // Lets the held open go on, and every later one.
    void release();

private:
    int fd_ = -1;
    std::string unavailable_;
};

}  // namespace mossgate::testsupport
