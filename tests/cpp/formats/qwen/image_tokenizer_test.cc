#include "formats/qwen/image_tokenizer.h"

#include <gtest/gtest.h>

namespace wkz::qwen {
namespace {

TEST(QwenVlImageTokenizer, SmartResizeAndTokenCounts) {
  struct Case {
    uint32_t width, height, scaled_width, scaled_height, tokens;
  };
  const Case cases[] = {
      {1024, 768, 1024, 768, 768},
      {640, 480, 640, 480, 300},
      {1920, 1080, 1920, 1088, 2040},
      {48, 4096, 64, 4096, 256},  // halves round to even
      {80, 4096, 64, 4096, 256},
      {100, 50, 384, 192, 72},  // scaled up
      {10, 10, 256, 256, 64},
      {16, 16, 256, 256, 64},
      {1, 1, 256, 256, 64},
      {10000, 10000, 4096, 4096, 16384},  // scaled down
      {3000, 2000, 3008, 1984, 5828},
      {4097, 4096, 4096, 4096, 16384},
      {0, 50, 0, 50, 0},
      // The short side rounds to 0, so the scale-up branch runs and the result
      // is not compared with max_pixels again.
      {1, 4000000000u, 32, 16190880, 505965},
      {17, 5000, 32, 4992, 156},
  };
  const QwenVlImageTokenizer tokenizer;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto [w, h] = tokenizer.scaled_image_size(c.width, c.height);
    EXPECT_EQ(w, c.scaled_width);
    EXPECT_EQ(h, c.scaled_height);
    EXPECT_EQ(tokenizer.image_token_count(static_cast<int32_t>(w), static_cast<int32_t>(h)), c.tokens);
    // The pair comes back in the order it was passed.
    const auto [h2, w2] = tokenizer.scaled_image_size(c.height, c.width);
    EXPECT_EQ(w2, c.scaled_width);
    EXPECT_EQ(h2, c.scaled_height);
  }
}

TEST(QwenVlImageTokenizer, NegativeSidesCountNothingAndHugeCountsSaturate) {
  const QwenVlImageTokenizer tokenizer;
  EXPECT_EQ(tokenizer.image_token_count(-32, 64), 0u);
  EXPECT_EQ(tokenizer.image_token_count(64, 0), 0u);
  // (2^31 - 1) / 32 squared does not fit 32 bits: it saturates rather than
  // wrapping to a small count.
  EXPECT_EQ(tokenizer.image_token_count(2147483647, 2147483647), 4294967295u);
}

TEST(QwenVlImageTokenizer, DebugTextNamesTheGeometry) {
  EXPECT_EQ(QwenVlImageTokenizer().fmt(),
            "QwenVlImageTokenizer { patch_size: 16, merge_size: 2, min_pixels: 65536, max_pixels: 16777216 }");
}

}  // namespace
}  // namespace wkz::qwen
