// The D* functions as a host sees them in libvidorna.so, and the player's
// function tables bound by name to that library's exports.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "pipeline/player/FunctionTables.h"
#include "platform/window/Window.h"

namespace {

// The built library, loaded once with its symbols visible to later lookups by name.
void* Library() {
    // The function-local static runs dlopen on the first call only, so the tests share one handle.
    // A failed load is kept as null too, which is why each test asserts on Library() before
    // looking anything up.
    static void* handle = dlopen((std::string(DORIVAN_BINARY_DIR) + "/lib/libvidorna.so").c_str(), RTLD_NOW);
    return handle;
}

// F comes from decltype(&DCreate) and the like, so the signature is the header's while the address
// comes from the library. A name that is not exported gives a null pointer.
template <class F>
F Find(const char* name) {
    return reinterpret_cast<F>(dlsym(Library(), name));
}

TEST(RenderExports, HandlesAreCheckedAndModeZeroIsTheOnlyRenderer) {
    ASSERT_NE(Library(), nullptr) << dlerror();
    auto create = Find<decltype(&DCreate)>("DCreate");
    auto exit = Find<decltype(&DExit)>("DExit");
    auto render3 = Find<decltype(&DRender3)>("DRender3");
    auto notify = Find<decltype(&DNotifyFullScreenWindow)>("DNotifyFullScreenWindow");
    auto init = Find<decltype(&DInit)>("DInit");
    ASSERT_TRUE(create && exit && render3 && notify && init);
    // Modes on either side of zero are refused with a null handle; only mode 0 is expected to
    // create a renderer.
    EXPECT_EQ(create(1), nullptr);
    EXPECT_EQ(create(-1), nullptr);
    EXPECT_EQ(init(), 0);
    // A null handle does nothing (and does not crash).
    BitmapInfoHeader header{40, 2, -2, 1, 32, 0, 16, 0, 0, 0, 0};
    // Four 32-bit pixels, the 16 bytes that the header gives for its 2 x 2 picture.
    uint32_t bits[4] = {};
    render3(nullptr, &header, bits, 0, 0, 2, 2);
    EXPECT_EQ(notify(nullptr, 0x400, 0, 0), 0);
    exit(nullptr);

    DHandle renderer = create(0);
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(notify(renderer, 0x400, 0, 0), 0) << "no full-screen window yet";
    exit(renderer);
}

TEST(RenderExports, DrawsIntoAHostsWindow) {
    ASSERT_NE(Library(), nullptr) << dlerror();
    platform::Window window(platform::WindowOptions{.width = 4, .height = 2});
    // The 2 x 1 picture is stretched over this 4 x 2 area, so each source pixel covers a 2 x 2
    // block of the window.
    RenderTarget target{&window, 0, 0, 4, 2};
    BitmapInfoHeader header{40, 2, -1, 1, 24, 0, 8, 0, 0, 0, 0};
    const uint8_t bits[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0, 0};  // two pixels, padded row
    DHandle renderer = Find<decltype(&DCreate)>("DCreate")(0);
    Find<decltype(&DSetRenderInfo)>("DSetRenderInfo")(renderer, &target);
    Find<decltype(&DSetImageLeftToRight)>("DSetImageLeftToRight")(renderer, 1);
    Find<decltype(&DRender2)>("DRender2")(renderer, &header, bits);
    Find<decltype(&DExit)>("DExit")(renderer);
    // The renderer is already gone here; what it drew has to stay in the window.
    auto surface = window.LockSurface();
    // The right pixel's bytes 40 50 60 are B, G, R, which reads as 0x605040. Mirroring puts it in
    // the left block, and the left pixel 10 20 30 ends up at (3, 1). The mask drops the unused top
    // byte.
    EXPECT_EQ(surface.Pixel(0, 0) & 0xFFFFFF, 0x605040u) << "mirrored: the right pixel first";
    EXPECT_EQ(surface.Pixel(3, 1) & 0xFFFFFF, 0x302010u);
}

TEST(FunctionTables, BindTheViewersOwnExportsByName) {
    ASSERT_NE(Library(), nullptr) << dlerror();
    render::CNetworkSDKAdapter engine;
    render::CDrawSDKAdapter draw;
    EXPECT_EQ(engine.Load(), 1);
    EXPECT_EQ(draw.Load(), 1);

    int bound = 0;
    for (const auto& row : render::EngineTableRows()) {
        void* expected = dlsym(Library(), row.name);
        // These two names are in the table but not among the exports. Load still returns 1 without
        // them and leaves their pointers null, so 41 rows give 39 bound functions.
        const bool absent = std::string(row.name) == "XSetDebugMessageLevel" || std::string(row.name) == "XGetVersion";
        EXPECT_EQ(expected == nullptr, absent) << row.name;
        bound += expected != nullptr;
    }
    EXPECT_EQ(render::EngineTableRows().size(), 41u);
    EXPECT_EQ(bound, 39);
    EXPECT_EQ(engine.XSetDebugMessageLevel, nullptr);
    EXPECT_EQ(engine.XGetVersion, nullptr);
    // Equal addresses show that the table points into the same loaded copy of the library that
    // Library() holds.
    EXPECT_EQ(reinterpret_cast<void*>(engine.XInit), dlsym(Library(), "XInit"));
    EXPECT_EQ(reinterpret_cast<void*>(engine.XSetVideoTransformConfig), dlsym(Library(), "XSetVideoTransformConfig"));
    EXPECT_EQ(reinterpret_cast<void*>(engine.XGetNextFrame2), dlsym(Library(), "XGetNextFrame2"));

    EXPECT_EQ(render::RendererTableRows().size(), 20u);
    for (const auto& row : render::RendererTableRows()) EXPECT_NE(dlsym(Library(), row.name), nullptr) << row.name;
    EXPECT_EQ(reinterpret_cast<void*>(draw.DCreate), dlsym(Library(), "DCreate"));
    EXPECT_EQ(reinterpret_cast<void*>(draw.DRender5), dlsym(Library(), "DRender5"));
    EXPECT_EQ(reinterpret_cast<void*>(draw.DEPTZRender3), dlsym(Library(), "DEPTZRender3"));

    // The bound functions work through the table.
    DHandle renderer = draw.DCreate(0);
    EXPECT_NE(renderer, nullptr);
    // The renderer has to be released before Unbind, which sets DExit and the other pointers to
    // null.
    draw.DExit(renderer);

    draw.Unbind();
    // A second Unbind must be harmless.
    draw.Unbind();
    engine.Unbind();
    EXPECT_EQ(draw.DCreate, nullptr);
    EXPECT_EQ(draw.DRender5, nullptr);
    EXPECT_EQ(engine.XInit, nullptr);
}

}  // namespace
