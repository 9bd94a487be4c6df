// Floating values from outside brought into int and float range.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>

#include "base/Numbers.h"

namespace {

// Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Values past either end give
// that end, and NaN gives 0. 2147483520 is the largest float below 2^31, so it must pass through
// unchanged.
TEST(Numbers, SaturatedIntTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        int expected;
    } cases[] = {
        {0.0, 0},         {2.9, 2},          {-2.9, -2},       {2147483646.5, 2147483646}, {2147483647.0, INT_MAX},
        {3e9, INT_MAX},   {-3e9, INT_MIN},   {inf, INT_MAX},   {-inf, INT_MIN},            {nan, 0},
        {2147483520.0f, 2147483520}, {-2147483648.0, INT_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(base::SaturatedInt(c.value), c.expected) << c.value;
    // Evaluated by the compiler, so the function has to stay constexpr.
    static_assert(base::SaturatedInt(1e12) == INT_MAX);
}

TEST(Numbers, SaturatedFloatTable) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        float expected;
    } cases[] = {
        {0.0, 0.0f}, {12.5, 12.5f}, {-12.5, -12.5f}, {1e39, FLT_MAX}, {-1e300, -FLT_MAX}, {inf, FLT_MAX}, {-inf, -FLT_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(base::SaturatedFloat(c.value), c.expected) << c.value;
    // NaN stays NaN here, unlike in SaturatedInt, and needs isnan because it compares unequal even
    // to itself.
    EXPECT_TRUE(std::isnan(base::SaturatedFloat(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
