// The fisheye settings document a page hands the control: lens model, view
// mode and, per view, where it looks and how it is rotated, applied through
// the same operations as the single fisheye properties and methods.
#pragma once

#include <string_view>

#include "viewer/interaction/FisheyeImpl.h"

namespace viewer {

// The control's property setters the document goes through.
class FisheyeProperties {
public:
    virtual ~FisheyeProperties() = default;
    virtual void PutFisheyeModule(int module) = 0;
    virtual void PutFisheyeMode(int mode) = 0;
};

// Documents larger than this (after backslashes are removed) are refused.
inline constexpr size_t kFisheyeDocumentLimit = 2047;

// 1 after the document was applied; 0 for an empty text, a text over the
// limit or one that does not parse (then nothing changes).
long SetFisheyeXML(std::string_view text, CFisheyeImpl& views, FisheyeConnection& conn, FisheyeProperties& props);

// The circle text without a player: every value 0.
inline constexpr std::string_view kEmptyCircleJson =
    "{\"CenterX\":0,\"CenterY\":0,\"Radius\":0,\"ImageWidth\":0,\"ImageHeight\":0}";

}  // namespace viewer
