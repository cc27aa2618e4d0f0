/*
 * Checks the JSON state writer and reader by exact text. Values go through write_json_state and
 * are compared as JSON; JSON goes through a reader and is compared as debug text, or as the
 * error's text when the read fails. There are two ways in: read_json_state_value takes an already
 * parsed value and is lenient about missing keys, unknown keys and array forms, while
 * read_json_state takes text and also insists on a top-level object with exactly the record's
 * keys. The last tests cover the nesting limit and what survives a write followed by a read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/json/reader.h"
#include "serde/debug_text.h"
#include "serde/json_state_reader.h"
#include "serde/json_state_writer.h"
#include "toy_records.h"

namespace wkz::serde {
namespace {

// Folds the writer's result into one string, so success and failure can be compared alike; the
// prefix keeps an error apart from JSON text.
template <class T>
std::string written(const T& value) {
  auto text = write_json_state(value);
  return text ? *text : "error: " + text.error().text;
}

// The debug text of the value read from one JSON value, or the error text.
template <class T>
std::string read_from(const std::string& json) {
  auto parsed = parse_json(json);
  // Malformed JSON in a test row gets a prefix of its own, so it is not mistaken for an error from
  // the reader under test.
  if (!parsed) return "bad test JSON: " + parsed.error().to_string();
  // The value reader has no check of the top-level key set, so rows may leave fields out and see
  // their defaults.
  auto value = read_json_state_value<T>(*parsed);
  return value ? debug_text(*value) : value.error().text;
}

// Content is held through a shared pointer to const, so it is moved into an allocation of its own;
// the other fields keep the defaults that the expected texts spell out.
toy::Message message_of(toy::Content content) {
  toy::Message m;
  m.content = std::make_shared<const toy::Content>(std::move(content));
  return m;
}

TEST(JsonStateWriter, ExactText) {
  EXPECT_EQ(written(toy::Text{"hi"}), R"({"text":"hi"})");
  EXPECT_EQ(written(toy::Text{"\t\"\x01/\xC3\xA9\\\x7F"}), "{\"text\":\"\\t\\\"\\u0001/\xC3\xA9\\\\\x7F\"}");
  EXPECT_EQ(written(toy::Author{}), R"({"kind":"User","name":null})");
  // A record without fields is still an object. Writing null instead would not read back, because
  // the reader refuses null for this record.
  EXPECT_EQ(written(toy::ModelEndSampling{}), "{}");
  EXPECT_EQ(written(toy::MessageList{}), R"({"messages":[]})");
  EXPECT_EQ(written(message_of(toy::ModelEndSampling{})),
            R"({"author":{"kind":"User","name":null},"channel":"","channel_enum":null,"message_metadata":null,)"
            R"("content":{"ModelEndSampling":{}}})");
  EXPECT_EQ(written(toy::DmelTokenSpan{toy::Tensor{{7, 255, 0}}, 4}), R"({"dmel":[7,255,0],"target_audio_token":4})");
  // The flag in this toy tensor makes its encoding fail, and the writer then returns the error in
  // place of any text.
  EXPECT_EQ(written(toy::DmelTokenSpan{toy::Tensor{{}, true}, 4}),
            "error: failed to serialize tensor: INTERNAL: mutex poisoned");
  // This is 2^64 - 1. A detour through double would round it to 18446744073709551616, so the last
  // digit shows that integers stay integers.
  EXPECT_EQ(written(toy::MessageMetadataProduct{18446744073709551615u}), R"({"message_id":18446744073709551615})");
}

// The switch to an exponent depends on the width of the type. A double still prints 1e15 in digits
// and turns to 1e+16 at the next power, while a float already turns at 1e13. At the small end the
// double 0.000001 prints as 1e-6, but the float prints as 0.000001 and turns at 1e-7.
TEST(JsonStateWriter, FloatLayouts) {
  const std::pair<double, const char*> f64[] = {
      {1.0, "1.0"},       {1e16, "1e+16"},   {0.00001, "0.00001"},  {0.000001, "1e-6"},
      {-0.0, "-0.0"},     {0.1, "0.1"},      {123456.5, "123456.5"}, {1e15, "1000000000000000.0"},
      {2.5e-7, "2.5e-7"}, {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (auto [value, text] : f64) {
    EXPECT_EQ(written(toy::TrainingMetadata{value, false}), std::string(R"({"weight":)") + text + R"(,"is_synthetic":false})")
        << text;
  }
  // Digits are chosen for float precision: 0.1f must print as 0.1, whereas widening it to double
  // first would give 0.10000000149011612.
  const std::pair<float, const char*> f32[] = {
      {0.1f, "0.1"}, {0.000001f, "0.000001"}, {1e-7f, "1e-7"}, {1e12f, "1000000000000.0"}, {1e13f, "1e+13"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (auto [value, text] : f32) {
    EXPECT_EQ(written(toy::TrainingExample{{}, {value}}),
              std::string(R"({"input_token_spans":[],"per_token_loss_weight_unshifted":[)") + text + "]}")
        << text;
  }
}

// One row of the reader table. The reader is a std::function, so rows for different record types
// fit in one array; the label only shows up in failure output.
struct Case {
  const char* what;
  std::function<std::string(const std::string&)> read;
  std::string json;
  std::string expected;
};

// A record may come as an object, where missing keys take defaults and unknown ones are skipped,
// or as an array in field order that may stop early. Surplus elements are refused only after the
// known fields have been read: [1,"b"] for a one-field record reports the integer 1, not the
// length 2.
TEST(JsonStateReader, LeniencyAndErrors) {
  const auto text = read_from<toy::Text>;
  const auto end = read_from<toy::ModelEndSampling>;
  const auto author = read_from<toy::Author>;
  const auto audio = read_from<toy::AudioPointer>;
  const auto message = read_from<toy::Message>;
  const auto padding = read_from<toy::PaddingTokenSpan>;
  const auto training = read_from<toy::TrainingMetadata>;
  const auto dmel = read_from<toy::DmelTokenSpan>;
  const auto arg = read_from<toy::ToolArg>;
  const auto example = read_from<toy::TrainingExample>;
  const auto metadata = read_from<toy::MessageMetadata>;
  const auto token_span = read_from<toy::TokenSpan>;
  const auto streaming = read_from<toy::StreamingContent>;
  const std::string hi = "Text { text: \"hi\" }";
  const std::string empty_text = "Text { text: \"\" }";
  auto with_format = [](const char* f) {
    return std::string("AudioPointer { location: \"\", format: ") + f + ", num_frames: 0, sample_rate: 0 }";
  };
  auto with_content = [](const std::string& c) {
    return "Message { author: Author { kind: User, name: None }, channel: \"\", channel_enum: None, "
           "message_metadata: None, content: " + c + " }";
  };
  // A plain enumeration such as the audio format is read from a bare name or from a one-key object
  // whose value is null. The content union needs the one-key object with a payload, so a bare
  // "Text" is refused though the name is known, and an unknown bare name gets the unknown-variant
  // error instead. Names match by case. For u32, -1 and 4294967296 are invalid values, but 2.0 is
  // an invalid type even though it is integral.
  const Case cases[] = {
      {"object", text, R"({"text":"hi"})", hi},
      {"empty object", text, "{}", empty_text},
      {"empty array", text, "[]", empty_text},
      {"array form", text, R"(["hi"])", hi},
      {"unknown keys skipped", text, R"({"x":[1,{"y":null}],"text":"hi"})", hi},
      {"array too long", text, R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {"field error before length error", text, R"([1,"b"])", "invalid type: integer `1`, expected a string"},
      {"null record", text, "null", "invalid type: null, expected struct Text"},
      {"string record", text, R"("hi")", "invalid type: string \"hi\", expected struct Text"},
      {"number as text", text, R"({"text":1})", "invalid type: integer `1`, expected a string"},
      {"float as text", text, R"({"text":-2.5})", "invalid type: floating point `-2.5`, expected a string"},
      {"large float never in exponent form", text, R"({"text":1e23})",
       "invalid type: floating point `100000000000000000000000.0`, expected a string"},
      {"small float never in exponent form", text, R"({"text":1.5e-7})",
       "invalid type: floating point `0.00000015`, expected a string"},
      {"bool as text", text, R"({"text":true})", "invalid type: boolean `true`, expected a string"},
      {"end marker ignores keys", end, R"({"a":1})", "ModelEndSampling"},
      {"end marker array must be empty", end, "[1]", "invalid length 1, expected fewer elements in array"},
      {"end marker from null", end, "null", "invalid type: null, expected struct ModelEndSampling"},
      {"author array", author, R"(["Model"])", "Author { kind: Model, name: None }"},
      {"author array too long", author, R"(["Model","bob",3])", "invalid length 3, expected fewer elements in array"},
      {"author extra key", author, R"({"kind":"Model","extra":[1]})", "Author { kind: Model, name: None }"},
      {"enum case matters", author, R"({"kind":"model"})",
       "unknown variant `model`, expected one of `User`, `Model`, `Tool`, `System`"},
      {"enum from one-key object", audio, R"({"format":{"Mel":null}})", with_format("Mel")},
      {"enum object value not null", audio, R"({"format":{"Mel":1}})", "invalid type: integer `1`, expected unit"},
      {"enum empty object", audio, R"({"format":{}})", "invalid value: map, expected map with a single key"},
      {"enum two keys", audio, R"({"format":{"Wav":null,"Mel":null}})",
       "invalid value: map, expected map with a single key"},
      {"enum unknown key", audio, R"({"format":{"Ogg":null}})",
       "unknown variant `Ogg`, expected one of `Wav`, `Mp3`, `Flac`, `Dmel`, `Mel`"},
      {"enum from number", audio, R"({"format":3})", "invalid type: integer `3`, expected string or map"},
      {"content bare name", message, R"({"content":"Text"})", "invalid type: unit variant, expected newtype variant"},
      {"content unknown bare name", message, R"({"content":"Nope"})",
       "unknown variant `Nope`, expected one of `Text`, `AudioPointer`, `ModelEndSampling`, `Thinking`, "
       "`InvokeTool`, `ThinkingEffort`"},
      {"content end marker", message, R"({"content":{"ModelEndSampling":{}}})",
       with_content("ModelEndSampling(ModelEndSampling)")},
      {"content end marker from null", message, R"({"content":{"ModelEndSampling":null}})",
       "invalid type: null, expected struct ModelEndSampling"},
      {"content payload as array", message, R"({"content":{"Text":["hi"]}})", with_content("Text(" + hi + ")")},
      {"content from number", message, R"({"content":7})", "invalid type: integer `7`, expected string or map"},
      {"content absent", message, R"({"channel":"c"})",
       "Message { author: Author { kind: User, name: None }, channel: \"c\", channel_enum: None, message_metadata: "
       "None, content: ModelEndSampling(ModelEndSampling) }"},
      {"two-variant union", streaming, R"({"content":{"Image":{}}})",
       "unknown variant `Image`, expected `Text` or `Thinking`"},
      {"span default is padding", token_span, "{}",
       "TokenSpan { span: PaddingTokenSpan(PaddingTokenSpan { num_tokens: 0 }) }"},
      {"u32 max", padding, R"({"num_tokens":4294967295})", "PaddingTokenSpan { num_tokens: 4294967295 }"},
      {"u32 negative", padding, R"({"num_tokens":-1})", "invalid value: integer `-1`, expected u32"},
      {"u32 too big", padding, R"({"num_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"u32 from integral float", padding, R"({"num_tokens":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {"u32 from string", padding, R"({"num_tokens":"2"})", "invalid type: string \"2\", expected u32"},
      {"f64 from integer", training, R"({"weight":3})", "TrainingMetadata { weight: 3.0, is_synthetic: false }"},
      {"f64 from null reads NaN", training, R"({"weight":null})", "TrainingMetadata { weight: NaN, is_synthetic: false }"},
      {"f64 from string", training, R"({"weight":"1"})", "invalid type: string \"1\", expected f64"},
      // null is how an absent optional is written, so it cannot also mean NaN.
      {"optional f64 from null is absent", metadata, R"({"tool_call_duration_seconds":null})",
       "MessageMetadata { product_metadata: None, training_metadata: None, tool_call_id: None, "
       "tool_call_duration_seconds: None }"},
      {"nested optional record as array", metadata, R"({"training_metadata":[0.5]})",
       "MessageMetadata { product_metadata: None, training_metadata: Some(TrainingMetadata { weight: 0.5, "
       "is_synthetic: false }), tool_call_id: None, tool_call_duration_seconds: None }"},
      {"f32 null reads NaN, huge reads inf", example, R"({"per_token_loss_weight_unshifted":[null,1e39,-1e39,0.1]})",
       "TrainingExample { input_token_spans: [], per_token_loss_weight_unshifted: [NaN, inf, -inf, 0.1] }"},
      {"list from object", example, R"({"input_token_spans":{}})", "invalid type: map, expected a sequence"},
      {"JSON text stays a string", arg, R"({"value":{}})", "invalid type: map, expected a string"},
      {"dmel bytes", dmel, R"({"dmel":[1,255]})",
       "DmelTokenSpan { dmel: ConcurrentTensor(<shared tensor>), target_audio_token: 0 }"},
      {"dmel from string", dmel, R"({"dmel":"AQI="})", "invalid type: string \"AQI=\", expected a byte array"},
      {"dmel byte too big", dmel, R"({"dmel":[256]})", "invalid value: integer `256`, expected u8"},
      {"dmel byte negative", dmel, R"({"dmel":[-1]})", "invalid value: integer `-1`, expected u8"},
      {"dmel byte float", dmel, R"({"dmel":[1.0]})", "invalid type: floating point `1.0`, expected u8"},
      {"dmel that does not decode", dmel, R"({"dmel":[255]})",
       "failed to deserialize tensor: INVALID_ARGUMENT: bad tensor"},
  };
  // Float fields are looser than integer fields: 3 reads as 3.0, null as NaN, and 1e39, beyond the
  // float range, as inf. The label and the JSON are printed on failure because the rows share this
  // one assertion.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.what << ": " << c.json;
}

// Like read_from, but read_json_state parses the text itself, so parse errors also arrive as the
// reader's error.
template <class R>
std::string state_of(const std::string& text) {
  auto value = read_json_state<R>(text);
  return value ? debug_text(*value) : value.error().text;
}

// At the top level the key set must match exactly. {"kind":"User"} would pass the value reader
// with name defaulted, but here the absent name is an error; the order of the keys does not
// matter.
TEST(JsonState, HookChecks) {
  EXPECT_EQ(state_of<toy::Text>(R"({"text":"hi"})"), "Text { text: \"hi\" }");
  EXPECT_EQ(state_of<toy::Text>("[]"), "Expected a JSON object");
  EXPECT_EQ(state_of<toy::Text>(R"({"text":"a","x":1})"), R"(Expected keys ["text"], got ["text", "x"])");
  EXPECT_EQ(state_of<toy::Author>(R"({"kind":"User"})"), R"(Expected keys ["kind", "name"], got ["kind"])");
  EXPECT_EQ(state_of<toy::Author>(R"({"name":null,"kind":"Tool"})"), "Author { kind: Tool, name: None }");
  EXPECT_EQ(state_of<toy::ModelEndSampling>("{}"), "ModelEndSampling");
  // The keys found are listed in sorted order, not input order: the newline key comes second in
  // the text but first in the message, where it is shown escaped.
  EXPECT_EQ(state_of<toy::Text>("{\"text\":\"a\",\"\\n\":1}"), R"(Expected keys ["text"], got ["\n", "text"])");
  EXPECT_EQ(state_of<toy::Text>("nope"), parse_json("nope").error().to_string());
  // Text after a complete object is a parse error, unlike the MessagePack reader, which ignores
  // trailing bytes.
  EXPECT_EQ(state_of<toy::Text>(R"({"text":"hi"} x)"), parse_json(R"({"text":"hi"} x)").error().to_string());
  // A state is read whole before anything is stored: the first bad field in
  // declared order fails the read and no record comes back.
  EXPECT_EQ(state_of<toy::MessageMetadata>(R"({"product_metadata":null,"training_metadata":null,)"
                                           R"("tool_call_id":"x","tool_call_duration_seconds":"slow"})"),
            "invalid type: string \"slow\", expected f64");
}

// The state parser has the MessagePack reader's depth budget: the object and
// 1022 arrays parse; one more level fails with the parser's error, and much
// deeper input fails the same way without exhausting the stack.
TEST(JsonState, DepthLimit) {
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // One object plus 1022 arrays makes 1023 levels. The type error is the proof that parsing
  // succeeded, since it can arise only once the parsed value is read as a Text.
  EXPECT_EQ(state_of<toy::Text>(R"({"text":)" + nested(1022) + "}"), "invalid type: sequence, expected a string");
  std::string too_deep = state_of<toy::Text>(R"({"text":)" + nested(1023) + "}");
  EXPECT_EQ(too_deep.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << too_deep;
  std::string far_too_deep = state_of<toy::Text>(R"({"text":)" + nested(200000) + "}");
  EXPECT_EQ(far_too_deep.rfind("recursion limit exceeded", 0), 0u);
}

TEST(JsonState, RoundTrips) {
  toy::Message m;
  m.author = {toy::AuthorKind::kTool, "t\"o\\ol\x01"};
  m.channel = "\xF0\x9F\x98\x80";
  m.channel_enum = toy::MessageChannel::kFinal;
  // 2^63 is one more than the largest signed 64-bit integer, so a detour through a signed type
  // would change it.
  m.message_metadata = toy::MessageMetadata{toy::MessageMetadataProduct{uint64_t{1} << 63},
                                            toy::TrainingMetadata{1e-300, false}, "id", 0.1};
  m.content = std::make_shared<const toy::Content>(toy::AudioPointer{"a.wav", toy::AudioFormat::kMel, 1, 2});
  // Python's json.dumps(separators=(',', ':'), ensure_ascii=False) of the same value.
  EXPECT_EQ(written(toy::MessageList{{m}}),
            R"({"messages":[{"author":{"kind":"Tool","name":"t\"o\\ol\u0001"},"channel":")"
            "\xF0\x9F\x98\x80"
            R"(","channel_enum":"Final","message_metadata":{"product_metadata":{"message_id":9223372036854775808},)"
            R"("training_metadata":{"weight":1e-300,"is_synthetic":false},"tool_call_id":"id",)"
            R"("tool_call_duration_seconds":0.1},"content":{"AudioPointer":{"location":"a.wav","format":"Mel",)"
            R"("num_frames":1,"sample_rate":2}}}]})");
  toy::MessageList list{{m, toy::Message{}}};
  auto text = write_json_state(list);
  ASSERT_TRUE(text.has_value());
  auto back = read_json_state<toy::MessageList>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  // The reader builds content objects of its own, so this equality has to compare what the content
  // pointers refer to, not the pointers.
  EXPECT_EQ(*back, list);

  // Non-finite floats are written as null and read back as NaN.
  auto nan_state = write_json_state(toy::TrainingMetadata{std::numeric_limits<double>::infinity(), true});
  ASSERT_TRUE(nan_state.has_value());
  EXPECT_EQ(*nan_state, R"({"weight":null,"is_synthetic":true})");
  auto nan_back = read_json_state<toy::TrainingMetadata>(*nan_state);
  ASSERT_TRUE(nan_back.has_value());
  // Null keeps neither the sign nor the kind of a non-finite value, so the infinity returns as
  // NaN. NaN is unequal to itself, which rules out comparing the whole record.
  EXPECT_TRUE(std::isnan(nan_back->weight));

  toy::TrainingExample e{{toy::TokenSpan{toy::EncodedTextTokenSpan{ListSchema<toy::TokenIds>::from_vector({1, 2})}},
                          toy::TokenSpan{toy::DmelTokenSpan{toy::Tensor{{9}}, 3}}},
                         {0.1f, 1e-7f, 3.4028235e38f, std::numeric_limits<float>::quiet_NaN()}};
  auto example_state = write_json_state(e);
  ASSERT_TRUE(example_state.has_value());
  auto example_back = read_json_state<toy::TrainingExample>(*example_state);
  ASSERT_TRUE(example_back.has_value()) << example_back.error().text;
  EXPECT_EQ(example_back->input_token_spans, e.input_token_spans);
  // The NaN among the weights would make a comparison of the lists fail, so the spans are compared
  // directly and the weights by their text. 3.4028235e38 is the largest finite float.
  EXPECT_EQ(debug_text(example_back->per_token_loss_weight_unshifted), "[0.1, 1e-7, 3.4028235e38, NaN]");
}

}  // namespace
}  // namespace wkz::serde
