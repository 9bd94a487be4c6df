// Puts a host's pictures into one X window straight from the thread that has
// them, over an X connection of its own: a control on a busy machine reaches
// the screen without waiting for the toolkit's one thread. The X server clips
// each picture to the window and to the windows stacked above it, so nothing
// is drawn outside the window's place.
//
// One object is used by one thread at a time; objects on different threads
// share nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class XPicturePresenter {
public:
    // Connects to the X display `displayName` (empty: $DISPLAY) to draw into
    // the window `window`. Pictures travel through shared memory where the
    // server offers it and `sharedMemory` allows it, else over the connection.
    XPicturePresenter(const std::string& displayName, uint32_t window, bool sharedMemory = true);
    ~XPicturePresenter();
    XPicturePresenter(const XPicturePresenter&) = delete;
    XPicturePresenter& operator=(const XPicturePresenter&) = delete;

    // False when the display could not be reached, the window is not there
    // or its pixels are not 32 bits of B, G, R, X.
    bool Ok() const;
    bool SharedMemory() const;

    // The buffer of a picture of width x height (B, G, R, X per pixel,
    // Stride() bytes per row), kept while the size stays; null when none can
    // be made. Its content is the caller's until the next call with another size.
    uint8_t* Buffer(int width, int height);
    int Stride() const;
    // Puts the buffer at the window's top left and returns once the server
    // has drawn it; false when the window or the connection is gone.
    bool Put();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace platform
