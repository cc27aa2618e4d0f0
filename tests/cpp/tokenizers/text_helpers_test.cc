// NFC, the special-token matcher, gzip vocabularies and the
// metadata reader.
#include <gtest/gtest.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "core/utf8.h"
#include "tokenizers/chat_tokenizer.h"
#include "tokenizers/gzip_text.h"
#include "tokenizers/metadata_json.h"
#include "tokenizers/nfc.h"
#include "tokenizers/special_matcher.h"

namespace wkz::tokenizers {
namespace {

TEST(NfcTest, ComposesAndAvoidsCopies) {
  std::string storage;
  const std::string ascii = "plain ascii";
  EXPECT_EQ(normalize_nfc(ascii, storage).data(), ascii.data());
  const std::string composed = "caf\xC3\xA9";
  EXPECT_EQ(normalize_nfc(composed, storage).data(), composed.data());
  EXPECT_EQ(normalize_nfc("cafe\xCC\x81", storage), "caf\xC3\xA9");
  EXPECT_EQ(normalize_nfc("\xE2\x84\xAB", storage), "\xC3\x85");  // Angstrom sign -> A with ring
  EXPECT_EQ(normalize_nfc("\xE1\x84\x80\xE1\x85\xA1", storage), "\xEA\xB0\x80");  // Hangul jamo -> syllable
  // Canonical reordering of combining marks.
  EXPECT_EQ(normalize_nfc("a\xCC\x81\xCC\xA3", storage), "\xE1\xBA\xA1\xCC\x81");
  // Ill-formed text is left as it is, whether or not the rest is in NFC.
  for (const std::string invalid : {"\xC3", "caf\xC3\xA9\xFF", "cafe\xCC\x81\xFF", "\xE2\x84\xAB\xC3"}) {
    EXPECT_EQ(normalize_nfc(invalid, storage), invalid);
  }
  // Long ASCII stretches around a character to compose.
  const std::string pad(37, 'x');
  EXPECT_EQ(normalize_nfc(pad + "e\xCC\x81" + pad, storage), pad + "\xC3\xA9" + pad);
}

// ICU's full normalisation; ill-formed text unchanged.
std::string full_nfc(const std::string& text) {
  if (!is_valid_utf8(text)) return text;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  nfc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  EXPECT_TRUE(U_SUCCESS(status));
  return out;
}

// A random text mixing code points that never affect NFC with every kind
// that does, next to each other and across ASCII stretches of either side of
// eight bytes, and now and then a stray byte.
std::string random_nfc_text(std::mt19937& rng) {
  static const uint32_t pool[] = {
      'a', 'e', 'A', ' ', 0xE9, 0x4E2D, 0xAC00, 0xAC01, 0x0416, 0x1F600, 0x10FFFF, 0xFFFF,  // stable
      0x0301, 0x0323, 0x0300, 0x0307, 0x0338, 0x05B7, 0x064B, 0x093C, 0x094D, 0x0E38, 0x0E48,  // combining marks
      0x05B0, 0x0650, 0x0E49, 0x0591,  // marks that compose with nothing, of several classes
      0x1100, 0x1161, 0x11A8, 0x0B3E, 0x0CD5, 0x3099, 0x309A, 0x304B, 0x0915, 0x0928, 0x0627, 0x0E01,  // compose
      0xF900, 0x212B, 0x2126, 0x0374, 0x0387, 0x0F73, 0x2ADC, 0x1D15E, 0x1D165, 0x110BA, 0x1109A,  // singletons, ...
  };
  std::string text;
  const int length = static_cast<int>(rng() % 10);
  for (int k = 0; k < length; ++k) {
    switch (rng() % 12) {
      case 0:
        text += static_cast<char>(0x80 + rng() % 0x80);  // a stray byte
        break;
      case 1:
        text += std::string(rng() % 20, 'x');
        break;
      default: {
        char bytes[4];
        int32_t size = 0;
        U8_APPEND_UNSAFE(bytes, size, pool[rng() % std::size(pool)]);
        text.append(bytes, static_cast<size_t>(size));
      }
    }
  }
  return text;
}

// The result equals ICU's full normalisation, and text already in NFC comes
// back as the caller's own bytes.
TEST(NfcTest, AgreesWithFullNormalisationOnMixedText) {
  std::mt19937 rng(17);
  std::string storage;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = random_nfc_text(rng);
    const std::string expected = full_nfc(text);
    const std::string_view got = normalize_nfc(text, storage);
    ASSERT_EQ(got, expected) << "round " << round;
    if (expected == text) {
      EXPECT_EQ(got.data(), text.data()) << "round " << round;
    }
  }
}

// A random text of runs of combining marks after a starter, short, of
// middling length and very long (thousands of marks, well past the pieces
// ICU is given at a time): marks of mixed classes, among characters whose
// decomposition holds marks, precomposed characters, and starters that
// compose with the character before them; now and then ASCII between runs,
// or a short ASCII run and a few marks repeated up to a thousand times
// (ASCII is the stable code point before marks that may compose); and a
// stray byte.
std::string random_mark_runs_text(std::mt19937& rng) {
  static const uint32_t starters[] = {'a', 'e', 'o', 'A', ' ', 0x0415, 0x03B1, 0x1100, 0x0B47, 0x0915, 0x304B,
                                      0x05D0, 0x0627, 0x1F600, 0x11099};
  static const uint32_t marks[] = {
      0x0301, 0x0300, 0x0308, 0x0342, 0x0316, 0x0323, 0x0327, 0x0328, 0x0334, 0x0338, 0x0345,  // 230, 220, 202, 1, 240
      0x031B, 0x0315, 0x1DCE, 0x0591, 0x05B0, 0x05B7, 0x064E, 0x0651, 0x093C, 0x094D, 0x3099,  // 216, 232, 214, ...
      0x309A, 0x0E38, 0x0E48, 0x0F71, 0x0F72, 0x0F74, 0x0F80, 0x1D165, 0x1D16E, 0x110BA,       // ..., astral marks
  };
  static const uint32_t holding_marks[] = {0x0344, 0x0340, 0x0341, 0x0343, 0x0F73, 0x0F75, 0x0F81, 0x1E69,
                                           0x01D8, 0x1FB7, 0x1D15F, 0x1D160, 0x0958, 0x1E08};
  static const uint32_t precomposed[] = {0xE9, 0xC5, 0x1EA1, 0x01D5, 0xF1, 0xAC00, 0xAC01, 0x212B, 0xF900, 0x2126, 0x0B4B};
  static const uint32_t compose_backward[] = {0x1161, 0x11A8, 0x0B3E, 0x0CD5, 0x0B57, 0x09BE};
  auto append = [&](std::string& text, uint32_t c) {
    char bytes[4];
    int32_t size = 0;
    U8_APPEND_UNSAFE(bytes, size, c);
    text.append(bytes, static_cast<size_t>(size));
  };
  auto pick = [&](const auto& pool) { return pool[rng() % std::size(pool)]; };
  std::string text;
  const int runs = 1 + static_cast<int>(rng() % 4);
  for (int run = 0; run < runs; ++run) {
    if (rng() % 4 == 0) text += std::string(rng() % 12, 'x');
    append(text, rng() % 4 == 0 ? pick(precomposed) : rng() % 5 == 0 ? pick(holding_marks) : pick(starters));
    const uint32_t kind = rng() % 10;
    const size_t length = kind < 4 ? rng() % 9 : kind < 7 ? 9 + rng() % 150 : 150 + rng() % 3000;
    // A long run keeps to a few marks, as a run of repeated marks does.
    std::vector<uint32_t> own(2 + rng() % 4);
    for (uint32_t& mark : own) mark = pick(marks);
    if (rng() % 4 == 0) {
      // The same few marks after the same short ASCII run, over and over.
      std::string period(1 + rng() % 6, 'x');
      for (const uint32_t mark : own) append(period, mark);
      for (size_t k = 0; k < length; k += own.size()) text += period;
      continue;
    }
    for (size_t k = 0; k < length; ++k) {
      const uint32_t r = rng() % 100;
      append(text, r < 88 ? own[rng() % own.size()] : r < 94 ? pick(holding_marks) : r < 97 ? pick(compose_backward)
                                                                                           : pick(precomposed));
    }
  }
  if (rng() % 16 == 0) text.insert(rng() % (text.size() + 1), 1, static_cast<char>(0x80 + rng() % 0x80));
  return text;
}

// Long runs of marks give ICU's normalization of the whole text, and text in
// NFC comes back as the caller's own bytes.
TEST(NfcTest, AgreesWithFullNormalisationOnLongRunsOfMarks) {
  std::mt19937 rng(31);
  std::string storage;
  size_t long_runs = 0, ill_formed = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string text = random_mark_runs_text(rng);
    const std::string expected = full_nfc(text);
    ASSERT_EQ(normalize_nfc(text, storage), expected) << "round " << round;
    ASSERT_EQ(normalize_nfc(expected, storage).data(), expected.data()) << "round " << round;
    long_runs += text.size() > 2000;
    ill_formed += !is_valid_utf8(text);
  }
  EXPECT_GT(long_runs, 100u);
  EXPECT_GT(ill_formed, 10u);
}

// The text is cut for ICU before stable code points: ICU has a boundary
// before each of them.
TEST(NfcTest, StableCodePointsAreBoundaries) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  const uint8_t* yes_class = nfc_yes_class_bmp();
  ASSERT_NE(yes_class, nullptr);
  for (UChar32 c = 0; c < 0x110000; ++c) {
    const bool stable = c < 0x10000 ? yes_class[c] == 0 : nfc_stable_supplementary(static_cast<uint32_t>(c));
    if (stable) {
      ASSERT_TRUE(nfc->hasBoundaryBefore(c)) << std::hex << c;
    }
  }
}

// The table of classes, code point by code point, against ICU's own
// properties: the combining class where the NFC quick check answers "yes",
// else kNfcNotYes.
TEST(NfcTest, TheClassTableIsIcusQuickCheckAndClass) {
  const uint8_t* yes_class = nfc_yes_class_bmp();
  ASSERT_NE(yes_class, nullptr);
  size_t marks = 0;
  for (UChar32 c = 0; c < 0x10000; ++c) {
    const bool yes = u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) == UNORM_YES;
    const uint8_t expected = yes ? static_cast<uint8_t>(u_getCombiningClass(c)) : kNfcNotYes;
    ASSERT_EQ(yes_class[c], expected) << std::hex << c;
    marks += yes && expected != 0;
  }
  EXPECT_GT(marks, 100u);
}

// The quick check by the table of classes (and, above the Basic
// Multilingual Plane, by the stable set), with the code points it cannot
// pass left to nfc_holds_around, tells NFC text exactly as ICU does.
TEST(NfcTest, QuickCheckWithStretchesAgreesWithFullNormalisation) {
  const uint8_t* yes_class = nfc_yes_class_bmp();
  ASSERT_NE(yes_class, nullptr);
  std::mt19937 rng(23);
  size_t stretched = 0, astral = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = random_nfc_text(rng);
    // Now and then a long run of marks that may compose, of which every one
    // is handed over.
    if (round % 50 == 0) {
      for (int k = 0; k < 300; ++k) text += "\u0301";
      text += round % 100 == 0 ? "\u0323" : "b";
    }
    if (!is_valid_utf8(text)) continue;
    // The sweep str_utf8 makes over a str.
    bool ordered = true;
    uint8_t last = 0;
    std::vector<uint32_t> not_yes;
    for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
      const int32_t at = i;
      UChar32 c;
      U8_NEXT_UNSAFE(text.data(), i, c);
      const uint8_t cc = c < 0x10000 ? yes_class[c] : nfc_stable_supplementary(static_cast<uint32_t>(c)) ? 0 : kNfcNotYes;
      astral += c >= 0x10000;
      if (cc == kNfcNotYes) {
        not_yes.push_back(static_cast<uint32_t>(at));
        last = 0;
        continue;
      }
      if (cc != 0 && last > cc) ordered = false;
      last = cc;
    }
    const bool in_nfc = full_nfc(text) == text;
    if (!ordered) {
      EXPECT_FALSE(in_nfc) << "round " << round;
      continue;
    }
    stretched += !not_yes.empty();
    EXPECT_EQ(nfc_holds_around(text, not_yes), in_nfc) << "round " << round;
  }
  EXPECT_GT(stretched, 1000u);
  EXPECT_GT(astral, 1000u);
}

// Whether NFC joins a text with the text written before it, against ICU's
// full normalisation of the two together and apart.
TEST(NfcTest, JoinedLengthIsWhereTextsNormalizeOtherwiseTogether) {
  struct Case {
    std::string before, after;
    size_t joined;
  };
  const Case cases[] = {
      {"<function=", "\u0338f>", 2},    // "=" and U+0338 compose into U+2260
      {"\"a\\n", "\u0301b\"", 2},      // an escape's letter and U+0301 into U+0144
      {"\n", "\u0301b", 0},             // a line feed composes with nothing
      {"\"", "\u0338", 0},
      {"x", "\u0301\u0302y", 0},        // no x with an acute is precomposed
      {"e", "\u0323\u0301y", 4},        // reordered, then composed: the stretch up to "y"
      {"a\u0301", "\u0323", 2},         // a reordering reaches back past the mark before it
      {"\u1100", "\u1161", 3},          // conjoining jamo into a syllable
      {"f", ">", 0},
      {"", "\u0301", 0},
      {"e", "", 0},
      {"e", "\xCC", 0},                 // ill-formed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nfc_joined_length(c.before, c.after), c.joined) << c.before << c.after;
  }
  EXPECT_TRUE(nfc_may_join_after("="));
  EXPECT_FALSE(nfc_may_join_after("\n"));
  EXPECT_FALSE(nfc_may_join_before(">"));
  EXPECT_TRUE(nfc_may_join_before("\u0338"));

  std::mt19937 rng(29);
  const std::string markup[] = {"=", "\\n", "\\u001f", "\"", ">", "\n", "<", "e", "A"};
  size_t joined = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string before = rng() % 2 ? markup[rng() % std::size(markup)] : random_nfc_text(rng);
    const std::string after = random_nfc_text(rng);
    if (!is_valid_utf8(before) || !is_valid_utf8(after)) continue;
    const bool differs = full_nfc(before + after) != full_nfc(before) + full_nfc(after);
    const size_t length = nfc_joined_length(before, after);
    ASSERT_EQ(length != 0, differs) << "round " << round;
    ASSERT_LE(length, after.size());
    if (length != 0) {
      EXPECT_TRUE(nfc_may_join_after(before) && nfc_may_join_before(after));
      EXPECT_EQ(full_nfc(before + after.substr(0, length)) + full_nfc(after.substr(length)),
                full_nfc(before + after));
    }
    joined += length != 0;
  }
  EXPECT_GT(joined, 300u);
}

TEST(SpecialMatcherTest, LeftmostLongest) {
  const std::string spellings[] = {"<a>", "<a>b", "xyz", "<b>"};
  auto matcher = SpecialMatcher::build(spellings);
  ASSERT_TRUE(matcher);
  auto m = matcher->find("..<a>bc", 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, 2u);
  EXPECT_EQ(m->end, 6u);
  m = matcher->find("<a>c<b>", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, 4u);
  EXPECT_FALSE(matcher->find("<a", 0));
  EXPECT_FALSE(matcher->find("", 0));
  EXPECT_EQ(bare_special_name("<||>"), "");
  EXPECT_EQ(bare_special_name("<|x|>"), "x");
  EXPECT_EQ(bare_special_name("<|>"), "<|>");
  EXPECT_EQ(bare_special_name("[MASK]"), "[MASK]");
}

std::string gzip_bytes(std::string_view data, bool with_name = false) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  gz_header header{};
  std::string name = "vocab.txt";
  if (with_name) {
    header.name = reinterpret_cast<Bytef*>(name.data());
    header.hcrc = 1;
    deflateSetHeader(&z, &header);
  }
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(GzipTextTest, RoundTripAndFailures) {
  const std::string text = "YQ== 0\nYg== 1\n\xC3\xA9";
  const std::string blob = gzip_bytes(text);
  EXPECT_EQ(gunzip_utf8(blob), text);
  EXPECT_EQ(gunzip_utf8(gzip_bytes(text, true)), text);
  EXPECT_EQ(gunzip_utf8(blob + "trailing bytes are not read"), text);

  struct Case {
    std::string blob;
    const char* message;
    CanonicalCode code;
  };
  std::string bad_crc = blob;
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_length = blob;
  bad_length[bad_length.size() - 4] ^= 1;
  std::string bad_magic = blob;
  bad_magic[1] = 0;
  std::string bad_deflate = blob;
  bad_deflate[10] = '\xFF';
  const Case cases[] = {
      {"", "invalid gzip header", CanonicalCode::kInvalidArgument},
      {bad_magic, "invalid gzip header", CanonicalCode::kInvalidArgument},
      {bad_crc, "corrupt gzip stream does not have a matching checksum", CanonicalCode::kInvalidArgument},
      {bad_length, "corrupt gzip stream does not have a matching length", CanonicalCode::kInvalidArgument},
      {bad_deflate, "corrupt deflate stream", CanonicalCode::kInvalidArgument},
      {blob.substr(0, blob.size() - 3), "unexpected end of file", CanonicalCode::kInternal},
      {blob.substr(0, 14), "unexpected end of file", CanonicalCode::kInternal},
      {gzip_bytes("\xC3(x"), "stream did not contain valid UTF-8", CanonicalCode::kInvalidArgument},
  };
  for (const auto& c : cases) {
    auto result = io_error_context(gunzip_utf8(c.blob), "decompressing embedded Qwen3.5 tiktoken ranks");
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().canonical(), c.code) << c.message;
    EXPECT_EQ(result.error().contexts()[0].message, "decompressing embedded Qwen3.5 tiktoken ranks");
  }
}

TEST(MetadataJsonTest, ReadsAndRefuses) {
  auto doc = parse_metadata_json(R"({"a":[1,"x\u00e9\ud83d\ude00",{"b":null}],"c":true} )");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->object().find("a")->array()[0].as_u64(), 1u);
  EXPECT_EQ(doc->object().find("a")->array()[1].string(), "x\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(*doc->object().find("c"), JsonValue(true));
  for (const char* bad : {"", "{", "{\"a\" 1}", "[1,]", "01", "\"\\ud800\"", "{} x", "\"a\x01\""}) {
    EXPECT_FALSE(parse_metadata_json(bad)) << bad;
  }
  EXPECT_EQ(parse_metadata_json("{\n  \"a\": x}").error(), "expected value at line 2 column 8");
  EXPECT_FALSE(json_u32(*parse_metadata_json("4294967296"), "id"));
  EXPECT_EQ(json_u32(*parse_metadata_json("4294967295"), "id"), 4294967295u);
  EXPECT_FALSE(json_u32(*parse_metadata_json("-1"), "id"));
}

TEST(TokenizerErrorTest, Texts) {
  EXPECT_EQ(TokenizerError::encoding_error("m").to_string(), "Encoding failed: m");
  EXPECT_EQ(TokenizerError::decoding_error("m").to_string(), "Decoding failed: m");
  EXPECT_EQ(TokenizerError::invalid_utf8().to_string(), "Invalid UTF-8");
  EXPECT_EQ(TokenizerError::decode_bytes_unsupported().to_string(), "Raw-byte decoding is not supported");
  EXPECT_EQ(TokenizerError::special_token_not_found("").to_string(), "Special token not found: ");
  EXPECT_EQ(TokenizerError::special_token_not_found(" X ").payload(), " X ");
}

}  // namespace
}  // namespace wkz::tokenizers
