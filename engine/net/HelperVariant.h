// The engine helpers that answer differently in the utility control's build
// of the engine. There is one engine source: a library that links it
// chooses its variant once, as it loads; the viewer keeps the default.
#pragma once

namespace engine {

struct HelperVariant {
    // The frame rate ParseH264SPS reports for a sequence parameter set
    // without VUI (so without timing).
    int spsRateWithoutVui = 30;
};

inline constexpr HelperVariant kViewerHelpers{};
inline constexpr HelperVariant kUtilityHelpers{.spsRateWithoutVui = 0};

void SetHelperVariant(const HelperVariant& variant);
HelperVariant CurrentHelperVariant();

}  // namespace engine
