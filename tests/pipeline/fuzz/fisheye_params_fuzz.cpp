// Drives the dewarping engine and the player's fisheye views with arbitrary
// parameters: lens codes, user circles, whole DewarpView records (NaN and
// huge doubles included), view geometry, modes, coordinate kinds and points,
// and the views' setters. Nothing may crash, read or write outside the
// pictures, or overflow; outline points must stay on the source picture.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "pipeline/codec/PixelConvert.h"
#include "pipeline/fisheye/DewarpEngine.h"
#include "pipeline/fisheye/FishEyeViews.h"

using namespace pipeline;

namespace {

// Turns one fuzz input into a run of calls on the dewarping engine and the fisheye views. Input
// hands out numbers and raw records from the bytes, and the entry point uses them to pick an
// engine and then up to 24 steps. Engines, pictures and views live in one World built on first
// use, so what a step changes there is still in place for later steps and later inputs.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    template <class T>
    T Take() {
        // Bytes missing at the end of the input stay zero. With 10 bytes and at_ at 8, a uint32_t
        // gets 2 bytes and at_ becomes 12; the inner min then keeps the next subtraction from
        // wrapping below zero.
        T value{};
        const size_t n = std::min(sizeof(T), size_ - std::min(at_, size_));
        if (n) std::memcpy(&value, data_ + at_, n);
        at_ += sizeof(T);
        return value;
    }
    // Both ends are included: Int(-1, 8) has 10 outcomes, so a raw 25 gives 25 % 10 - 1 = 4. A
    // used-up input gives lo.
    int Int(int lo, int hi) { return lo + int(Take<uint32_t>() % uint32_t(hi - lo + 1)); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The source's 24-bit rows need padding; both widths are even, as planar
// pictures must be.
constexpr int kSourceWidth = 322, kSourceHeight = 240, kOutputWidth = 96, kOutputHeight = 64;

struct World {
    // Loading a lens fills large tables: done once per code, reused across inputs.
    std::vector<std::unique_ptr<DewarpEngine>> engines;
    // Each depth has a picture of exactly its own size, so that a map made
    // for one depth and used with the other reads past the picture.
    std::vector<uint8_t> source32 = std::vector<uint8_t>(codec::BgrRowBytes(kSourceWidth, 4) * kSourceHeight);
    std::vector<uint8_t> source24 = std::vector<uint8_t>(codec::BgrRowBytes(kSourceWidth, 3) * kSourceHeight);
    // One full plane and two quarter planes: 77280 + 2 * 19320 = 115920 bytes.
    std::vector<uint8_t> source = std::vector<uint8_t>(size_t(kSourceWidth) * kSourceHeight * 3 / 2);  // planar
    std::vector<uint8_t> output32 = std::vector<uint8_t>(codec::BgrRowBytes(kOutputWidth, 4) * kOutputHeight);
    std::vector<uint8_t> output24 = std::vector<uint8_t>(codec::BgrRowBytes(kOutputWidth, 3) * kOutputHeight);
    std::vector<uint8_t> output = std::vector<uint8_t>(size_t(kOutputWidth) * kOutputHeight * 3 / 2);
    std::vector<int32_t> outlineX = std::vector<int32_t>(1024), outlineY = std::vector<int32_t>(1024);
    CFishEye views;
    World() {
        // The k / 977 term shifts the pattern, which would otherwise repeat every 256 bytes.
        for (auto* picture : {&source32, &source24, &source})
            for (size_t k = 0; k < picture->size(); ++k) (*picture)[k] = uint8_t(k * 7 + k / 977);
        for (int code : {0, 4, 8, 999}) {
            engines.push_back(std::make_unique<DewarpEngine>());
            engines.back()->Initial(code, code == 999);
        }
        views.SetModule(6, 0);
    }
};

// Built during the first input and kept until the process ends.
World& TheWorld() {
    static World world;
    return world;
}

// Fills the whole record from raw bytes, then in three of four cases replaces the index and the
// rectangle. The other fields keep their raw values either way.
DewarpView RandomView(Input& in) {
    DewarpView view = in.Take<DewarpView>();
    // Mostly sensible geometry, sometimes anything at all.
    if (in.Take<uint8_t>() & 3) {
        view.viewIndex = in.Int(0, 63);
        view.viewX = in.Int(0, kOutputWidth - 1);
        view.viewY = in.Int(0, kOutputHeight - 1);
        // Depends on viewX, so the position must be drawn first: viewX 90 leaves widths 1 to 6,
        // and the view ends inside the 96 columns.
        view.viewWidth = in.Int(1, kOutputWidth - view.viewX);
        view.viewHeight = in.Int(1, kOutputHeight - view.viewY);
    }
    return view;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& world = TheWorld();
    Input in(data, size);
    DewarpEngine& engine = *world.engines[in.Int(0, int(world.engines.size()) - 1)];
    // The step limit bounds the time a long input can take.
    for (int step = 0; step < 24 && !in.Empty(); ++step) {
        switch (in.Int(0, 9)) {
        case 0: {
            // Read into named variables first, which fixes the order in which the bytes are used.
            const int a = in.Take<int32_t>(), b = in.Take<int32_t>(), c = in.Take<int32_t>();
            const int w = in.Int(-2, 5000), h = in.Int(-2, 5000);
            // A raw 32-bit value would hardly ever be -1, so a low bit of 1 forces it for either
            // coordinate.
            engine.UserSetCircle(in.Take<uint8_t>() & 1 ? -1 : a, in.Take<uint8_t>() & 1 ? -1 : b, c, w, h);
            break;
        }
        case 1:
        case 2:
        case 3: {
            const int mode = in.Int(-1, 8);
            const int bits = in.Take<uint8_t>() & 1 ? 32 : 24;
            const int planar = in.Take<uint8_t>() & 1;
            DewarpView view = RandomView(in);
            // The last field goes up to 1000 and may be negative; the arrays behind the pointers
            // hold 1024 entries.
            DewarpResult result{0, 0, 0, world.outlineX.data(), world.outlineY.data(), in.Int(-8, 1000)};
            // The planar flag wins over the depth. Source and output must be chosen by the same
            // tests, or the image would describe a buffer of another size.
            const uint8_t* source = planar ? world.source.data() : bits == 32 ? world.source32.data() : world.source24.data();
            uint8_t* output = planar ? world.output.data() : bits == 32 ? world.output32.data() : world.output24.data();
            const DewarpImage image{source, output, kSourceWidth, kSourceHeight, kOutputWidth, kOutputHeight, bits, planar};
            // The arrays are shared by all steps: without this, points from an earlier call would
            // be checked again. Entries left at zero pass the check.
            std::fill(world.outlineX.begin(), world.outlineX.end(), 0);
            if (engine.Transform(mode, image, view, &result))
                for (int k = 0; k < 1000; ++k)
                    if (world.outlineX[k] < 0 || world.outlineX[k] >= kSourceWidth) __builtin_trap();
            break;
        }
        case 4:
        case 5: {
            // Braces read the two values from left to right; the other four fields start at zero.
            CoordinateQuery query{in.Take<int32_t>(), in.Take<int32_t>(), 0, 0, 0, 0};
            const int kind = in.Int(-1, 9);
            const int w = in.Int(-1, 4097), h = in.Int(-1, 4097);
            engine.GetCoordinate(kind, w, h, &query, RandomView(in));
            break;
        }
        case 6: {
            CFishEye& f = world.views;
            const int view = in.Int(-1, 4);
            switch (in.Int(0, 9)) {
            case 0: f.SetMode(in.Int(-1, 27)); break;
            case 1: f.SetPanTiltZoom(view, in.Take<int32_t>(), in.Take<int32_t>(), in.Take<int32_t>()); break;
            case 2: f.RelativeMove(view, in.Int(-5000, 5000), in.Int(-5000, 5000), in.Int(-5000, 5000)); break;
            case 3: f.SetMoveTo(view, in.Take<int32_t>(), in.Take<int32_t>(), in.Take<int32_t>()); break;
            case 4: f.SetImageWithPercent(view, in.Take<float>(), in.Take<float>(), in.Take<int32_t>()); break;
            case 5: f.WindowRelativeMove(view, in.Take<int32_t>(), in.Take<int32_t>()); break;
            // Raw bytes as doubles can be NaN, infinite or huge.
            case 6: f.SetRotationAngle(view, in.Take<double>(), in.Take<double>()); break;
            case 7:
                f.SetCircle(in.Take<int32_t>(), in.Take<int32_t>(), in.Take<int32_t>(), in.Int(-1, 4000),
                            in.Int(-1, 4000));
                break;
            case 8: f.UsePanTilt(in.Take<uint8_t>() & 1); break;
            default: f.RefreshViews(); break;
            }
            break;
        }
        case 7: {
            CFishEye& f = world.views;
            // The image size is set only when this call opens the engine; later steps find it open
            // and skip both.
            if (!f.IsEngineOpen() && f.OpenEngine()) f.SetImageSize(kSourceWidth, kSourceHeight);
            f.SetSourceSize(kSourceWidth, kSourceHeight);
            // A circle given to SetCircle in an earlier step can still be waiting, and is applied
            // before the picture is dewarped.
            if (f.IsCirclePending()) f.ApplyCircle();
            const int bits = in.Take<uint8_t>() & 1 ? 32 : 24;
            f.Dewarp(bits == 32 ? world.source32.data() : world.source24.data(), kSourceWidth, kSourceHeight,
                     in.Int(1, 200), in.Int(1, 120), bits);
            FishEyeCoordinateRecord record;
            f.GetViewOutline(in.Int(-1, 4), &record);
            break;
        }
        // Values 8 and 9 both land here. The engine keeps its place in the world, so later steps
        // may call it after the release.
        default:
            engine.Release();
            break;
        }
    }
    return 0;
}
