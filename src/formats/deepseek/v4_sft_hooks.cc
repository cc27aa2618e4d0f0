#include "formats/deepseek/v4_sft_hooks.h"

#include <algorithm>
#include <limits>

#include "formats/deepseek/v4_renderer.h"

namespace wkz::deepseek {
namespace {

constexpr size_t kNoCut = std::numeric_limits<size_t>::max();

// Prompts as one list of spans rendered once: the opening and the turns of
// the longest context, cut where a turn starts with a special token (text
// runs are re-encoded whole between special tokens, so the cut changes no
// id). A prompt whose context ends at a turn boundary has the same opening
// while no later message is a system message or declares tools, and the same
// turns before its last user turn: thinking and openings differ only from
// there on. That user turn, what follows and the generation prefix are
// rendered per prompt.
class V4PromptPlanner final : public spans::PromptPlanner {
 public:
  static std::unique_ptr<V4PromptPlanner> create(const DeepSeekV4Renderer& renderer, render::Messages context) {
    auto planner = std::unique_ptr<V4PromptPlanner>(new V4PromptPlanner(renderer));
    auto tools = collect_v4_declared_tools(context);
    if (!tools) return nullptr;
    planner->tools_ = std::move(*tools);
    auto grouped = group_v4_turns(renderer.dialect(), context, &planner->bounds_);
    if (!grouped) return nullptr;
    planner->turns_ = std::move(*grouped);
    const std::vector<V4Turn>& turns = planner->turns_;
    planner->first_system_ = renderer.first_system_turn(turns);

    std::optional<size_t> last_user;
    std::optional<size_t> last_calls;
    for (size_t i = 0; i <= turns.size(); ++i) {
      planner->users_before_.push_back(last_user);
      planner->calls_before_.push_back(last_calls);
      if (i == turns.size()) break;
      if (renderer.is_user_turn(turns, i)) last_user = i;
      const auto* assistant = std::get_if<V4AssistantTurn>(&turns[i]);
      if (assistant && !assistant->calls.empty()) last_calls = i;
    }

    std::vector<uint32_t> ids;
    std::vector<size_t> starts;
    if (!renderer.write_prompt_opening(ids)) return nullptr;
    std::vector<V4Turn> scratch = turns;
    if (!renderer.write_v4_turns(ids, scratch, 0, planner->tools_, planner->first_system_, last_user,
                                 renderer.prompt_system_opened(), true, {}, &starts)) {
      return nullptr;
    }
    starts.push_back(ids.size());
    size_t cut = 0;
    for (size_t i = 0; i < turns.size(); ++i) {
      const size_t start = starts[i];
      if (start >= ids.size() || !renderer.tokenizer()->is_special_token(ids[start])) {
        planner->spans_before_.push_back(kNoCut);
        continue;
      }
      if (!planner->append_shared(std::span(ids).subspan(cut, start - cut))) return nullptr;
      cut = start;
      planner->spans_before_.push_back(planner->shared_.size());
    }
    for (size_t j = 0; j < context.size(); ++j) {
      if (context[j].content_kind() == chat::ContentKind::kToolDeclareJson ||
          context[j].author.kind == chat::AuthorKind::kSystem) {
        planner->fixed_from_ = j + 1;
      }
    }
    return planner;
  }

  std::span<const spans::TokenSpan> shared() const override { return shared_; }

  std::optional<spans::PromptPlan> plan(std::size_t end) const override {
    if (end < fixed_from_) return std::nullopt;
    const std::vector<size_t>& ends = bounds_.ends;
    const size_t turn_count = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), end) - ends.begin());
    if (turn_count < turns_.size() && bounds_.begins[turn_count] < end) return std::nullopt;
    const std::optional<size_t> last_user = users_before_[turn_count];
    if (!last_user || spans_before_[*last_user] == kNoCut) return std::nullopt;
    const size_t from = *last_user;
    std::vector<V4Turn> tail_turns(turns_.begin() + static_cast<std::ptrdiff_t>(from),
                                   turns_.begin() + static_cast<std::ptrdiff_t>(turn_count));
    std::vector<std::string> call_ids;
    if (const std::optional<size_t> calls = calls_before_[from]) {
      call_ids = v4_call_ids(std::get<V4AssistantTurn>(turns_[*calls]));
    }
    std::vector<uint32_t> ids;
    if (!renderer_.write_v4_turns(ids, tail_turns, from, tools_, first_system_, last_user,
                                  renderer_.prompt_system_opened(), false, std::move(call_ids), nullptr)) {
      return std::nullopt;
    }
    if (renderer_.wants_generation_prefix(std::span(turns_).first(turn_count)) &&
        !renderer_.write_generation_prefix(ids)) {
      return std::nullopt;
    }
    auto tail = renderer_.retokenize_text_runs(ids);
    if (!tail) return std::nullopt;
    render::SpanList spans;
    spans.emplace_back(spans::EncodedTextTokenSpan{spans::TokenIds(*tail)});
    return spans::PromptPlan{{{0, spans_before_[from]}}, std::move(spans)};
  }

 private:
  explicit V4PromptPlanner(const DeepSeekV4Renderer& renderer) : renderer_(renderer) {}

  bool append_shared(std::span<const uint32_t> ids) {
    auto whole = renderer_.retokenize_text_runs(ids);
    if (!whole) return false;
    shared_.emplace_back(spans::EncodedTextTokenSpan{spans::TokenIds(*whole)});
    return true;
  }

  const DeepSeekV4Renderer& renderer_;
  std::optional<std::vector<V4ToolSpec>> tools_;
  std::vector<V4Turn> turns_;
  V4TurnBounds bounds_;
  std::optional<size_t> first_system_;
  // Prompts ending before this message differ in their opening.
  size_t fixed_from_ = 0;
  // Per turn count i: the last user turn and the last assistant turn with
  // calls among the first i turns.
  std::vector<std::optional<size_t>> users_before_;
  std::vector<std::optional<size_t>> calls_before_;
  // Per turn: the shared spans before it, kNoCut where it starts with text.
  std::vector<size_t> spans_before_;
  render::SpanList shared_;
};

}  // namespace

V4SftHooks::V4SftHooks(const DeepSeekV4Renderer& renderer, render::Messages messages)
    : RendererSftHooks(renderer, messages), renderer_(renderer) {}

std::expected<void, chat::RenderError> V4SftHooks::validate() const {
  if (auto valid = RendererSftHooks::validate(); !valid) return valid;
  return check_v4_tool_arguments(renderer_.dialect(), messages());
}

std::expected<std::vector<spans::TokenSpan>, chat::RenderError> V4SftHooks::render_action(std::size_t start,
                                                                                          std::size_t end) const {
  return renderer_.render_conversation(messages().subspan(start, end - start));
}

std::expected<std::vector<float>, chat::RenderError> V4SftHooks::action_weights(
    std::size_t, std::size_t, std::span<const spans::TokenSpan> action) const {
  return renderer_.token_loss_weights(action);
}

std::unique_ptr<spans::PromptPlanner> V4SftHooks::prompt_planner(std::size_t last_end) const {
  return V4PromptPlanner::create(renderer_, messages().first(last_end));
}

}  // namespace wkz::deepseek
