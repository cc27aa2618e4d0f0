/*
 * Converts between multi-item turns and single-content messages. Reading keeps at most one open
 * group: each message either joins it or flushes it to the output and opens the next, and a final
 * flush emits the last one. Writing closes a non-empty Model turn with an end marker, which is
 * what keeps two successive Model turns apart when they are read back.
 */
#include <utility>

#include "openai/openai_message.h"

namespace wkz::openai {
namespace {

using chat::AuthorKind;

// The rule is not symmetric in effect, because the caller lets a nameless Model group adopt a
// member's name. Names absent, "a", "b" give one group named "a" and then a new group for "b".
bool joins_group(const chat::Author& group, const chat::Author& member) {
  if (group.kind == AuthorKind::kTool || group.kind != member.kind) return false;
  if (group.kind == AuthorKind::kModel) return !group.name || !member.name || *group.name == *member.name;
  return group.name == member.name;
}

// Channel and tool_call_id come from the first message; members that join later add their content
// and possibly a name.
OpenAIMessage open_group(const chat::Message& message) {
  OpenAIMessage group;
  group.author = message.author;
  group.channel = message.channel;
  if (message.message_metadata) group.tool_call_id = message.message_metadata->tool_call_id;
  group.content.push_back(message.content.get());
  return group;
}

void flush(std::optional<OpenAIMessage>& group, std::vector<OpenAIMessage>& out) {
  if (!group) return;
  if (group->author.kind == AuthorKind::kTool) group->tool_name = group->author.name;
  out.push_back(std::move(*group));
  // Moving out of the optional's value leaves it engaged, so without the reset a later flush would
  // push the moved-from group again.
  group.reset();
}

}  // namespace

std::vector<chat::Message> OpenAIMessage::to_messages() const {
  chat::Author message_author = author;
  if (author.kind == AuthorKind::kTool && tool_name) message_author.name = tool_name;
  std::optional<chat::MessageMetadata> metadata;
  if (tool_call_id) {
    metadata.emplace();
    metadata->tool_call_id = tool_call_id;
  }
  std::vector<chat::Message> out;
  out.reserve(content.size() + 1);
  for (const chat::Content& item : content) {
    out.emplace_back(chat::ContentBox(item), message_author, std::string(), chat::MessageChannel::kMain, metadata);
  }
  if (author.kind == AuthorKind::kModel && !out.empty()) {
    out.emplace_back(chat::ContentBox(chat::Content(chat::ModelEndSampling{})), chat::Author::of(AuthorKind::kModel),
                     std::string(), chat::MessageChannel::kMain, std::nullopt);
  }
  return out;
}

std::vector<OpenAIMessage> OpenAIMessage::from_messages(std::vector<chat::Message> messages) {
  std::vector<OpenAIMessage> out;
  std::optional<OpenAIMessage> group;
  for (const chat::Message& message : messages) {
    if (message.content_kind() == chat::ContentKind::kModelEndSampling) {
      flush(group, out);
      continue;
    }
    if (group && joins_group(group->author, message.author)) {
      if (!group->author.name && message.author.name) group->author.name = message.author.name;
      group->content.push_back(message.content.get());
      continue;
    }
    flush(group, out);
    group = open_group(message);
  }
  flush(group, out);
  return out;
}

}  // namespace wkz::openai
