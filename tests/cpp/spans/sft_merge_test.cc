/*
 * Checks how training examples whose token units are a prefix of another example's are folded into
 * the longer one, with the loss weights added token by token. Small tables run through merge and
 * are compared as text built by describe, while the failure tables call sft_merge directly because
 * they need the error itself. That error holds either a Status, for wrong counts or uneven
 * weights, or a RenderError, for dmel spans without dimensions. Two seeded random tests follow:
 * one compares with sums worked out in the test, the other uses sft_merge as the reference for
 * sft_merge_prefixed. Inputs are moved into the calls, so whatever a later comparison needs is
 * copied beforehand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "spans/span_list.h"
#include "spans/sft_merge.h"
#include "stub_dmel_tensor.h"

namespace wkz::spans {
namespace {

using namespace testing;

// Does not check that the weight count matches the token count, which lets the failure tables
// build examples that break this rule.
TrainingExample example(std::vector<TokenSpan> spans, std::vector<float> weights) {
  return TrainingExample{std::move(spans), std::move(weights)};
}

// For inputs that must merge. A failure is recorded without stopping the test, and the caller gets
// an empty list, so callers that index the result assert its size first. The error text is built
// only when the expectation fails, and moving from the result there does not change whether it
// holds a value, so the return line can still test it.
std::vector<TrainingExample> merge(std::vector<TrainingExample> examples) {
  auto merged = sft_merge(std::move(examples));
  EXPECT_TRUE(merged.has_value()) << (merged ? "" : into_render_result(std::move(merged)).error().to_string());
  return merged ? std::move(*merged) : std::vector<TrainingExample>{};
}

// Writes spans, " :" and the weights for each example, with " | " between examples. No examples
// give "", while one example without spans or weights gives " :", so the two outcomes stay
// distinct in the tables. As an example adds at least " :", the text is empty only before the
// first one.
std::string describe(const std::vector<TrainingExample>& examples) {
  std::string out;
  for (const TrainingExample& ex : examples) {
    if (!out.empty()) out += " | ";
    // The qualifier is needed: inside this unnamed namespace the overload above hides the one for
    // span lists that the using directive brings in.
    out += testing::describe(ex.input_token_spans);
    out += " :";
    for (float w : ex.per_token_loss_weight_unshifted) {
      out += ' ';
      // std::to_string prints six decimals, so 10 becomes "10.000000", then "10." and finally
      // "10". The decimal point stops the stripping before it reaches zeros of the whole part.
      std::string num = std::to_string(w);
      num.erase(num.find_last_not_of('0') + 1);
      if (num.back() == '.') num.pop_back();
      out += num;
    }
  }
  return out;
}

// Folding compares units, not spans as written: T[1,2] is a prefix of T[1,2,3] although the two
// spans differ. The result has the longest member's tokens and stands where the group's first
// member stood.
TEST(SftMergeTest, FoldingTable) {
  auto x = text({1});
  auto y = text({2});
  auto z = text({3});
  struct Case {
    std::string name;
    std::vector<TrainingExample> input;
    std::string expected;
  };
  // Most weights differ in magnitude between members, so a sum shows who contributed: in
  // chain_given_as_C_A_B the first token gets 100 + 1 + 10 = 111, the second 200 + 20 = 220, and
  // the third keeps 300. In passed_over_member_opens_its_own_group the weight of x goes to the
  // first longer example only, giving 11 there and leaving 100 in the other. An example without
  // units adds no weight, so joining the first group changes nothing in it.
  std::vector<Case> cases = {
      {"empty", {}, ""},
      {"single_is_recoalesced", {example({text({1}), text({}), text({2, 3}), padding(1), padding(0), padding(1)}, {1, 2, 3, 4, 5})},
       "T[1,2,3] P2 : 1 2 3 4 5"},
      {"identical_doubled", {example({text({1, 2}), image(2)}, {1, 2, 0, 0}), example({text({1, 2}), image(2)}, {1, 2, 0, 0})},
       "T[1,2] I2 : 2 4 0 0"},
      {"prefix_first", {example({x, y}, {1, 2}), example({x, y, z}, {10, 20, 30})}, "T[1,2,3] : 11 22 30"},
      {"prefix_second", {example({x, y, z}, {10, 20, 30}), example({x, y}, {1, 2})}, "T[1,2,3] : 11 22 30"},
      {"diverging_stay_apart", {example({x, y}, {1, 2}), example({x, z}, {10, 20})}, "T[1,2] : 1 2 | T[1,3] : 10 20"},
      {"chain_given_as_C_A_B",
       {example({x, y, z}, {100, 200, 300}), example({x}, {1}), example({x, y}, {10, 20})},
       "T[1,2,3] : 111 220 300"},
      {"group_ordered_by_first_member",
       {example({z}, {5}), example({x}, {1}), example({y}, {7}), example({x, y}, {10, 20})},
       "T[3] : 5 | T[1,2] : 11 20 | T[2] : 7"},
      {"passed_over_member_opens_its_own_group",
       {example({x}, {1}), example({x, y}, {10, 20}), example({x, z}, {100, 200})},
       "T[1,2] : 11 20 | T[1,3] : 100 200"},
      {"unit_less_example_joins_first_group",
       {example({x}, {1}), example({text({}), padding(0)}, {}), example({y}, {2})},
       "T[1] : 1 | T[2] : 2"},
      {"all_unit_less_first_survives_empty", {example({text({})}, {}), example({}, {})}, " :"},
      {"text_weights_vary_per_token", {example({text({1, 2, 3})}, {1, 2, 3})}, "T[1,2,3] : 1 2 3"},
      {"image_virtual_width_differs",
       {example({image(2)}, {0, 0}), example({[] {
                                               auto im = std::get<ImageAssetPointerTokenSpan>(image(2));
                                               // The token count stays 2, so both images print as
                                               // I2. What shows that they were told apart is that
                                               // two examples come out instead of one.
                                               im.virtual_width = 3;
                                               return TokenSpan(im);
                                             }()},
                                             {0, 0})},
       "I2 : 0 0 | I2 : 0 0"},
      {"dmel_contents_differ",
       {example({dmel(dmel_tensor(2, 2, 0))}, {1, 1}), example({dmel(dmel_tensor(2, 2, 1))}, {1, 1})},
       "D2x2@7 : 1 1 | D2x2@7 : 1 1"},
      {"equal_dmel_tensors_fold",
       {example({dmel(dmel_tensor(2, 2, 0)), text({1})}, {1, 1, 2}), example({dmel(dmel_tensor(2, 2, 0))}, {3, 3})},
       "D2x2@7 T[1] : 4 4 2"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(merge(std::move(c.input))), c.expected);
  }
}

// Weights are tied to the dmel units as given, one frame at 1 and two frames at 2, and the units
// are joined again only afterwards. The joined span therefore carries 1 2 2, although a single
// dmel span with uneven weights is refused as input, as dmel_frames_differ below expects.
TEST(SftMergeTest, AdjacentDmelUnitsRejoinInTheOutput) {
  auto merged = merge({example({dmel(dmel_tensor(1, 2, 0)), dmel(dmel_tensor(2, 2, 10))}, {1, 2, 2})});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(describe(merged), "D3x2@7 : 1 2 2");
}

TEST(SftMergeTest, BrokenPreconditions) {
  // NaN is not equal to itself, so a uniformity check by equality fails even for a single token.
  // Infinity equals itself and passes, hence the different outcomes of the last cases.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    std::vector<TrainingExample> input;
    std::string error;  // empty: succeeds
  };
  const std::string uniform = "non-atomic token spans must have a uniform weight across all tokens";
  // Text may have a different weight on each token because every token is a unit of its own. An
  // image or a dmel span cannot be divided, so all its tokens must share one weight.
  std::vector<Case> cases = {
      {"too_few_weights", {example({text({1, 2})}, {1})},
       "token count must equal weight count before merge (token count 2, weight count 1)"},
      {"too_many_weights", {example({image(1)}, {0, 0})},
       "token count must equal weight count before merge (token count 1, weight count 2)"},
      // Counts are checked for every example before any unit is looked at.
      {"count_checked_first", {example({dmel(dmel_tensor(2, 2))}, {1, 2}), example({text({1})}, {})},
       "token count must equal weight count before merge (token count 1, weight count 0)"},
      {"dmel_frames_differ", {example({dmel(dmel_tensor(2, 2))}, {1, 2})}, uniform},
      {"image_tokens_differ", {example({image(2)}, {0, 1})}, uniform},
      {"nan_on_one_token", {example({text({1})}, {nan})}, uniform},
      {"nan_on_image", {example({image(2)}, {nan, nan})}, uniform},
      {"infinite_uniform_weights_are_fine", {example({image(2)}, {inf, inf})}, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = sft_merge(std::move(c.input));
    if (c.error.empty()) {
      EXPECT_TRUE(merged.has_value());
      continue;
    }
    // The assertion must come before error() is read, since that is not allowed on a result
    // holding a value. It also ends the whole test, so later cases do not run after such a
    // failure.
    ASSERT_FALSE(merged.has_value());
    // The error is a variant. Holding a Status here marks a broken invariant, unlike the
    // RenderError expected for dmel spans without dimensions.
    const Status* broken = std::get_if<Status>(&merged.error());
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->canonical(), CanonicalCode::kInternal);
    EXPECT_EQ(broken->message(), c.error);
  }
}

// A dmel span whose tensor has no dimensions counts no tokens and cannot be
// joined to a neighbour; merging refuses the example (caller's data, not a
// broken invariant) instead of keeping a span that trains nothing.
TEST(SftMergeTest, DmelWithoutDimensionsIsRefused) {
  // Only the target is set, so the tensor handle keeps its default; the case without_a_tensor uses
  // this span.
  DmelTokenSpan no_handle;
  no_handle.target_audio_token = 7;
  struct Case {
    std::string name;
    std::vector<TrainingExample> input;
    std::string error;
  };
  // Dimensionless dmel spans count no tokens, so the single weight matches the one real token or
  // frame and the count check passes. The number in the message is the span's position within its
  // own example: in after_a_good_example it is 1, counted from the start of the second example.
  // With two such spans the first is reported.
  std::vector<Case> cases = {
      {"two_adjacent", {example({dmel(scalar_tensor()), dmel(scalar_tensor()), text({1})}, {1})},
       "SFT example span 0 is a dmel span whose tensor has no dimensions"},
      {"after_a_good_example", {example({text({1})}, {1}), example({text({1}), dmel(scalar_tensor())}, {1})},
       "SFT example span 1 is a dmel span whose tensor has no dimensions"},
      {"without_a_tensor", {example({dmel(dmel_tensor(1, 2)), TokenSpan(no_handle)}, {1})},
       "SFT example span 1 is a dmel span whose tensor has no dimensions"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = sft_merge(std::move(c.input));
    ASSERT_FALSE(merged.has_value());
    const RenderError* refused = std::get_if<RenderError>(&merged.error());
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(*refused, RenderError::other(c.error));
  }
  // A weight count failure of any example is still reported first.
  auto counted = sft_merge({example({dmel(scalar_tensor())}, {}), example({text({1})}, {})});
  ASSERT_FALSE(counted.has_value());
  EXPECT_TRUE(std::holds_alternative<Status>(counted.error()));
}

// A chain of examples, each a prefix of the longest, given in random order,
// plus unrelated examples: the chain folds into one example with the longest
// member's tokens and, at every token, the float sum of the members' weights in
// input order.
TEST(SftMergeTest, PrefixChainPropertyRandomised) {
  // The fixed seed makes a failing round repeatable with the same standard library. The
  // distributions and std::shuffle may give other values under another one.
  std::mt19937 rng(20261212);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::uniform_int_distribution<int> kind_dist(0, 9);
    std::size_t unit_count = std::uniform_int_distribution<std::size_t>(1, 12)(rng);
    std::vector<TokenSpan> units;
    for (std::size_t u = 0; u < unit_count; ++u) {
      // Of ten equally likely values, six give text, one padding, two an image and one a dmel
      // unit.
      int k = kind_dist(rng);
      if (k < 6) {
        // Ids run from 1 to 50, so the distractor's 999 can never match a chain unit.
        units.push_back(text({static_cast<TokenId>(rng() % 50 + 1)}));
      } else if (k < 7) {
        units.push_back(padding(1));
      } else if (k < 9) {
        // The count is 0 to 2. An image of 0 tokens is still a unit that must match, yet it has no
        // weight.
        units.push_back(image(static_cast<uint32_t>(rng() % 3), std::string(rng() % 2 ? "a.png" : "b.png")));
      } else {
        // Distinct targets keep neighbouring dmel units from joining.
        units.push_back(dmel(dmel_tensor(1 + rng() % 3, 2, rng() % 5), static_cast<uint32_t>(1000 + u)));
      }
    }
    std::size_t members = std::uniform_int_distribution<std::size_t>(1, 5)(rng);
    std::vector<std::size_t> lengths(members);
    // A length of 0 is allowed and gives a member without spans or weights.
    for (auto& len : lengths) len = std::uniform_int_distribution<std::size_t>(0, unit_count)(rng);
    // Without this no member might reach unit_count, and the expected tokens, which use all units,
    // would be wrong. The shuffle then moves the longest member to a random place.
    lengths[0] = unit_count;  // the longest member
    std::shuffle(lengths.begin(), lengths.end(), rng);

    // Per-unit weights of each member; a member's examples use its own weights.
    std::vector<TrainingExample> input;
    std::vector<std::vector<float>> token_weights;
    for (std::size_t m = 0; m < members; ++m) {
      std::vector<TokenSpan> spans(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(lengths[m]));
      std::vector<float> weights;
      for (const TokenSpan& unit : spans) {
        // Weights are eighths from 0 to 2. These and the sums of up to five of them are exact in
        // float, so the results can be compared with plain equality.
        float w = static_cast<float>(rng() % 17) / 8.0f;
        // One weight is repeated over all tokens of the unit, which keeps images and dmel units
        // uniform.
        weights.insert(weights.end(), token_count(unit), w);
      }
      // The copy must be taken before the weights are moved into the example on the next line.
      token_weights.push_back(weights);
      // Joining neighbours hides the unit borders, so the merge has to split the spans again to
      // find the prefix. Weights are per token and stay valid.
      input.push_back(example(coalesce_token_spans(std::move(spans)), std::move(weights)));
    }
    std::size_t longest_index = std::find(lengths.begin(), lengths.end(), unit_count) - lengths.begin();

    std::vector<float> expected_weights(token_weights[longest_index].size());
    for (std::size_t p = 0; p < expected_weights.size(); ++p) {
      bool seen = false;
      for (const auto& w : token_weights) {
        if (p >= w.size()) continue;
        // The first member that reaches this token supplies its weight as it is, and later ones
        // are added in input order. Members of 2 and 3 tokens thus give two sums and one plain
        // weight.
        expected_weights[p] = seen ? expected_weights[p] + w[p] : w[p];
        seen = true;
      }
    }

    // An unrelated example (token 999 starts no chain) may stand before or after.
    bool distractor_first = rng() % 2;
    TrainingExample distractor = example({text({999}), padding(2)}, {1, 2, 2});
    if (distractor_first) {
      input.insert(input.begin(), distractor);
    } else {
      input.push_back(distractor);
    }

    auto merged = merge(std::move(input));
    ASSERT_EQ(merged.size(), 2u);
    const TrainingExample& chain = merged[distractor_first ? 1 : 0];
    EXPECT_EQ(merged[distractor_first ? 0 : 1], distractor);
    std::vector<TokenSpan> longest(units.begin(), units.end());
    EXPECT_EQ(testing::describe(chain.input_token_spans), testing::describe(coalesce_token_spans(std::move(longest))));
    EXPECT_EQ(chain.per_token_loss_weight_unshifted, expected_weights);
  }
}

// Examples that begin with stretches of one shared list (from anywhere in it,
// often the same ones as other examples) merge exactly as the same examples
// written out in full: same spans, weights equal bit for bit (-0.0 included,
// which an added +0.0 turns into +0.0), same failures.
TEST(SftMergeTest, PrefixedExamplesMergeAsWrittenOut) {
  std::mt19937 rng(20261213);
  // Four of the seven entries are zeros, two of each sign, so sums that consist of zeros alone are
  // frequent and test the sign rule.
  const float pool[] = {0.0f, -0.0f, 0.0f, 1.0f, 2.0f, 0.5f, -0.0f};
  auto weight = [&] { return pool[rng() % std::size(pool)]; };
  // Few ids and image variants are used so that examples often share leading units by chance.
  auto unit = [&]() -> TokenSpan {
    if (rng() % 6 == 0) return image(1 + rng() % 2, rng() % 2 ? "a.png" : "b.png");
    return text({static_cast<TokenId>(rng() % 3 + 1)});
  };
  for (int round = 0; round < 800; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::vector<TokenSpan> shared;
    for (std::size_t n = rng() % 12; n > 0; --n) {
      // Empty texts add spans without tokens, and the two-token text makes span borders differ
      // from unit borders. Stretches count spans, so both can upset a mix-up of the two.
      shared.push_back(rng() % 5 == 0 ? text({}) : rng() % 3 == 0 ? text({1, 2}) : unit());
    }
    std::vector<PrefixedExample> prefixed;
    std::vector<TrainingExample> written;
    for (std::size_t m = 1 + rng() % 6; m > 0; --m) {
      PrefixedExample example;
      // A leading stretch, or one from the middle as a header of its own;
      // then now and then others, often starting where other examples'
      // start, as the prompts of one request take them.
      const std::size_t half = shared.size() / 2;
      // The added 1 lets the start equal the list size, giving an empty stretch, and avoids a
      // modulo by zero for an empty list. With 5 spans half is 2, so the start is 0 or lies in 2
      // to 5.
      const std::size_t first = rng() % 3 == 0 ? half + rng() % (shared.size() - half + 1) : 0;
      example.shared.push_back({first, first + rng() % (shared.size() - first + 1)});
      for (std::size_t n = rng() % 3; n > 0; --n) {
        const std::size_t begin = rng() % 3 == 0 ? rng() % (shared.size() + 1) : half;
        // Stretches are half-open ranges of span indexes, so begin equal to end takes nothing.
        example.shared.push_back({begin, begin + rng() % (shared.size() - begin + 1)});
      }
      for (std::size_t n = rng() % 4; n > 0; --n) {
        // Now and then a span of the shared list, so an own stretch can
        // repeat what another example shares.
        TokenSpan span = !shared.empty() && rng() % 4 == 0 ? shared[rng() % shared.size()] : unit();
        // weight() is called once per span, so all its tokens share the value, as an image
        // requires. The count must be read before the span is moved on the next line.
        example.own_weights.insert(example.own_weights.end(), token_count(span), weight());
        example.own_spans.push_back(std::move(span));
      }
      TrainingExample full;
      for (const SharedStretch& stretch : example.shared) {
        full.input_token_spans.insert(full.input_token_spans.end(),
                                      shared.begin() + static_cast<std::ptrdiff_t>(stretch.begin),
                                      shared.begin() + static_cast<std::ptrdiff_t>(stretch.end));
      }
      // Shared tokens weigh +0.0. This has to run before the own spans are appended, because the
      // total must cover the shared part alone.
      full.per_token_loss_weight_unshifted.assign(total_token_count(full.input_token_spans), 0.0f);
      full.input_token_spans.insert(full.input_token_spans.end(), example.own_spans.begin(), example.own_spans.end());
      full.per_token_loss_weight_unshifted.insert(full.per_token_loss_weight_unshifted.end(),
                                                  example.own_weights.begin(), example.own_weights.end());
      // Moved only now, since the written-out form above copies from the prefixed one.
      prefixed.push_back(std::move(example));
      written.push_back(std::move(full));
    }
    auto expected = sft_merge(std::move(written));
    auto got = sft_merge_prefixed(shared, std::move(prefixed));
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!got) continue;
    ASSERT_EQ(got->size(), expected->size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ(testing::describe((*got)[i].input_token_spans), testing::describe((*expected)[i].input_token_spans));
      const auto& a = (*got)[i].per_token_loss_weight_unshifted;
      const auto& b = (*expected)[i].per_token_loss_weight_unshifted;
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t p = 0; p < a.size(); ++p) {
        // Equality alone treats -0.0 and +0.0 as the same, so the sign bit is compared too. -0.0
        // plus -0.0 stays -0.0, while -0.0 plus a shared +0.0 gives +0.0.
        EXPECT_TRUE(a[p] == b[p] && std::signbit(a[p]) == std::signbit(b[p])) << "weight " << p;
      }
    }
  }
}

}  // namespace
}  // namespace wkz::spans
