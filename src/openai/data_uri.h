// Inline media locations: base64 data URIs and the audio MIME types written
// into them.
#pragma once

#include <optional>
#include <string_view>

#include "chat/media_format.h"

namespace wkz::openai {

// The payload of a base64 data URI: the text after the first "," when the text
// begins with "data:" (exactly, lower case) and a ";"-separated segment of the
// header after its first one is "base64" in any ASCII case. The first segment
// (the media type) is never examined. The payload is a slice of `text`,
// neither trimmed nor decoded. Otherwise nullopt.
std::optional<std::string_view> base64_data_uri_payload(std::string_view text);

// True when the location's first five bytes are exactly "data:".
bool has_data_scheme(std::string_view location);

struct AudioMimeType {
  std::string_view mime_type;
  chat::AudioFormat format;
};

// "wav" -> audio/wav, "mp3" -> audio/mpeg, "flac" -> audio/flac (the name
// already lower-cased); any other name: nullopt.
std::optional<AudioMimeType> audio_mime_type(std::string_view lower_name);

// The image format of a name as the image library reports it (upper case):
// "PNG", "JPEG", "JPG" or "MPO" (a multi-picture JPEG), "WEBP". Any other format is not one the renderers
// can encode, so it has no ImageFormat rather than being labelled PNG.
std::optional<chat::ImageFormat> image_format_from_reported_name(std::string_view name);

}  // namespace wkz::openai
