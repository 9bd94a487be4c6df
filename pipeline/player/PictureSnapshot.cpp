// Snapshots of the last drawn picture: a copy into the host's buffer, or a
// file with the frame time and a caption burnt in. The picture is copied out
// under the picture lock and everything after works on that copy, so the
// stream keeps decoding while the file is written.
#include <cairo.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/LocalTime.h"
#include "pipeline/codec/PictureFile.h"
#include "pipeline/codec/PixelConvert.h"
#include "pipeline/player/Player.h"
#include "pipeline/render/TextBurn.h"
#include "platform/fs/Paths.h"

namespace pipeline::player {
namespace {

// Gives the frame time as text in one of three date orders, and an empty string for other values
// of timeFormat. For 5 March 2024, format 1 starts 20240305, format 2 starts 03052024 and format 3
// starts 05032024. The zone text comes last, so an overlong one is cut by snprintf and the time
// stays whole.
std::string TimeText(int timeFormat, int64_t seconds, int milliseconds, const std::string& zone) {
    const auto local = base::LocalCalendarAt(seconds);
    char text[96];
    switch (timeFormat) {
    case 1:
        std::snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d.%03d %s", local.year, local.month, local.day,
                      local.hour, local.minute, local.second, milliseconds, zone.c_str());
        break;
    case 2:
        std::snprintf(text, sizeof text, "%02d%02d%04d %02d:%02d:%02d.%03d %s", local.month, local.day, local.year,
                      local.hour, local.minute, local.second, milliseconds, zone.c_str());
        break;
    case 3:
        std::snprintf(text, sizeof text, "%02d%02d%04d %02d:%02d:%02d.%03d %s", local.day, local.month, local.year,
                      local.hour, local.minute, local.second, milliseconds, zone.c_str());
        break;
    default: return {};
    }
    return text;
}

}  // namespace

// Fills the buffer with a PictureInfo followed directly by the pixel rows. Returns 0, with nothing
// written, when there is no picture or the buffer is too small.
int CNVRSDK::Snapshot(void* buffer, int length) {
    std::lock_guard<std::mutex> guard(pictureLock);
    // This can change both imageSize and the pixel pointer, so it has to run before the size is
    // worked out.
    MakeLastPictureWhole();
    // A negative length must be refused before the cast below: -1 would turn into 4294967295 and
    // pass the size test.
    if (!lastPictureBits || !buffer || length < 0) return 0;
    const uint32_t needed = sizeof(PictureInfo) + lastPictureInfo.imageSize;
    if (static_cast<uint32_t>(length) < needed) return 0;
    std::memcpy(buffer, &lastPictureInfo, sizeof(PictureInfo));
    std::memcpy(static_cast<uint8_t*>(buffer) + sizeof(PictureInfo), lastPictureBits, lastPictureInfo.imageSize);
    return 1;
}

bool CNVRSDK::DewarpCopy(std::vector<uint8_t>& pixels, PictureInfo& info) {
    // pictureLock held: the dewarped picture, not the circle, is what is saved.
    const int width = info.width;
    const int height = info.height < 0 ? -info.height : info.height;
    // Zero target sizes are passed because the file does not depend on the window.
    const auto size = DewarpOutputSize(sourceWidth, sourceHeight, 0, 0, false);
    if (size.width <= 0 || size.height <= 0) return false;
    if (!fishEye.IsEngineOpen()) {
        if (!fishEye.OpenEngine()) {
            fishEye.Reset();
            return false;
        }
        fishEye.SetImageSize(width, height);
    }
    const uint8_t* dewarped = fishEye.Dewarp(lastPictureBits, width, height, size.width, size.height, info.bitCount);
    if (!dewarped) return false;
    info.width = size.width;
    // Negative height marks rows stored from the top down; Snapshot2 reads the sign to choose the
    // row order.
    info.height = -size.height;
    info.imageSize = static_cast<uint32_t>(codec::BgrRowBytes(size.width, info.bitCount / 8) * size.height);
    // The pixels are copied while the lock is still held, because the pointer belongs to the
    // fisheye engine's output.
    pixels.assign(dewarped, dewarped + info.imageSize);
    return true;
}

// Returns the file's base name without folder or extension, or an empty string on failure. The
// name is the time code: 1700000000 seconds and 42 milliseconds give 1700000000.042.
std::string CNVRSDK::Snapshot2(int format, const char* captionUtf8, int timeFormat, const char* folderText) {
    char baseName[64];
    std::snprintf(baseName, sizeof baseName, "%d.%03d", timeCodeSeconds.load(), timeCodeMilliseconds.load());
    std::string folder = platform::MapDrivePath(folderText ? folderText : "");
    if (!folder.empty() && folder.back() != '/') folder += '/';
    const std::string path = folder + baseName + codec::PictureFileExtension(codec::PictureFileFormatFromCode(format));
    if (path.size() >= 1024) return {};

    // An owned copy of the last picture; the decode thread goes on at once.
    PictureInfo info{};
    std::vector<uint8_t> pixels;
    {
        std::lock_guard<std::mutex> guard(pictureLock);
        MakeLastPictureWhole();
        if (!lastPictureBits) return {};
        // DewarpCopy rewrites the size fields, so it gets this local copy and lastPictureInfo
        // keeps describing the source picture.
        info = lastPictureInfo;
        if (fishEye.IsEnabled()) {
            if (!DewarpCopy(pixels, info)) return {};
        } else {
            pixels.assign(lastPictureBits, lastPictureBits + info.imageSize);
        }
    }
    const int width = info.width;
    const int height = info.height < 0 ? -info.height : info.height;
    const int bytesPerPixel = info.bitCount / 8;
    if (width <= 0 || height <= 0 || (bytesPerPixel != 3 && bytesPerPixel != 4)) return {};

    // RGB24 surfaces use four bytes for each pixel, so a 24-bit picture is widened here and
    // narrowed again after the text is drawn.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return {};
    }
    cairo_surface_flush(surface);
    uint8_t* canvas = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const bool bottomUp = info.height > 0;
    for (int y = 0; y < height; ++y) {
        // A bottom-up picture is turned over on the way in: with 480 rows, canvas row 0 reads
        // stored row 479.
        const size_t stored = static_cast<size_t>(bottomUp ? height - 1 - y : y);
        const uint8_t* from = pixels.data() + stored * codec::BgrRowBytes(width, bytesPerPixel);
        uint8_t* to = canvas + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            to[4 * x] = from[x * bytesPerPixel];
            to[4 * x + 1] = from[x * bytesPerPixel + 1];
            to[4 * x + 2] = from[x * bytesPerPixel + 2];
            // In a 32-bit picture this byte is copied back out as well, so the file's fourth byte
            // is 255 throughout.
            to[4 * x + 3] = 0xFF;
        }
    }
    // Cairo has to be told that its pixels were changed directly before it draws on them again.
    cairo_surface_mark_dirty(surface);

    std::string zone;
    {
        // The receive thread may be writing the zone text, so it is copied under its own lock.
        std::lock_guard<std::mutex> guard(zoneLock);
        zone = zoneText;
    }
    const std::string caption = captionUtf8 ? captionUtf8 : "";
    std::string text = TimeText(timeFormat, timeCodeSeconds, timeCodeMilliseconds, zone);
    if (timeFormat == 0) {
        text = caption;
    } else if (!caption.empty()) {
        text += " " + caption;
    }
    if (!text.empty()) {
        cairo_t* cr = cairo_create(surface);
        render::BurnText(cr, text, width);
        cairo_destroy(cr);
    }
    // Pending drawing must reach the surface's memory before the rows are read from it directly.
    cairo_surface_flush(surface);

    // Back to the picture's own depth, rows top-down and padded to four
    // bytes. The picture-file writer writes every format under its own name,
    // atomically.
    const size_t rowBytes = codec::BgrRowBytes(width, bytesPerPixel);
    std::vector<uint8_t> out(rowBytes * height);
    for (int y = 0; y < height; ++y) {
        const uint8_t* from = canvas + static_cast<size_t>(y) * stride;
        uint8_t* to = out.data() + y * rowBytes;
        for (int x = 0; x < width; ++x) std::memcpy(to + x * bytesPerPixel, from + 4 * x, bytesPerPixel);
    }
    // The canvas pointer dies with the surface; by now the rows live in the separate output
    // vector.
    cairo_surface_destroy(surface);
    const bool written = codec::WritePictureFile(path, codec::PictureFileFormatFromCode(format), out.data(), width,
                                                 height, bytesPerPixel);
    return written ? baseName : std::string();
}

}  // namespace pipeline::player
