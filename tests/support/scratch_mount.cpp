/*
 * Mounts a size-limited tmpfs over a folder, can remount it read-only, and detaches it in the
 * destructor; mounted_ records whether the first mount worked and gates both later steps.
 */
#include "support/scratch_mount.h"

#include <sys/mount.h>

#include <QFile>
#include <string>
#include <utility>

namespace mossgate::testsupport {

ScratchMount::ScratchMount(QString folder, int size_kib) : folder_(std::move(folder)), size_kib_(size_kib) {
    // A size_kib_ of 64 gives "size=64k,mode=0755".
    const std::string options = "size=" + std::to_string(size_kib_) + "k,mode=0755";
    mounted_ = ::mount("tmpfs", QFile::encodeName(folder_).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                       options.c_str()) == 0;
}

ScratchMount::~ScratchMount() {
    // Detached, so that a file still open somewhere cannot keep the mount behind.
    if (mounted_) ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
}

bool ScratchMount::make_read_only() {
    const std::string options = "size=" + std::to_string(size_kib_) + "k";
    // Without a mount of its own this returns false before any system call.
    return mounted_ && ::mount("tmpfs", QFile::encodeName(folder_).constData(), "tmpfs",
                               MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

}  // namespace mossgate::testsupport
