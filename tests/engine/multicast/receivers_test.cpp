// The multicast receivers and adapters: reassembly rules on hand-made
// datagrams, and whole streams of ffmpeg-made JPEG, H.264 and MPEG-4 frames
// sent to two groups on one port inside a private network namespace (the
// test runs itself again under "unshare -rn" with multicast routed on lo).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/QTCP10/Tcp10Protocol.h"
#include "engine/adapters/QTCP10/TCP10ADP.h"
#include "engine/XFactory.h"
#include "engine/adapters/multicast/MCSTADP.h"
#include "engine/multicast/MultiCastVideoStream.h"
#include "platform/net/UdpSocket.h"
#include "tests/engine/tcp20_peer_util.h"
#include "tests/engine/vendor_adapter_support.h"

using namespace engine;
using enginetest::ReadBytes;
using enginetest::Shell;

namespace {

// Datagrams of one frame: 16-byte headers, pieces of at most `piece` bytes.
std::vector<std::vector<uint8_t>> Datagrams(const std::vector<uint8_t>& frame, size_t piece, uint8_t byte6 = 0,
                                            uint8_t rate = 0) {
    // The fields set here: byte 2 marks the last datagram, byte 4 is the piece number counted from
    // 1, bytes 6 and 7 are the caller's, and bytes 12 to 15 hold the size of the whole frame, the
    // same in each datagram. The other header bytes stay 0.
    std::vector<std::vector<uint8_t>> out;
    // Rounded up: 2,500 bytes in pieces of 1,000 make three datagrams, the last with 500. An empty
    // frame makes none.
    size_t count = (frame.size() + piece - 1) / piece;
    for (size_t k = 0; k < count; ++k) {
        size_t begin = k * piece;
        size_t n = std::min(piece, frame.size() - begin);
        std::vector<uint8_t> d(16 + n, 0);
        d[2] = k + 1 == count ? 1 : 0;
        // The number is one byte wide, so a frame has to stay within 255 pieces for its numbers to
        // keep rising.
        d[4] = uint8_t(k + 1);
        d[6] = byte6;
        d[7] = rate;
        uint32_t total = uint32_t(frame.size());
        std::memcpy(&d[12], &total, 4);
        std::memcpy(&d[16], &frame[begin], n);
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<uint8_t> Wrap(uint8_t type, const std::vector<uint8_t>& payload, uint32_t time) {
    FrameHeader header;
    // The header is told the payload's size only; the frame sent is header and payload in one
    // block, which Datagrams then cuts up without regard to the border between them.
    InitFrameHeader(header, type, uint32_t(payload.size()));
    header.Time = time;
    std::vector<uint8_t> out(sizeof header + payload.size());
    std::memcpy(out.data(), &header, sizeof header);
    // An empty vector may give a null pointer, which memcpy must not be handed even for zero
    // bytes.
    if (!payload.empty()) std::memcpy(out.data() + sizeof header, payload.data(), payload.size());
    return out;
}

// Splits a stream at every occurrence of a start pattern.
std::vector<std::vector<uint8_t>> SplitAt(const std::vector<uint8_t>& data, const std::vector<uint8_t>& start) {
    // A piece runs from one match to the next and keeps its start pattern. Bytes before the first
    // match are dropped, and without a match the result is empty.
    std::vector<size_t> at;
    for (size_t i = 0; i + start.size() <= data.size(); ++i)
        if (std::memcmp(&data[i], start.data(), start.size()) == 0) at.push_back(i);
    // The end of the data closes the last piece, as if another match stood there.
    at.push_back(data.size());
    std::vector<std::vector<uint8_t>> out;
    for (size_t k = 0; k + 1 < at.size(); ++k) out.emplace_back(data.begin() + long(at[k]), data.begin() + long(at[k + 1]));
    return out;
}

TEST(MulticastReassembly, LostDatagramsOverflowAndRunts) {
    CMultiCastVideoStream20 receiver;
    std::vector<uint8_t> frameA(3000, 0xAA), frameB(2500, 0xBB);
    auto a = Datagrams(frameA, 1000), b = Datagrams(frameB, 1000);
    std::vector<uint8_t> buffer(4096);
    uint8_t* out = buffer.data();
    size_t capacity = buffer.size();
    // The last argument, false, is for a buffer of fixed size; the cases with true further down
    // start from a null pointer and let the receiver provide the buffer.
    auto take = [&](const std::vector<uint8_t>& d) { return receiver.Take(d.data(), d.size(), out, capacity, false); };
    // Frame A loses its second datagram: dropped; B arrives whole.
    EXPECT_EQ(take(a[0]), 0);
    // Piece 3 after piece 1: the gap gives up the frame, although this datagram is marked as the
    // last.
    EXPECT_EQ(take(a[2]), 0);
    EXPECT_EQ(take(b[0]), 0);
    // Sent between two pieces of B, to show that it does not disturb the frame being put together.
    const uint8_t runt[10] = {};
    EXPECT_EQ(receiver.Take(runt, sizeof runt, out, capacity, false), 0);  // under 16 bytes: ignored
    EXPECT_EQ(take(b[1]), 0);
    // The frame's size is returned only with its last datagram; 0 means that there is nothing to
    // deliver yet.
    EXPECT_EQ(take(b[2]), 2500);
    EXPECT_EQ(buffer[2499], 0xBB);
    // A lost last datagram: the next frame's first one starts anew.
    EXPECT_EQ(take(a[0]), 0);
    EXPECT_EQ(take(a[1]), 0);
    EXPECT_EQ(take(b[0]), 0);
    EXPECT_EQ(take(b[1]), 0);
    EXPECT_EQ(take(b[2]), 2500);
    // Larger than the caller's buffer: -3, and the rest of it is skipped.
    std::vector<uint8_t> big(6000, 1);
    // Three pieces of 2,000 against a buffer of 4,096: the first two still return 0, and the error
    // comes once, with the third. The frame after it must be whole again.
    auto c = Datagrams(big, 2000);
    EXPECT_EQ(take(c[0]), 0);
    EXPECT_EQ(take(c[1]), 0);
    EXPECT_EQ(take(c[2]), -3);
    EXPECT_EQ(take(b[0]), 0);
    EXPECT_EQ(take(b[1]), 0);
    EXPECT_EQ(take(b[2]), 2500);
    // A total that does not match what came is dropped.
    auto d = Datagrams(frameB, 1000);
    // Only the last datagram lies, announcing 9,999 where 2,500 bytes came.
    uint32_t wrong = 9999;
    std::memcpy(&d[2][12], &wrong, 4);
    EXPECT_EQ(take(d[0]), 0);
    EXPECT_EQ(take(d[1]), 0);
    EXPECT_EQ(take(d[2]), 0);
    // A frame announced over the limit is never given a buffer.
    uint8_t* own = nullptr;
    size_t ownCapacity = 0;
    auto e = Datagrams(frameB, 1000);
    uint32_t huge = 0x7FFFFFFF;
    for (auto& x : e) std::memcpy(&x[12], &huge, 4);
    for (auto& x : e) EXPECT_EQ(receiver.Take(x.data(), x.size(), own, ownCapacity, true), 0);
    // Still no capacity after three datagrams: the announced size is checked before memory is
    // taken for it.
    EXPECT_EQ(ownCapacity, 0u);
    // A frame announced empty, first on a growing receiver: nothing to copy
    // into a buffer that is not there yet, and the next frame comes whole.
    CMultiCastVideoStream20 growing;
    // Built by hand, since Datagrams makes nothing for an empty frame: a header alone, with a
    // total of 0.
    std::vector<uint8_t> empty(16, 0);
    empty[2] = 1;  // the last (and only) datagram
    empty[4] = 1;
    EXPECT_EQ(growing.Take(empty.data(), empty.size(), own, ownCapacity, true), 0);
    // The receiver now has to provide the buffer, which the empty frame left absent; 2,500 is
    // returned with the last piece.
    for (size_t k = 0; k < b.size(); ++k)
        EXPECT_EQ(growing.Take(b[k].data(), b[k].size(), own, ownCapacity, true), k + 1 == b.size() ? 2500 : 0);
}

// Any datagram of a frame may announce a total over the limit, not only the
// first: none of them may size the growing buffer, and the frame is dropped.
TEST(MulticastReassembly, EveryDatagramsTotalIsBoundedBeforeItSizesTheBuffer) {
    struct Row {
        const char* what;
        size_t datagram;  // which of the frame's three carries the bad total
        uint32_t total;
    };
    // The rows take the smallest excess, a total that would be negative as a signed 32-bit number,
    // and an excess that comes only once the buffer already exists.
    const Row rows[] = {
        {"second just over the limit", 1, uint32_t(kMaxFrameSize + 1)},
        {"second far over the limit", 1, 0xF0000000u},
        {"last over the limit", 2, uint32_t(kMaxFrameSize) + 4096},
    };
    std::vector<uint8_t> frameB(2500, 0xBB);
    const auto b = Datagrams(frameB, 1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new receiver and a null buffer for each row, so that the capacity measured below comes
        // from this row's datagrams alone.
        CMultiCastVideoStream20 growing;
        uint8_t* own = nullptr;
        size_t ownCapacity = 0;
        auto bad = Datagrams(frameB, 1000);
        std::memcpy(&bad[row.datagram][12], &row.total, 4);
        // The datagram with the bad total ends the frame, and the honest ones around it must not
        // bring it to completion.
        for (auto& x : bad) EXPECT_EQ(growing.Take(x.data(), x.size(), own, ownCapacity, true), 0);
        EXPECT_LE(ownCapacity, 262144u);  // sized by the honest datagrams alone
        // The next frame still comes whole.
        for (size_t k = 0; k < b.size(); ++k)
            EXPECT_EQ(growing.Take(b[k].data(), b[k].size(), own, ownCapacity, true), k + 1 == b.size() ? 2500 : 0);
        // Ends the test here on a null buffer, which the next line would read from.
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own[2499], 0xBB);
    }
}

TEST(MulticastReassembly, Version10FramesCarryTheProbedLayer) {
    LinkLostFlag lost{false};
    CMultiCastVideoStream10 receiver(lost);
    // The size includes the 16-byte sub-header that stands before the picture proper.
    std::vector<uint8_t> picture(5000, 0x11);
    // The MPEG-4 start code of a picture (VOP); the top two bits of the byte after it give the
    // coding type, 00 for an intra picture, and 01, as in 0x40 below, for a predicted one.
    const uint8_t iVop[5] = {0, 0, 1, 0xB6, 0x00};
    std::memcpy(&picture[16], iVop, 5);
    // The time lies in every other byte of the sub-header, lowest byte first: 44, 33, 22, 11 from
    // bytes 5, 7, 9 and 11 give 0x11223344. Byte 13 is the zone.
    picture[5] = 0x44, picture[7] = 0x33, picture[9] = 0x22, picture[11] = 0x11, picture[13] = 20;
    std::vector<uint8_t> buffer(8000);
    // A key picture loses its 16-byte sub-header and gains a 44-byte frame header and a 31-byte
    // prefix: 5000 - 16 + 44 + 31 = 5059.
    EXPECT_EQ(receiver.BuildFrame(picture.data(), picture.size(), buffer.data(), buffer.size()), 5059);
    const auto* header = reinterpret_cast<FrameHeader*>(buffer.data());
    // The length field leaves out the first 12 bytes of the frame header.
    EXPECT_EQ(header->length, 5059u - 12);
    EXPECT_EQ(header->Time, 0x11223344u);
    EXPECT_EQ(header->zone, 20);
    EXPECT_EQ(std::memcmp(buffer.data() + 44, KeyFramePrefix(0, 0), 31), 0);
    // The picture starts at 44 + 31 = 75, so the last byte of its start code is at 78.
    EXPECT_EQ(buffer[75], 0);  // the picture without its sub-header
    EXPECT_EQ(buffer[78], 0xB6);
    std::vector<uint8_t> predicted(3000, 0x22);
    const uint8_t pVop[5] = {0, 0, 1, 0xB6, 0x40};
    std::memcpy(&predicted[16], pVop, 5);
    // A predicted picture gets no prefix and keeps its sub-header: 3000 + 44 = 3044. Whoever
    // writes such frames to a file has to skip 16 bytes more than the frame header.
    EXPECT_EQ(receiver.BuildFrame(predicted.data(), predicted.size(), buffer.data(), buffer.size()), 3044);
    // The header pointer looks into the buffer, so this reads the new frame. Its own sub-header
    // bytes would have given 0x22222222.
    EXPECT_EQ(header->Time, 0x11223344u);  // kept from the key frame
    // The picture alone would fit into 3,000 bytes, but not together with the frame header.
    EXPECT_EQ(receiver.BuildFrame(predicted.data(), predicted.size(), buffer.data(), 3000), -3);
    EXPECT_EQ(receiver.BuildFrame(predicted.data(), 10, buffer.data(), buffer.size()), 0);  // no sub-header
    // No start code of a picture anywhere in it, which is told apart from a datagram too short for
    // the sub-header by -1 instead of 0.
    std::vector<uint8_t> none(300, 0x33);
    EXPECT_EQ(receiver.BuildFrame(none.data(), none.size(), buffer.data(), buffer.size()), -1);
}

TEST(MulticastAdapters, AnswerParseAndCommandsWithoutALink) {
    VideoConfig config{};
    const char* answer = "VIDEO_BITRATE='3M'\nVIDEO_RESOLUTION='N640x360'\nVIDEO_FPS_NUM='15'\n";
    // The config starts zeroed, so the resolution 3 below is written by the parser for a name it
    // does not know, not left over.
    ParseMulticastVideoConfigAnswer(answer, std::strlen(answer), config);
    EXPECT_EQ(config.bitRate, 12);
    EXPECT_EQ(config.resolution, 3);  // not a name of the multicast cameras
    EXPECT_EQ(config.standard, 1);
    EXPECT_EQ(config.frameRate, 15);
    // The same config is filled again, now with a known name, and the 3 from before must give way.
    answer = "VIDEO_RESOLUTION='P352x288'";
    ParseMulticastVideoConfigAnswer(answer, std::strlen(answer), config);
    EXPECT_EQ(config.resolution, 4);
    // The first argument chooses the protocol version and the second the media type: 2 and 6 are
    // the multicast ones, and version 1 gives the other adapter class below.
    std::unique_ptr<CBasADPObject> adapter(CreateAdapter(2, 2, 0));
    ASSERT_NE(dynamic_cast<CMCST20ADP*>(adapter.get()), nullptr);
    EXPECT_TRUE(adapter->XStartStreaming());  // before any connect
    int32_t value = 5;
    CommandRecord command{0xA0000051u, &value, 4, nullptr, 0};
    // Starting works without a connection, but a command needs the control link, so here it fails.
    EXPECT_FALSE(adapter->XSendCommand(&command));
    std::unique_ptr<CBasADPObject> v1(CreateAdapter(1, 6, 0));
    EXPECT_NE(dynamic_cast<CMCST10ADP*>(v1.get()), nullptr);
}

// ---- in a network namespace ------------------------------------------------

bool InNamespace() { return std::getenv("DORIVAN_IN_NETNS") != nullptr; }

// Runs this test again inside a new user and network namespace; false (with
// the reason) when namespaces are refused here.
bool RunInNamespace(std::string* why) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    char self[4096] = {};
    // readlink writes no closing NUL, so the length is kept and the path is later built from it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        *why = "no /proc/self/exe";
        return false;
    }
    // The probe prints nothing when it works; any output is taken as a refusal, and the test is
    // skipped instead of failing.
    if (Shell("unshare -rn true") != "") {
        *why = "network namespaces are refused here (unshare -rn)";
        return false;
    }
    // Suite and name select just the running test for the inner run.
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    // The variable tells the inner run that it is inside, which stops it from starting yet
    // another. A new network namespace has its loopback down and no routes, so both are set up
    // first. The program's path is passed to sh as $0.
    std::string out = Shell("DORIVAN_IN_NETNS=1 unshare -rn sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo "
                          "&& exec \"$0\" --gtest_filter=" + filter + "' " + std::string(self, size_t(n)));
    // The verdict is read from the inner run's own summary. A failure is reported here with the
    // whole inner output, and the result stays true, since the test did run.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return true;
}

// A macro because it has to leave the test body itself, by the skip or the return. It belongs
// first in a test: outside the namespace nothing after it runs, inside it does nothing.
#define RUN_IN_NAMESPACE()                                   \
    if (!InNamespace()) {                                    \
        std::string why;                                     \
        if (!RunInNamespace(&why)) GTEST_SKIP() << why;      \
        return;                                              \
    }

uint16_t FreeUdpPort() {
    // Port 0 lets the system choose. The probe is gone once the function returns, so the number
    // was free when asked, not reserved.
    platform::UdpSocket probe;
    probe.Open(0);
    return probe.LocalPort();
}

MediaConfig MulticastConfig(int type, const char* group, uint16_t port) {
    MediaConfig config{};
    config.mediaType = type;
    // The host matters for multicast too: frames are taken only from this address, so the senders
    // below bind to it.
    std::strcpy(config.host, "127.0.0.1");
    std::strcpy(config.multicastGroup, group);
    config.multicastPort = port;
    config.connectTimeout = 2;
    return config;
}

void SendAll(platform::UdpSocket& sender, const std::vector<std::vector<uint8_t>>& datagrams, const char* group,
             uint16_t port) {
    platform::UdpPeer to;
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(to.Set(group, port));
    for (const auto& d : datagrams) {
        ASSERT_TRUE(sender.SendTo(d.data(), d.size(), to));
        // A short pause after each datagram, as UDP drops what a full receive buffer cannot hold.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

TEST(MulticastNamespace, TwoGroupsOnOnePortKeepTheirOwnFrames) {
    RUN_IN_NAMESPACE();
    std::string folder = enginetest::MakeTempFolder();
    // With -v error ffmpeg is silent unless something fails, so empty output is the success check
    // here and in the decoding checks below.
    ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 4 -c:v mjpeg -f mjpeg " +
                  folder + "/clip.mjpeg"),
              "");
    // The inserted delimiters give each picture a fixed first pattern, on which the stream is cut
    // below; without B-frames the pictures also stand in display order.
    ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -frames:v 6 -c:v libx264 -g 3 "
                  "-bf 0 -pix_fmt yuv420p -bsf:v h264_metadata=aud=insert -f h264 " + folder + "/clip.h264"),
              "");
    auto jpegs = SplitAt(ReadBytes(folder + "/clip.mjpeg"), {0xFF, 0xD8, 0xFF});
    auto units = SplitAt(ReadBytes(folder + "/clip.h264"), {0, 0, 0, 1, 0x09});
    // One piece per picture, which the frame numbering and the expected times below rely on.
    ASSERT_EQ(jpegs.size(), 4u);
    ASSERT_EQ(units.size(), 6u);

    const uint16_t port = FreeUdpPort();
    std::unique_ptr<CBasADPObject> one(CreateAdapter(2, 2, 0)), two(CreateAdapter(2, 2, 0));
    MediaConfig c1 = MulticastConfig(2, "239.255.7.1", port), c2 = MulticastConfig(2, "239.255.7.2", port);
    one->XSetMediaConfig4(&c1);
    two->XSetMediaConfig4(&c2);
    // Both must have joined their groups before anything is sent, since datagrams sent earlier
    // would be lost.
    ASSERT_TRUE(one->XConnect());
    ASSERT_TRUE(two->XConnect());

    platform::UdpSocket sender, stranger;
    ASSERT_TRUE(sender.Open(0, "127.0.0.1"));
    ASSERT_TRUE(stranger.Open(0, "127.0.0.2"));
    // Another host's frame on the group is never taken.
    SendAll(stranger, Datagrams(Wrap(kFrameJpeg, jpegs[0], 1), 1400), "239.255.7.1", port);
    for (size_t k = 0; k < jpegs.size(); ++k) {
        // The time stamps tell the frames apart afterwards: 1 is the stranger's, 100 to 103 are
        // the first group's and 200 to 205 the second's.
        auto d = Datagrams(Wrap(kFrameJpeg, jpegs[k], uint32_t(100 + k)), 1400);
        if (k == 1) d.erase(d.begin() + 1);  // a lost datagram drops this frame
        SendAll(sender, d, "239.255.7.1", port);
    }
    for (size_t k = 0; k < units.size(); ++k) {
        // Six bytes go: the four-byte start code, the type byte 9 and the delimiter's one byte of
        // content.
        std::vector<uint8_t> unit(units[k].begin() + 6, units[k].end());  // without the delimiter
        SendAll(sender, Datagrams(Wrap(kFrameH264, unit, uint32_t(200 + k)), 1400), "239.255.7.2", port);
    }

    std::ofstream jpegOut(folder + "/one.mjpeg", std::ios::binary), h264Out(folder + "/two.h264", std::ios::binary);
    std::vector<uint32_t> times;
    for (int i = 0; i < 3; ++i) {
        int type = 0;
        // This call hands out a pointer to the frame instead of filling a buffer of the caller's,
        // so the frame is checked and written out before the next one is asked for.
        FrameHeader* frame = nullptr;
        int capacity = 0;
        int length = one->XGetNextFrame2(&type, &frame, &capacity);
        ASSERT_GT(length, 44);
        EXPECT_EQ(type, kFrameJpeg);
        times.push_back(frame->Time);
        jpegOut.write(reinterpret_cast<char*>(frame) + 44, length - 44);
    }
    // 101 is missing because of its lost datagram, the stranger's 1 never came through, and
    // nothing of the other group on the same port is among them.
    EXPECT_EQ(times, (std::vector<uint32_t>{100, 102, 103}));
    std::vector<uint8_t> buffer(1 << 20);
    for (int i = 0; i < 6; ++i) {
        int type = 0;
        int length = two->XGetNextFrame(&type, buffer.data(), int(buffer.size()));
        ASSERT_GT(length, 44);
        EXPECT_EQ(type, kFrameH264);
        EXPECT_EQ(reinterpret_cast<FrameHeader*>(buffer.data())->Time, uint32_t(200 + i));
        h264Out.write(reinterpret_cast<char*>(buffer.data()) + 44, length - 44);
    }
    // Closing writes out what is still buffered, before ffmpeg opens the files.
    jpegOut.close();
    h264Out.close();
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + folder + "/one.mjpeg -f null -"), "");
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + folder + "/two.h264 -f null -"), "");
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + folder + "/one.mjpeg"),
              "320,240\n");
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + folder + "/two.h264"),
              "352,288\n");
    one->XStopStreaming();
    EXPECT_EQ(one->XGetNextFrame2(nullptr, nullptr, nullptr), -1);
    // A stop from another thread ends a read waiting for datagrams at once.
    std::atomic<int> waiting{1};
    std::thread reader([&] { waiting = two->XGetNextFrame2(nullptr, nullptr, nullptr); });
    // Gives the reader time to get into its wait, so that the stop has something to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    two->XStopStreaming();
    reader.join();
    EXPECT_EQ(waiting.load(), -1);  // woken: a wait that ran out would give -2
    enginetest::RemoveFolder(folder);
}

TEST(MulticastNamespace, Version10StreamIsProbedAndDecodes) {
    RUN_IN_NAMESPACE();
    std::string folder = enginetest::MakeTempFolder();
    // Twelve pictures with a key picture every six make two groups, which the count of headers
    // below checks.
    ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=352x288:rate=25000/1001 -frames:v 12 "
                  "-c:v mpeg4 -g 6 -bf 0 -f m4v " + folder + "/clip.m4v"),
              "");
    // Pictures as a 1.0 camera sends them: GOV + VOP for key frames.
    auto data = ReadBytes(folder + "/clip.m4v");
    std::vector<std::vector<uint8_t>> pictures;
    for (auto& piece : SplitAt(data, {0, 0, 1, 0xB6})) {
        // The coding type is read from the fifth byte later on, so shorter pieces are of no use.
        if (piece.size() < 5) continue;
        pictures.push_back(piece);
    }
    // Key frames take the group-of-VOP header that stood before them.
    std::vector<size_t> govs;
    // Cutting at the picture start codes leaves each group header at the tail of the picture
    // before it, so the headers are looked up in the whole stream.
    for (size_t i = 0; i + 4 <= data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB3) govs.push_back(i);
    ASSERT_EQ(govs.size(), 2u);
    std::vector<std::vector<uint8_t>> frames;
    size_t gov = 0;
    for (auto& p : pictures) {
        // The sub-header that BuildFrame reads: byte 5 is the lowest byte of the time, here the
        // frame's number, and byte 13 the zone.
        std::vector<uint8_t> sub(16, 0);
        sub[5] = uint8_t(frames.size());
        sub[13] = 13;
        std::vector<uint8_t> vop(p.begin(), p.end());
        // Cut anything after the VOP that belongs to the next key frame's headers.
        for (size_t i = 4; i + 4 <= vop.size(); ++i)
            if (vop[i] == 0 && vop[i + 1] == 0 && vop[i + 2] == 1 && vop[i + 3] != 0xB6) {
                // For example, the sixth picture's piece ends with the group header of the
                // seventh; it is cut off here and put before the seventh below.
                vop.resize(i);
                break;
            }
        // Coding type 0 is a key picture, and these take the group headers in the order in which
        // they were found.
        if ((p[4] >> 6) == 0 && gov < govs.size()) {
            // The header runs up to the next start code. One always follows, as a group header is
            // followed by its picture.
            size_t end = govs[gov] + 4;
            while (!(data[end] == 0 && data[end + 1] == 0 && data[end + 2] == 1)) ++end;
            vop.insert(vop.begin(), data.begin() + long(govs[gov]), data.begin() + long(end));
            ++gov;
        }
        sub.insert(sub.end(), vop.begin(), vop.end());
        frames.push_back(sub);
    }
    ASSERT_EQ(frames.size(), 12u);

    const uint16_t port = FreeUdpPort();
    std::atomic<bool> sending{true};
    // The camera repeats the clip from before the connect, because the adapter learns the
    // picture's size and rate from the datagrams that arrive.
    std::thread camera([&] {
        platform::UdpSocket sender;
        sender.Open(0, "127.0.0.1");
        platform::UdpPeer to;
        to.Set("239.255.9.9", port);
        while (sending.load())
            for (auto& f : frames) {
                // Bytes 6 and 7 of each datagram, 0x14 and 25, are where the resolution 4 and the
                // frame rate 25 expected below come from.
                for (auto& d : Datagrams(f, 1000, 0x14, 25)) sender.SendTo(d.data(), d.size(), to);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
    });
    std::unique_ptr<CBasADPObject> adapter(CreateAdapter(1, 2, 0));
    MediaConfig config = MulticastConfig(2, "239.255.9.9", port);
    adapter->XSetMediaConfig4(&config);
    bool connected = adapter->XConnect();
    EXPECT_TRUE(connected);
    VideoConfig video{};
    adapter->XGetVideoConfig(&video);
    EXPECT_EQ(video.resolution, 4);
    EXPECT_EQ(video.frameRate, 25);
    EXPECT_TRUE(adapter->XStartStreaming());
    std::vector<uint8_t> buffer(1 << 20);
    // The reading joins the endless clip at some point of it, so it has to begin with a key
    // picture to be decodable. After a failed connect the -1 fails the next check.
    int length = connected ? adapter->XGetNextIFrame(buffer.data(), int(buffer.size())) : -1;
    ASSERT_GT(length, 80);
    std::ofstream out(folder + "/received.m4v", std::ios::binary);
    for (int i = 0; i < 12 && length > 0; ++i) {
        bool key = IsTcp10KeyFrame(buffer.data(), length);
        // A key picture keeps its 31-byte prefix, which the decoder needs, and has lost its
        // sub-header already; a predicted one still carries the 16 bytes, and they must not get
        // into the file.
        out.write(reinterpret_cast<char*>(buffer.data()) + 44 + (key ? 0 : 16), length - 44 - (key ? 0 : 16));
        length = adapter->XGetNextFrame(nullptr, buffer.data(), int(buffer.size()));
    }
    // The thread uses the frames and the flag by reference, so it is stopped and joined while they
    // still exist.
    sending = false;
    camera.join();
    out.close();
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + folder + "/received.m4v -f null -"), "");
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + folder + "/received.m4v"),
              "352,288\n");
    enginetest::RemoveFolder(folder);
}

TEST(MulticastNamespace, Version10WithControlLinkCarriesItsStatus) {
    RUN_IN_NAMESPACE();
    std::string folder = enginetest::MakeTempFolder();
    std::string log = folder + "/camera.log";
    enginetest::PeerProcess camera;
    ASSERT_TRUE(camera.Start(enginetest::PeerScript("fake_tcp10_camera.py"), log + " --notices 1000E:01", 4));
    // A key picture and a predicted one, each with its sub-header.
    std::vector<uint8_t> key(400, 0x5A), predicted(300, 0x6B);
    const uint8_t iVop[5] = {0, 0, 1, 0xB6, 0x00}, pVop[5] = {0, 0, 1, 0xB6, 0x40};
    const uint8_t gov[4] = {0, 0, 1, 0xB3};
    // The key picture opens with a group header at 16, right after the sub-header, and its start
    // code follows at 24; the predicted one has its start code at 16.
    std::memcpy(&key[16], gov, 4);
    std::memcpy(&key[24], iVop, 5);
    std::memcpy(&predicted[16], pVop, 5);
    // Clears the filler from the sub-headers, so that the time is just the 0x10 set below.
    std::memset(key.data(), 0, 16);
    std::memset(predicted.data(), 0, 16);
    key[5] = 0x10;
    const uint16_t port = FreeUdpPort();
    std::atomic<bool> sending{true};
    // Sends both pictures over and over until the end, so that each read below has something to
    // receive.
    std::thread sender([&] {
        platform::UdpSocket socket;
        socket.Open(0, "127.0.0.1");
        platform::UdpPeer to;
        to.Set("239.255.5.5", port);
        while (sending.load()) {
            for (const auto* picture : {&key, &predicted})
                for (auto& d : Datagrams(*picture, 128, 0x03, 25)) socket.SendTo(d.data(), d.size(), to);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::unique_ptr<CBasADPObject> adapter(CreateAdapter(1, 6, 0));
    // Type 6 is multicast with a control link beside it, which is why user, password and the
    // camera's ports are filled in.
    MediaConfig config = MulticastConfig(6, "239.255.5.5", port);
    std::strcpy(config.user, "admin");
    std::strcpy(config.password, "secret");
    config.loginPort = camera.Number(0);
    config.controlPort = camera.Number(1);
    config.httpPort = camera.Number(3);
    adapter->XSetMediaConfig4(&config);
    EXPECT_TRUE(adapter->XConnect());
    EXPECT_TRUE(adapter->XStartStreaming());
    EXPECT_TRUE(enginetest::WaitForText(log, "CONTROL 34 "));
    std::vector<uint8_t> buffer(1 << 20);
    int length = adapter->XGetNextIFrame(buffer.data(), int(buffer.size()));
    // 400 bytes less the 16 of the sub-header, plus 44 of frame header and 31 of prefix.
    ASSERT_EQ(length, 400 + 59);
    const auto* header = reinterpret_cast<FrameHeader*>(buffer.data());
    EXPECT_EQ(header->Time, 0x10u);
    EXPECT_EQ(header->Resolution, 3);
    // The 3 and the 25 come from bytes 6 and 7 of the datagrams.
    EXPECT_EQ(std::memcmp(buffer.data() + 44, KeyFramePrefix(3, 25), 31), 0);
    // The notice crosses the control link on its own thread and the motion
    // byte is cleared every few reads, so look at every picture, predicted
    // ones too: a lost datagram can put the notice in front of either kind.
    bool motionSeen = header->source18 == 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!motionSeen && std::chrono::steady_clock::now() < deadline) {
        // Each read fills the same buffer, so the header pointer shows the newest picture.
        length = adapter->XGetNextFrame(nullptr, buffer.data(), int(buffer.size()));
        // A key picture has 459 bytes and a predicted one, which keeps its sub-header, 344. A
        // frame mixed from two pictures would have neither size.
        ASSERT_TRUE(length == 400 + 59 || length == 300 + 44) << length;
        // Holds for predicted pictures as well, although their own sub-header is zero: they carry
        // the key picture's time.
        EXPECT_EQ(header->Time, 0x10u);
        motionSeen = header->source18 == 1;
    }
    EXPECT_TRUE(motionSeen);
    // The datagrams still flow during the disconnect; the sender is stopped only afterwards.
    adapter->XDisconnect();
    EXPECT_TRUE(enginetest::WaitForText(log, "CONTROL 18 "));
    sending = false;
    sender.join();
    enginetest::RemoveFolder(folder);
}

TEST(MulticastNamespace, Version20WithControlLinkPassesNoticesOn) {
    RUN_IN_NAMESPACE();
    std::string folder = enginetest::MakeTempFolder();
    std::string log = folder + "/camera.log";
    enginetest::PeerProcess camera;
    ASSERT_TRUE(camera.Start(enginetest::PeerScript("fake_tcp20_camera.py"), "--log " + log, 2));
    std::unique_ptr<CBasADPObject> adapter(CreateAdapter(2, 6, 0));
    // No datagram is sent in this test; the group is joined, but all that is checked passes over
    // the control link.
    MediaConfig config = MulticastConfig(6, "239.255.3.3", FreeUdpPort());
    config.controlPort = camera.Number(0);
    std::strcpy(config.user, "admin");
    // The callback is a plain function, so the object travels as its user pointer. The flag is
    // atomic because the callback may run on another thread than the loop that polls it.
    struct Seen {
        std::atomic<bool> hello{false};
        static void Callback(void* user, const void* data, int length) {
            // The length is checked first, as the comparison looks at the last five bytes and
            // would otherwise start before the data. What stands in front of the text does not
            // matter.
            if (length >= 5 && std::memcmp(static_cast<const char*>(data) + length - 5, "hello", 5) == 0)
                static_cast<Seen*>(user)->hello = true;
        }
    } seen;
    // Set before the connect, so that a notice sent as soon as the link is up is not missed.
    adapter->XSetControlDataCallBack(&seen, &Seen::Callback);
    adapter->XSetMediaConfig4(&config);
    ASSERT_TRUE(adapter->XConnect());
    EXPECT_TRUE(enginetest::WaitForText(log, "CONTROL_LOGIN user=admin kind=1"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen.hello.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(seen.hello.load());
    adapter->XDisconnect();
    EXPECT_TRUE(enginetest::WaitForText(log, "CONTROL_CMD magic=VEXo cmd=49"));
    enginetest::RemoveFolder(folder);
}

}  // namespace
