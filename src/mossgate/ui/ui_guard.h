// Included first by every window, widget and dialog header: the core library must not depend on the window.
#pragma once

#ifdef MOSSGATE_CORE_LIBRARY
#error "mossgate_core must not include window code (src/mossgate/ui)"
#endif
