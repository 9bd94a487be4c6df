// Still pictures for snapshots: a top-down BGR24 or BGRA picture encoded as
// BMP (written here), JPEG (through the codec wrapper's encoder) or PNG, TIFF
// and GIF (FFmpeg's image encoders), by the snapshot format codes hosts use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pipeline::codec {

// Codes as hosts pass them: 1 JPEG, 2 GIF, 3 TIFF, 4 PNG, any other BMP.
enum class PictureFileFormat : int { Bmp = 0, Jpeg = 1, Gif = 2, Tiff = 3, Png = 4 };

constexpr PictureFileFormat PictureFileFormatFromCode(int code) {
    return code >= 1 && code <= 4 ? static_cast<PictureFileFormat>(code) : PictureFileFormat::Bmp;
}

// ".bmp", ".jpg", ".gif", ".tiff" or ".png".
const char* PictureFileExtension(PictureFileFormat format);

// The file's bytes; nullopt when the picture is empty, too large or the
// encoder failed. `pixels` holds height rows of BgrRowBytes(width,
// bytesPerPixel) bytes (3: B, G, R; 4: B, G, R, unused), the top row first.
std::optional<std::string> EncodePicture(PictureFileFormat format, const uint8_t* pixels, int width, int height,
                                         int bytesPerPixel, int jpegQuality = 99);

// EncodePicture written to `path` (atomically); false when either failed.
bool WritePictureFile(const std::string& path, PictureFileFormat format, const uint8_t* pixels, int width, int height,
                      int bytesPerPixel, int jpegQuality = 99);

}  // namespace pipeline::codec
