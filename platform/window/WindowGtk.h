// Puts platform::Windows on screen in GTK windows: the surface is shown as it
// is presented, and the user's mouse, wheel, keys, resizes and close button
// come back to the window as injected input. Headless programs never link
// this (library dorivan_platform_gtk).
//
// GTK runs on one thread, the one that called gtk_init and runs its main
// loop; every function here may be called from any thread and hands its GTK
// work to that loop.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/window/Window.h"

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

// The window key code of a GDK key value (0 when it has none). The keypad
// gives the main keys' codes, so with Num Lock off its arrows steer as the
// arrows do.
int KeyCodeFromKeyval(unsigned keyval);

// Sets the pointer's shape over a presented window to a named cursor
// (gdk_cursor_new_from_name: "default", "move", "e-resize", ...); an unknown
// name gives the default one. False when `presenter` is not a GTK presenter.
bool SetCursorName(const std::shared_ptr<WindowPresenter>& presenter, std::string_view name);

// Tells double clicks from presses, as GTK reports press, press,
// double-press: a press of the button pressed last, within the double-click
// time, is a double click; the press after it starts anew.
class DoubleClicks {
public:
    // `button` as GTK numbers them, times in milliseconds.
    bool Press(unsigned button, uint32_t timeMs, uint32_t doubleClickMs);

private:
    unsigned lastButton = 0;
    uint32_t lastTime = 0;
};

// The double-click time of the GTK settings, in milliseconds. GTK thread only.
uint32_t DoubleClickMs();

// Smooth scrolling comes in pieces of a notch, while a wheel message stands
// for whole notches (120 each): the pieces are added up here until they make
// one. A turn the other way drops what was left.
class WheelNotches {
public:
    // Adds `notches` (positive away from the user); the whole notches now due,
    // signed, which leave the rest.
    int Add(double notches);
    void Reset() { rest = 0; }

private:
    double rest = 0;
};

// Keys pressed in a window and not yet released, so that they can be
// released when the window loses the focus (their release goes elsewhere).
class HeldKeys {
public:
    void Press(int code);
    void Release(int code);
    // Every held key, in code order; none is held afterwards.
    std::vector<int> TakeAll();

private:
    std::bitset<key::kCount> held;
};

}  // namespace platform::gtk
