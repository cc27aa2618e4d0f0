// Content: the one item a message carries, and the shared box that holds it.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>
#include <variant>

#include "chat/media_pointers.h"
#include "chat/text_content.h"
#include "chat/thinking_effort.h"
#include "chat/tool_call.h"
#include "chat/tool_declaration.h"
#include "serde/record.h"

namespace wkz::chat {

// Variant order is fixed: it is the order in which Python objects are tested,
// the index compared first by equality, and the index of the serialized forms.
using Content = std::variant<Text, AudioPointer, ImagePointer, ModelEndSampling, Thinking, ToolError, InvokeTool,
                             ToolDeclareJson, ThinkingEffort>;

enum class ContentKind : uint8_t {
  kText = 0,
  kAudioPointer = 1,
  kImagePointer = 2,
  kModelEndSampling = 3,
  kThinking = 4,
  kToolError = 5,
  kInvokeTool = 6,
  kToolDeclareJson = 7,
  kThinkingEffort = 8,
};

}  // namespace wkz::chat

namespace wkz::serde {

template <>
struct UnionSchema<chat::Content> {
  static constexpr std::string_view name = "Content";
  static constexpr std::array<std::string_view, 9> variants = {
      "Text",     "AudioPointer", "ImagePointer",    "ModelEndSampling", "Thinking",
      "ToolError", "InvokeTool",  "ToolDeclareJson", "ThinkingEffort"};
};

}  // namespace wkz::serde

namespace wkz::chat {

inline ContentKind content_kind(const Content& content) { return static_cast<ContentKind>(content.index()); }
inline std::string_view content_variant_name(const Content& content) { return serde::union_variant_name(content); }

// A shared, immutable, reference-counted content value. Copies share one
// allocation (atomic count), so copying a Message never copies its content;
// replacing content means making a new box. Never null.
class ContentBox {
 public:
  // The ModelEndSampling box; one process-wide box serves every default.
  ContentBox();
  explicit ContentBox(Content content) : ptr_(std::make_shared<const Content>(std::move(content))) {}
  template <class T>
    requires std::is_constructible_v<Content, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Content>) &&
             (!std::is_same_v<std::remove_cvref_t<T>, ContentBox>)
  explicit ContentBox(T&& value) : ptr_(std::make_shared<const Content>(std::forward<T>(value))) {}

  const Content& get() const { return *ptr_; }
  const Content& operator*() const { return *ptr_; }
  const Content* operator->() const { return ptr_.get(); }
  ContentKind kind() const { return content_kind(*ptr_); }

  // Same allocation: equal without comparing the content.
  bool shares_with(const ContentBox& other) const { return ptr_ == other.ptr_; }
  long use_count() const { return ptr_.use_count(); }

  friend bool operator==(const ContentBox& a, const ContentBox& b) {
    return a.ptr_ == b.ptr_ || *a.ptr_ == *b.ptr_;
  }

 private:
  std::shared_ptr<const Content> ptr_;
};

}  // namespace wkz::chat
