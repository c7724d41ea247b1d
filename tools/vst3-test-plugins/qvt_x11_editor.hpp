#pragma once
// The test view's drawing on Linux, as a real plug-in editor does it: a window of its own inside
// the host's X11 window, on a display connection of its own, whose events it reads when the
// host's run loop says the connection is readable. As a VSTGUI-built editor does, the library
// keeps one connection for all its editors, registered (with a timer beside it) through the run
// loop of the frame of the editor that opened it, and let go with the last editor; each window
// follows XEmbed as a client: it carries _XEMBED_INFO asking to be mapped, and maps itself only
// once the host tells it it is embedded.
//
// It fills itself with one colour when exposed and records what it meets:
//   "view.click x y"                   a click in it (also handed to the view)
//   "view.xembed embedded <parent|other window> version v"   XEMBED_EMBEDDED_NOTIFY
//   "view.xembed activate|deactivate|focus_in|focus_out"     the other XEmbed messages
// QVT_X11_FAULT makes it send a request the server refuses, as a faulty editor does:
//   bad-drawable  draws on a pixmap it freed, while it is being attached (and waits for the answer)
//   bad-match     copies a 1-bit pixmap onto its window, at its first drawing
// QVT_X11_CONNECTION=early makes a view open the library's connection (or hold the one open) when
// the view is made, before the host makes its window: attached then makes the view's window at
// once, with no round trip to the server between the host's handing over its window and the
// request that names it, as an editor whose toolkit is already connected (VSTGUI's) does.
// QVT_X11_EVENTS=handler makes the library read its events in the descriptor's handler only, as
// VSTGUI's does: each window's _XEMBED_INFO asks the host not to map it (it maps itself when it is
// told it is embedded); its timer (every 16 ms) redraws every editor instead, asking the server for
// the window's size first (a round trip, which takes whatever the server sent meanwhile into Xlib's
// queue, where the descriptor no longer tells of it), and its start-up takes round trips for
// 25 ms once the handler and the timer are registered (a toolkit's keyboard maps, cursors and
// fonts). At each redraw it records an event that has waited in that queue since the last one:
//   "view.queue stale"                 the host did not call the handler between two redraws
#ifndef _WIN32
#include "qvt_sdk.hpp"
#include "qvt_x11_colour.hpp"

namespace qvt_x11 {

struct Editor;
// A click at (x, y) in an editor `width` wide, handed to the view that opened it.
using ClickFn = void (*)(void* view, int x, int y, int width);
// Null when it cannot open its display or make its window.
Editor* open(qvt_host::IRunLoop* loop, void* parent, int width, int height, ClickFn on_click,
             void* view);
void resize(Editor* editor, int width, int height);
// Destroys the window; the last editor's close lets go of the connection and what it registered,
// unless a view still holds it.
void close(Editor* editor);
// Whether views open the connection when they are made (QVT_X11_CONNECTION=early).
bool connects_early();
// A view holds the connection (opened when there is none; registered through the run loop of the
// first editor that opens on it) until it lets go; false when it cannot open its display.
bool hold();
void let_go();

}  // namespace qvt_x11
#endif
