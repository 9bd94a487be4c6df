// H.264 parameter-set and slice-header reading (ITU-T H.264 7.3.2.1, 7.3.2.2,
// 7.3.3, Annex E) and the first-slice-of-a-picture test (7.4.1.2.4).
#include "engine/bitstream/H264Bitstream.h"

namespace engine {

namespace {

// The profile_idc values whose SPS carries chroma format, bit depths and scaling matrices. For
// others, such as 66 or 77, those bits are absent and the defaults (4:2:0, 8 bits) hold; a wrong
// answer here would shift every later field.
bool HasChromaFormatFields(uint32_t profile) {
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86:
        case 118: case 128: case 138: case 139: case 134: case 135: case 144:
            return true;
        default:
            return false;
    }
}

// Steps over one list by following its coding, since its length in bits depends on its values.
// Once next becomes 0 no further deltas are stored and the remaining entries repeat last: from the
// start value 8, a first delta of -8 gives next = 0, so one code covers the whole list.
void SkipScalingList(BitReader& r, int size) {
    int32_t last = 8, next = 8;
    for (int j = 0; j < size && !r.overrun; ++j) {
        if (next != 0) {
            const int32_t delta = ReadExpGolombSE(r);
            if (delta < -128 || delta > 127) {  // delta_scale's range; anything else is damage
                r.overrun = true;
                return;
            }
            // Adding 256 keeps the dividend positive: last = 1 with delta = -128 gives 129, not a
            // negative remainder.
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// Only moves the reader past the block so that the VUI flags behind it are read from the right
// bit. A count above 32 is treated as damage and reported through overrun, which also ends the
// loops that test it.
void SkipHrd(BitReader& r) {
    const uint32_t cpbCount = ReadExpGolombUE(r) + 1;
    if (cpbCount > 32) {
        r.overrun = true;
        return;
    }
    r.SkipBits(8);  // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i < cpbCount && !r.overrun; ++i) {
        ReadExpGolombUE(r);
        ReadExpGolombUE(r);
        r.SkipBits(1);
    }
    r.SkipBits(20);  // four delay/length fields of 5 bits
}

bool ReadVui(BitReader& r, H264Sps& sps) {
    sps.aspectRatioInfoPresent = r.ReadFlag();
    if (sps.aspectRatioInfoPresent) {
        sps.aspectRatioIdc = static_cast<uint8_t>(r.ReadBits(8));
        // 255 means an explicit ratio, sent as two 16-bit numbers; other codes have no such
        // fields.
        if (sps.aspectRatioIdc == 255) {
            sps.sarWidth = static_cast<uint16_t>(r.ReadBits(16));
            sps.sarHeight = static_cast<uint16_t>(r.ReadBits(16));
        }
    }
    if (r.ReadFlag()) r.SkipBits(1);  // overscan
    if (r.ReadFlag()) {               // video signal type
        // Three bits of video format and the full-range flag; the optional 24 bits are three
        // one-byte colour codes.
        r.SkipBits(4);
        if (r.ReadFlag()) r.SkipBits(24);
    }
    if (r.ReadFlag()) {  // chroma location
        ReadExpGolombUE(r);
        ReadExpGolombUE(r);
    }
    sps.timingInfoPresent = r.ReadFlag();
    if (sps.timingInfoPresent) {
        sps.numUnitsInTick = r.ReadBits(32);
        sps.timeScale = r.ReadBits(32);
        sps.fixedFrameRate = r.ReadFlag();
    }
    sps.nalHrdPresent = r.ReadFlag();
    if (sps.nalHrdPresent) SkipHrd(r);
    sps.vclHrdPresent = r.ReadFlag();
    if (sps.vclHrdPresent) SkipHrd(r);
    // The low-delay flag is stored once, after both HRD blocks, and only when at least one of them
    // is present.
    if (sps.nalHrdPresent || sps.vclHrdPresent) r.SkipBits(1);
    sps.picStructPresent = r.ReadFlag();
    // The bitstream restriction that follows is not needed; a cut VUI after
    // the timing is tolerated since the size and rate are already known.
    return true;
}

}  // namespace

size_t UnescapeNal(const uint8_t* data, size_t length, uint8_t* out, size_t capacity) {
    size_t written = 0;
    int zeros = 0;
    for (size_t i = 0; i < length && written < capacity; ++i) {
        const uint8_t byte = data[i];
        // This test works on a run of zeros still unbroken in the input. For 00 00 00 01 all three
        // zeros were already copied, so all three are taken back.
        if (zeros >= 2 && byte == 0x01) {
            // Start of the next NAL unit: drop the zeros that began it.
            written -= static_cast<size_t>(zeros) < written ? static_cast<size_t>(zeros) : written;
            break;
        }
        if (zeros >= 2 && byte == 0x03) {
            // Restarting the count lets the byte after a dropped 03 pass as data: 00 00 03 01
            // becomes 00 00 01 in the output and is not mistaken for a start code.
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out[written++] = byte;
    }
    return written;
}

// Fields have variable length, so each must be read in stream order even when its value is not
// used. On false, sps may be partly filled and should be discarded, as ParseSPS does with its
// local copy.
bool ReadH264Sps(BitReader& r, H264Sps& sps) {
    sps = H264Sps{};
    sps.profileIdc = static_cast<uint8_t>(r.ReadBits(8));
    sps.constraintFlags = static_cast<uint8_t>(r.ReadBits(8));
    sps.levelIdc = static_cast<uint8_t>(r.ReadBits(8));
    sps.spsId = ReadExpGolombUE(r);
    if (sps.spsId > 31) return false;
    if (HasChromaFormatFields(sps.profileIdc)) {
        sps.chromaFormatIdc = ReadExpGolombUE(r);
        if (sps.chromaFormatIdc > 3) return false;
        if (sps.chromaFormatIdc == 3) sps.separateColourPlane = r.ReadFlag();
        sps.bitDepthLuma = ReadExpGolombUE(r) + 8;
        sps.bitDepthChroma = ReadExpGolombUE(r) + 8;
        if (sps.bitDepthLuma > 14 || sps.bitDepthChroma > 14) return false;
        sps.qpprimeYZeroTransformBypass = r.ReadFlag();
        sps.scalingMatrixPresent = r.ReadFlag();
        if (sps.scalingMatrixPresent) {
            // Six 4x4 lists of 16 entries come first, then 8x8 lists of 64: two of them normally,
            // six for 4:4:4. A clear flag means that list is not stored.
            const int lists = sps.chromaFormatIdc != 3 ? 8 : 12;
            for (int i = 0; i < lists && !r.overrun; ++i)
                if (r.ReadFlag()) SkipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    // Stored minus 4, so raw 0..12 gives 4..16. ParseSliceHeader uses the result as the bit width
    // of frame_num, which is why the limit matters beyond this function.
    sps.log2MaxFrameNum = ReadExpGolombUE(r) + 4;
    if (sps.log2MaxFrameNum > 16) return false;
    sps.picOrderCntType = ReadExpGolombUE(r);
    if (sps.picOrderCntType == 0) {
        sps.log2MaxPicOrderCntLsb = ReadExpGolombUE(r) + 4;
        if (sps.log2MaxPicOrderCntLsb > 16) return false;
    } else if (sps.picOrderCntType == 1) {
        sps.deltaPicOrderAlwaysZero = r.ReadFlag();
        sps.offsetForNonRefPic = ReadExpGolombSE(r);
        sps.offsetForTopToBottomField = ReadExpGolombSE(r);
        sps.numRefFramesInPicOrderCntCycle = ReadExpGolombUE(r);
        if (sps.numRefFramesInPicOrderCntCycle > 255) return false;
        // The cycle's offsets are read only to reach the fields behind them.
        for (uint32_t i = 0; i < sps.numRefFramesInPicOrderCntCycle && !r.overrun; ++i) ReadExpGolombSE(r);
    } else if (sps.picOrderCntType != 2) {
        return false;
    }
    sps.maxNumRefFrames = ReadExpGolombUE(r);
    sps.gapsInFrameNumAllowed = r.ReadFlag();
    // Both sizes are stored minus 1. A raw 0xFFFFFFFF would wrap to 0 here, which the zero tests
    // below reject.
    sps.picWidthInMbs = ReadExpGolombUE(r) + 1;
    sps.picHeightInMapUnits = ReadExpGolombUE(r) + 1;
    // 1024 macroblocks is 16384 pixels, far above any level's limit.
    if (sps.picWidthInMbs == 0 || sps.picWidthInMbs > 1024 || sps.picHeightInMapUnits == 0 ||
        sps.picHeightInMapUnits > 1024)
        return false;
    sps.frameMbsOnly = r.ReadFlag();
    if (!sps.frameMbsOnly) sps.mbAdaptiveFrameField = r.ReadFlag();
    sps.direct8x8Inference = r.ReadFlag();
    sps.frameCropping = r.ReadFlag();
    if (sps.frameCropping) {
        sps.cropLeft = ReadExpGolombUE(r);
        sps.cropRight = ReadExpGolombUE(r);
        sps.cropTop = ReadExpGolombUE(r);
        sps.cropBottom = ReadExpGolombUE(r);
    }
    // Everything up to here is required, so running out of data rejects the SPS. Past this point
    // only the optional VUI is read, and a cut there does not fail the parse.
    if (r.overrun) return false;
    sps.vuiPresent = r.ReadFlag();
    if (sps.vuiPresent) ReadVui(r, sps);
    // Timing from a cut VUI is kept if a nonzero time scale was obtained, otherwise it is dropped
    // and the rate becomes 0.
    if (sps.timingInfoPresent && (r.overrun && sps.timeScale == 0)) sps.timingInfoPresent = false;

    // Picture size as displayed: whole frames, cropped in chroma units.
    const uint32_t chromaArrayType = sps.separateColourPlane ? 0 : sps.chromaFormatIdc;
    const uint32_t subWidthC = chromaArrayType == 3 ? 1 : 2;
    const uint32_t subHeightC = chromaArrayType == 1 ? 2 : 1;
    const uint32_t cropUnitX = chromaArrayType == 0 ? 1 : subWidthC;
    // Crop offsets count chroma samples, and frame rows in pairs when fields are allowed.
    // Progressive 4:2:0 with 120 x 68 macroblocks codes 1920 x 1088; cropBottom = 4 at 2 lines
    // each removes 8, giving 1080. With fields allowed, 34 map units give the same 1088 and the
    // unit is 4, so cropBottom = 2 does it.
    const uint32_t cropUnitY = (chromaArrayType == 0 ? 1 : subHeightC) * (sps.frameMbsOnly ? 1 : 2);
    const int64_t codedWidth = 16 * int64_t{sps.picWidthInMbs};
    const int64_t codedHeight = 16 * int64_t{sps.picHeightInMapUnits} * (sps.frameMbsOnly ? 1 : 2);
    // Crop values can take up the full 32 bits, so the sums are done in 64 bits; an excessive crop
    // then shows as a size of zero or less and is rejected below.
    const int64_t width = codedWidth - int64_t{cropUnitX} * (int64_t{sps.cropLeft} + sps.cropRight);
    const int64_t height = codedHeight - int64_t{cropUnitY} * (int64_t{sps.cropTop} + sps.cropBottom);
    if (width <= 0 || height <= 0) return false;
    sps.width = static_cast<int>(width);
    sps.height = static_cast<int>(height);
    // One frame lasts two ticks (H.264 E.2.1, the usual field-based clock).
    sps.frameRate = sps.timingInfoPresent && sps.numUnitsInTick
                        ? static_cast<int>(sps.timeScale / (2 * uint64_t{sps.numUnitsInTick}))
                        : 0;
    return true;
}

// Splits the byte into 1, 2 and 5 bits: 0x67 gives forbidden bit 0, reference idc 3 and type 7
// (SPS). Call it before ParseSliceHeader, which copies current_ into the slice header and uses its
// type to decide whether an IDR id follows.
void CH264Bitstream::ParseNalHeader(uint8_t byte) {
    previous_ = current_;
    current_.forbiddenZeroBit = byte >> 7;
    current_.nalRefIdc = (byte >> 5) & 3;
    current_.nalUnitType = byte & 0x1F;
    if (!nalSeen_) {
        // The first header has no predecessor, so it serves as its own.
        previous_ = current_;
        nalSeen_ = true;
    }
}

bool CH264Bitstream::ParseSPS(const uint8_t* data, size_t length) {
    // Profile, constraint flags and level take three bytes, and the SPS id needs at least part of
    // a fourth.
    if (!data || length < 4) return false;
    uint8_t copy[kMaxParameterSetBytes];
    const size_t n = UnescapeNal(data, length, copy, sizeof copy);
    if (n == 0) return false;
    BitReader r;
    BitReaderInit(r, copy, n);
    H264Sps sps;
    if (!ReadH264Sps(r, sps)) return false;
    // Stored only after a full parse, so a damaged SPS leaves the earlier one with its id in
    // place. Width and height follow the SPS parsed last, whichever id it has.
    spsMap_[sps.spsId] = sps;
    width_ = sps.width;
    height_ = sps.height;
    // An SPS without usable timing keeps the rate learned earlier. The rate is a whole number,
    // rounded down: time scale 50 with 1 unit per tick gives 25, and 60000 with 1001 gives 29.
    if (sps.frameRate) frameRate_ = sps.frameRate;
    return true;
}

// The SPS named here need not have arrived yet; the link is followed by id in FindParameterSets.
// Fields after the redundant-picture flag are not read.
bool CH264Bitstream::ParsePPS(const uint8_t* data, size_t length) {
    if (!data || length == 0) return false;
    uint8_t copy[kMaxParameterSetBytes];
    const size_t n = UnescapeNal(data, length, copy, sizeof copy);
    if (n == 0) return false;
    BitReader r;
    BitReaderInit(r, copy, n);
    H264Pps pps;
    pps.ppsId = ReadExpGolombUE(r);
    pps.spsId = ReadExpGolombUE(r);
    if (pps.ppsId > 255 || pps.spsId > 31) return false;
    pps.entropyCodingMode = r.ReadFlag();
    pps.bottomFieldPicOrderInFramePresent = r.ReadFlag();
    pps.numSliceGroups = ReadExpGolombUE(r) + 1;
    if (pps.numSliceGroups > 8) return false;
    if (pps.numSliceGroups > 1) {
        pps.sliceGroupMapType = ReadExpGolombUE(r);
        if (pps.sliceGroupMapType == 0) {
            for (uint32_t i = 0; i < pps.numSliceGroups; ++i) ReadExpGolombUE(r);
        } else if (pps.sliceGroupMapType == 2) {
            // Type 2 stores two corners for each group except the last, which takes what remains.
            // Type 0 above stores one run length per group, and type 1 stores nothing.
            for (uint32_t i = 0; i + 1 < pps.numSliceGroups; ++i) {
                ReadExpGolombUE(r);
                ReadExpGolombUE(r);
            }
        } else if (pps.sliceGroupMapType >= 3 && pps.sliceGroupMapType <= 5) {
            r.SkipBits(1);
            ReadExpGolombUE(r);
        } else if (pps.sliceGroupMapType == 6) {
            // The per-unit group ids are not needed and can be long; the
            // fields behind them are then left at their defaults.
            ReadExpGolombUE(r);
            ppsMap_[pps.ppsId] = pps;
            return !r.overrun;
        }
    }
    pps.numRefIdxL0DefaultActive = ReadExpGolombUE(r) + 1;
    pps.numRefIdxL1DefaultActive = ReadExpGolombUE(r) + 1;
    pps.weightedPred = r.ReadFlag();
    pps.weightedBipredIdc = r.ReadBits(2);
    // The QP fields are small by definition; a value far outside marks a
    // damaged set (and would overflow the sum).
    const int32_t qpMinus26 = ReadExpGolombSE(r);
    const int32_t qsMinus26 = ReadExpGolombSE(r);
    // The lower QP bound is wider because high bit depths extend the range: 14-bit luma allows
    // -(26 + 6 * 6) = -62.
    if (qpMinus26 < -64 || qpMinus26 > 25 || qsMinus26 < -26 || qsMinus26 > 25) return false;
    pps.picInitQp = 26 + qpMinus26;
    pps.picInitQs = 26 + qsMinus26;
    pps.chromaQpIndexOffset = ReadExpGolombSE(r);
    pps.deblockingFilterControlPresent = r.ReadFlag();
    pps.constrainedIntraPred = r.ReadFlag();
    pps.redundantPicCntPresent = r.ReadFlag();
    if (r.overrun) return false;
    ppsMap_[pps.ppsId] = pps;
    return true;
}

// Resolves PPS id to PPS to SPS. The outputs are written only when both are found, and being
// copies they are unaffected by later parameter sets.
bool CH264Bitstream::FindParameterSets(uint32_t ppsId, H264Pps& pps, H264Sps& sps) const {
    const auto p = ppsMap_.find(ppsId);
    if (p == ppsMap_.end()) return false;
    const auto s = spsMap_.find(p->second.spsId);
    if (s == spsMap_.end()) return false;
    pps = p->second;
    sps = s->second;
    return true;
}

bool CH264Bitstream::ParseSliceHeader(const uint8_t* data, size_t length, H264SliceHeader& header) {
    if (!data || length == 0) return false;
    // Only the leading slice fields are read, so a short prefix is enough and the slice data is
    // not copied.
    uint8_t copy[64];
    const size_t n = UnescapeNal(data, length, copy, sizeof copy);
    BitReader r;
    BitReaderInit(r, copy, n);
    header = H264SliceHeader{};
    header.nal = current_;
    header.firstMbInSlice = ReadExpGolombUE(r);
    header.sliceType = ReadExpGolombUE(r);
    header.ppsId = ReadExpGolombUE(r);
    H264Pps pps;
    H264Sps sps;
    // The sets must be known before going on: the SPS gives the bit widths of the next fields, and
    // both sets decide which fields exist at all.
    if (header.ppsId > 255 || !FindParameterSets(header.ppsId, pps, sps)) return false;
    // Skips the 2-bit colour plane id, present only when the three planes are coded separately.
    if (sps.separateColourPlane) r.SkipBits(2);
    header.frameNum = r.ReadBits(static_cast<int>(sps.log2MaxFrameNum));
    if (!sps.frameMbsOnly) {
        header.fieldPic = r.ReadFlag();
        if (header.fieldPic) header.bottomField = r.ReadFlag();
    }
    // Type 5 is an IDR slice, the only type that carries this id.
    if (current_.nalUnitType == 5) header.idrPicId = ReadExpGolombUE(r);
    if (sps.picOrderCntType == 0) {
        header.picOrderCntLsb = r.ReadBits(static_cast<int>(sps.log2MaxPicOrderCntLsb));
        if (pps.bottomFieldPicOrderInFramePresent && !header.fieldPic)
            header.deltaPicOrderCntBottom = ReadExpGolombSE(r);
    } else if (sps.picOrderCntType == 1 && !sps.deltaPicOrderAlwaysZero) {
        header.deltaPicOrderCnt[0] = ReadExpGolombSE(r);
        if (pps.bottomFieldPicOrderInFramePresent && !header.fieldPic)
            header.deltaPicOrderCnt[1] = ReadExpGolombSE(r);
    }
    if (pps.redundantPicCntPresent) header.redundantPicCnt = ReadExpGolombUE(r);
    // Slice types 1 and 6 both mean B; the values 5 to 9 repeat 0 to 4 with the added promise that
    // all slices of the picture share the type.
    if (header.sliceType == 1 || header.sliceType == 6) header.directSpatialMvPred = r.ReadFlag();
    return !r.overrun;
}

// Compares the fields that must agree within one picture; any difference means a new one starts.
// firstMbInSlice is left out because it differs between slices of the same picture. Both headers
// should come from ParseSliceHeader, and the parameter sets must still be stored, as a failed
// lookup also answers false.
bool CH264Bitstream::IsSamePicture(const H264SliceHeader& previous, const H264SliceHeader& current) const {
    if (previous.frameNum != current.frameNum || previous.ppsId != current.ppsId ||
        previous.fieldPic != current.fieldPic || previous.bottomField != current.bottomField)
        return false;
    // Differing reference idcs count only when one is 0: 3 against 2 may be the same picture, 3
    // against 0 cannot.
    if (previous.nal.nalRefIdc != current.nal.nalRefIdc &&
        (previous.nal.nalRefIdc == 0 || current.nal.nalRefIdc == 0))
        return false;
    H264Pps pps;
    H264Sps sps;
    if (!FindParameterSets(current.ppsId, pps, sps)) return false;
    H264Pps previousPps;
    H264Sps previousSps;
    if (!FindParameterSets(previous.ppsId, previousPps, previousSps)) return false;
    // Only the order-count fields that this type transmits are compared; type 2 sends none, so the
    // other tests decide.
    if (sps.picOrderCntType == 0) {
        if (previous.picOrderCntLsb != current.picOrderCntLsb ||
            previous.deltaPicOrderCntBottom != current.deltaPicOrderCntBottom)
            return false;
    } else if (sps.picOrderCntType == 1) {
        if (previous.deltaPicOrderCnt[0] != current.deltaPicOrderCnt[0] ||
            previous.deltaPicOrderCnt[1] != current.deltaPicOrderCnt[1])
            return false;
    }
    const bool previousIdr = previous.nal.nalUnitType == 5;
    const bool currentIdr = current.nal.nalUnitType == 5;
    if (previousIdr != currentIdr) return false;
    // Adjacent IDR pictures can agree in everything above, including a frame number of 0, so their
    // ids are what separates them.
    if (previousIdr && currentIdr && previous.idrPicId != current.idrPicId) return false;
    return true;
}

}  // namespace engine
