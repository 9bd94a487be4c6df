// The export writers' holder of one codec context.
#include "utility/export/CodecPackage.h"

#include "pipeline/codec/CodecContext.h"

namespace korvane {

// Wraps one codec context so that calls into it run under codecMutex_. The setters store format,
// quality and the YUV choice in fields and also pass them to an open context, so they may come
// before or after OpenDecoder. DecodePicture and DrainPicture both end in TakePicture, which turns
// the context's output into a DecodedPicture; JPEGs are made either from packed pixels or from
// planes that PrepareJpegPlanes readied. With no context open, the decode, drain and encode calls
// return false and leave their output empty.
CodecPackage::CodecPackage() = default;
CodecPackage::~CodecPackage() = default;

bool CodecPackage::OpenDecoder(int usage) {
    std::lock_guard<std::mutex> guard(codecMutex_);
    if (context_) return false;
    auto context = std::make_unique<pipeline::CodecContext>();
    pipeline::DecodeInfo& info = context->Embedded();
    info.format = format_;
    info.options &= ~pipeline::kSkipLoopFilter;  // deblocking on
    info.quality = quality_;
    context->KeepYuv(keepYuv_);
    // The context becomes context_ only once SetUsage succeeds, so a failed open leaves the
    // package closed, with usage_ at 0, and OpenDecoder can be called again.
    if (!context->SetUsage(usage)) return false;
    context_ = std::move(context);
    usage_ = usage;
    return true;
}

void CodecPackage::UseBgra() {
    std::lock_guard<std::mutex> guard(codecMutex_);
    format_ = 2;
    if (context_) context_->Embedded().format = format_;
}

void CodecPackage::UseBestQuality() {
    std::lock_guard<std::mutex> guard(codecMutex_);
    quality_ = 100;
    if (context_) context_->Embedded().quality = quality_;
}

void CodecPackage::KeepYuv(bool on) {
    std::lock_guard<std::mutex> guard(codecMutex_);
    keepYuv_ = on;
    if (context_) context_->KeepYuv(on);
}

void CodecPackage::CloseCodec() {
    std::lock_guard<std::mutex> guard(codecMutex_);
    // Pictures and JPEGs still owned by the context end here, so their pointers and spans must no
    // longer be used. format_, quality_ and keepYuv_ stay for the next OpenDecoder.
    context_.reset();
    usage_ = 0;
}

int CodecPackage::Usage() const {
    std::lock_guard<std::mutex> guard(codecMutex_);
    return usage_;
}

bool CodecPackage::NeedsMoreInput() const {
    std::lock_guard<std::mutex> guard(codecMutex_);
    return context_ && context_->NeedsMoreInput();
}

bool CodecPackage::ReordersPictures() const {
    std::lock_guard<std::mutex> guard(codecMutex_);
    return context_ && context_->ReordersPictures();
}

bool CodecPackage::DecodePicture(std::span<const uint8_t> data, DecodedPicture& picture, int requestedWidth,
                                 int requestedHeight) {
    std::lock_guard<std::mutex> guard(codecMutex_);
    picture = {};
    if (!context_ || data.empty() || data.size() > static_cast<size_t>(pipeline::CodecContext::kMaxPacketBytes))
        return false;
    pipeline::DecodeInfo& info = context_->Embedded();
    // Written on each call, so a size requested for one picture does not carry over to the next.
    info.requestedWidth = requestedWidth;
    info.requestedHeight = requestedHeight;
    int length = 0;
    uint8_t* pixels = context_->DecodeExtra(data.data(), static_cast<int>(data.size()), &length, &info);
    return TakePicture(pixels, length, info, picture);
}

bool CodecPackage::DrainPicture(DecodedPicture& picture, int requestedWidth, int requestedHeight) {
    std::lock_guard<std::mutex> guard(codecMutex_);
    picture = {};
    if (!context_) return false;
    pipeline::DecodeInfo& info = context_->Embedded();
    info.requestedWidth = requestedWidth;
    info.requestedHeight = requestedHeight;
    int length = 0;
    uint8_t* pixels = context_->DrainExtra(&length, &info);
    return TakePicture(pixels, length, info, picture);
}

bool CodecPackage::TakePicture(uint8_t* pixels, int length, const pipeline::DecodeInfo& info,
                               DecodedPicture& picture) {
    // Runs with codecMutex_ already held by the caller; std::mutex is not recursive, so this must
    // not lock it again.
    if (!pixels || info.width <= 0 || info.height <= 0) return false;
    if (context_->DecodedYuv(picture.yuv, picture.writable)) {
        picture.width = info.width;
        picture.height = info.height;
        picture.isYuv = true;
        return true;
    }
    const int bytesPerPixel = format_ == 2 ? 4 : 3;
    header_ = {};
    header_.width = info.width;
    header_.height = -info.height;  // top-down
    header_.bitCount = static_cast<uint16_t>(bytesPerPixel * 8);
    // Rows carry no padding: 1920 x 1080 in format 2 gives 1920 * 4 * 1080 = 8294400 bytes, at
    // three bytes per pixel 6220800.
    header_.sizeImage = static_cast<uint32_t>(info.width * bytesPerPixel * info.height);
    // Assigning the whole struct also resets the YUV fields. The header pointer refers to the
    // member header_, which the next packed picture overwrites.
    picture = {info.width, info.height, pixels, &header_, length};
    return true;
}

bool CodecPackage::EncodeJpeg(int width, int height, const uint8_t* pixels, int size, std::span<const uint8_t>& jpeg) {
    std::lock_guard<std::mutex> guard(codecMutex_);
    jpeg = {};
    if (!context_ || !pixels || width <= 0 || height <= 0 || size <= 0) return false;
    pipeline::DecodeInfo& info = context_->Embedded();
    info.format = format_;
    info.width = width;
    info.height = height;
    // Fixed for JPEGs: quality_ has no effect here, and the value set by UseBestQuality is
    // overwritten in the context's info.
    info.quality = 100;
    info.bitRate = 30000;
    int length = 0;
    const uint8_t* out = context_->EncodeExtra(pixels, &length, &info);
    if (!out || length <= 0) return false;
    jpeg = {out, static_cast<size_t>(length)};
    return true;
}

bool CodecPackage::PrepareJpegPlanes(const pipeline::codec::YuvPicture& source, bool writable,
                                     pipeline::JpegPlanes& planes) {
    std::lock_guard<std::mutex> guard(codecMutex_);
    planes = {};
    // The lock ends with this call, so drawing on the planes and EncodeJpegPlanes are separate
    // steps; one caller has to keep them in order without other calls between.
    return context_ && context_->PrepareJpegPlanes(source, writable, planes);
}

bool CodecPackage::EncodeJpegPlanes(const pipeline::JpegPlanes& planes, std::span<const uint8_t>& jpeg) {
    std::lock_guard<std::mutex> guard(codecMutex_);
    jpeg = {};
    if (!context_) return false;
    int length = 0;
    // The same 100 and 30000 that EncodeJpeg sets; change them together to keep both paths alike.
    const uint8_t* out = context_->EncodePlanes(planes, 100, 30000, &length);
    if (!out || length <= 0) return false;
    jpeg = {out, static_cast<size_t>(length)};
    return true;
}

}  // namespace korvane
