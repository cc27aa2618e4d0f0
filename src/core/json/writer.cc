/*
 * Serializes a JsonValue by walking it recursively and appending to one caller-supplied string, so
 * no intermediate strings are joined. Scalars are written directly, while keys and string values
 * share one escaping routine driven by a table built at compile time. Call depth follows the
 * nesting depth of the value.
 */
#include "core/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>

namespace wkz {

namespace {

// 0: written as is; otherwise the letter of a short escape, or 'u' for \u00xx.
constexpr auto kEscapes = [] {
  std::array<char, 256> table{};
  // Must come before the short escapes, which overwrite some of these entries.
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

template <class Integer>
void append_integer(std::string& out, Integer n) {
  // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters, so
  // to_chars cannot run out of room.
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, result.ptr);
}

}  // namespace

// Copies unescaped stretches in one append each. For a"b, the quote at index 1 flushes a, writes
// the escape and sets run_start to 2; the final append adds b.
void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    char escape = kEscapes[static_cast<unsigned char>(text[i])];
    if (escape == 0) continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    out.push_back('\\');
    out.push_back(escape);
    if (escape == 'u') {
      unsigned char c = static_cast<unsigned char>(text[i]);
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  // Flushes what follows the last escape, or the whole text when nothing was escaped.
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

void write_compact_json(std::string& out, const JsonValue& value, const FloatTextLayout& float_layout) {
  switch (value.kind()) {
    case JsonKind::kNull:
      out.append("null");
      return;
    case JsonKind::kBool:
      out.append(value.bool_value() ? "true" : "false");
      return;
    case JsonKind::kUInt:
      append_integer(out, value.uint_value());
      return;
    case JsonKind::kInt:
      append_integer(out, value.int_value());
      return;
    case JsonKind::kFloat:
      // JSON has no spelling for NaN or infinity.
      if (std::isfinite(value.float_value())) {
        append_float_text(out, value.float_value(), float_layout);
      } else {
        out.append("null");
      }
      return;
    case JsonKind::kNumberText:
      // Copied without validation or quoting, so the stored text must already be a JSON number.
      out.append(value.number_text());
      return;
    case JsonKind::kString:
      write_json_string(out, value.string());
      return;
    case JsonKind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& element : value.array()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact_json(out, element, float_layout);
      }
      out.push_back(']');
      return;
    }
    case JsonKind::kObject: {
      out.push_back('{');
      bool first = true;
      // Repeated keys are all written, since this walks the members rather than looking keys up.
      for (const JsonMember& member : value.object()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, member.key);
        out.push_back(':');
        write_compact_json(out, member.value, float_layout);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_compact_json(const JsonValue& value) {
  std::string out;
  write_compact_json(out, value);
  return out;
}

std::string map_to_compact_json(const std::map<std::string, JsonValue>& members) {
  std::string out;
  out.push_back('{');
  bool first = true;
  // Sorted output comes from the map's own iteration order; the framing must match the object case
  // above.
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(out, key);
    out.push_back(':');
    write_compact_json(out, value);
  }
  out.push_back('}');
  return out;
}

}  // namespace wkz
