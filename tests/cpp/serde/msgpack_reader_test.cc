/*
 * Checks decode_msgpack on bytes written as hex. A row's hex goes through from_hex into the
 * decoder for one toy record, and comes back as the record's debug text or as the error's text,
 * which is compared with a literal. The large table covers the accepted forms of each kind of
 * value and the exact error for refused ones. Separate tests cover the error kinds, the nesting
 * budget, bytes packed by Python and a round trip through encode_msgpack. Field names in the hex
 * are built by a helper that adds the string header.
 */
#include "serde/msgpack_decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hex.h"
#include "serde/debug_text.h"
#include "serde/msgpack_encode.h"
#include "toy_records.h"

namespace wkz::serde {
namespace {

using test::from_hex;
using test::text_hex;

// The debug text of the value read, or the error's text.
template <class T>
std::string decoded(const std::string& hex) {
  // from_hex skips whatever is not a hex digit, so the spaces in the rows are only for reading.
  auto bytes = from_hex(hex);
  auto value = decode_msgpack<T>(bytes);
  if (!value) return value.error().text;
  return debug_text(*value);
}

using Reader = std::function<std::string(const std::string&)>;

struct Case {
  const char* what;
  Reader read;
  std::string hex;
  std::string expected;
};

// Field keys and names as fixstr hex.
std::string key(std::string_view name) {
  // Room for two hex digits and the terminating null. A fixstr header is 0xA0 plus the length and
  // can hold at most 31 bytes; one more would give 0xC0, which is nil. The longest name used here,
  // per_token_loss_weight_unshifted, has exactly 31 characters and gives BF.
  char header[4];
  std::snprintf(header, sizeof header, "%02X", 0xA0 + static_cast<int>(name.size()));
  // key("text") is "A4 74 65 78 74", with no space at the end, so callers add their own separator.
  return std::string(header) + " " + text_hex(name);
}

// An empty map reads as this. So does a map that names the end marker as content, since that is
// also the default content.
const std::string kDefaultMessage =
    "Message { author: Author { kind: User, name: None }, channel: \"\", channel_enum: None, message_metadata: None, "
    "content: ModelEndSampling(ModelEndSampling) }";

// A record may come as a map, an array or a bin. Map keys are field names, as str or bin, or
// unsigned positions; unknown ones are skipped together with their value. An array fills the
// fields in order and may stop early, but surplus elements are an error. A bin fills them in order
// too, one byte each as an unsigned integer, and its surplus is ignored: C4 03 05 06 07 gives
// num_tokens 5 and drops 06 and 07.
TEST(MsgpackReader, LeniencyAndErrors) {
  const Reader text = decoded<toy::Text>;
  const Reader padding = decoded<toy::PaddingTokenSpan>;
  const Reader end = decoded<toy::ModelEndSampling>;
  const Reader message = decoded<toy::Message>;
  const Reader audio = decoded<toy::AudioPointer>;
  const Reader author = decoded<toy::Author>;
  const Reader streaming = decoded<toy::StreamingContent>;
  // In the bin form a byte can fill a number but nothing else: weight takes 03 as 3.0, while
  // is_synthetic refuses 01. Text, optional, enumeration, record, list and blob fields refuse a
  // byte in the same way, each naming what it expected.
  const Reader training = decoded<toy::TrainingMetadata>;
  const Reader product = decoded<toy::MessageMetadataProduct>;
  const Reader token_span = decoded<toy::TokenSpan>;
  const Reader encoded = decoded<toy::EncodedTextTokenSpan>;
  // The row with the huge list declares 4294967295 records but carries a single byte of them, one
  // empty map. The read has to reach the end-of-input error, so the declared count must not be
  // turned into an allocation up front.
  const Reader list = decoded<toy::MessageList>;
  // A blob is read from a bin, from an array of integers up to 255, or from a str that is not
  // valid UTF-8; a str of valid text is refused. The debug text hides the tensor's contents, so
  // the rows that succeed show that the read works, not which bytes arrived.
  const Reader dmel = decoded<toy::DmelTokenSpan>;
  const Reader example = decoded<toy::TrainingExample>;
  // Repeating this key is an error raised before the second value is read: the row puts the
  // reserved marker C1 there, which would otherwise give its own error. Seeing a field is tracked
  // apart from its value, so an optional given as nil twice is a duplicate as well.
  const std::string t = key("text");
  const std::string hi = "Text { text: \"hi\" }";
  const std::string empty_text = "Text { text: \"\" }";
  // 81 opens a map with one entry, so a row has to append exactly one value to this prefix and to
  // the two below.
  const std::string fmt = "81 " + key("format") + " ";
  const std::string num = "81 " + key("num_tokens") + " ";
  const std::string content = "81 " + key("content") + " ";
  const std::string mes = key("ModelEndSampling");
  const std::string audio_default = "AudioPointer { location: \"\", format: ";
  auto audio_with = [&](const char* format) { return audio_default + format + ", num_frames: 0, sample_rate: 0 }"; };
  // Shared by the rows with an unknown format name. A bin name with a bad byte still gets this
  // error, with FF shown as the replacement character EF BF BD, while the same byte in a str fails
  // earlier as invalid UTF-8.
  const std::string ogg_list = "one of `Wav`, `Mp3`, `Flac`, `Dmel`, `Mel`";

  // A plain enumeration is read from an index, a name, or a one-entry map whose value is nil. The
  // index must be below the number of variants: of the five audio formats, 03 is Dmel and 05 is
  // already out of range. A union needs the one-entry map with a payload, keyed by name or index,
  // so a bare name or index is refused as a unit variant.
  const Case cases[] = {
      // Record forms.
      {"map", text, "81 " + t + " A2 68 69", hi},
      {"trailing bytes ignored", text, "81 " + t + " A2 68 69 C1 FF 00", hi},
      {"array form", text, "91 A2 68 69", hi},
      {"empty map", text, "80", empty_text},
      {"empty array", text, "90", empty_text},
      {"empty bin", text, "C4 00", empty_text},
      {"position key", text, "81 00 A2 68 69", hi},
      {"position beyond the fields is unknown", text, "81 01 A2 68 69", empty_text},
      {"unknown keys skipped, any value", text, "83 A1 78 92 81 01 C4 01 00 05 " + t + " A2 68 69 C4 01 FF 80", hi},
      {"non-UTF-8 key is just unknown", text, "82 A2 FF FE 01 " + t + " A2 68 69", hi},
      {"str16 key", text, "81 DA 00 04 " + text_hex("text") + " A2 68 69", hi},
      {"bin key", text, "81 C4 04 " + text_hex("text") + " A2 68 69", hi},
      {"map16 record", text, "DE 00 01 " + t + " A2 68 69", hi},
      {"array32 record", text, "DD 00 00 00 01 A2 68 69", hi},
      {"negative key", text, "81 FF A2 68 69", "invalid type: integer `-1`, expected field identifier"},
      {"int8 key even when positive", text, "81 D0 00 A2 68 69", "invalid type: integer `0`, expected field identifier"},
      {"bool key", text, "81 C3 A2 68 69", "invalid type: boolean `true`, expected field identifier"},
      {"array key", text, "81 90 A2 68 69", "invalid type: sequence, expected field identifier"},
      {"duplicate field", text, "82 " + t + " A1 61 " + t + " C1", "duplicate field `text`"},
      {"duplicate optional given nil", author,
       "82 " + key("name") + " C0 " + key("name") + " C0", "duplicate field `name`"},
      {"array too long", text, "92 A1 61 A1 62", "array had incorrect length, expected 1"},
      {"array too long after its fields", text, "92 01 A1 62", "invalid type: integer `1`, expected a string"},
      {"bin field bytes", padding, "C4 03 05 06 07", "PaddingTokenSpan { num_tokens: 5 }"},
      {"bin where text is the first field", text, "C4 01 05", "invalid type: integer `5`, expected a string"},
      {"nil record", text, "C0", "invalid type: unit value, expected struct Text"},
      {"str record", text, "A2 68 69", "invalid type: string \"hi\", expected struct Text"},
      {"non-UTF-8 str record", text, "A1 FF",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ext record", text, "C7 01 05 00", "invalid type: newtype struct, expected struct Text"},
      {"float record", text, "CA 3D CC CC CD", "invalid type: floating point `0.10000000149011612`, expected struct Text"},
      {"reserved marker", text, "C1", "wrong msgpack marker Reserved"},
      // Truncation.
      {"empty input", text, "", "IO error while reading marker: failed to fill whole buffer"},
      {"str body cut short", text, "81 " + t + " A5 68 69", "IO error while reading data: unexpected end of file"},
      {"map16 count cut short", text, "DE 00", "IO error while reading data: failed to fill whole buffer"},
      {"number cut short", padding, num + "CE 00 01", "IO error while reading data: failed to fill whole buffer"},
      {"entries missing", text, "82 " + t + " A2 68 69", "IO error while reading marker: failed to fill whole buffer"},
      {"huge declared list", list, "81 " + key("messages") + " DD FF FF FF FF 80",
       "IO error while reading marker: failed to fill whole buffer"},
      // Text values.
      {"text from UTF-8 bin", text, "81 " + t + " C4 02 68 69", hi},
      {"text from non-UTF-8 bin", text, "81 " + t + " C4 01 FF", "invalid value: byte array, expected a string"},
      {"non-UTF-8 str", text, "81 " + t + " A3 61 FF 62",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"str ending inside a character", text, "81 " + t + " A3 61 E2 82",
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"integer as text", text, "81 " + t + " 05", "invalid type: integer `5`, expected a string"},
      {"float as text", text, "81 " + t + " CB 3F F0 00 00 00 00 00 00",
       "invalid type: floating point `1.0`, expected a string"},
      {"array as text", text, "81 " + t + " 91 01", "invalid type: sequence, expected a string"},
      {"map as text", text, "81 " + t + " 80", "invalid type: map, expected a string"},
      // Unsigned integers.
      {"u32 from int8", padding, num + "D0 05", "PaddingTokenSpan { num_tokens: 5 }"},
      {"u32 max", padding, num + "CE FF FF FF FF", "PaddingTokenSpan { num_tokens: 4294967295 }"},
      {"u32 from u64 too big", padding, num + "CF 00 00 00 01 00 00 00 00",
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 from -1", padding, num + "FF", "invalid value: integer `-1`, expected u32"},
      {"u32 from int64 min", padding, num + "D3 80 00 00 00 00 00 00 00",
       "invalid value: integer `-9223372036854775808`, expected u32"},
      {"u32 from float", padding, num + "CB 3F F0 00 00 00 00 00 00",
       "invalid type: floating point `1.0`, expected u32"},
      {"u32 from str", padding, num + "A1 35", "wrong msgpack marker FixStr(1)"},
      {"u32 from nil", padding, num + "C0", "invalid type: unit value, expected u32"},
      {"u32 from array", padding, num + "90", "wrong msgpack marker FixArray(0)"},
      {"u64 from u64 max", product, "81 " + key("message_id") + " CF FF FF FF FF FF FF FF FF",
       "MessageMetadataProduct { message_id: Some(18446744073709551615) }"},
      {"u64 from negative", product, "81 " + key("message_id") + " E0", "invalid value: integer `-32`, expected u64"},
      // Floats and booleans.
      {"f64 from integer", training, "81 " + key("weight") + " 03",
       "TrainingMetadata { weight: 3.0, is_synthetic: false }"},
      {"f64 from nil", training, "81 " + key("weight") + " C0", "invalid type: unit value, expected f64"},
      {"f64 from str", training, "81 " + key("weight") + " A0", "wrong msgpack marker FixStr(0)"},
      {"boolean from integer", training, "81 " + key("is_synthetic") + " 01",
       "invalid type: integer `1`, expected a boolean"},
      {"absent weight is 0.0", training, "81 " + key("is_synthetic") + " C3",
       "TrainingMetadata { weight: 0.0, is_synthetic: true }"},
      {"bin: weight from one byte", training, "C4 01 03", "TrainingMetadata { weight: 3.0, is_synthetic: false }"},
      {"bin: second byte meets a boolean", training, "C4 02 03 01", "invalid type: integer `1`, expected a boolean"},
      {"bin meets an optional", product, "C4 01 05", "invalid type: integer `5`, expected option"},
      // Unit enumerations.
      {"enum by index", audio, fmt + "03", audio_with("Dmel")},
      {"enum index out of range", audio, fmt + "07", "invalid value: integer `7`, expected variant index 0 <= i < 5"},
      {"enum index equal to count", audio, fmt + "05", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"enum by name", audio, fmt + key("Flac"), audio_with("Flac")},
      {"enum by bin name", audio, fmt + "C4 03 " + text_hex("Mp3"), audio_with("Mp3")},
      {"enum by one-entry map", audio, fmt + "81 " + key("Mel") + " C0", audio_with("Mel")},
      {"enum map value not nil", audio, fmt + "81 " + key("Mel") + " 00", "wrong msgpack marker FixPos(0)"},
      {"enum map value missing", audio, fmt + "81 " + key("Mel"),
       "IO error while reading marker: failed to fill whole buffer"},
      {"enum empty map", audio, fmt + "80", "array had incorrect length, expected 1"},
      {"enum two-entry map", audio, fmt + "82 " + key("Mel") + " C0 " + key("Wav") + " C0",
       "array had incorrect length, expected 1"},
      {"enum unknown name", audio, fmt + key("Ogg"), "unknown variant `Ogg`, expected " + ogg_list},
      {"enum names are case-sensitive", author, "81 " + key("kind") + " " + key("model"),
       "unknown variant `model`, expected one of `User`, `Model`, `Tool`, `System`"},
      {"enum unknown bin name, lossy", audio, fmt + "C4 02 FF 41",
       "unknown variant `\xEF\xBF\xBD" "A`, expected " + ogg_list},
      {"enum non-UTF-8 str", audio, fmt + "A1 FF",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"enum by negative", audio, fmt + "FF", "invalid type: integer `-1`, expected variant identifier"},
      {"enum by nil", author, "81 " + key("kind") + " C0", "invalid type: unit value, expected variant identifier"},
      {"enum by array", audio, fmt + "90", "invalid type: sequence, expected variant identifier"},
      {"bin meets an enum", author, "C4 01 00", "invalid type: integer `0`, expected enum AuthorKind"},
      // Data enumerations.
      {"default message", message, "80", kDefaultMessage},
      {"message from bin", message, "C4 01 05", "invalid type: integer `5`, expected struct Author"},
      {"message array too long", message, "96 80 A0 C0 C0 81 " + mes + " 80 00", "array had incorrect length, expected 5"},
      {"content keyed", message, content + "81 " + mes + " 80", kDefaultMessage},
      {"content by index", message, content + "81 00 81 " + t + " A2 68 69", "Message { author: Author { kind: User, name: None }, channel: \"\", channel_enum: None, message_metadata: None, content: Text(Text { text: \"hi\" }) }"},
      {"content as bare name", message, content + mes, "invalid type: unit variant, expected newtype variant"},
      {"content as bare index", message, content + "00", "invalid type: unit variant, expected newtype variant"},
      {"content nil", message, content + "C0", "invalid type: unit value, expected variant identifier"},
      {"content unknown name", message, content + "81 " + key("Image") + " 80",
       "unknown variant `Image`, expected one of `Text`, `AudioPointer`, `ModelEndSampling`, `Thinking`, "
       "`InvokeTool`, `ThinkingEffort`"},
      {"content two-entry map", message, content + "82 " + mes + " 80 " + mes + " 80",
       "array had incorrect length, expected 1"},
      {"content payload refused", message, content + "81 " + mes + " C0",
       "invalid type: unit value, expected struct ModelEndSampling"},
      {"two-variant list", streaming, content + "81 " + key("Image") + " 80",
       "unknown variant `Image`, expected `Text` or `Thinking`"},
      {"streaming content from bin", streaming, "C4 01 07",
       "StreamingContent { content_index: 7, content: Text(Text { text: \"\" }) }"},
      {"streaming content bin meets the union", streaming, "C4 02 07 01",
       "invalid type: integer `1`, expected enum Content"},
      {"token span default is padding", token_span, "80", "TokenSpan { span: PaddingTokenSpan(PaddingTokenSpan { num_tokens: 0 }) }"},
      // The field-less record.
      {"end marker from any bin", end, "C4 03 01 02 03", "ModelEndSampling"},
      {"end marker ignores str keys", end, "82 A1 61 01 A1 62 91 01", "ModelEndSampling"},
      {"end marker from non-empty array", end, "91 01", "array had incorrect length, expected 0"},
      {"end marker key must be an identifier", end, "81 C0 00", "invalid type: unit value, expected field identifier"},
      // Lists.
      {"ids from bin", encoded, "81 " + key("tokens") + " C4 02 01 02", "EncodedTextTokenSpan { tokens: [1, 2] }"},
      {"ids absent", encoded, "80", "EncodedTextTokenSpan { tokens: [] }"},
      {"list from str", encoded, "81 " + key("tokens") + " A1 61", "invalid type: string \"a\", expected a sequence"},
      {"list from map", encoded, "81 " + key("tokens") + " 80", "invalid type: map, expected a sequence"},
      {"first failing element ends the read", encoded, "81 " + key("tokens") + " 93 01 FF 02",
       "invalid value: integer `-1`, expected u32"},
      {"records from empty bin", list, "81 " + key("messages") + " C4 00", "MessageList { messages: [] }"},
      {"records from bin", list, "81 " + key("messages") + " C4 01 05",
       "invalid type: integer `5`, expected struct Message"},
      {"bin meets a list", list, "C4 01 05", "invalid type: integer `5`, expected a sequence"},
      {"loss weights from bin", example, "81 " + key("per_token_loss_weight_unshifted") + " C4 02 00 01",
       "TrainingExample { input_token_spans: [], per_token_loss_weight_unshifted: [0.0, 1.0] }"},
      {"f32 from f64", example, "81 " + key("per_token_loss_weight_unshifted") + " 91 CB 3F B9 99 99 99 99 99 9A",
       "TrainingExample { input_token_spans: [], per_token_loss_weight_unshifted: [0.1] }"},
      {"f32 from f64 beyond its range", example,
       "81 " + key("per_token_loss_weight_unshifted") + " 91 CB 7F EF FF FF FF FF FF FF",
       "TrainingExample { input_token_spans: [], per_token_loss_weight_unshifted: [inf] }"},
      // Blobs.
      {"blob from bin", dmel, "81 " + key("dmel") + " C4 01 07",
       "DmelTokenSpan { dmel: ConcurrentTensor(<shared tensor>), target_audio_token: 0 }"},
      {"blob from byte array", dmel, "81 " + key("dmel") + " 92 01 CC FE",
       "DmelTokenSpan { dmel: ConcurrentTensor(<shared tensor>), target_audio_token: 0 }"},
      {"blob from non-UTF-8 str", dmel, "81 " + key("dmel") + " A2 FE 01",
       "DmelTokenSpan { dmel: ConcurrentTensor(<shared tensor>), target_audio_token: 0 }"},
      {"blob from UTF-8 str", dmel, "81 " + key("dmel") + " A2 68 69",
       "invalid type: string \"hi\", expected a byte array"},
      {"blob element above 255", dmel, "81 " + key("dmel") + " 91 CD 01 00",
       "invalid value: integer `256`, expected u8"},
      {"blob from nil", dmel, "81 " + key("dmel") + " C0", "invalid type: unit value, expected a byte array"},
      {"blob that does not decode", dmel, "81 " + key("dmel") + " C4 01 FF",
       "failed to deserialize tensor: INVALID_ARGUMENT: bad tensor"},
      {"bin meets a blob", dmel, "C4 01 05", "invalid type: integer `5`, expected a byte array"},
  };
  // For integers the value decides, not its encoding: D0 05 is a signed form and still reads as 5,
  // while CF 00 00 00 01 00 00 00 00 is 4294967296 and too big for u32. Narrowing a double to
  // float is not refused, so the largest double becomes inf. Unlike in JSON, nil is no NaN: a
  // float field rejects it.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.hex), c.expected) << c.what << ": " << c.hex;
}

TEST(MsgpackReader, ErrorKinds) {
  // The error is taken without checking for a value first, so the inputs given to this lambda must
  // all fail.
  auto kind = [](const std::string& hex) {
    auto bytes = from_hex(hex);
    return decode_msgpack<toy::Text>(bytes).error().kind;
  };
  const std::string t = key("text");
  EXPECT_EQ(kind(""), MsgpackErrorKind::kMarkerReadFailed);
  // A5 announces five bytes and one follows. The marker itself was read, so this is a data
  // failure, whereas empty input fails at the marker.
  EXPECT_EQ(kind("81 " + t + " A5 68"), MsgpackErrorKind::kDataReadFailed);
  EXPECT_EQ(kind("C1"), MsgpackErrorKind::kWrongMarker);
  EXPECT_EQ(kind("92 A0 A0"), MsgpackErrorKind::kWrongLength);
  EXPECT_EQ(kind("C0"), MsgpackErrorKind::kPlain);
  EXPECT_EQ(kind("A1 FF"), MsgpackErrorKind::kInvalidUtf8);
  // The reserved marker lies two maps deep under the unknown key "x". Skipping a value still walks
  // through it, so bad bytes inside are reported.
  EXPECT_EQ(kind("81 A1 78 81 A1 78 C1"), MsgpackErrorKind::kWrongMarker);
}

// Gives the hex of arrays nested one in another: levels - 1 headers of one element around an empty
// array, so 3 gives "91 91 90".
std::string nested_arrays(size_t levels) {
  std::string hex;
  for (size_t i = 1; i < levels; ++i) hex += "91 ";
  return hex + "90";
}

// The top-level map is the first of 1023 accepted levels.
TEST(MsgpackReader, DepthBudget) {
  // The arrays are the value of the unknown key "x", so the budget is spent by skipped values too:
  // one map and 1022 arrays make 1023 levels.
  EXPECT_EQ(decoded<toy::Text>("81 A1 78 " + nested_arrays(1022)), "Text { text: \"\" }");
  EXPECT_EQ(decoded<toy::Text>("81 A1 78 " + nested_arrays(1023)), "depth limit exceeded");
  auto deep = from_hex("81 A1 78 " + nested_arrays(5000));
  EXPECT_EQ(decode_msgpack<toy::Text>(deep).error().kind, MsgpackErrorKind::kDepthLimit);
  // Maps and ext values count as levels too, also where they are refused.
  std::string maps;
  // Each pass opens a one-entry map whose value is whatever comes next, so anything appended
  // afterwards sits at level 1023, the last one accepted.
  for (int i = 0; i < 1022; ++i) maps += "81 A1 78 ";
  EXPECT_EQ(decoded<toy::Text>(maps + "80"), "Text { text: \"\" }");
  EXPECT_EQ(decoded<toy::Text>(maps + "81 A1 78 80"), "depth limit exceeded");
  // C7 00 01 is an ext value with no data. It holds nothing nested but still uses up a level, so
  // one more map around it goes over the limit.
  EXPECT_EQ(decoded<toy::Text>(maps + "C7 00 01"), "Text { text: \"\" }");
  EXPECT_EQ(decoded<toy::Text>(maps + "81 A1 78 C7 00 01"), "depth limit exceeded");
  // This array is only at level 2, so the type error is reported, not the depth error.
  EXPECT_EQ(decoded<toy::Text>("81 " + key("text") + " 90"), "invalid type: sequence, expected a string");
}

// Bytes packed by the Python msgpack package in the lenient forms: a message
// as nested arrays (the enumeration by index), and as a map keyed by field
// positions with an unknown key holding a bin.
TEST(MsgpackReader, ReadsPythonMsgpackLenientForms) {
  // 95 opens the five message fields in declared order. D9 28 is a str of 0x28 = 40 bytes, the run
  // of c's, and 02 picks channel_enum Final by index. 94 opens the four metadata fields, where the
  // inner 92 holds 2.5 and true, and the last double is -1.5. The content is a map keyed by
  // "Text", with its payload again as a map.
  EXPECT_EQ(decoded<toy::Message>(
                "95 92 A5 4D 6F 64 65 6C A3 62 6F 62 D9 28 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 "
                "63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 63 02 94 C0 92 CB 40 04 00 00 00 00 00 00 C3 "
                "C0 CB BF F8 00 00 00 00 00 00 81 A4 54 65 78 74 81 A4 74 65 78 74 A2 C3 A9"),
            "Message { author: Author { kind: Model, name: Some(\"bob\") }, channel: \"" + std::string(40, 'c') +
                "\", channel_enum: Some(Final), message_metadata: Some(MessageMetadata { product_metadata: None, "
                "training_metadata: Some(TrainingMetadata { weight: 2.5, is_synthetic: true }), tool_call_id: None, "
                "tool_call_duration_seconds: Some(-1.5) }), content: Text(Text { text: \"\xC3\xA9\" }) }");
  // The keys are positions and out of order: 04 is content, 00 is author. The effort record comes
  // as an array, and CE 00 01 11 70 is 65536 + 4464 = 70000. The author's kind is index 03,
  // System. The key "zzz" is unknown, so its array with the nested map and bin is skipped whole.
  EXPECT_EQ(decoded<toy::Message>("83 04 81 AE 54 68 69 6E 6B 69 6E 67 45 66 66 6F 72 74 91 CE 00 01 11 70 00 81 A4 "
                                  "6B 69 6E 64 03 A3 7A 7A 7A 92 01 81 A1 61 C4 03 00 00 00"),
            "Message { author: Author { kind: System, name: None }, channel: \"\", channel_enum: None, "
            "message_metadata: None, content: ThinkingEffort(ThinkingEffort { millieffort: 70000 }) }");
}

TEST(MsgpackReader, RoundTripsWhatTheWriterWrites) {
  toy::Message m;
  m.author = {toy::AuthorKind::kSystem, "sys\ntem"};
  m.channel = "analysis";
  m.channel_enum = toy::MessageChannel::kToolArtifact;
  // MessagePack carries an infinity as it is, where the JSON state would write null, so the
  // messages can be compared whole after the trip.
  m.message_metadata = toy::MessageMetadata{std::nullopt, toy::TrainingMetadata{-0.0, true}, std::nullopt,
                                            std::numeric_limits<double>::infinity()};
  m.content = std::make_shared<const toy::Content>(
      toy::InvokeTool{"", {{"a", "1"}, {"b", "{}"}}, {{"m", "v"}}, "id", "raw", true});
  // Both copies of m share one content object before encoding, which gives the last check its
  // meaning: sharing does not survive the trip. The default message between them covers absent
  // optionals.
  toy::MessageList messages{{m, toy::Message{}, m}};
  auto bytes = encode_msgpack(messages);
  ASSERT_TRUE(bytes.has_value());
  auto back = decode_msgpack<toy::MessageList>(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, messages);
  // Every message read gets a content box of its own.
  EXPECT_NE(back->messages[0].content.get(), back->messages[2].content.get());

  // There is no NaN among the weights, and 0.25 and -1.5 are exact in binary, so the whole record
  // can be compared with ==.
  toy::TrainingExample e{{toy::TokenSpan{toy::EncodedTextTokenSpan{ListSchema<toy::TokenIds>::from_vector({5, 6})}},
                          toy::TokenSpan{toy::DmelTokenSpan{toy::Tensor{{1, 2, 3}}, 77}}},
                         {0.25f, -1.5f}};
  auto example_bytes = encode_msgpack(e);
  ASSERT_TRUE(example_bytes.has_value());
  auto example_back = decode_msgpack<toy::TrainingExample>(*example_bytes);
  ASSERT_TRUE(example_back.has_value()) << example_back.error().text;
  EXPECT_EQ(*example_back, e);
}

}  // namespace
}  // namespace wkz::serde
