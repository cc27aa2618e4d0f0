// libFuzzer target over the strict JSON reader. Byte 0 picks the nesting
// budget (low 7 bits, 0 to 127) and whether repeated keys are all kept (top
// bit); the rest is the text.
//
// A value must write to compact text that reads back to the same value and
// writes the same text again; keys read with "last wins" are unique; a text
// that is UTF-8 gives UTF-8 strings and keys. A failure must name a line and
// column inside the text, and the duplicate-key mode never changes whether or
// where a text fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/utf8.h"
#include "fuzz_support.h"

namespace {

using namespace wkz;
using fuzzing::check;

void check_strings(const JsonValue& value, bool keys_unique, bool utf8) {
  if (value.is_string()) {
    if (utf8) check(is_valid_utf8(value.string()), "json", "string is not UTF-8");
  } else if (value.is_array()) {
    for (const JsonValue& item : value.array()) check_strings(item, keys_unique, utf8);
  } else if (value.is_object()) {
    const JsonObject& object = value.object();
    for (size_t i = 0; i < object.size(); ++i) {
      const JsonMember& member = object.members()[i];
      if (utf8) check(is_valid_utf8(member.key), "json", "key is not UTF-8");
      if (keys_unique) check(object.find(member.key) == &member.value, "json", "a key is held twice");
      check_strings(member.value, keys_unique, utf8);
    }
  }
}

void check_error_position(const JsonError& error, std::string_view text) {
  check(!error.to_string().empty(), "json", "error without a text");
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < text.size() && line < error.line; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  check(error.line >= 1 && line == error.line, "json", "error names a line past the text");
  size_t line_end = text.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = text.size();
  check(error.column <= line_end - line_start + 1, "json", "error names a column past its line");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!fuzzing::seed_directory()) return 0;
  const std::string_view seeds[] = {
      R"({"a": [1, -2, 3.5e-7, true, false, null], "b": {"c": "\u00e9\ud83d\ude00\n"}, "a": 18446744073709551616})",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
      "  -0 ", "\"caf\xC3\xA9 \\\" \\\\ \\/ \\b\\f\\r\\t\"", "{\"x\":1e400}", "[1,]", "{\"k\" 1}",
      "123456789012345678901234567890.5e-3", "\"\\ud800\"", "[\n1,\n\"\x01\"]",
  };
  int n = 0;
  for (std::string_view seed : seeds) {
    fuzzing::write_seed("seed_" + std::to_string(n), std::string(1, static_cast<char>(n % 2 ? 0xC0 : 64)) + std::string(seed));
    ++n;
  }
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::InputReader input(data, size);
  const uint8_t setting = input.byte();
  JsonReadOptions last_wins{static_cast<uint32_t>(setting & 0x7F), JsonDuplicateKeys::kLastWins};
  JsonReadOptions keep_all{last_wins.max_depth, JsonDuplicateKeys::kKeepAll};
  const std::string_view text = input.rest_text();
  const JsonReadOptions& options = (setting & 0x80) ? keep_all : last_wins;
  const JsonReadOptions& other = (setting & 0x80) ? last_wins : keep_all;

  auto value = parse_json(text, options);
  auto other_value = parse_json(text, other);
  check(value.has_value() == other_value.has_value(), "json", "the duplicate-key mode changed whether a text reads");
  if (!value) {
    check(value.error() == other_value.error(), "json", "the duplicate-key mode changed the error");
    check_error_position(value.error(), text);
    return 0;
  }
  check_strings(*value, &options == &last_wins, is_valid_utf8(text));
  std::string written;
  write_compact_json(written, *value);
  auto again = parse_json(written, options);
  if (!again) fuzzing::fail("json", "written text does not read back: " + again.error().to_string());
  check(*again == *value, "json", "value changed through its text");
  std::string rewritten;
  write_compact_json(rewritten, *again);
  check(rewritten == written, "json", "text changed on the second write");
  return 0;
}
