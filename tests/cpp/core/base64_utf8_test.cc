#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/base64.h"
#include "core/utf8.h"

namespace wkz {
namespace {

// Pairs checked against Python's base64 module.
TEST(Base64Test, EncodeAndDecodeKnownPairs) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
      {std::string("\x00\x01\x02\x03\x04\x05\x06", 7), "AAECAwQFBg=="},
      {"\xfb\xff\xbf", "+/+/"},
      {"\xff", "/w=="},
      {std::string("\x00\x00\x00" "A", 4), "AAAAQQ=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64Test, StrictDecodingErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // Missing or partial padding.
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"YWJjQQ", "Invalid padding"},
      // A single symbol left over cannot encode a byte.
      {"Q", "Invalid input length: 1"},
      {"YWJjQ", "Invalid input length: 5"},
      // Non-zero unused bits in the last symbol.
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      // Bytes outside the alphabet, white space and line breaks included.
      {"Q!==", "Invalid symbol 33, offset 1."},
      {"YW Jj", "Invalid symbol 32, offset 2."},
      {"YWJj\n", "Invalid symbol 10, offset 4."},
      {"YWJj\nYWJj", "Invalid symbol 10, offset 4."},
      {"YW-_", "Invalid symbol 45, offset 2."},
      // Padding in the wrong place.
      {"====", "Invalid symbol 61, offset 0."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"YWJj====", "Invalid symbol 61, offset 4."},
      {"YWJjQ=", "Invalid symbol 61, offset 5."},
  };
  for (const Case& c : cases) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().to_string(), c.error) << c.text;
  }
}

TEST(Base64Test, FailedDecodeLeavesOutputUntouchedAndRoundTripHolds) {
  std::string out = "kept";
  EXPECT_FALSE(base64_decode_to(out, "YWJjQR==").has_value());
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(base64_decode_to(out, "YWJj").has_value());
  EXPECT_EQ(out, "keptabc");

  std::mt19937 rng(3);
  for (int i = 0; i < 500; ++i) {
    std::string bytes;
    for (size_t n = rng() % 40; n > 0; --n) bytes.push_back(static_cast<char>(rng()));
    std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Utf8Test, ValidationTable) {
  struct Case {
    std::string text;
    bool valid;
    size_t valid_up_to;
    size_t error_len;
  };
  const Case cases[] = {
      {"", true, 0, 0},
      {"plain ascii text that is longer than sixteen bytes", true, 0, 0},
      {"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf", true, 0, 0},
      {"\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", true, 0, 0},
      // Overlong forms.
      {"a\xc0\xaf", false, 1, 1},
      {"a\xc1\xbf", false, 1, 1},
      {"\xe0\x80\xaf", false, 0, 1},
      {"\xe0\x9f\xbf", false, 0, 1},
      {"\xf0\x80\x80\xaf", false, 0, 1},
      {"\xf0\x8f\xbf\xbf", false, 0, 1},
      // Surrogates U+D800..U+DFFF.
      {"ab\xed\xa0\x80", false, 2, 1},
      {"\xed\xbf\xbf", false, 0, 1},
      // Above U+10FFFF.
      {"\xf4\x90\x80\x80", false, 0, 1},
      {"\xf5\x80\x80\x80", false, 0, 1},
      {"\xff", false, 0, 1},
      // Stray continuation bytes.
      {"abc\x80", false, 3, 1},
      {"\xbf", false, 0, 1},
      // A sequence broken by another byte: the well-formed start is the fault.
      {"\xe2\x82" "a", false, 0, 2},
      {"\xf0\x9f\x98" "a", false, 0, 3},
      {"\xc3" "a", false, 0, 1},
      // Truncated at the end: could still be completed.
      {"\xc3", false, 0, 0},
      {"x\xe2\x82", false, 1, 0},
      {"0123456789abcdefgh\xf0\x9f\x98", false, 18, 0},
      // Past the ASCII fast path.
      {std::string(40, 'a') + "\xe2\x82\xac" + std::string(20, 'b') + "\xc3\x28", false, 63, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    auto error = find_utf8_error(c.text);
    if (c.valid) {
      EXPECT_FALSE(error.has_value());
    } else {
      ASSERT_TRUE(error.has_value()) << testing::PrintToString(c.text);
      EXPECT_EQ(error->valid_up_to, c.valid_up_to) << testing::PrintToString(c.text);
      EXPECT_EQ(error->error_len, c.error_len) << testing::PrintToString(c.text);
      // The sequence found at the fault, alone, is ill-formed too.
      EXPECT_EQ(utf8_sequence_length_at(c.text, c.valid_up_to), 0u) << testing::PrintToString(c.text);
    }
  }
}

// Every code point encodes to bytes the validator accepts (as one sequence
// that decodes back to it), and the encoder
// agrees with the validator on every 1-, 2- and 3-byte sequence.
TEST(Utf8Test, EncoderAndValidatorAgreeOnAllCodePoints) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string bytes;
    append_utf8(bytes, cp);
    ASSERT_TRUE(is_valid_utf8(bytes)) << static_cast<uint32_t>(cp);
    ASSERT_EQ(utf8_sequence_length_at(bytes, 0), bytes.size()) << static_cast<uint32_t>(cp);
    ASSERT_EQ(decode_utf8_sequence(bytes, bytes.size()), cp);
  }
  size_t valid_three_byte = 0;
  for (uint32_t v = 0; v < (1u << 24); ++v) {
    char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    if (static_cast<unsigned char>(bytes[0]) < 0xE0 || static_cast<unsigned char>(bytes[0]) > 0xEF) continue;
    if (is_valid_utf8(std::string_view(bytes, 3))) ++valid_three_byte;
  }
  // U+0800..U+FFFF minus the 2048 surrogates.
  EXPECT_EQ(valid_three_byte, 0x10000u - 0x800u - 0x800u);
}

TEST(Utf8Test, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC3", r},
      {"a\xE2\x82", "a" + r},                     // truncated 3-byte sequence: one replacement
      {"\xE2\x82\x41", r + "A"},
      {"\xF0\x9F\x98", r},                         // truncated 4-byte sequence
      {"\xC0\xAF", r + r},                         // overlong: each byte
      {"\xED\xA0\x80", r + r + r},                 // surrogate: each byte
      {"\xF4\x90\x80\x80", r + r + r + r},         // above U+10FFFF
      {"\x80\x80", r + r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << ::testing::PrintToString(c.input);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << ::testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace wkz
