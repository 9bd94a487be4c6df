// Puts a host's pictures into one X window straight from the thread that has
// them: a control on a busy machine reaches the screen without waiting for
// the toolkit's one thread. The X server clips each picture to the window and
// to the windows stacked above it, so nothing is drawn outside the window's
// place.
//
// Every presenter of a process on one display shares one X connection (an X
// server serves a bounded number of clients, shared by every program on the
// display); each checks its own requests, so a window that went fails only
// its own presenter's Put. A connection the server ends is replaced, and
// every presenter on it moves to the new one by itself. A process that uses
// presenters ignores SIGPIPE (IgnoreBrokenPipe): the first write after the
// server's end fails with it. One object is used by one thread at a time;
// objects on different threads may be used at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class XPicturePresenter {
public:
    // How pictures travel to the server.
    enum class Transfer {
        Any,           // memory passed to the server as a descriptor, else a segment, else the connection
        SegmentOnly,   // a System V segment (marked for removal before the server attaches it), else the connection
        Connection,    // over the connection only
    };

    // Draws into the window `window` of the X display `displayName` (empty:
    // $DISPLAY). Pictures travel through shared memory where the server
    // offers it on this machine and `sharedMemory` allows it, else over the
    // connection.
    XPicturePresenter(const std::string& displayName, uint32_t window, bool sharedMemory = true);
    XPicturePresenter(const std::string& displayName, uint32_t window, Transfer transfer);
    ~XPicturePresenter();
    XPicturePresenter(const XPicturePresenter&) = delete;
    XPicturePresenter& operator=(const XPicturePresenter&) = delete;

    // False when the display could not be reached, the window is not there
    // or its pixels are not 32 bits of B, G, R, X; Problem() then says why.
    bool Ok() const;
    const char* Problem() const;
    // Whether the current buffer (or, before any, the next one) is memory
    // the server reads itself.
    bool SharedMemory() const;
    // Whether that memory is passed as a descriptor (it goes with its last
    // user, however the process ends) rather than a System V segment.
    bool PassedMemory() const;

    // The buffer of a picture of width x height (B, G, R, X per pixel,
    // Stride() bytes per row), kept while the size stays; null when none can
    // be made. Its content is the caller's until the next call with another size.
    uint8_t* Buffer(int width, int height);
    int Stride() const;
    // Puts the buffer at the window's top left and returns once the server
    // has drawn it; false when the window is gone, or the connection is and
    // no new one can be made (tried again at most once a second, here and
    // in Buffer). A presenter that moved to a new connection keeps its
    // buffer's size and content, though maybe not its address: Buffer gives it.
    bool Put();

    // The X connections this process holds for presenters now (for tests).
    static int OpenConnections();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace platform
