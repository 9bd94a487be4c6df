// An outside host pulls frames from ffmpeg's MJPEG camera through the X*
// functions of libvidorna.so (dlopen), the way the viewer's host will.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/bitstream/BitstreamProbes.h"
#include "base/MediaRecords.h"
#include "http_test_support.h"
#include "xapi_test_support.h"

using namespace engine;
using namespace media;

namespace {

// The exports as a host declares them.
struct XApi {
    // Get casts whatever dlsym finds to the type written here, so neither the compiler nor the
    // loader notices when a signature differs from the library's; a changed export has to be
    // changed here by hand. The pointers are usable only while the Library they came from is
    // loaded.
    explicit XApi(const xapitest::Library& lib)
        : create(lib.Get<void* (*)(int, int, int)>("XCreate")),
          exit(lib.Get<void (*)(void*)>("XExit")),
          setConfig(lib.Get<void (*)(void*, const MediaConfig*)>("XSetMediaConfig4")),
          connect(lib.Get<bool (*)(void*)>("XConnect")),
          disconnect(lib.Get<void (*)(void*)>("XDisconnect")),
          start(lib.Get<bool (*)(void*)>("XStartStreaming")),
          stop(lib.Get<void (*)(void*)>("XStopStreaming")),
          next(lib.Get<int (*)(void*, int*, FrameHeader**, int*)>("XGetNextFrame2")),
          statusCode(lib.Get<int (*)(void*)>("XGetStatusCode")) {}
    bool Complete() const { return create && exit && setConfig && connect && disconnect && start && stop && next; }

    void* (*create)(int, int, int);
    void (*exit)(void*);
    void (*setConfig)(void*, const MediaConfig*);
    bool (*connect)(void*);
    void (*disconnect)(void*);
    bool (*start)(void*);
    void (*stop)(void*);
    int (*next)(void*, int*, FrameHeader**, int*);
    int (*statusCode)(void*);
};

TEST(XapiMjpeg, HostPullsFramesFromTheFfmpegCamera) {
    if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
    // Declared before the function table and the handle, so the library is unloaded only when the
    // test body ends, after the last call through its pointers.
    xapitest::Library lib;
    ASSERT_TRUE(lib.Loaded()) << xapitest::Library::Error();
    XApi x(lib);
    ASSERT_TRUE(x.Complete());

    httptest::TempDir dir;
    const int port = httptest::FreePort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cam.mjpg";
    httptest::PeerProcess ffmpeg;
    // ffmpeg itself is the HTTP server here (-listen 1). -re paces the pictures at their 25 per
    // second instead of sending them at once, and -t 20 ends the stream after twenty seconds,
    // which bounds how long the test may take to read.
    ASSERT_TRUE(ffmpeg.Start({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                              "testsrc2=s=1280x720:r=25", "-t", "20", "-c:v", "mjpeg", "-f", "mpjpeg",
                              "-content_type", "multipart/x-mixed-replace;boundary=ffmpeg", "-listen", "1", url}));

    void* handle = x.create(2, 23, 0);
    ASSERT_NE(handle, nullptr);
    MediaConfig config{};
    config.mediaType = 23;
    std::snprintf(config.host, sizeof config.host, "127.0.0.1");
    std::snprintf(config.path, sizeof config.path, "/cam.mjpg");
    config.httpPort = port;
    config.connectTimeout = 5;
    config.receiveTimeout = 5;
    // ffmpeg serves a single client, so the host's own start is the probe
    // for ffmpeg listening; a failed start leaves the adapter disconnected.
    bool started = false;
    // At most 100 tries with 100 ms between them, so about ten seconds of pauses on top of what
    // the calls take. Configuration and connect are repeated on each try because a failed start
    // undoes the connection.
    for (int i = 0; i < 100 && !started; ++i) {
        x.setConfig(handle, &config);
        ASSERT_TRUE(x.connect(handle));
        started = x.start(handle);
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(started) << "status " << x.statusCode(handle);

    uint32_t previous = 0;
    for (int i = 0; i < 8; ++i) {
        int type = -1, capacity = 0;
        FrameHeader* frame = nullptr;
        int n = x.next(handle, &type, &frame, &capacity);
        // The returned count covers header and picture together. It must exceed the header size
        // before the subtraction below, which would otherwise wrap to a huge size_t.
        ASSERT_GT(n, static_cast<int>(sizeof(FrameHeader))) << "frame " << i;
        ASSERT_NE(frame, nullptr);
        EXPECT_GE(capacity, n);
        EXPECT_EQ(type, kFrameJpeg);
        EXPECT_EQ(frame->Type, kFrameJpeg);
        // The length field leaves out the first 12 bytes of the record but counts all the rest: a
        // return of 50012 goes with a length of 50000.
        EXPECT_EQ(frame->length, static_cast<uint32_t>(n - 12));
        // Numbering starts at 1, as previous begins at 0, and a dropped or repeated frame breaks
        // the step of one.
        EXPECT_EQ(frame->sequence, previous + 1);
        previous = frame->sequence;
        const auto* jpeg = reinterpret_cast<const uint8_t*>(frame) + sizeof(FrameHeader);
        const size_t jpegLength = static_cast<size_t>(n) - sizeof(FrameHeader);
        // A JPEG opens with FF D8 and closes with FF D9. Finding both at the very edges shows that
        // no multipart header or boundary text was left on the picture.
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        EXPECT_EQ(jpeg[jpegLength - 2], 0xFF);
        EXPECT_EQ(jpeg[jpegLength - 1], 0xD9);
        VideoProbeResult size;
        ASSERT_NE(ParseJpegSof(jpeg, jpegLength, &size), nullptr);
        EXPECT_EQ(size.width, 1280);
        EXPECT_EQ(size.height, 720);
    }

    x.stop(handle);
    x.disconnect(handle);
    int type = -1, capacity = 0;
    FrameHeader* frame = nullptr;
    // The handle stays valid between disconnect and exit, so asking for a frame here is allowed.
    EXPECT_LE(x.next(handle, &type, &frame, &capacity), 0);  // nothing after the disconnect
    x.exit(handle);
}

}  // namespace
