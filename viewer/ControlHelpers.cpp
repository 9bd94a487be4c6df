// Small services of the viewer control.
#include "viewer/ControlHelpers.h"

#include "base/Codec.h"
#include "base/Text.h"
#include "platform/fs/Paths.h"

namespace viewer {

int RoundToInt(double x) {
    // Symmetric for every sign: a threshold other than zero would move
    // small positive values toward zero.
    return x >= 0 ? static_cast<int>(x + 0.5) : static_cast<int>(x - 0.5);
}

int MakeDirectories(std::string_view path) {
    if (path.empty()) return 0;
    return platform::CreateFolderTree(platform::ResolveFolder(path, platform::DriveRoot())) ? 1 : 0;
}

std::string DecodeDisplayText(std::string_view text, size_t maxCharacters) {
    return base::ValidUtf8(base::UrlDecode(text, true), maxCharacters);
}

bool BreaksRequestLine(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace viewer
