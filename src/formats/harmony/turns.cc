/*
 * Converts a flat message list into the turns the renderer writes out. The builder drops tool
 * declarations, cuts the rest into runs of one author kind and converts each run: system text
 * becomes the instructions, each other run becomes one turn. It works strictly front to back,
 * because a model turn records its call ids and tool name, and a later tool result may take its
 * name from them. The first error ends the build and no partial conversation is returned.
 */
#include "formats/harmony/turns.h"

#include <cmath>
#include <string_view>
#include <unordered_map>

#include "core/debug_text.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/stable_json.h"
#include "chat/argument_text_check.h"
#include "chat/content_debug_text.h"
#include "spans/message_weights.h"

namespace wkz::harmony {
namespace {

using chat::AuthorKind;
using chat::Message;
using chat::RenderError;
using chat::RenderResult;

// The parser reads the recipient "to=functions.<name>" as one word of the
// header, so a tool name ends at white space; the arguments are JSON.
constexpr chat::NameReading kToolNames{.ends_at_white_space = true};

// The texts of Text and ToolError contents joined without a separator.
RenderResult<std::string> concat_turn_text(std::span<const Message* const> group, std::string_view what) {
  // An empty message adds nothing but is still accepted, so the result can be an empty string.
  // `what` serves the error text alone.
  std::string text;
  for (const Message* message : group) {
    if (const auto* part = message->content_if<chat::Text>()) {
      text += part->text;
    } else if (const auto* error = message->content_if<chat::ToolError>()) {
      text += error->text;
    } else {
      return std::unexpected(RenderError::unsupported_content_type(
          "Harmony cannot render " + content_debug_text(message->content.get()) + " as " + std::string(what)));
    }
  }
  return text;
}

// Merges neighbouring text of the same kind into one part. Text, Text, Thinking, Text gives three
// parts: Final, Analysis, Final. A tool call in between also starts a new part, so the order of
// the parts follows the messages.
template <class Part>
void append_or_start(std::vector<HarmonyPart>& parts, const std::string& text) {
  if (!parts.empty()) {
    if (auto* last = std::get_if<Part>(&parts.back())) {
      last->text += text;
      return;
    }
  }
  parts.emplace_back(Part{text});
}

// The two name members carry over from one turn to the next, so a builder serves one conversation.
// A second build on the same object could name a tool result after a call of the first.
class TurnBuilder {
 public:
  RenderResult<HarmonyConversation> build(std::span<const Message> messages) {
    // Pointers into `messages` rather than copies: the positions computed below rely on them.
    // Dropping declarations first lets the messages on both sides of one join into a single run.
    std::vector<const Message*> kept;
    kept.reserve(messages.size());
    for (const Message& message : messages) {
      if (message.content_kind() != chat::ContentKind::kToolDeclareJson) kept.push_back(&message);
    }
    HarmonyConversation out;
    size_t group_index = 0;
    for (size_t start = 0; start < kept.size(); ++group_index) {
      const AuthorKind kind = kept[start]->author.kind;
      size_t end = start + 1;
      // Each tool result resolves its own name, so two in a row must not be merged.
      if (kind != AuthorKind::kTool) {
        while (end < kept.size() && kept[end]->author.kind == kind) ++end;
      }
      std::span<const Message* const> group(kept.data() + start, end - start);
      if (kind != AuthorKind::kSystem) {
        // Positions count in the caller's list, dropped declarations included. For declaration,
        // user, declaration, user, model, the user turn begins at 1 and ends at 4, and the model
        // turn begins at 4 and ends at 5. The prompt planner compares these with message
        // positions. System runs are left out so that both lists stay parallel to `turns`.
        out.turn_begins.push_back(static_cast<size_t>(kept[start] - messages.data()));
        out.turn_ends.push_back(static_cast<size_t>(kept[end - 1] - messages.data()) + 1);
      }
      start = end;
      switch (kind) {
        case AuthorKind::kSystem: {
          // Counts runs after declarations were dropped, so a declaration may stand before the
          // system message. Several leading system messages form one run and pass together.
          if (group_index != 0) {
            return std::unexpected(RenderError::other("Harmony takes a system message only as the first message"));
          }
          auto text = concat_turn_text(group, "system instructions");
          if (!text) return std::unexpected(std::move(text.error()));
          // Set even when the text is empty, so an absent value means that there was no system
          // message.
          out.instructions = std::move(*text);
          break;
        }
        case AuthorKind::kUser: {
          auto text = concat_turn_text(group, "user text");
          if (!text) return std::unexpected(std::move(text.error()));
          out.turns.emplace_back(UserTurn{std::move(*text)});
          break;
        }
        case AuthorKind::kTool: {
          auto turn = tool_result(*group.front());
          if (!turn) return std::unexpected(std::move(turn.error()));
          out.turns.emplace_back(std::move(*turn));
          break;
        }
        case AuthorKind::kModel: {
          auto turn = model_turn(group);
          if (!turn) return std::unexpected(std::move(turn.error()));
          out.turns.emplace_back(std::move(*turn));
          break;
        }
      }
    }
    return out;
  }

 private:
  // An empty author name counts as absent: a result must name a callable tool,
  // and "functions." alone names none.
  RenderResult<ToolResultTurn> tool_result(const Message& message) {
    const Message* one[] = {&message};
    auto text = concat_turn_text(one, "tool result");
    if (!text) return std::unexpected(std::move(text.error()));
    const std::string* name = nullptr;
    // The author's own name wins, then the call id, then the tool of the latest model turn. The
    // steps are exclusive: a result with an id that no earlier call registered fails below and
    // does not fall back to the latest tool.
    if (message.author.name && !message.author.name->empty()) {
      name = &*message.author.name;
    } else if (message.message_metadata && message.message_metadata->tool_call_id) {
      auto found = names_by_call_id_.find(*message.message_metadata->tool_call_id);
      if (found != names_by_call_id_.end()) name = &found->second;
    } else if (last_tool_name_) {
      name = &*last_tool_name_;
    }
    if (!name) return std::unexpected(RenderError::other("Harmony tool result has no resolvable tool name"));
    return ToolResultTurn{*name, std::move(*text)};
  }

  RenderResult<ModelTurn> model_turn(std::span<const Message* const> group) {
    ModelTurn turn;
    for (const Message* message : group) {
      const float weight = spans::message_loss_weight(*message);
      // The weight starts at 0, so NaN and negative weights never replace it. Weights of 0.5, NaN
      // and 1 give 1.
      if (!std::isnan(weight) && weight > turn.weight) turn.weight = weight;
      const chat::Content& content = message->content.get();
      if (const auto* text = std::get_if<chat::Text>(&content)) {
        append_or_start<FinalPart>(turn.parts, text->text);
      } else if (const auto* thinking = std::get_if<chat::Thinking>(&content)) {
        append_or_start<AnalysisPart>(turn.parts, thinking->text);
      } else if (std::holds_alternative<chat::ModelEndSampling>(content)) {
        // Marks where sampling ended; renders nothing.
      } else if (const auto* call = std::get_if<chat::InvokeTool>(&content)) {
        // A repeated id takes the name of its latest call. Entries stay for the whole
        // conversation, so a result may follow its call several turns later.
        if (call->tool_call_id) names_by_call_id_[*call->tool_call_id] = call->name;
        if (call->text) {
          return std::unexpected(RenderError::unsupported_content_type("Harmony cannot render text-form tool call " +
                                                                       debug_quoted(call->name)));
        }
        // The name is checked before it enters a part, since the renderer writes it into the
        // message header.
        if (auto named = chat::check_tool_name("Harmony", call->name, kToolNames); !named) {
          return std::unexpected(std::move(named.error()));
        }
        auto arguments = tool_call_arguments_json(*call);
        if (!arguments) return std::unexpected(std::move(arguments.error()));
        turn.parts.emplace_back(ToolCallPart{call->name, std::move(*arguments)});
      } else {
        return std::unexpected(RenderError::unsupported_content_type(
            "Harmony cannot render " + content_debug_text(content) + " in a model turn"));
      }
    }
    // Replaced after each model turn, also by nothing: after a turn without calls, a result with
    // neither name nor id cannot be resolved. User turns leave it as it is.
    last_tool_name_ = shared_tool_name(turn.parts);
    return turn;
  }

  // The one name that the turn's calls agree on. Two calls of "a" give "a"; calls of "a" and "b"
  // give nothing, because a result without an id could belong to either. The name is copied, as
  // the parts move on with the turn.
  static std::optional<std::string> shared_tool_name(const std::vector<HarmonyPart>& parts) {
    const std::string* shared = nullptr;
    for (const HarmonyPart& part : parts) {
      const auto* call = std::get_if<ToolCallPart>(&part);
      if (!call) continue;
      if (shared && *shared != call->name) return std::nullopt;
      shared = &call->name;
    }
    if (!shared) return std::nullopt;
    return *shared;
  }

  std::unordered_map<std::string, std::string> names_by_call_id_;
  std::optional<std::string> last_tool_name_;
};

}  // namespace

// A fresh builder for each call keeps tool names from leaking between conversations.
RenderResult<HarmonyConversation> group_turns(std::span<const Message> messages) {
  return TurnBuilder().build(messages);
}

RenderResult<std::string> tool_call_arguments_json(const chat::InvokeTool& call) {
  JsonObject object;
  object.reserve(call.args.size());
  for (const chat::ToolArg& arg : call.args) {
    // Each value is JSON text by itself, so a string argument must arrive with its quotes. The
    // first value that does not parse fails the whole call.
    auto value = parse_json(arg.value, kKeepLossyNumberText);
    if (!value) return std::unexpected(RenderError::json_error(value.error().to_string()));
    // Arguments b=1, a=2, b=3 leave b with 3 ahead of a with 2.
    object.insert_or_assign(arg.name, std::move(*value));
  }
  std::string compact;
  write_compact_json(compact, JsonValue(std::move(object)));
  return format_stable_json(compact);
}

}  // namespace wkz::harmony
