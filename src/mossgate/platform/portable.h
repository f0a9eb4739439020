// The parts of the platform layer that Qt alone provides, shared by every system's implementation.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "mossgate/platform/platform.h"

namespace mossgate::platform {

// The canonical path of `path` when it names an existing regular file inside `folder` (at any depth, links
// resolved on both); nothing otherwise. The folder itself, a folder inside it and a link that leads out of it
// give nothing.
std::optional<QString> regular_file_inside(const QString& path, const QString& folder);

// Platform::fetch_image on the calling thread: a network manager and an event loop of its own, so the
// caller's thread need not run a loop. Never call it on the loop thread, which it would stall.
QByteArray fetch_image_blocking(const Platform::ImageFetch& fetch);

}  // namespace mossgate::platform
