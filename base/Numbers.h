// Numbers from outside (pages, files, peers) brought into the ranges the
// code computes in, without undefined conversions.
#pragma once

#include <cfloat>
#include <climits>

namespace base {

// A floating value as an int: truncated toward zero, the int limits beyond
// them, 0 for NaN.
constexpr int SaturatedInt(double value) {
    if (!(value == value)) return 0;
    if (value >= 2147483647.0) return INT_MAX;
    if (value <= -2147483648.0) return INT_MIN;
    return static_cast<int>(value);
}

// A double as a float: the float limits beyond them (a wider value has no
// defined conversion), NaN kept.
constexpr float SaturatedFloat(double value) {
    if (value > FLT_MAX) return FLT_MAX;
    if (value < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(value);
}

}  // namespace base
