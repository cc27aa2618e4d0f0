// RenderError: the error value of every render operation. Its text (to_string)
// is what the Python entry point raises as ValueError. Header-only, so layers
// that only pass render errors along need none of this library.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/debug_text.h"
#include "core/status.h"

namespace wkz::chat {

class RenderError {
 public:
  enum class Kind : uint8_t {
    kUnsupportedContentType = 0,  // "Unsupported content type: {}"
    kUnsupportedMediaType = 1,    // "Unsupported media type: {}. Configure a MediaHandler to handle this type."
    kEncodingError = 2,           // "Tokenizer encoding failed: {}"
    kJsonError = 3,               // "JSON serialization failed: {}"
    kMediaError = 4,              // "Media handler error: {}"
    kOther = 5,                   // "{}"
  };

  static RenderError unsupported_content_type(std::string text) {
    return {Kind::kUnsupportedContentType, std::move(text)};
  }
  // `media` is "image" or "audio".
  static RenderError unsupported_media_type(std::string_view media) {
    return {Kind::kUnsupportedMediaType, std::string(media)};
  }
  static RenderError encoding_error(std::string text) { return {Kind::kEncodingError, std::move(text)}; }
  static RenderError json_error(std::string text) { return {Kind::kJsonError, std::move(text)}; }
  static RenderError media_error(std::string text) { return {Kind::kMediaError, std::move(text)}; }
  static RenderError other(std::string text) { return {Kind::kOther, std::move(text)}; }
  // A failed check: EncodingError carrying the Status text.
  static RenderError from_status(const Status& status) { return encoding_error(status.to_string()); }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  std::string_view variant_name() const;

  // The display text: the variant's template with the payload filled in.
  std::string to_string() const;
  // The variant name and the quoted payload: EncodingError("...").
  std::string debug_string() const;

  // Marks the error as standing for an exception of the program that supplied
  // a callback (the audio loader's resampler, through the audio tokenizer):
  // its entry point raises that exception in place of this text.
  RenderError with_host_exception() && {
    host_exception_ = true;
    return std::move(*this);
  }
  bool host_exception() const { return host_exception_; }

  bool operator==(const RenderError&) const = default;

 private:
  RenderError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  bool host_exception_ = false;
  std::string payload_;
};

inline std::string_view RenderError::variant_name() const {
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
  return "Other";
}

inline std::string RenderError::to_string() const {
  switch (kind_) {
    case Kind::kUnsupportedContentType:
      return "Unsupported content type: " + payload_;
    case Kind::kUnsupportedMediaType:
      return "Unsupported media type: " + payload_ + ". Configure a MediaHandler to handle this type.";
    case Kind::kEncodingError:
      return "Tokenizer encoding failed: " + payload_;
    case Kind::kJsonError:
      return "JSON serialization failed: " + payload_;
    case Kind::kMediaError:
      return "Media handler error: " + payload_;
    case Kind::kOther:
      return payload_;
  }
  return payload_;
}

inline std::string RenderError::debug_string() const {
  std::string out(variant_name());
  out.push_back('(');
  append_debug_quoted(out, payload_);
  out.push_back(')');
  return out;
}

template <class T>
using RenderResult = std::expected<T, RenderError>;
using RenderResultVoid = std::expected<void, RenderError>;

}  // namespace wkz::chat
