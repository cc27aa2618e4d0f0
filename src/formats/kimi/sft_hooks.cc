#include "formats/kimi/sft_hooks.h"

#include <algorithm>

#include "formats/kimi/call_id.h"
#include "formats/kimi/k2.h"
#include "spans/span_list.h"
#include "spans/turn_answers.h"

namespace wkz::kimi {
namespace {

// Prompts as one list of spans rendered once: the opening, then the spans of
// each turn of the longest context. A prompt whose context ends at a turn
// boundary has the same opening while no later message declares tools, and
// the same turns wherever its last plain answer and the longest context's
// agree on showing thinking: up to its own last answer (stripped in both)
// and past the longest context's (shown in both). Only a model turn with
// stripped thinking between the two answers is written otherwise, so for
// every stretch between two answers of the longest context the turns from
// the first such one to the stretch's end are written once more, as its
// prompts write them, after the turns. A prompt is then the shared spans up
// to its first differing turn, that stretch's second writing up to its end,
// and the generation prefix: every turn is written at most twice, however
// many prompts hold it. A prompt before a later tool declaration takes the
// opening of the tools declared before it, written once per declaration, and
// the turns that follow the longest context's opening.
class KimiPromptPlanner final : public spans::PromptPlanner {
 public:
  static std::unique_ptr<KimiPromptPlanner> create(const KimiRendererBase& renderer, render::Messages context) {
    auto planner = std::unique_ptr<KimiPromptPlanner>(new KimiPromptPlanner(renderer, context));
    for (size_t j = 0; j < context.size(); ++j) {
      if (context[j].content_kind() == chat::ContentKind::kToolDeclareJson) planner->declarations_.push_back(j);
    }
    if (!planner->render_shared()) return nullptr;
    return planner;
  }

  std::span<const spans::TokenSpan> shared() const override { return shared_; }

  std::optional<spans::PromptPlan> plan(std::size_t end) const override {
    const size_t turn_count = static_cast<size_t>(
        std::partition_point(turns_.begin(), turns_.end(),
                             [&](const KimiTurn& turn) { return message_index(turn.messages.front()) < end; }) -
        turns_.begin());
    if (turn_count == 0 || message_index(turns_[turn_count - 1].messages.back()) >= end) return std::nullopt;
    const size_t from = answers_->first_differing_turn(turn_count);
    // The declarations before the prompt's end.
    const size_t declared =
        static_cast<size_t>(std::lower_bound(declarations_.begin(), declarations_.end(), end) - declarations_.begin());
    spans::PromptPlan plan{{}, generation_prefix_};
    if (declared == declarations_.size()) {
      plan.shared.push_back({0, spans_before_[from]});
    } else {
      plan.shared.push_back(earlier_opening_[declared]);
      plan.shared.push_back({spans_before_[0], spans_before_[from]});
    }
    if (from < turn_count) plan.shared.push_back({second_spans_[from].first, second_spans_[turn_count - 1].second});
    return plan;
  }

 private:
  KimiPromptPlanner(const KimiRendererBase& renderer, render::Messages context)
      : renderer_(renderer), context_(context), turns_(group_kimi_turns(context)) {}

  bool render_shared() {
    const KimiLayout& layout = renderer_.layout();
    auto opening = layout.opening_parts(context_, turns_);
    if (!opening || !append_shared(*opening)) return false;
    answers_.emplace(
        turns_.size(), [&](size_t i) { return last_plain_answer(std::span(turns_).subspan(i, 1)).has_value(); },
        [&](size_t i) { return layout.turn_follows_answer(turns_[i]); });
    spans_before_.push_back(shared_.size());
    for (size_t i = 0; i < turns_.size(); ++i) {
      if (!append_turn(i, answers_->last())) return false;
      spans_before_.push_back(shared_.size());
    }
    // The second writing of each stretch before an answer up to the last.
    second_spans_.assign(turns_.size(), {0, 0});
    const bool second = answers_->for_each_differing_turn([&](size_t t, std::optional<size_t> before) {
      second_spans_[t].first = shared_.size();
      if (!append_turn(t, before)) return false;
      second_spans_[t].second = shared_.size();
      return true;
    });
    if (!second) return false;
    // The opening of the prompts before each declaration.
    for (size_t declaration : declarations_) {
      auto earlier = layout.opening_parts(context_.first(declaration), turns_);
      const size_t begin = shared_.size();
      if (!earlier || !append_shared(*earlier)) return false;
      earlier_opening_.push_back({begin, shared_.size()});
    }
    auto prefix = renderer_.generation_prefix();
    if (!prefix) return false;
    generation_prefix_ = std::move(*prefix);
    return true;
  }

  size_t message_index(const chat::Message* message) const { return static_cast<size_t>(message - context_.data()); }

  // Turn i as written when the last plain answer is `last_answer`.
  bool append_turn(size_t i, std::optional<size_t> last_answer) {
    std::vector<chat::RenderedPart> parts;
    return renderer_.layout().write_turn(parts, turns_, i, last_answer) && append_shared(parts);
  }

  bool append_shared(std::span<const chat::RenderedPart> parts) {
    auto spans = renderer_.encode_parts(parts);
    if (!spans) return false;
    shared_.insert(shared_.end(), std::make_move_iterator(spans->begin()), std::make_move_iterator(spans->end()));
    return true;
  }

  const KimiRendererBase& renderer_;
  render::Messages context_;
  std::vector<KimiTurn> turns_;
  // The tool declarations, by message position, and for each the shared spans
  // of the opening of the prompts before it.
  std::vector<size_t> declarations_;
  std::vector<spans::SharedStretch> earlier_opening_;
  // The plain answers among the turns; the shared turns are written by the last.
  std::optional<spans::TurnAnswers> answers_;
  // The shared spans up to turn i: the opening's and those of turns [0, i).
  std::vector<size_t> spans_before_;
  // Per turn that some prompt writes otherwise, the shared spans of that
  // writing; the turns of one stretch follow each other.
  std::vector<std::pair<size_t, size_t>> second_spans_;
  render::SpanList shared_;
  render::SpanList generation_prefix_;
};

}  // namespace

KimiSftHooks::KimiSftHooks(const KimiRendererBase& renderer, render::Messages messages, bool last_action_only)
    : RendererSftHooks(renderer, messages), renderer_(renderer), last_action_only_(last_action_only) {}

std::expected<void, chat::RenderError> KimiSftHooks::validate() const {
  if (auto valid = RendererSftHooks::validate(); !valid) return valid;
  return validate_call_ids(renderer_.layout().name(), messages());
}

std::expected<std::vector<spans::TokenSpan>, chat::RenderError> KimiSftHooks::render_action(std::size_t start,
                                                                                            std::size_t end) const {
  auto parts = renderer_.render_actions(messages().subspan(start, end - start));
  if (!parts) return std::unexpected(std::move(parts.error()));
  return renderer_.encode_parts(*parts);
}

std::expected<std::vector<float>, chat::RenderError> KimiSftHooks::action_weights(
    std::size_t start, std::size_t, std::span<const spans::TokenSpan> action) const {
  return weights_scaled_by_first_message(start, action);
}

std::unique_ptr<spans::PromptPlanner> KimiSftHooks::prompt_planner(std::size_t last_end) const {
  return KimiPromptPlanner::create(renderer_, messages().first(last_end));
}

}  // namespace wkz::kimi
