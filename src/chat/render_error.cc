/*
 * Turns an error's kind and payload into text in three forms: the bare variant name, the display
 * sentence, and a debug form that builds on the variant name. They read only kind_ and payload_,
 * so the host exception mark shows in none of them.
 */
#include "chat/render_error.h"

#include "core/debug_text.h"

namespace wkz::chat {

std::string_view RenderError::variant_name() const {
  switch (kind_) {
    case Kind::kUnsupportedContentType:
      return "UnsupportedContentType";
    case Kind::kUnsupportedMediaType:
      return "UnsupportedMediaType";
    case Kind::kEncodingError:
      return "EncodingError";
    case Kind::kJsonError:
      return "JsonError";
    case Kind::kMediaError:
      return "MediaError";
    case Kind::kOther:
      return "Other";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return "Other";
}

std::string RenderError::to_string() const {
  switch (kind_) {
    case Kind::kUnsupportedContentType:
      return "Unsupported content type: " + payload_;
    case Kind::kUnsupportedMediaType:
      // The payload sits mid-sentence here: "image" gives "Unsupported media type: image."
      // followed by the advice.
      return "Unsupported media type: " + payload_ + ". Configure a MediaHandler to handle this type.";
    case Kind::kEncodingError:
      return "Tokenizer encoding failed: " + payload_;
    case Kind::kJsonError:
      return "JSON serialization failed: " + payload_;
    case Kind::kMediaError:
      return "Media handler error: " + payload_;
    case Kind::kOther:
      // The payload is the whole message, with no prefix.
      return payload_;
  }
  return payload_;
}

std::string RenderError::debug_string() const {
  std::string out(variant_name());
  out.push_back('(');
  append_debug_quoted(out, payload_);
  out.push_back(')');
  return out;
}

}  // namespace wkz::chat
