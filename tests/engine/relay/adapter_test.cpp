// The relay adapter against a fake relay server written from the protocol:
// logins and source descriptions, ffmpeg-made H.264 frames forwarded and
// decoded again, the link groups of the media types, command routing,
// answers, refusals, oversized messages and reconnecting.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/bitstream/BitstreamProbes.h"
#include "engine/XFactory.h"
#include "engine/relay/RelayProtocol.h"
#include "engine/adapters/relay/SEADP.h"
#include "tests/engine/tcp20_peer_util.h"
#include "tests/engine/vendor_adapter_support.h"

using namespace engine;
using enginetest::HaveFfmpeg;
using enginetest::ReadBytes;
using enginetest::ReadText;
using enginetest::Shell;
using enginetest::WaitForText;

namespace {

// Wraps each access unit of an Annex B stream with access unit delimiters
// into a FrameHeader frame (type 5), the delimiter left out.
std::vector<uint8_t> WrapAccessUnits(const std::vector<uint8_t>& stream, int* count) {
    static const uint8_t kAud[5] = {0, 0, 0, 1, 0x09};
    std::vector<size_t> starts;
    for (size_t i = 0; i + 5 <= stream.size(); ++i)
        if (std::memcmp(&stream[i], kAud, 5) == 0) starts.push_back(i);
    // The stream's end serves as a last boundary, so the final unit is cut like the others. A
    // stream without delimiters leaves only this entry, and the count stays 0.
    starts.push_back(stream.size());
    std::vector<uint8_t> out;
    *count = 0;
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        // Steps over the delimiter's own payload to the next four-byte start code, so that each
        // frame's data begins with a start code. The bound keeps the four-byte look-ahead inside
        // the unit.
        size_t begin = starts[k] + 5;
        while (begin + 4 <= starts[k + 1] && !(stream[begin] == 0 && stream[begin + 1] == 0 && stream[begin + 2] == 0 &&
                                               stream[begin + 3] == 1))
            ++begin;
        size_t n = starts[k + 1] - begin;
        FrameHeader header;
        InitFrameHeader(header, kFrameH264, uint32_t(n));
        // The time rises by one per picture, which lets a test tell from a received frame which
        // picture it is.
        header.Time = 1700000000 + uint32_t(k);
        const auto* h = reinterpret_cast<const uint8_t*>(&header);
        out.insert(out.end(), h, h + sizeof header);
        out.insert(out.end(), stream.begin() + long(begin), stream.begin() + long(starts[k + 1]));
        ++*count;
    }
    return out;
}

// The notices, found by their whole text.
struct Notices : enginetest::CallbackPackets {
    bool Has(const std::string& text) {
        return WaitFor([&text](const std::string& t) { return t == text; }, std::chrono::seconds(15));
    }
};

// Fixture that pairs one adapter with one fake relay process. A test calls StartRelay first, then
// Create, which reads the relay's ports, and only then connects. Create may be called again
// against the same relay to go on with a fresh adapter.
class RelayTest : public enginetest::PeerFolderTest {
protected:
    void SetUp() override {
        // The base has to run first, because the log path is built from its folder.
        PeerFolderTest::SetUp();
        logPath = folder + "/relay.log";
    }
    void StopAdapterAndPeers() override {
        // The adapter goes while the relay still runs, so its links are closed before their server
        // is. The new process object then replaces the old one and leaves the pointer usable.
        adapter.reset();
        relay = std::make_unique<enginetest::PeerProcess>();
    }
    void StartRelay(const std::string& options) {
        ASSERT_TRUE(relay->Start(enginetest::PeerScript("fake_relay.py"), logPath + " " + options, 2));
    }
    void Create(int mediaType) {
        // The new adapter is made before reset destroys the former one, so for a moment both
        // exist.
        adapter.reset(static_cast<CSEADP*>(CreateAdapter(2, mediaType, 1)));
        ASSERT_TRUE(adapter);
        // The static cast above checks nothing; this proves that the factory really made a CSEADP
        // before the tests use its link accessors.
        ASSERT_NE(dynamic_cast<CSEADP*>(adapter.get()), nullptr);
        EngineConfig engine{};
        std::strcpy(engine.user, "relayuser");
        std::strcpy(engine.password, "relaypass");
        std::strcpy(engine.host, "127.0.0.1");
        // Both ports come from the running relay process, which is why StartRelay must come before
        // Create.
        engine.controlPort = relay->Number(0);
        engine.streamPort = relay->Number(1);
        adapter->XSetEngineConfig2(&engine, 0);
        MediaConfig media{};
        media.mediaType = mediaType;
        // At 31 characters the name is longer than the 16 bytes a source description keeps, so the
        // cut can be checked. StreamOnlySourceForwardsFramesThatDecode repeats these media values
        // and has to change along with them.
        std::strcpy(media.host, "camera-with-a-long-name.example");
        std::strcpy(media.path, "/live");
        std::strcpy(media.user, "camuser");
        media.controlPort = 6001;
        media.connectTimeout = 2;
        adapter->XSetMediaConfig4(&media);
        adapter->XSetControlDataCallBack(&notices, &Notices::Callback);
    }
    // Makes ten pictures with a key frame at 0 and 5 and no B-frames. The delimiters that
    // WrapAccessUnits cuts at are put in by the bitstream filter. ffmpeg prints errors only, so
    // empty output means it worked.
    std::string MakeFrames(int* count) {
        std::string h264 = folder + "/clip.h264";
        EXPECT_EQ(Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 10 "
                      "-c:v libx264 -g 5 -bf 0 -pix_fmt yuv420p -bsf:v h264_metadata=aud=insert -f h264 " + h264),
                  "");
        std::vector<uint8_t> frames = WrapAccessUnits(ReadBytes(h264), count);
        std::string path = folder + "/frames.bin";
        // The temporary stream is destroyed at the end of this statement, so the file is complete
        // on disk before its path is handed to the relay.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(frames.data()), long(frames.size()));
        return path;
    }

    std::string logPath;
    // One process object per peer started: its port list belongs to that run.
    std::unique_ptr<enginetest::PeerProcess> relay = std::make_unique<enginetest::PeerProcess>();
    std::unique_ptr<CSEADP> adapter;
    Notices notices;
};

TEST_F(RelayTest, StreamOnlySourceForwardsFramesThatDecode) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    int count = 0;
    std::string frames = MakeFrames(&count);
    ASSERT_EQ(count, 10);
    // With --end the relay finishes the stream after its frames, which gives the -1 that leaves
    // the loop below.
    StartRelay("--frames " + frames + " --end");
    Create(1);
    ASSERT_TRUE(adapter->XConnect());
    EXPECT_FALSE(adapter->XConnect());  // the stream link exists
    ASSERT_TRUE(adapter->XStartStreaming());
    std::ofstream out(folder + "/received.h264", std::ios::binary);
    int got = 0;
    for (;;) {
        int type = -1;
        FrameHeader* frame = nullptr;
        int capacity = 0;
        int length = adapter->XGetNextFrame2(&type, &frame, &capacity);
        if (length == -1) break;
        // Must stop the test if it fails: the 44 header bytes are taken off the length below, and
        // frame is read right after this.
        ASSERT_GT(length, 44);
        EXPECT_EQ(type, kFrameH264);
        // WrapAccessUnits numbered the times from 1700000000, so a lost, doubled or reordered
        // frame shows here.
        EXPECT_EQ(frame->Time, 1700000000u + uint32_t(got));
        EXPECT_EQ(capacity, 262144);
        out.write(reinterpret_cast<const char*>(frame) + 44, length - 44);
        ++got;
    }
    // Closing writes out what is still buffered; ffmpeg and ffprobe read the file next.
    out.close();
    EXPECT_EQ(got, count);
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + folder + "/received.h264 -f null -"), "");
    EXPECT_EQ(Shell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + folder +
                  "/received.h264"),
              "320,240\n");
    // The end of the stream leaves the link open.
    EXPECT_TRUE(adapter->StreamLink()->Connection().IsConnected());
    EXPECT_EQ(adapter->StreamLink()->State(), CSEVideoStream::kStreaming);

    std::string log = ReadText(logPath);
    // Login: block "relayuser", block "relaypass".
    EXPECT_NE(log.find("STREAM 10000001 0900000072656c617975736572090000007265"), std::string::npos);
    // Source: media type 1, channel bytes, the host's first 16 bytes only.
    uint8_t desc[kRelaySourceDescSize];
    // The same values as in Create, so that BuildRelaySourceDesc gives the very bytes the adapter
    // should have sent.
    MediaConfig media{};
    media.mediaType = 1;
    std::strcpy(media.host, "camera-with-a-long-name.example");
    std::strcpy(media.path, "/live");
    std::strcpy(media.user, "camuser");
    media.controlPort = 6001;
    media.connectTimeout = 2;
    BuildRelaySourceDesc(media, desc);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(desc + 8), 16), "camera-with-a-lo");
    char hex[3];
    std::string expected = "STREAM 10000002 ";
    // The comma expression first prints one byte as two hex digits, then yields the buffer for
    // appending. Three chars hold the digits and the closing zero.
    for (uint8_t b : desc) expected += (std::snprintf(hex, sizeof hex, "%02x", b), hex);
    // Four zero bytes follow the description. The newline makes the match reach the end of the
    // logged message, so extra bytes would be noticed.
    expected += "00000000\n";
    EXPECT_NE(log.find(expected), std::string::npos);
    // Media type 1 uses the stream link alone, so nothing may have arrived on the control side.
    EXPECT_EQ(log.find("CONTROL "), std::string::npos);
}

TEST_F(RelayTest, KeyFrameSearchOfALiveStreamSendsNoCommand) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    int count = 0;
    std::string frames = MakeFrames(&count);
    StartRelay("--frames " + frames);
    Create(1);
    ASSERT_TRUE(adapter->XConnect());
    ASSERT_TRUE(adapter->XStartStreaming());
    std::vector<int> results;
    // One call per picture and no more: without --end the relay does not finish the stream, so
    // there is no -1 to stop at.
    for (int i = 0; i < count; ++i) {
        FrameHeader* frame = nullptr;
        int capacity = 0;
        int length = adapter->XGetNextIFrame2(&frame, &capacity);
        results.push_back(length);
        if (length > 0) {
            EXPECT_TRUE(IsKeyFrame(frame, size_t(length)));
        }
    }
    // Key frames every fifth picture; the others read as 0.
    ASSERT_EQ(results.size(), 10u);
    // Only calls 0 and 5 may return a length. A picture that is no key frame uses up its call and
    // is not skipped inside it.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(results[size_t(i)] > 0, i % 5 == 0) << i;
    EXPECT_EQ(ReadText(logPath).find("07 00 c0 ba"), std::string::npos);
    // 10000003 is the message in which commands travel, as CommandsGoToTheirLinks shows.
    EXPECT_EQ(ReadText(logPath).find("STREAM 10000003"), std::string::npos);
}

TEST_F(RelayTest, ControlOnlySourceAnswersCommandsAndNotices) {
    StartRelay("");
    Create(4);
    ASSERT_TRUE(adapter->XConnect());
    EXPECT_EQ(adapter->StreamLink(), nullptr);
    // Without a stream link the call ends with -1, even with null for each output.
    EXPECT_EQ(adapter->XGetNextFrame2(nullptr, nullptr, nullptr), -1);
    ASSERT_TRUE(adapter->XStartStreaming());
    EXPECT_TRUE(notices.Has("hello"));
    char answer[16] = {};
    const char data[] = "ptz";
    // The record holds the code, the data with its size, and the answer buffer with its capacity.
    // The call writes the answer's real size back into it.
    CommandRecord command{kRelayStreamControl, data, 3, answer, sizeof answer};
    EXPECT_TRUE(adapter->XSendCommand(&command));
    EXPECT_EQ(command.answerSize, 6u);
    EXPECT_EQ(std::string(answer, 6), "ANSWER");
    // An answer that does not fit leaves a size of 0.
    char tiny[4] = {};
    // The answer has 6 bytes and the buffer 4. The command itself still succeeds, so a caller has
    // to look at answerSize as well as the result.
    command = CommandRecord{kRelayStreamControl, data, 3, tiny, sizeof tiny};
    EXPECT_TRUE(adapter->XSendCommand(&command));
    EXPECT_EQ(command.answerSize, 0u);
    VideoConfig config{};
    adapter->XGetVideoConfig(&config);
    EXPECT_EQ(config.resolution, 4);
    EXPECT_EQ(config.frameRate, 25);
    EXPECT_EQ(ReadText(logPath).find("STREAM "), std::string::npos);
}

TEST_F(RelayTest, RefusedStreamOpenStopsTheControlLink) {
    StartRelay("--stream-open refuse");
    Create(3);
    // Connecting succeeds even though the relay will refuse the stream; the refusal shows only
    // when streaming is started.
    ASSERT_TRUE(adapter->XConnect());
    EXPECT_FALSE(adapter->XStartStreaming());
    // The relay writes its log in its own time, so the text is waited for instead of read once.
    EXPECT_TRUE(WaitForText(logPath, "CONTROL 30000007 "));
}

TEST_F(RelayTest, CommandsGoToTheirLinks) {
    StartRelay("--end");
    Create(5);
    ASSERT_TRUE(adapter->XConnect());
    ASSERT_TRUE(adapter->XStartStreaming());
    CommandRecord play{kRelayPlay, nullptr, 0, nullptr, 0};
    EXPECT_TRUE(adapter->XSendCommand(&play));
    EXPECT_TRUE(WaitForText(logPath, "STREAM 10000003 0500c0ba"));
    // In the log this is three little-endian numbers: code 4 as 04000000, size 4 as 04000000 and
    // value 40, hex 28, as 28000000.
    int32_t value = 40;
    CommandRecord brightness{4, &value, 4, nullptr, 0};
    EXPECT_TRUE(adapter->XSendCommand(&brightness));
    EXPECT_TRUE(WaitForText(logPath, "CONTROL 10000003 040000000400000028000000"));
    // A source with a control link is asked for a key frame first.
    FrameHeader* frame = nullptr;
    int capacity = 0;
    // The result is not looked at, as the relay has no frames to give; what counts is the request
    // on the control link.
    adapter->XGetNextIFrame2(&frame, &capacity);
    EXPECT_TRUE(WaitForText(logPath, "CONTROL 10000003 0700c0ba"));
}

TEST_F(RelayTest, StopThenStartNeedsAReconnectAndDisconnectAllowsOne) {
    StartRelay("");
    Create(5);
    ASSERT_TRUE(adapter->XConnect());
    ASSERT_TRUE(adapter->XStartStreaming());
    adapter->XStopStreaming();
    // Stopping uses up the connection: a second start fails until XDisconnect has dropped both
    // links and XConnect has made new ones.
    EXPECT_FALSE(adapter->XStartStreaming());
    adapter->XDisconnect();
    EXPECT_EQ(adapter->ControlLink(), nullptr);
    EXPECT_EQ(adapter->StreamLink(), nullptr);
    ASSERT_TRUE(adapter->XConnect());
    EXPECT_TRUE(adapter->XStartStreaming());
    // A stream-only source connected but never started goes on disconnect too.
    Create(1);
    ASSERT_TRUE(adapter->XConnect());
    adapter->XDisconnect();
    EXPECT_TRUE(adapter->XConnect());
}

TEST_F(RelayTest, OversizedControlMessageEndsTheLinkWithANotice) {
    StartRelay("--control-big");
    Create(4);
    ASSERT_TRUE(adapter->XConnect());
    ASSERT_TRUE(adapter->XStartStreaming());
    // The notice is the code's four raw bytes. One of them is zero, so the text is built with an
    // explicit length; a C string would end too early.
    std::string lost(4, '\0');
    uint32_t code = 0xA0010001u;
    std::memcpy(lost.data(), &code, 4);
    EXPECT_TRUE(notices.Has(lost));
    // The link object is still there after the failure, only no longer running.
    EXPECT_FALSE(adapter->ControlLink()->Running());
}

TEST_F(RelayTest, RefusedAndSilentLogins) {
    StartRelay("--login refuse");
    Create(1);
    EXPECT_FALSE(adapter->XConnect());
    EXPECT_EQ(adapter->StreamLink(), nullptr);
    relay = std::make_unique<enginetest::PeerProcess>();
    StartRelay("--login silent");
    Create(5);
    EXPECT_FALSE(adapter->XConnect());  // gives up after the connect time-out
    EXPECT_EQ(adapter->ControlLink(), nullptr);
}

TEST_F(RelayTest, LargeFramesGrowTheBufferAndFileSourcesReportTheirBlock) {
    StartRelay("--big --end");
    Create(7);
    ASSERT_TRUE(adapter->XConnect());
    ASSERT_TRUE(adapter->XStartStreaming());
    FrameHeader* frame = nullptr;
    int capacity = 0;
    // A frame of 300000 bytes does not fit the usual 262144, so the buffer doubles to 524288. The
    // type pointer may be null.
    EXPECT_EQ(adapter->XGetNextFrame2(nullptr, &frame, &capacity), 300000);
    EXPECT_EQ(capacity, 524288);
    RawFileInfoBlock block{};
    EXPECT_EQ(adapter->XGetRawFileInfo3(&block), 1);
    EXPECT_EQ(block.beginTime, 1700000000);
    EXPECT_EQ(block.endTime, 1700000600);
    EXPECT_EQ(block.keyFrameCount, 42);
    EXPECT_EQ(block.fileSize, 123456);
    EXPECT_EQ(adapter->XGetBeginTime(), 1700000000);
    EXPECT_EQ(adapter->XGetNextFrame2(nullptr, &frame, &capacity), -1);  // end of stream
    // A live source has no file block: reported as such.
    Create(1);
    EXPECT_EQ(adapter->XGetRawFileInfo3(&block), 0);
}

// Shared by all readings and not reset between them. The addition returns the new value, so the
// first reading is 20000 and the second 40000.
std::atomic<int64_t> steppedMs{0};
// Every reading of the clock is 20 s later than the one before.
int64_t SteppingClock() { return steppedMs += 20000; }

TEST_F(RelayTest, SourceMessageFollowsTransformAndMediaType) {
    StartRelay("");
    struct Case {
        int mediaType;
        bool transform;
        const char* message;
    };
    const Case cases[] = {
        {1, false, "STREAM 10000002 "},
        {1, true, "STREAM 10001002 "},
        {9, false, "STREAM 10001014 "},
        {9, true, "STREAM 10001015 "},
    };
    for (const Case& c : cases) {
        // Starts each case with no log, so that a message from an earlier case cannot satisfy the
        // wait.
        std::remove(logPath.c_str());
        Create(c.mediaType);
        // 0x100 is not zero but has a low byte of 0, so it counts as not set; 0x101 has a low byte
        // of 1 and does.
        const int values[6] = {c.transform ? 0x101 : 0x100, 2, 3, 4, 0, 6};  // set: low byte of the first
        // Has to come before streaming starts, as the setting decides which source message is
        // sent.
        adapter->XSetVideoTransformConfig(values);
        ASSERT_TRUE(adapter->XConnect());
        ASSERT_TRUE(adapter->XStartStreaming()) << c.message;
        EXPECT_TRUE(WaitForText(logPath, c.message)) << c.message;
        adapter->XDisconnect();
    }
}

TEST_F(RelayTest, SilenceGivesNothingYetAndALostServerEndsTheStream) {
    StartRelay("");
    Create(1);
    ASSERT_TRUE(adapter->XConnect());
    ASSERT_TRUE(adapter->XStartStreaming());
    adapter->StreamLink()->SetClock(SteppingClock);
    // The server's answers are dispatched; then one receive wait passes the deadline.
    EXPECT_EQ(adapter->XGetNextFrame2(nullptr, nullptr, nullptr), 0);
    // A result of 0 means nothing has come yet: the stream goes on and the caller may ask again.
    EXPECT_TRUE(adapter->StreamLink()->Streaming());
    // The pointer is null from here on. StopAdapterAndPeers copes with that, as it assigns a new
    // object without using the old one.
    relay.reset();  // the server goes away
    EXPECT_EQ(adapter->XGetNextFrame2(nullptr, nullptr, nullptr), -1);
    EXPECT_FALSE(adapter->StreamLink()->Streaming());
    EXPECT_EQ(adapter->XGetNextFrame2(nullptr, nullptr, nullptr), -1);
}

TEST(RelayPacket, GrowsInStepsAndRefusesTooLargeMessages) {
    CSEPacket packet(kRelayStreamLink, kRelayCommand);
    EXPECT_EQ(packet.Capacity(), 256u);
    std::vector<uint8_t> part(3000, 0x5A);
    ASSERT_TRUE(packet.AppendBlock(part.data(), part.size()));
    // 12 header bytes, 4 length bytes and 3000 data bytes make 3016, too many for 256, so the
    // capacity goes to the next step.
    EXPECT_EQ(packet.Capacity(), 25600u);
    EXPECT_EQ(packet.Size(), 12u + 4 + 3000);
    uint32_t length;
    std::memcpy(&length, packet.Data(), 4);
    // The length field leaves out the 12 header bytes but counts the block's own 4-byte length: 4
    // + 3000.
    EXPECT_EQ(length, 3004u);
    EXPECT_EQ(packet.Data()[16], 0x5A);
    std::vector<uint8_t> huge(2097152, 1);
    EXPECT_FALSE(packet.Append(huge.data(), huge.size()));
    // A refused append must leave the packet as it was, so that the next one carries on from 3016
    // bytes.
    EXPECT_EQ(packet.Size(), 12u + 3004);  // nothing added
    part.assign(400000, 2);
    ASSERT_TRUE(packet.Append(part.data(), part.size()));
    // 3016 + 400000 is 403016 bytes, beyond 25600 and within 524288.
    EXPECT_EQ(packet.Capacity(), 524288u);
}

}  // namespace
