// The engine helpers that answer differently in the utility control's build
// of the engine. There is one engine source: a library that links it
// chooses its variant once, as it loads; the viewer keeps the default.
#pragma once

namespace engine {

struct HelperVariant {
    // The frame rate ParseH264SPS reports for a sequence parameter set
    // without VUI (so without timing).
    int spsRateWithoutVui = 30;
    // HttpGetData succeeds on status 200 alone (204 No Content fails too).
    bool onlyStatus200 = false;
};

inline constexpr HelperVariant kViewerHelpers{};
inline constexpr HelperVariant kUtilityHelpers{.spsRateWithoutVui = 0, .onlyStatus200 = true};

void SetHelperVariant(const HelperVariant& variant);
HelperVariant CurrentHelperVariant();

}  // namespace engine
