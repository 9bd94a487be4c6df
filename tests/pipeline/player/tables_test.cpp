// The player reaches the streaming engine and the renderer only through its
// function tables. Here the tables are bound to functions of this test that
// record each call: the engine's pass on to the engine linked into the test
// (a real stream from the recording-server peer), the renderer's stand in
// for the renderer and call its after-copy handler as it would.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/pipeline/audio_support.h"
#include "tests/pipeline/player_support.h"

using namespace playertest;

namespace {

struct Seen {
    std::mutex lock;
    std::vector<std::string> calls;  // in order, renderer drawings left out
    void* window = nullptr;
    AfterBitbltCallback afterCopy = nullptr;
    void* afterCopyUser = nullptr;
    int drawings = 0;
    int width = 0, height = 0;

    void Add(const std::string& call) {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(call);
    }
};
Seen seen;
int theRenderer;  // the stand-in's handle

void* RecordedCreate(int version, int mediaType, int relayFlag) {
    seen.Add("XCreate " + std::to_string(version) + " " + std::to_string(mediaType) + " " + std::to_string(relayFlag));
    return ::XCreate(version, mediaType, relayFlag);
}
void RecordedSetMediaConfig4(void* h, const media::MediaConfig* config) {
    seen.Add(std::string("XSetMediaConfig4 ") + config->host);
    ::XSetMediaConfig4(h, config);
}
bool RecordedConnect(void* h) {
    seen.Add("XConnect");
    return ::XConnect(h);
}
void RecordedExit(void* h) {
    seen.Add("XExit");
    ::XExit(h);
}

DHandle StandInCreate(int mode) {
    seen.Add("DCreate " + std::to_string(mode));
    return &theRenderer;
}
void StandInExit(DHandle h) { seen.Add(h == &theRenderer ? "DExit" : "DExit of another handle"); }
void StandInRegister(DHandle h, AfterBitbltCallback callback, void* user) {
    seen.Add(h == &theRenderer ? "DRegisterAfterBitbltCB" : "DRegisterAfterBitbltCB of another handle");
    std::lock_guard<std::mutex> g(seen.lock);
    seen.afterCopy = callback;
    seen.afterCopyUser = user;
}
void StandInSetRenderInfo(DHandle, const RenderTarget* target) {
    std::lock_guard<std::mutex> g(seen.lock);
    seen.window = target->window;
}
void StandInRender3(DHandle h, const BitmapInfoHeader* info, const void* bits, int x, int y, int width, int height) {
    AfterBitbltCallback afterCopy;
    void* user;
    {
        std::lock_guard<std::mutex> g(seen.lock);
        if (h != &theRenderer || !bits) return;
        ++seen.drawings;
        seen.width = info->biWidth;
        seen.height = -info->biHeight;
        afterCopy = seen.afterCopy;
        user = seen.afterCopyUser;
    }
    if (afterCopy) afterCopy(user, nullptr, 0, 1.0f, 1.0f);
}

void* Lookup(const char* name) {
    static const struct {
        const char* name;
        void* function;
    } kOwn[] = {
        {"XCreate", reinterpret_cast<void*>(&RecordedCreate)},
        {"XSetMediaConfig4", reinterpret_cast<void*>(&RecordedSetMediaConfig4)},
        {"XConnect", reinterpret_cast<void*>(&RecordedConnect)},
        {"XExit", reinterpret_cast<void*>(&RecordedExit)},
        {"DCreate", reinterpret_cast<void*>(&StandInCreate)},
        {"DExit", reinterpret_cast<void*>(&StandInExit)},
        {"DRegisterAfterBitbltCB", reinterpret_cast<void*>(&StandInRegister)},
        {"DSetRenderInfo", reinterpret_cast<void*>(&StandInSetRenderInfo)},
        {"DRender3", reinterpret_cast<void*>(&StandInRender3)},
    };
    for (const auto& row : kOwn)
        if (std::strcmp(row.name, name) == 0) return row.function;
    // The rest of the engine as this program exports it; no other renderer
    // function.
    return name[0] == 'X' ? dlsym(RTLD_DEFAULT, name) : nullptr;
}

TEST(PlayerTables, EngineAndRendererAreReachedThroughTheTables) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    httptest::TempDir dir;
    const std::string clip = dir.File("clip.h264");
    ASSERT_EQ(audiotest::Run("ffmpeg -y -f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v libx264 -bf 0 -g 10 "
                             "-x264-params repeat-headers=1 -pix_fmt yuv420p " + clip),
              0);
    RecordingServer server(dir);
    ASSERT_TRUE(server.started);
    int window = 0;  // the stand-in never draws into it
    std::atomic<int> afterRenders{0};
    {
        CNVRSDK player;
        player.SetTableLookup(&Lookup);
        player.SetAfterRenderCallBack(&afterRenders, [](void* u, cairo_t*) {
            ++*static_cast<std::atomic<int>*>(u);
            return 0;
        });
        player.SetRenderInfo({0, &window, 0, 0, 320, 240});
        player.SetNVRMediaConfig(ServerSource(pipeline::player::kModeServerLive, server.port,
                                              "/stream?clip=" + clip + "&pace=10&end=hold"));
        ASSERT_EQ(player.Connect(), 1);
        ASSERT_EQ(player.StartStream(), 1);
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> g(seen.lock);
            return seen.drawings >= 10;
        }));
        player.Disconnect();
    }
    std::lock_guard<std::mutex> g(seen.lock);
    const std::vector<std::string> expected = {"XCreate 2 23 0", "XSetMediaConfig4 127.0.0.1", "XConnect",
                                               "DCreate 0",      "DRegisterAfterBitbltCB",     "XExit",
                                               "DExit"};
    EXPECT_EQ(seen.calls, expected);
    EXPECT_EQ(seen.window, &window);
    EXPECT_EQ(seen.width, 320);
    EXPECT_EQ(seen.height, 240);
    EXPECT_GE(afterRenders.load(), seen.drawings) << "the after-copy handler runs the host's after-render callback";
}

// Without a lookup, a program that links the layers statically binds the
// exports it links and exports itself, even with the viewer library loaded
// beside it: that library's engine and renderer are other copies.
TEST(PlayerTables, AStaticProgramBindsItsOwnExports) {
    void* library = dlopen((std::string(DORIVAN_BINARY_DIR) + "/lib/libvidorna.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    render::CNetworkSDKAdapter engine;
    render::CDrawSDKAdapter draw;
    EXPECT_EQ(pipeline::player::BindPlayerTable(engine), 1);
    EXPECT_EQ(pipeline::player::BindPlayerTable(draw), 1);
    EXPECT_EQ(engine.XGetNextFrame2, &::XGetNextFrame2);
    EXPECT_EQ(engine.XInit, &::XInit);
    EXPECT_NE(reinterpret_cast<void*>(engine.XGetNextFrame2), dlsym(library, "XGetNextFrame2"));
    EXPECT_EQ(engine.XSetDebugMessageLevel, nullptr) << "exported by nothing";
    EXPECT_EQ(draw.DRender5, &::DRender5);
    EXPECT_NE(reinterpret_cast<void*>(draw.DRender5), dlsym(library, "DRender5"));
    EXPECT_EQ(draw.DCreate(1), nullptr) << "only mode 0 is a renderer";
    DHandle renderer = draw.DCreate(0);
    ASSERT_NE(renderer, nullptr);
    draw.DRender3(nullptr, nullptr, nullptr, 0, 0, 0, 0);  // a null handle does nothing
    draw.DExit(renderer);
    EXPECT_EQ(engine.XConnect(nullptr), false);
}

}  // namespace
