/*
 * Renders a conversation as Harmony parts, special tokens and text, and encodes them into token
 * spans. render_messages groups messages into turns, writes the system and developer messages
 * unless it renders a continuation, then lets write_turn append each turn through PartWriter.
 * Which thinking is kept depends on the last plain answer, so its index is computed over the whole
 * turn list before a turn is written. The renderer also supplies the generation prefix, stop ids
 * and parser for sampling, and hands training to the SFT hooks.
 */
#include "formats/harmony/renderer.h"

#include <algorithm>
#include <utility>

#include "core/json/writer.h"
#include "formats/harmony/output_parser.h"
#include "formats/harmony/sft_hooks.h"
#include "formats/harmony/typescript_tools.h"
#include "spans/message_weights.h"
#include "spans/rendered_part_encoder.h"
#include "spans/sft_example.h"

namespace wkz::harmony {
namespace {

using chat::RenderedPart;
using chat::RenderError;
using chat::RenderResult;
using chat::SpecialTokenPart;
using chat::TextPart;

// Every tool declared anywhere in the conversation, in message order.
std::vector<chat::ToolSpecJson> collect_tool_specs(render::Messages messages) {
  std::vector<chat::ToolSpecJson> specs;
  for (const chat::Message& message : messages) {
    if (const auto* declare = message.content_if<chat::ToolDeclareJson>()) {
      specs.insert(specs.end(), declare->tool_specs.begin(), declare->tool_specs.end());
    }
  }
  return specs;
}

// Holds a reference to the caller's vector, which must outlive the writer; parts are only
// appended.
class PartWriter {
 public:
  explicit PartWriter(std::vector<RenderedPart>& out) : out_(out) {}

  void special(std::string_view name) { out_.emplace_back(SpecialTokenPart{std::string(name)}); }
  void text(std::string text) { out_.emplace_back(TextPart{std::move(text)}); }

  // [start]{role}[message]{body}[end]
  void plain_message(std::string_view role, std::string body) {
    special("start");
    text(std::string(role));
    special("message");
    text(std::move(body));
    special("end");
  }

 private:
  std::vector<RenderedPart>& out_;
};

// Defines a plain answer for last_plain_answer, visible_parts and write_turn alike, so a change
// here moves all of them.
bool calls_tool(const ModelTurn& turn) {
  for (const HarmonyPart& part : turn.parts) {
    if (std::holds_alternative<ToolCallPart>(part)) return true;
  }
  return false;
}

// The parts a model turn renders: thinking kept or dropped, answers moved to
// the commentary channel beside a tool call, an empty answer when nothing else
// would be said.
std::vector<HarmonyPart> visible_parts(const ModelTurn& turn, bool keep_thinking) {
  // Found before the loop because an answer that precedes the call must move too: thinking, answer
  // "hi", call becomes commentary "hi", call when thinking is dropped.
  const bool has_call = calls_tool(turn);
  std::vector<HarmonyPart> parts;
  parts.reserve(turn.parts.size() + 1);
  bool has_final = false;
  for (const HarmonyPart& part : turn.parts) {
    if (std::holds_alternative<AnalysisPart>(part)) {
      if (keep_thinking) parts.push_back(part);
    } else if (const auto* answer = std::get_if<FinalPart>(&part)) {
      if (has_call) {
        parts.emplace_back(CommentaryPart{answer->text});
      } else {
        parts.push_back(part);
        has_final = true;
      }
    } else {
      parts.push_back(part);
    }
  }
  // A turn holding only dropped thinking still yields one empty final message, so the result is
  // never empty. The extra reserved slot is for this part.
  if (!has_call && !has_final) parts.emplace_back(FinalPart{});
  return parts;
}

}  // namespace

// Looks up the stop ids at creation, so a tokenizer that lacks one of the three names fails here
// rather than during sampling. The tokenizer is moved only after these lookups have used it.
RenderResult<std::unique_ptr<GptOssRenderer>> GptOssRenderer::create(tokenizers::ChatTokenizerHandle tokenizer,
                                                                     HarmonyReasoningEffort reasoning_effort,
                                                                     std::string current_date,
                                                                     std::optional<std::string> model_identity) {
  if (current_date.empty()) return std::unexpected(RenderError::other("Harmony current_date must not be empty"));
  std::array<uint32_t, 3> stop_ids{};
  const std::array<std::string_view, 3> names = {"return", "call", "endoftext"};
  for (size_t i = 0; i < names.size(); ++i) {
    auto id = tokenizer->encode_special(names[i]);
    if (!id) return std::unexpected(RenderError::encoding_error(id.error().to_string()));
    stop_ids[i] = *id;
  }
  return std::unique_ptr<GptOssRenderer>(new GptOssRenderer(std::move(tokenizer), reasoning_effort,
                                                            std::move(current_date), std::move(model_identity),
                                                            stop_ids));
}

std::string GptOssRenderer::system_text(bool has_tools) const {
  // An identity that is set but empty still replaces the default.
  std::string text(model_identity_ ? std::string_view(*model_identity_) : kDefaultModelIdentity);
  text += "\nKnowledge cutoff: ";
  text += kKnowledgeCutoff;
  text += "\nCurrent date: ";
  text += current_date_;
  text += "\n\nReasoning: ";
  text += reasoning_effort_name(reasoning_effort_);
  text += "\n\n";
  text += kChannelRule;
  if (has_tools) text += kToolChannelRule;
  return text;
}

RenderResult<std::vector<RenderedPart>> GptOssRenderer::prompt_header_parts(
    render::Messages messages, const HarmonyConversation& conversation) const {
  const std::vector<chat::ToolSpecJson> tools = collect_tool_specs(messages);
  std::vector<RenderedPart> out;
  PartWriter write(out);
  write.plain_message("system", system_text(!tools.empty()));
  std::string developer;
  if (conversation.instructions && !conversation.instructions->empty()) {
    developer += "# Instructions\n\n";
    developer += *conversation.instructions;
    developer += "\n\n";
  }
  if (!tools.empty()) {
    auto namespace_text = render_tool_namespace(tools);
    if (!namespace_text) return std::unexpected(RenderError::json_error(namespace_text.error().to_string()));
    developer += "# Tools\n\n";
    developer += *namespace_text;
  }
  // The developer message is left out when there are neither instructions nor tools; the system
  // message is always written.
  if (!developer.empty()) write.plain_message("developer", std::move(developer));
  return out;
}

// Scans backwards for the nearest model turn without a call: user, answer, user, call, result
// gives 1. The test i-- > 0 compares before decrementing, so an empty list ends the loop at once.
std::optional<size_t> last_plain_answer(std::span<const HarmonyTurn> turns) {
  for (size_t i = turns.size(); i-- > 0;) {
    const auto* model = std::get_if<ModelTurn>(&turns[i]);
    if (model && !calls_tool(*model)) return i;
  }
  return std::nullopt;
}

namespace {

// Turn i. Thinking survives only in tool-calling turns after the last plain
// answer (the model is still working on that request) and in the open final
// turn of a continuation.
void write_turn(PartWriter& write, std::span<const HarmonyTurn> turns, size_t i, std::optional<size_t> last_answer,
                bool continuation, bool& first_model_turn) {
  // User and tool-result turns return before first_model_turn is cleared, so it stays true until a
  // model turn is written.
  if (const auto* user = std::get_if<UserTurn>(&turns[i])) {
    write.plain_message("user", user->text);
    return;
  }
  if (const auto* result = std::get_if<ToolResultTurn>(&turns[i])) {
    write.special("start");
    write.text("functions." + result->tool_name + " to=assistant");
    write.special("channel");
    write.text("commentary");
    write.special("message");
    std::string literal;
    // The result is written as a quoted JSON string, so line breaks and quotes in it are escaped.
    write_json_string(literal, result->text);
    write.text(std::move(literal));
    write.special("end");
    return;
  }
  const ModelTurn& turn = std::get<ModelTurn>(turns[i]);
  const bool open_final = continuation && i + 1 == turns.size();
  const bool has_call = calls_tool(turn);
  // With user 0, call 1, result 2, answer 3, user 4, call 5 and no continuation, last_answer is 3:
  // the thinking of turn 1 is dropped and that of turn 5 kept. A plain answer keeps its thinking
  // only as the open final turn.
  const bool keep_thinking = has_call ? (open_final || !last_answer || i > *last_answer) : open_final;
  const std::vector<HarmonyPart> parts = visible_parts(turn, keep_thinking);
  for (size_t j = 0; j < parts.size(); ++j) {
    const HarmonyPart& part = parts[j];
    const auto* call = std::get_if<ToolCallPart>(&part);
    // In a continuation the generation prefix already holds "start" and "assistant", so the first
    // part of the first model turn goes on from there; a call adds just its recipient, hence the
    // leading space.
    const bool continues_header = continuation && first_model_turn && j == 0;
    if (continues_header) {
      if (call) write.text(" to=functions." + call->name);
    } else {
      write.special("start");
      write.text(call ? "assistant to=functions." + call->name : std::string("assistant"));
    }
    write.special("channel");
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, AnalysisPart>) {
            write.text("analysis");
            write.special("message");
            write.text(p.text);
          } else if constexpr (std::is_same_v<P, FinalPart>) {
            write.text("final");
            write.special("message");
            write.text(p.text);
          } else if constexpr (std::is_same_v<P, CommentaryPart>) {
            write.text("commentary");
            write.special("message");
            write.text(p.text);
          } else {
            // This branch takes every remaining part type and reads p.arguments, so a new type
            // without that member stops the build.
            write.text("commentary json");
            write.special("message");
            write.text(p.arguments);
          }
        },
        part);
    if (call) {
      write.special("call");
    } else {
      // Only the last part of an open final turn gets "return": thinking and answer close with
      // "end" and then "return". Without continuation this line always writes "end".
      write.special(open_final && j + 1 == parts.size() ? "return" : "end");
    }
  }
  first_model_turn = false;
}

}  // namespace

// Renders one turn as render_messages does for a prompt, provided last_answer was computed over
// the same full turn list. first_model_turn has no effect without continuation and only fills the
// parameter.
std::vector<RenderedPart> GptOssRenderer::prompt_turn_parts(std::span<const HarmonyTurn> turns, size_t i,
                                                            std::optional<size_t> last_answer) const {
  std::vector<RenderedPart> out;
  PartWriter write(out);
  bool first_model_turn = true;
  write_turn(write, turns, i, last_answer, false, first_model_turn);
  return out;
}

// True for the turns whose prompt text depends on last_answer: those with both a call and
// thinking. Plain answers lose their thinking in a prompt wherever they stand, so they do not
// count.
bool GptOssRenderer::prompt_turn_follows_answer(const HarmonyTurn& turn) {
  const auto* model = std::get_if<ModelTurn>(&turn);
  if (!model || !calls_tool(*model)) return false;
  return std::any_of(model->parts.begin(), model->parts.end(),
                     [](const HarmonyPart& part) { return std::holds_alternative<AnalysisPart>(part); });
}

RenderResult<std::vector<RenderedPart>> GptOssRenderer::render_messages(render::Messages messages,
                                                                        bool continuation) const {
  RenderResult<HarmonyConversation> conversation = group_turns(messages);
  if (!conversation) return std::unexpected(std::move(conversation.error()));

  std::vector<RenderedPart> out;
  if (!continuation) {
    auto header = prompt_header_parts(messages, *conversation);
    if (!header) return std::unexpected(std::move(header.error()));
    out = std::move(*header);
  }
  PartWriter write(out);
  const std::vector<HarmonyTurn>& turns = conversation->turns;
  const std::optional<size_t> last_answer = last_plain_answer(turns);
  bool first_model_turn = true;
  for (size_t i = 0; i < turns.size(); ++i) write_turn(write, turns, i, last_answer, continuation, first_model_turn);
  return out;
}

RenderResult<render::SpanList> GptOssRenderer::encode_parts(std::span<const RenderedPart> parts) const {
  return chat::encode_coalesced_parts(tokenizer_, nullptr, nullptr, parts);
}

RenderResult<render::SpanList> GptOssRenderer::render_conversation(render::Messages messages) const {
  auto parts = render_messages(messages, false);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return encode_parts(*parts);
}

RenderResult<render::SpanList> GptOssRenderer::generation_prefix() const {
  // write_turn leaves out these two parts at the start of a continuation, so both places must
  // change together.
  const RenderedPart parts[] = {SpecialTokenPart{"start"}, TextPart{"assistant"}};
  return encode_parts(parts);
}

RenderResult<render::ParseSession> GptOssRenderer::new_parser() const {
  return render::ParseSession(std::make_unique<HarmonyOutputParser>(tokenizer_));
}

render::StopCondition GptOssRenderer::stop_tokens() const {
  // "end" is not among these ids, so sampling can run on from a thinking message into the answer
  // that follows.
  return render::StopTokenIds{{stop_ids_.begin(), stop_ids_.end()}};
}

bool GptOssRenderer::is_trainable(const chat::Message& message) const {
  return spans::model_rule_trainable(message);
}

RenderResult<std::vector<spans::TrainingExample>> GptOssRenderer::render_for_sft(render::Messages messages) const {
  // The hooks are built on this renderer for one call and dropped on return.
  GptOssSftHooks hooks(*this, messages);
  return spans::render_sft_example(hooks);
}

}  // namespace wkz::harmony
