// H.264 depacketizer (see H264Depacketizer.h).
#include "engine/rtsp/H264Depacketizer.h"

#include "base/ByteOrder.h"
#include "engine/bitstream/BitstreamProbes.h"

namespace engine {

namespace {
// Rebuilds H.264 pictures in Annex B form from RTP payloads. Take unpacks a packet and passes
// whole units to TakeNal, which keeps parameter sets and sends slices to StartSlice; an FU-A start
// goes to StartSlice directly and its later fragments are appended to `current`. StartSlice
// compares a slice header with the first one of the picture and calls Finish when a new picture
// begins, which moves the old one to `ready`. Packets must therefore come in sequence order, and a
// picture is reported by the packet that starts the next.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
}

void H264Depacketizer::Configure(std::string_view sets) {
    // Split at the start codes and take each set as if it had arrived in-band.
    size_t at = 0;
    // The explicit length 4 is needed because the literal holds zero bytes, where a plain C string
    // would end at once. Bytes ahead of the first start code are skipped.
    while ((at = sets.find(std::string_view("\0\0\0\1", 4), at)) != std::string_view::npos) {
        at += 4;
        size_t next = sets.find(std::string_view("\0\0\0\1", 4), at);
        std::string_view nal = sets.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        if (!nal.empty()) TakeNal(reinterpret_cast<const uint8_t*>(nal.data()), nal.size());
    }
}

void H264Depacketizer::Configure(const SdpTrack& track, bool, bool) {
    Configure(DecodeParameterSets(track.spropParameterSets));
}

// The stored parameter sets and the last `ready` picture survive, so collecting can resume at the
// next IDR slice without new sets.
void H264Depacketizer::Reset() {
    current.Clear();
    haveFirstSlice = false;
    fragmentOpen = false;
}

bool H264Depacketizer::StoreParameterSet(std::string& store, uint8_t header, const uint8_t* body, size_t length) {
    // The 5 covers the start code and the header byte, so a body of 1019 bytes fits and 1020 is
    // refused. A refusal leaves the earlier set in place.
    if (length == 0 || length + 5 > kMaxParameterSet) return false;
    store.assign(reinterpret_cast<const char*>(kStartCode), 4);
    store.push_back(static_cast<char>(header));
    store.append(reinterpret_cast<const char*>(body), length);
    return true;
}

bool H264Depacketizer::Finish() {
    if (current.Empty()) return false;
    ready.Swap(current);
    current.Clear();
    readyWidth = currentWidth;
    readyHeight = currentHeight;
    haveFirstSlice = false;
    finished = true;
    return true;
}

int H264Depacketizer::StartSlice(uint8_t nalHeader, const uint8_t* body, size_t bodyLength) {
    const int type = nalHeader & 0x1F;
    H264SliceHeader header;
    bitstream.ParseNalHeader(nalHeader);
    const bool parsed = bitstream.ParseSliceHeader(body, bodyLength, header);
    if (haveFirstSlice && parsed) {
        if (header.firstMbInSlice == 0 || !bitstream.IsSamePicture(firstSlice, header)) Finish();
    } else if (!parsed && current.Empty()) {
        return kDepacketBroken;
    }
    // Tested after the boundary check, so the previous picture is still handed out when this IDR
    // slice lacks its sets.
    if (type == 5 && (sps.empty() || pps.empty())) return kDepacketBroken;
    if (current.Empty()) {
        currentWidth = spsWidth;
        currentHeight = spsHeight;
        if (type == 5) {
            current.Append(sps.data(), sps.size());
            current.Append(pps.data(), pps.size());
        }
        if (parsed) {
            firstSlice = header;
            haveFirstSlice = true;
        }
    }
    current.Append(kStartCode, 4);
    current.Append(&nalHeader, 1);
    if (!current.Append(body, bodyLength)) {
        Reset();
        return kDepacketBroken;
    }
    return kDepacketTaken;
}

int H264Depacketizer::TakeNal(const uint8_t* nal, size_t length) {
    if (length == 0) return kDepacketTaken;
    const uint8_t header = nal[0];
    switch (header & 0x1F) {
        case 7: {
            const bool stored = StoreParameterSet(sps, static_cast<uint8_t>((header & 0x60) | 7), nal + 1, length - 1);
            // An SPS too long to store is still parsed if an earlier one is held; the size then
            // stays that of the stored set.
            const bool parsed = !sps.empty() && bitstream.ParseSPS(nal + 1, length - 1);
            if (stored || parsed) {
                // One probe of the stored SPS serves both: code and rate follow
                // the bitstream reader, the size follows the SPS that now leads
                // every key frame.
                H264SpsResult probe;
                ParseH264SPS(sps.size(), reinterpret_cast<const uint8_t*>(sps.data()), probe);
                if (parsed) {
                    resolutionCode = probe.resolutionCode;
                    frameRate = probe.frameRate;
                }
                if (stored) {
                    spsWidth = probe.width;
                    spsHeight = probe.height;
                }
            }
            return kDepacketTaken;
        }
        case 8:
            StoreParameterSet(pps, static_cast<uint8_t>((header & 0x60) | 8), nal + 1, length - 1);
            bitstream.ParsePPS(nal + 1, length - 1);
            return kDepacketTaken;
        case 1:
        case 5:
            return StartSlice(header, nal + 1, length - 1);
        default:
            return kDepacketTaken;  // SEI, delimiters and the like are not needed to decode
    }
}

int H264Depacketizer::Take(const RtpPacket& packet) {
    finished = false;
    const uint8_t* p = packet.payload;
    const size_t n = packet.payloadLength;
    if (n == 0) return kDepacketTaken;
    int result = kDepacketTaken;
    const int type = p[0] & 0x1F;
    if (type == 24) {  // STAP-A: 16-bit sizes before each unit
        size_t at = 1;
        while (at + 2 <= n) {
            const size_t size = base::ReadBe16(p + at);
            at += 2;
            // A size running past the payload ends the walk, but a picture completed by an earlier
            // unit still counts.
            if (size > n - at) return finished ? kDepacketPicture : kDepacketBroken;
            int r = TakeNal(p + at, size);
            if (r == kDepacketBroken) result = r;
            at += size;
        }
    } else if (type == 28) {  // FU-A
        if (n < 2) return kDepacketBroken;
        const uint8_t indicator = p[0];
        const uint8_t fu = p[1];
        // The NAL header is rebuilt from the indicator's importance bits and the type in the FU
        // header: 0x7C and 0x85 give 0x65, an IDR slice.
        const uint8_t nalHeader = static_cast<uint8_t>((indicator & 0x60) | (fu & 0x1F));
        const int inner = fu & 0x1F;
        if (fu & 0x80) {
            fragmentOpen = false;
            // Fragments of other unit types are not opened, so their later pieces are dropped.
            if (inner == 1 || inner == 5) {
                result = StartSlice(nalHeader, p + 2, n - 2);
                fragmentOpen = result != kDepacketBroken;
            }
        } else if (fragmentOpen) {
            if (!current.Append(p + 2, n - 2)) {
                Reset();
                result = kDepacketBroken;
            }
        }
        if (fu & 0x40) fragmentOpen = false;
        else if (packet.marker && fragmentOpen) result = kDepacketBroken;  // the picture ended inside a fragment
    } else {
        result = TakeNal(p, n);
    }
    // A completed picture outranks a broken result from the same packet, since the return value is
    // what tells the caller that `ready` changed.
    if (finished) return kDepacketPicture;
    return result;
}

}  // namespace engine
