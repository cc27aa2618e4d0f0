/*
 * Reads one JSON text into a JsonValue in a single forward pass, without recursion. The main loop
 * alternates between two phases: it reads a scalar or opens a container, then hands each finished
 * value to the innermost open container until one wants another element or none is left. The
 * helpers share a byte position and a stack of open containers, and on success leave the position
 * just past what they read. A failure ends the read at once, and its line and column are worked
 * out only then.
 */
#include "core/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "core/hex_digit.h"
#include "core/utf8.h"

namespace wkz {

std::string_view json_error_message(JsonErrorCode code) {
  switch (code) {
    case JsonErrorCode::kEofWhileParsingList:
      return "EOF while parsing a list";
    case JsonErrorCode::kEofWhileParsingObject:
      return "EOF while parsing an object";
    case JsonErrorCode::kEofWhileParsingString:
      return "EOF while parsing a string";
    case JsonErrorCode::kEofWhileParsingValue:
      return "EOF while parsing a value";
    case JsonErrorCode::kExpectedColon:
      return "expected `:`";
    case JsonErrorCode::kExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case JsonErrorCode::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case JsonErrorCode::kExpectedSomeIdent:
      return "expected ident";
    case JsonErrorCode::kExpectedSomeValue:
      return "expected value";
    case JsonErrorCode::kInvalidEscape:
      return "invalid escape";
    case JsonErrorCode::kInvalidNumber:
      return "invalid number";
    case JsonErrorCode::kNumberOutOfRange:
      return "number out of range";
    case JsonErrorCode::kInvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case JsonErrorCode::kControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonErrorCode::kKeyMustBeAString:
      return "key must be a string";
    case JsonErrorCode::kLoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case JsonErrorCode::kTrailingComma:
      return "trailing comma";
    case JsonErrorCode::kTrailingCharacters:
      return "trailing characters";
    case JsonErrorCode::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case JsonErrorCode::kRecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  // Each enumerator returns above, so only a value outside the enumeration gets here.
  return "invalid JSON";
}

std::string JsonError::to_string() const {
  std::string text(message());
  text.append(" at line ");
  text.append(std::to_string(line));
  text.append(" column ");
  text.append(std::to_string(column));
  return text;
}

// kUnexpectedEndOfHexEscape does not count: despite its name it is raised for a wrong byte after a
// leading surrogate, while input that stops there gives kEofWhileParsingString.
bool JsonError::is_eof() const {
  return code == JsonErrorCode::kEofWhileParsingList || code == JsonErrorCode::kEofWhileParsingObject ||
         code == JsonErrorCode::kEofWhileParsingString || code == JsonErrorCode::kEofWhileParsingValue;
}

namespace {

// The state of one read. Every error is positioned either at the byte just
// consumed (`fail`) or at the byte about to be looked at (`fail_peek`), which
// is what makes "EOF while parsing a value at line 1 column 0" come out for an
// empty input.
class Reader {
 public:
  Reader(std::string_view text, const JsonReadOptions& options)
      : data_(reinterpret_cast<const unsigned char*>(text.data())), size_(text.size()), options_(options) {}

  std::expected<JsonValue, JsonError> run();

 private:
  // An open container. `is_object` says which of `array` and `object` is being filled; the other
  // stays empty, and so does `key` in an array.
  struct Frame {
    bool is_object;
    JsonArray array;
    JsonObject object;
    std::string key;  // key of the member whose value is being read
  };

  std::unexpected<JsonError> fail_at(JsonErrorCode code, size_t index) const;
  std::unexpected<JsonError> fail(JsonErrorCode code) const { return fail_at(code, pos_); }
  // The index passed on is one past the byte looked at, so the column counts that byte; at the end
  // of the input it is held to the size.
  std::unexpected<JsonError> fail_peek(JsonErrorCode code) const { return fail_at(code, std::min(size_, pos_ + 1)); }

  // Skips white space; the next byte, or -1 at the end.
  int skip_whitespace() {
    while (pos_ < size_) {
      unsigned char c = data_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return -1;
  }

  std::expected<void, JsonError> read_ident(std::string_view rest);
  std::expected<void, JsonError> read_string(std::string& out);
  std::expected<void, JsonError> read_escape(std::string& out);
  std::expected<uint16_t, JsonError> read_hex4();
  std::expected<JsonValue, JsonError> read_number(bool negative);
  std::expected<JsonValue, JsonError> read_float(size_t start, bool negative);
  // At the opening quote of a key: reads it and the colon after it.
  std::expected<void, JsonError> read_key(Frame& frame);
  std::expected<void, JsonError> open_container(bool is_object);
  bool keep_lossy_text() const { return options_.numbers == JsonNumbers::kKeepTextWhereLossy; }
  // kKeepHugeIntegerText does not count here: it keeps only integers that overflow a double, which
  // read_float tests after conversion.
  bool keep_long_integer_text() const {
    return keep_lossy_text() || options_.numbers == JsonNumbers::kKeepLongIntegerText;
  }
  // The number that began at `start` and ends here, as its text.
  JsonValue number_text_from(size_t start) const {
    return JsonValue(JsonNumberText{std::string(reinterpret_cast<const char*>(data_) + start, pos_ - start)});
  }

  // Points into the caller's text, which must outlive the read. Unsigned bytes make tests such as
  // `c < 0x20` and `c >= 0x80` work whatever the signedness of char.
  const unsigned char* data_;
  size_t size_;
  size_t pos_ = 0;
  JsonReadOptions options_;
  std::vector<Frame> stack_;
};

std::unexpected<JsonError> Reader::fail_at(JsonErrorCode code, size_t index) const {
  const unsigned char* begin = data_;
  const unsigned char* end = data_ + index;
  size_t line = 1;
  const unsigned char* line_start = begin;
  for (const unsigned char* p = begin; p < end; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  return std::unexpected(JsonError{code, line, static_cast<size_t>(end - line_start)});
}

// The caller has consumed the first letter; `rest` is what must follow. The byte after the word is
// not looked at, so "nullx" reads null here and fails later as trailing characters.
std::expected<void, JsonError> Reader::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= size_) return fail(JsonErrorCode::kEofWhileParsingValue);
    if (data_[pos_++] != static_cast<unsigned char>(expected)) return fail(JsonErrorCode::kExpectedSomeIdent);
  }
  return {};
}

std::expected<uint16_t, JsonError> Reader::read_hex4() {
  if (size_ - pos_ < 4) {
    pos_ = size_;
    return fail(JsonErrorCode::kEofWhileParsingString);
  }
  uint16_t value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int digit = hex_digit_value(static_cast<char>(data_[pos_ + k]));
    if (digit < 0) {
      // A bad digit is only noted, so that all four bytes are consumed and the error is placed at
      // the last of them.
      ok = false;
      digit = 0;
    }
    value = static_cast<uint16_t>(value * 16 + digit);
  }
  pos_ += 4;
  if (!ok) return fail(JsonErrorCode::kInvalidEscape);
  return value;
}

std::expected<void, JsonError> Reader::read_escape(std::string& out) {
  if (pos_ >= size_) return fail(JsonErrorCode::kEofWhileParsingString);
  unsigned char c = data_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out.push_back(static_cast<char>(c));
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return fail(JsonErrorCode::kInvalidEscape);
  }
  auto first = read_hex4();
  if (!first) return std::unexpected(first.error());
  uint16_t n = *first;
  // A trailing surrogate cannot come first. Past the next test `n` is a leading one, 0xD800 to
  // 0xDBFF.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(JsonErrorCode::kLoneLeadingSurrogateInHexEscape);
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return {};
  }
  // A leading surrogate must be followed at once by the escape of a trailing one.
  if (pos_ >= size_) return fail(JsonErrorCode::kEofWhileParsingString);
  if (data_[pos_++] != '\\') return fail(JsonErrorCode::kUnexpectedEndOfHexEscape);
  if (pos_ >= size_) return fail(JsonErrorCode::kEofWhileParsingString);
  if (data_[pos_++] != 'u') return fail(JsonErrorCode::kUnexpectedEndOfHexEscape);
  auto second = read_hex4();
  if (!second) return std::unexpected(second.error());
  uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(JsonErrorCode::kLoneLeadingSurrogateInHexEscape);
  // Each surrogate carries ten bits: D83D DE00 gives (0x3D << 10) | 0x200 = 0xF600, and adding
  // 0x10000 gives U+1F600.
  append_utf8(out, 0x10000 + ((static_cast<char32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)));
  return {};
}

// Starts just past the opening quote and appends to `out`, copying whole runs of plain bytes and
// stopping only at a quote, a backslash or a control byte. Those are all ASCII, so a run never
// splits a valid multi-byte character and can be checked for UTF-8 by itself.
std::expected<void, JsonError> Reader::read_string(std::string& out) {
  bool invalid_utf8 = false;
  for (;;) {
    size_t run_start = pos_;
    bool non_ascii = false;
    while (pos_ < size_) {
      unsigned char c = data_[pos_];
      if (c == '"' || c == '\\' || c < 0x20) break;
      non_ascii |= c >= 0x80;
      ++pos_;
    }
    std::string_view run(reinterpret_cast<const char*>(data_ + run_start), pos_ - run_start);
    if (non_ascii && !invalid_utf8) invalid_utf8 = !is_valid_utf8(run);
    out.append(run);
    if (pos_ == size_) return fail(JsonErrorCode::kEofWhileParsingString);
    unsigned char c = data_[pos_++];
    if (c == '"') {
      // Like the rest of the string's checks, invalid UTF-8 is reported once
      // the whole literal has been read.
      if (invalid_utf8) return fail(JsonErrorCode::kInvalidUnicodeCodePoint);
      return {};
    }
    if (c != '\\') return fail(JsonErrorCode::kControlCharacterWhileParsingString);
    auto escaped = read_escape(out);
    if (!escaped) return escaped;
  }
}

// Reads a number whose first digit is at `pos_`, a minus having been consumed already. Integers
// accumulate in `significand`; anything that needs more goes to read_float, which converts the
// text again from `start`.
std::expected<JsonValue, JsonError> Reader::read_number(bool negative) {
  size_t start = negative ? pos_ - 1 : pos_;
  if (pos_ >= size_) return fail(JsonErrorCode::kEofWhileParsingValue);
  unsigned char first = data_[pos_++];
  uint64_t significand = 0;
  if (first == '0') {
    // A leading zero may not be followed by another digit: "01" is an error, placed at the second
    // digit.
    if (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') return fail_peek(JsonErrorCode::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    while (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') {
      uint64_t digit = data_[pos_] - '0';
      // Tests before multiplying, so the result cannot wrap: with 1844674407370955161 held, a
      // digit of 5 just fits 64 bits and 6 does not. The digit is still unread when read_float
      // takes over.
      if (significand > (UINT64_MAX - digit) / 10) return read_float(start, negative);
      significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return fail(JsonErrorCode::kInvalidNumber);
  }
  if (pos_ < size_ && (data_[pos_] == '.' || data_[pos_] == 'e' || data_[pos_] == 'E')) {
    return read_float(start, negative);
  }
  if (!negative) return JsonValue(significand);
  // The negative range reaches one further than the positive: 2^63 is admitted and becomes
  // INT64_MIN. Subtracting in unsigned arithmetic avoids negating a value int64_t cannot hold.
  // Zero is excluded since an integer has no -0.
  if (significand <= static_cast<uint64_t>(INT64_MAX) + 1 && significand != 0) {
    return JsonValue(static_cast<int64_t>(0 - significand));
  }
  // "-0" and negatives beyond the i64 range are floats, or kept as text.
  if (keep_lossy_text() || (significand != 0 && keep_long_integer_text())) return number_text_from(start);
  if (significand == 0) return JsonValue(-0.0);
  return JsonValue(-static_cast<double>(significand));
}

// Reads the rest of a number that has a fraction, an exponent or too many
// digits for 64 bits; `start` is its first byte (the "-" when negative).
std::expected<JsonValue, JsonError> Reader::read_float(size_t start, bool negative) {
  auto is_digit = [&](size_t i) { return i < size_ && data_[i] >= '0' && data_[i] <= '9'; };
  while (is_digit(pos_)) ++pos_;
  size_t integer_end = pos_;
  if (pos_ < size_ && data_[pos_] == '.') {
    ++pos_;
    size_t fraction_start = pos_;
    while (is_digit(pos_)) ++pos_;
    if (pos_ == fraction_start) {
      // A point needs a digit after it: "1." at the end of the input counts as cut off, "1.x" as
      // invalid.
      return pos_ < size_ ? fail_peek(JsonErrorCode::kInvalidNumber) : fail_peek(JsonErrorCode::kEofWhileParsingValue);
    }
  }
  size_t mantissa_end = pos_;
  int64_t exponent = 0;
  if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    ++pos_;
    bool negative_exponent = false;
    if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) negative_exponent = data_[pos_++] == '-';
    if (pos_ >= size_) return fail(JsonErrorCode::kEofWhileParsingValue);
    if (!is_digit(pos_)) {
      ++pos_;
      return fail(JsonErrorCode::kInvalidNumber);
    }
    while (is_digit(pos_)) {
      // Digits past this bound are skipped, so a long exponent cannot overflow int64_t. The value
      // only serves to tell overflow from underflow, since from_chars reads the exponent itself.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (data_[pos_] - '0');
      ++pos_;
    }
    if (negative_exponent) exponent = -exponent;
  }
  // Digits alone come here only when they are beyond the 64-bit ranges.
  if (pos_ == integer_end && keep_long_integer_text()) return number_text_from(start);

  const char* text = reinterpret_cast<const char*>(data_);
  double value = 0;
  auto result = std::from_chars(text + start, text + pos_, value);
  // from_chars reports overflow and underflow with this same error, hence the sorting out below.
  if (result.ec == std::errc::result_out_of_range) {
    if (keep_lossy_text()) return number_text_from(start);
    if (pos_ == integer_end && options_.numbers == JsonNumbers::kKeepHugeIntegerText) return number_text_from(start);
    // Too large or too small for a double. Tell which by the decimal exponent
    // of the first significant digit.
    size_t digits_start = negative ? start + 1 : start;
    // `magnitude` becomes the power of ten just above the first significant digit: 1e400 gives 400
    // + 1 = 401, and 1e-400 gives -400 + 1 = -399. For 0.001e-400 the two zeros after the point
    // are subtracted, giving -402.
    int64_t magnitude = exponent;
    size_t i = digits_start;
    while (i < integer_end && data_[i] == '0') ++i;
    if (i < integer_end) {
      magnitude += static_cast<int64_t>(integer_end - i);
    } else {
      size_t j = integer_end + 1;
      while (j < mantissa_end && data_[j] == '0') ++j;
      magnitude -= static_cast<int64_t>(j - integer_end - 1);
    }
    // Out-of-range values lie far from 1, so the sign of `magnitude` decides: positive fails,
    // otherwise the number becomes a zero that keeps its sign.
    if (magnitude > 0) return fail(JsonErrorCode::kNumberOutOfRange);
    value = negative ? -0.0 : 0.0;
  }
  return JsonValue(value);
}

std::expected<void, JsonError> Reader::read_key(Frame& frame) {
  ++pos_;
  // read_string appends, and the frame may still hold an earlier key or a moved-from string.
  frame.key.clear();
  auto key = read_string(frame.key);
  if (!key) return key;
  int c = skip_whitespace();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return fail_peek(JsonErrorCode::kEofWhileParsingObject);
  return fail_peek(JsonErrorCode::kExpectedColon);
}

std::expected<void, JsonError> Reader::open_container(bool is_object) {
  // Tested before the bracket is consumed and the frame pushed, so an empty container needs a
  // level too. With a `max_depth` of 1, "[[" fails at the second bracket.
  if (stack_.size() >= options_.max_depth) return fail_peek(JsonErrorCode::kRecursionLimitExceeded);
  ++pos_;
  stack_.push_back(Frame{is_object, {}, {}, {}});
  return {};
}

std::expected<JsonValue, JsonError> Reader::run() {
  JsonValue value;
  for (;;) {
    // Read the start of a value: either a complete scalar or an empty
    // container, or open a container and go on with its first element.
    int c = skip_whitespace();
    if (c < 0) return fail_peek(JsonErrorCode::kEofWhileParsingValue);
    switch (c) {
      case 'n': {
        ++pos_;
        auto ok = read_ident("ull");
        if (!ok) return std::unexpected(ok.error());
        value = JsonValue();
        break;
      }
      case 't': {
        ++pos_;
        auto ok = read_ident("rue");
        if (!ok) return std::unexpected(ok.error());
        value = JsonValue(true);
        break;
      }
      case 'f': {
        ++pos_;
        auto ok = read_ident("alse");
        if (!ok) return std::unexpected(ok.error());
        value = JsonValue(false);
        break;
      }
      case '"': {
        ++pos_;
        std::string text;
        auto ok = read_string(text);
        if (!ok) return std::unexpected(ok.error());
        value = JsonValue(std::move(text));
        break;
      }
      case '-': {
        ++pos_;
        auto number = read_number(true);
        if (!number) return number;
        value = std::move(*number);
        break;
      }
      case '[': {
        auto opened = open_container(false);
        if (!opened) return std::unexpected(opened.error());
        int next = skip_whitespace();
        if (next < 0) return fail_peek(JsonErrorCode::kEofWhileParsingList);
        // `continue` goes back to the outer loop for the first element, leaving its first byte
        // unread; no value is complete yet.
        if (next != ']') continue;
        ++pos_;
        stack_.pop_back();
        value = JsonValue(JsonArray{});
        break;
      }
      case '{': {
        auto opened = open_container(true);
        if (!opened) return std::unexpected(opened.error());
        int next = skip_whitespace();
        if (next == '}') {
          ++pos_;
          stack_.pop_back();
          value = JsonValue(JsonObject{});
          break;
        }
        if (next < 0) return fail_peek(JsonErrorCode::kEofWhileParsingObject);
        if (next != '"') return fail_peek(JsonErrorCode::kKeyMustBeAString);
        // The key stays in the frame until its value is complete; nested containers push frames of
        // their own, so they leave it alone.
        auto key = read_key(stack_.back());
        if (!key) return std::unexpected(key.error());
        continue;
      }
      default:
        if (c >= '0' && c <= '9') {
          auto number = read_number(false);
          if (!number) return number;
          value = std::move(*number);
          break;
        }
        return fail_peek(JsonErrorCode::kExpectedSomeValue);
    }

    // A value is complete: hand it to the open containers, closing those that
    // end here, until one expects another element.
    bool expect_value = false;
    // Closing a container makes it the new `value`, so one run of this loop can end several: in
    // "[[1]]" the 1 goes into the inner array, that into the outer, and the outer is returned once
    // the stack is empty.
    while (!expect_value) {
      if (stack_.empty()) {
        if (skip_whitespace() >= 0) return fail_peek(JsonErrorCode::kTrailingCharacters);
        return value;
      }
      // Valid until the frame is popped, so the branches below move the container out before
      // pop_back.
      Frame& top = stack_.back();
      int next;
      if (!top.is_object) {
        top.array.push_back(std::move(value));
        next = skip_whitespace();
        if (next == ',') {
          ++pos_;
          int after = skip_whitespace();
          // Caught here because the outer loop would report a `]` only as a missing value.
          if (after == ']') return fail_peek(JsonErrorCode::kTrailingComma);
          if (after < 0) return fail_peek(JsonErrorCode::kEofWhileParsingValue);
          expect_value = true;
        } else if (next == ']') {
          ++pos_;
          value = JsonValue(std::move(top.array));
          stack_.pop_back();
        } else if (next < 0) {
          return fail_peek(JsonErrorCode::kEofWhileParsingList);
        } else {
          return fail_peek(JsonErrorCode::kExpectedListCommaOrEnd);
        }
      } else {
        if (options_.duplicate_keys == JsonDuplicateKeys::kKeepAll) {
          top.object.append(std::move(top.key), std::move(value));
        } else {
          top.object.insert_or_assign(std::move(top.key), std::move(value));
        }
        next = skip_whitespace();
        if (next == ',') {
          ++pos_;
          int after = skip_whitespace();
          if (after == '"') {
            // For an object the next key and colon are read here, so the outer loop starts at a
            // value, just as it does after the opening brace.
            auto key = read_key(top);
            if (!key) return std::unexpected(key.error());
            expect_value = true;
          } else if (after == '}') {
            return fail_peek(JsonErrorCode::kTrailingComma);
          } else if (after < 0) {
            return fail_peek(JsonErrorCode::kEofWhileParsingValue);
          } else {
            return fail_peek(JsonErrorCode::kKeyMustBeAString);
          }
        } else if (next == '}') {
          ++pos_;
          value = JsonValue(std::move(top.object));
          stack_.pop_back();
        } else if (next < 0) {
          return fail_peek(JsonErrorCode::kEofWhileParsingObject);
        } else {
          return fail_peek(JsonErrorCode::kExpectedObjectCommaOrEnd);
        }
      }
    }
  }
}

}  // namespace

std::expected<JsonValue, JsonError> parse_json(std::string_view text, const JsonReadOptions& options) {
  // A Reader serves one read, since `run` never resets the position or the stack. Strings and kept
  // numbers are copied out of `text`, not held as views into it.
  return Reader(text, options).run();
}

}  // namespace wkz
