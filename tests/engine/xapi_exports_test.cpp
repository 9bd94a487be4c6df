// The X* functions as an outside host reaches them: loaded from libvidorna.so
// by name, the null-handle rules, the XCreate table and the adapter defaults.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/adapters/base/BasADPObject.h"
#include "base/MediaRecords.h"
#include "engine/adapters/camera/AUDIOCTRLADP.h"
#include "engine/adapters/file/AVIADP.h"
#include "engine/adapters/camera/CTRLADP.h"
#include "engine/adapters/file/FTPRAWADP.h"
#include "engine/adapters/http/HTTPADP.h"
#include "engine/adapters/http/HTTPAUDIOADP.h"
#include "engine/adapters/http/HTTPNVRMESSAGE.h"
#include "engine/adapters/file/RAWADP.h"
#include "engine/adapters/QTCP20/TCP20ADP.h"
#include "engine/XFactory.h"
#include "engine/adapters/relay/SEADP.h"
#include "engine/adapters/rtsp/RTPADP.h"
#include "xapi_test_support.h"

using namespace engine;

namespace {

using xapitest::Library;

// An adapter with only the required operations; the rest are the defaults.
class MinimalAdapter : public CBasADPObject {
public:
    bool XConnect() override { return true; }
    void XDisconnect() override {}
    bool XStartStreaming() override { return true; }
    void XStopStreaming() override {}
    int XGetRawFileInfo2(RawFileInfo*) override { return 2; }
};

TEST(XapiExports, EveryExportIsPresent) {
    Library lib;
    ASSERT_TRUE(lib.Loaded()) << dlerror();
    const char* names[] = {
        "XInit", "XCreate", "XExit", "XSetEngineConfig", "XSetEngineConfig2", "XSetMediaConfig4",
        "XGetVideoConfig", "XGetVideoConfig2", "XGetVideoConfig3", "XSetVideoConfig", "XSetMotionInfo",
        "XGetMotionInfo", "XConnect", "XDisconnect", "XStartStreaming", "XStopStreaming", "XStop",
        "XGetXSession", "XStartTransferStreamingEngineData", "XSendCommand", "XGetNextFrame",
        "XGetNextFrame2", "XGetNextIFrame", "XGetNextIFrame2", "XGetPrevFrame", "XGetPrevFrame2",
        "XGetPrevIFrame", "XGetPrevIFrame2", "XGetSessionID", "XSetControlDataCallBack", "XGetBeginTime",
        "XGetBeginTimeUTC", "XGetEndTime", "XGetEndTimeUTC", "XSetCurrentTime", "XSetCurrentTimeUTC",
        "XGetCurrentTime", "XGetCurrentTimeUTC", "XGetRawFileInfo2", "XGetRawFileInfo3", "XGetCurrentPos",
        "XSetVideoTransformConfig", "XLiveCheck", "XSendData", "XSetDownloadProgressCallback",
        "XSetDownloadLocalFileName", "XEnableDeleteFileAfterClose", "XGetStatusCode", "XGetErrMsg",
    };
    for (const char* name : names) EXPECT_NE(nullptr, lib.Get<void*>(name)) << name;
    // Nothing of the engine's insides is visible.
    EXPECT_EQ(nullptr, lib.Get<void*>("_ZN6engine13CreateAdapterEiii"));
}

TEST(XapiExports, NullHandleRules) {
    Library lib;
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(0, lib.Get<int (*)()>("XInit")());
    EXPECT_EQ(-1, lib.Get<int64_t (*)(void*)>("XGetCurrentPos")(nullptr));
    EXPECT_FALSE(lib.Get<bool (*)(void*)>("XConnect")(nullptr));
    EXPECT_FALSE(lib.Get<bool (*)(void*)>("XStartStreaming")(nullptr));
    EXPECT_FALSE((lib.Get<bool (*)(void*, CommandRecord*)>("XSendCommand")(nullptr, nullptr)));
    EXPECT_FALSE((lib.Get<bool (*)(void*, RawFileInfo*)>("XGetRawFileInfo2")(nullptr, nullptr)));
    EXPECT_FALSE((lib.Get<bool (*)(void*, int)>("XSetCurrentTime")(nullptr, 5)));
    EXPECT_FALSE((lib.Get<bool (*)(void*, const void*, int)>("XSendData")(nullptr, "x", 1)));
    int type = 9;
    FrameHeader* frame = nullptr;
    int capacity = 0;
    EXPECT_EQ(0, (lib.Get<int (*)(void*, int*, FrameHeader**, int*)>("XGetNextFrame2")(nullptr, &type, &frame,
                                                                                         &capacity)));
    EXPECT_EQ(9, type);
    EXPECT_EQ(0, (lib.Get<int (*)(void*, int*, void*, int)>("XGetPrevFrame")(nullptr, &type, nullptr, 0)));
    for (const char* name : {"XGetBeginTime", "XGetEndTimeUTC", "XGetCurrentTime", "XGetSessionID", "XGetXSession",
                             "XGetStatusCode"})
        EXPECT_EQ(0, lib.Get<int (*)(void*)>(name)(nullptr)) << name;
    const char* text = lib.Get<const char* (*)(void*)>("XGetErrMsg")(nullptr);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("", text);
    // Void functions with a null handle simply return.
    lib.Get<void (*)(void*)>("XExit")(nullptr);
    lib.Get<void (*)(void*)>("XDisconnect")(nullptr);
    lib.Get<void (*)(void*)>("XGetVideoConfig2")(nullptr);
    lib.Get<void (*)(void*, const MediaConfig*)>("XSetMediaConfig4")(nullptr, nullptr);
}

TEST(XapiExports, CreateTable) {
    enum Kind { kNone, kRaw, kHttp, kMessage, kAudioUpload, kControl, kAudioControl, kAvi, kFtpRaw, kRelay, kTcp20,
                kRtspUdp };
    struct Case {
        int version, mediaType, relay;
        Kind kind;
    };
    const Case cases[] = {
        {2, 7, 0, kRaw},        {1, 7, 0, kRaw},        {2, 7, 1, kRelay},      {2, 8, 0, kNone},
        {2, 0, 0, kNone},       {2, -1, 0, kNone},      {2, 112, 0, kNone},     {2, 61, 0, kNone},
        {2, 104, 0, kNone},     {2, 1, 0, kTcp20},      {2, 3, 0, kRtspUdp},    {2, 60, 0, kAvi},
        {2, 12, 0, kHttp},      {2, 17, 0, kHttp},      {1, 18, 0, kHttp},      {2, 23, 0, kHttp},
        {2, 20, 0, kMessage},   {2, 110, 0, kMessage},  {2, 111, 0, kMessage},  {2, 103, 0, kAudioUpload},
        {2, 101, 0, kControl},  {2, 102, 0, kAudioControl}, {2, 23, 1, kRelay},
        {1, 21, 0, kFtpRaw},    {2, 60, 1, kRelay},
    };
    for (const auto& c : cases) {
        CBasADPObject* adapter = CreateAdapter(c.version, c.mediaType, c.relay);
        Kind got = kNone;
        if (dynamic_cast<CRAWADP*>(adapter)) got = kRaw;
        else if (dynamic_cast<CHTTPADP*>(adapter)) got = kHttp;
        else if (dynamic_cast<CHTTPNVRMESSAGE*>(adapter)) got = kMessage;
        else if (dynamic_cast<CHTTPAUDIOADP*>(adapter)) got = kAudioUpload;
        else if (dynamic_cast<CAUDIOCTRLADP*>(adapter)) got = kAudioControl;
        else if (dynamic_cast<CCTRLADP*>(adapter)) got = kControl;
        else if (dynamic_cast<CAVIADP*>(adapter)) got = kAvi;
        else if (dynamic_cast<CFTPRAWADP*>(adapter)) got = kFtpRaw;
        else if (dynamic_cast<CSEADP*>(adapter)) got = kRelay;
        else if (dynamic_cast<CTCP20ADP*>(adapter)) got = kTcp20;
        else if (dynamic_cast<CRTPADP*>(adapter)) got = kRtspUdp;
        EXPECT_EQ(c.kind, got) << c.mediaType << "/" << c.relay;
        if (c.kind == kNone) {
            EXPECT_EQ(nullptr, adapter) << c.mediaType << "/" << c.relay;
        }
        delete adapter;
    }
    Library lib;
    ASSERT_TRUE(lib.Loaded());
    auto create = lib.Get<void* (*)(int, int, int)>("XCreate");
    void* handle = create(2, 7, 0);
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(nullptr, create(2, 8, 0));
    EXPECT_EQ(0, lib.Get<int64_t (*)(void*)>("XGetCurrentPos")(handle));
    EXPECT_STREQ("", lib.Get<const char* (*)(void*)>("XGetErrMsg")(handle));
    EXPECT_EQ(0, lib.Get<int (*)(void*)>("XGetStatusCode")(handle));
    CommandRecord command{};
    EXPECT_FALSE((lib.Get<bool (*)(void*, CommandRecord*)>("XSendCommand")(handle, &command)));
    EXPECT_FALSE(lib.Get<bool (*)(void*)>("XConnect")(handle));  // no path configured
    lib.Get<void (*)(void*)>("XExit")(handle);
}

TEST(XapiExports, BaseDefaultsAndErrorText) {
    MinimalAdapter adapter;
    EXPECT_EQ(0, adapter.XGetStatusCode());
    EXPECT_STREQ("", adapter.XGetErrMsg());
    EXPECT_EQ(0, adapter.XGetNextFrame(nullptr, nullptr, 0));
    EXPECT_EQ(0, adapter.XGetPrevIFrame2(nullptr, nullptr));
    EXPECT_FALSE(adapter.XSetCurrentTimeUTC(1));
    EXPECT_EQ(0, adapter.XGetCurrentPos());
    adapter.SetStatusCode(401);
    adapter.SetErrorText("Unauthorized");
    EXPECT_EQ(401, adapter.XGetStatusCode());
    EXPECT_STREQ("Unauthorized", adapter.XGetErrMsg());
    EXPECT_EQ(12, adapter.CopyErrorText(nullptr, 0));
    char exact[12];
    EXPECT_EQ(-1, adapter.CopyErrorText(exact, sizeof exact));  // no room for the terminator
    char room[13];
    std::memset(room, 'z', sizeof room);
    EXPECT_EQ(12, adapter.CopyErrorText(room, sizeof room));
    EXPECT_STREQ("Unauthorized", room);
    adapter.SetErrorText(nullptr);
    EXPECT_STREQ("", adapter.XGetErrMsg());
}

TEST(XapiExports, RawFileInfoNeedsExactlyOne) {
    Library lib;
    ASSERT_TRUE(lib.Loaded());
    // An adapter built here is a valid handle to the library's functions: the
    // vtable layout is the shared interface.
    MinimalAdapter adapter;
    RawFileInfo info{};
    EXPECT_FALSE((lib.Get<bool (*)(void*, RawFileInfo*)>("XGetRawFileInfo2")(
        static_cast<CBasADPObject*>(&adapter), &info)));
}

TEST(XapiExports, HostPullsFramesFromARawFile) {
    Library lib;
    ASSERT_TRUE(lib.Loaded());
    char dir[] = "/tmp/dorivan-xapi-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/clip.raw";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        for (uint32_t i = 0; i < 10; ++i) {
            const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 240, 1, 64, 3, 0xFF, 0xD9};
            FrameHeader header;
            InitFrameHeader(header, kFrameJpeg, sizeof jpeg);
            header.Time = 1700000000 + i / 2;
            header.zone = 12;
            header.sequence = i + 1;
            std::fwrite(&header, sizeof header, 1, f);
            std::fwrite(jpeg, sizeof jpeg, 1, f);
        }
        std::fclose(f);
    }
    auto create = lib.Get<void* (*)(int, int, int)>("XCreate");
    auto setConfig = lib.Get<void (*)(void*, const MediaConfig*)>("XSetMediaConfig4");
    auto connect = lib.Get<bool (*)(void*)>("XConnect");
    auto start = lib.Get<bool (*)(void*)>("XStartStreaming");
    auto next = lib.Get<int (*)(void*, int*, FrameHeader**, int*)>("XGetNextFrame2");
    void* handle = create(2, 7, 0);
    ASSERT_NE(nullptr, handle);
    MediaConfig config{};
    config.mediaType = 7;
    std::snprintf(config.path, sizeof config.path, "%s", path.c_str());
    setConfig(handle, &config);
    ASSERT_TRUE(connect(handle));
    ASSERT_TRUE(start(handle));
    int type = -1, capacity = 0, count = 0;
    FrameHeader* frame = nullptr;
    int n;
    while ((n = next(handle, &type, &frame, &capacity)) > 0) {
        EXPECT_EQ(58, n);
        EXPECT_EQ(kFrameJpeg, type);
        EXPECT_EQ(static_cast<uint32_t>(++count), frame->sequence);
    }
    EXPECT_EQ(-1, n);
    EXPECT_EQ(10, count);
    EXPECT_EQ(1700000004, lib.Get<int (*)(void*)>("XGetEndTimeUTC")(handle));
    RawFileInfo info{};
    EXPECT_TRUE((lib.Get<bool (*)(void*, RawFileInfo*)>("XGetRawFileInfo2")(handle, &info)));
    EXPECT_EQ(0, info.keyFrameCount);  // no trailer
    lib.Get<void (*)(void*)>("XStopStreaming")(handle);
    lib.Get<void (*)(void*)>("XDisconnect")(handle);
    lib.Get<void (*)(void*)>("XExit")(handle);
    std::remove(path.c_str());
    rmdir(dir);
}

}  // namespace
