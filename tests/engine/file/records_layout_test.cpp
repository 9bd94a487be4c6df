// Byte layout of the frame header and the media records as outside hosts see
// them, and the small record helpers.
#include <gtest/gtest.h>

#include <cstring>

#include <vector>

#include "base/MediaRecords.h"
#include "engine/file/RawFile.h"
#include "tests/engine/probes_test_support.h"

using namespace engine;

// Checks the header as raw bytes, so a field that moves or changes width fails here even if code
// using the struct still agrees with itself. Multi-byte fields must be stored low byte first:
// 0x11223344 has to show 0x44 at byte 12 for Time and at byte 28 for TS.seconds.
TEST(RecordsLayout, FrameHeaderBytes) {
    FrameHeader header;
    InitFrameHeader(header, kFrameJpeg, 100);
    header.Time = 0x11223344;
    header.TS.seconds = 0x11223344;
    header.TS.microseconds = 250000;
    header.daylight = -60;
    header.flags = kFrameFlagHeaderOnly;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&header);
    EXPECT_EQ(0, std::memcmp(b, "\x00\x00\x01\xB2", 4));
    EXPECT_EQ(4, b[4]);
    EXPECT_EQ(132u, b[8] | (b[9] << 8));  // 32 + payload
    EXPECT_EQ(0x44, b[12]);
    EXPECT_EQ(1, b[17]);
    EXPECT_EQ(0, b[18]);
    EXPECT_EQ(3, b[19]);
    EXPECT_EQ(0x44, b[28]);
    // 250000 is 0x03D090, so bytes 32 to 34 hold 90 D0 03. The value reaches into the upper 16
    // bits, the half that event frames use for their kind.
    EXPECT_EQ(250000u, static_cast<uint32_t>(b[32] | (b[33] << 8) | (b[34] << 16)));
    // The negative offset is stored as a two's complement byte: 256 - 60 = 196, which is 0xC4.
    EXPECT_EQ(0xC4, b[42]);
    EXPECT_TRUE(header.IsHeaderOnly());
    EXPECT_FALSE(header.IsTimeReset());
    // Bit 0 marks a time reset and is separate from the header-only flag, which was set alone
    // above without reporting one.
    header.flags |= 1;
    EXPECT_TRUE(header.IsTimeReset());
    EXPECT_TRUE(HasFrameStartCode(&header, sizeof header));
    // Three bytes can't hold the four-byte start code, so the length passed in must decide, even
    // though the memory behind it is longer.
    EXPECT_FALSE(HasFrameStartCode(&header, 3));
}

// The kind takes bytes 34 and 35, the upper half of TS.microseconds, so motion, 57, turns the
// whole field into 57 << 16 = 3735552. An event header therefore can't carry a real microsecond
// count as well.
TEST(RecordsLayout, EventKindSharesTheHighHalfOfMicroseconds) {
    FrameHeader header;
    InitFrameHeader(header, kFrameEvent, 0);
    header.SetEventKind(kEventMotion);
    header.eventBits = 0x81;  // region 1 and the infrared sensor
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&header);
    EXPECT_EQ(57, b[34]);
    EXPECT_EQ(0, b[35]);
    EXPECT_EQ(0x81, b[36]);
    EXPECT_EQ(57, header.EventKind());
    EXPECT_EQ(57 << 16, header.TS.microseconds);
    // The length field leaves out the first 12 bytes: with no payload it is 32, and 12 + 32 gives
    // the full 44-byte header.
    EXPECT_EQ(44u, 12 + header.length);
}

TEST(RecordsLayout, ExpandEngineConfigZeroesAndCopies) {
    EngineConfigShort brief;
    // Filling with 'x' leaves the short password without a terminating zero, the hardest case for
    // the copy.
    std::memset(&brief, 'x', sizeof brief);
    std::memcpy(brief.user, "admin", 6);
    brief.streamPort = 6002;
    brief.controlPort = 6001;
    EngineConfig full;
    // A non-zero pattern in the target shows whether the bytes beyond the copied fields are really
    // cleared.
    std::memset(&full, 0x55, sizeof full);
    ExpandEngineConfig(full, brief);
    EXPECT_STREQ("admin", full.user);
    EXPECT_EQ('x', full.password[15]);
    // The short password fills indexes 0 to 15; the zero at 16 comes from clearing the larger
    // record and is what terminates the string.
    EXPECT_EQ(0, full.password[16]);
    EXPECT_EQ(0, full.host[255]);
    EXPECT_EQ(6002, full.streamPort);
    EXPECT_EQ(6001, full.controlPort);
}

// A block whose end time is still zero is refused and the caller's record is left alone; once the
// end time is set, the same block converts and its fields carry over.
TEST(RecordsLayout, RawFileInfoNeedsBothTimes) {
    RawFileInfoBlock block{};
    block.beginTime = 1000;
    block.keyFrameCount = 7;
    block.fileSize = 1234;
    RawFileInfo info;
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_FALSE(RawFileInfoFromBlock(info, block));
    EXPECT_EQ(0xAB, reinterpret_cast<uint8_t*>(&info)[0]);  // untouched
    block.endTime = 2000;
    block.beginZoneMinutes = 480;
    EXPECT_TRUE(RawFileInfoFromBlock(info, block));
    EXPECT_EQ(1000, info.beginTime);
    EXPECT_EQ(2000, info.endTime);
    EXPECT_EQ(480, info.beginZoneMinutes);
    EXPECT_EQ(7, info.keyFrameCount);
    EXPECT_EQ(1234, info.fileSize);
}

// Hosts pass this record across a C boundary, so the padding before each pointer is part of the
// contract. With 8-byte pointers the members sit at 0, 8, 16, 24 and 32 and the size is 40; a
// packed record would take 28.
TEST(RecordsLayout, CommandRecordIsTheNaturalCLayout) {
    // What a C host declaring {uint32_t; const void*; uint32_t; void*; uint32_t} gets.
    struct CHost {
        uint32_t a;
        const void* b;
        uint32_t c;
        void* d;
        uint32_t e;
    };
    EXPECT_EQ(sizeof(CHost), sizeof(CommandRecord));
    // Equal sizes alone would not reveal members that had swapped places, so the answer fields'
    // offsets are compared too.
    EXPECT_EQ(offsetof(CHost, d), offsetof(CommandRecord, answer));
    EXPECT_EQ(offsetof(CHost, e), offsetof(CommandRecord, answerSize));
}

TEST(RecordsLayout, RawFileHeaderAndTrailerRecognised) {
    RawFileHeader header;
    InitRawFileHeader(header);
    EXPECT_TRUE(IsRawFileHeader(reinterpret_cast<uint8_t*>(&header), sizeof header));
    // Changing one marker byte is enough to lose recognition, so the markers are part of the
    // file's signature.
    header.markers[1] = 18;
    EXPECT_FALSE(IsRawFileHeader(reinterpret_cast<uint8_t*>(&header), sizeof header));
    // The other fields stay zero: the start code and the tag are enough for recognition, and the
    // version is not needed.
    RawFileTrailer trailer{};
    trailer.startCode = kFrameStartCodeValue;
    trailer.tag = kRawTrailerTag;
    EXPECT_TRUE(IsRawFileTrailer(reinterpret_cast<uint8_t*>(&trailer), sizeof trailer));
    uint32_t w, h;
    RawTrailerPictureSize(74, w, h);
    EXPECT_EQ(1920u, w);
    EXPECT_EQ(1072u, h);
    RawTrailerPictureSize(77, w, h);  // the trailer knows only the fixed sizes
    EXPECT_EQ(0u, w);
}

// The writers' header completion at the first key frame: an MPEG-4 frame's
// rate and size from its VOL within the writer's bound, other frames' from
// their header; and the trailer over the writer's totals.
TEST(RecordsLayout, RawHeaderCompletionAndTrailer) {
    // Every frame's header says rate 12 and resolution 4, MPEG-4 ones included, so a result of 30
    // and 1 can only have come from the VOL.
    auto frameOf = [](uint8_t type, const std::vector<uint8_t>& payload) {
        FrameHeader head;
        InitFrameHeader(head, type, static_cast<uint32_t>(payload.size()));
        head.Time = 1000;
        head.FpsNum = 12;
        head.Resolution = 4;
        std::vector<uint8_t> frame(sizeof head);
        std::memcpy(frame.data(), &head, sizeof head);
        frame.insert(frame.end(), payload.begin(), payload.end());
        return frame;
    };
    const std::vector<uint8_t> vol = probes_test::MakeVol(30000, true, 1001, 352, 240);
    const std::vector<uint8_t> mpeg4 = frameOf(kFrameMpeg4, vol);
    const std::vector<uint8_t> jpeg = frameOf(kFrameJpeg, {0xFF, 0xD8});
    struct Case {
        const std::vector<uint8_t>* frame;
        size_t volBytes;
        uint32_t frameRate, resolution;
    };
    // The second number limits how many payload bytes are searched for the VOL: 21 are enough for
    // this one, 10 are not. An MPEG-4 frame whose VOL can't be read does not fall back to its
    // header's 12 and 4.
    const Case cases[] = {
        {&mpeg4, SIZE_MAX, 30, 1},  // the VOL's 352x240 at 30000/1001 rounded up
        {&mpeg4, 21, 30, 1},
        {&mpeg4, 10, 7, 9},         // cut short: the fields stay as they were
        {&jpeg, SIZE_MAX, 12, 4},   // the frame's own
    };
    for (const Case& c : cases) {
        RawFileHeader header;
        InitRawFileHeader(header);
        // 7 and 9 match neither source, so a field left untouched can be told from one that was
        // filled in.
        header.frameRate = 7;
        header.resolution = 9;
        CompleteRawFileHeader(header, c.frame->data(), c.frame->size(), c.volBytes);
        EXPECT_EQ(c.frameRate, header.frameRate) << c.volBytes;
        EXPECT_EQ(c.resolution, header.resolution) << c.volBytes;
        // The time is taken from the frame in every case, even when the VOL is cut short.
        EXPECT_EQ(1000u, header.utcSeconds);
    }

    RawFileHeader header;
    InitRawFileHeader(header);
    header.frameRate = 25;
    header.resolution = 74;
    // The totals are given by position, and their values all differ so that a swapped pair shows
    // up. Rate and picture size come from the header instead, where resolution 74 becomes
    // 1920x1072.
    const RawFileTrailer trailer = MakeRawFileTrailer(header, {100, 160, 4, 4000, 90, 5, 0xC4});
    EXPECT_EQ(kFrameStartCodeValue, trailer.startCode);
    EXPECT_TRUE(IsRawFileTrailer(reinterpret_cast<const uint8_t*>(&trailer), sizeof trailer));
    EXPECT_EQ(kRawTrailerVersion, trailer.version);
    EXPECT_EQ(100u, trailer.firstKeyTime);
    EXPECT_EQ(160u, trailer.lastKeyTime);
    EXPECT_EQ(4u, trailer.keyFrameCount);
    // The average is the byte total over the key frame count: 4000 / 4 = 1000.
    EXPECT_EQ(1000u, trailer.bytesPerKeyFrame);
    EXPECT_EQ(25u, trailer.frameRate);
    EXPECT_EQ(1920u, trailer.width);
    EXPECT_EQ(1072u, trailer.height);
    EXPECT_EQ(90u, trailer.videoFrames);
    EXPECT_EQ(5u, trailer.zoneIndex);
    EXPECT_EQ(0xC4u, trailer.daylight);
    // No key frame counted: the count is 1 and nothing divides by 0.
    const RawFileTrailer empty = MakeRawFileTrailer(header, {0, 0, 0, 640, 0, 0, 0});
    EXPECT_EQ(1u, empty.keyFrameCount);
    EXPECT_EQ(640u, empty.bytesPerKeyFrame);
}
