// RenderedPart: one element of a conversation laid out by a family renderer,
// before it is encoded into token spans.
#pragma once

#include <string>
#include <variant>

#include "chat/media_pointers.h"

namespace wkz::chat {

// Literal text, encoded as ordinary text (adjacent text parts are joined).
struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};

// The bare name of one special token, such as "im_end".
struct SpecialTokenPart {
  std::string name;
  bool operator==(const SpecialTokenPart&) const = default;
};

// Variants in order: Text, SpecialToken, Image, Audio.
using RenderedPart = std::variant<TextPart, SpecialTokenPart, ImagePointer, AudioPointer>;

}  // namespace wkz::chat
