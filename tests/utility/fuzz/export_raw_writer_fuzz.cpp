// What a recording server streams into a RAW export, and what a page gives as
// fisheye settings: frames of any length and content through the RAW writer,
// and the same bytes as a setting text and as an XML document.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "utility/export/ExportFiles.h"
#include "utility/export/RawWriter.h"

namespace {

class NoSetters : public korvane::IFisheyeSetters {
public:
    void Enable(int) override {}
    void Mode(int) override {}
    void Module(int, int) override {}
    void Circle(int, int, int, int, int) override {}
    void PtzMoveTo(int, int, int, int) override {}
    void ImageWithPercent(int, float, float, int) override {}
    void RotationAngle(unsigned, double, double) override {}
    void UsePanTilt(int) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    NoSetters setters;
    korvane::ApplyFisheyeSetting(text, setters);
    korvane::ApplyFisheyeXml(text, true, {}, setters);

    // Frames: a two-byte length, then that many bytes (the writer may mark
    // the flags byte of a frame, so each gets its own copy).
    korvane::CMyRAWWriter writer;
    if (!writer.Open("/dev/null")) return 0;
    writer.SetStartTime(1);
    writer.FilterNoVideo(size & 1);
    std::vector<uint8_t> frame;
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = data[at] | (size_t{data[at + 1]} << 8);
        at += 2;
        if (length > size - at) length = size - at;
        frame.assign(data + at, data + at + length);
        const int type = length > 4 ? frame[4] : 0;
        writer.WriteData(type, frame.data(), static_cast<int>(frame.size()));
        at += length;
    }
    writer.Close();
    return 0;
}
