// The name of the request an X error came from. Xlib's error database names the core requests by
// their major code and an extension's by the extension's name and minor code; an extension's name
// is found in the display's own list of the extensions it has set up, as Xlib's own error report
// finds it (the handler may make no request of the display).
#include <cstdio>
#include <string>

#include "native/x11.hpp"

// Last: the private header's min and max macros would change the standard headers above.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#undef min
#undef max

namespace quorvel::rack::window::x11 {

std::string request_name(void* display, int major, int minor) {
  auto* d = static_cast<Display*>(display);
  char key[160] = "";
  if (major < 128) {
    std::snprintf(key, sizeof key, "%d", major);
  } else {
    for (const _XExtension* ext = d ? d->ext_procs : nullptr; ext; ext = ext->next) {
      if (ext->codes.major_opcode == major && ext->name) {
        std::snprintf(key, sizeof key, "%s.%d", ext->name, minor);
        break;
      }
    }
  }
  char name[128] = "";
  if (d && key[0]) XGetErrorDatabaseText(d, "XRequest", key, "", name, sizeof name);
  if (name[0]) return name;
  char fallback[64];
  std::snprintf(fallback, sizeof fallback, "request %d.%d", major, minor);
  return fallback;
}

}  // namespace quorvel::rack::window::x11
