/*
 * Builds a one-line debug text for a token span, as used in the parse session's refusal of spans
 * that are not text. token_span_debug_text writes the outer wrapper and lets the span's kind
 * select an append_body overload, which appends to the same string. A padding span of 4 gives
 * "TokenSpan { span: PaddingTokenSpan(PaddingTokenSpan { num_tokens: 4 }) }".
 */
#include "render/span_debug_text.h"

#include <optional>

#include "core/debug_text.h"

namespace wkz::render {
namespace {

void append_number(std::string& out, uint64_t value) { out += std::to_string(value); }

// A value of 3 gives "Some(3)"; an unset one gives "None", so it stays distinct from "Some(0)".
void append_optional(std::string& out, const std::optional<uint32_t>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_number(out, *value);
  out += ')';
}

std::string_view format_name(spans::ImageFormat format) {
  switch (format) {
    case spans::ImageFormat::kPng:
      return "Png";
    case spans::ImageFormat::kJpeg:
      return "Jpeg";
    case spans::ImageFormat::kWebp:
      return "Webp";
  }
  // Reached only by a value outside the cases above; the function must still return something.
  return "Png";
}

// The separator goes before each id but the first: ids 5 and 7 give "[5, 7]", and no ids give
// "[]".
void append_body(std::string& out, const spans::EncodedTextTokenSpan& span) {
  out += "EncodedTextTokenSpan(EncodedTextTokenSpan { tokens: [";
  for (size_t i = 0; i < span.tokens.size(); ++i) {
    if (i != 0) out += ", ";
    append_number(out, span.tokens[i]);
  }
  out += "] })";
}

void append_body(std::string& out, const spans::ImageAssetPointerTokenSpan& span) {
  out += "ImageAssetPointerTokenSpan(ImageAssetPointerTokenSpan { location: ";
  append_debug_quoted(out, span.location);
  out += ", format: ";
  out += format_name(span.format);
  out += ", width: ";
  append_number(out, span.width);
  out += ", height: ";
  append_number(out, span.height);
  out += ", num_tokens: ";
  append_number(out, span.num_tokens);
  out += ", virtual_width: ";
  append_optional(out, span.virtual_width);
  out += ", virtual_height: ";
  append_optional(out, span.virtual_height);
  out += " })";
}

void append_body(std::string& out, const spans::DmelTokenSpan& span) {
  out += "DmelTokenSpan(DmelTokenSpan { dmel: ";
  // A null tensor pointer prints as "None" instead of being dereferenced.
  out += span.dmel ? span.dmel->debug_text() : std::string("None");
  out += ", target_audio_token: ";
  append_number(out, span.target_audio_token);
  out += " })";
}

void append_body(std::string& out, const spans::PaddingTokenSpan& span) {
  out += "PaddingTokenSpan(PaddingTokenSpan { num_tokens: ";
  append_number(out, span.num_tokens);
  out += " })";
}

}  // namespace

std::string token_span_debug_text(const spans::TokenSpan& span) {
  std::string out = "TokenSpan { span: ";
  // The overload is chosen at compile time, so each kind a span can hold needs an append_body that
  // accepts it.
  std::visit([&](const auto& body) { append_body(out, body); }, span);
  out += " }";
  return out;
}

}  // namespace wkz::render
