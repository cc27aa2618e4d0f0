/*
 * Checks token counts, scaled sizes and debug text of two image tokenizers against numbers worked
 * out by hand. The first tokenizer's cases run through scaling and then counting, while the
 * second's call each step separately. Empty, negative and huge sides are included, since these
 * must give zero or a capped count and not a wrapped one.
 */
#include "media/image/image_tokenizer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace wkz::media {
namespace {

// Chains the two calls, feeding the scaled size on as signed sides, which is what
// image_token_count takes.
uint32_t navit_count(const NavitImageTokenizer& t, uint32_t w, uint32_t h) {
  auto [sw, sh] = t.scaled_image_size(w, h);
  return t.image_token_count(static_cast<int32_t>(sw), static_cast<int32_t>(sh));
}

TEST(NavitImageTokenizerTest, TokenCounts) {
  NavitImageTokenizer navit;
  struct Case {
    uint32_t w, h, tokens;
  } cases[] = {
      {1024, 768, 1036},  // 37 x 28
      {448, 448, 256},   {14, 14, 1},    {1, 1, 1},
      {4000, 3000, 4200},  // scaled to 2073 x 1554: 75 x 56
      {20000, 100, 512},   // side cap 7168 x 35: 256 x 2
      {0, 10, 0},        {10, 0, 0},
  };
  // A token covers 28 x 28 pixels (patch 14, merged by 2), and part tokens round up: 1024 / 28
  // gives 37 and 768 / 28 gives 28, so 1036.
  for (const Case& c : cases) EXPECT_EQ(navit_count(navit, c.w, c.h), c.tokens) << c.w << "x" << c.h;
  // The size comes back unchanged, so the reduction to 2073 x 1554 behind the 4200 tokens happens
  // inside image_token_count.
  EXPECT_EQ(navit.scaled_image_size(4000, 3000), std::make_pair(4000u, 3000u));
  EXPECT_EQ(navit.image_token_count(-5, 10), 0u);

  NavitImageTokenizer fixed;
  // A fixed count overrides the size altogether, even for an empty image.
  fixed.fixed_output_tokens = 64;
  EXPECT_EQ(fixed.image_token_count(0, 0), 64u);
  EXPECT_EQ(fixed.image_token_count(4000, 3000), 64u);
}

TEST(BlackPaddedImageTokenizerTest, TokenCounts) {
  BlackPaddedImageTokenizer padded;
  BlackPaddedImageTokenizer no_extra;
  no_extra.include_extra_column = false;
  struct Case {
    const BlackPaddedImageTokenizer* tokenizer;
    int32_t w, h;
    uint32_t tokens;
  } cases[] = {
      {&padded, 640, 480, 204},   {&padded, 641, 481, 221}, {&padded, 40, 40, 2},
      {&no_extra, 640, 480, 192}, {&no_extra, 40, 40, 1},   {&padded, 0, 40, 0},
      {&padded, INT32_MIN, 40, 0},  // a side of 2^31 arrives negative
  };
  // With the extra column, 640 and 641 pixels both give 17 columns of 40, and 480 and 481 give 12
  // and 13 rows: 204 and 221. Without it 640 x 480 is 16 x 12 = 192.
  for (const Case& c : cases) EXPECT_EQ(c.tokenizer->image_token_count(c.w, c.h), c.tokens) << c.w << "x" << c.h;

  BlackPaddedImageTokenizer one_pixel_patches;
  one_pixel_patches.patch_size = 1;
  // 2^31-1 columns by 2^31-1 rows does not fit 32 bits: saturate, never wrap.
  EXPECT_EQ(one_pixel_patches.image_token_count(INT32_MAX, INT32_MAX), UINT32_MAX);
}

TEST(BlackPaddedImageTokenizerTest, Rescaling) {
  BlackPaddedImageTokenizer half;
  half.rescale_image_frac = 0.5;
  BlackPaddedImageTokenizer doubled;
  doubled.rescale_image_frac = 2.0;
  doubled.rescale_image_max_upscaled_long_edge = 1000;
  using Size = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(BlackPaddedImageTokenizer().scaled_image_size(800, 600), Size(800, 600));
  EXPECT_EQ(half.scaled_image_size(800, 600), Size(400, 300));
  // 166.5 rounds up to 167.
  EXPECT_EQ(half.scaled_image_size(333, 333), Size(167, 167));
  // A zero side next to a non-zero one comes out as 1, while 0 x 0 below stays empty.
  EXPECT_EQ(half.scaled_image_size(1, 0), Size(1, 1));
  EXPECT_EQ(half.scaled_image_size(0, 0), Size(0, 0));
  // Doubling would give 1600 x 1200; the long edge is capped at 1000 and the other side follows in
  // proportion, 750.
  EXPECT_EQ(doubled.scaled_image_size(800, 600), Size(1000, 750));
  // Already longer than the cap, so it is neither enlarged nor shrunk.
  EXPECT_EQ(doubled.scaled_image_size(1200, 900), Size(1200, 900));
}

TEST(ImageTokenizerTest, DebugText) {
  NavitImageTokenizer navit;
  // An unset option prints as None and a set one as Some(value), as the second text shows.
  EXPECT_EQ(navit.fmt(),
            "NavitImageTokenizer { patch_size: 14, merge_kernel_size: 2, in_patch_limit: 16384, "
            "patch_limit_on_one_side: 512, fixed_output_tokens: None }");
  BlackPaddedImageTokenizer padded;
  padded.rescale_image_frac = 0.5;
  padded.rescale_image_max_upscaled_long_edge = 1000;
  EXPECT_EQ(padded.fmt(),
            "BlackPaddedImageTokenizer { patch_size: 40, include_extra_column: true, rescale_image_frac: "
            "Some(0.5), rescale_image_max_upscaled_long_edge: Some(1000), stretch_to_padded_grid: false, "
            "overlay_rgba_images_on_checkerboard: false }");
}

}  // namespace
}  // namespace wkz::media
