// The Watermarking* functions of libkorvane.so: the JPEG integrity mark for
// hosts and checking tools, with C linkage; an empty handle gives false.
#include <cstdint>
#include <new>
#include <span>

#include "base/ExportGuard.h"
#include "utility/export/Watermarking.h"

// Gives each function below C linkage and default visibility, so a host can look it up by its
// plain name. One handle from the open call serves any number of embedding and judgement calls
// until the close call deletes the object behind it.
#define KORVANE_MARK_EXPORT extern "C" __attribute__((visibility("default")))

using korvane::CJpegMark;

namespace {
constexpr base::ExportGuard<CJpegMark> kGuard;
}  // namespace

KORVANE_MARK_EXPORT void* WatermarkingOpenInterface() {
    return base::Guarded(static_cast<void*>(nullptr), [] { return static_cast<void*>(new CJpegMark()); });
}

KORVANE_MARK_EXPORT bool WatermarkingEmbedding(void* handle, const uint8_t* picture, uint8_t* out,
                                               int pictureLength, int capacity) {
    return kGuard(handle, false, [&](CJpegMark& mark) {
        // Both lengths are signed, so they are checked before the casts; a negative int would turn
        // into a huge size_t.
        if (!picture || !out || pictureLength <= 0 || capacity <= 0) return false;
        return mark.Embed({picture, static_cast<size_t>(pictureLength)}, out, static_cast<size_t>(capacity));
    });
}

KORVANE_MARK_EXPORT bool WatermarkingJudgement(void* handle, uint8_t* result, const uint8_t* data, void*, int,
                                               int length) {
    return kGuard(handle, false, [&](CJpegMark& mark) {
        // The return value says that the check ran, the verdict goes to *result. Zero length with
        // null data is accepted and gives verdict 0.
        if (!result || length < 0 || (!data && length > 0)) return false;
        *result = length > 0 && mark.Judge({data, static_cast<size_t>(length)}) ? 1 : 0;
        return true;
    });
}

KORVANE_MARK_EXPORT bool WatermarkingRelease(int value) { return value != 0; }

KORVANE_MARK_EXPORT bool WatermarkingCloseInterface(void* handle) {
    // Takes a pointer where the other calls take a reference, because it deletes the object; the
    // handle must not be used afterwards.
    return kGuard(handle, false, [](CJpegMark* mark) {
        delete mark;
        return true;
    });
}
