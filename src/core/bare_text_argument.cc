#include "core/bare_text_argument.h"

#include <optional>
#include <utility>

#include "core/json/reader.h"
#include "core/white_space.h"

namespace wkz {
namespace {

JsonValue json_or_text(std::string_view text) {
  auto value = parse_json(text, kKeepLossyNumberText);
  if (!value) return JsonValue(text);
  return std::move(*value);
}

// The value other than a string that the format would write as `text`, if an
// admitted one would.
bool is_written_as_another_kind(std::string_view text, const SchemaKinds& kinds, const BareTextFormat& format) {
  std::optional<JsonValue> value;
  if (text == format.true_word) {
    value.emplace(true);
  } else if (text == format.false_word) {
    value.emplace(false);
  } else if (text == format.null_word) {
    value.emplace(nullptr);
  } else if (auto json = parse_json(text, kKeepLossyNumberText)) {
    value.emplace(std::move(*json));
  }
  if (!value || value->is_string() || !kinds.admits(*value)) return false;
  std::string written;
  format.write_value(written, *value, format);
  return written == text;
}

// The value of `text` where no string is admitted: the format's words (blanks
// around them aside) for admitted booleans and null, then JSON, then the text
// as a string.
JsonValue read_without_strings(std::string_view text, const SchemaKinds& kinds, const BareTextFormat& format) {
  const std::string_view word = trim_white_space(text);
  if (kinds.has(SchemaKinds::kBoolean) && (word == format.true_word || word == format.false_word)) {
    return JsonValue(word == format.true_word);
  }
  if (kinds.has(SchemaKinds::kNull) && word == format.null_word) return JsonValue(nullptr);
  return json_or_text(text);
}

}  // namespace

JsonValue read_bare_text_argument(std::string_view text, const SchemaKinds& kinds, const BareTextFormat& format) {
  if (kinds.is_all()) return json_or_text(text);
  if (kinds.has(SchemaKinds::kNull) && text == format.null_word) return JsonValue(nullptr);
  if (kinds.has(SchemaKinds::kString)) {
    JsonValue string(text);
    if (!kinds.admits(string)) {
      // Only listed strings are admitted, and this is none of them: the
      // text is the admitted value of another kind it reads as, if any.
      JsonValue other = read_without_strings(text, kinds, format);
      return !other.is_string() && kinds.admits(other) ? std::move(other) : std::move(string);
    }
    if (format.shared_text == BareTextFormat::SharedText::kString ||
        !is_written_as_another_kind(text, kinds, format)) {
      return string;
    }
    return json_or_text(text);
  }
  return read_without_strings(text, kinds, format);
}

}  // namespace wkz
