// Strict JSON reader (RFC 8259) into JsonValue.
//
// One value, with blank, tab, line feed and carriage return allowed around
// it. Errors name what went wrong and where: "EOF while parsing a value at
// line 1 column 0". Lines count from 1; the column is a byte count within the
// line (0 when the input ends before the line's first byte).
//
// Numbers: digits without fraction or exponent give a u64 (or an i64 when
// negative); anything with a fraction or an exponent, an integer beyond the
// 64-bit ranges, and "-0" give a double. Floats are read correctly rounded; one
// that overflows the double range fails with "number out of range". Callers
// that pass numbers on as JSON text can ask to keep, as written, the numbers
// those forms would change (JsonNumbers).
//
// Nesting is bounded by an explicit budget, never by the machine stack: the
// reader keeps its own stack of open containers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/status.h"

namespace wkz {

enum class JsonErrorCode : uint8_t {
  kEofWhileParsingList,    // "EOF while parsing a list"
  kEofWhileParsingObject,  // "EOF while parsing an object"
  kEofWhileParsingString,  // "EOF while parsing a string"
  kEofWhileParsingValue,   // "EOF while parsing a value"
  kExpectedColon,          // "expected `:`"
  kExpectedListCommaOrEnd,    // "expected `,` or `]`"
  kExpectedObjectCommaOrEnd,  // "expected `,` or `}`"
  kExpectedSomeIdent,      // "expected ident"
  kExpectedSomeValue,      // "expected value"
  kInvalidEscape,          // "invalid escape"
  kInvalidNumber,          // "invalid number"
  kNumberOutOfRange,       // "number out of range"
  kInvalidUnicodeCodePoint,   // "invalid unicode code point"
  kControlCharacterWhileParsingString,  // "control character (\u0000-\u001F) found while parsing a string"
  kKeyMustBeAString,       // "key must be a string"
  kLoneLeadingSurrogateInHexEscape,  // "lone leading surrogate in hex escape"
  kTrailingComma,          // "trailing comma"
  kTrailingCharacters,     // "trailing characters"
  kUnexpectedEndOfHexEscape,  // "unexpected end of hex escape"
  kRecursionLimitExceeded,  // "recursion limit exceeded"
};

std::string_view json_error_message(JsonErrorCode code);

struct JsonError {
  JsonErrorCode code;
  size_t line;
  size_t column;

  std::string_view message() const { return json_error_message(code); }
  // "<message> at line <line> column <column>".
  std::string to_string() const;
  // The input ended inside the value (the message begins "EOF while parsing").
  bool is_eof() const;
  bool operator==(const JsonError&) const = default;
};

enum class JsonDuplicateKeys : uint8_t {
  // A key met again replaces the value and keeps the first position, so every
  // key is held once.
  kLastWins,
  // Every member is kept in document order (JsonObject::append); for callers
  // that must detect repeated keys.
  kKeepAll,
};

enum class JsonNumbers : uint8_t {
  // u64, i64 or double, as above.
  kNative,
  // As kNative, except that a number the native forms would change is held as
  // its text (JsonKind::kNumberText): an integer beyond the 64-bit ranges, "-0"
  // (the float -0.0 would turn it into a float), a float beyond the double
  // range (1e400, read instead of failing) and one a double would round to
  // zero (1e-400).
  kKeepTextWhereLossy,
  // As kNative, except that an integer beyond the 64-bit ranges is held as its
  // text; for values compared with ones read as kKeepTextWhereLossy, where
  // such an integer must stay itself and every other number reads as ever.
  kKeepLongIntegerText,
  // As kNative, except that an integer beyond the double range is held as its
  // text where it would fail; for tool declarations, whose authors' JSON
  // libraries write integers of any size, and which are written back into
  // prompts as they were read.
  kKeepHugeIntegerText,
};

// The nesting JsonReadOptions admits unless told otherwise. The renderers read
// every tool-call argument with it, so it is also the depth of the deepest
// argument a parser must read back.
inline constexpr uint32_t kJsonMaxDepth = 128;

struct JsonReadOptions {
  // Containers may nest this many levels; one more fails with "recursion
  // limit exceeded".
  uint32_t max_depth = kJsonMaxDepth;
  JsonDuplicateKeys duplicate_keys = JsonDuplicateKeys::kLastWins;
  JsonNumbers numbers = JsonNumbers::kNative;
};

// For JSON text that is passed on as text, tool-call arguments above all: a
// number is never changed on its way through.
inline constexpr JsonReadOptions kKeepLossyNumberText{.numbers = JsonNumbers::kKeepTextWhereLossy};

// For tool declarations (parameter schemas): every number reads as kNative
// reads it, and an integer too large even for a double is kept as its digits.
inline constexpr JsonReadOptions kToolSchemaReading{.numbers = JsonNumbers::kKeepHugeIntegerText};

// `options` for a text that holds values, each of which is read alone
// elsewhere, inside `levels` containers of its own (a tool call's arguments
// object: 1): every such value may nest as deeply as it could alone.
constexpr JsonReadOptions within_containers(JsonReadOptions options, uint32_t levels) {
  options.max_depth += levels;
  return options;
}

std::expected<JsonValue, JsonError> parse_json(std::string_view text, const JsonReadOptions& options = {});

// A failed read becomes a Status whose message is the error's full text.
template <class T>
std::expected<T, Status> json_error_status(std::expected<T, JsonError> result, CanonicalCode canonical,
                                           uint16_t user_code = 0) {
  return error_text_status(std::move(result), canonical, user_code);
}

}  // namespace wkz
