/*
 * Checks the code words and messages of parse failures. A ParseFailure holds one of several kinds,
 * among them structure and content failures, which are variants themselves, so the tests unpack it
 * with std::get before asking for a code or a detail. Its full text is built from both, and
 * attaching sampled token ids adds a closing heading for some kinds. Further tests cover a failure
 * that carries an unfinished message and the mapping of tool call problems to content failures.
 */
#include "core/parse/parse_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace wkz {
namespace {

using SF = StructureFailure;
using CF = ContentFailure;

TEST(ParseFailure, CodeWordsAndDetailTexts) {
  // Fields that the detail leaves out still get values: the ids 7 and 9 do not appear in the text,
  // nor does the "text" entry of DuplexFrameTooLong. An UnterminatedStructure without a message
  // falls back to a default sentence.
  struct Case {
    ParseFailure failure;
    std::string_view code;
    std::string detail;
  } cases[] = {
      {ParseFailure::structure({SF::MissingMessageHeader{7, "<|x|>"}}), "missing_message_header",
       "expected message header, got <|x|>"},
      {ParseFailure::structure({SF::UnterminatedStructure{}}), "unterminated_structure",
       "stream ended before the message structure was complete"},
      {ParseFailure::structure({SF::UnterminatedStructure{"cut short"}}), "unterminated_structure", "cut short"},
      {ParseFailure::structure({SF::InternalState{"broken"}}), "internal_state_error", "broken"},
      {ParseFailure::structure({SF::InvalidTokenInDuplexFrame{9, "<|m|>", "clear"}}), "invalid_token_in_duplex_frame",
       "invalid token <|m|> in duplex frame (entered via clear)"},
      {ParseFailure::structure({SF::DuplexFrameTooLong{4097, 4096, "text"}}), "duplex_frame_too_long",
       "4097 tokens exceeds max 4096"},
      {ParseFailure::unterminated_content(), "unterminated_content",
       "stream ended before the message content was complete"},
      {ParseFailure::content({CF::JsonSyntax{"bad json"}}), "json_syntax", "bad json"},
      {ParseFailure::content({CF::JsonIncomplete{"eof"}}), "json_incomplete", "eof"},
      {ParseFailure::content({CF::ToolSchemaMissingField{"name"}}), "tool_schema_missing_field", "missing field: name"},
      {ParseFailure::content({CF::ToolSchemaWrongType{"args", "an object"}}), "tool_schema_wrong_type",
       "args should be an object"},
      {ParseFailure::content({CF::ToolSchemaInvalidValue{"name", "x"}}), "tool_schema_invalid_value", "invalid name: x"},
      {ParseFailure::content({CF::Utf8Content{"D"}}), "utf8_content", "D"},
      {ParseFailure::content({CF::InvalidXml{"X"}}), "invalid_xml", "X"},
      {ParseFailure::content({CF::UnknownContentType{"blob"}}), "unknown_content_type", "unknown content type: blob"},
      {ParseFailure::content({CF::UnknownSelfClosingTag{"br"}}), "unknown_self_closing_tag",
       "unknown self-closing tag: br"},
  };
  for (const Case& c : cases) {
    const auto& value = c.failure.kind.value;
    if (const auto* s = std::get_if<SF>(&value)) {
      EXPECT_EQ(s->code_word(), c.code);
      EXPECT_EQ(s->detail_text(), c.detail);
    } else {
      // std::get throws if the kind is neither of the two, so empty_response and other cannot be
      // rows of this table.
      const auto& f = std::get<CF>(value);
      EXPECT_EQ(f.code_word(), c.code);
      EXPECT_EQ(f.detail_text(), c.detail);
    }
    std::string expected = "Error: " + std::string(c.code) + "\nDetail: " + c.detail;
    EXPECT_EQ(c.failure.to_string(), expected);
    // The ids go onto a copy, because c is const and the text without ids was checked just before.
    // Adding them appends the heading, but the numbers 1 and 2 are not printed.
    ParseFailure with_ids = ParseFailure(c.failure).with_sampled_tokens({1, 2});
    EXPECT_EQ(with_ids.to_string(), expected + "\n\nModel output that failed to parse:\n");
    EXPECT_EQ(with_ids.display(), "ParseError: " + with_ids.to_string());
  }
}

TEST(ParseFailure, CodeTablesCoverEveryVariant) {
  // Codes are cast from 0 up to the count, so they must stay contiguous and each needs a non-empty
  // word.
  for (int i = 0; i < kStructureFailureCount; ++i) EXPECT_FALSE(structure_code_word(SF::Code(i)).empty()) << i;
  for (int i = 0; i < kContentFailureCount; ++i) EXPECT_FALSE(content_code_word(CF::Code(i)).empty()) << i;
  // The fixed counts fail when a variant is added or removed, a reminder to extend the table of
  // cases above as well.
  EXPECT_EQ(kStructureFailureCount, 5);
  EXPECT_EQ(kContentFailureCount, 10);
}

TEST(ParseFailure, EmptyResponseAndOtherHaveNoHeading) {
  // For these two kinds the text is the bare message: no Error or Detail lines, and no model
  // output heading even with ids attached.
  EXPECT_EQ(ParseFailure::empty_response().with_sampled_tokens({5}).to_string(),
            "Sampling completed without message content");
  EXPECT_EQ(ParseFailure::other("plain words").with_sampled_tokens({5}).to_string(), "plain words");
  EXPECT_EQ(ParseFailure::other("x").kind.family(), ParseFailureKind::Family::kOther);
}

TEST(ParseFailure, WithSampledTokensReplacesTheList) {
  // The second call drops 1, 2 and 3 and leaves only 9; the lists are not joined.
  ParseFailure f = ParseFailure::empty_response().with_sampled_tokens({1, 2, 3}).with_sampled_tokens({9});
  EXPECT_EQ(f.sampled_tokens, std::vector<uint32_t>{9});
}

// A minimal message type derived from UnfinishedMessage, so that the failure can carry it through
// a base pointer.
struct BoxedText : UnfinishedMessage {
  explicit BoxedText(std::string t) : text(std::move(t)) {}
  std::string text;
};

TEST(ParseFailure, UnterminatedContentOwnsTheMessageButTextIgnoresIt) {
  auto box = std::make_shared<const BoxedText>("partial answer");
  ParseFailure f = ParseFailure::unterminated_with_message(box);
  const auto& content = std::get<CF>(f.kind.value);
  const auto& unterminated = std::get<CF::UnterminatedContent>(content.value);
  ASSERT_NE(unterminated.message, nullptr);
  // The cast to a reference throws if the stored object has another type, so it also proves that
  // the derived object survived.
  EXPECT_EQ(dynamic_cast<const BoxedText&>(*unterminated.message).text, "partial answer");
  // The partial answer travels with the failure but must not leak into its text, which equals that
  // of a failure with no message.
  EXPECT_EQ(f.to_string(), ParseFailure::unterminated_content().to_string());
}

TEST(ParseFailure, ToolCallShapeProblems) {
  using Kind = ToolCallShapeProblem::Kind;
  struct Case {
    Kind kind;
    const char* name;
    const char* detail;
  } cases[] = {
      {Kind::kTextWithStructured, "", "invalid representation: raw text cannot coexist with structured name or args"},
      {Kind::kEmptyStructuredName, "", "invalid name: structured tool name must not be empty"},
      {Kind::kDuplicateArgument, "city", "invalid args.city: duplicate argument name"},
  };
  for (const Case& c : cases) {
    // The argument name reaches the detail only for the duplicate, where city gives args.city; the
    // other two kinds pass an empty name.
    ContentFailure f = tool_call_content_error(ToolCallShapeProblem{c.kind, c.name});
    EXPECT_EQ(f.code(), CF::Code::kToolSchemaInvalidValue);
    EXPECT_EQ(f.detail_text(), c.detail);
  }
}

}  // namespace
}  // namespace wkz
