// The CDEC* exports: the handle is checked and converted here, and nothing
// thrown inside gets past this file.
#include "pipeline/codec/CodecExports.h"

#include <new>

#include "base/ExportGuard.h"
#include "pipeline/codec/CodecContext.h"

using pipeline::CodecContext;
using pipeline::DecodeInfo;

namespace {

// Each function here turns a C call into one call on the CodecContext behind the handle and turns
// the result into a pointer or an int. CDECDecodeExtra and CDECEncodeExtra work with a record the
// caller passes in; CDECDecodeEX, CDECEncode and CDECStart work with the record embedded in the
// context. The setters write to that embedded record, so what they set lasts from call to call
// until another call overwrites it. The cast checks nothing, so a handle must come from CDECCreate
// and not be released yet.
CodecContext* From(CDECHandle ctx) { return static_cast<CodecContext*>(ctx); }

using base::Guarded;


}  // namespace

CDECHandle CDECCreate() {
    // The nothrow form turns only a failed allocation of the object into null; an exception from
    // the constructor is left to Guarded.
    return Guarded<>(static_cast<CDECHandle>(nullptr), [] { return static_cast<CDECHandle>(new (std::nothrow) CodecContext()); });
}

int CDECSetCodecUseage(CDECHandle ctx, int usage) {
    if (!ctx) return 0;
    return Guarded(0, [&] { return From(ctx)->SetUsage(usage) ? 1 : 0; });
}

// Deleting null does nothing, so a null handle needs no check here.
void CDECRelease(CDECHandle ctx) { delete From(ctx); }

void* CDECDecodeExtra(CDECHandle ctx, const void* data, int length, int* outLength, DecodeInfo* info) {
    if (!ctx) return nullptr;
    return Guarded<>(static_cast<void*>(nullptr),
                     [&] { return static_cast<void*>(From(ctx)->DecodeExtra(data, length, outLength, info)); });
}

void* CDECDecodeEX(CDECHandle ctx, const void* data, int length, int* width, int* height, int requestedWidth,
                   int requestedHeight) {
    if (!ctx) return nullptr;
    return Guarded<>(static_cast<void*>(nullptr), [&] {
        CodecContext& context = *From(ctx);
        DecodeInfo& info = context.Embedded();
        // The requested size stays in the embedded record, so it replaces what CDECSetResolution
        // stored and also applies to a later CDECStart. Format and options are those set earlier.
        info.requestedWidth = requestedWidth;
        info.requestedHeight = requestedHeight;
        int length_ = 0;
        uint8_t* picture = context.DecodeExtra(data, length, &length_, &info);
        // Without a picture the caller's width and height stay as they were.
        if (picture) {
            if (width) *width = info.width;
            if (height) *height = info.height;
        }
        return static_cast<void*>(picture);
    });
}

void* CDECDecode(CDECHandle ctx, const void* data, int length, int* width, int* height) {
    if (!ctx) return nullptr;
    // Width and height are read as the requested size and then overwritten with the picture's
    // size, so a caller that passes the same variables again asks for the size it got last time.
    return CDECDecodeEX(ctx, data, length, width, height, width ? *width : 0, height ? *height : 0);
}

void* CDECEncodeExtra(CDECHandle ctx, const void* picture, int, int* outLength, const DecodeInfo* info) {
    if (!ctx) return nullptr;
    return Guarded<>(static_cast<void*>(nullptr),
                     [&] { return static_cast<void*>(From(ctx)->EncodeExtra(picture, outLength, info)); });
}

bool CDECEncode(CDECHandle ctx, int width, int height, const void* picture, int, int quality, int bitRate, void** out,
                int* outLength) {
    if (!ctx) return false;
    return Guarded(false, [&] {
        CodecContext& context = *From(ctx);
        DecodeInfo& info = context.Embedded();
        // Only size, quality and bit rate are replaced; the pixel format is the one from
        // CDECSetFormat, or 1 (BGR24) if it was never called.
        info.width = width;
        info.height = height;
        info.quality = quality;
        info.bitRate = bitRate;
        int length = 0;
        uint8_t* jpeg = context.EncodeExtra(picture, &length, &info);
        if (out) *out = jpeg;
        if (outLength) *outLength = jpeg ? length : 0;
        return jpeg != nullptr;
    });
}

void* CDECStart(CDECHandle ctx, const void* data, int length, int* outLength) {
    if (!ctx) return nullptr;
    return Guarded<>(static_cast<void*>(nullptr),
                     [&] { return static_cast<void*>(From(ctx)->Start(data, length, outLength)); });
}

int CDECSetFormat(CDECHandle ctx, int format) {
    if (!ctx) return 0;
    From(ctx)->Embedded().format = format;
    return 1;
}

int CDECSetDeblock(CDECHandle ctx, int on) {
    if (!ctx) return 0;
    auto& options = From(ctx)->Embedded().options;
    // The bit means skip, so the switch is inverted: from options 0, turning deblocking off gives
    // 1 and turning it on again gives 0. Other bits are kept.
    options = on ? (options & ~pipeline::kSkipLoopFilter) : (options | pipeline::kSkipLoopFilter);
    return 1;
}

int CDECSetQuality(CDECHandle ctx, int quality) {
    if (!ctx) return 0;
    From(ctx)->Embedded().quality = quality;
    return 1;
}

int CDECSetResolution(CDECHandle ctx, int width, int height) {
    if (!ctx) return 0;
    CodecContext& context = *From(ctx);
    // The same call sets the output size of a decoder but the input size of an encoder, so the
    // codec has to be chosen first; before that it returns 0.
    if (context.IsDecoder()) {
        context.Embedded().requestedWidth = width;
        context.Embedded().requestedHeight = height;
        return 1;
    }
    if (context.IsEncoder()) {
        context.Embedded().width = width;
        context.Embedded().height = height;
        return 1;
    }
    return 0;
}

int CDECGetResolution(CDECHandle ctx, int* width, int* height) {
    // Reads width and height, not the requested pair, so a decoder does not echo the size given to
    // CDECSetResolution.
    if (!ctx || !width || !height) return 0;
    *width = From(ctx)->Embedded().width;
    *height = From(ctx)->Embedded().height;
    return 1;
}

int CDECGetFrameRate(CDECHandle ctx, int* numerator, int* denominator) {
    if (!ctx) return 0;
    return From(ctx)->GetFrameRate(numerator, denominator) ? 1 : 0;
}
