// Token spans: what renderers hand to a model or to a training pipeline. A
// span is one of four kinds, in this order (the order of serialisation and
// enumeration): encoded text ids, an image placeholder, dmel audio frames, and
// padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "chat/media_format.h"
#include "spans/dmel_tensor.h"
#include "spans/token_ids.h"

namespace wkz::spans {

// The span layer reads only the chat layer's headers (the enumeration here, the
// render error of the builders); nothing of it needs chat's library.
using ImageFormat = chat::ImageFormat;
// Former name, kept for callers that cast a pointer's format to it.
using ImageFormatId = chat::ImageFormat;

struct EncodedTextTokenSpan {
  TokenIds tokens;

  bool operator==(const EncodedTextTokenSpan&) const = default;
};

// A placeholder whose token count the renderer's image geometry fixed; it
// carries no pixels.
struct ImageAssetPointerTokenSpan {
  std::string location;
  ImageFormat format = ImageFormat::kPng;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t num_tokens = 0;
  std::optional<uint32_t> virtual_width;
  std::optional<uint32_t> virtual_height;

  bool operator==(const ImageAssetPointerTokenSpan&) const = default;
};

// Quantised log-mel frames, shape [frames, mel bins]; one token per frame.
struct DmelTokenSpan {
  DmelTensorHandle dmel;
  uint32_t target_audio_token = 0;

  friend bool operator==(const DmelTokenSpan& a, const DmelTokenSpan& b) {
    return a.target_audio_token == b.target_audio_token && dmel_tensors_equal(a.dmel, b.dmel);
  }
};

struct PaddingTokenSpan {
  uint32_t num_tokens = 0;

  bool operator==(const PaddingTokenSpan&) const = default;
};

// The span value. Copying shares text buffers and tensor handles.
using TokenSpan = std::variant<EncodedTextTokenSpan, ImageAssetPointerTokenSpan, DmelTokenSpan, PaddingTokenSpan>;
using Span = TokenSpan;

enum class TokenSpanKind : uint8_t { kEncodedText = 0, kImageAssetPointer = 1, kDmel = 2, kPadding = 3 };

inline TokenSpanKind span_kind(const TokenSpan& span) { return static_cast<TokenSpanKind>(span.index()); }

// The number of tokens a span stands for.
inline std::size_t token_count(const EncodedTextTokenSpan& s) { return s.tokens.size(); }
inline std::size_t token_count(const ImageAssetPointerTokenSpan& s) { return s.num_tokens; }
inline std::size_t token_count(const DmelTokenSpan& s) {
  if (!s.dmel || s.dmel->dim_count() == 0) return 0;
  int64_t frames = s.dmel->size(0);
  return frames > 0 ? static_cast<std::size_t>(frames) : 0;
}
inline std::size_t token_count(const PaddingTokenSpan& s) { return s.num_tokens; }
inline std::size_t token_count(const TokenSpan& span) {
  return std::visit([](const auto& s) { return token_count(s); }, span);
}

}  // namespace wkz::spans
