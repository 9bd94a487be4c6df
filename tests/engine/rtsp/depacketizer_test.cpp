// The depacketizers and the track receiver fed with packets made here: an
// H.264 stream from ffmpeg cut into single NAL units, STAP-A and FU-A must
// come out picture by picture as it went in; JPEG headers are rebuilt as
// RFC 2435 says; lost, reordered and foreign packets cost what they should.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/FrameBin.h"
#include "engine/bitstream/FrameHelpers.h"
#include "engine/rtsp/JpegDepacketizer.h"
#include "engine/rtsp/Rtcp.h"
#include "engine/rtsp/RtpTrackReceiver.h"
#include "tests/support/RunCommand.h"

namespace {

using namespace engine;

// Feeds RTP packets to a track receiver and compares the frames that come out with what went in.
// For H.264, Clip has ffmpeg make a stream and returns its pictures as lists of NAL units,
// Packetizer cuts these into packets, and the receiver puts finished frames into a bin that Drain
// empties into a Fed. Expected builds the wanted bytes from the same NAL units. The JPEG and audio
// tests write their payloads by hand, and the last test checks RTCP packets without a receiver.
// The receiver is configured before its first packet.
std::string Run(const std::string& command) { return testing_support::RunCommand(command); }

std::vector<std::string> SplitNals(const std::string& annexB) {
    std::vector<std::string> nals;
    size_t at = 0;
    std::vector<size_t> starts;
    // The literal begins with zero bytes, so its length must be given. The three-byte pattern is
    // also found inside a four-byte start code: in 0 0 0 1 0x67 it matches at 1, and the NAL unit
    // starts at 4.
    while ((at = annexB.find(std::string("\0\0\1", 3), at)) != std::string::npos) {
        starts.push_back(at + 3);
        at += 3;
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        // The next start code's three bytes are taken off here. By the standard a NAL unit does
        // not end in a zero byte, so zeros cut off after that are not part of its data.
        size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : annexB.size();
        while (end > starts[i] && annexB[end - 1] == '\0') --end;  // the zero of a 4-byte start code
        nals.push_back(annexB.substr(starts[i], end - starts[i]));
    }
    return nals;
}

struct Packetizer {
    // Tests that announce a first sequence number rely on this start value or set their own.
    uint16_t seq = 1000;
    uint32_t ssrc = 0x11223344;
    std::vector<std::string> packets;

    void Add(const std::string& payload, bool marker, uint32_t ts = 0) {
        std::string p(12, '\0');
        // Version 2 with no padding, extension or contributing sources, so the header is exactly
        // 12 bytes and the payload follows at once.
        p[0] = static_cast<char>(0x80);
        // The marker is the top bit; 96 is the payload type.
        p[1] = static_cast<char>((marker ? 0x80 : 0) | 96);
        p[2] = static_cast<char>(seq >> 8);
        p[3] = static_cast<char>(seq);
        p[4] = static_cast<char>(ts >> 24);
        p[5] = static_cast<char>(ts >> 16);
        p[6] = static_cast<char>(ts >> 8);
        p[7] = static_cast<char>(ts);
        p[8] = static_cast<char>(ssrc >> 24);
        p[9] = static_cast<char>(ssrc >> 16);
        p[10] = static_cast<char>(ssrc >> 8);
        p[11] = static_cast<char>(ssrc);
        packets.push_back(p + payload);
        // Sixteen bits wide, so 65535 is followed by 0, which SequenceWrapsAndAudioIsSwapped uses.
        ++seq;
    }
    // One access unit: parameter sets as STAP-A, big slices as FU-A.
    void AddAccessUnit(const std::vector<std::string>& nals, uint32_t ts) {
        std::string stap;
        std::vector<std::string> rest;
        for (const std::string& nal : nals) {
            // Reads the first byte of each NAL unit, so none may be empty; Clip leaves empty ones
            // out.
            const int type = nal[0] & 0x1F;
            if (type == 7 || type == 8) {
                // Inside a STAP-A each NAL unit is preceded by its size in two bytes, high byte
                // first.
                stap.push_back(static_cast<char>(nal.size() >> 8));
                stap.push_back(static_cast<char>(nal.size()));
                stap += nal;
            } else {
                rest.push_back(nal);
            }
        }
        // 24 is the STAP-A type. The marker stays off, because the picture's slices are still to
        // come.
        if (!stap.empty()) Add(std::string(1, 24) + stap, false, ts);
        for (size_t i = 0; i < rest.size(); ++i) {
            const std::string& nal = rest[i];
            const bool last = i + 1 == rest.size();
            if (nal.size() <= 1200) {
                Add(nal, last, ts);
                continue;
            }
            // Keeps the top three bits of the NAL header and puts the FU-A type in place of its
            // own. For 0x65 the indicator is 0x7C, and the second byte is 0x85 on the first piece,
            // 5 in the middle and 0x45 on the last.
            const char indicator = static_cast<char>((nal[0] & 0xE0) | 28);
            // Begins at 1 because the NAL header is not sent; the receiver rebuilds it from the
            // two FU bytes. 2500 bytes give pieces of 1000, 1000 and 499. Only units above 1200
            // bytes get here, so there are at least two pieces and none is both first and last.
            for (size_t at = 1; at < nal.size(); at += 1000) {
                const bool start = at == 1;
                const bool end = at + 1000 >= nal.size();
                char fu = static_cast<char>(nal[0] & 0x1F);
                if (start) fu = static_cast<char>(fu | 0x80);
                if (end) fu = static_cast<char>(fu | 0x40);
                // The marker belongs on the last piece of the last slice only, as it tells the end
                // of the picture.
                Add(std::string{indicator, fu} + nal.substr(at, 1000), last && end, ts);
            }
        }
    }
};

// The vectors run in step: index i means the same frame in each. Drain and Append therefore add to
// all five.
struct Fed {
    std::vector<std::string> frames;  // payloads after the FrameHeader
    std::vector<bool> key;
    std::vector<FrameHeader> headers;
    std::vector<bool> stamped;
    std::vector<PictureStamp> stamps;  // beside each frame

    void Append(const Fed& more) {
        frames.insert(frames.end(), more.frames.begin(), more.frames.end());
        key.insert(key.end(), more.key.begin(), more.key.end());
        headers.insert(headers.end(), more.headers.begin(), more.headers.end());
        stamped.insert(stamped.end(), more.stamped.begin(), more.stamped.end());
        stamps.insert(stamps.end(), more.stamps.begin(), more.stamps.end());
    }
};

Fed Drain(CPtrFrameBinEx& bin) {
    Fed fed;
    while (FrameBinItem* item = bin.Pop(0)) {
        // Everything wanted from the item is copied out before FreeItem, after which its data must
        // not be touched.
        fed.frames.emplace_back(reinterpret_cast<char*>(item->data) + sizeof(FrameHeader),
                                static_cast<size_t>(item->length) - sizeof(FrameHeader));
        fed.key.push_back(IsKeyFrame(item->data, static_cast<size_t>(item->length)));
        FrameHeader header;
        std::memcpy(&header, item->data, sizeof header);
        fed.headers.push_back(header);
        PictureStamp stamp;
        fed.stamped.push_back(TakePictureStamp(item->data, static_cast<size_t>(item->length),
                                               static_cast<size_t>(item->capacity), stamp));
        fed.stamps.push_back(stamp);
        bin.FreeItem(item);
    }
    return fed;
}

// Access units of an ffmpeg H.264 clip (delimiters inserted to cut them).
std::vector<std::vector<std::string>> Clip(int slices, const std::string& size = "320x240", int keyEvery = 10) {
    // 1.2 seconds at 25 pictures a second give about 30 pictures. The baseline profile has no
    // B-frames, so pictures are sent in display order. If ffmpeg fails the output is empty, and
    // the size checks in the tests stop them.
    const std::string stream =
        Run("ffmpeg -v error -f lavfi -i testsrc=size=" + size + ":rate=25:duration=1.2 -pix_fmt yuv420p -c:v libx264 -profile:v baseline "
            "-g " + std::to_string(keyEvery) + " -x264-params slices=" + std::to_string(slices) +
            " -bsf:v h264_metadata=aud=insert -f h264 - 2>/dev/null");
    std::vector<std::vector<std::string>> units;
    for (const std::string& nal : SplitNals(stream)) {
        if (nal.empty()) continue;
        const int type = nal[0] & 0x1F;
        // A delimiter opens the next unit and is itself dropped.
        if (type == 9) {
            units.emplace_back();
            continue;
        }
        if (units.empty()) units.emplace_back();
        // Keeps slices and parameter sets only. Other types, such as SEI, are never sent, so
        // Expected need not allow for them.
        if (type == 1 || type == 5 || type == 7 || type == 8) units.back().push_back(nal);
    }
    return units;
}

std::string Expected(const std::vector<std::string>& unit) {
    std::string out;
    std::string sps, pps;
    for (const std::string& nal : unit) {
        const int type = nal[0] & 0x1F;
        if (type == 7) sps = std::string("\0\0\0\1", 4) + nal;
        if (type == 8) pps = std::string("\0\0\0\1", 4) + nal;
    }
    for (const std::string& nal : unit) {
        const int type = nal[0] & 0x1F;
        // Parameter sets go once, before the first slice of a key picture. With four slices, out
        // is no longer empty at the second, so they are not repeated. A picture of type 1 slices
        // gets none.
        if (type == 5 && out.empty()) out += sps + pps;
        if (type == 1 || type == 5) out += std::string("\0\0\0\1", 4) + nal;
    }
    return out;
}

SdpTrack Track(int codec, int kind = kTrackVideo) {
    SdpTrack track;
    track.kind = kind;
    track.codec = codec;
    return track;
}

TEST(RtspH264, PicturesComeOutAsTheyWentIn) {
    for (int slices : {1, 4}) {
        SCOPED_TRACE(slices);
        const auto units = Clip(slices);
        ASSERT_GT(units.size(), 20u) << "ffmpeg with libx264 is needed";
        Packetizer packetizer;
        // 3600 ticks of the 90 kHz video clock are one picture at 25 pictures a second.
        for (size_t i = 0; i < units.size(); ++i) packetizer.AddAccessUnit(units[i], static_cast<uint32_t>(i * 3600));
        CPtrFrameBinEx bin;
        RtpTrackReceiver receiver(&bin);
        receiver.Configure(Track(kCodecH264), false, false);
        Fed fed;
        for (const std::string& p : packetizer.packets) {
            receiver.OnRtp(reinterpret_cast<const uint8_t*>(p.data()), p.size());
            // Emptied after each packet, so the frames of the whole clip do not pile up in the
            // bin.
            fed.Append(Drain(bin));
        }
        // The last picture waits for the first slice of a next one.
        ASSERT_EQ(fed.frames.size(), units.size() - 1);
        for (size_t i = 0; i < fed.frames.size(); ++i) {
            ASSERT_EQ(fed.frames[i], Expected(units[i])) << "picture " << i;
            // Clip asks for a key frame every 10 pictures by default, so they fall at 0, 10 and
            // 20.
            EXPECT_EQ(fed.key[i], i % 10 == 0) << "picture " << i;
        }
    }
}

TEST(RtspH264, LossWaitsForTheNextKeyFrame) {
    const auto units = Clip(1);
    ASSERT_GT(units.size(), 25u);
    Packetizer packetizer;
    std::vector<size_t> firstPacketOf;
    for (size_t i = 0; i < units.size(); ++i) {
        // Notes where each picture's packets begin, as their number varies with the picture's
        // size. The loop below can then leave out picture 3 exactly.
        firstPacketOf.push_back(packetizer.packets.size());
        packetizer.AddAccessUnit(units[i], static_cast<uint32_t>(i));
    }
    CPtrFrameBinEx bin;
    RtpTrackReceiver receiver(&bin);
    receiver.Configure(Track(kCodecH264), false, false);
    // Picture 3's packets are lost; a foreign sender and a runt arrive too.
    const std::string foreign = [&] {
        std::string p = packetizer.packets[5];
        // Changes the highest byte of the sender's SSRC and nothing else, so only the sender tells
        // this packet from a proper one.
        p[8] ^= 0x55;
        return p;
    }();
    for (size_t n = 0; n < packetizer.packets.size(); ++n) {
        if (n >= firstPacketOf[3] && n < firstPacketOf[4]) continue;
        const std::string& p = packetizer.packets[n];
        receiver.OnRtp(reinterpret_cast<const uint8_t*>(p.data()), p.size());
        // By now packets of the right sender have arrived, so the receiver can tell the foreign
        // one. The second call passes 7 bytes, fewer than an RTP header's 12.
        if (n == 1) {
            receiver.OnRtp(reinterpret_cast<const uint8_t*>(foreign.data()), foreign.size());
            receiver.OnRtp(reinterpret_cast<const uint8_t*>(p.data()), 7);
        }
    }
    Fed fed = Drain(bin);
    // Pictures 0 and 1; picture 2, still open when the loss showed, goes
    // with it; then nothing until the key frame at 10.
    ASSERT_GE(fed.frames.size(), 3u);
    EXPECT_EQ(fed.frames[0], Expected(units[0]));
    EXPECT_EQ(fed.frames[1], Expected(units[1]));
    EXPECT_EQ(fed.frames[2], Expected(units[10]));
    EXPECT_TRUE(fed.key[2]);
    EXPECT_GE(receiver.Counts().lostPackets.load(), 1u);
    // Just the foreign packet and the runt. Pictures thrown away while waiting for the key frame
    // are not counted here.
    EXPECT_EQ(receiver.Counts().droppedPackets.load(), 2u);
}

// The size the depacketizer read from the SPS goes beside each frame it
// built (the size the frame's own SPS gives), with the header's code and
// rate; a frame led by a camera's own header goes without, as that header
// may tell of another picture.
TEST(RtspH264, TheSpsSizeTravelsBesideFramesBuiltHere) {
    const auto units = Clip(1);
    ASSERT_GT(units.size(), 12u) << "ffmpeg with libx264 is needed";
    FrameHeader camera{};
    std::memcpy(camera.startCode, kFrameStartCode, 4);
    camera.Type = kFrameH264;
    camera.sequence = 4242;
    Packetizer packetizer;
    for (size_t i = 0; i < 12; ++i) {
        std::vector<std::string> unit = units[i];
        // Goes at the very end of the picture's last slice, where the receiver looks for a
        // camera's header.
        if (i == 11) unit.back().append(reinterpret_cast<const char*>(&camera), sizeof camera);
        packetizer.AddAccessUnit(unit, static_cast<uint32_t>(i * 3600));
    }
    // Sent only to push picture 11 out, since a picture is handed over when the next one begins.
    // This one stays inside, which is why 12 frames are expected and not 13.
    packetizer.AddAccessUnit(units[12], 12 * 3600);
    CPtrFrameBinEx bin;
    RtpTrackReceiver receiver(&bin);
    receiver.Configure(Track(kCodecH264), false, false);
    Fed fed;
    for (const std::string& p : packetizer.packets) {
        receiver.OnRtp(reinterpret_cast<const uint8_t*>(p.data()), p.size());
        fed.Append(Drain(bin));
    }
    ASSERT_EQ(fed.frames.size(), 12u);
    for (size_t i = 0; i < 11; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(fed.stamped[i]);
        EXPECT_EQ(fed.stamps[i].width, 320);
        EXPECT_EQ(fed.stamps[i].height, 240);
        EXPECT_EQ(fed.stamps[i].resolutionCode, fed.headers[i].Resolution);
        EXPECT_EQ(fed.stamps[i].frameRate, fed.headers[i].FpsNum);
        // Only key frames carry an SPS of their own to compare with; for the others the stamp
        // comes from an earlier one.
        if (!fed.key[i]) continue;
        H264SpsResult own;
        ParseH264SPS(fed.frames[i].size(), reinterpret_cast<const uint8_t*>(fed.frames[i].data()), own);
        EXPECT_EQ(own.width, fed.stamps[i].width);
        EXPECT_EQ(own.height, fed.stamps[i].height);
    }
    // The camera's sequence number proves that its header leads the frame and not one built here.
    EXPECT_EQ(fed.headers[11].sequence, 4242u);
    EXPECT_FALSE(fed.stamped[11]);
}

// When the size changes at a key frame, the new SPS arrives before the
// picture ahead of it is handed out; that picture keeps the size of the SPS
// in front of it.
TEST(RtspH264, AStampTellsTheSizeOfTheSpsInFrontOfItsPicture) {
    // With a key frame at every picture each unit has its own SPS, so the size can change at any
    // of them.
    auto units = Clip(1, "320x240", 1);
    const auto smaller = Clip(1, "176x144", 1);
    ASSERT_GT(units.size(), 3u) << "ffmpeg with libx264 is needed";
    ASSERT_GT(smaller.size(), 3u);
    units.resize(3);
    // Pictures 0 to 2 are 320x240 and 3 to 5 are 176x144. The last one stays in the receiver, so
    // five frames come out.
    units.insert(units.end(), smaller.begin(), smaller.begin() + 3);
    Packetizer packetizer;
    for (size_t i = 0; i < units.size(); ++i) packetizer.AddAccessUnit(units[i], static_cast<uint32_t>(i * 3600));
    CPtrFrameBinEx bin;
    RtpTrackReceiver receiver(&bin);
    receiver.Configure(Track(kCodecH264), false, false);
    Fed fed;
    for (const std::string& p : packetizer.packets) {
        receiver.OnRtp(reinterpret_cast<const uint8_t*>(p.data()), p.size());
        fed.Append(Drain(bin));
    }
    ASSERT_EQ(fed.frames.size(), 5u);
    for (size_t i = 0; i < fed.frames.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(fed.key[i] && fed.stamped[i]);
        // Picture 2 is the critical one: it is released by picture 3's first slice, when the
        // smaller SPS has already been read.
        EXPECT_EQ(fed.stamps[i].width, i < 3 ? 320 : 176);
        EXPECT_EQ(fed.stamps[i].height, i < 3 ? 240 : 144);
    }
}

// The answer to PLAY may be read after the first packets it announced: its
// first sequence number then comes too late and must not turn the next
// packet into a loss.
TEST(RtspRtp, AnAnnouncedFirstNumberAfterTheFirstPacketIsNoLoss) {
    CPtrFrameBinEx bin;
    RtpTrackReceiver receiver(&bin);
    receiver.Configure(Track(kCodecPcm16, kTrackAudio), false, false);
    Packetizer packetizer;
    const std::string payload(160, '\0');
    for (int i = 0; i < 3; ++i) packetizer.Add(payload, false);
    const uint16_t first = 1000;
    receiver.OnRtp(reinterpret_cast<const uint8_t*>(packetizer.packets[0].data()), packetizer.packets[0].size());
    // Packet 1000 has been taken, so 1001 is due. Going back to 1000 here would make 1001 look
    // like a gap.
    receiver.SetExpectedSequence(first);
    for (size_t i = 1; i < packetizer.packets.size(); ++i)
        receiver.OnRtp(reinterpret_cast<const uint8_t*>(packetizer.packets[i].data()), packetizer.packets[i].size());
    EXPECT_EQ(receiver.Counts().lostPackets.load(), 0u);
    EXPECT_EQ(receiver.Counts().packets.load(), 3u);
    while (FrameBinItem* item = bin.Pop(0)) bin.FreeItem(item);
}

TEST(RtspRtp, SequenceWrapsAndAudioIsSwapped) {
    CPtrFrameBinEx bin;
    RtpTrackReceiver receiver(&bin);
    receiver.Configure(Track(kCodecPcm16, kTrackAudio), false, false);
    // Announced before the first packet this time, and equal to the number that packet carries.
    receiver.SetExpectedSequence(65535);
    Packetizer packetizer;
    packetizer.seq = 65535;
    // An odd length, so that one byte is left without a partner when the 16-bit samples are
    // swapped.
    std::string payload(161, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i);
    packetizer.Add(payload, false);
    packetizer.Add(payload, false);  // sequence 0
    for (const std::string& p : packetizer.packets) receiver.OnRtp(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    int frames = 0;
    while (FrameBinItem* item = bin.Pop(0)) {
        ++frames;
        ASSERT_EQ(item->length, 28 + 161);
        const auto* header = reinterpret_cast<const AudioFrameHeader*>(item->data);
        EXPECT_EQ(header->Type, kCodecPcm16);
        // The length field leaves out the first 12 bytes of the item: 28 + 161 - 12 is 177.
        EXPECT_EQ(header->length, 177u);
        // The payload began with the bytes 0 and 1, in network order; after the swap they read 1
        // and 0.
        EXPECT_EQ(item->data[28], 1);  // samples little-endian
        EXPECT_EQ(item->data[29], 0);
        EXPECT_EQ(item->data[28 + 160], 160);  // the odd last byte stays
        bin.FreeItem(item);
    }
    EXPECT_EQ(frames, 2);
    // 65535 was followed by 0, so 1 is next. Across the wrap both packets gave a frame.
    EXPECT_EQ(receiver.ExpectedSequence(), 1);
}

TEST(RtspRtp, CameraHeaderAtTheEndLeadsTheFrame) {
    CPtrFrameBinEx bin;
    RtpTrackReceiver receiver(&bin);
    SdpTrack track = Track(kCodecJpeg);
    receiver.Configure(track, false, false);
    // A JPEG picture whose scan data ends with the camera's own header.
    std::string payload = std::string("\0\0\0\0\x01\x32\x50\x3c", 8) + std::string(100, '\x11');
    FrameHeader camera{};
    // With the two zeros left by the initializer this makes the start code 0 0 1 0xB2, by which
    // the header is recognised.
    camera.startCode[2] = 1;
    camera.startCode[3] = 0xB2;
    camera.Type = 4;
    camera.sequence = 4242;
    payload.append(reinterpret_cast<const char*>(&camera), sizeof camera);
    Packetizer packetizer;
    // The marker ends a JPEG picture at once, so the frame can be fetched after a single packet,
    // unlike an H.264 picture.
    packetizer.Add(payload, true);
    receiver.OnRtp(reinterpret_cast<const uint8_t*>(packetizer.packets[0].data()), packetizer.packets[0].size());
    FrameBinItem* item = bin.Pop(0);
    ASSERT_NE(item, nullptr);
    const auto* header = reinterpret_cast<const FrameHeader*>(item->data);
    EXPECT_EQ(header->sequence, 4242u);
    // As with audio, the header's length does not count the first 12 bytes. It has to fit the item
    // as it is now, with the header moved to the front.
    EXPECT_EQ(static_cast<int>(header->length), item->length - 12);
    bin.FreeItem(item);
}

TEST(RtspJpeg, HeaderFromTypeQAndSize) {
    // Two tables of 64 entries: luminance first, chrominance from index 64.
    uint8_t tables[128];
    MakeJpegQuantTables(50, tables);
    // Q 50 keeps the standard tables; zigzag order.
    EXPECT_EQ(tables[0], 16);
    EXPECT_EQ(tables[1], 11);
    EXPECT_EQ(tables[2], 12);
    EXPECT_EQ(tables[64], 17);
    uint8_t header[kMaxJpegHeader];
    struct Row {
        int type;
        int restart;
        size_t length;
        uint8_t sampling;
    };
    // Type 0 samples colour 2x1 and type 1 does so 2x2, which gives 0x21 and 0x22. 65 is type 1
    // plus 64, the mark for restart intervals; its DRI segment adds 6 bytes, so 623 becomes 629.
    for (const Row& row : {Row{1, 0, 623, 0x22}, Row{0, 0, 623, 0x21}, Row{65, 32, 629, 0x22}}) {
        const size_t n = MakeJpegHeader(header, row.type, 640, 480, tables, 128, row.restart);
        ASSERT_EQ(n, row.length);
        const std::string text(reinterpret_cast<char*>(header), n);
        const size_t sof = text.find("\xFF\xC0");
        ASSERT_NE(sof, std::string::npos);
        // After the two marker bytes come a two-byte length and one byte of precision, so height
        // is at 5 and width at 7, high byte first. The first component's sampling byte is at 11.
        EXPECT_EQ(header[sof + 5] << 8 | header[sof + 6], 480);
        EXPECT_EQ(header[sof + 7] << 8 | header[sof + 8], 640);
        EXPECT_EQ(header[sof + 11], row.sampling);
        EXPECT_EQ(text.find("\xFF\xDD") != std::string::npos, row.restart != 0);
        if (row.restart) {
            // 2 bytes of SOI and 18 of APP0 come before it.
            EXPECT_EQ(text.find("\xFF\xDD"), 20u);  // right after APP0
        }
    }
}

TEST(RtspJpeg, SdpSizeAndBrokenPackets) {
    CPtrFrameBinEx bin;
    RtpTrackReceiver receiver(&bin);
    SdpTrack track = Track(kCodecJpeg);
    // The packets below give another size, so the frame shows which of the two is used: the one
    // from the SDP.
    track.width = 1280;
    track.height = 720;
    receiver.Configure(track, false, false);
    Packetizer packetizer;
    // The eight header bytes are the type-specific byte, a three-byte offset of 0, type 1, Q 50,
    // and the size in units of 8: 0x50 is 640 and 0x3c is 480. The length is given because of the
    // zero bytes.
    packetizer.Add(std::string("\0\0\0\0\x01\x32\x50\x3c", 8) + "scan", false);
    // Offset 4 is the length of "scan", so this piece joins the first without a gap; the marker
    // ends the picture.
    packetizer.Add(std::string("\0\0\0\4\x01\x32\x50\x3c", 8) + "more", true);
    packetizer.Add(std::string("\0\0\0\0\x41\x32\x50", 7), true);  // too short for its header
    for (const std::string& p : packetizer.packets) receiver.OnRtp(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    FrameBinItem* item = bin.Pop(0);
    ASSERT_NE(item, nullptr);
    const std::string frame(reinterpret_cast<char*>(item->data) + 44, static_cast<size_t>(item->length) - 44);
    const size_t sof = frame.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    EXPECT_EQ(static_cast<uint8_t>(frame[sof + 5]) << 8 | static_cast<uint8_t>(frame[sof + 6]), 720);
    EXPECT_EQ(static_cast<uint8_t>(frame[sof + 7]) << 8 | static_cast<uint8_t>(frame[sof + 8]), 1280);
    // The pieces are joined in order and the end-of-image marker is added, which the packets did
    // not carry.
    EXPECT_NE(frame.find("scanmore\xFF\xD9"), std::string::npos);
    bin.FreeItem(item);
    EXPECT_EQ(bin.Pop(0), nullptr);
}

TEST(RtspRtcp, CompoundChecksAndReport) {
    uint8_t report[kReceiverReportLength];
    BuildReceiverReport(report, 0xAABBCCDD, 0x01020304, 0x1234, 5);
    EXPECT_TRUE(IsValidRtcpPacket(report, sizeof report));
    EXPECT_FALSE(HasSenderReportFrom(report, sizeof report, 0xAABBCCDD));  // an RR, not an SR
    // 32 bytes are just the receiver report: 8 of header and 24 for its one block. A compound
    // packet needs the SDES after it.
    EXPECT_FALSE(IsValidRtcpPacket(report, 32));  // one packet alone
    uint8_t bad[kReceiverReportLength];
    std::memcpy(bad, report, sizeof bad);
    // Byte 35 is the low byte of the SDES length, counted in 32-bit words less one. 3 claims 16
    // bytes from offset 32.
    bad[35] = 3;  // SDES length past the end
    EXPECT_FALSE(IsValidRtcpPacket(bad, sizeof bad));
    // Copied afresh before each change, so that every check sees one altered byte only.
    std::memcpy(bad, report, sizeof bad);
    bad[1] = 202;  // must begin with SR or RR
    EXPECT_FALSE(IsValidRtcpPacket(bad, sizeof bad));
    std::memcpy(bad, report, sizeof bad);
    // 200 is the sender report type. The sender's SSRC is at the same place in both kinds of
    // report, so changing the type is enough.
    bad[1] = 200;  // now an SR from 0xAABBCCDD
    EXPECT_TRUE(HasSenderReportFrom(bad, sizeof bad, 0xAABBCCDD));
    // Bytes 16 to 19 are the extended highest sequence number, and the last two hold the number
    // itself, high byte first.
    EXPECT_EQ(report[18] << 8 | report[19], 0x1234);
}

}  // namespace
