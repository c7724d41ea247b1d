#pragma once
// The test view's drawing on Linux, as a real plug-in editor does it: a window of its own inside
// the host's X11 window, on a display connection of its own, whose events it reads when the
// host's run loop says the connection is readable. It fills itself with one colour when exposed
// and records every click ("view.click x y"); a timer of the run loop runs beside it.
#ifndef _WIN32
#include "qvt_sdk.hpp"
#include "qvt_x11_colour.hpp"

namespace qvt_x11 {

struct Editor;
// Null when it cannot open its display.
Editor* open(qvt_host::IRunLoop* loop, void* parent, int width, int height);
void resize(Editor* editor, int width, int height);
// Unregisters from the run loop, destroys the window and closes the connection.
void close(Editor* editor);

}  // namespace qvt_x11
#endif
