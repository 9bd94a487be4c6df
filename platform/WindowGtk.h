// Puts platform::Windows on screen in GTK windows: the surface is shown as it
// is presented, and the user's mouse, wheel, keys, resizes and close button
// come back to the window as injected input. Headless programs never link
// this (library dorivan_platform_gtk).
//
// GTK runs on one thread, the one that called gtk_init and runs its main
// loop; every function here may be called from any thread and hands its GTK
// work to that loop.
#pragma once

#include <memory>

#include "platform/Window.h"

namespace platform::gtk {

// Shows `window` until it is destroyed or another presenter replaces this one.
// Its options decide the look: popup without frame, kept above, opacity,
// mouse passing through.
std::shared_ptr<WindowPresenter> Present(Window& window);

// Every window created from now on is shown (false turns this off again).
void PresentEveryWindow(bool on = true);

// For windows owned by the GTK thread itself: its window messages and timers
// are served by the GTK main loop. Call on the GTK thread.
void ServeMessagesFromMainLoop();

// The window key code of a GDK key value (0 when it has none).
int KeyCodeFromKeyval(unsigned keyval);

}  // namespace platform::gtk
