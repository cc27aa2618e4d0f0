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
// id). A prompt whose context ends at a turn boundary has the same turns
// before its last user turn: thinking and openings differ only from there on.
// That user turn, what follows and the generation prefix are rendered per
// prompt.
//
// The tools section sits in the opening, or in the first system turn when
// there is one, so a prompt that ends before a later tool declaration, or
// before the first system message while tools are declared, renders it
// otherwise. Per such stretch of prompt ends the opening and the turns up to
// the first cut past the tools section are rendered once more with the
// prompt's tools and first system turn; the turns that follow match the
// longest context's. Without thinking, a prompt with no tools yet differs
// from the longest context only in that section too; with thinking, declared
// tools keep the history's thinking, so for prompts with no tools yet all the
// turns they hold are rendered once more, without it.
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
    planner->last_user_ = last_user;

    std::vector<uint32_t> ids;
    std::vector<size_t> starts;
    if (!renderer.write_prompt_opening(ids)) return nullptr;
    std::vector<V4Turn> scratch = turns;
    if (!renderer.write_v4_turns(ids, scratch, 0, planner->tools_, planner->first_system_, last_user,
                                 renderer.prompt_system_opened(), true, {}, &starts)) {
      return nullptr;
    }
    if (!planner->append_cut(ids, starts, turns.size(), planner->spans_before_)) return nullptr;
    if (!planner->render_earlier_openings(context)) return nullptr;
    return planner;
  }

  std::span<const spans::TokenSpan> shared() const override { return shared_; }

  std::optional<spans::PromptPlan> plan(std::size_t end) const override {
    const std::vector<size_t>& ends = bounds_.ends;
    const size_t turn_count = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), end) - ends.begin());
    if (turn_count < turns_.size() && bounds_.begins[turn_count] < end) return std::nullopt;
    const std::optional<size_t> last_user = users_before_[turn_count];
    if (!last_user) return std::nullopt;
    const size_t from = *last_user;
    spans::PromptPlan plan;
    const size_t stretch =
        static_cast<size_t>(std::lower_bound(breaks_.begin(), breaks_.end(), end) - breaks_.begin());
    if (stretch == breaks_.size()) {
      if (spans_before_[from] == kNoCut) return std::nullopt;
      plan.shared.push_back({0, spans_before_[from]});
    } else {
      const EarlierOpening& opening = earlier_openings_[stretch];
      if (!opening.rendered) return std::nullopt;
      if (from <= opening.turns) {
        if (opening.spans_before[from] == kNoCut) return std::nullopt;
        plan.shared.push_back({opening.first_span, opening.spans_before[from]});
      } else {
        if (spans_before_[from] == kNoCut) return std::nullopt;
        plan.shared.push_back({opening.first_span, opening.spans_before[opening.turns]});
        plan.shared.push_back({spans_before_[opening.turns], spans_before_[from]});
      }
    }
    // The prompt's own tools and first system turn.
    const size_t declared = static_cast<size_t>(
        std::lower_bound(declarations_.begin(), declarations_.end(), end) - declarations_.begin());
    const std::optional<std::vector<V4ToolSpec>>& tools = tools_before(declared);
    const std::optional<size_t> first_system =
        first_system_ && *first_system_ < turn_count ? first_system_ : std::nullopt;
    std::vector<V4Turn> tail_turns(turns_.begin() + static_cast<std::ptrdiff_t>(from),
                                   turns_.begin() + static_cast<std::ptrdiff_t>(turn_count));
    std::vector<std::string> call_ids;
    if (const std::optional<size_t> calls = calls_before_[from]) {
      call_ids = v4_call_ids(std::get<V4AssistantTurn>(turns_[*calls]));
    }
    std::vector<uint32_t> ids;
    if (!renderer_.write_v4_turns(ids, tail_turns, from, tools, first_system, last_user,
                                  renderer_.prompt_system_opened(), false, std::move(call_ids), nullptr)) {
      return std::nullopt;
    }
    if (renderer_.wants_generation_prefix(std::span(turns_).first(turn_count)) &&
        !renderer_.write_generation_prefix(ids)) {
      return std::nullopt;
    }
    auto tail = renderer_.retokenize_text_runs(ids);
    if (!tail) return std::nullopt;
    plan.tail.emplace_back(spans::EncodedTextTokenSpan{spans::TokenIds(*tail)});
    return plan;
  }

 private:
  // The opening of the prompts whose ends lie in one stretch between two
  // breaks, as shared spans: turns [0, turns) rendered with their tools and
  // first system turn.
  struct EarlierOpening {
    bool rendered = false;
    size_t first_span = 0;
    size_t turns = 0;
    // Per turn up to `turns`: the shared spans before it, kNoCut where it
    // starts with text.
    std::vector<size_t> spans_before;
  };

  explicit V4PromptPlanner(const DeepSeekV4Renderer& renderer) : renderer_(renderer) {}

  bool render_earlier_openings(render::Messages context) {
    // The declarations that declare tools, and the tools declared before
    // each.
    std::optional<std::vector<V4ToolSpec>> declared;
    for (size_t j = 0; j < context.size(); ++j) {
      if (context[j].content_kind() != chat::ContentKind::kToolDeclareJson) continue;
      auto tools = collect_v4_declared_tools(context.subspan(j, 1));
      if (!tools) return false;
      if (!*tools) continue;
      declarations_.push_back(j);
      tool_sets_.push_back(declared);
      if (!declared) declared.emplace();
      declared->insert(declared->end(), std::make_move_iterator((*tools)->begin()),
                       std::make_move_iterator((*tools)->end()));
    }
    if (declarations_.empty()) return true;
    breaks_ = declarations_;
    std::optional<size_t> system_message;
    if (first_system_) {
      system_message = bounds_.begins[*first_system_];
      breaks_.insert(std::lower_bound(breaks_.begin(), breaks_.end(), *system_message), *system_message);
    }
    // The first turn after the tools section that starts a shared span.
    size_t after = first_system_ ? *first_system_ + 1 : 0;
    while (after < turns_.size() && spans_before_[after] == kNoCut) ++after;
    for (size_t end : breaks_) {
      EarlierOpening& opening = earlier_openings_.emplace_back();
      const size_t count = static_cast<size_t>(
          std::lower_bound(declarations_.begin(), declarations_.end(), end) - declarations_.begin());
      // With thinking and no tools, the turns keep no thinking before the
      // last user turn: all the turns these prompts hold are rendered again.
      const bool turns_differ = count == 0 && renderer_.thinking();
      const std::vector<size_t>& begins = bounds_.begins;
      const size_t upto =
          turns_differ ? static_cast<size_t>(std::lower_bound(begins.begin(), begins.end(), end) - begins.begin())
                       : after;
      if (upto == turns_.size() && !turns_differ) continue;
      const bool has_system = system_message && *system_message < end;
      std::vector<V4Turn> scratch(turns_.begin(),
                                  turns_.begin() + static_cast<std::ptrdiff_t>(std::min(upto + 1, turns_.size())));
      std::vector<uint32_t> ids;
      std::vector<size_t> starts;
      if (!renderer_.write_prompt_opening(ids) ||
          !renderer_.write_v4_turns(ids, scratch, 0, tools_before(count), has_system ? first_system_ : std::nullopt,
                                    last_user_, renderer_.prompt_system_opened(), true, {}, &starts)) {
        return false;
      }
      starts.push_back(ids.size());
      // The turn after the section starts with a special token, as in the
      // longest context, where the shared turns go on.
      const bool cut_at_special =
          starts[upto] < ids.size() && renderer_.tokenizer()->is_special_token(ids[starts[upto]]);
      if (!turns_differ && !cut_at_special) continue;
      opening.first_span = shared_.size();
      opening.turns = upto;
      if (!append_cut(std::span(ids).first(starts[upto]), std::span(starts).first(upto), upto,
                      opening.spans_before)) {
        return false;
      }
      opening.rendered = true;
    }
    return true;
  }

  // The tools declared by the first `count` declarations.
  const std::optional<std::vector<V4ToolSpec>>& tools_before(size_t count) const {
    return count == declarations_.size() ? tools_ : tool_sets_[count];
  }

  // Appends `ids` (a rendering of turns [0, turn_count) that start at
  // `starts`) to the shared spans, cut where a turn starts with a special
  // token; `spans_before` gets, per turn and past the last, the shared spans
  // before it or kNoCut.
  bool append_cut(std::span<const uint32_t> ids, std::span<const size_t> starts, size_t turn_count,
                  std::vector<size_t>& spans_before) {
    size_t cut = 0;
    for (size_t i = 0; i <= turn_count; ++i) {
      const size_t start = i < turn_count ? starts[i] : ids.size();
      if (i < turn_count && (start >= ids.size() || !renderer_.tokenizer()->is_special_token(ids[start]))) {
        spans_before.push_back(kNoCut);
        continue;
      }
      if (!append_shared(ids.subspan(cut, start - cut))) return false;
      cut = start;
      spans_before.push_back(shared_.size());
    }
    return true;
  }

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
  std::optional<size_t> last_user_;
  // Per turn count i: the last user turn and the last assistant turn with
  // calls among the first i turns.
  std::vector<std::optional<size_t>> users_before_;
  std::vector<std::optional<size_t>> calls_before_;
  // Per turn: the shared spans before it, kNoCut where it starts with text;
  // then all of them.
  std::vector<size_t> spans_before_;
  // The messages that declare tools, and the tools declared before each.
  std::vector<size_t> declarations_;
  std::vector<std::optional<std::vector<V4ToolSpec>>> tool_sets_;
  // Where a prompt's opening changes: the declarations and, with tools, the
  // first system message, in order; per stretch of prompt ends up to each,
  // their opening.
  std::vector<size_t> breaks_;
  std::vector<EarlierOpening> earlier_openings_;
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
