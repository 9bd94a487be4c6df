// One hosted viewer control's pictures on the screen, from a thread of the
// control's own: woken by the control after each picture it presents, it
// copies the picture into the X window laid over the control's element and
// puts it there. The toolkit's one thread draws nothing of it, so sixteen
// controls on a busy machine get sixteen threads' share of the cores. All
// the program's presenters on a display share one X connection, however
// many controls the page has.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/com/ControlWindow.h"

namespace display {

class CControlPresenter {
public:
    // Presents `site`'s pictures (the host keeps the control until this
    // object goes) into the X window `window` of the display `displayName`;
    // `handle` names the control in the debug trace. Nothing is shown until
    // SetSize gives a place that is shown.
    CControlPresenter(platform::com::IControlWindow& site, uint32_t handle, std::string displayName,
                      uint32_t window);
    // The control is no longer asked for pictures, and the thread has ended.
    ~CControlPresenter();
    CControlPresenter(const CControlPresenter&) = delete;
    CControlPresenter& operator=(const CControlPresenter&) = delete;

    // The place's size, which the control's window was given, and whether it
    // is shown; the current picture is put again. Any thread.
    void SetSize(int width, int height, bool shown);
    // Puts the current picture again (the window was uncovered). Any thread.
    void Repaint();
    // Pictures put on the screen so far.
    uint64_t Painted() const;

private:
    static void OnPicture(void* self);
    void Wake();
    void Run();

    platform::com::IControlWindow& site;
    const uint32_t handle;
    const std::string displayName;
    const uint32_t window;

    mutable std::mutex stateLock;  // guards the members down to `painted`
    std::condition_variable woken;
    bool stopping = false;
    bool due = true;  // a picture waits to be put
    int width = 0, height = 0;
    bool shown = false;
    uint64_t painted = 0;

    std::thread thread;
};

}  // namespace display
