// The rendered-part encoder: turns a renderer's parts into token spans. It sits
// in the spans layer, above the messages and parts it reads; the names stay in
// the chat namespace the renderers use.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "chat/render_error.h"
#include "chat/rendered_part.h"
#include "spans/media_tokenizers.h"
#include "spans/token_span.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::chat {

// Each maximal run of adjacent Text parts is encoded by one encode_ordinary
// call on the joined text (an empty run makes no span); every other part
// becomes one span. The first error is returned and no span is.
RenderResult<std::vector<spans::TokenSpan>> encode_rendered_parts(const tokenizers::ChatTokenizerHandle& tokenizer,
                                                                  const ImageTokenizer* image_tokenizer,
                                                                  const AudioTokenizer* audio_tokenizer,
                                                                  std::span<const RenderedPart> parts);

// encode_rendered_parts with adjacent text spans then merged
// (spans::coalesce_token_spans): the spans a renderer returns.
RenderResult<std::vector<spans::TokenSpan>> encode_coalesced_parts(const tokenizers::ChatTokenizerHandle& tokenizer,
                                                                   const ImageTokenizer* image_tokenizer,
                                                                   const AudioTokenizer* audio_tokenizer,
                                                                   std::span<const RenderedPart> parts);

// One part alone; a Text part always makes a span, even for empty text. An
// audio loader's failure is MediaError with the loader's text, keeping its
// host-exception mark.
RenderResult<spans::TokenSpan> encode_rendered_part(const tokenizers::ChatTokenizerHandle& tokenizer,
                                                    const ImageTokenizer* image_tokenizer,
                                                    const AudioTokenizer* audio_tokenizer, const RenderedPart& part);

RenderResult<spans::EncodedTextTokenSpan> encode_text_span(const tokenizers::ChatTokenizer& tokenizer,
                                                           std::string_view text);

// A one-id span of the special token `name`.
RenderResult<spans::EncodedTextTokenSpan> encode_special_token_span(const tokenizers::ChatTokenizer& tokenizer,
                                                                    std::string_view name);

// The placeholder span of an image: sizes checked, then scaled and counted by
// the image tokenizer.
RenderResult<spans::ImageAssetPointerTokenSpan> encode_image_pointer(const ImageTokenizer* image_tokenizer,
                                                                     const ImagePointer& pointer);

}  // namespace wkz::chat
