/*
 * Turns chat messages into the ordered special tokens, texts and images of the Kimi format.
 * conversation_parts groups the messages into turns, writes the opening system blocks and then
 * each turn through write_turn. generation_prefix_parts and action_parts split one model turn in
 * two: the prefix ends where the action begins, so a change to the think tokens in one must be
 * matched in the other. A PartWriter appends to a vector owned by its caller, and the first error
 * stops the rendering.
 */
#include "formats/kimi/layout.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "chat/tool_call.h"
#include "core/debug_text.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/stable_json.h"
#include "chat/content_debug_text.h"
#include "formats/kimi/call_id.h"
#include "formats/kimi/tool_declaration.h"
#include "formats/kimi/turns.h"

namespace wkz::kimi {
namespace {

using chat::AuthorKind;
using chat::Message;
using chat::RenderedPart;
using chat::RenderError;
using chat::RenderResultVoid;

// Appends parts to a vector it does not own; the layout and the vector must outlive it. Nothing is
// taken back on an error, so parts written before the failure stay in the vector and the caller
// must discard them.
class PartWriter {
 public:
  PartWriter(const KimiLayout& layout, std::vector<RenderedPart>& out) : layout_(layout), out_(out) {}

  void special(std::string_view name) { out_.emplace_back(chat::SpecialTokenPart{std::string(name)}); }
  void text(std::string text) { out_.emplace_back(chat::TextPart{std::move(text)}); }

  void role_header(const KimiTurn& turn) {
    switch (turn.author) {
      case AuthorKind::kUser:
        special("im_user");
        text("user");
        break;
      case AuthorKind::kModel:
        special("im_assistant");
        text("assistant");
        break;
      case AuthorKind::kTool: {
        // The header takes its name from the turn's first message, so a turn must hold at least
        // one message. An unnamed tool is written as "tool".
        const auto& name = turn.messages.front()->author.name;
        special("im_system");
        text(name ? *name : std::string("tool"));
        break;
      }
      case AuthorKind::kSystem:
        special("im_system");
        text("system");
        break;
    }
    special("im_middle");
  }

  void thinking_texts(const KimiTurn& turn) {
    for (const Message* message : turn.messages) {
      if (const auto* thinking = message->content_if<chat::Thinking>()) text(thinking->text);
    }
  }

  // Writes a model turn after its header. K2 writes both think tokens even when there is no
  // thinking text. For K2.5, open_think is false when the generation prefix has already written
  // "<think>"; then only the text and "</think>" follow, or nothing at all when thinking is off,
  // because that prefix has closed the block too.
  RenderResultVoid model_turn(const KimiTurn& turn, bool open_think, bool keep_thinking) {
    if (layout_.version == KimiVersion::kK2) {
      special("<think>");
      if (keep_thinking) thinking_texts(turn);
      special("</think>");
    } else {
      const bool keep = keep_thinking && layout_.support_thinking;
      if (open_think) {
        special("<think>");
        if (keep) thinking_texts(turn);
        special("</think>");
      } else if (keep) {
        thinking_texts(turn);
        special("</think>");
      } else if (layout_.support_thinking) {
        special("</think>");
      }
    }
    // The output order is fixed as thinking, visible content, calls. A text message that comes
    // after a call in the turn is therefore still written before it.
    if (auto visible = visible_content(turn); !visible) return visible;
    return tool_calls(turn);
  }

  RenderResultVoid visible_content(const KimiTurn& turn) {
    for (const Message* message : turn.messages) {
      const chat::Content& content = message->content.get();
      switch (message->content_kind()) {
        case chat::ContentKind::kText:
          text(std::get<chat::Text>(content).text);
          break;
        case chat::ContentKind::kToolError:
          text(std::get<chat::ToolError>(content).text);
          break;
        case chat::ContentKind::kImagePointer:
          if (layout_.version == KimiVersion::kK2) {
            return std::unexpected(RenderError::other(std::string(layout_.name()) + " does not support images"));
          }
          special("media_begin");
          text("image");
          special("media_content");
          out_.emplace_back(std::get<chat::ImagePointer>(content));
          special("media_end");
          break;
        // In a model turn, thinking_texts and tool_calls write the first two kinds; the
        // end-of-sampling marker has no visible form.
        case chat::ContentKind::kThinking:
        case chat::ContentKind::kInvokeTool:
        case chat::ContentKind::kModelEndSampling:
          break;
        case chat::ContentKind::kAudioPointer:
        case chat::ContentKind::kToolDeclareJson:
        case chat::ContentKind::kThinkingEffort:
          return std::unexpected(RenderError::unsupported_content_type(
              std::string(layout_.name()) + " cannot render " + content_debug_text(content) + " as visible content"));
      }
    }
    return {};
  }

  RenderResultVoid tool_result_turn(const KimiTurn& turn) {
    // Only the first message's metadata is read, so one id covers the whole turn and results of
    // different calls must be in separate turns.
    const auto& metadata = turn.messages.front()->message_metadata;
    if (!metadata || !metadata->tool_call_id) {
      return std::unexpected(RenderError::other(std::string(layout_.name()) + " tool result is missing tool_call_id"));
    }
    text("## Return of " + *metadata->tool_call_id + "\n");
    return visible_content(turn);
  }

  RenderResultVoid tool_calls(const KimiTurn& turn) {
    bool opened = false;
    for (const Message* message : turn.messages) {
      const auto* call = message->content_if<chat::InvokeTool>();
      if (!call) continue;
      // The section opens at the first call, so a turn without calls writes neither section token.
      if (!opened) {
        special("tool_calls_section_begin");
        opened = true;
      }
      const std::optional<std::string_view> id = written_call_id(*call);
      if (!id) {
        return std::unexpected(RenderError::other(std::string(layout_.name()) + " tool call " +
                                                  debug_quoted(call->name) + " is missing tool_call_id"));
      }
      if (call->text) {
        return std::unexpected(RenderError::other(std::string(layout_.name()) + " cannot render text-form tool call " +
                                                  debug_quoted(call->name)));
      }
      // The renderers validate every id before rendering; this keeps any
      // other path from writing a call that parses back as another function.
      if (auto checked = check_call_id(layout_.name(), call->name, *id); !checked) return checked;
      special("tool_call_begin");
      text(std::string(*id));
      special("tool_call_argument_begin");
      auto arguments = arguments_text(*call);
      if (!arguments) return std::unexpected(std::move(arguments.error()));
      text(std::move(*arguments));
      special("tool_call_end");
    }
    if (opened) special("tool_calls_section_end");
    return {};
  }

 private:
  // {"name": value, ...} with every value re-read and written in the stable
  // form, so its inner separators match the outer ", " and ": ".
  static chat::RenderResult<std::string> arguments_text(const chat::InvokeTool& call) {
    // Each arg.value is itself JSON text. With city holding "Oslo" in its quotes and days holding
    // 3, the result is {"city": "Oslo", "days": 3}. Arguments keep the order of the call, and a
    // call without arguments gives {}.
    std::string out = "{";
    bool first = true;
    for (const chat::ToolArg& arg : call.args) {
      // The parsed value is not used further; parsing only makes malformed text an error before
      // the source text is formatted below.
      if (auto parsed = parse_json(arg.value, kKeepLossyNumberText); !parsed) {
        return std::unexpected(
            RenderError::other("invalid JSON for Kimi tool arg " + arg.name + ": " + parsed.error().to_string()));
      }
      if (!first) out += ", ";
      first = false;
      write_json_string(out, arg.name);
      out += ": ";
      out += format_stable_json(trim_json_white_space(arg.value));
    }
    out += "}";
    return out;
  }

  static std::string_view trim_json_white_space(std::string_view text) {
    // These are the four white-space characters of JSON. For " 42\n" begin is 1 and the last kept
    // index is 2, so the length is 2 - 1 + 1 = 2.
    constexpr std::string_view kBlank = " \t\n\r";
    const size_t begin = text.find_first_not_of(kBlank);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(kBlank) - begin + 1);
  }

  const KimiLayout& layout_;
  std::vector<RenderedPart>& out_;
};

std::string_view author_kind_name(AuthorKind kind) {
  switch (kind) {
    case AuthorKind::kUser:
      return "User";
    case AuthorKind::kModel:
      return "Model";
    case AuthorKind::kTool:
      return "Tool";
    case AuthorKind::kSystem:
      return "System";
  }
  return "User";
}

bool calls_tool(const KimiTurn& turn) {
  for (const Message* message : turn.messages) {
    if (message->content_kind() == chat::ContentKind::kInvokeTool) return true;
  }
  return false;
}

}  // namespace

// Index of the last model turn without a tool call. For user, model with call, tool, model with
// text, user, the scan from the end returns 3. The test and decrement in one step keep the
// unsigned index from wrapping, also for an empty list.
std::optional<size_t> last_plain_answer(std::span<const KimiTurn> turns) {
  for (size_t i = turns.size(); i-- > 0;) {
    if (turns[i].author == AuthorKind::kModel && !calls_tool(turns[i])) return i;
  }
  return std::nullopt;
}

chat::RenderResult<std::vector<RenderedPart>> KimiLayout::opening_parts(std::span<const Message> messages,
                                                                         std::span<const KimiTurn> turns) const {
  std::vector<RenderedPart> out;
  PartWriter write(*this, out);
  std::vector<chat::ToolSpecJson> specs;
  // Declarations are gathered from the whole conversation, wherever they stand, and written as one
  // block ahead of the turns.
  for (const Message& message : messages) {
    if (const auto* declare = message.content_if<chat::ToolDeclareJson>()) {
      specs.insert(specs.end(), declare->tool_specs.begin(), declare->tool_specs.end());
    }
  }
  if (!specs.empty()) {
    auto declaration = kimi_tool_declaration_json(specs);
    if (!declaration) return std::unexpected(std::move(declaration.error()));
    write.special("im_system");
    write.text("tool_declare");
    write.special("im_middle");
    write.text(std::move(*declaration));
    write.special("im_end");
  }

  // The default prompt follows the tool declaration. It is also written for a conversation with no
  // turns; K2.5 gets none.
  if (version == KimiVersion::kK2 && (turns.empty() || turns.front().author != AuthorKind::kSystem)) {
    write.special("im_system");
    write.text("system");
    write.special("im_middle");
    write.text(std::string(kKimiDefaultSystemPrompt));
    write.special("im_end");
  }
  return out;
}

// Thinking survives after the last plain model answer (the tool calls still
// working on the latest request).
RenderResultVoid KimiLayout::write_turn(std::vector<RenderedPart>& out, std::span<const KimiTurn> turns, size_t i,
                                        std::optional<size_t> last_answer) const {
  PartWriter write(*this, out);
  const KimiTurn& turn = turns[i];
  write.role_header(turn);
  RenderResultVoid body;
  if (turn.author == AuthorKind::kModel) {
    // The comparison is strict, so the last plain answer loses its own thinking too. With
    // stripping on and last_answer 3, turns 1 and 3 are stripped and turn 5 keeps its thinking.
    // Without a plain answer nothing is stripped.
    const bool keep = !strip_thinking_from_history || !last_answer || i > *last_answer;
    body = write.model_turn(turn, true, keep);
  } else if (turn.author == AuthorKind::kTool) {
    body = write.tool_result_turn(turn);
  } else {
    body = write.visible_content(turn);
  }
  if (!body) return body;
  write.special("im_end");
  return {};
}

// True when the parts write_turn gives for this turn depend on last_answer. That takes a model
// turn with thinking, stripping switched on and a layout that writes thinking text; in the other
// cases the keep decision is constant or has no text to act on.
bool KimiLayout::turn_follows_answer(const KimiTurn& turn) const {
  if (turn.author != AuthorKind::kModel || !strip_thinking_from_history) return false;
  if (version == KimiVersion::kK25 && !support_thinking) return false;
  return std::any_of(turn.messages.begin(), turn.messages.end(),
                     [](const Message* message) { return message->content_if<chat::Thinking>() != nullptr; });
}

chat::RenderResult<std::vector<RenderedPart>> KimiLayout::conversation_parts(std::span<const Message> messages) const {
  const std::vector<KimiTurn> turns = group_kimi_turns(messages);
  auto out = opening_parts(messages, turns);
  if (!out) return out;
  // Found over all turns before the first is written, because a later answer decides whether an
  // earlier turn keeps its thinking.
  const std::optional<size_t> last_answer = last_plain_answer(turns);
  for (size_t i = 0; i < turns.size(); ++i) {
    if (auto done = write_turn(*out, turns, i, last_answer); !done) return std::unexpected(std::move(done.error()));
  }
  return out;
}

chat::RenderResult<std::vector<RenderedPart>> KimiLayout::action_parts(std::span<const Message> messages) const {
  const std::vector<KimiTurn> turns = group_kimi_turns(messages);
  std::vector<RenderedPart> out;
  PartWriter write(*this, out);
  for (size_t i = 0; i < turns.size(); ++i) {
    const KimiTurn& turn = turns[i];
    if (turn.author != AuthorKind::kModel) {
      return std::unexpected(
          RenderError::other("Kimi action contains non-model turn " + std::string(author_kind_name(turn.author))));
    }
    // The generation prefix has already written the first turn's header; later turns need their
    // own.
    if (i > 0) write.role_header(turn);
    // The K2 prefix stops after the header, so the first turn opens the think block itself. The
    // K2.5 prefix has opened it, so the first turn starts inside or after it. Thinking is passed
    // as kept whatever strip_thinking_from_history says, since this is the model's own output.
    const bool open_think = i > 0 || version == KimiVersion::kK2;
    if (auto body = write.model_turn(turn, open_think, true); !body) return std::unexpected(std::move(body.error()));
    write.special("im_end");
  }
  return out;
}

std::vector<RenderedPart> KimiLayout::generation_prefix_parts() const {
  std::vector<RenderedPart> out;
  PartWriter write(*this, out);
  write.special("im_assistant");
  write.text("assistant");
  write.special("im_middle");
  // With thinking on, the prefix ends inside an open block that the model goes on to fill. With it
  // off, the block is closed empty and the model starts with visible content.
  if (version == KimiVersion::kK25) {
    write.special("<think>");
    if (!support_thinking) write.special("</think>");
  }
  return out;
}

}  // namespace wkz::kimi
