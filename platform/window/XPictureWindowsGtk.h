// The native X windows that pictures are put into (NativeWindowGtk.h) may be
// destroyed by another X client at any moment. The toolkit still draws into
// such a window, or lets go of its drawing surface there, until it has read
// the server's notice; the X error that follows would end the whole process
// in the toolkit's error handler. Errors about these windows are kept to the
// window, and its owner hears that it went: the process and its other
// windows go on.
#pragma once

#include <cstdint>

namespace platform::gtk {

// Called on the toolkit's thread, from its main loop, once another client
// destroyed the window: the owner lets go of the widget's window there.
using PictureWindowLost = void (*)(void* context);

// X errors about `window` (a native X window of the toolkit's display) no
// longer end the process (the first is told on the debug output), and
// `lost(context)` is called once if another client destroys it. The first
// call puts a handler before the toolkit's, which still takes every other
// error. On the toolkit's thread, once GTK is up.
void AddPictureWindow(uint32_t window, PictureWindowLost lost, void* context);

// The window is about to go (its widget is unrealized): once the server has
// answered every request made so far, errors about the id take the
// toolkit's way again, and `lost` is no longer called.
void RemovePictureWindow(uint32_t window);

// X errors about picture windows kept from the toolkit so far (for tests).
uint64_t PictureWindowErrors();

}  // namespace platform::gtk
