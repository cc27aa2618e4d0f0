#include "formats/qwen/duplicate_names_check.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/debug_text.h"
#include "core/hex_digit.h"
#include "core/json/reader.h"
#include "formats/qwen/normalization_check.h"
#include "tokenizers/nfc.h"

namespace wkz::qwen {
namespace {

using chat::RenderError;

constexpr std::string_view kMadeOne =
    ", which this format cannot carry: its tokenizer's normalization (NFC) makes them one";

// Whether `text` is in NFC. Two texts in NFC that differ stay apart; most
// names are, and cost the quick check alone.
bool in_nfc(std::string_view text, std::string& storage) {
  return tokenizers::normalize_nfc(text, storage).data() == text.data();
}

// Whether one of `names` (projected by `name`) is not in NFC.
template <typename Range, typename Name>
bool any_outside_nfc(const Range& names, Name&& name) {
  std::string storage;
  for (const auto& item : names) {
    if (!in_nfc(name(item), storage)) return true;
  }
  return false;
}

// The scan of a JSON text for keys outside NFC. Only a string holding a \u
// escape or a byte past ASCII may be outside NFC; the text is searched for
// those eight bytes at a time, and the string around each is looked at
// alone: whether a ":" follows it, and then its characters. Every byte
// past ASCII and every backslash of a JSON text stands within a string, and
// the search starts at a boundary between escapes, so each backslash it
// meets starts one.

uint64_t load8(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// The bytes of `word` that are past ASCII or a backslash, each marked by
// its high bit; of the marks above the first, some may be false.
uint64_t escape_or_non_ascii_marks(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  const uint64_t backslashes = word ^ (kOnes * '\\');  // a zero byte where `word` holds a backslash
  return (word | ((backslashes - kOnes) & ~backslashes)) & kHighBits;
}

// The position of the next byte of `json` at or after `from` that is past
// ASCII or starts a \u escape (json.size() where none does); `from` is
// outside an escape.
size_t next_key_character(std::string_view json, size_t from) {
  const size_t n = json.size();
  size_t at = from;
  while (at < n) {
    if (at + 8 <= n) {
      const uint64_t marks = escape_or_non_ascii_marks(load8(json.data() + at));
      if (marks == 0) {
        at += 8;
        continue;
      }
      // The first byte marked in memory order; the byte itself is looked at below.
      const int first = std::endian::native == std::endian::little ? std::countr_zero(marks) : std::countl_zero(marks);
      at += static_cast<size_t>(first) / 8;
    }
    const auto byte = static_cast<unsigned char>(json[at]);
    if (byte >= 0x80) return at;
    if (byte == '\\') {
      if (at + 1 < n && json[at + 1] == 'u') return at;
      at += 2;
      continue;
    }
    ++at;
  }
  return n;
}

// The closing quote of the string of `json` that holds position `at`, which
// is outside an escape (npos where the text ends first).
size_t closing_quote(std::string_view json, size_t at) {
  while (at < json.size()) {
    if (json[at] == '"') return at;
    at += json[at] == '\\' ? 2 : 1;
  }
  return std::string_view::npos;
}

// The opening quote of the string of `json` that holds position `at`: the
// first quote before it not escaped, that is with an even run of
// backslashes before it (within a string, every quote has an odd one).
size_t opening_quote(std::string_view json, size_t at) {
  while (at > 0) {
    if (json[--at] != '"') continue;
    size_t backslashes = 0;
    while (backslashes < at && json[at - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at;
  }
  return 0;
}

// Whether the string ending before `at` is a key: a ":" follows it.
bool is_key_end(std::string_view json, size_t at) {
  while (at < json.size() && (json[at] == ' ' || json[at] == '\t' || json[at] == '\n' || json[at] == '\r')) ++at;
  return at < json.size() && json[at] == ':';
}

// The four hexadecimal digits at `at` of `text` as a number; -1 where they are not.
int32_t hex4_at(std::string_view text, size_t at) {
  if (at > text.size() || text.size() - at < 4) return -1;
  int32_t value = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int digit = hex_digit_value(text[at + k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Whether the key written as `quoted` (a JSON string with its quotes) reads
// as text in NFC; a key that does not read is left to the reading's error.
// Most keys past ASCII cost a look at each byte: a key of code points below
// U+0300, each written as itself (every byte below 0xCC, the lead byte of
// U+0300) or as an escape, is in NFC, as each of them answers "yes" to the
// quick check with class 0. Other escaped keys are read by the JSON reader
// that reads the whole text, so both take each key alike.
bool key_in_nfc(std::string_view quoted, std::string& storage) {
  const std::string_view text = quoted.substr(1, quoted.size() - 2);
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0xCC) break;
    if (byte != '\\') {
      ++i;
    } else if (i + 1 < text.size() && text[i + 1] == 'u') {
      const int32_t code_point = hex4_at(text, i + 2);
      if (code_point < 0 || code_point >= 0x300) break;
      i += 6;
    } else {
      i += 2;
    }
  }
  if (i >= text.size()) return true;
  if (text.find('\\') == std::string_view::npos) return in_nfc(text, storage);
  const auto key = parse_json(quoted);
  return key && key->is_string() && in_nfc(key->string(), storage);
}

// A name that repeats an earlier one in NFC, and that earlier one.
struct Repeat {
  std::string_view name;
  std::string_view earlier;
};

// The names given to `add` in turn, by their NFC forms: each is normalized
// once, and a repeat is found by hashing, so that many names cost time in
// their total length.
class NfcNames {
 public:
  explicit NfcNames(size_t count) { names_.reserve(count); }

  // Adds `name`, or gives the earlier name it repeats in NFC. `name` must
  // outlive this.
  std::optional<std::string_view> add(std::string_view name) {
    std::string_view form = tokenizers::normalize_nfc(name, normalized_);
    if (form.data() == normalized_.data()) form = changed_.emplace_back(std::move(normalized_));
    const auto [at, added] = names_.try_emplace(form, name);
    if (added) return std::nullopt;
    return at->second;
  }

 private:
  std::string normalized_;
  std::deque<std::string> changed_;  // the NFC forms that differ from their names
  boost::unordered_flat_map<std::string_view, std::string_view> names_;
};

// The first key of an object in `value` (itself, or one of its members or
// elements at any depth) that repeats an earlier key of its object in NFC:
// each member's key is looked at before the value it names.
std::optional<Repeat> first_repeated_key(const JsonValue& value) {
  if (const JsonArray* array = value.if_array()) {
    for (const JsonValue& element : *array) {
      if (std::optional<Repeat> repeat = first_repeated_key(element)) return repeat;
    }
    return std::nullopt;
  }
  const JsonObject* object = value.if_object();
  if (!object) return std::nullopt;
  std::optional<NfcNames> keys;
  if (object->size() > 1 && any_outside_nfc(*object, [](const JsonMember& member) -> std::string_view {
        return member.key;
      })) {
    keys.emplace(object->size());
  }
  for (const JsonMember& member : *object) {
    if (keys) {
      if (std::optional<std::string_view> earlier = keys->add(member.key)) return Repeat{member.key, *earlier};
    }
    if (std::optional<Repeat> repeat = first_repeated_key(member.value)) return repeat;
  }
  return std::nullopt;
}

// The quoted forms of two names that collide: the usual quoting (which
// escapes combining marks), unless the two quoted forms are still one in NFC
// and so print alike (U+212A KELVIN SIGN beside K, conjoining jamo beside
// their syllable); then as code points, so that the message tells them apart.
std::string repeat_and_earlier(std::string_view repeat, std::string_view joining, std::string_view earlier) {
  std::string shown_repeat = debug_quoted(repeat);
  std::string shown_earlier = debug_quoted(earlier);
  std::string repeat_storage, earlier_storage;
  if (tokenizers::normalize_nfc(shown_repeat, repeat_storage) ==
      tokenizers::normalize_nfc(shown_earlier, earlier_storage)) {
    shown_repeat = debug_quoted_code_points(repeat);
    shown_earlier = debug_quoted_code_points(earlier);
  }
  return shown_repeat + std::string(joining) + shown_earlier;
}

std::string call_subject(std::string_view format, std::string_view tool) {
  return std::string(format) + " tool call " + debug_quoted(tool);
}

}  // namespace

chat::RenderResultVoid check_distinct_argument_names(std::string_view format, QwenDialect dialect,
                                                     const chat::InvokeTool& call) {
  if (!normalizes_text(dialect) || call.text || call.args.size() < 2) return {};
  if (!any_outside_nfc(call.args, [](const chat::ToolArg& arg) -> std::string_view { return arg.name; })) return {};
  NfcNames names(call.args.size());
  for (const chat::ToolArg& arg : call.args) {
    if (std::optional<std::string_view> earlier = names.add(arg.name)) {
      return std::unexpected(RenderError::other(call_subject(format, call.name) + " argument name " +
                                                repeat_and_earlier(arg.name, " repeats the name ", *earlier) +
                                                std::string(kMadeOne)));
    }
  }
  return {};
}

bool may_hold_keys_equal_in_nfc(std::string_view json) {
  if (json.find('{') == std::string_view::npos) return false;
  std::string storage;
  for (size_t at = next_key_character(json, 0); at < json.size(); at = next_key_character(json, at)) {
    const size_t close = closing_quote(json, at);
    if (close == std::string_view::npos) return true;  // no JSON: the reading's error decides
    if (is_key_end(json, close + 1)) {
      const size_t open = opening_quote(json, at);
      if (!key_in_nfc(json.substr(open, close + 1 - open), storage)) return true;
    }
    at = close + 1;
  }
  return false;
}

chat::RenderResultVoid check_distinct_keys(std::string_view format, QwenDialect dialect, std::string_view tool,
                                           std::string_view argument, const JsonValue& value) {
  if (!normalizes_text(dialect)) return {};
  const std::optional<Repeat> repeat = first_repeated_key(value);
  if (!repeat) return {};
  return std::unexpected(RenderError::other(call_subject(format, tool) + " argument " + debug_quoted(argument) +
                                            " holds the key " +
                                            repeat_and_earlier(repeat->name, " repeating the key ", repeat->earlier) +
                                            " of its object" + std::string(kMadeOne)));
}

chat::RenderResultVoid check_distinct_tool_names(std::string_view format, QwenDialect dialect,
                                                 std::span<const ToolParametersText> tools) {
  if (!reads_declarations_in_nfc(dialect) || tools.size() < 2) return {};
  if (!any_outside_nfc(tools, [](const ToolParametersText& tool) { return tool.name; })) return {};
  NfcNames names(tools.size());
  for (const ToolParametersText& tool : tools) {
    const std::optional<std::string_view> earlier = names.add(tool.name);
    if (!earlier || *earlier == tool.name) continue;
    return std::unexpected(RenderError::other(std::string(format) + " tool declaration " +
                                              repeat_and_earlier(tool.name, " repeats the tool name ", *earlier) +
                                              std::string(kMadeOne)));
  }
  return {};
}

chat::RenderResultVoid check_distinct_declared_keys(std::string_view format, QwenDialect dialect,
                                                    std::string_view tool, std::string_view parameters) {
  if (!reads_declarations_in_nfc(dialect) || !may_hold_keys_equal_in_nfc(parameters)) return {};
  const auto schema = parse_json(parameters, kToolSchemaReading);
  if (!schema) return {};
  const std::optional<Repeat> repeat = first_repeated_key(*schema);
  if (!repeat) return {};
  return std::unexpected(RenderError::other(std::string(format) + " tool declaration " + debug_quoted(tool) +
                                            " parameters hold the key " +
                                            repeat_and_earlier(repeat->name, " repeating the key ", repeat->earlier) +
                                            " of its object" + std::string(kMadeOne)));
}

}  // namespace wkz::qwen
