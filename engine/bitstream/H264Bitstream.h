// H.264 parameter sets and slice headers: the sequence parameter set gives a
// stream's picture size and frame rate, the picture parameter set and slice
// header tell whether two NAL units belong to the same picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "engine/bitstream/BitReader.h"

namespace engine {

struct H264NalHeader {
    uint8_t forbiddenZeroBit = 0;
    uint8_t nalRefIdc = 0;
    uint8_t nalUnitType = 0;
};

struct H264Sps {
    uint8_t profileIdc = 0;
    uint8_t constraintFlags = 0;
    uint8_t levelIdc = 0;
    uint32_t spsId = 0;
    uint32_t chromaFormatIdc = 1;
    bool separateColourPlane = false;
    uint32_t bitDepthLuma = 8;
    uint32_t bitDepthChroma = 8;
    bool qpprimeYZeroTransformBypass = false;
    bool scalingMatrixPresent = false;
    uint32_t log2MaxFrameNum = 4;
    uint32_t picOrderCntType = 0;
    uint32_t log2MaxPicOrderCntLsb = 4;
    bool deltaPicOrderAlwaysZero = false;
    int32_t offsetForNonRefPic = 0;
    int32_t offsetForTopToBottomField = 0;
    uint32_t numRefFramesInPicOrderCntCycle = 0;
    uint32_t maxNumRefFrames = 0;
    bool gapsInFrameNumAllowed = false;
    uint32_t picWidthInMbs = 0;
    uint32_t picHeightInMapUnits = 0;
    bool frameMbsOnly = true;
    bool mbAdaptiveFrameField = false;
    bool direct8x8Inference = false;
    bool frameCropping = false;
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    bool vuiPresent = false;
    // VUI (the fields the engine uses or must step over).
    bool aspectRatioInfoPresent = false;
    uint8_t aspectRatioIdc = 0;
    uint16_t sarWidth = 0, sarHeight = 0;
    bool timingInfoPresent = false;
    uint32_t numUnitsInTick = 0;
    uint32_t timeScale = 0;
    bool fixedFrameRate = false;
    bool nalHrdPresent = false;
    bool vclHrdPresent = false;
    bool picStructPresent = false;
    // Derived.
    int width = 0;
    int height = 0;
    int frameRate = 0;  // 0 when the SPS carries no timing
};

struct H264Pps {
    uint32_t ppsId = 0;
    uint32_t spsId = 0;
    bool entropyCodingMode = false;
    bool bottomFieldPicOrderInFramePresent = false;
    uint32_t numSliceGroups = 1;
    uint32_t sliceGroupMapType = 0;
    uint32_t numRefIdxL0DefaultActive = 1;
    uint32_t numRefIdxL1DefaultActive = 1;
    bool weightedPred = false;
    uint32_t weightedBipredIdc = 0;
    int32_t picInitQp = 26;
    int32_t picInitQs = 26;
    int32_t chromaQpIndexOffset = 0;
    bool deblockingFilterControlPresent = false;
    bool constrainedIntraPred = false;
    bool redundantPicCntPresent = false;
};

struct H264SliceHeader {
    H264NalHeader nal;
    uint32_t firstMbInSlice = 0;
    uint32_t sliceType = 0;
    uint32_t ppsId = 0;
    uint32_t frameNum = 0;
    bool fieldPic = false;
    bool bottomField = false;
    uint32_t idrPicId = 0;
    uint32_t picOrderCntLsb = 0;
    int32_t deltaPicOrderCntBottom = 0;
    int32_t deltaPicOrderCnt[2] = {0, 0};
    uint32_t redundantPicCnt = 0;
    bool directSpatialMvPred = false;
};

// Largest parameter set copied for parsing; covers High-profile SPS with
// scaling lists. Longer inputs are cut, and reads past the copy fail the parse.
constexpr size_t kMaxParameterSetBytes = 1024;

// Copies at most `capacity` bytes of a NAL unit's body, dropping every
// emulation-prevention byte (03 after 00 00) and stopping at the next start
// code. Returns the bytes written.
size_t UnescapeNal(const uint8_t* data, size_t length, uint8_t* out, size_t capacity);

// Reads an SPS body (after the NAL header, emulation bytes already removed)
// into `sps` with its derived size and rate; false when it is malformed.
bool ReadH264Sps(BitReader& reader, H264Sps& sps);

class CH264Bitstream {
public:
    CH264Bitstream() = default;
    virtual ~CH264Bitstream() = default;

    // The byte after a start code; the previous header is kept for IsSamePicture.
    void ParseNalHeader(uint8_t byte);
    // SPS / PPS bodies (the bytes after the NAL header); false when malformed.
    bool ParseSPS(const uint8_t* data, size_t length);
    bool ParsePPS(const uint8_t* data, size_t length);
    // A slice body (after the NAL header) of the NAL unit last given to
    // ParseNalHeader; false when its parameter sets are missing or it is cut.
    bool ParseSliceHeader(const uint8_t* data, size_t length, H264SliceHeader& header);
    // Copies of the PPS with this id and of the SPS it names.
    bool FindParameterSets(uint32_t ppsId, H264Pps& pps, H264Sps& sps) const;
    // True when both slices belong to the same primary coded picture.
    bool IsSamePicture(const H264SliceHeader& previous, const H264SliceHeader& current) const;

    int Width() const { return width_; }
    int Height() const { return height_; }
    int FrameRate() const { return frameRate_; }

private:
    std::map<uint32_t, H264Sps> spsMap_;
    std::map<uint32_t, H264Pps> ppsMap_;
    H264NalHeader current_;
    H264NalHeader previous_;
    bool nalSeen_ = false;
    int width_ = 0;
    int height_ = 0;
    int frameRate_ = 0;
};

}  // namespace engine
