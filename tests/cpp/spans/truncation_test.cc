/*
 * Checks how span lists are cut from the end to a token budget, and how an example is put together
 * from a context and a trained part with separate limits. A strategy first says whether the total
 * fits and, if not, how many tokens to keep; the list is then cut to that budget in place. Only
 * text can be cut inside a span, so fewer tokens than the budget may remain.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spans/span_list.h"
#include "spans/truncation.h"
#include "stub_dmel_tensor.h"

namespace wkz::spans {
namespace {

using namespace testing;

// The comparison is strict: 5 tokens do not fit a limit of 5, yet 5 are kept. No limit means that
// everything fits and is kept.
TEST(TruncateFromEndTest, FitsAndKeptCount) {
  TruncateFromEnd s;
  EXPECT_EQ(s.debug_name(), "TruncateFromEnd");
  EXPECT_TRUE(*s.fits(4, 5));
  EXPECT_FALSE(*s.fits(5, 5));
  EXPECT_TRUE(*s.fits(1u << 31, std::nullopt));
  EXPECT_EQ(*s.kept_token_count(7, 5), 5u);
  EXPECT_EQ(*s.kept_token_count(3, 5), 3u);
  EXPECT_EQ(*s.kept_token_count(7, std::nullopt), 7u);
}

// The kept number is checked twice, as the returned value and as the total of the list after
// cutting.
struct BudgetCase {
  std::string name;
  std::vector<TokenSpan> spans;
  std::size_t budget;
  std::string expected;
  std::size_t kept;
};

TEST(TruncationTest, BudgetTable) {
  // With a budget of 5, three text tokens leave 2: the next text is cut to [4,5], but an image of
  // 4 goes as a whole and the result is 3. Once the budget is used up, even spans without tokens
  // are removed, while image(0) stays in a list that is under budget.
  std::vector<BudgetCase> cases = {
      {"text_cut_at_boundary", {text({1, 2, 3}), text({4, 5, 6, 7})}, 5, "T[1,2,3] T[4,5]", 5},
      {"image_too_long_removed", {text({1, 2, 3}), image(4)}, 5, "T[1,2,3]", 3},
      {"image_fits_exactly", {text({1, 2, 3}), image(2)}, 5, "T[1,2,3] I2", 5},
      {"after_exact_fit_removed", {text({1, 2, 3}), image(2), text({9})}, 5, "T[1,2,3] I2", 5},
      {"padding_never_cut", {padding(4)}, 2, "", 0},
      {"dmel_never_cut", {text({1}), dmel(dmel_tensor(3, 2))}, 3, "T[1]", 1},
      {"empty_span_after_full_text_removed", {text({1, 2, 3, 4, 5}), image(0)}, 5, "T[1,2,3,4,5]", 5},
      {"zero_budget_removes_all", {text({1}), padding(2)}, 0, "", 0},
      {"zero_budget_removes_empty_spans", {image(0), text({})}, 0, "", 0},
      {"under_budget_unchanged", {text({1, 2}), image(0)}, 5, "T[1,2] I0", 2},
      {"empty_list", {}, 3, "", 0},
  };
  for (BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_spans_to_budget(c.spans, c.budget), c.kept);
    EXPECT_EQ(describe(c.spans), c.expected);
    EXPECT_EQ(total_token_count(c.spans), c.kept);
  }
}

TEST(TruncationTest, CutDoesNotReachOtherHolders) {
  std::vector<TokenSpan> spans = {text({1, 2, 3, 4})};
  // The holder shares the text buffer, so cutting in place would show here if the buffer were not
  // copied first.
  TokenSpan holder = spans[0];
  truncate_spans_to_budget(spans, 2);
  EXPECT_EQ(holder, text({1, 2, 3, 4}));
  EXPECT_EQ(describe(spans), "T[1,2]");
}

TEST(TruncationTest, TokenLimit) {
  TruncateFromEnd s;
  // Exactly `limit` tokens does not fit, so the trailing empty span goes.
  std::vector<TokenSpan> spans = {text({1, 2}), image(3), text({})};
  EXPECT_EQ(*truncate_to_token_limit(spans, s, 5), 5u);
  EXPECT_EQ(describe(spans), "T[1,2] I3");

  spans = {text({1, 2}), image(3), text({})};
  EXPECT_EQ(*truncate_to_token_limit(spans, s, std::nullopt), 5u);
  EXPECT_EQ(describe(spans), "T[1,2] I3 T[]");

  spans = {text({1, 2}), image(3)};
  // The image needs 3 tokens and only 2 of the 4 are left, so the returned count is 2 rather than
  // the limit.
  EXPECT_EQ(*truncate_to_token_limit(spans, s, 4), 2u);
  EXPECT_EQ(describe(spans), "T[1,2]");
}

// Ignores the limit: totals from 3 upwards do not fit, and asking how many to keep then fails.
class FailingStrategy final : public TruncationStrategy {
 public:
  std::string debug_name() const override { return "Failing"; }
  std::expected<std::size_t, RenderError> kept_token_count(std::size_t, TokenLimit) const override {
    return std::unexpected(RenderError::other("kept failed"));
  }
  std::expected<bool, RenderError> fits(std::size_t total, TokenLimit) const override { return total < 3; }
};

TEST(TruncationTest, StrategyFailurePassesThroughUntouched) {
  FailingStrategy s;
  // Three tokens are the smallest total that gets past fits to the failing call. The error arises
  // before any cutting, so the list must be unchanged.
  std::vector<TokenSpan> spans = {text({1, 2, 3})};
  auto kept = truncate_to_token_limit(spans, s, 1);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error(), RenderError::other("kept failed"));
  EXPECT_EQ(describe(spans), "T[1,2,3]");
}

TEST(AssembleLimitedExampleTest, ContextCutToPrimaryLimit) {
  TruncateFromEnd s;
  std::vector<float> w = {0.5f, 1, 2, 3};
  // The first limit applies to the context, so its 10 tokens become 6 with weight 0. The trained
  // part has no limit and keeps its four weights; the two texts are not joined.
  auto ex = assemble_limited_example({text({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})}, {text({11, 12, 13, 14})}, w, s, 6,
                                     std::nullopt);
  ASSERT_TRUE(ex.has_value());
  EXPECT_EQ(describe(ex->input_token_spans), "T[1,2,3,4,5,6] T[11,12,13,14]");
  EXPECT_EQ(ex->per_token_loss_weight_unshifted, (std::vector<float>{0, 0, 0, 0, 0, 0, 0.5f, 1, 2, 3}));
}

TEST(AssembleLimitedExampleTest, TrainedCutToSecondaryLimit) {
  TruncateFromEnd s;
  std::vector<float> w = {1, 2, 3, 4, 5};
  // Of the trained part the text takes 2 of 3 tokens and the image of 2 no longer fits, so it and
  // the text after it go. The weights are cut to the first 2, after two zeros for the context
  // image.
  auto ex = assemble_limited_example({image(2)}, {text({1, 2}), image(2), text({3})}, w, s, std::nullopt, 3);
  ASSERT_TRUE(ex.has_value());
  EXPECT_EQ(describe(ex->input_token_spans), "I2 T[1,2]");
  EXPECT_EQ(ex->per_token_loss_weight_unshifted, (std::vector<float>{0, 0, 1, 2}));
}

TEST(AssembleLimitedExampleTest, WeightCountMismatchBeforeCutting) {
  TruncateFromEnd s;
  std::vector<float> w = {1, 2};
  // Limits of 0 would remove everything, so this error shows that the counts, 2 weights for 3
  // tokens, are compared before the cut.
  auto ex = assemble_limited_example({text({1})}, {text({1, 2, 3})}, w, s, 0, 0);
  ASSERT_FALSE(ex.has_value());
  EXPECT_EQ(std::get<WeightCountMismatch>(ex.error()), (WeightCountMismatch{2, 3}));
  auto rendered = into_render_result(std::unexpected(std::move(ex.error())));
  ASSERT_FALSE(rendered.has_value());
  EXPECT_EQ(rendered.error(), RenderError::other("SFT action has 2 loss weights for 3 tokens"));
}

}  // namespace
}  // namespace wkz::spans
