// The vendor TCP 2.0 links against a fake camera written from the protocol:
// login fields, stream packets and echoes, buffer growth, time-outs in the
// middle of a packet, refused sessions and the control links.
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/QTCP20/AudioVideoControl20.h"
#include "engine/QTCP20/Tcp20Protocol.h"
#include "engine/QTCP20/VideoControl20.h"
#include "engine/QTCP20/VideoControl_2_0.h"
#include "engine/QTCP20/VideoStreaming_2_0.h"
#include "engine/adapters/base/BasADPObject.h"
#include "platform/fs/Paths.h"
#include "tests/engine/tcp20_peer_util.h"

using namespace engine;
using enginetest::WaitForText;

namespace {

// Gives each test its own temporary folder and a scripted camera that runs as a separate process
// and logs what it receives to camera.log. Tests check two sides: the link's return values and
// states, and the log text showing what reached the camera. WaitForText is used for the log
// because the camera writes it on its own time.
class Tcp20Test : public ::testing::Test {
protected:
    void SetUp() override {
        folder = enginetest::UseTempDorivanFolders();
        ASSERT_FALSE(folder.empty());
        logPath = folder + "/camera.log";
    }

    // The first word scripts the stream port and the second the control port, so a test can break
    // one side and leave the other at "ok". The ASSERT leaves only this helper, not the calling
    // test, which then runs into its own ConnectLink check.
    void StartCamera(const std::string& stream, const std::string& control) {
        ASSERT_TRUE(camera.Start(enginetest::PeerScript("fake_tcp20_camera.py"),
                                 "--log " + logPath + " --stream " + stream + " --control " + control, 2));
    }

    // Channel 2, stream 1 and parameter 7 differ on purpose: the camera logs them by field, so two
    // swapped fields show up in the expected login line.
    LinkConfig Link(int port) {
        LinkConfig link{};
        std::strcpy(link.host, "127.0.0.1");
        link.port = static_cast<uint16_t>(port);
        link.channel = 2;
        link.streamNumber = 1;
        link.connectTimeout = 5;
        link.loginParameter = 7;
        std::strcpy(link.user, "admin");
        std::strcpy(link.password, "secret");
        // Long enough that the ordinary tests see no time-out. The tests of slow packets replace
        // it with 200 ms.
        link.receiveTimeoutMs = 5000;
        return link;
    }
    // The camera has to stop first, since its log lies in the folder that is removed next.
    void TearDown() override {
        camera.Stop();
        enginetest::RemoveFolder(folder);
    }
    int ControlPort() const { return camera.Number(0); }
    int StreamPort() const { return camera.Number(1); }

    std::string folder;
    std::string logPath;
    enginetest::PeerProcess camera;
};

TEST_F(Tcp20Test, StreamLinkLogsInAndReadsPacketsWithEchoAndBufferGrowth) {
    StartCamera("ok", "ok");
    CVideoStreaming_2_0 stream;
    stream.SetLinkConfig(Link(StreamPort()));
    ASSERT_TRUE(stream.ConnectLink());
    EXPECT_EQ(stream.State(), kLinkConnected);
    uint32_t session = 0;
    ASSERT_TRUE(stream.Login(&session));
    EXPECT_EQ(session, 0x1234u);
    EXPECT_EQ(stream.State(), kLinkStreaming);
    EXPECT_TRUE(WaitForText(logPath, "STREAM_LOGIN user=admin channel=2 stream=1 param=7 password=secret zero32=0"));

    uint8_t* buffer = nullptr;
    int capacity = 0;
    // The result counts the whole packet: 12 bytes of prefix, 32 more of header and 100 of
    // payload, 144 in all. Payload therefore starts at offset 44, where the start code and the SPS
    // byte 0x67 are expected below.
    ASSERT_EQ(stream.GetOneFrame2(&buffer, &capacity), 12 + 32 + 100);
    EXPECT_EQ(capacity, 262144);
    EXPECT_EQ(buffer[4], 5);
    EXPECT_EQ(buffer[5], 0xA);  // bytes 5 to 7 passed along
    EXPECT_EQ(std::memcmp(buffer + 44, "\x00\x00\x00\x01\x67", 5), 0);

    // A server packet is handed out and echoed back with type 0.
    ASSERT_EQ(stream.GetOneFrame2(&buffer, &capacity), 12 + 32 + 13);
    EXPECT_EQ(buffer[4], 0x21);
    EXPECT_TRUE(WaitForText(logPath, "ECHO match"));

    // 300000 bytes do not fit the first capacity of 262144, so the buffer doubles to 524288. The
    // last byte is checked to show that the part beyond the old capacity arrived too.
    ASSERT_EQ(stream.GetOneFrame2(&buffer, &capacity), 300000);
    EXPECT_EQ(capacity, 524288);
    // Taken after the growth, as growing may move the buffer. The smaller packet that follows must
    // reuse this address and keep the capacity: the buffer does not shrink.
    uint8_t* grown = buffer;
    EXPECT_EQ(buffer[299999], 'B');
    ASSERT_EQ(stream.GetOneFrame2(&buffer, &capacity), 100000);
    EXPECT_EQ(buffer, grown);
    EXPECT_EQ(capacity, 524288);
    EXPECT_EQ(buffer[99999], 'C');

    // A packet whose length is 0 is the bare prefix.
    ASSERT_EQ(stream.GetOneFrame2(&buffer, &capacity), 12);
    EXPECT_EQ(buffer[4], 4);

    ASSERT_TRUE(stream.Send("ptz", 3));
    EXPECT_TRUE(WaitForText(logPath, "STREAM_CMD magic=VEXo cmd=0x11111111 payload=ptz"));
    // A null payload is accepted when its length is 0. The expected text ends in a newline because
    // "payload=" alone would already match the "payload=ptz" line logged before.
    ASSERT_TRUE(stream.Send(nullptr, 0));
    EXPECT_TRUE(WaitForText(logPath, "STREAM_CMD magic=VEXo cmd=0x11111111 payload=\n"));
    std::vector<uint8_t> tooBig(4097);
    EXPECT_FALSE(stream.Send(tooBig.data(), 4097));
}

TEST_F(Tcp20Test, RefusedStreamLogins) {
    StartCamera("refuse", "ok");
    CVideoStreaming_2_0 refused;
    refused.SetLinkConfig(Link(StreamPort()));
    ASSERT_TRUE(refused.ConnectLink());
    // A value the camera does not send, so finding 99 afterwards proves that a refused login
    // leaves the caller's session untouched.
    uint32_t session = 99;
    EXPECT_FALSE(refused.Login(&session));
    EXPECT_EQ(session, 99u);
    EXPECT_EQ(refused.State(), kLinkRefused);
    EXPECT_EQ(refused.StatusCode(), kStreamLoginRefused);
    // A second login in the refused state is asked in the wrong state.
    EXPECT_FALSE(refused.Login(&session));
    EXPECT_EQ(refused.StatusCode(), kStreamLoginWrongState);

    // Without ConnectLink the login fails with a status of its own, distinct from both a refusal
    // and a wrong state, and a read returns -1.
    CVideoStreaming_2_0 unconnected;
    EXPECT_FALSE(unconnected.Login(&session));
    EXPECT_EQ(unconnected.StatusCode(), kStreamLoginNoConnection);
    uint8_t* buffer = nullptr;
    int capacity = 0;
    EXPECT_EQ(unconnected.GetOneFrame2(&buffer, &capacity), -1);
}

// Session 0 does not count as a session: the login ends with the same status as an open refusal,
// so callers can treat a non-zero session as proof of success.
TEST_F(Tcp20Test, StreamLoginWithSessionZeroIsRefused) {
    StartCamera("session0", "ok");
    CVideoStreaming_2_0 stream;
    stream.SetLinkConfig(Link(StreamPort()));
    ASSERT_TRUE(stream.ConnectLink());
    uint32_t session = 0;
    EXPECT_FALSE(stream.Login(&session));
    EXPECT_EQ(stream.StatusCode(), kStreamLoginRefused);
}

TEST_F(Tcp20Test, TimeOutInsideAPacketKeepsTheLinkAndTheBytes) {
    StartCamera("slow", "ok");
    CVideoStreaming_2_0 stream;
    LinkConfig link = Link(StreamPort());
    // Shorter than the pauses of the "slow" camera, so that reads run out of time in the middle of
    // a packet.
    link.receiveTimeoutMs = 200;
    stream.SetLinkConfig(link);
    ASSERT_TRUE(stream.ConnectLink());
    uint32_t session = 0;
    ASSERT_TRUE(stream.Login(&session));
    uint8_t* buffer = nullptr;
    int capacity = 0;
    int timeOuts = 0;
    int result;
    // A result of -2 means that nothing is complete yet and the call is to be repeated. The bytes
    // already read stay with the link, which resumes where it stopped. The cap of 100 rounds,
    // about 20 seconds at 200 ms, keeps a camera that sends nothing more from hanging the test.
    while ((result = stream.GetOneFrame2(&buffer, &capacity)) == -2) {
        ++timeOuts;
        ASSERT_TRUE(stream.IsConnected());
        ASSERT_LT(timeOuts, 100);
    }
    EXPECT_GE(timeOuts, 2);  // one in the prefix, one in the payload
    ASSERT_EQ(result, 44 + 1000);
    EXPECT_EQ(buffer[4], 5);
    // Offsets 44 to 1043 are the whole payload, so a piece stored at the wrong place after a
    // resumed read would leave a byte that is not 'S'.
    for (int i = 44; i < 1044; ++i) ASSERT_EQ(buffer[i], 'S') << i;
}

TEST_F(Tcp20Test, CopyingReadAlsoSurvivesTimeOuts) {
    StartCamera("slow", "ok");
    CVideoStreaming_2_0 stream;
    LinkConfig link = Link(StreamPort());
    link.receiveTimeoutMs = 200;
    stream.SetLinkConfig(link);
    ASSERT_TRUE(stream.ConnectLink());
    uint32_t session = 0;
    ASSERT_TRUE(stream.Login(&session));
    std::vector<uint8_t> buffer(2000);
    int timeOuts = 0;
    int result;
    // ReadFrame fills the caller's memory, and the same buffer goes in on every round while the
    // packet is being put together. Its 2000 bytes leave room for the 1044 of the packet.
    while ((result = stream.ReadFrame(buffer.data(), static_cast<int>(buffer.size()))) == -2) {
        ++timeOuts;
        ASSERT_TRUE(stream.IsConnected());  // told to poll again: the link stays
        ASSERT_LT(timeOuts, 100);
    }
    ASSERT_EQ(result, 44 + 1000);
    for (int i = 44; i < 1044; ++i) ASSERT_EQ(buffer[i], 'S') << i;
}

TEST_F(Tcp20Test, WrongStartCodeIsLoggedAndTheLinkReadsOn) {
    std::string logFolder = platform::MapDrivePath("C:\\QDKLog");
    // The folder is created before the link meets the bad packet, so that the error file has a
    // place to go.
    ASSERT_TRUE(platform::CreateFolderTree(logFolder));
    StartCamera("badstart", "ok");
    CVideoStreaming_2_0 stream;
    stream.SetLinkConfig(Link(StreamPort()));
    ASSERT_TRUE(stream.ConnectLink());
    uint32_t session = 0;
    ASSERT_TRUE(stream.Login(&session));
    uint8_t* buffer = nullptr;
    int capacity = 0;
    // Here -1 reports one bad packet and the link stays connected, whereas a huge length also
    // gives -1 but closes it. Only IsConnected tells the two apart.
    EXPECT_EQ(stream.GetOneFrame2(&buffer, &capacity), -1);
    EXPECT_TRUE(stream.IsConnected());
    EXPECT_EQ(stream.GetOneFrame2(&buffer, &capacity), 44 + 5);
    EXPECT_EQ(std::memcmp(buffer + 44, "after", 5), 0);

    char name[64];
    // The log file is named after the object's address and its socket number, so the name is built
    // while the link is still open. The longest name, with 16 hex digits and an 11-character int,
    // needs 35 bytes with its terminator and fits in 64.
    std::snprintf(name, sizeof name, "0x%08" PRIxPTR "_%d.txt", reinterpret_cast<uintptr_t>(&stream),
                  stream.SocketNumber());
    // The whole file is compared, so the good packet read after the bad one must not have added a
    // line.
    EXPECT_EQ(enginetest::ReadText(logFolder + "/" + name),
              "ERR.CVideoStreaming_2_0::GetOneFrame2, QTCP20\\VideoStreaming_2_0-349\n");
}

TEST_F(Tcp20Test, HugeAnnouncedLengthIsRefusedBeforeAnyBuffer) {
    StartCamera("huge", "ok");
    CVideoStreaming_2_0 stream;
    stream.SetLinkConfig(Link(StreamPort()));
    ASSERT_TRUE(stream.ConnectLink());
    uint32_t session = 0;
    ASSERT_TRUE(stream.Login(&session));
    uint8_t* buffer = nullptr;
    int capacity = 0;
    // A length that cannot be right ends the link: the read returns -1 and the state goes to
    // closed, with no attempt to find the next packet.
    EXPECT_EQ(stream.GetOneFrame2(&buffer, &capacity), -1);
    EXPECT_FALSE(stream.IsConnected());
    EXPECT_EQ(stream.State(), kLinkClosed);
}

TEST_F(Tcp20Test, CopyingReadDropsAPacketTooBigForTheCaller) {
    StartCamera("ok", "ok");
    CVideoStreaming_2_0 stream;
    stream.SetLinkConfig(Link(StreamPort()));
    ASSERT_TRUE(stream.ConnectLink());
    uint32_t session = 0;
    ASSERT_TRUE(stream.Login(&session));
    std::vector<uint8_t> small(64);
    // The first packet has 144 bytes and the caller offers 64, hence -3. It is still taken off the
    // stream, so the next read starts cleanly at the server packet instead of in the middle of the
    // dropped one.
    EXPECT_EQ(stream.ReadFrame(small.data(), 64), -3);
    std::vector<uint8_t> big(400000);
    EXPECT_EQ(stream.ReadFrame(big.data(), static_cast<int>(big.size())), 44 + 13);  // the server packet
    EXPECT_EQ(big[4], 0x21);
    EXPECT_TRUE(WaitForText(logPath, "ECHO match"));
}

TEST_F(Tcp20Test, PolledControlLinkReadsPacketsAndSendsKeepAliveAndEnd) {
    StartCamera("ok", "ok");
    CVideoControl20 control;
    control.SetLinkConfig(Link(ControlPort()));
    ASSERT_TRUE(control.ConnectLink());
    ASSERT_TRUE(control.Login());
    EXPECT_EQ(control.State(), kLinkLoggedIn);
    // For a control login of kind 1 the value at offset 60 is the channel, here 2.
    EXPECT_TRUE(WaitForText(logPath, "CONTROL_LOGIN user=admin kind=1 value60=2 password=secret"));
    uint8_t* packet = nullptr;
    int capacity = 0;
    // As on the stream link, the result includes the 12-byte prefix: the magic at 0, the
    // little-endian command at 4 and the payload from 12 on.
    ASSERT_EQ(control.ReadPacket(&packet, &capacity), 12 + 5);
    EXPECT_EQ(capacity, 4096);
    EXPECT_EQ(std::memcmp(packet, "VEXo", 4), 0);
    EXPECT_EQ(base::ReadLe32(packet + 4), 0x99u);
    EXPECT_EQ(std::memcmp(packet + 12, "hello", 5), 0);
    control.KeepAlive();
    EXPECT_TRUE(WaitForText(logPath, "CONTROL_CMD magic=VEXo cmd=48 len=0"));
    // The camera logs control payloads in hex, so the single byte 0x30 appears as 30.
    uint8_t output = 0x30;
    ASSERT_TRUE(control.Send(kCmdDigitalOutput, &output, 1));
    EXPECT_TRUE(WaitForText(logPath, "CONTROL_CMD magic=VEXo cmd=50 len=1 payload=30"));
    // Disconnect sends command 49 before it closes the socket, which is why the camera can still
    // log it after the state is already closed.
    control.Disconnect();
    EXPECT_EQ(control.State(), kLinkClosed);
    EXPECT_TRUE(WaitForText(logPath, "CONTROL_CMD magic=VEXo cmd=49 len=0"));
}

TEST_F(Tcp20Test, PolledControlLinkTakes4096ByteAndRefuses4097BytePackets) {
    StartCamera("ok", "big");
    CVideoControl20 control;
    control.SetLinkConfig(Link(ControlPort()));
    ASSERT_TRUE(control.ConnectLink());
    ASSERT_TRUE(control.Login());
    uint8_t* packet = nullptr;
    int capacity = 0;
    // The limit of 4096 covers prefix and payload together, so the largest payload is 4084 bytes.
    // One byte more fails the read and closes the link.
    ASSERT_EQ(control.ReadPacket(&packet, &capacity), 4096);
    EXPECT_EQ(base::ReadLe32(packet + 4), 0x77u);
    EXPECT_EQ(control.ReadPacket(&packet, &capacity), -1);
    EXPECT_FALSE(control.IsConnected());
    EXPECT_EQ(control.State(), kLinkClosed);
}

TEST_F(Tcp20Test, ControlLoginRefusedAndWrongStates) {
    StartCamera("ok", "refuse");
    CVideoControl20 control;
    // The order walks through the three failures: no connection yet, refused by the camera, then
    // asked again in the refused state. The status of a refusal is shared with a failed connect,
    // so the state kLinkRefused is what tells them apart.
    EXPECT_FALSE(control.Login());
    EXPECT_EQ(control.StatusCode(), kControlLoginNoConnection);
    control.SetLinkConfig(Link(ControlPort()));
    ASSERT_TRUE(control.ConnectLink());
    EXPECT_FALSE(control.Login());
    EXPECT_EQ(control.State(), kLinkRefused);
    EXPECT_EQ(control.StatusCode(), kControlConnectOrLoginFailed);
    EXPECT_FALSE(control.Login());
    EXPECT_EQ(control.StatusCode(), kControlLoginWrongState);
}

TEST_F(Tcp20Test, AudioControlLinkLogsInWithKindTwoAndTheStreamNumber) {
    StartCamera("ok", "ok");
    CAudioVideoControl20 audio;
    LinkConfig link = Link(ControlPort());
    // Set to 3 so that it differs from the channel, 2. The logged value60=3 then proves that the
    // audio link sends its stream number where the control link sends the channel.
    link.streamNumber = 3;
    audio.SetLinkConfig(link);
    ASSERT_TRUE(audio.ConnectLink());
    ASSERT_TRUE(audio.Login());
    EXPECT_TRUE(WaitForText(logPath, "CONTROL_LOGIN user=admin kind=2 value60=3 password=secret"));
    uint8_t samples[3] = {1, 2, 3};
    ASSERT_TRUE(audio.Send(kCmdAudioToDevice, samples, 3));
    EXPECT_TRUE(WaitForText(logPath, "CONTROL_CMD magic=VEXo cmd=55 len=3 payload=010203"));
    audio.Disconnect();
    EXPECT_TRUE(WaitForText(logPath, "cmd=49"));
}

// Collects what the threaded link hands over. The callback runs on the link's thread while the
// test looks on from its own, so the lock guards every access to packets. It copies the bytes,
// which lets the test examine them after the callback has returned.
struct CallbackLog {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> packets;
    static void Receive(void* user, const void* data, int length) {
        auto* self = static_cast<CallbackLog*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        const auto* bytes = static_cast<const uint8_t*>(data);
        self->packets.emplace_back(bytes, bytes + length);
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return packets.size();
    }
    size_t Notices() {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        // A notice is the bare 4-byte code, while a real packet has at least its 8 bytes of
        // command and length. Testing the size first also keeps ReadLe32 from reading past a
        // shorter entry.
        for (auto& p : packets) n += p.size() == 4 && base::ReadLe32(p.data()) == kControlLinkDropped;
        return n;
    }
};

// Polls every 20 ms for up to 15 seconds and returns false when time runs out. No lock is held
// while the condition runs, so the condition may take one itself, as Count and Notices do.
bool WaitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST_F(Tcp20Test, ThreadedControlLinkHandsPacketsToTheCallback) {
    StartCamera("ok", "ok");
    // Declared before the link so that it is destroyed after it: the link's thread holds a pointer
    // to this object.
    CallbackLog received;
    {
        CVideoControl_2_0 control;
        control.SetLinkConfig(Link(ControlPort()));
        control.SetCallback(&received, &CallbackLog::Receive);
        ASSERT_TRUE(control.ConnectLink());
        ASSERT_TRUE(control.LoginAndStart());
        EXPECT_TRUE(WaitForText(logPath, "CONTROL_LOGIN user=admin kind=1 value60=2"));
        EXPECT_TRUE(WaitForText(logPath, "cmd=51 len=0"));
        EXPECT_TRUE(WaitForText(logPath, "cmd=48 len=0"));
        ASSERT_TRUE(WaitFor([&] { return received.Count() >= 1; }));
        {
            // Held for as long as the reference is used, because another packet arriving on the
            // link's thread could make the vector move its elements.
            std::lock_guard<std::mutex> guard(received.lock);
            const auto& packet = received.packets[0];
            // The callback gets the packet without its 4-byte magic: 12 - 4 = 8 bytes of prefix
            // remain, with the command at 0 and the payload at 8.
            ASSERT_EQ(packet.size(), 8u + 5u);  // from the command word on
            EXPECT_EQ(base::ReadLe32(packet.data()), 0x99u);
            EXPECT_EQ(std::memcmp(packet.data() + 8, "hello", 5), 0);
        }
        EXPECT_EQ(control.State(), kLinkStreaming);
        // A second login while the thread exists fails with the socket status.
        EXPECT_FALSE(control.LoginAndStart());
        EXPECT_EQ(control.StatusCode(), kControlSocketError);
        control.Disconnect();
        EXPECT_TRUE(WaitForText(logPath, "cmd=49 len=0"));
        EXPECT_FALSE(control.Running());
    }
}

TEST_F(Tcp20Test, ThreadedControlLinkReportsTheCamerasCloseOnce) {
    StartCamera("ok", "close");
    CallbackLog received;
    CVideoControl_2_0 control;
    control.SetLinkConfig(Link(ControlPort()));
    control.SetCallback(&received, &CallbackLog::Receive);
    ASSERT_TRUE(control.ConnectLink());
    ASSERT_TRUE(control.LoginAndStart());
    ASSERT_TRUE(WaitFor([&] { return received.Notices() == 1; }));
    // The notice can arrive while the thread is still winding down, so either sign of the end is
    // enough. It fails only if the thread runs and the link still counts as connected.
    EXPECT_FALSE(control.Running() && control.IsConnected());
    // Closing a link that the camera has already dropped must not produce a second notice, so the
    // counts are taken again after this call.
    control.Disconnect();
    EXPECT_EQ(received.Notices(), 1u);
    EXPECT_EQ(received.Count(), 2u);  // "bye", then the notice
}

TEST_F(Tcp20Test, ConnectFailuresSetTheLinkStatus) {
    StartCamera("ok", "ok");
    CVideoStreaming_2_0 stream;
    LinkConfig link = Link(camera.Number(3));  // never accepts, answers no connect
    // Shortened from 5, since both connects below have to wait out the full time.
    link.connectTimeout = 1;
    stream.SetLinkConfig(link);
    EXPECT_FALSE(stream.ConnectLink());
    EXPECT_EQ(stream.StatusCode(), kStreamConnectFailed);
    EXPECT_EQ(stream.State(), kLinkClosed);

    CVideoControl_2_0 control;
    control.SetLinkConfig(link);
    EXPECT_FALSE(control.ConnectLink());
    EXPECT_EQ(control.StatusCode(), kControlConnectOrLoginFailed);
}

// Only the threaded control link bounds its sends (10 s); a camera that stops
// reading then ends its link instead of holding the owner's thread.
TEST_F(Tcp20Test, ThreadedControlLinkSendsWithATimeOut) {
    StartCamera("ok", "ok");
    CVideoControl_2_0 threaded;
    threaded.SetLinkConfig(Link(ControlPort()));
    ASSERT_TRUE(threaded.ConnectLink());
    // The two limits are independent: 10000 ms is the link's own value for sending, while 5000 ms
    // for receiving comes from the configuration.
    EXPECT_EQ(threaded.SendTimeout(), 10000u);
    EXPECT_EQ(threaded.ReceiveTimeout(), 5000u);
    threaded.Disconnect();

    CVideoControl20 polled;
    polled.SetLinkConfig(Link(ControlPort()));
    ASSERT_TRUE(polled.ConnectLink());
    EXPECT_EQ(polled.SendTimeout(), 0u);
    polled.Disconnect();
}

TEST(Tcp20Protocol, LoginBlocksCutTheUserTo32Bytes) {
    LinkConfig link{};
    // 63 characters leave the terminator in place, so the cut at 32 comes from the block's field
    // and not from the length of the name.
    std::memset(link.user, 'u', 63);
    std::memset(link.password, 'p', 64);  // a full field without terminator
    link.channel = 3;
    // Two different bytes in each value show the byte order: 0x0102 must appear as 02 at offset 60
    // and 01 at 61.
    link.streamNumber = 0x0102;
    link.loginParameter = 0x0304;
    uint8_t block[128];
    BuildStreamLogin(link, block);
    EXPECT_EQ(block[31], 'u');
    EXPECT_EQ(block[32], 0);
    EXPECT_EQ(block[56], 3);
    EXPECT_EQ(block[60], 0x02);
    EXPECT_EQ(block[61], 0x01);
    EXPECT_EQ(block[62], 0x04);
    EXPECT_EQ(block[63], 0x03);
    // The last byte of the block is the 64th password character: a full field is copied whole,
    // without needing a terminator.
    EXPECT_EQ(block[127], 'p');
    // The same block is used again without clearing. Offsets 56 and 62 still hold 3 and 4 from the
    // stream login, so the zeros expected below prove that the builder wipes what it does not set.
    BuildControlLogin(link, kLoginKindControl, link.channel, block);
    EXPECT_EQ(base::ReadLe32(block + 32), 1u);
    EXPECT_EQ(block[56], 0);
    EXPECT_EQ(block[60], 3);
    EXPECT_EQ(block[62], 0);
}

}  // namespace
