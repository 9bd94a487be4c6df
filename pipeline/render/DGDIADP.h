// The viewer's renderer: draws pictures into a platform::Window through a
// window-sized memory picture, so that the after-render callback's overlays
// and the picture reach the window together in one copy; or, in full-screen
// mode, onto a popup that covers the primary screen (Escape there leaves).
//
// No lock of its own: the player calls drawing and settings under its render
// lock. The full-screen popup belongs to the drawing thread, which serves its
// messages at each drawing call; the flags may be flipped from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "pipeline/render/BasDADP.h"
#include "pipeline/render/DibScaler.h"
#include "platform/window/Window.h"

namespace render {

class CDGDIADP final : public CBasDADP {
public:
    CDGDIADP() = default;
    ~CDGDIADP() override;

    void EnableFullScreen(uint8_t on) override { fullScreen = on; }
    void LeaveFullScreen() override;
    void SetStretchMode(uint8_t on) override { stretch = on; }
    int NotifyFullScreenWindow(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    void SetRenderInfo(const RenderTarget* target) override;
    void DrawPackedDib(int, const void* packed, int x, int y, int width, int height) override;
    void DrawDib(int, const BitmapInfoHeader* info, const void* bits) override;
    void DrawDibPart(int, const BitmapInfoHeader* info, const void* bits, int x, int y, int width,
                     int height) override;
    void DrawDibPartPip(int, const BitmapInfoHeader* info, const void* bits, int x, int y, int width, int height,
                        int pipX, int pipY, int pipWidth, int pipHeight) override;
    void DrawDibPartPipOutline(int, const BitmapInfoHeader* info, const void* bits, int x, int y, int width,
                               int height, const BitmapInfoHeader* pipInfo, const void* pipBits, int pipX, int pipY,
                               int pipWidth, int pipHeight, int count, const RenderPoint* points) override;
    void DrawDibPartPipOutlines(int, const BitmapInfoHeader* info, const void* bits, int x, int y, int width,
                                int height, const BitmapInfoHeader* pipInfo, const void* pipBits, int pipX, int pipY,
                                int pipWidth, int pipHeight, const Outline (&outlines)[4]) override;
    void Fill(int, int, int, int, int) override;
    void FillWithFrame(int, int, int, int, int, int x, int y, int width, int height) override;
    void RegisterAfterBitblt(AfterBitbltCallback callback, void* user) override;
    void SetFlipVertical(uint8_t on) override { flipVertical = on; }
    void SetFlipHorizontal(uint8_t on) override { flipHorizontal = on; }

    // For the player's and tests' eyes.
    bool IsFullScreen() const { return fullScreen != 0; }
    platform::Window* FullScreenWindow() const { return videoWindow.get(); }

    // Outline polygons with more points than this are not drawn.
    static constexpr int kMaxOutlinePoints = 4096;

private:
    // What a drawing call draws: the main picture part, and optionally a
    // picture-in-picture with outlines.
    struct Pip {
        DibView picture;
        int x, y, width, height;
        const Outline* outlines;  // four, or null
    };

    // The window drawn into this call, or null when nothing can be drawn.
    platform::Window* ChooseWindow(bool& full);
    bool PrepareMemory(int width, int height);
    void DrawPicture(const DibView& picture, int x, int y, int width, int height, const Pip* pip);
    void DrawFill(const platform::Rect* frame);
    void DrawFrame(int x, int y, int width, int height);
    void CallAfterBitblt(int full, float scaleX, float scaleY);
    void CopyTo(platform::Window& window);
    SurfaceView Memory() const;

    std::atomic<uint8_t> fullScreen{0};
    std::atomic<uint8_t> stretch{1};
    std::unique_ptr<platform::Window> videoWindow;  // the full-screen popup, on the drawing thread
    RenderTarget target{};
    platform::Window* targetWindow = nullptr;
    int screenWidth = 0, screenHeight = 0;
    std::atomic<uint8_t> flipVertical{0};
    std::atomic<uint8_t> flipHorizontal{0};

    mutable std::mutex callbackLock;  // guards callback, callbackUser (set from other threads)
    AfterBitbltCallback callback = nullptr;
    void* callbackUser = nullptr;

    static constexpr uint32_t kBorderColour = 0xFF000000u;  // black
    int windowWidth = 0, windowHeight = 0;

    // The memory picture, kept across frames and remade when its size changes.
    cairo_surface_t* memory = nullptr;
    cairo_t* memoryContext = nullptr;
    int memoryWidth = 0, memoryHeight = 0;
    DibScaler scaler;
};

}  // namespace render
