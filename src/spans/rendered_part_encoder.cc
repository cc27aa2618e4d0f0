/*
 * Turns rendered parts into token spans: text and special tokens go through the chat tokenizer,
 * images through size checks and the image tokenizer, audio through the audio tokenizer's loader.
 * The list encoder walks the parts once, holding text back as a pending run that it flushes before
 * a part of another kind, so spans come out in part order. A null media tokenizer matters only
 * when a part of its kind turns up. Errors travel as values, and the first one ends the walk and
 * drops the spans gathered so far.
 */
#include "spans/rendered_part_encoder.h"

#include <cstdint>

#include <limits>
#include <string>
#include <utility>

#include "spans/span_list.h"

namespace wkz::chat {
namespace {

RenderError tokenizer_failure(const tokenizers::TokenizerError& error) {
  return RenderError::encoding_error(error.to_string());
}

// Sizes 640 and 480 give "640x480".
std::string image_size_text(uint32_t width, uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

RenderResult<spans::TokenSpan> encode_audio_pointer(const tokenizers::ChatTokenizerHandle& tokenizer,
                                                    const AudioTokenizer* audio_tokenizer,
                                                    const AudioPointer& pointer) {
  if (audio_tokenizer == nullptr) return std::unexpected(RenderError::unsupported_media_type("audio"));
  auto span = audio_tokenizer->load_audio_pointer(tokenizer, pointer);
  if (!span) {
    auto error = RenderError::media_error(span.error().to_string());
    // The render error is rebuilt from the loader's text alone, so the host-exception mark has to
    // be set on it again.
    if (span.error().host_exception()) return std::unexpected(std::move(error).with_host_exception());
    return std::unexpected(std::move(error));
  }
  return spans::TokenSpan(std::move(*span));
}

}  // namespace

// Empty text is not treated apart here: the span holds whatever ids the tokenizer returns. Leaving
// out empty runs is the work of encode_rendered_parts.
RenderResult<spans::EncodedTextTokenSpan> encode_text_span(const tokenizers::ChatTokenizer& tokenizer,
                                                           std::string_view text) {
  auto ids = tokenizer.encode_ordinary(text);
  if (!ids) return std::unexpected(tokenizer_failure(ids.error()));
  // The id list moves into the span's shared buffer without a copy.
  return spans::EncodedTextTokenSpan{spans::TokenIds(std::move(*ids))};
}

RenderResult<spans::EncodedTextTokenSpan> encode_special_token_span(const tokenizers::ChatTokenizer& tokenizer,
                                                                    std::string_view name) {
  auto id = tokenizer.encode_special(name);
  if (!id) return std::unexpected(tokenizer_failure(id.error()));
  return spans::EncodedTextTokenSpan{spans::TokenIds(std::vector<spans::TokenId>{*id})};
}

// Checks the pointer's own size and its override, scales the requested size, then checks the
// scaled size before counting tokens from it. Each step relies on the ones before, so their order
// matters.
RenderResult<spans::ImageAssetPointerTokenSpan> encode_image_pointer(const ImageTokenizer* image_tokenizer,
                                                                     const ImagePointer& pointer) {
  if (image_tokenizer == nullptr) return std::unexpected(RenderError::unsupported_media_type("image"));
  // Checked even when an override replaces these sides for scaling, because the span still records
  // them as its width and height.
  if (pointer.width == 0 || pointer.height == 0) {
    return std::unexpected(RenderError::other("ImagePointer dims must be positive, got " +
                                              image_size_text(pointer.width, pointer.height) + " for " +
                                              pointer.location));
  }
  // Below, only the override width is tested before both are dereferenced, so a width without a
  // height must not get past this point.
  if (pointer.override_width.has_value() != pointer.override_height.has_value()) {
    return std::unexpected(RenderError::other(
        "ImagePointer override must set both width and height or neither for " + pointer.location));
  }
  uint32_t requested_width = pointer.width;
  uint32_t requested_height = pointer.height;
  if (pointer.override_width.has_value()) {
    requested_width = *pointer.override_width;
    requested_height = *pointer.override_height;
  }
  // The pointer's own sides were found positive above, so only an override can fail here, which is
  // why the message names it.
  if (requested_width == 0 || requested_height == 0) {
    return std::unexpected(RenderError::other("ImagePointer override dims must be positive, got " +
                                              image_size_text(requested_width, requested_height) + " for " +
                                              pointer.location));
  }
  const auto [scaled_width, scaled_height] = image_tokenizer->scaled_image_size(requested_width, requested_height);
  // The geometry takes signed sides, and a side of 2^31 or more would count no
  // tokens: such an image (or one scaled down to nothing) is refused rather
  // than rendered as an empty placeholder.
  constexpr uint32_t kMaxSide = static_cast<uint32_t>(INT32_MAX);
  // With both sides at most 2147483647, the casts to int32_t below keep their values.
  if (scaled_width == 0 || scaled_height == 0 || scaled_width > kMaxSide || scaled_height > kMaxSide) {
    return std::unexpected(RenderError::other("ImagePointer scaled dims must be between 1 and " +
                                              std::to_string(kMaxSide) + ", got " +
                                              image_size_text(scaled_width, scaled_height) + " for " +
                                              pointer.location));
  }
  const uint32_t num_tokens =
      image_tokenizer->image_token_count(static_cast<int32_t>(scaled_width), static_cast<int32_t>(scaled_height));
  // The geometry saturates a count that does not fit 32 bits; such a count is
  // not the image's and a training render would try to weight 2^32 tokens.
  if (num_tokens == std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(RenderError::other("ImagePointer " + image_size_text(scaled_width, scaled_height) +
                                              " needs more image tokens than fit in 32 bits for " +
                                              pointer.location));
  }

  spans::ImageAssetPointerTokenSpan span;
  span.location = pointer.location;
  span.format = static_cast<spans::ImageFormatId>(pointer.format);
  // These stay the pointer's own size even under an override; the size that was counted shows only
  // through num_tokens and the virtual dims.
  span.width = pointer.width;
  span.height = pointer.height;
  span.num_tokens = num_tokens;
  // Compared with the pointer's own size, not the requested one: an override
  // the tokenizer leaves unchanged still shows as virtual dims.
  if (scaled_width != pointer.width || scaled_height != pointer.height) {
    // One differing side sets both: a 1000x500 pointer scaled to 1000x400 gets virtual dims
    // 1000x400.
    span.virtual_width = scaled_width;
    span.virtual_height = scaled_height;
  }
  return span;
}

// Dispatches on the variant's index, so the cases must follow the order of RenderedPart's
// alternatives: text, special token, image, audio. After a reordering std::get would throw, and an
// added alternative would land in the audio default.
RenderResult<spans::TokenSpan> encode_rendered_part(const tokenizers::ChatTokenizerHandle& tokenizer,
                                                    const ImageTokenizer* image_tokenizer,
                                                    const AudioTokenizer* audio_tokenizer, const RenderedPart& part) {
  switch (part.index()) {
    case 0:
      return encode_text_span(*tokenizer, std::get<TextPart>(part).text);
    case 1:
      return encode_special_token_span(*tokenizer, std::get<SpecialTokenPart>(part).name);
    case 2:
      return encode_image_pointer(image_tokenizer, std::get<ImagePointer>(part));
    default:
      return encode_audio_pointer(tokenizer, audio_tokenizer, std::get<AudioPointer>(part));
  }
}

// For the parts "He", "llo", a special token, "" and an image, the tokenizer sees "Hello" once,
// then the special token; the empty run is dropped and the image follows, giving three spans.
RenderResult<std::vector<spans::TokenSpan>> encode_rendered_parts(const tokenizers::ChatTokenizerHandle& tokenizer,
                                                                  const ImageTokenizer* image_tokenizer,
                                                                  const AudioTokenizer* audio_tokenizer,
                                                                  std::span<const RenderedPart> parts) {
  std::vector<spans::TokenSpan> out;
  // The current run of text parts, [run_begin, run_end). A run of one part is
  // encoded from the part itself; longer runs are joined into `joined`, which
  // keeps its capacity from run to run.
  std::string joined;
  size_t run_begin = 0;
  size_t run_end = 0;
  size_t run_bytes = 0;

  auto flush = [&]() -> RenderResultVoid {
    const size_t count = run_end - run_begin;
    // Bytes are tested as well as the count: two empty parts make a run of 2 with 0 bytes, which
    // is closed without calling the tokenizer.
    if (count == 0 || run_bytes == 0) {
      run_begin = run_end;
      run_bytes = 0;
      return {};
    }
    std::string_view text;
    // A lone part is viewed in the caller's list. The other branch views `joined`, which lives
    // outside the lambda and is not touched again before the encode below.
    if (count == 1) {
      text = std::get<TextPart>(parts[run_begin]).text;
    } else {
      joined.clear();
      joined.reserve(run_bytes);
      for (size_t i = run_begin; i < run_end; ++i) joined.append(std::get<TextPart>(parts[i]).text);
      text = joined;
    }
    run_begin = run_end;
    run_bytes = 0;
    auto span = encode_text_span(*tokenizer, text);
    if (!span) return std::unexpected(std::move(span).error());
    out.emplace_back(std::move(*span));
    return {};
  };

  for (size_t i = 0; i < parts.size(); ++i) {
    if (const auto* text = std::get_if<TextPart>(&parts[i])) {
      // Only the end moves: run_begin already stands at the run's first text part, being 0 at the
      // start and set past each non-text part below.
      run_end = i + 1;
      run_bytes += text->text.size();
      continue;
    }
    // The held text precedes this part, so its span has to be added first.
    if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed).error());
    auto span = encode_rendered_part(tokenizer, image_tokenizer, audio_tokenizer, parts[i]);
    if (!span) return std::unexpected(std::move(span).error());
    out.push_back(std::move(*span));
    // Steps over the part just encoded. Otherwise the next run would begin at it, and
    // std::get<TextPart> in flush would throw.
    run_begin = run_end = i + 1;
  }
  // Text at the end of the list has no later part to trigger its flush.
  if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed).error());
  return out;
}

// Special tokens are text spans too, so text, special token, text can end up as one span. The
// merge joins ids already encoded, so text is not tokenized across a special token.
RenderResult<std::vector<spans::TokenSpan>> encode_coalesced_parts(const tokenizers::ChatTokenizerHandle& tokenizer,
                                                                   const ImageTokenizer* image_tokenizer,
                                                                   const AudioTokenizer* audio_tokenizer,
                                                                   std::span<const RenderedPart> parts) {
  auto spans = encode_rendered_parts(tokenizer, image_tokenizer, audio_tokenizer, parts);
  if (!spans) return std::unexpected(std::move(spans.error()));
  return spans::coalesce_token_spans(std::move(*spans));
}

}  // namespace wkz::chat
