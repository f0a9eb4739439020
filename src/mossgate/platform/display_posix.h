// Whether a window can be shown on POSIX: a display server that answers, or a platform that needs none.
#pragma once

namespace mossgate::platform {

// See Platform::can_open_display.
bool posix_can_open_display();

}  // namespace mossgate::platform
