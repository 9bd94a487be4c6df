// The viewer's renderer (see DGDIADP.h).
#include "pipeline/render/DGDIADP.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace render {

namespace {

// Pixel-exact one-pixel lines: through pixel centres, without smoothing.
void StrokeFrame(cairo_t* cr, int x, int y, int width, int height, double r, double g, double b) {
    // Saving and restoring the cairo state keeps this antialias mode, line width and colour out of
    // whatever is drawn next on the same context, the callback's overlays included.
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_line_width(cr, 1.0);
    cairo_set_source_rgb(cr, r, g, b);
    // The half-pixel shift puts the one-wide line on pixel centres. With x 10 and width 100 it
    // fills columns 10 and 110, so the frame spans width + 1 pixels.
    cairo_rectangle(cr, x + 0.5, y + 0.5, width, height);
    cairo_stroke(cr);
    cairo_restore(cr);
}

}  // namespace

// The popup goes first, while the members its procedure reaches through the captured this still
// exist. The cairo handles are raw pointers owned here; both are null if no memory picture was
// made.
CDGDIADP::~CDGDIADP() {
    LeaveFullScreen();
    if (memoryContext) cairo_destroy(memoryContext);
    if (memory) cairo_surface_destroy(memory);
}

// Closes the popup but leaves the fullScreen flag alone: while the flag is set, the next drawing
// call opens a new popup.
void CDGDIADP::LeaveFullScreen() {
    if (!videoWindow) return;
    videoWindow->Show(false);
    videoWindow.reset();
}

int CDGDIADP::NotifyFullScreenWindow(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // Gives 1 only when a popup exists and took the message; with no popup it is dropped and the
    // result is 0.
    return videoWindow && videoWindow->Post(message, wParam, lParam) ? 1 : 0;
}

void CDGDIADP::SetRenderInfo(const RenderTarget* newTarget) {
    // A null target keeps the former one in force.
    if (newTarget == nullptr) return;
    target = *newTarget;
    // The window is borrowed, not owned, so it must stay alive for as long as drawing calls may
    // use it. Without one the size becomes 0 x 0.
    targetWindow = static_cast<platform::Window*>(target.window);
    // The memory picture follows the window's size as it is now; a later
    // resize is seen when the target is set again.
    windowWidth = targetWindow ? targetWindow->Width() : 0;
    windowHeight = targetWindow ? targetWindow->Height() : 0;
}

void CDGDIADP::RegisterAfterBitblt(AfterBitbltCallback newCallback, void* user) {
    // Callback and user pointer change under one lock, so CallAfterBitblt cannot pair a new
    // function with an old pointer.
    std::lock_guard guard(callbackLock);
    callback = newCallback;
    callbackUser = user;
}

// Picks the popup in full-screen mode, making it on first need, and otherwise the target window,
// which may be null. `full` tells the caller which size to prepare the memory picture for.
platform::Window* CDGDIADP::ChooseWindow(bool& full) {
    // The popup belongs to this thread: its keys (Escape) are served here.
    if (videoWindow) platform::PumpMessages();
    // Tested after the messages were served: an Escape handled just above has already cleared the
    // flag, so this same frame goes to the target window.
    if (fullScreen) {
        if (!videoWindow) {
            const platform::Rect screen = platform::PrimaryScreenRect();
            platform::WindowOptions options;
            options.x = screen.x;
            options.y = screen.y;
            options.width = screen.width;
            options.height = screen.height;
            options.popup = true;
            options.topmost = true;
            options.title = "CVideoWindow";
            videoWindow = std::make_unique<platform::Window>(options);
            // The procedure captures this, so the popup must not outlive the renderer.
            videoWindow->SetProcedure(
                [this](platform::Window& w, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
                    if (message == platform::msg::kKeyDown && wParam == platform::key::kEscape) {
                        // Only clears the flag and hides the window. Destroying it here would free
                        // the window while its own procedure is still running; ChooseWindow does
                        // that once PumpMessages has returned.
                        fullScreen = 0;
                        w.Show(false);
                        return 0;
                    }
                    return platform::Window::DefaultProcedure(w, message, wParam, lParam);
                });
            // Taken when the popup is made and kept for its lifetime, so popup and memory picture
            // agree in size on every full-screen frame.
            screenWidth = screen.width;
            screenHeight = screen.height;
        }
        full = true;
        return videoWindow.get();
    }
    // EnableFullScreen and Escape merely flip the flag. The popup left over from the last
    // full-screen frame is destroyed here, on the drawing thread.
    LeaveFullScreen();
    full = false;
    return targetWindow;
}

// Makes sure a memory picture of exactly this size exists; on false the callers draw nothing. A
// picture of unchanged size is reused with the last frame's pixels still in it. The bound on the
// sides limits it to 16384 x 16384 pixels of 4 bytes, 1 GiB.
bool CDGDIADP::PrepareMemory(int width, int height) {
    if (width <= 0 || height <= 0 || width > DibView::kMaxSide || height > DibView::kMaxSide) return false;
    if (memory && memoryWidth == width && memoryHeight == height) return true;
    if (memoryContext) cairo_destroy(memoryContext);
    if (memory) cairo_surface_destroy(memory);
    memory = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    memoryContext = cairo_create(memory);
    memoryWidth = width;
    memoryHeight = height;
    // cairo reports failure through the status of the objects it returns, not through null
    // pointers. Clearing pointers and sizes makes the next call try again instead of reusing a
    // broken surface.
    if (cairo_surface_status(memory) != CAIRO_STATUS_SUCCESS || cairo_status(memoryContext) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(memoryContext);
        cairo_surface_destroy(memory);
        memoryContext = nullptr;
        memory = nullptr;
        memoryWidth = memoryHeight = 0;
        return false;
    }
    return true;
}

// Direct access to the pixels, valid only after PrepareMemory succeeded. The flush completes
// pending cairo drawing first; whoever writes through the view must mark the surface dirty before
// cairo draws on it again.
SurfaceView CDGDIADP::Memory() const {
    cairo_surface_flush(memory);
    return {cairo_image_surface_get_data(memory), memoryWidth, memoryHeight, cairo_image_surface_get_stride(memory)};
}

void CDGDIADP::CallAfterBitblt(int full, float scaleX, float scaleY) {
    AfterBitbltCallback run;
    void* user;
    {
        // The lock covers the copying only. The callback runs without it, so it may call
        // RegisterAfterBitblt itself without deadlock; a callback replaced at this moment can
        // still run once more.
        std::lock_guard guard(callbackLock);
        run = callback;
        user = callbackUser;
    }
    if (run == nullptr) return;
    // A transform, clip or colour set by the callback ends with this pair and does not reach later
    // frames.
    cairo_save(memoryContext);
    run(user, memoryContext, full, scaleX, scaleY);
    cairo_restore(memoryContext);
}

void CDGDIADP::CopyTo(platform::Window& window) {
    cairo_surface_flush(memory);
    const uint8_t* from = cairo_image_surface_get_data(memory);
    const int fromStride = cairo_image_surface_get_stride(memory);
    {
        // The locked surface goes out of scope at the end of this block, before Present is called.
        auto surface = window.LockSurface();
        uint8_t* to = surface.Data();
        if (to != nullptr) {
            // Only the overlap is copied, since the window may have been resized after
            // SetRenderInfo recorded its size.
            const int width = std::min(memoryWidth, surface.Width());
            const int height = std::min(memoryHeight, surface.Height());
            // cairo leaves the fourth byte of an RGB24 pixel undefined, while an ARGB32 surface
            // reads it as alpha. It is therefore set to 0xFF after each row is copied.
            const bool opaque = cairo_image_surface_get_format(surface.Surface()) == CAIRO_FORMAT_ARGB32;
            cairo_surface_flush(surface.Surface());
            for (int row = 0; row < height; ++row) {
                auto* out = to + static_cast<size_t>(row) * surface.Stride();
                std::memcpy(out, from + static_cast<size_t>(row) * fromStride, static_cast<size_t>(width) * 4);
                // The picture covers what it is drawn on.
                if (opaque)
                    for (int c = 0; c < width; ++c) out[c * 4 + 3] = 0xFF;
            }
            cairo_surface_mark_dirty(surface.Surface());
        }
    }
    window.Present();
}

void CDGDIADP::DrawFrame(int x, int y, int width, int height) { StrokeFrame(memoryContext, x, y, width, height, 1, 1, 1); }

void CDGDIADP::DrawPicture(const DibView& picture, int x, int y, int width, int height, const Pip* pip) {
    bool full = false;
    platform::Window* window = ChooseWindow(full);
    if (window == nullptr) return;
    // A flip is expressed as a negative side, which the scaler mirrors: y 0 and height 480 become
    // y 480 and height -480, covering the same rows. A caller's height that was already negative
    // turns positive, so the two mirrorings cancel.
    if (flipVertical) {
        y += height;
        height = -height;
    }
    if (flipHorizontal) {
        x += width;
        width = -width;
    }
    if (full) {
        // The whole screen, whatever the stretch mode; no picture-in-picture.
        if (!PrepareMemory(screenWidth, screenHeight)) return;
        scaler.Draw(picture, x, y, width, height, false, false, Memory(), 0, 0, screenWidth, screenHeight);
        cairo_surface_mark_dirty(memory);
        // Screen size over window size lets the callback enlarge overlays laid out for the window:
        // 1920 over 640 gives 3.0. An unknown window size gives 1.0.
        CallAfterBitblt(1, windowWidth > 0 ? static_cast<float>(screenWidth) / static_cast<float>(windowWidth) : 1.0f,
                        windowHeight > 0 ? static_cast<float>(screenHeight) / static_cast<float>(windowHeight) : 1.0f);
        CopyTo(*window);
        return;
    }
    if (!PrepareMemory(windowWidth, windowHeight)) return;
    if (stretch) {
        scaler.Draw(picture, x, y, width, height, false, false, Memory(), target.x, target.y, target.width,
                    target.height);
    } else {
        const int sourceWidth = std::abs(width), sourceHeight = std::abs(height);
        // FitInside divides by both sides, so an empty source rectangle must not reach it.
        if (sourceWidth == 0 || sourceHeight == 0) {
            FillRect(Memory(), 0, 0, memoryWidth, memoryHeight, kBorderColour);
            cairo_surface_mark_dirty(memory);
            return;
        }
        // For example, 400 x 300 in an 800 x 800 target at 0, 0 fits as 800 x 600, with left 0 and
        // top 100.
        const FittedSize fit = FitInside(sourceWidth, sourceHeight, target.width, target.height);
        const int fitWidth = fit.width, fitHeight = fit.height;
        const int left = (target.width - fitWidth) / 2 + target.x;
        const int top = (target.height - fitHeight) / 2 + target.y;
        // The border around the picture; the picture covers the rest.
        const SurfaceView view = Memory();
        // The strips above and below take the full width, those at the sides only the picture's
        // height. They are measured against the memory picture, so anything outside the target
        // rectangle turns black too.
        FillRect(view, 0, 0, memoryWidth, top, kBorderColour);
        FillRect(view, 0, top + fitHeight, memoryWidth, memoryHeight - top - fitHeight, kBorderColour);
        FillRect(view, 0, top, left, fitHeight, kBorderColour);
        FillRect(view, left + fitWidth, top, memoryWidth - left - fitWidth, fitHeight, kBorderColour);
        scaler.Draw(picture, x, y, width, height, false, false, view, left, top, fitWidth, fitHeight);
    }
    // A picture that failed Assign has null bits, which leaves out the inset together with its
    // frame and outlines.
    if (pip != nullptr && pip->width > 0 && pip->height > 0 && pip->picture.bits != nullptr) {
        // The inset shows its whole picture, and the flip settings do not apply to it.
        scaler.Draw(pip->picture, 0, 0, pip->picture.width, pip->picture.height, false, false, Memory(), pip->x,
                    pip->y, pip->width, pip->height);
        // cairo must learn of the pixels the scaler wrote directly before it strokes the frame
        // over them.
        cairo_surface_mark_dirty(memory);
        DrawFrame(pip->x, pip->y, pip->width, pip->height);
        if (pip->outlines != nullptr) {
            cairo_t* cr = memoryContext;
            cairo_save(cr);
            cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
            cairo_set_line_width(cr, 1.0);
            cairo_set_source_rgb(cr, 1, 0, 0);
            for (int i = 0; i < 4; ++i) {
                const Outline& outline = pip->outlines[i];
                // Each outline is judged by itself; an unusable one does not stop the others.
                if (outline.count <= 0 || outline.points == nullptr || outline.count > kMaxOutlinePoints) continue;
                cairo_move_to(cr, outline.points[0].x + 0.5, outline.points[0].y + 0.5);
                for (int p = 1; p < outline.count; ++p)
                    cairo_line_to(cr, outline.points[p].x + 0.5, outline.points[p].y + 0.5);
                cairo_close_path(cr);
                cairo_stroke(cr);
            }
            cairo_restore(cr);
        }
    } else {
        cairo_surface_mark_dirty(memory);
    }
    // Runs after the inset, so overlays lie on top of it, and before the copy, so they reach the
    // window in the same step.
    CallAfterBitblt(0, 0.0f, 0.0f);
    CopyTo(*window);
}

void CDGDIADP::DrawFill(const platform::Rect* frame) {
    bool full = false;
    platform::Window* window = ChooseWindow(full);
    if (window == nullptr) return;
    // Fills use the same memory picture as pictures do, so switching between the two in one mode
    // does not remake it.
    if (!(full ? PrepareMemory(screenWidth, screenHeight) : PrepareMemory(windowWidth, windowHeight))) return;
    FillRect(Memory(), 0, 0, memoryWidth, memoryHeight, kBorderColour);
    cairo_surface_mark_dirty(memory);
    CallAfterBitblt(full ? 1 : 0, 1.0f, 1.0f);
    // The frame lies over whatever the callback drew.
    if (frame != nullptr && !full) DrawFrame(frame->x, frame->y, frame->width, frame->height);
    CopyTo(*window);
}

void CDGDIADP::DrawPackedDib(int, const void* packed, int x, int y, int width, int height) {
    // The header is read before Assign can check anything, so null has to be caught here. The
    // block carries no length: the caller must supply the header and all rows it describes.
    if (packed == nullptr) return;
    const auto* info = static_cast<const BitmapInfoHeader*>(packed);
    // Colour masks follow the header of compressed 32-bit pictures.
    const bool plain = info->biBitCount == 24 || (info->biBitCount == 32 && info->biCompression == 0);
    const auto* bits = static_cast<const uint8_t*>(packed) + (plain ? 40 : 44);
    DibView picture;
    if (!picture.Assign(info, bits)) return;
    DrawPicture(picture, x, y, width, height, nullptr);
}

void CDGDIADP::DrawDib(int, const BitmapInfoHeader* info, const void* bits) {
    DibView picture;
    // An unusable picture ends the call before ChooseWindow, so neither the popup's messages nor
    // the window are touched.
    if (!picture.Assign(info, bits)) return;
    // The view's height is used because biHeight is negative for top-down pictures.
    DrawPicture(picture, 0, 0, picture.width, picture.height, nullptr);
}

void CDGDIADP::DrawDibPart(int, const BitmapInfoHeader* info, const void* bits, int x, int y, int width, int height) {
    DibView picture;
    if (!picture.Assign(info, bits)) return;
    DrawPicture(picture, x, y, width, height, nullptr);
}

void CDGDIADP::DrawDibPartPip(int, const BitmapInfoHeader* info, const void* bits, int x, int y, int width,
                              int height, int pipX, int pipY, int pipWidth, int pipHeight) {
    DibView picture;
    if (!picture.Assign(info, bits)) return;
    // The inset is the same picture again, shown whole even when the main rectangle selects only a
    // part.
    const Pip pip{picture, pipX, pipY, pipWidth, pipHeight, nullptr};
    DrawPicture(picture, x, y, width, height, &pip);
}

void CDGDIADP::DrawDibPartPipOutline(int, const BitmapInfoHeader* info, const void* bits, int x, int y, int width,
                                     int height, const BitmapInfoHeader* pipInfo, const void* pipBits, int pipX,
                                     int pipY, int pipWidth, int pipHeight, int count, const RenderPoint* points) {
    // The three empty entries have a count of 0, which DrawPicture skips.
    const Outline outlines[4] = {{count, points}, {}, {}, {}};
    DrawDibPartPipOutlines(0, info, bits, x, y, width, height, pipInfo, pipBits, pipX, pipY, pipWidth, pipHeight,
                           outlines);
}

void CDGDIADP::DrawDibPartPipOutlines(int, const BitmapInfoHeader* info, const void* bits, int x, int y, int width,
                                      int height, const BitmapInfoHeader* pipInfo, const void* pipBits, int pipX,
                                      int pipY, int pipWidth, int pipHeight, const Outline (&outlines)[4]) {
    DibView picture;
    if (!picture.Assign(info, bits)) return;
    Pip pip{DibView{}, pipX, pipY, pipWidth, pipHeight, outlines};
    pip.picture.Assign(pipInfo, pipBits);  // without it only the main picture is drawn
    DrawPicture(picture, x, y, width, height, &pip);
}

// Reads none of its arguments: the whole memory picture is blackened.
void CDGDIADP::Fill(int, int, int, int, int) { DrawFill(nullptr); }

void CDGDIADP::FillWithFrame(int, int, int, int, int, int x, int y, int width, int height) {
    const platform::Rect frame{x, y, width, height};
    DrawFill(&frame);
}

}  // namespace render
