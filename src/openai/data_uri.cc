/*
 * Recognises inline media locations and maps format names to enum values. The payload lookup first
 * checks the scheme, then cuts the header at the first comma and walks its segments, returning a
 * slice of the caller's text. That slice is valid as long as the underlying characters are. The
 * two name lookups are exact matches and return nullopt for an unlisted name.
 */
#include "openai/data_uri.h"

namespace wkz::openai {
namespace {

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool has_data_scheme(std::string_view location) { return location.starts_with("data:"); }

// For "data:audio/wav;base64,AAAA" the header is "audio/wav;base64"; the first semicolon, at 9,
// skips the media type, the next segment matches, and "AAAA" is returned. With "data:base64,AAAA"
// there is no semicolon, so the result is nullopt.
std::optional<std::string_view> base64_data_uri_payload(std::string_view text) {
  if (!has_data_scheme(text)) return std::nullopt;
  std::string_view rest = text.substr(5);
  size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, comma);
  size_t semicolon = header.find(';');
  while (semicolon != std::string_view::npos) {
    header.remove_prefix(semicolon + 1);
    semicolon = header.find(';');
    // On the last segment semicolon is npos, and substr then takes the whole remainder; the loop
    // ends after that pass.
    std::string_view segment = header.substr(0, semicolon);
    if (equals_ascii_case_insensitive(segment, "base64")) return rest.substr(comma + 1);
  }
  return std::nullopt;
}

std::optional<AudioMimeType> audio_mime_type(std::string_view lower_name) {
  if (lower_name == "wav") return AudioMimeType{"audio/wav", chat::AudioFormat::kWav};
  if (lower_name == "mp3") return AudioMimeType{"audio/mpeg", chat::AudioFormat::kMp3};
  if (lower_name == "flac") return AudioMimeType{"audio/flac", chat::AudioFormat::kFlac};
  return std::nullopt;
}

std::optional<chat::ImageFormat> image_format_from_reported_name(std::string_view name) {
  if (name == "PNG") return chat::ImageFormat::kPng;
  // MPO is a JPEG file with further pictures after the first (as cameras
  // write them); its first picture is an ordinary JPEG stream.
  if (name == "JPEG" || name == "JPG" || name == "MPO") return chat::ImageFormat::kJpeg;
  if (name == "WEBP") return chat::ImageFormat::kWebp;
  return std::nullopt;
}

}  // namespace wkz::openai
