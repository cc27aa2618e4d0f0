#include "formats/harmony/sft_hooks.h"

#include <algorithm>

#include "formats/harmony/renderer.h"
#include "formats/harmony/turns.h"
#include "spans/span_list.h"
#include "spans/turn_answers.h"

namespace wkz::harmony {
namespace {

// Prompts as one list of spans rendered once: the system (and developer)
// message, then one span per turn of the longest context. A prompt whose
// context ends at a turn boundary has the same header while no later message
// declares tools or instructs, and the same turns wherever its last plain
// answer and the longest context's agree on keeping thinking: up to its own
// last answer (dropped in both) and past the longest context's (kept in
// both). Only a tool-calling turn with thinking between the two answers
// renders otherwise, so for every stretch between two answers of the longest
// context the turns from the first such one to the stretch's end are rendered
// once more, as its prompts render them, after the turns. A prompt is then
// the shared spans up to its first differing turn, that stretch's second
// rendering up to its end, and the generation prefix: every turn is rendered
// at most twice, however many prompts hold it. A prompt before a later tool
// declaration takes the header of the tools declared before it, rendered once
// per declaration, and the turns that follow the longest context's header.
class GptOssPromptPlanner final : public spans::PromptPlanner {
 public:
  static std::unique_ptr<GptOssPromptPlanner> create(const GptOssRenderer& renderer, render::Messages context) {
    auto conversation = group_turns(context);
    if (!conversation) return nullptr;
    auto planner = std::unique_ptr<GptOssPromptPlanner>(new GptOssPromptPlanner(renderer, std::move(*conversation)));
    for (size_t j = 0; j < context.size(); ++j) {
      const chat::Message& message = context[j];
      if (message.content_kind() == chat::ContentKind::kToolDeclareJson) {
        planner->declarations_.push_back(j);
      } else if (message.author.kind == chat::AuthorKind::kSystem) {
        planner->fixed_from_ = j + 1;
      }
    }
    if (!planner->render_shared(context)) return nullptr;
    return planner;
  }

  std::span<const spans::TokenSpan> shared() const override { return shared_; }

  std::optional<spans::PromptPlan> plan(std::size_t end) const override {
    if (end < fixed_from_) return std::nullopt;
    const std::vector<size_t>& begins = conversation_.turn_begins;
    const size_t turn_count =
        static_cast<size_t>(std::lower_bound(begins.begin(), begins.end(), end) - begins.begin());
    if (turn_count > 0 && conversation_.turn_ends[turn_count - 1] > end) return std::nullopt;
    const size_t from = answers_->first_differing_turn(turn_count);
    // The declarations before the prompt's end.
    const size_t declared =
        static_cast<size_t>(std::lower_bound(declarations_.begin(), declarations_.end(), end) - declarations_.begin());
    spans::PromptPlan plan{{}, generation_prefix_};
    if (declared == declarations_.size()) {
      plan.shared.push_back({0, turn_spans_before_[from]});
    } else {
      plan.shared.push_back({earlier_header_[declared], earlier_header_[declared] + 1});
      plan.shared.push_back({turn_spans_before_[0], turn_spans_before_[from]});
    }
    if (from < turn_count) plan.shared.push_back({second_span_[from], second_span_[turn_count - 1] + 1});
    return plan;
  }

 private:
  GptOssPromptPlanner(const GptOssRenderer& renderer, HarmonyConversation conversation)
      : renderer_(renderer), conversation_(std::move(conversation)) {}

  bool render_shared(render::Messages context) {
    const std::vector<HarmonyTurn>& turns = conversation_.turns;
    auto header = renderer_.prompt_header_parts(context, conversation_);
    if (!header || !append_shared(*header)) return false;
    answers_.emplace(
        turns.size(), [&](size_t i) { return last_plain_answer(std::span(turns).subspan(i, 1)).has_value(); },
        [&](size_t i) { return GptOssRenderer::prompt_turn_follows_answer(turns[i]); });
    turn_spans_before_.push_back(shared_.size());
    for (size_t i = 0; i < turns.size(); ++i) {
      if (!append_shared(renderer_.prompt_turn_parts(turns, i, answers_->last()))) return false;
      turn_spans_before_.push_back(shared_.size());
    }
    // The second rendering of each stretch before an answer up to the last.
    second_span_.assign(turns.size(), 0);
    const bool second = answers_->for_each_differing_turn([&](size_t t, std::optional<size_t> before) {
      second_span_[t] = shared_.size();
      return append_shared(renderer_.prompt_turn_parts(turns, t, before));
    });
    if (!second) return false;
    // The header of the prompts before each declaration.
    for (size_t declaration : declarations_) {
      auto earlier = renderer_.prompt_header_parts(context.first(declaration), conversation_);
      earlier_header_.push_back(shared_.size());
      if (!earlier || !append_shared(*earlier)) return false;
    }
    auto prefix = renderer_.generation_prefix();
    if (!prefix) return false;
    generation_prefix_ = std::move(*prefix);
    return true;
  }

  // Appends the encoded parts; the header and every turn must each be one span
  // for the plans to count them.
  bool append_shared(std::span<const chat::RenderedPart> parts) {
    auto spans = renderer_.encode_parts(parts);
    if (!spans || spans->size() != 1) return false;
    shared_.push_back(std::move(spans->front()));
    return true;
  }

  const GptOssRenderer& renderer_;
  HarmonyConversation conversation_;
  // Prompts ending before this message (a system message) differ in their
  // instructions.
  size_t fixed_from_ = 0;
  // The tool declarations, by message position, and for each the shared span
  // of the header of the prompts before it.
  std::vector<size_t> declarations_;
  std::vector<size_t> earlier_header_;
  // The plain answers among the turns; the shared turns render by the last.
  std::optional<spans::TurnAnswers> answers_;
  // The shared spans up to turn i: the header's and those of turns [0, i).
  std::vector<size_t> turn_spans_before_;
  // Per turn that some prompt renders otherwise, the shared span of that
  // rendering; the turns of one stretch follow each other.
  std::vector<size_t> second_span_;
  render::SpanList shared_;
  render::SpanList generation_prefix_;
};

}  // namespace

GptOssSftHooks::GptOssSftHooks(const GptOssRenderer& renderer, render::Messages messages)
    : RendererSftHooks(renderer, messages), renderer_(renderer) {}

std::expected<std::vector<spans::TokenSpan>, chat::RenderError> GptOssSftHooks::render_action(std::size_t start,
                                                                                              std::size_t end) const {
  auto parts = renderer_.render_messages(messages().subspan(start, end - start), true);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return renderer_.encode_parts(*parts);
}

std::expected<std::vector<float>, chat::RenderError> GptOssSftHooks::action_weights(
    std::size_t start, std::size_t end, std::span<const spans::TokenSpan> action) const {
  auto conversation = group_turns(messages().subspan(start, end - start));
  if (!conversation) return std::unexpected(std::move(conversation.error()));
  float weight = 0.0f;
  for (const HarmonyTurn& turn : conversation->turns) {
    if (const auto* model = std::get_if<ModelTurn>(&turn)) {
      weight = model->weight;
      break;
    }
  }
  return std::vector<float>(spans::total_token_count(action), weight);
}

std::expected<std::vector<spans::TokenId>, chat::RenderError> GptOssSftHooks::stop_tokens() const {
  const auto& ids = renderer_.stop_token_ids();
  return std::vector<spans::TokenId>(ids.begin(), ids.end());
}

std::unique_ptr<spans::PromptPlanner> GptOssSftHooks::prompt_planner(std::size_t last_end) const {
  return GptOssPromptPlanner::create(renderer_, messages().first(last_end));
}

}  // namespace wkz::harmony
