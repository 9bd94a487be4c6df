// The multipart reader fed from memory: both boundary forms, parts with and
// without Content-Length, more bytes than announced, the closing delimiter,
// chunked transfer coding, lower-case part headers, time-outs in the middle
// of a part, bounds on announced lengths, and the frames built from parts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/MediaRecords.h"
#include "engine/http/MIMEDataReceiver.h"

using namespace engine;

namespace {

// Hands out a body in pieces of `step` bytes; a time-out (-2) where the
// script says so; -1 at the end.
class MemorySource : public IBodySource {
public:
    // Offsets in stallsAt must ascend, as only the front one is looked at. An offset listed twice
    // gives two time-outs in a row at the same place.
    MemorySource(std::string data, size_t step, std::vector<size_t> stallsAt = {})
        : data(std::move(data)), step(step), stalls(std::move(stallsAt)) {}
    int ReadBody(void* buffer, int size) override {
        // The stall is dropped as it is reported, so the next call goes on from the same offset
        // and no byte is lost to the time-out.
        if (!stalls.empty() && offset >= stalls.front()) {
            stalls.erase(stalls.begin());
            return -2;
        }
        if (offset >= data.size()) return -1;
        size_t n = std::min({static_cast<size_t>(size), step, data.size() - offset});
        // Cuts the piece short so that offset lands exactly on the stall. With step 5, offset 10
        // and a stall at 12, this call gives 2 bytes and the next one returns -2.
        if (!stalls.empty() && offset + n > stalls.front()) n = stalls.front() - offset;
        std::memcpy(buffer, data.data() + offset, n);
        offset += n;
        return static_cast<int>(n);
    }
    std::string data;
    size_t step;
    std::vector<size_t> stalls;
    size_t offset = 0;
};

// One part as a camera sends it: delimiter line, headers, blank line, body and a line break. That
// last line break belongs to the delimiter that follows, so Content-Length counts the body alone,
// and a caller has to append another part or a closing delimiter to end the part properly.
std::string Part(const std::string& delimiter, const std::string& type, const std::string& body,
                 bool withLength = true, const char* typeName = "Content-Type", const char* lengthName = "Content-Length") {
    std::string s = delimiter + "\r\n" + typeName + ": " + type + "\r\n";
    if (withLength) s += std::string(lengthName) + ": " + std::to_string(body.size()) + "\r\n";
    return s + "\r\n" + body + "\r\n";
}

// Puts the body into chunked transfer coding, with sizes in hexadecimal as the coding requires. 25
// bytes in pieces of 11 become chunks headed b, b and 3, and the zero chunk ends the body. The
// piece must not be 0, or the loop would not advance.
std::string Chunked(const std::string& body, size_t piece) {
    std::string out;
    char size[16];
    for (size_t i = 0; i < body.size(); i += piece) {
        std::string p = body.substr(i, piece);
        std::snprintf(size, sizeof size, "%zx\r\n", p.size());
        out += size + p + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Collects parts until ReadPart gives a negative result, which goes to *last. A result of 0 is an
// empty part and is kept. If 100 parts come without such a result, *last stays as the caller set
// it, so callers start it at 0, which no row expects.
std::vector<std::string> ReadAllParts(CMIMEDataReceiver& r, int* last) {
    std::vector<std::string> parts;
    for (int i = 0; i < 100; ++i) {
        int n = r.ReadPart(1000);
        if (n < 0) {
            *last = n;
            break;
        }
        parts.emplace_back(reinterpret_cast<const char*>(r.PartData()), static_cast<size_t>(n));
    }
    return parts;
}

}  // namespace

// One row of the table: how the boundary is announced, the raw body, and what reading it must
// give, which is the parts in order and then the negative result that ends them.
struct StreamCase {
    const char* name;
    // Goes into the Content-Type as it stands, so quotes or leading dashes written here reach the
    // receiver.
    std::string announced;   // boundary parameter
    std::string body;
    bool chunked;
    std::vector<std::string> parts;
    int last;
};

class MultipartStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(MultipartStreams, SplitsPartsAsTheirDelimitersSay) {
    const StreamCase& c = GetParam();
    // The same result is due however the bytes are cut up. A step of 1 splits each delimiter,
    // header and chunk size across reads, 7 cuts them at shifting places, and 65536 is more than
    // any body here, so only the receiver's own buffer size limits a read.
    for (size_t step : {1u, 7u, 65536u}) {
        // Chunks of 11 bytes are shorter than the header lines, so chunk borders fall inside
        // headers and delimiters too.
        MemorySource source(c.chunked ? Chunked(c.body, 11) : c.body, step);
        CMIMEDataReceiver r;
        ASSERT_TRUE(r.OpenSource(&source, "multipart/x-mixed-replace; boundary=" + c.announced,
                                 c.chunked ? "chunked" : ""));
        int last = 0;
        auto parts = ReadAllParts(r, &last);
        EXPECT_EQ(parts, c.parts) << c.name << " step " << step;
        EXPECT_EQ(last, c.last) << c.name << " step " << step;
    }
}

// In kJ1 the space after \xd8 also ends the hex escape; the f of "first" would otherwise be read
// as another digit of it.
const std::string kJ1 = "\xff\xd8 first \xff\xd9";
// The line break inside this body is not followed by a delimiter, so a reader that cuts a part
// without a length at the first line break fails here.
const std::string kJ2 = "\xff\xd8 second, with\r\n a line break \xff\xd9";

// The row "more than announced" fixes that the delimiter outranks Content-Length: 4 is announced,
// yet all 9 bytes of abcdEXTRA belong to the part. Rows whose body stops without a closing
// delimiter still give their whole parts first and only then kPartFailed.
INSTANTIATE_TEST_SUITE_P(
    Table, MultipartStreams,
    ::testing::Values(
        StreamCase{"bare boundary announced", "myboundary",
                   Part("--myboundary", "image/jpeg", kJ1) + Part("--myboundary", "image/jpeg", kJ2) + "--myboundary--\r\n",
                   false, {kJ1, kJ2}, kPartClosingDelimiter},
        StreamCase{"dashes announced", "--myboundary",
                   Part("--myboundary", "image/jpeg", kJ1) + Part("--myboundary", "image/jpeg", kJ2) + "--myboundary--\r\n",
                   false, {kJ1, kJ2}, kPartClosingDelimiter},
        StreamCase{"quoted boundary, no length", "\"myboundary\"",
                   Part("--myboundary", "image/jpeg", kJ1, false) + Part("--myboundary", "image/jpeg", kJ2, false) +
                       "--myboundary--\r\n",
                   false, {kJ1, kJ2}, kPartClosingDelimiter},
        StreamCase{"dashes announced, no length", "--myboundary",
                   Part("--myboundary", "image/jpeg", kJ1, false) + Part("--myboundary", "image/jpeg", kJ2, false) +
                       "--myboundary--\r\n",
                   false, {kJ1, kJ2}, kPartClosingDelimiter},
        StreamCase{"more than announced", "myboundary",
                   "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\nabcdEXTRA\r\n" +
                       Part("--myboundary", "image/jpeg", kJ1) + "--myboundary--\r\n",
                   false, {"abcdEXTRA", kJ1}, kPartClosingDelimiter},
        StreamCase{"ffmpeg style: chunked, lower-case headers", "ffmpeg",
                   Part("--ffmpeg", "image/jpeg", kJ1, true, "Content-type", "Content-length") +
                       Part("--ffmpeg", "image/jpeg", kJ2, true, "Content-type", "Content-length"),
                   true, {kJ1, kJ2}, kPartFailed},
        StreamCase{"chunked without lengths", "myboundary",
                   Part("--myboundary", "text/xml", "<a/>", false) + Part("--myboundary", "text/xml", "<b/>", false) +
                       "--myboundary--\r\n",
                   true, {"<a/>", "<b/>"}, kPartClosingDelimiter},
        StreamCase{"empty part", "b",
                   "--b\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n\r\n" + Part("--b", "text/xml", "<x/>") +
                       "--b--\r\n",
                   false, {"", "<x/>"}, kPartClosingDelimiter},
        StreamCase{"ends without closing delimiter", "b", Part("--b", "image/jpeg", kJ1), false, {kJ1}, kPartFailed},
        StreamCase{"garbage instead of a delimiter", "b", "HELLO WORLD, no parts here\r\n", false, {}, kPartFailed}),
    [](const ::testing::TestParamInfo<StreamCase>& info) {
        // GoogleTest takes only letters, digits and underscores in these names and needs them to
        // be unique, so two row names must not differ in punctuation or spaces alone. "empty part"
        // becomes empty_part.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(MultipartReceiver, TimeOutInsideAPartKeepsItForTheNextCall) {
    for (bool withLength : {true, false}) {
        std::string body = Part("--b", "image/jpeg", kJ2, withLength) + "--b--\r\n";
        // Three bytes into the word "second", thus in the middle of the part's body. The offset is
        // listed twice below, so two calls time out there before the third one gets through.
        size_t stallAt = body.find("second") + 3;
        MemorySource source(body, 5, {stallAt, stallAt});
        CMIMEDataReceiver r;
        ASSERT_TRUE(r.OpenSource(&source, "multipart/x-mixed-replace;boundary=b", ""));
        // A zero wait turns the source's time-out into the caller's at once.
        EXPECT_EQ(r.ReadPart(0), kPartTimedOut);
        EXPECT_EQ(r.ReadPart(0), kPartTimedOut);
        // The result must be the whole body from its first byte, not just the rest that came after
        // the stalls, with or without a Content-Length.
        int n = r.ReadPart(0);
        ASSERT_EQ(n, static_cast<int>(kJ2.size())) << withLength;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.PartData()), n), kJ2);
        EXPECT_EQ(r.ReadPart(0), kPartClosingDelimiter);
    }
}

TEST(MultipartReceiver, RefusesLengthsBeyondTheFrameLimit) {
    // The limit itself is already refused. The others are a number too large for 32 bits, a
    // negative one, and one with a letter after its digits, which must not pass as 12.
    for (std::string length : std::vector<std::string>{std::to_string(kMaxFrameSize), "99999999999", "-5", "12x"}) {
        MemorySource source("--b\r\nContent-Type: image/jpeg\r\nContent-Length: " + length + "\r\n\r\nxx", 1000);
        CMIMEDataReceiver r;
        ASSERT_TRUE(r.OpenSource(&source, "multipart/x-mixed-replace; boundary=b", ""));
        EXPECT_EQ(r.ReadPart(100), kPartFailed) << length;
    }
}

TEST(MultipartReceiver, RefusesBrokenChunkFraming) {
    // In turn: a size that is not hexadecimal; 2 to the power of 32, which would turn into 0 if
    // cut to 32 bits; and a chunk of 4 bytes ("--b" and the carriage return) followed by something
    // other than the line break that must close it.
    const char* bodies[] = {"zz\r\n--b\r\n", "100000000\r\n", "4\r\n--b\r\nXX"};
    for (const char* body : bodies) {
        MemorySource source(body, 1000);
        CMIMEDataReceiver r;
        ASSERT_TRUE(r.OpenSource(&source, "multipart/x-mixed-replace; boundary=b", "chunked"));
        EXPECT_EQ(r.ReadPart(100), kPartFailed) << body;
    }
}

TEST(MultipartReceiver, AnswerWithoutUsableTypeIsRefused) {
    // The source holds no bytes, so only the content type can decide whether OpenSource succeeds.
    MemorySource source("", 1);
    CMIMEDataReceiver r;
    EXPECT_FALSE(r.OpenSource(&source, "", ""));
    EXPECT_FALSE(r.OpenSource(&source, "multipart/x-mixed-replace", ""));
    // The type and the parameter name count in any letter case, a parameter ahead of the boundary
    // is passed over, and the quotes are not part of the boundary. The same receiver opens
    // properly after two refusals.
    EXPECT_TRUE(r.OpenSource(&source, "Multipart/X-Mixed-Replace; charset=x; BOUNDARY=\"q\"", ""));
    EXPECT_TRUE(r.IsMultipart());
    EXPECT_EQ(r.Boundary(), "q");
}

TEST(MultipartFrames, VideoGetsAHeaderAndARisingSequence) {
    // The length is given because the text starts with zero bytes, at which a plain C string would
    // end.
    std::string h264 = std::string("\0\0\0\1\x67\x42", 6);
    MemorySource source(Part("--b", "video/h264", h264) + Part("--b", "video/h264", h264) + "--b--\r\n", 3);
    CMIMEDataReceiver r;
    ASSERT_TRUE(r.OpenSource(&source, "multipart/x-mixed-replace; boundary=b", ""));
    // Starting from 0 makes the check below demand sequence 1 for the first frame and 2 for the
    // second.
    uint32_t previous = 0;
    for (int i = 0; i < 2; ++i) {
        uint8_t* data = nullptr;
        int capacity = 0;
        int n = r.ReadFrame(&data, &capacity, 1000);
        // A 44-byte header goes ahead of the 6 bytes of video, 50 in all. The length field checked
        // below is 38, as it leaves out the header's first 12 bytes.
        ASSERT_EQ(n, static_cast<int>(h264.size() + 44));
        ASSERT_GE(capacity, n);
        FrameHeader header;
        std::memcpy(&header, data, sizeof header);
        EXPECT_TRUE(HasFrameStartCode(data, n));
        EXPECT_EQ(header.Type, kFrameH264);
        EXPECT_EQ(header.length, h264.size() + 32);
        EXPECT_EQ(header.source17, 1);
        EXPECT_EQ(header.source19, 3);
        EXPECT_EQ(header.sequence, previous + 1);
        EXPECT_EQ(static_cast<uint32_t>(header.TS.seconds), header.Time);
        previous = header.sequence;
        EXPECT_EQ(std::memcmp(data + 44, h264.data(), h264.size()), 0);
    }
    uint8_t* data = nullptr;
    int capacity = 0;
    EXPECT_EQ(r.ReadFrame(&data, &capacity, 1000), kPartClosingDelimiter);
}

TEST(MultipartFrames, ReadyMadeFramesPassUnchangedAndTypesDecide) {
    // A frame that already has its header: it opens with the bytes 00 00 01 B2, the type stands at
    // offset 4, and the length at offset 8 is 36, the 32 header bytes that count plus the 4 of
    // "VOP!". The start code makes it pass although its content type is unknown.
    std::string frame(44, '\0');
    frame[2] = 1;
    frame[3] = static_cast<char>(0xB2);
    frame[4] = kFrameMpeg4;
    frame[8] = 36;
    frame += "VOP!";
    MemorySource source(Part("--b", "application/x-whatever", frame) + Part("--b", "text/plain", "hello") +
                            Part("--b", "audio/PCMU", std::string(160, '\x7f')) + Part("--b", "image/png", "x"),
                        4096);
    CMIMEDataReceiver r;
    ASSERT_TRUE(r.OpenSource(&source, "multipart/x-mixed-replace; boundary=b", ""));
    uint8_t* data = nullptr;
    int capacity = 0;
    ASSERT_EQ(r.ReadFrame(&data, &capacity, 1000), static_cast<int>(frame.size()));
    EXPECT_EQ(std::memcmp(data, frame.data(), frame.size()), 0);
    ASSERT_EQ(r.ReadFrame(&data, &capacity, 1000), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 5), "hello");
    EXPECT_GT(capacity, 5);  // room to terminate the text in place
    // The audio header has 28 bytes, so 188 come out. Its length field says 176, again without the
    // first 12 bytes of the header.
    ASSERT_EQ(r.ReadFrame(&data, &capacity, 1000), 160 + 28);
    AudioFrameHeader audio;
    std::memcpy(&audio, data, sizeof audio);
    EXPECT_EQ(audio.Type, kFrameG711U);
    EXPECT_EQ(audio.length, 160u + 16);
    EXPECT_EQ(r.ReadFrame(&data, &capacity, 1000), kPartFailed);  // image/png is no known type
}

TEST(MultipartFrames, PlainAudioAnswerComesIn2048BytePieces) {
    // Reads of 999 bytes do not add up to 2048, so the receiver has to gather a piece from several
    // reads. 5000 bytes give 2048, 2048 and a last short piece of 904, each with a 28-byte header
    // of its own.
    MemorySource source(std::string(5000, '\x55'), 999);
    CMIMEDataReceiver r;
    ASSERT_TRUE(r.OpenSource(&source, "audio/PCMA", ""));
    uint8_t* data = nullptr;
    int capacity = 0;
    std::vector<int> sizes;
    for (int n; (n = r.ReadFrame(&data, &capacity, 1000)) > 0;) {
        sizes.push_back(n);
        EXPECT_EQ(data[4], kFrameG711A);
    }
    EXPECT_EQ(sizes, (std::vector<int>{2048 + 28, 2048 + 28, 904 + 28}));
}

TEST(MultipartFrames, CopyingFormRefusesASmallBuffer) {
    MemorySource source(Part("--b", "text/xml", "<message/>") + Part("--b", "text/xml", "<m/>"), 100);
    CMIMEDataReceiver r;
    ASSERT_TRUE(r.OpenSource(&source, "multipart/x-mixed-replace; boundary=b", ""));
    char small[4];
    // The 10 bytes of the first part do not fit into 4. The refused part is used up all the same:
    // the next call gives the second part, not the first again.
    EXPECT_EQ(r.ReadFrameInto(small, sizeof small, 1000), kPartFailed);
    char big[64];
    EXPECT_EQ(r.ReadFrameInto(big, sizeof big, 1000), 4);
    EXPECT_EQ(std::string(big, 4), "<m/>");
}

TEST(MultipartReceiver, PartLoopQueuesPartsUntilAnUnknownType) {
    // Declared before the receiver that is given its address, so it is destroyed after it.
    CPtrFrameBinEx bin;
    MemorySource source(Part("--b", "image/jpeg", kJ1) + Part("--b", "text/xml", "<x/>") +
                            Part("--b", "audio/PCMU", "uuuu") + Part("--b", "image/jpeg", kJ2),
                        100);
    CMIMEDataReceiver r(&bin);
    ASSERT_TRUE(r.OpenSource(&source, "multipart/x-mixed-replace; boundary=b", ""));
    r.RunPartLoop();  // ends at the mu-law part, which the loop does not know
    // The JPEG part behind the mu-law one is never queued. ReadFrame does know audio/PCMU, so the
    // two ways of reading differ in the types they take.
    ASSERT_EQ(bin.Count(), 2);
    FrameBinItem* first = bin.Pop(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->type, kFrameJpeg);
    // The loop queues the bare body; no frame header is put ahead of it as ReadFrame does. The
    // kind of data is in the item's type, which is 0 for the XML part below.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(first->data), first->length), kJ1);
    FrameBinItem* second = bin.Pop(0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->type, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(second->data), second->length), "<x/>");
    bin.FreeItem(first);
    bin.FreeItem(second);
}

namespace {

// Answers labelled as plain bytes whose body is a multipart stream (as
// ffmpeg's server sends them) are read as multipart only where the adapter
// asks for it, and only when the body opens with a delimiter line.
struct BodyCase {
    const char* name;
    std::string contentType;
    std::string body;
    bool accept;
    std::vector<int> frameTypes;  // header type of each frame; -1 = handed out as it came
    std::vector<int> lengths;     // lengths handed out, in order
};

// Here the delimiter follows the part instead of leading it, so a stream needs one delimiter line
// in front, and its last part is followed by a delimiter with nothing after it.
std::string JpegPart(const std::string& body) {
    return "Content-type: image/jpeg\r\nContent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
           "\r\n--ffmpeg\r\n";
}

// GoogleTest finds this through the namespace of BodyCase. Without it, a failing row would be
// shown as a dump of the struct's bytes.
void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

class UnlabelledBodies : public testing::TestWithParam<BodyCase> {};

TEST_P(UnlabelledBodies, AreReadAsTheirFirstLineSays) {
    const BodyCase& c = GetParam();
    MemorySource source(c.body, 4096);
    CMIMEDataReceiver receiver;
    receiver.AcceptUnlabelledMultipart(c.accept);
    ASSERT_TRUE(receiver.OpenSource(&source, c.contentType, ""));
    std::vector<int> types, lengths;
    for (int i = 0; i < 20; ++i) {
        uint8_t* frame = nullptr;
        int capacity = 0;
        const int n = receiver.ReadFrame(&frame, &capacity, 1000);
        if (n <= 0) break;
        // Byte 4 is the type field of a frame header and means something only behind a start code;
        // bytes handed out as they came are noted as -1.
        types.push_back(media::HasFrameStartCode(frame, static_cast<size_t>(n)) ? frame[4] : -1);
        lengths.push_back(n);
    }
    EXPECT_EQ(types, c.frameTypes);
    EXPECT_EQ(lengths, c.lengths);
}

const std::string kJpegA(3000, 'a'), kJpegB(10, 'b');
// Built from the two strings above, so it must stay below them: objects of one file are
// initialised in the order they are defined.
const std::string kStream = "--ffmpeg\r\n" + JpegPart(kJpegA) + JpegPart(kJpegB);
// Opens with dashes like a delimiter but holds no line break at all, so no delimiter line can be
// found in it.
const std::string kBytes = std::string(2048, '-') + std::string(1000, 'x');

// Accepted as multipart, the stream gives two frames with 44-byte headers. Not accepted, the same
// 3142 bytes come raw as 2048 and 1094. The short body and the dashes show that bytes looked at in
// vain are still handed out, and text/xml comes whole, all 14 bytes, even with the switch on.
INSTANTIATE_TEST_SUITE_P(
    Table, UnlabelledBodies,
    testing::Values(
        BodyCase{"StreamOfTheCamera", "application/octet-stream", kStream, true, {4, 4}, {3000 + 44, 10 + 44}},
        BodyCase{"StreamWhereNotAccepted", "application/octet-stream", kStream, false, {-1, -1},
                 {2048, static_cast<int>(kStream.size()) - 2048}},
        BodyCase{"BytesThatLookLikeDashes", "application/octet-stream", kBytes, true, {-1, -1}, {2048, 1000}},
        BodyCase{"ShortBody", "application/octet-stream", "--x", true, {-1}, {3}},
        BodyCase{"TextIsNeverSniffed", "text/xml", "--ffmpeg\r\n<a/>", true, {-1}, {14}}),
    [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

}  // namespace
