/*
 * Pins the exact bytes that encode_msgpack and MsgpackWriter produce, compared as hex text with
 * one space between bytes. Most cases send a toy record through encode_msgpack and turn the result
 * into text, while the width and size-limit tests drive the writer directly. Some rows cut out
 * only the bytes that matter by character offset; n bytes take 3n - 1 characters, so a renamed or
 * reordered field shifts those cuts.
 */
#include "serde/msgpack_encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "hex.h"
#include "toy_records.h"

namespace wkz::serde {
namespace {

using test::from_hex;
using test::text_hex;
using test::to_hex;

template <class T>
std::string encoded_hex(const T& value) {
  auto bytes = encode_msgpack(value);
  // An encoding error becomes text with an "error: " prefix, so a row that expects a failure is
  // compared the same way as a row of bytes.
  if (!bytes) return "error: " + bytes.error().text;
  return to_hex(*bytes);
}

toy::Message message_of(toy::Content content) {
  toy::Message m;
  // Only the content differs from a default message, and content is the last field, so its bytes
  // end the encoded text.
  m.content = std::make_shared<const toy::Content>(std::move(content));
  return m;
}

toy::TokenIds ids(size_t n) {
  // Parentheses give n copies of 1, where braces would ask for a list of two elements.
  std::vector<uint32_t> v(n, 1);
  return ListSchema<toy::TokenIds>::from_vector(std::move(v));
}

struct ByteCase {
  const char* what;
  std::function<std::string()> encode;
  std::string hex;
};

TEST(MsgpackWriter, ExactBytes) {
  const std::string text_key = "A4 " + text_hex("text");
  // A string of up to 31 bytes has its length inside the header byte, so 31 gives A0 + 1F = BF; 32
  // needs D9 and a length byte, 256 needs DA and two. Map header and key take 6 bytes, so the cuts
  // of 20, 23 and 26 characters keep 7, 8 and 9 bytes.
  const ByteCase cases[] = {
      {"Text('hi')", [] { return encoded_hex(toy::Text{"hi"}); }, "81 A4 74 65 78 74 A2 68 69"},
      {"ModelEndSampling()", [] { return encoded_hex(toy::ModelEndSampling{}); }, "80"},
      {"content ModelEndSampling",
       [] {
         auto h = encoded_hex(message_of(toy::ModelEndSampling{}));
         // The tail is 19 bytes: the one-entry map header 81, the name header B0, 16 letters and
         // the empty map 80. They take 3 * 19 - 1 = 56 characters, hence the + 1.
         return h.substr(h.size() - 3 * 19 + 1);
       },
       "81 B0 " + text_hex("ModelEndSampling") + " 80"},
      {"31-byte text is fixstr", [] { return encoded_hex(toy::Text{std::string(31, 'a')}).substr(0, 20); },
       "81 " + text_key + " BF"},
      {"32-byte text is str8", [] { return encoded_hex(toy::Text{std::string(32, 'a')}).substr(0, 23); },
       "81 " + text_key + " D9 20"},
      {"256-byte text is str16", [] { return encoded_hex(toy::Text{std::string(256, 'a')}).substr(0, 26); },
       "81 " + text_key + " DA 01 00"},
      {"Author without a name", [] { return encoded_hex(toy::Author{}); },
       "82 A4 " + text_hex("kind") + " A4 " + text_hex("User") + " A4 " + text_hex("name") + " C0"},
      {"weight 1.0 stays f64", [] { return encoded_hex(toy::TrainingMetadata{1.0, false}).substr(24, 26); },
       "CB 3F F0 00 00 00 00 00 00"},
      {"NaN weight keeps its bits",
       [] {
         // Skips 24 characters, the 8 bytes of map header, key header and "weight", then keeps 9
         // bytes: CB and the eight of the double. The bits are compared because a NaN does not
         // equal itself as a number.
         return encoded_hex(toy::TrainingMetadata{std::numeric_limits<double>::quiet_NaN(), true}).substr(24, 26);
       },
       "CB 7F F8 00 00 00 00 00 00"},
      {"loss weight 0.1 is f32",
       [] {
         toy::TrainingExample e{{}, {0.1f}};
         auto h = encoded_hex(e);
         // The last 14 characters are 5 bytes, CA and a 32-bit float; widened to a double, the
         // weight would take 9 bytes.
         return h.substr(h.size() - 14);
       },
       "CA 3D CC CC CD"},
      {"message_id 2^32 is uint64",
       [] { return encoded_hex(toy::MessageMetadataProduct{uint64_t{1} << 32}).substr(36); },
       "CF 00 00 00 01 00 00 00 00"},
      {"15 ids: fixarray",
       [] { return encoded_hex(toy::EncodedTextTokenSpan{ids(15)}).substr(24, 2); }, "9F"},
      {"16 ids: array16",
       [] { return encoded_hex(toy::EncodedTextTokenSpan{ids(16)}).substr(24, 8); }, "DC 00 10"},
      {"empty list", [] { return encoded_hex(toy::MessageList{}); }, "81 A8 " + text_hex("messages") + " 90"},
      {"dmel blob as bin", [] { return encoded_hex(toy::DmelTokenSpan{toy::Tensor{{7, 8}}, 300}); },
       "82 A4 " + text_hex("dmel") + " C4 02 07 08 B2 " + text_hex("target_audio_token") + " CD 01 2C"},
      {"tensor failure", [] { return encoded_hex(toy::DmelTokenSpan{toy::Tensor{{}, true}, 0}); },
       "error: failed to serialize tensor: INTERNAL: mutex poisoned"},
      {"tensor failure inside a list",
       [] {
         // The padding span could be encoded, the poisoned tensor after it cannot: one bad element
         // turns the whole result into an error, with no partial bytes.
         toy::TrainingExample e{{toy::TokenSpan{toy::PaddingTokenSpan{2}}, toy::TokenSpan{toy::DmelTokenSpan{toy::Tensor{{}, true}, 0}}},
                                {}};
         return encoded_hex(e);
       },
       "error: failed to serialize tensor: INTERNAL: mutex poisoned"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.hex) << c.what;
}

TEST(MsgpackWriter, UnsignedWidths) {
  // The pairs sit on both sides of each width limit: 127 is the last one-byte value, 255 the last
  // with CC, 65535 the last with CD and 4294967295 the last with CE.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "00"},       {127, "7F"},          {128, "CC 80"},          {255, "CC FF"},
      {256, "CD 01 00"}, {65535, "CD FF FF"}, {65536, "CE 00 01 00 00"}, {4294967295u, "CE FF FF FF FF"},
      {4294967296u, "CF 00 00 00 01 00 00 00 00"},
  };
  for (auto [value, hex] : cases) {
    MsgpackWriter out;
    out.write_uint(value);
    EXPECT_EQ(to_hex(out.buffer()), hex) << value;
  }
}

// Bytes packed by the Python msgpack package (dicts in field order; the loss
// weights with use_single_float) for the same values.
TEST(MsgpackWriter, MatchesPythonMsgpack) {
  toy::Message m;
  m.author = {toy::AuthorKind::kTool, "search"};
  m.channel = "commentary";
  m.channel_enum = toy::MessageChannel::kCommentary;
  // 2^40 + 5 does not fit in 32 bits and so takes CF; 0.5 and 1.25 are exact in binary and show as
  // 3F E0 and 3F F4 followed by zeros.
  m.message_metadata = toy::MessageMetadata{toy::MessageMetadataProduct{(uint64_t{1} << 40) + 5},
                                            toy::TrainingMetadata{0.5, true}, "call_1", 1.25};
  // Unset optionals are written as C0 and the empty metadata list as 90, so the map still has its
  // six entries (86).
  m.content = std::make_shared<const toy::Content>(
      toy::InvokeTool{"get_weather", {{"city", "\"Paris\""}}, {}, std::nullopt, std::nullopt, false});
  EXPECT_EQ(encoded_hex(m),
            "85 A6 61 75 74 68 6F 72 82 A4 6B 69 6E 64 A4 54 6F 6F 6C A4 6E 61 6D 65 A6 73 65 61 72 63 68 A7 63 68 61 "
            "6E 6E 65 6C AA 63 6F 6D 6D 65 6E 74 61 72 79 AC 63 68 61 6E 6E 65 6C 5F 65 6E 75 6D AA 43 6F 6D 6D 65 6E "
            "74 61 72 79 B0 6D 65 73 73 61 67 65 5F 6D 65 74 61 64 61 74 61 84 B0 70 72 6F 64 75 63 74 5F 6D 65 74 61 "
            "64 61 74 61 81 AA 6D 65 73 73 61 67 65 5F 69 64 CF 00 00 01 00 00 00 00 05 B1 74 72 61 69 6E 69 6E 67 5F "
            "6D 65 74 61 64 61 74 61 82 A6 77 65 69 67 68 74 CB 3F E0 00 00 00 00 00 00 AC 69 73 5F 73 79 6E 74 68 65 "
            "74 69 63 C3 AC 74 6F 6F 6C 5F 63 61 6C 6C 5F 69 64 A6 63 61 6C 6C 5F 31 BA 74 6F 6F 6C 5F 63 61 6C 6C 5F "
            "64 75 72 61 74 69 6F 6E 5F 73 65 63 6F 6E 64 73 CB 3F F4 00 00 00 00 00 00 A7 63 6F 6E 74 65 6E 74 81 AA "
            "49 6E 76 6F 6B 65 54 6F 6F 6C 86 A4 6E 61 6D 65 AB 67 65 74 5F 77 65 61 74 68 65 72 A4 61 72 67 73 91 82 "
            "A4 6E 61 6D 65 A4 63 69 74 79 A5 76 61 6C 75 65 A7 22 50 61 72 69 73 22 A8 6D 65 74 61 64 61 74 61 90 AC "
            "74 6F 6F 6C 5F 63 61 6C 6C 5F 69 64 C0 A4 74 65 78 74 C0 AA 68 65 61 64 65 72 6C 65 73 73 C2");

  toy::TrainingExample e;
  // The three ids take three widths: 1 is 01, 200 is CC C8 and 70000 is CE 00 01 11 70.
  e.input_token_spans = {toy::TokenSpan{toy::EncodedTextTokenSpan{ListSchema<toy::TokenIds>::from_vector({1, 200, 70000})}},
                         toy::TokenSpan{toy::PaddingTokenSpan{3}},
                         toy::TokenSpan{toy::DmelTokenSpan{toy::Tensor{{1, 2}}, 9}}};
  e.per_token_loss_weight_unshifted = {0.0f, 1.0f, 0.1f};
  EXPECT_EQ(encoded_hex(e),
            "82 B1 69 6E 70 75 74 5F 74 6F 6B 65 6E 5F 73 70 61 6E 73 93 81 A4 73 70 61 6E 81 B4 45 6E 63 6F 64 65 64 "
            "54 65 78 74 54 6F 6B 65 6E 53 70 61 6E 81 A6 74 6F 6B 65 6E 73 93 01 CC C8 CE 00 01 11 70 81 A4 73 70 61 "
            "6E 81 B0 50 61 64 64 69 6E 67 54 6F 6B 65 6E 53 70 61 6E 81 AA 6E 75 6D 5F 74 6F 6B 65 6E 73 03 81 A4 73 "
            "70 61 6E 81 AD 44 6D 65 6C 54 6F 6B 65 6E 53 70 61 6E 82 A4 64 6D 65 6C C4 02 01 02 B2 74 61 72 67 65 74 "
            "5F 61 75 64 69 6F 5F 74 6F 6B 65 6E 09 BF 70 65 72 5F 74 6F 6B 65 6E 5F 6C 6F 73 73 5F 77 65 69 67 68 74 "
            "5F 75 6E 73 68 69 66 74 65 64 93 CA 00 00 00 00 CA 3F 80 00 00 CA 3D CC CC CD");

  // String headers count bytes, not characters: the first letter takes two bytes, which makes the
  // location 6 bytes long, hence A6.
  EXPECT_EQ(encoded_hex(toy::AudioPointer{"\xC3\xA9.wav", toy::AudioFormat::kFlac, 300, 16000}),
            "84 A8 6C 6F 63 61 74 69 6F 6E A6 C3 A9 2E 77 61 76 A6 66 6F 72 6D 61 74 A4 46 6C 61 63 AA 6E 75 6D 5F 66 "
            "72 61 6D 65 73 CD 01 2C AB 73 61 6D 70 6C 65 5F 72 61 74 65 CD 3E 80");
}

// No MessagePack header states a size above 2^32 - 1: such a value is refused
// before anything of it is written.
TEST(MsgpackWriter, RefusesSizesBeyondFourGiB) {
  const size_t too_big = size_t{1} << 32;
  MsgpackWriter out;
  EXPECT_EQ(out.write_array_header(too_big).error().text, "length 4294967296 does not fit a MessagePack array header");
  EXPECT_EQ(out.write_map_header(too_big).error().text, "length 4294967296 does not fit a MessagePack map header");
  const char byte = 'x';
  // Only the length is looked at before the refusal.
  EXPECT_EQ(out.write_str(std::string_view(&byte, too_big)).error().text,
            "length 4294967296 does not fit a MessagePack str header");
  EXPECT_EQ(out.write_bin(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&byte), too_big)).error().text,
            "length 4294967296 does not fit a MessagePack bin header");
  // Has to come before the next call, which does write to the buffer.
  EXPECT_TRUE(out.buffer().empty());
  EXPECT_TRUE(out.write_array_header(too_big - 1).has_value());
  // The header stands alone here: the writer accepts a count without the elements behind it.
  EXPECT_EQ(to_hex(out.buffer()), "DD FF FF FF FF");
}

}  // namespace
}  // namespace wkz::serde
