/*
 * Checks the text that JSON values are written as, and that reading it back restores the value.
 * Fixed tables give the expected text for floats, strings, key order and integer limits.
 * ValueGenerator then builds random nested values, which go through the writer, parse_json and the
 * writer again. A last loop sends random finite doubles through text and compares their bits. The
 * random engines have fixed seeds.
 */
#include "core/json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/json/reader.h"

namespace wkz {
namespace {

// The writer appends to the string it is given, so each call starts from an empty one. The text is
// that of a bare number, with no container around it.
std::string compact_float(double value, const FloatTextLayout& layout = kCompactFloatLayout) {
  std::string out;
  write_compact_json(out, JsonValue(value), layout);
  return out;
}

// Expected texts computed by Python from repr() (the shortest round-trip
// digits) laid out by the two exponent rules.
TEST(JsonWriterTest, FloatLayoutsAgainstPythonShortestDigits) {
  // Each input is given as the bits of a double, so the test does not depend on how a compiler
  // reads decimal literals. The two layouts differ in the plus sign of a positive exponent, as in
  // 1e300 and 1e+300.
  struct Case {
    uint64_t bits;
    const char* compact;
    const char* signed_exponent;
  };
  // Neighbouring bit patterns mark where plain digits give way to an exponent. 4846369599423283200
  // is 1e16, while the pattern one below it is still written as 9999999999999998.0. At the small
  // end 4532020583610935537 is 0.00001, and one below it is 9.999999999999999e-6.
  const Case cases[] = {
      {4607182418800017408u, "1.0", "1.0"},
      {4602678819172646912u, "0.5", "0.5"},
      {9094988921128908188u, "1e300", "1e+300"},
      {9223372036854775808u, "-0.0", "-0.0"},
      {0u, "0.0", "0.0"},
      {4728057454355546112u, "123456789.125", "123456789.125"},
      {4636737291354636288u, "100.0", "100.0"},
      {4831355200913801216u, "1000000000000000.0", "1000000000000000.0"},
      {4846369599423283200u, "1e16", "1e+16"},
      {4848869599423283200u, "1.5e16", "1.5e+16"},
      {4517329193108106637u, "1e-6", "1e-6"},
      {4503757947935014418u, "1.234e-7", "1.234e-7"},
      {4562254508917369340u, "0.001", "0.001"},
      {4532020583610935537u, "0.00001", "0.00001"},
      {4547007122018943789u, "0.0001", "0.0001"},
      {4638387438405602509u, "123.45", "123.45"},
      {1u, "5e-324", "5e-324"},
      {9218868437227405311u, "1.7976931348623157e308", "1.7976931348623157e+308"},
      {4503599627370496u, "2.2250738585072014e-308", "2.2250738585072014e-308"},
      {4591870180066957722u, "0.1", "0.1"},
      {4599075939470750515u, "0.3", "0.3"},
      {4604180019048437077u, "0.6666666666666666", "0.6666666666666666"},
      {4845873199050653696u, "9007199254740992.0", "9007199254740992.0"},
      {4936209963552724370u, "1e22", "1e+22"},
      {4921056587992461136u, "1e21", "1e+21"},
      {4862596447618666293u, "1.2345678901234568e17", "1.2345678901234568e+17"},
      {4846369599423283199u, "9999999999999998.0", "9999999999999998.0"},
      {4532020583610935536u, "9.999999999999999e-6", "9.999999999999999e-6"},
      {13728134904377344886u, "-1.5e-7", "-1.5e-7"},
      {4614256656552045848u, "3.141592653589793", "3.141592653589793"},
      {4616583683022153318u, "4.35", "4.35"},
      {4950912855330343670u, "1e23", "1e+23"},
      {4542503522391573293u, "0.00005", "0.00005"},
      {17485029721327973432u, "-1.989032661366619e244", "-1.989032661366619e+244"},
      {890727360438182992u, "3.980498358697587e-249", "3.980498358697587e-249"},
      {15149836622520594227u, "-1.5432835417340557e88", "-1.5432835417340557e+88"},
      {10750541312280087032u, "-1.3701135617873088e-206", "-1.3701135617873088e-206"},
      {3960482443532127989u, "6.294675241195386e-44", "6.294675241195386e-44"},
      {4439448776366754703u, "6.387016158513563e-12", "6.387016158513563e-12"},
  };
  for (const Case& c : cases) {
    double value = std::bit_cast<double>(c.bits);
    EXPECT_EQ(compact_float(value), c.compact) << c.bits;
    EXPECT_EQ(compact_float(value, kSignedExponentFloatLayout), c.signed_exponent) << c.bits;
  }
}

TEST(JsonWriterTest, NonFiniteFloatsAreNull) {
  // JSON has no NaN or infinity, so a non-finite value comes back from text as null and not as a
  // float.
  EXPECT_EQ(compact_float(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(compact_float(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(compact_float(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriterTest, Float32UsesItsOwnShortestDigits) {
  std::string out;
  // A float argument needs only the digits that tell it from other floats. Widened to double, the
  // same number needs 0.10000000149011612, so a cast before the call changes the text.
  append_float_text(out, 0.1f, kSignedExponentFloatLayout);
  EXPECT_EQ(out, "0.1");
  out.clear();
  append_float_text(out, static_cast<double>(0.1f), kSignedExponentFloatLayout);
  EXPECT_EQ(out, "0.10000000149011612");
}

// Expected literals from Python's json.dumps(s, ensure_ascii=False).
TEST(JsonWriterTest, StringEscapesMatchPythonJson) {
  // The input is a std::string and not a C string because one case holds a NUL byte, which its
  // explicit length of 4 keeps.
  struct Case {
    std::string input;
    std::string expected;
  };
  // Control bytes below 0x20 are escaped, by a short form where there is one. The byte 0x7f, the
  // slash, U+2028 and other non-ASCII text pass through unchanged. Literals such as "\xa8" "b" are
  // split because a hex escape would otherwise take the b as another digit.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b", "\"a\xe2\x80\xa8" "b\""},
      {"</script>", R"("</script>")"},
  };
  for (const Case& c : cases) {
    std::string out;
    write_json_string(out, c.input);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(JsonWriterTest, CompactValuesAndKeyOrder) {
  JsonObject object;
  object.insert_or_assign("b", JsonValue(1));
  object.insert_or_assign("a", JsonValue("x"));
  EXPECT_EQ(to_compact_json(JsonValue(object)), R"({"b":1,"a":"x"})");

  // A std::map holds its keys sorted, so a comes out before b here, while the object above keeps
  // the order of insertion.
  std::map<std::string, JsonValue> sorted{{"b", JsonValue(1)}, {"a", JsonValue("x")}};
  EXPECT_EQ(map_to_compact_json(sorted), R"({"a":"x","b":1})");
  EXPECT_EQ(map_to_compact_json({}), "{}");
  // Byte order: upper case before lower case, a prefix before its extensions,
  // non-ASCII after ASCII.
  std::map<std::string, JsonValue> bytewise{
      {"\xc3\xa9", JsonValue(1)}, {"ab", JsonValue(2)}, {"a", JsonValue(3)}, {"Z", JsonValue(4)}};
  EXPECT_EQ(map_to_compact_json(bytewise), "{\"Z\":4,\"a\":3,\"ab\":2,\"\xc3\xa9\":1}");

  JsonArray array{JsonValue(1), JsonValue(2), JsonValue(3)};
  EXPECT_EQ(to_compact_json(JsonValue(array)), "[1,2,3]");
  EXPECT_EQ(to_compact_json(JsonValue(JsonArray{})), "[]");
  EXPECT_EQ(to_compact_json(JsonValue(JsonObject{})), "{}");
  // Covers both ends of the 64-bit integers, which a double could not hold exactly, and a NaN
  // inside an array, which becomes null without spoiling the rest.
  JsonArray scalars{JsonValue(), JsonValue(true), JsonValue(false), JsonValue(-7), JsonValue(UINT64_MAX),
                    JsonValue(INT64_MIN), JsonValue(std::numeric_limits<double>::quiet_NaN())};
  EXPECT_EQ(to_compact_json(JsonValue(scalars)),
            "[null,true,false,-7,18446744073709551615,-9223372036854775808,null]");
}

// A small generator of JSON values: every kind, awkward strings and floats.
class ValueGenerator {
 public:
  explicit ValueGenerator(uint32_t seed) : rng_(seed) {}

  JsonValue value(int depth) {
    // At depth 0 only picks 0 to 6 can occur, and these are scalars, so the recursion ends.
    // value(4) therefore nests at most four containers.
    int pick = static_cast<int>(rng_() % (depth > 0 ? 9 : 7));
    switch (pick) {
      case 0:
        return JsonValue();
      case 1:
        return JsonValue(rng_() % 2 == 0);
      case 2:
        // The shift is on an unsigned 64-bit number, so bits pushed past the top are dropped
        // without undefined behaviour.
        return JsonValue(static_cast<uint64_t>(rng_()) << (rng_() % 40));
      case 3:
        // The trailing -1 keeps zero out: the range is -1 down to -1000000000, so the value is
        // negative and has the kInt form.
        return JsonValue(-static_cast<int64_t>(rng_() % 1000000000) - 1);
      case 4:
        return JsonValue(float_value());
      case 5:
      case 6:
        return JsonValue(text());
      case 7: {
        JsonArray array;
        for (size_t n = rng_() % 5; n > 0; --n) array.push_back(value(depth - 1));
        return JsonValue(std::move(array));
      }
      default: {
        JsonObject object;
        // A repeated text() replaces the earlier value, so the object can end up with fewer than n
        // members but has no repeated keys.
        for (size_t n = rng_() % 5; n > 0; --n) object.insert_or_assign(text(), value(depth - 1));
        return JsonValue(std::move(object));
      }
    }
  }

 private:
  double float_value() {
    double d;
    // NaN and infinity are drawn again because they are written as null and would not compare
    // equal after reading.
    do {
      d = std::bit_cast<double>(rng_());
    } while (!std::isfinite(d));
    switch (rng_() % 3) {
      case 0:
        return d;
      case 1:
        // Dividing by a power of two is exact here, which gives numbers with short binary
        // fractions. The default branch gives exact powers of two from 2^-100 to 2^99.
        return static_cast<double>(static_cast<int32_t>(rng_())) / 1024.0;
      default:
        return std::ldexp(1.0, static_cast<int>(rng_() % 200) - 100);
    }
  }

  std::string text() {
    static const char* pieces[] = {"a", "\"", "\\", "/", "\n", "\t", "<nul>", "\x1f", "\x7f",
                                   "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", ",", ":", " ", "key"};
    std::string s;
    for (size_t n = rng_() % 6; n > 0; --n) {
      size_t i = rng_() % (sizeof pieces / sizeof pieces[0]);
      // Entry 6 is only a marker: a NUL would end a C string, so the byte is pushed by itself.
      // Moving entries in the table means changing this index.
      if (i == 6) {
        s.push_back('\0');
      } else {
        s += pieces[i];
      }
    }
    return s;
  }

  std::mt19937_64 rng_;
};

TEST(JsonWriterTest, ReadingWrittenTextGivesTheSameValue) {
  ValueGenerator generator(20261212);
  for (int i = 0; i < 2000; ++i) {
    JsonValue value = generator.value(4);
    std::string text = to_compact_json(value);
    auto back = parse_json(text);
    ASSERT_TRUE(back.has_value()) << text << " : " << back.error().to_string();
    EXPECT_EQ(*back, value) << text;
    // Same text again: member order, number forms and float digits survive.
    EXPECT_EQ(to_compact_json(*back), text);
    // The signed layout changes the text of floats, so it is the value that is compared here and
    // not the text.
    std::string signed_text;
    write_compact_json(signed_text, value, kSignedExponentFloatLayout);
    auto signed_back = parse_json(signed_text);
    ASSERT_TRUE(signed_back.has_value()) << signed_text;
    EXPECT_EQ(*signed_back, value) << signed_text;
  }
}

TEST(JsonWriterTest, EveryFiniteFloatReadsBackBitForBit) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 100000; ++i) {
    double value = std::bit_cast<double>(rng());
    if (!std::isfinite(value)) continue;
    std::string text = compact_float(value);
    auto back = parse_json(text);
    ASSERT_TRUE(back.has_value()) << text;
    // A whole number such as 1e22 must keep a point or an exponent in its text, or it would not
    // read back as a float.
    ASSERT_TRUE(back->is_float()) << text;
    // Comparing bits tells -0.0 from 0.0, which == on doubles would treat as equal.
    ASSERT_EQ(std::bit_cast<uint64_t>(back->float_value()), std::bit_cast<uint64_t>(value)) << text;
  }
}

}  // namespace
}  // namespace wkz
