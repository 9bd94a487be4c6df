// The row rule of device-independent pictures, written out for the tests on
// their own: a 24- or 32-bit row takes width * bytes per pixel, rounded up to
// a multiple of four bytes.
#pragma once

#include <cstddef>

namespace dibtest {

constexpr size_t RowBytes(int width, int bytesPerPixel) {
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel);
    return bytes % 4 == 0 ? bytes : bytes + 4 - bytes % 4;
}

}  // namespace dibtest
