// Bit writing for hand-made bitstream headers in the probe tests.
#pragma once

#include <cstdint>
#include <vector>

namespace probes_test {

// Builds H.264 and MPEG-4 headers field by field, so a test can state each value a parser should
// find. BitWriter packs bits into bytes, most significant first. MakeSps writes the fields of an
// SpsParams through it, closes with the trailing bits, runs Escape over the result and puts the
// start code in front. MakeVol writes its start codes through the same writer and fills up with
// zeros, without escaping. Fields have to be written in syntax order, as a parser finds each one
// only by reading those before it.
class BitWriter {
public:
    void Put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) PutBit((value >> i) & 1);
    }
    void PutBit(int bit) {
        // used_ counts the bits taken in the last byte. 0 means no byte is open, so the next bit
        // starts one; after the eighth bit the mask brings it back to 0.
        if (used_ == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
        used_ = (used_ + 1) & 7;
    }
    // Exp-Golomb code: value + 1 in binary, led by one zero fewer than it has digits. 4 becomes 5,
    // binary 101, written 00101; 0 is the single bit 1.
    void Ue(uint32_t value) {
        const uint64_t v = uint64_t{value} + 1;
        int bits = 0;
        while ((v >> bits) > 1) ++bits;
        Put(0, bits);
        Put(static_cast<uint32_t>(v), bits + 1);
    }
    // Positive values take the odd codes, the others the even ones: 0, 1, -1, 2 become 0, 1, 2, 3.
    void Se(int32_t value) { Ue(value > 0 ? 2 * value - 1 : -2 * value); }
    void Trailing() {
        PutBit(1);
        while (used_) PutBit(0);
    }
    void AlignZero() {
        while (used_) PutBit(0);
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    int used_ = 0;
};

// Inserts emulation-prevention bytes as an encoder does.
inline std::vector<uint8_t> Escape(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // 0 0 1 becomes 0 0 3 1. The count restarts after the inserted byte, so four zeros become
        // 0 0 3 0 0.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

struct SpsParams {
    int profile = 66;
    int widthMbs = 120, heightMapUnits = 68;
    bool frameMbsOnly = true;
    int cropBottom = 0;
    bool vui = false;
    uint32_t numUnitsInTick = 1, timeScale = 50;
    bool highFields = false;  // chroma_format_idc and friends (profile 100)
    bool scalingLists = false;
};

// An SPS NAL unit with its four-byte start code.
inline std::vector<uint8_t> MakeSps(const SpsParams& p) {
    BitWriter w;
    w.Put(p.profile, 8);
    w.Put(0, 8);
    w.Put(40, 8);
    w.Ue(0);  // sps id
    if (p.highFields) {
        w.Ue(1);  // 4:2:0
        w.Ue(0);
        w.Ue(0);
        w.PutBit(0);
        w.PutBit(p.scalingLists);
        if (p.scalingLists) {
            for (int i = 0; i < 8; ++i) {
                w.PutBit(1);
                const int size = i < 6 ? 16 : 64;
                // Each value is added to the scale before it, starting from 8, so the list runs
                // 16, 17, 18 and so on.
                for (int j = 0; j < size; ++j) w.Se(j == 0 ? 8 : 1);  // a non-flat list
            }
        }
    }
    w.Ue(0);  // log2_max_frame_num - 4
    w.Ue(0);  // poc type 0
    w.Ue(2);  // log2_max_poc_lsb - 4
    w.Ue(1);  // max refs
    w.PutBit(0);
    w.Ue(p.widthMbs - 1);
    w.Ue(p.heightMapUnits - 1);
    w.PutBit(p.frameMbsOnly);
    if (!p.frameMbsOnly) w.PutBit(0);
    w.PutBit(1);
    w.PutBit(p.cropBottom != 0);
    if (p.cropBottom) {
        w.Ue(0);
        w.Ue(0);
        w.Ue(0);
        w.Ue(p.cropBottom);
    }
    w.PutBit(p.vui);
    if (p.vui) {
        w.PutBit(0);  // aspect
        w.PutBit(0);  // overscan
        w.PutBit(0);  // signal type
        w.PutBit(0);  // chroma loc
        w.PutBit(1);  // timing
        w.Put(p.numUnitsInTick, 32);
        w.Put(p.timeScale, 32);
        w.PutBit(1);
        w.PutBit(0);
        w.PutBit(0);
        w.PutBit(0);
        w.PutBit(0);
    }
    w.Trailing();
    std::vector<uint8_t> nal = {0, 0, 0, 1, 0x67};
    const auto body = Escape(w.Bytes());
    nal.insert(nal.end(), body.begin(), body.end());
    return nal;
}

// A VO + VOL header for a rectangular layer.
inline std::vector<uint8_t> MakeVol(int resolution, bool fixedRate, int increment, int width, int height) {
    BitWriter w;
    w.Put(0x00000100, 32);
    w.Put(0x00000120, 32);
    w.PutBit(0);
    w.Put(1, 8);
    w.PutBit(0);   // no object layer identifier
    w.Put(1, 4);   // aspect 1:1
    w.PutBit(0);   // no control parameters
    w.Put(0, 2);   // rectangular
    w.PutBit(1);
    w.Put(resolution, 16);
    w.PutBit(1);
    w.PutBit(fixedRate);
    if (fixedRate) {
        // The increment field is just wide enough for values below the resolution, and at least
        // one bit: 25 gives 5 bits.
        int bits = 1;
        while ((1 << bits) < resolution) ++bits;
        w.Put(increment, bits);
    }
    w.PutBit(1);
    w.Put(width, 13);
    w.PutBit(1);
    w.Put(height, 13);
    w.PutBit(1);
    w.AlignZero();
    auto bytes = w.Bytes();
    bytes.insert(bytes.end(), {0, 0, 1, 0xB3, 0, 0, 0});
    return bytes;
}

}  // namespace probes_test
