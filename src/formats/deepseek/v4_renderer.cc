/*
 * Turns chat messages into DeepSeek V4 or V4.1 token ids, and supplies the parser, stop tokens and
 * training examples that go with them. Messages are grouped into turns, two positions in the
 * history are marked, and write_v4_turns appends the ids piece by piece to a vector the caller
 * owns. A full prompt is written in a fixed order: opening, turns, generation prefix. one_span
 * comes last, because the pieces have their final ids only after the text runs are encoded again.
 * The rendering methods are const and share just what the constructor set.
 */
#include "formats/deepseek/v4_renderer.h"

#include <algorithm>
#include <utility>

#include "chat/validation.h"
#include "formats/deepseek/v4_parser.h"
#include "formats/deepseek/v4_sft_hooks.h"
#include "spans/sft_example.h"

namespace wkz::deepseek {
namespace {

using chat::RenderError;
using chat::RenderResult;
using chat::RenderResultVoid;

// Where the history of a grouped conversation stands.
struct Markers {
  // Decides where the tools section goes: after this turn's text, or ahead of all turns when
  // empty.
  std::optional<size_t> first_system;
  // In thinking mode without tools, assistant turns before this position lose their thinking.
  std::optional<size_t> last_user;
};

Markers compute_markers(DsmlDialect dialect, std::span<const V4Turn> turns) {
  Markers markers;
  for (size_t i = 0; i < turns.size(); ++i) {
    const bool system = std::holds_alternative<V4SystemTurn>(turns[i]);
    if (system && !markers.first_system) markers.first_system = i;
    // A V4.1 system turn after the start counts as a user turn. For system, user, assistant,
    // system the result is first_system 0 and last_user 3 in V4.1, but last_user 1 in V4.
    if (std::holds_alternative<V4UserToolsTurn>(turns[i]) || (dialect == DsmlDialect::kV41 && system && i > 0)) {
      markers.last_user = i;
    }
  }
  return markers;
}

// Stable sort of the results by the position of their call id among the
// calls of the last assistant turn; results keep the slots results held.
void order_results_by_calls(std::vector<V4UserToolsItem>& parts, const std::vector<std::string>& call_ids) {
  // With no earlier calls there is nothing to sort by, so the results stay as they came.
  if (call_ids.empty()) return;
  // Only the slots that held results are refilled, so user text between two results keeps its
  // place.
  std::vector<size_t> slots;
  std::vector<V4ToolResultPart> results;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (auto* result = std::get_if<V4ToolResultPart>(&parts[i])) {
      slots.push_back(i);
      results.push_back(std::move(*result));
    }
  }
  // A result with no id, or with an id not among the calls, ranks as 0, level with the first
  // call's result; the stable sort then keeps their order of arrival. With calls a, b, c, results
  // c, x, a rank 2, 0, 0 and come out as x, a, c.
  auto position = [&](const V4ToolResultPart& result) -> size_t {
    if (!result.tool_call_id) return 0;
    auto found = std::find(call_ids.begin(), call_ids.end(), *result.tool_call_id);
    return found == call_ids.end() ? 0 : static_cast<size_t>(found - call_ids.begin());
  };
  std::stable_sort(results.begin(), results.end(),
                   [&](const V4ToolResultPart& a, const V4ToolResultPart& b) { return position(a) < position(b); });
  for (size_t k = 0; k < slots.size(); ++k) parts[slots[k]] = std::move(results[k]);
}

}  // namespace

std::vector<std::string> v4_call_ids(const V4AssistantTurn& turn) {
  std::vector<std::string> ids;
  // The empty string keeps the list aligned with the calls, since a result is ranked by its index
  // here.
  for (const chat::InvokeTool& call : turn.calls) ids.push_back(call.tool_call_id.value_or(""));
  return ids;
}

struct DeepSeekV4Renderer::Rendered {
  size_t turn_count = 0;
  // Worked out while the grouped turns still exist; callers of render_turns see only ids.
  bool wants_generation_prefix = false;
};

std::unique_ptr<DeepSeekV4Renderer> DeepSeekV4Renderer::with_dialect(tokenizers::ChatTokenizerHandle tokenizer,
                                                                     DsmlDialect dialect, bool thinking,
                                                                     V4EffortSetting effort) {
  return std::make_unique<DeepSeekV4Renderer>(std::move(tokenizer), dialect, thinking, effort);
}

std::unique_ptr<DeepSeekV4Renderer> DeepSeekV4Renderer::create(tokenizers::ChatTokenizerHandle tokenizer,
                                                               bool thinking, V4EffortSetting effort) {
  return with_dialect(std::move(tokenizer), DsmlDialect::kV4, thinking, effort);
}

// Both prompt texts depend only on the arguments, so they are built once here and reused by later
// renderings.
DeepSeekV4Renderer::DeepSeekV4Renderer(tokenizers::ChatTokenizerHandle tokenizer, DsmlDialect dialect, bool thinking,
                                       V4EffortSetting effort)
    : effort_prompt_(v4_effort_prompt(effort)),
      tool_format_block_(dsml_tool_format_block(dialect)),
      tokenizer_(std::move(tokenizer)),
      dialect_(dialect),
      thinking_(thinking) {}

std::optional<size_t> DeepSeekV4Renderer::first_system_turn(std::span<const V4Turn> turns) const {
  return compute_markers(dialect_, turns).first_system;
}

// Must stay the same test as the one for last_user in compute_markers: the prompt planner finds
// its last user turn with this method, and its prompts have to match a full rendering.
bool DeepSeekV4Renderer::is_user_turn(std::span<const V4Turn> turns, size_t i) const {
  return std::holds_alternative<V4UserToolsTurn>(turns[i]) ||
         (dialect_ == DsmlDialect::kV41 && std::holds_alternative<V4SystemTurn>(turns[i]) && i > 0);
}

// Appends to `ids` and stops at the first failure, leaving what was already written. `turns` is
// mutable because V4.1 reorders tool results in place, so a caller that needs the original order
// passes a copy.
RenderResultVoid DeepSeekV4Renderer::write_v4_turns(std::vector<uint32_t>& ids, std::span<V4Turn> turns, size_t base,
                                                    const std::optional<std::vector<V4ToolSpec>>& tools,
                                                    std::optional<size_t> first_system,
                                                    std::optional<size_t> last_user, bool system_opened,
                                                    bool tools_section_first, std::vector<std::string> call_ids,
                                                    std::vector<size_t>* turn_starts) const {
  const bool has_tools = tools.has_value();
  const bool v41 = dialect_ == DsmlDialect::kV41;
  V4IdWriter out(*tokenizer_, ids);

  auto tools_section = [&]() -> RenderResultVoid {
    if (auto done = out.text("\n\n"); !done) return done;
    return render_v4_tools_section(out, tool_format_block_, *tools);
  };
  // i counts from the start of the conversation; turns[i - base] is the turn.
  auto opening = [&](size_t i) -> RenderResultVoid {
    // Writes the start of the assistant turn that follows turn i, and nothing if another kind of
    // turn or none follows. With base 4 and two turns, i = 4 looks at turns[1], while i = 5 is the
    // last turn and is left to write_generation_prefix.
    if (i + 1 >= base + turns.size() || !std::holds_alternative<V4AssistantTurn>(turns[i + 1 - base])) return {};
    if (auto done = out.special("Assistant"); !done) return done;
    // Has to agree with thinking_kept for turn i + 1. With last_user 4 and no tools, turn 2 writes
    // "</think>" and turn 3 leaves its thinking out; turn 4 writes "<think>" and turn 5 writes its
    // thinking and the closing tag.
    const bool think = thinking_ && (has_tools || (last_user && *last_user <= i));
    return out.special(think ? "<think>" : "</think>");
  };
  // Without a last user turn the thinking is kept, so an assistant turn rendered on its own still
  // carries it.
  auto thinking_kept = [&](size_t i) { return thinking_ && (has_tools || !(last_user && i < *last_user)); };

  // With no system turn to hold it, the tools section precedes the first turn. V4.1 puts it under
  // a "System" token, which is written here unless the prompt opening already did so.
  if (tools_section_first && has_tools && !first_system) {
    if (v41 && !system_opened) {
      if (auto done = out.special("System"); !done) return done;
    }
    if (auto done = tools_section(); !done) return done;
  }
  for (size_t k = 0; k < turns.size(); ++k) {
    const size_t i = base + k;
    // Taken before the turn writes anything, so a tools section ahead of all turns lies before the
    // first recorded start.
    if (turn_starts) turn_starts->push_back(ids.size());
    RenderResultVoid done;
    if (auto* system = std::get_if<V4SystemTurn>(&turns[k])) {
      // V4 writes system text with no token ahead of it, so such a turn starts with text. In V4.1
      // a system turn at position 0 continues the "System" the opening wrote; a second token would
      // split them.
      if (v41 && !(i == 0 && system_opened)) done = out.special("System");
      if (done) done = out.text(system->text);
      // An empty first_system equals no index, and later system turns do not match, so the section
      // is written once.
      if (done && has_tools && first_system == i) done = tools_section();
      // A later V4.1 system turn stands in for a user turn, so it also has to open the assistant
      // turn after it.
      if (done && v41 && i > 0) done = opening(i);
    } else if (auto* user = std::get_if<V4UserToolsTurn>(&turns[k])) {
      done = out.special("User");
      // Sorting comes before writing, and the "\n\n" separators go by the new order.
      if (v41) order_results_by_calls(user->parts, call_ids);
      for (size_t p = 0; done && p < user->parts.size(); ++p) {
        if (p > 0) done = out.text("\n\n");
        if (!done) break;
        if (const auto* part = std::get_if<V4UserPart>(&user->parts[p])) {
          done = out.text(part->text);
        } else {
          const auto& result = std::get<V4ToolResultPart>(user->parts[p]);
          done = out.text("<tool_result>" + result.text + "</tool_result>");
        }
      }
      if (done) done = opening(i);
    } else {
      const auto& assistant = std::get<V4AssistantTurn>(turns[k]);
      // A turn without calls leaves the list alone, so later results are still ordered by the most
      // recent calls.
      if (v41 && !assistant.calls.empty()) call_ids = v4_call_ids(assistant);
      if (thinking_kept(i)) {
        done = out.text(assistant.thinking);
        if (done) done = out.special("</think>");
      }
      // When the thinking was left out, the preceding opening has already written "</think>", so
      // the answer follows it directly.
      if (done) done = out.text(assistant.answer);
      if (done && !assistant.calls.empty()) done = render_v4_tool_calls(out, dialect_, assistant.calls);
      if (done) done = out.special("end_of_sentence");
    }
    if (!done) return done;
  }
  return {};
}

bool DeepSeekV4Renderer::wants_generation_prefix(std::span<const V4Turn> turns) const {
  if (turns.empty()) return false;
  // `turns` must begin at the conversation's start: the size test is the i > 0 rule for V4.1
  // system turns, so a lone system turn gets no prefix.
  return std::holds_alternative<V4UserToolsTurn>(turns.back()) ||
         (dialect_ == DsmlDialect::kV41 && turns.size() >= 2 && std::holds_alternative<V4SystemTurn>(turns.back()));
}

RenderResultVoid DeepSeekV4Renderer::write_generation_prefix(std::vector<uint32_t>& ids) const {
  V4IdWriter out(*tokenizer_, ids);
  // Writes the same two tokens that the opening in write_v4_turns puts between a last user turn
  // and its answer, so a prompt matches the rendering of the finished conversation up to that
  // point.
  if (auto done = out.special("Assistant"); !done) return done;
  return out.special(thinking_ ? "<think>" : "</think>");
}

RenderResult<DeepSeekV4Renderer::Rendered> DeepSeekV4Renderer::render_turns(render::Messages messages,
                                                                            bool system_opened,
                                                                            std::vector<uint32_t>& ids) const {
  // Tools and turns are both settled before the first id is written, so a failure in either leaves
  // `ids` untouched.
  auto tools = collect_v4_declared_tools(messages);
  if (!tools) return std::unexpected(std::move(tools.error()));
  auto grouped = group_v4_turns(dialect_, messages);
  if (!grouped) return std::unexpected(std::move(grouped.error()));
  std::vector<V4Turn>& turns = *grouped;
  const Markers markers = compute_markers(dialect_, turns);
  if (auto done = write_v4_turns(ids, turns, 0, *tools, markers.first_system, markers.last_user, system_opened, true,
                                 {}, nullptr);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  Rendered rendered;
  rendered.turn_count = turns.size();
  rendered.wants_generation_prefix = wants_generation_prefix(turns);
  return rendered;
}

RenderResultVoid DeepSeekV4Renderer::render_v4_messages(render::Messages messages, bool system_opened,
                                                        std::vector<uint32_t>& ids) const {
  auto rendered = render_turns(messages, system_opened, ids);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  return {};
}

RenderResultVoid DeepSeekV4Renderer::render_v4_prompt(render::Messages messages, bool system_opened,
                                                      std::vector<uint32_t>& ids) const {
  auto rendered = render_turns(messages, system_opened, ids);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  if (!rendered->wants_generation_prefix) return {};
  return write_generation_prefix(ids);
}

RenderResultVoid DeepSeekV4Renderer::write_prompt_opening(std::vector<uint32_t>& ids) const {
  V4IdWriter out(*tokenizer_, ids);
  RenderResultVoid done = out.special("begin_of_sentence");
  // "System" comes before the effort text, which then belongs to the system turn. Whoever writes
  // the turns next must pass prompt_system_opened() as system_opened, or the token appears twice.
  if (done && prompt_system_opened()) done = out.special("System");
  if (done && thinking_) done = out.text(effort_prompt_);
  return done;
}

// Text encoded in pieces can give other tokens than the same text encoded whole. For ids S a b T
// c, with S and T special, the result is S, the encoding of "ab" as one text, T, and the encoding
// of "c".
RenderResult<std::vector<uint32_t>> DeepSeekV4Renderer::retokenize_text_runs(std::span<const uint32_t> ids) const {
  std::vector<uint32_t> output;
  output.reserve(ids.size());
  size_t run_start = 0;
  auto flush = [&](size_t end) -> RenderResultVoid {
    // Two special tokens in a row leave an empty run, which is skipped.
    if (end > run_start) {
      auto text = tokenizer_->decode_strict(ids.subspan(run_start, end - run_start));
      if (!text) return std::unexpected(RenderError::encoding_error(text.error().to_string()));
      auto encoded = tokenizer_->encode_ordinary(*text);
      if (!encoded) return std::unexpected(RenderError::encoding_error(encoded.error().to_string()));
      output.insert(output.end(), encoded->begin(), encoded->end());
    }
    return {};
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!tokenizer_->is_special_token(ids[i])) continue;
    if (auto done = flush(i); !done) return std::unexpected(std::move(done.error()));
    output.push_back(ids[i]);
    run_start = i + 1;
  }
  // Text after the last special token has no token behind it to trigger the flush in the loop.
  if (auto done = flush(ids.size()); !done) return std::unexpected(std::move(done.error()));
  return output;
}

RenderResult<render::SpanList> DeepSeekV4Renderer::one_span(std::span<const uint32_t> ids) const {
  auto whole = retokenize_text_runs(ids);
  if (!whole) return std::unexpected(std::move(whole.error()));
  render::SpanList spans;
  spans.emplace_back(spans::EncodedTextTokenSpan{spans::TokenIds(*whole)});
  return spans;
}

RenderResult<render::SpanList> DeepSeekV4Renderer::render_conversation(render::Messages messages) const {
  std::vector<uint32_t> ids;
  // A bare conversation has no prompt opening, so a V4.1 system turn at the start must write its
  // own "System".
  if (auto done = render_v4_messages(messages, false, ids); !done) return std::unexpected(std::move(done.error()));
  return one_span(ids);
}

RenderResult<render::SpanList> DeepSeekV4Renderer::render_for_completion(render::Messages messages) const {
  if (auto valid = chat::validate_messages(messages); !valid) return std::unexpected(std::move(valid.error()));
  if (auto carried = check_v4_tool_arguments(dialect_, messages); !carried) {
    return std::unexpected(std::move(carried.error()));
  }
  std::vector<uint32_t> ids;
  RenderResultVoid done = write_prompt_opening(ids);
  // The flag matches what write_prompt_opening just wrote.
  if (done) done = render_v4_prompt(messages, prompt_system_opened(), ids);
  if (!done) return std::unexpected(std::move(done.error()));
  return one_span(ids);
}

RenderResult<render::SpanList> DeepSeekV4Renderer::render_next_message(render::Messages history,
                                                                       render::Messages new_messages) const {
  if (auto valid = chat::validate_conversation(history, new_messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  for (render::Messages messages : {history, new_messages}) {
    if (auto carried = check_v4_tool_arguments(dialect_, messages); !carried) {
      return std::unexpected(std::move(carried.error()));
    }
  }
  std::vector<uint32_t> ids;
  // Only the new messages reach the rendering, so tools, turn positions and call ids are taken
  // from them alone.
  if (auto done = render_v4_prompt(new_messages, false, ids); !done) return std::unexpected(std::move(done.error()));
  return one_span(ids);
}

RenderResult<render::ParseSession> DeepSeekV4Renderer::new_parser() const {
  auto parser = DeepSeekV4OutputParser::create(tokenizer_, dialect_, thinking_, std::nullopt);
  if (!parser) return std::unexpected(RenderError::encoding_error(parser.error().display()));
  return render::ParseSession(std::move(*parser));
}

RenderResult<render::ParseSession> DeepSeekV4Renderer::new_parser_for(render::Messages messages) const {
  auto tools = collect_v4_declared_tools(messages);
  if (!tools) return std::unexpected(std::move(tools.error()));
  std::optional<std::vector<DeclaredTool>> declared;
  if (*tools) {
    declared.emplace();
    declared->reserve((*tools)->size());
    for (V4ToolSpec& spec : **tools) {
      // The specs are a local result that is not read again, so their names and schemas can be
      // moved out.
      declared->push_back(DeclaredTool{std::move(spec.name), std::move(spec.parameters)});
    }
  }
  auto parser = DeepSeekV4OutputParser::create(tokenizer_, dialect_, thinking_, std::move(declared));
  if (!parser) return std::unexpected(RenderError::encoding_error(parser.error().display()));
  return new_v4_parse_session(std::move(*parser), messages);
}

render::StopCondition DeepSeekV4Renderer::stop_tokens() const {
  render::StopTokenIds stop;
  // A tokenizer without the token gives an empty list here; stop_tokens_for_phase checks for it
  // first and reports an error instead.
  if (auto id = tokenizer_->encode_special("end_of_sentence")) stop.ids.push_back(*id);
  return stop;
}

RenderResult<render::StopCondition> DeepSeekV4Renderer::stop_tokens_for_phase(std::optional<std::string_view>) const {
  if (!tokenizer_->encode_special("end_of_sentence")) {
    return std::unexpected(RenderError::other("V4 tokenizer has EOS"));
  }
  return stop_tokens();
}

RenderResult<std::vector<spans::TrainingExample>> DeepSeekV4Renderer::render_for_sft(render::Messages messages) const {
  // The hooks' planner renders the longest context once, cuts it where turns start with a special
  // token, and renders each prompt's tail through write_v4_turns with a non-zero base. What a turn
  // writes may therefore depend only on the arguments passed, not on where the slice begins.
  V4SftHooks hooks(*this, messages);
  return spans::render_sft_example(hooks);
}

}  // namespace wkz::deepseek
