// Floating values from outside brought into int range.
#include <gtest/gtest.h>

#include <climits>
#include <limits>

#include "base/Numbers.h"

namespace {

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
    static_assert(base::SaturatedInt(1e12) == INT_MAX);
}

}  // namespace
