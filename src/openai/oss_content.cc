/*
 * Decides the shape of a message's content value: one plain string or a list of parts. The list
 * function skips tool calls, sends each other item through the variant visitor, and stops at the
 * first refusal. Parts hold string views into the content they were built from, so that content
 * must outlive them and stay unmodified; the plain-string form owns its text.
 */
#include "openai/oss_content.h"

#include <algorithm>
#include <string>

#include "chat/enum_schema.h"
#include "openai/data_uri.h"
#include "openai/tool_declare_json.h"

namespace wkz::openai {
namespace {

std::unexpected<Status> no_representation(std::string_view kind) {
  return invalid_argument("content `" + std::string(kind) +
                          "` has no OpenAI representation and cannot be serialized to an OpenAI message");
}

struct PartOf {
  StatusOr<OssPart> operator()(const chat::Text& text) const { return OssTextPart{text.text}; }
  StatusOr<OssPart> operator()(const chat::ToolError& error) const { return OssTextPart{error.text}; }
  StatusOr<OssPart> operator()(const chat::Thinking& thinking) const { return OssThinkingPart{thinking.text}; }
  StatusOr<OssPart> operator()(const chat::ModelEndSampling&) const { return OssEndSamplingPart{}; }
  StatusOr<OssPart> operator()(const chat::ImagePointer& image) const {
    OssImagePart part{image.location, std::nullopt};
    // An inline location gets no size entry, whatever width, height and format the pointer holds.
    if (!has_data_scheme(image.location)) {
      part.size = OssImageSize{image.width, image.height,
                               serde::EnumSchema<chat::ImageFormat>::keys[chat::enum_id(image.format)]};
    }
    return part;
  }
  StatusOr<OssPart> operator()(const chat::AudioPointer& audio) const {
    // The format is checked before the location, so a non-Wav pointer gets the "no representation"
    // refusal even when its data is inline.
    if (audio.format != chat::AudioFormat::kWav) return no_representation("AudioPointer");
    auto payload = base64_data_uri_payload(audio.location);
    if (!payload) {
      return invalid_argument("input audio must use an inline base64 data URI to be serialized to an OpenAI message");
    }
    return OssAudioPart{*payload};
  }
  StatusOr<OssPart> operator()(const chat::ThinkingEffort&) const { return no_representation("ThinkingEffort"); }
  StatusOr<OssPart> operator()(const chat::ToolDeclareJson&) const { return no_representation("ToolDeclareJson"); }
  // Callers must filter out tool calls first, as the list function does; reaching this overload is
  // reported as an internal error, not as bad input.
  StatusOr<OssPart> operator()(const chat::InvokeTool&) const {
    return std::unexpected(Status(CanonicalCode::kInternal, "a tool call has no content part"));
  }
};

}  // namespace

StatusOr<OssPart> oss_part(const chat::Content& content) { return std::visit(PartOf{}, content); }

bool has_invoke_tool(const std::vector<chat::Content>& content) {
  return std::any_of(content.begin(), content.end(), [](const chat::Content& item) {
    return chat::content_kind(item) == chat::ContentKind::kInvokeTool;
  });
}

StatusOr<OssContent> oss_content(const std::vector<chat::Content>& content) {
  // This must come before the loop, since the visitor refuses a ToolDeclareJson. A declaration
  // beside any other item therefore fails the whole list.
  if (content.size() == 1) {
    if (const auto* declaration = std::get_if<chat::ToolDeclareJson>(&content.front())) {
      auto text = tool_declare_to_oss(*declaration);
      if (!text) return std::unexpected(std::move(text.error()));
      return OssContent(std::move(*text));
    }
  }
  std::vector<OssPart> parts;
  parts.reserve(content.size());
  for (const chat::Content& item : content) {
    if (chat::content_kind(item) == chat::ContentKind::kInvokeTool) continue;
    auto part = oss_part(item);
    if (!part) return std::unexpected(std::move(part.error()));
    parts.push_back(*part);
  }
  // The count is taken after tool calls are skipped, so one Text plus two InvokeTool items still
  // gives a plain string. A lone ToolError does too, as it also becomes a text part. With no parts
  // left the result is an empty list, not an empty string.
  if (parts.size() == 1) {
    if (const auto* text = std::get_if<OssTextPart>(&parts.front())) return OssContent(std::string(text->text));
  }
  return OssContent(std::move(parts));
}

void drop_empty_texts_beside_tool_calls(std::vector<chat::Content>& content) {
  // The early return keeps an empty text in a message without tool calls, where it may be the
  // whole content.
  if (!has_invoke_tool(content)) return;
  std::erase_if(content, [](const chat::Content& item) {
    const auto* text = std::get_if<chat::Text>(&item);
    return text && text->text.empty();
  });
}

}  // namespace wkz::openai
