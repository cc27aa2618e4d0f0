/*
 * Pins down the text debug_float_text gives a double or a float: the shortest digits that still
 * identify the value at its own width, ".0" after whole numbers, and exponent form for very small
 * or large magnitudes.
 */
#include "core/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wkz {
namespace {

TEST(FloatTextTest, DebugFormMatchesDiagnosticLayout) {
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {0.0, "0.0"},         {-0.0, "-0.0"},       {1.0, "1.0"},          {0.5, "0.5"},
      {2.0, "2.0"},         {1.5, "1.5"},         {100.0, "100.0"},      {0.1, "0.1"},
      {0.0001, "0.0001"},   {0.00001, "1e-5"},    {1.5e-7, "1.5e-7"},    {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1.25e20, "1.25e20"}, {-3.75, "-3.75"},      {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_float_text(c.value), c.expected) << c.value;
}

TEST(FloatTextTest, SingleDigitsAreShortestForTheirOwnWidth) {
  EXPECT_EQ(debug_float_text(0.1f), "0.1");
  // Widening keeps the float's rounding error, so 17 digits are needed to tell this double from
  // its neighbours.
  EXPECT_EQ(debug_float_text(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(debug_float_text(1e16f), "1e16");
}

}  // namespace
}  // namespace wkz
