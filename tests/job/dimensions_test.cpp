// The dimension fields' arithmetic: what the other three fields show after one is typed.
#include "job/dimensions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

enum class Typed { Width, Height, Percent };

// The expected values are given as width, height, width percent, height percent.
struct Case {
  uint32_t source_width, source_height;
  Typed typed;
  int32_t value;
  Dimensions expected;
};

Dimensions apply(const Case& c) {
  switch (c.typed) {
    case Typed::Width: return width_typed(c.source_width, c.source_height, c.value);
    case Typed::Height: return height_typed(c.source_width, c.source_height, c.value);
    case Typed::Percent: return percent_typed(c.source_width, c.source_height, c.value);
  }
  // Reached only if typed holds none of the three enumerators.
  return {};
}

TEST(Dimensions, FollowTheTypedValueInProportionTruncatedTowardZero) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // The percentages come from the size already truncated or limited. Width 500 of 1000 x 333 gives
  // a height of 166.5, cut to 166, and 166 / 333 is 49 percent, not 50. In the last case the
  // height is held at kMax first, and kMax / 65535 x 100 then gives 3276849. A typed percentage is
  // shown as typed, with 640 x 0.33 = 211.2 cut to 211.
  const Case cases[] = {
      {640, 480, Typed::Width, 320, {320, 240, 50, 50}},
      // 50 / 3.4482... = 14.4999..., 0.29 * 100.0 = 28.999...
      {100, 50, Typed::Width, 29, {29, 14, 28, 28}},
      {1000, 333, Typed::Width, 500, {500, 166, 50, 49}},
      {640, 480, Typed::Percent, 33, {211, 158, 33, 33}},
      {640, 480, Typed::Percent, 7, {44, 33, 7, 7}},
      {640, 480, Typed::Width, 1, {1, 0, 0, 0}},
      {640, 480, Typed::Percent, 0, {0, 0, 0, 0}},
      {100, 100, Typed::Width, 99999, {99999, 99999, 99999, 99999}},
      {640, 480, Typed::Height, 240, {320, 240, 50, 50}},
      {100, 50, Typed::Height, 14, {28, 14, 28, 28}},
      {1000, 333, Typed::Height, 100, {300, 100, 30, 30}},
      // A typed 0 divides by zero: the quotient is infinite and the result 0, never UB.
      {640, 480, Typed::Width, 0, {0, 0, 0, 0}},
      {640, 480, Typed::Height, 0, {0, 0, 0, 0}},
      // Results beyond 32 bits are held at the largest value.
      {65535, 65535, Typed::Percent, kMax, {kMax, kMax, kMax, kMax}},
      {1, 65535, Typed::Width, 99999, {99999, kMax, 9999900, 3276849}},
  };
  for (const Case& c : cases) {
    const Dimensions d = apply(c);
    // typed appears as its number: 0 for width, 1 for height, 2 for percent.
    SCOPED_TRACE(testing::Message() << c.source_width << "x" << c.source_height << " typed "
                                    << static_cast<int>(c.typed) << " = " << c.value);
    EXPECT_EQ(d.width, c.expected.width);
    EXPECT_EQ(d.height, c.expected.height);
    EXPECT_EQ(d.width_pct, c.expected.width_pct);
    EXPECT_EQ(d.height_pct, c.expected.height_pct);
  }
}

TEST(Dimensions, EmptySourceGivesDefinedValues) {
  const Dimensions d = width_typed(0, 0, 10);  // 0 / 0 is NaN: held at 0
  EXPECT_EQ(d.height, 0);
  // 10 / 0 is infinite and is held at the largest value, whereas the height percentage is 0 / 0
  // and becomes 0 like the height.
  EXPECT_EQ(d.width_pct, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(d.height_pct, 0);
}

}  // namespace
