/*
 * Checks the basic operations on token spans: joining neighbours, splitting into units, counting,
 * cutting, comparing and assigning weights. A table gives each list its joined and split form as
 * text, and the token total has to survive both operations. The remaining tests look at single
 * spans, above all at what other holders see when one copy changes. Text copies share a buffer
 * until one is modified, and joined dmel spans get a new tensor, so a change through one holder
 * must not show in another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "spans/span_arithmetic.h"
#include "spans/span_list.h"
#include "stub_dmel_tensor.h"

namespace wkz::spans {
namespace {

using namespace testing;

// Both expected texts are in the format of describe. An empty split is also used for lists too
// large to split, where it is not compared.
struct ListCase {
  std::string name;
  std::vector<TokenSpan> input;
  std::string coalesced;
  std::string split;
};

std::vector<ListCase> list_cases() {
  auto a = dmel_tensor(2, 3, 0);
  auto b = dmel_tensor(1, 3, 100);
  // Padding counts must fit 32 bits. 4294967295 + 1 does not, so that 1 starts a new span, which
  // then takes the 2 and becomes P3; 4294967294 + 1 just fits and is joined. Dmel spans join only
  // with equal target and bins and with dimensions on both sides. Splitting drops empty text and
  // empty padding but keeps an image of 0 tokens, which is a unit.
  return {
      {"empty", {}, "", ""},
      {"text_runs_merge_around_image",
       {text({1}), text({2, 3}), image(2), text({4})},
       "T[1,2,3] I2 T[4]",
       "T[1] T[2] T[3] I2 T[4]"},
      {"paddings_add", {padding(2), padding(0), padding(5)}, "P7", "P1 P1 P1 P1 P1 P1 P1"},
      {"text_padding_text_stay_apart", {text({1}), padding(1), text({2})}, "T[1] P1 T[2]", "T[1] P1 T[2]"},
      {"kinds_group", {text({1}), text({2}), padding(1), padding(2)}, "T[1,2] P3", "T[1] T[2] P1 P1 P1"},
      {"empty_text_vanishes_in_split", {text({5}), text({}), padding(0)}, "T[5] P0", "T[5]"},
      {"leading_empty_text", {text({}), text({9})}, "T[9]", "T[9]"},
      {"equal_images_stay_apart", {image(3), image(3)}, "I3 I3", "I3 I3"},
      {"image_without_tokens_is_a_unit", {image(0)}, "I0", "I0"},
      {"dmel_same_shape_and_target_merge", {dmel(a), dmel(b)}, "D3x3@7", "D2x3@7 D1x3@7"},
      {"dmel_other_target_stays", {dmel(a, 7), dmel(b, 8)}, "D2x3@7 D1x3@8", "D2x3@7 D1x3@8"},
      {"dmel_other_bins_stays", {dmel(a), dmel(dmel_tensor(1, 4))}, "D2x3@7 D1x4@7", "D2x3@7 D1x4@7"},
      {"dmel_without_dimensions_never_concatenated",
       {dmel(scalar_tensor()), dmel(scalar_tensor())},
       "D0x0@7 D0x0@7",
       "D0x0@7 D0x0@7"},
      {"dmel_without_dimensions_after_frames", {dmel(a), dmel(scalar_tensor())}, "D2x3@7 D0x0@7", "D2x3@7 D0x0@7"},
      {"padding_sum_past_32_bits_stays_apart",
       {padding(std::numeric_limits<uint32_t>::max()), padding(1), padding(2)},
       "P4294967295 P3",
       ""},
      {"padding_sum_exactly_32_bits",
       {padding(std::numeric_limits<uint32_t>::max() - 1), padding(1)},
       "P4294967295",
       ""},
  };
}

TEST(SpanListTest, CoalesceAndSplitTable) {
  for (ListCase& c : list_cases()) {
    SCOPED_TRACE(c.name);
    std::size_t tokens = total_token_count(c.input);
    std::vector<TokenSpan> copy = c.input;
    std::vector<TokenSpan> coalesced = coalesce_token_spans(std::move(copy));
    EXPECT_EQ(describe(coalesced), c.coalesced);
    EXPECT_LE(coalesced.size(), c.input.size());
    EXPECT_EQ(total_token_count(coalesced), tokens);
    // Splitting makes one span per padding token, which for the 32-bit cases would be over four
    // billion spans.
    if (tokens < 1000) {
      // The list was moved away for the first operation, so it has to be filled again from the
      // untouched input.
      copy = c.input;
      std::vector<TokenSpan> units = split_into_atomic_spans(std::move(copy));
      EXPECT_EQ(describe(units), c.split);
      EXPECT_EQ(total_token_count(units), tokens);
    }
  }
}

TEST(SpanListTest, MergedDmelHoldsBothFramesInOrderAndLeavesTheOldTensor) {
  auto a = dmel_tensor(2, 2, 0);
  auto b = dmel_tensor(1, 2, 10);
  TokenSpan first = dmel(a);
  TokenSpan holder = first;  // another holder of the first tensor
  // No value returned means that the second span was absorbed into the first, which was changed in
  // place.
  EXPECT_FALSE(try_merge(first, dmel(b)).has_value());
  // The reference points into the tensor held by first, so it is valid only while first keeps that
  // tensor. The cast relies on the stub's concatenation returning another stub.
  const auto& merged = static_cast<const StubDmelTensor&>(*std::get<DmelTokenSpan>(first).dmel);
  EXPECT_EQ(merged.shape(), (std::vector<int64_t>{3, 2}));
  // Rows are frames, so the second tensor's 10 and 11 simply follow the first one's 0 to 3.
  EXPECT_EQ(merged.values(), (std::vector<int64_t>{0, 1, 2, 3, 10, 11}));
  EXPECT_EQ(token_count(first), 3u);
  // Handles are compared here, not contents: the holder must still have the very same tensor.
  EXPECT_EQ(std::get<DmelTokenSpan>(holder).dmel, a);
  EXPECT_EQ(token_count(holder), 2u);
}

// When the spans cannot be joined, the second one is handed back, so a caller can append it
// without having kept a copy.
TEST(SpanListTest, UnmergedSpanComesBackUnchanged) {
  TokenSpan previous = text({1, 2});
  auto back = try_merge(previous, image(4, "x.png"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, image(4, "x.png"));
  EXPECT_EQ(previous, text({1, 2}));
}

// A dmel span counts the size of its first dimension, so 5 frames of 80 bins are 5 tokens and a
// shape of just {4} gives 4. A tensor without dimensions and a null handle both count 0.
TEST(SpanListTest, TokenCounts) {
  EXPECT_EQ(token_count(text({})), 0u);
  EXPECT_EQ(token_count(text({1, 2, 3})), 3u);
  EXPECT_EQ(token_count(image(4)), 4u);
  EXPECT_EQ(token_count(padding(9)), 9u);
  EXPECT_EQ(token_count(dmel(dmel_tensor(5, 80))), 5u);
  EXPECT_EQ(token_count(dmel(scalar_tensor())), 0u);
  EXPECT_EQ(token_count(dmel(nullptr)), 0u);
  EXPECT_EQ(token_count(dmel(std::make_shared<StubDmelTensor>(std::vector<int64_t>{4}, std::vector<int64_t>{1, 2, 3, 4}))), 4u);
}

// The result tells whether the kind can be cut, not whether anything was removed: limits of 3 and
// 7 return true and leave the three tokens. The same span is used on, so the later limits cut what
// is left.
TEST(SpanListTest, TruncateCutsOnlyText) {
  TokenSpan t = text({1, 2, 3});
  EXPECT_TRUE(truncate_span(t, 3));
  EXPECT_EQ(t, text({1, 2, 3}));
  EXPECT_TRUE(truncate_span(t, 7));
  EXPECT_EQ(t, text({1, 2, 3}));
  EXPECT_TRUE(truncate_span(t, 2));
  EXPECT_EQ(t, text({1, 2}));
  EXPECT_TRUE(truncate_span(t, 0));
  EXPECT_EQ(t, text({}));
  for (TokenSpan other : {image(4), padding(4), dmel(dmel_tensor(4, 2))}) {
    TokenSpan before = other;
    EXPECT_FALSE(truncate_span(other, 1));
    EXPECT_EQ(other, before);
  }
}

TEST(SpanListTest, DefaultAndExpandedWeights) {
  EXPECT_TRUE(default_token_loss_weights({}).empty());
  std::vector<TokenSpan> spans = {text({1, 2, 3}), image(4), padding(2), dmel(dmel_tensor(1, 2))};
  // Image tokens default to 0 and all other kinds to 1, giving 3 ones, 4 zeros, then 2 + 1 ones.
  EXPECT_EQ(default_token_loss_weights(spans), (std::vector<float>{1, 1, 1, 0, 0, 0, 0, 1, 1, 1}));
  std::vector<TokenSpan> two = {text({1, 2}), image(3)};
  EXPECT_EQ(expand_span_weights(two, std::vector<float>{0.5f, 0.25f}),
            (std::vector<float>{0.5f, 0.5f, 0.25f, 0.25f, 0.25f}));
  // With fewer weights than spans the expansion ends with the last weight, so the image gets none.
  EXPECT_EQ(expand_span_weights(two, std::vector<float>{0.5f}), (std::vector<float>{0.5f, 0.5f}));
}

TEST(SpanEqualityTest, KindsAndFields) {
  EXPECT_NE(text({}), padding(0));
  EXPECT_EQ(text({1, 2}), text({1, 2}));
  EXPECT_NE(text({1, 2}), text({1, 2, 3}));
  ImageAssetPointerTokenSpan im = std::get<ImageAssetPointerTokenSpan>(image(4));
  ImageAssetPointerTokenSpan other = im;
  other.virtual_width = 5;
  EXPECT_NE(TokenSpan(im), TokenSpan(other));
  im.virtual_width = 5;
  EXPECT_EQ(TokenSpan(im), TokenSpan(other));
  // The two tensors are separate objects, so equality must come from shape and elements rather
  // than from the handle.
  EXPECT_EQ(dmel(dmel_tensor(2, 2)), dmel(dmel_tensor(2, 2)));
  EXPECT_NE(dmel(dmel_tensor(2, 2)), dmel(dmel_tensor(2, 2, 1)));
  EXPECT_NE(dmel(dmel_tensor(2, 2), 1), dmel(dmel_tensor(2, 2), 2));
  std::vector<TokenSpan> a = {text({1}), padding(2)};
  std::vector<TokenSpan> b = {text({1}), padding(3)};
  // The last argument is how many leading spans are compared; the paddings differ only at the
  // second position.
  EXPECT_TRUE(token_spans_equal(a, b, 1));
  EXPECT_FALSE(token_spans_equal(a, b, 2));
}

TEST(TokenIdsTest, CopyOnWriteIsolatesHolders) {
  TokenSpan original = text({1, 2, 3});
  TokenSpan shared = original;
  // This must hold for the rest to mean anything: without a shared buffer, the isolation checked
  // below would be trivial.
  ASSERT_TRUE(std::get<EncodedTextTokenSpan>(shared).tokens.shares_buffer_with(
      std::get<EncodedTextTokenSpan>(original).tokens));

  EXPECT_FALSE(try_merge(shared, text({4})).has_value());
  EXPECT_EQ(original, text({1, 2, 3}));
  EXPECT_EQ(shared, text({1, 2, 3, 4}));

  TokenSpan cut = original;
  truncate_span(cut, 1);
  EXPECT_EQ(original, text({1, 2, 3}));
  EXPECT_EQ(cut, text({1}));

  // A sole holder grows its own buffer in place.
  TokenIds alone{1, 2};
  // Asking for a unique buffer copies nothing while there is one holder, so the address can be
  // compared before and after the append.
  const TokenIds::Buffer* before = &alone.make_unique();
  alone.append(std::vector<TokenId>{3});
  EXPECT_EQ(&alone.make_unique(), before);

  // Split units never share the source buffer.
  std::vector<TokenSpan> units = split_atomic(original);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_FALSE(std::get<EncodedTextTokenSpan>(units[0]).tokens.shares_buffer_with(
      std::get<EncodedTextTokenSpan>(original).tokens));
}

TEST(TokenIdsTest, EmptyTextMergesWithoutChangingThePrevious) {
  TokenSpan previous = text({1, 2});
  // The second holder makes a needless copy visible, because a detached buffer would no longer be
  // shared with it.
  TokenSpan holder = previous;
  EXPECT_FALSE(try_merge(previous, text({})).has_value());
  EXPECT_EQ(previous, text({1, 2}));
  // Nothing was appended, so the buffer was not copied either.
  EXPECT_TRUE(std::get<EncodedTextTokenSpan>(previous).tokens.shares_buffer_with(
      std::get<EncodedTextTokenSpan>(holder).tokens));
}

}  // namespace
}  // namespace wkz::spans
