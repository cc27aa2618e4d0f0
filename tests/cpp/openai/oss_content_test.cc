/*
 * Checks the pieces that translate between chat contents and the OSS form of OpenAI messages:
 * base64 data URIs, media names, role strings, tool declarations as JSON, and the string or part
 * list made from a content vector. The small lookups are tested first, mostly through tables, and
 * the content tests at the end expect their results, such as a bare audio payload, inside whole
 * messages. Refused input comes back as an error result whose text is compared, so the wording is
 * part of the contract.
 */
#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "openai/data_uri.h"
#include "openai/oss_content.h"
#include "openai/oss_role.h"
#include "openai/sort_json_keys.h"
#include "openai/tool_declare_json.h"

namespace wkz::openai {
namespace {

using chat::Content;

// The scheme must be lowercase, while the base64 marker may have any letter case but must be a
// whole parameter before the comma. The payload is returned as written, without checking or
// decoding, so the newline in "AA\nAA" stays.
TEST(Base64DataUri, Table) {
  struct Case {
    std::string_view text;
    // Empty means the text is no inline base64 URI. That differs from an empty payload, which the
    // row ending in "Base64," accepts and returns as "".
    std::optional<std::string_view> payload;
  };
  const Case cases[] = {
      {"data:image/png;base64,AAAA", "AAAA"},
      {"data:image/png;BASE64,AA\nAA", "AA\nAA"},
      {"data:audio/wav;charset=x;Base64,", ""},
      {"data:;base64,QQ==", "QQ=="},
      {"data:base64,QQ==", std::nullopt},  // the first segment is never examined
      {"DATA:image/png;base64,QQ==", std::nullopt},
      {"data:image/png;base64", std::nullopt},
      {"data:image/png;base64x,QQ==", std::nullopt},
      {"data:text/plain,a;base64,QQ==", std::nullopt},  // ";base64" after the comma is payload
      {"data", std::nullopt},
      {"/tmp/a.wav", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(base64_data_uri_payload(c.text), c.payload) << c.text;
}

TEST(MediaNames, AudioMimeAndReportedImageFormats) {
  EXPECT_EQ(audio_mime_type("wav")->mime_type, "audio/wav");
  EXPECT_EQ(audio_mime_type("mp3")->format, chat::AudioFormat::kMp3);
  EXPECT_EQ(audio_mime_type("flac")->mime_type, "audio/flac");
  // Both lookups are case-sensitive, in opposite ways: audio names must be lowercase and reported
  // image names uppercase, so "WAV" and "png" both fail.
  EXPECT_FALSE(audio_mime_type("WAV"));
  EXPECT_FALSE(audio_mime_type("ogg"));
  EXPECT_EQ(image_format_from_reported_name("PNG"), chat::ImageFormat::kPng);
  EXPECT_EQ(image_format_from_reported_name("JPG"), chat::ImageFormat::kJpeg);
  // MPO is a container of JPEG images, so it maps to the same format as JPG.
  EXPECT_EQ(image_format_from_reported_name("MPO"), chat::ImageFormat::kJpeg);
  EXPECT_EQ(image_format_from_reported_name("WEBP"), chat::ImageFormat::kWebp);
  for (std::string_view other : {"GIF", "BMP", "png", "mpo", "TIFF", ""}) EXPECT_FALSE(image_format_from_reported_name(other));
}

TEST(OssRole, BothDirections) {
  using chat::Author;
  using chat::AuthorKind;
  EXPECT_EQ(oss_role(Author::of(AuthorKind::kUser)), "user");
  // The author's name matters for system authors alone: a model named "tool_declare" is still the
  // assistant. For a system author the match is exact, so a capital letter or a trailing space
  // falls back to "system".
  EXPECT_EQ(oss_role(Author::named(AuthorKind::kModel, "tool_declare")), "assistant");
  EXPECT_EQ(oss_role(Author::named(AuthorKind::kTool, "x")), "tool");
  EXPECT_EQ(oss_role(Author::named(AuthorKind::kSystem, "tool_declare")), "tool_declare");
  EXPECT_EQ(oss_role(Author::named(AuthorKind::kSystem, "Tool_declare")), "system");
  EXPECT_EQ(oss_role(Author::named(AuthorKind::kSystem, "tool_declare ")), "system");
  // The round trip starts from the role because the other direction loses data: the tool name "x"
  // above does not appear in "tool".
  for (std::string_view role : {"user", "assistant", "system", "tool", "tool_declare"}) {
    auto author = author_from_oss_role(role);
    ASSERT_TRUE(author) << role;
    EXPECT_EQ(oss_role(*author), role);
  }
  EXPECT_FALSE(author_from_oss_role("User"));
  EXPECT_FALSE(author_from_oss_role("developer"));
}

TEST(SortJsonKeys, ByteOrderAtEveryDepth) {
  auto value = parse_json(R"({"b":1,"a":[{"z":0,"y":{"d":1,"c":2}}],"B":null,"\u00e9":1,"ab":2})");
  ASSERT_TRUE(value);
  std::string out;
  write_compact_json(out, sort_json_keys(*value));
  EXPECT_EQ(out, "{\"B\":null,\"a\":[{\"y\":{\"c\":2,\"d\":1},\"z\":0}],\"ab\":2,\"b\":1,\"\xc3\xa9\":1}");
  // A value with no keys passes through unchanged.
  EXPECT_EQ(sort_json_keys(JsonValue("x")), JsonValue("x"));
}

TEST(ToolDeclareJson, ReadDefaultsAndErrors) {
  auto declaration = tool_declare_from_oss(
      R"( [{"function":{"name":"f"}},
           {"type":"custom","x":1,"function":{"name":"g","description":"d","parameters":{"b":1,"a":{}}}}] )");
  ASSERT_TRUE(declaration) << declaration.error().to_string();
  ASSERT_EQ(declaration->tool_specs.size(), 2u);
  // A missing type reads as "function", a missing description as an empty string and missing
  // parameters as "{}".
  EXPECT_EQ(declaration->tool_specs[0], (chat::ToolSpecJson{"function", "f", "", "{}"}));
  // The unknown member "x" is ignored, and the parameters keep their source key order, "b" before
  // "a", so reading does not sort them.
  EXPECT_EQ(declaration->tool_specs[1], (chat::ToolSpecJson{"custom", "g", "d", R"({"b":1,"a":{}})"}));
  EXPECT_TRUE(tool_declare_from_oss("[]")->tool_specs.empty());

  struct Case {
    std::string_view text;
    // Just the start is compared, which leaves the JSON parser free to add details after it.
    std::string_view message_prefix;
  };
  // The rows go from broken JSON inwards to a single function's fields. A "function" of the wrong
  // type gets the same message as an absent one, while "parameters" set to null is refused even
  // though leaving it out is fine.
  const Case errors[] = {
      {"[", "tool_declare content must be valid JSON: EOF while parsing a list"},
      {"[] x", "tool_declare content must be valid JSON: trailing characters"},
      {"{}", "tool_declare content must decode to a JSON list"},
      {"[1]", "tool_declare entry must be a dict"},
      {R"([{"function":[]}])", "tool_declare entry missing object 'function'"},
      {R"([{"name":"f"}])", "tool_declare entry missing object 'function'"},
      {R"([{"function":{"name":3}}])", "tool_declare function missing 'name'"},
      {R"([{"function":{"name":"f","parameters":null}}])", "tool_declare function 'parameters' must be a dict"},
  };
  for (const Case& c : errors) {
    auto result = tool_declare_from_oss(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().code().canonical, CanonicalCode::kInvalidArgument);
    EXPECT_TRUE(result.error().message().starts_with(c.message_prefix)) << result.error().message();
  }
}

TEST(ToolDeclareJson, WriteIsCompactAndReadsBack) {
  chat::ToolDeclareJson declaration{{{"function", "f", "d\"\xc3\xa9", ""},
                                     {"function", "g", "", R"({"z": [1, 2.5], "a": "x"})"}}};
  auto text = tool_declare_to_oss(declaration);
  ASSERT_TRUE(text);
  // Empty parameters are written as {}, and the second tool's parameters are re-serialized: [1,
  // 2.5] loses its space, but "z" stays ahead of "a". The quote in the description is escaped,
  // while its UTF-8 bytes are left raw.
  EXPECT_EQ(*text,
            "[{\"type\":\"function\",\"function\":{\"name\":\"f\",\"description\":\"d\\\"\xc3\xa9\",\"parameters\":{}}},"
            "{\"type\":\"function\",\"function\":{\"name\":\"g\",\"description\":\"\",\"parameters\":{\"z\":[1,2.5],"
            "\"a\":\"x\"}}}]");
  auto back = tool_declare_from_oss(*text);
  ASSERT_TRUE(back);
  // The round trip is not exact: parameters that started as an empty string come back as "{}".
  EXPECT_EQ(back->tool_specs[0].parameters, "{}");
  EXPECT_EQ(back->tool_specs[1].parameters, R"({"z":[1,2.5],"a":"x"})");
  EXPECT_EQ(*tool_declare_to_oss({}), "[]");

  // Parameters are parsed before they are embedded, so an incomplete "{" gives an error instead of
  // broken output.
  auto bad = tool_declare_to_oss({{{"function", "f", "", "{"}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("could not parse tool parameters: ")) << bad.error().message();
}

TEST(OssContent, PlainStringsAndParts) {
  auto plain = oss_content({chat::Text{"hi"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::get<std::string>(*plain), "hi");
  // A tool error counts as text and collapses to a plain string like a lone text. The vector built
  // in the braces lives to the end of the full expression, so the result may be read here but not
  // kept.
  EXPECT_EQ(std::get<std::string>(*oss_content({chat::ToolError{"bad"}})), "bad");
  chat::InvokeTool call;
  call.name = "f";
  // Tool calls add no part, so one text between two calls is still a lone text.
  EXPECT_EQ(std::get<std::string>(*oss_content({call, chat::Text{"t"}, call})), "t");
  // When no part is left the result is an empty list, not an empty string.
  EXPECT_TRUE(std::get<std::vector<OssPart>>(*oss_content({call})).empty());
  EXPECT_TRUE(std::get<std::vector<OssPart>>(*oss_content({})).empty());

  // The parts view into the content, which must outlive them.
  const std::vector<Content> content = {
      chat::Thinking{"t"}, chat::ToolError{"e"}, chat::ModelEndSampling{},
      chat::ImagePointer{"data:image/png;base64,AA", chat::ImageFormat::kPng, 1, 2, std::nullopt, std::nullopt},
      chat::ImagePointer{"DATA:x", chat::ImageFormat::kWebp, 3, 4, 9, 9},
      chat::AudioPointer{"data:audio/wav;base64,UklG", chat::AudioFormat::kWav, 1, 2}};
  auto parts = oss_content(content);
  ASSERT_TRUE(parts);
  const auto& list = std::get<std::vector<OssPart>>(*parts);
  // Six contents give six parts in the same order. The tool error becomes a text part, so its
  // original kind can't be told from the result.
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(std::get<OssThinkingPart>(list[0]).thinking, "t");
  EXPECT_EQ(std::get<OssTextPart>(list[1]).text, "e");
  EXPECT_TRUE(std::holds_alternative<OssEndSamplingPart>(list[2]));
  // The image with an inline "data:" URI carries no size. The one at "DATA:x" does not count as
  // inline, as the scheme is case-sensitive, and so reports its width and format.
  EXPECT_FALSE(std::get<OssImagePart>(list[3]).size);
  const auto& sized = std::get<OssImagePart>(list[4]);
  ASSERT_TRUE(sized.size);
  EXPECT_EQ(sized.size->width, 3u);
  EXPECT_EQ(sized.size->format, "webp");
  // Audio keeps just the payload after the comma; the MIME prefix is cut off.
  EXPECT_EQ(std::get<OssAudioPart>(list[5]).data, "UklG");

  // A lone text part collapses; a lone part of another kind stays a list.
  EXPECT_EQ(std::get<std::vector<OssPart>>(*oss_content({chat::Thinking{"t"}})).size(), 1u);
}

TEST(OssContent, Refusals) {
  const std::string kNoRepresentation = "has no OpenAI representation and cannot be serialized to an OpenAI message";
  struct Case {
    std::vector<Content> content;
    std::string message;
  };
  chat::InvokeTool call;
  call.name = "f";
  // One refused content fails the whole conversion, even with a valid text before or after it.
  // Audio can fail in two ways: MP3 is refused although its URI is inline base64, and WAV is
  // refused when it points to a file path.
  const Case cases[] = {
      {{chat::AudioPointer{"data:audio/mpeg;base64,AA", chat::AudioFormat::kMp3, 1, 1}},
       "content `AudioPointer` " + kNoRepresentation},
      {{chat::Text{"x"}, chat::ThinkingEffort{}, call}, "content `ThinkingEffort` " + kNoRepresentation},
      {{chat::ToolDeclareJson{}, chat::Text{"x"}}, "content `ToolDeclareJson` " + kNoRepresentation},
      {{chat::AudioPointer{"/tmp/a.wav", chat::AudioFormat::kWav, 1, 1}},
       "input audio must use an inline base64 data URI to be serialized to an OpenAI message"},
  };
  for (const Case& c : cases) {
    auto result = oss_content(c.content);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(OssContent, EmptyTextsDropOnlyBesideToolCalls) {
  chat::InvokeTool call;
  call.name = "f";
  std::vector<Content> with_call = {chat::Text{""}, chat::Text{"keep"}, chat::Thinking{""}, call, chat::Text{""}};
  drop_empty_texts_beside_tool_calls(with_call);
  // The list is edited in place and the rest keeps its order: both empty texts go, one on each
  // side of the call, while the empty thinking stays because only texts are dropped.
  EXPECT_EQ(with_call, (std::vector<Content>{chat::Text{"keep"}, chat::Thinking{""}, call}));
  std::vector<Content> without = {chat::Text{""}};
  drop_empty_texts_beside_tool_calls(without);
  // With no tool call in the list the empty text stays, so the message does not lose its only
  // content.
  EXPECT_EQ(without.size(), 1u);
}

}  // namespace
}  // namespace wkz::openai
