// A layer that keeps descriptor traits of its own (same member names as
// serde's) plugs them in with constrained partial specialisations, and its
// helper functions of the same names as serde's do not disturb the codecs.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "hex.h"
#include "serde/codecs.h"

namespace foreign {

template <class T>
struct RecordSchema;
template <class U>
struct UnionSchema;
// True once a RecordSchema<T> specialisation with fields exists. For other types the primary
// template stays undefined, which makes the concept false instead of causing an error.
template <class T>
concept Record = requires { RecordSchema<T>::fields; };
template <class U>
concept DataEnum = requires { UnionSchema<U>::variants; };

template <class R, class V>
struct Field {
  using value_type = V;
  std::string_view name;
  // A pointer to member lets a schema list its fields as data, so generic code can read and write
  // them without knowing the record.
  V R::*member;
  const V& get(const R& r) const { return r.*member; }
  void set(R& r, V v) const { r.*member = std::move(v); }
};

struct Note {
  std::string text;
};
struct Empty {};
using Part = std::variant<Note, Empty>;
struct Holder {
  Part part;
};

// Same names as serde's helpers: found by argument-dependent lookup, never
// chosen by the codecs.
template <class U>
std::string_view union_variant_name(const U&) {
  return "wrong";
}
template <class T>
void append_debug_text(std::string& out, const T&) {
  out += "wrong";
}

template <>
struct RecordSchema<Note> {
  static constexpr std::string_view name = "Note";
  static constexpr auto fields = std::make_tuple(Field<Note, std::string>{"text", &Note::text});
};
template <>
struct RecordSchema<Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr auto fields = std::tuple<>{};
};
template <>
struct RecordSchema<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::make_tuple(Field<Holder, Part>{"part", &Holder::part});
  // Supplies the fields that are absent on decoding: an empty map gives a Holder whose part is
  // Empty.
  static Holder default_value() { return {Empty{}}; }
};
template <>
struct UnionSchema<Part> {
  static constexpr std::string_view name = "Part";
  // The names follow the order of the alternatives in Part.
  static constexpr std::array<std::string_view, 2> variants = {"Note", "Empty"};
};

}  // namespace foreign

namespace wkz::serde {
// Inherits the foreign traits, so a type described there needs nothing more here. The constraint
// is also what makes this more specialised than the primary template, without which it would not
// compile.
template <class T>
  requires foreign::Record<T>
struct RecordSchema<T> : foreign::RecordSchema<T> {};
template <class U>
  requires foreign::DataEnum<U>
struct UnionSchema<U> : foreign::UnionSchema<U> {};

namespace {

TEST(SerdeBridge, ForeignTraitsDriveEveryCodec) {
  foreign::Holder holder{foreign::Note{"hi"}};
  auto bytes = encode_msgpack(holder);
  ASSERT_TRUE(bytes.has_value());
  // 81 is a map with one entry and A4 a string of four bytes, so the nesting reads part, then the
  // alternative's name, then text; A2 68 69 is "hi".
  EXPECT_EQ(test::to_hex(*bytes), "81 A4 " + test::text_hex("part") + " 81 A4 " + test::text_hex("Note") +
                                      " 81 A4 " + test::text_hex("text") + " A2 68 69");
  EXPECT_EQ(debug_text(holder), R"(Holder { part: Note(Note { text: "hi" }) })");
  EXPECT_EQ(*write_json_state(holder), R"({"part":{"Note":{"text":"hi"}}})");
  EXPECT_EQ(debug_text(*decode_msgpack<foreign::Holder>(*bytes)), debug_text(holder));
  EXPECT_EQ(debug_text(*decode_msgpack<foreign::Holder>(test::from_hex("80"))), "Holder { part: Empty(Empty) }");
  // A record may also arrive as an array with its values in field order.
  EXPECT_EQ(debug_text(*read_json_state<foreign::Holder>(R"({"part":{"Note":["x"]}})")),
            R"(Holder { part: Note(Note { text: "x" }) })");
}

}  // namespace
}  // namespace wkz::serde
