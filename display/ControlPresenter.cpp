// A control's presenter thread: between pictures it sleeps until the control
// or the host wakes it; a picture is copied straight into the buffer the X
// server reads (shared memory where it can), so steady pictures allocate
// nothing here.
#include "display/ControlPresenter.h"

#include <utility>

#include "platform/system/Debug.h"
#include "platform/window/XPicturePresenter.h"

namespace display {

CControlPresenter::CControlPresenter(platform::com::IControlWindow& site, uint32_t handle, std::string displayName,
                                     uint32_t window)
    : site(site), handle(handle), displayName(std::move(displayName)), window(window) {
    thread = std::thread([this] { Run(); });
    site.SetPictureListener(OnPicture, this);
}

CControlPresenter::~CControlPresenter() {
    // No call of OnPicture is running or comes once this returns.
    site.SetPictureListener(nullptr, nullptr);
    {
        std::lock_guard guard(stateLock);
        stopping = true;
    }
    woken.notify_one();
    thread.join();
}

void CControlPresenter::OnPicture(void* self) { static_cast<CControlPresenter*>(self)->Wake(); }

void CControlPresenter::Wake() {
    {
        std::lock_guard guard(stateLock);
        due = true;
    }
    woken.notify_one();
}

void CControlPresenter::SetSize(int newWidth, int newHeight, bool nowShown) {
    {
        std::lock_guard guard(stateLock);
        width = newWidth;
        height = newHeight;
        shown = nowShown;
        due = true;
    }
    woken.notify_one();
}

void CControlPresenter::Repaint() { Wake(); }

uint64_t CControlPresenter::Painted() const {
    std::lock_guard guard(stateLock);
    return painted;
}

void CControlPresenter::Run() {
    // Shares the program's one X connection to the display with every other
    // control's presenter.
    platform::XPicturePresenter screen(displayName, window);
    if (!screen.Ok())
        platform::DebugOutput("vantrel: control %u: no X window to show its pictures in (%s)\n", handle,
                              screen.Problem());
    // A presenter that cannot draw says so once, not once a picture.
    bool told = !screen.Ok();
    for (;;) {
        int w, h;
        {
            std::unique_lock lock(stateLock);
            woken.wait(lock, [this] { return stopping || due; });
            if (stopping) return;
            due = false;
            if (!shown) continue;
            w = width;
            h = height;
        }
        uint8_t* buffer = screen.Buffer(w, h);
        if (buffer == nullptr) {
            if (!std::exchange(told, true))
                platform::DebugOutput("vantrel: control %u: no picture of %dx%d can be made for its X window\n",
                                      handle, w, h);
            continue;
        }
        // Read before the copy, which takes the newest picture: the count
        // then never runs ahead of the picture put, as one presented during
        // the copy and the put would make it.
        const uint64_t presented = site.PictureCount();
        // A control not yet at the place's size has no picture for it: its
        // next one, at that size, wakes this thread again.
        if (!site.CopyPicture(buffer, screen.Stride(), w, h)) continue;
        if (!screen.Put()) {
            // The window went (the host stops this thread) or the X server
            // did; a connection the server ended is replaced by the next puts.
            if (!std::exchange(told, true))
                platform::DebugOutput("vantrel: control %u: its pictures do not reach its X window\n", handle);
            continue;
        }
        if (std::exchange(told, false))
            platform::DebugOutput("vantrel: control %u: its pictures reach its X window again\n", handle);
        uint64_t count;
        {
            std::lock_guard guard(stateLock);
            count = ++painted;
        }
        // Each picture that reached the screen, once, for the display
        // benchmark (bench/display_sixteen.sh), which counts pictures drawn,
        // with every picture the control presented so far: the pictures it
        // took in, where the page's events may drop some. Several presented
        // between two wakes are put once, and one presented between a wake
        // and its copy is put twice (the next wake puts it again), so the
        // first count may fall behind or run ahead.
        platform::DebugOutput("vantrel: control %u painted picture %llu of %llu taken in\n", handle,
                              static_cast<unsigned long long>(count), static_cast<unsigned long long>(presented));
    }
}

}  // namespace display
