// ScratchMount: a small tmpfs on a test's own folder, to show a full disk or a read-only file system.
#pragma once

#include <QString>

namespace mossgate::testsupport {

class ScratchMount {
public:
    // Mounts a tmpfs of `size_kib` KiB on `folder` (which must exist). Where mounting is not allowed (no
    // root, a container without the right), mounted() is false and the caller skips.
    ScratchMount(QString folder, int size_kib);
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    bool mounted() const { return mounted_; }
    // Remounts the file system read-only, keeping what it holds; false when the system refused.
    bool make_read_only();

private:
    QString folder_;
    int size_kib_;
    bool mounted_ = false;
};

}  // namespace mossgate::testsupport
