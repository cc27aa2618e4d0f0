// ParseFailure: the failure value of every output parser, moved from the parser
// to the parse session and on to the Python entry point, where its kind becomes
// a parse-error kind object and its text the exception message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wkz {

// The unfinished message an UnterminatedContent failure may carry. Messages
// belong to the chat layer above this one, which derives its box from this base
// and reads it back; here it is only owned and passed along.
class UnfinishedMessage {
 public:
  virtual ~UnfinishedMessage() = default;
};

// The token structure of a response is wrong.
struct StructureFailure {
  struct MissingMessageHeader {
    uint32_t got_token = 0;
    std::string got_debug;
    bool operator==(const MissingMessageHeader&) const = default;
  };
  struct UnterminatedStructure {
    // What cut the structure short; empty for the end of the stream.
    std::string detail;
    bool operator==(const UnterminatedStructure&) const = default;
  };
  struct InternalState {
    std::string detail;
    bool operator==(const InternalState&) const = default;
  };
  struct InvalidTokenInDuplexFrame {
    uint32_t got_token = 0;
    std::string got_debug;
    std::string entered_via;
    bool operator==(const InvalidTokenInDuplexFrame&) const = default;
  };
  struct DuplexFrameTooLong {
    uint64_t accumulated_tokens = 0;
    uint64_t max_allowed = 0;
    std::string entered_via;
    bool operator==(const DuplexFrameTooLong&) const = default;
  };
  // Variant order; Code values are the variant indexes.
  enum class Code : uint8_t {
    kMissingMessageHeader,
    kUnterminatedStructure,
    kInternalState,
    kInvalidTokenInDuplexFrame,
    kDuplexFrameTooLong,
  };
  using Value =
      std::variant<MissingMessageHeader, UnterminatedStructure, InternalState, InvalidTokenInDuplexFrame, DuplexFrameTooLong>;

  Value value;

  Code code() const { return static_cast<Code>(value.index()); }
  // "missing_message_header", ..., "internal_state_error", ...
  std::string_view code_word() const;
  std::string detail_text() const;
  // "Error: <code word>\nDetail: <detail text>", followed by
  // "\n\nModel output that failed to parse:\n" when with_output_heading.
  std::string describe(bool with_output_heading) const;
  bool operator==(const StructureFailure&) const = default;
};

// The content inside a well-formed structure is wrong.
struct ContentFailure {
  struct UnterminatedContent {
    std::shared_ptr<const UnfinishedMessage> message;  // may be null
    bool operator==(const UnterminatedContent&) const = default;
  };
  struct JsonSyntax {
    std::string detail;
    bool operator==(const JsonSyntax&) const = default;
  };
  struct JsonIncomplete {
    std::string detail;
    bool operator==(const JsonIncomplete&) const = default;
  };
  struct ToolSchemaMissingField {
    std::string field;
    bool operator==(const ToolSchemaMissingField&) const = default;
  };
  struct ToolSchemaWrongType {
    std::string field;
    std::string expected;
    bool operator==(const ToolSchemaWrongType&) const = default;
  };
  struct ToolSchemaInvalidValue {
    std::string field;
    std::string detail;
    bool operator==(const ToolSchemaInvalidValue&) const = default;
  };
  struct Utf8Content {
    std::string detail;
    bool operator==(const Utf8Content&) const = default;
  };
  struct InvalidXml {
    std::string detail;
    bool operator==(const InvalidXml&) const = default;
  };
  struct UnknownContentType {
    std::string tag;
    bool operator==(const UnknownContentType&) const = default;
  };
  struct UnknownSelfClosingTag {
    std::string tag;
    bool operator==(const UnknownSelfClosingTag&) const = default;
  };
  enum class Code : uint8_t {
    kUnterminatedContent,
    kJsonSyntax,
    kJsonIncomplete,
    kToolSchemaMissingField,
    kToolSchemaWrongType,
    kToolSchemaInvalidValue,
    kUtf8Content,
    kInvalidXml,
    kUnknownContentType,
    kUnknownSelfClosingTag,
  };
  using Value = std::variant<UnterminatedContent, JsonSyntax, JsonIncomplete, ToolSchemaMissingField, ToolSchemaWrongType,
                             ToolSchemaInvalidValue, Utf8Content, InvalidXml, UnknownContentType, UnknownSelfClosingTag>;

  Value value;

  Code code() const { return static_cast<Code>(value.index()); }
  std::string_view code_word() const;
  std::string detail_text() const;
  std::string describe(bool with_output_heading) const;
  bool operator==(const ContentFailure&) const = default;
};

inline constexpr int kStructureFailureCount = std::variant_size_v<StructureFailure::Value>;
inline constexpr int kContentFailureCount = std::variant_size_v<ContentFailure::Value>;
std::string_view structure_code_word(StructureFailure::Code code);
std::string_view content_code_word(ContentFailure::Code code);

struct ParseFailureKind {
  struct EmptyResponse {
    bool operator==(const EmptyResponse&) const = default;
  };
  struct Other {
    std::string detail;
    bool operator==(const Other&) const = default;
  };
  enum class Family : uint8_t { kStructure, kContent, kEmptyResponse, kOther };
  using Value = std::variant<StructureFailure, ContentFailure, EmptyResponse, Other>;

  Value value;

  Family family() const { return static_cast<Family>(value.index()); }
  bool operator==(const ParseFailureKind&) const = default;
};

inline constexpr std::string_view kEmptyResponseText = "Sampling completed without message content";

struct ParseFailure {
  ParseFailureKind kind;
  std::vector<uint32_t> sampled_tokens;

  // All start with empty sampled_tokens.
  static ParseFailure of_kind(ParseFailureKind kind);
  static ParseFailure structure(StructureFailure failure);
  static ParseFailure content(ContentFailure failure);
  static ParseFailure unterminated_content();
  // UnterminatedContent owning the unfinished message. The chat layer checks the
  // message (anonymous model author, non-empty Text or Thinking) before boxing it.
  static ParseFailure unterminated_with_message(std::shared_ptr<const UnfinishedMessage> message);
  static ParseFailure empty_response();
  static ParseFailure other(std::string detail);

  // The same failure holding ids as its sampled tokens.
  ParseFailure with_sampled_tokens(std::vector<uint32_t> ids) &&;

  // Structure and content: describe() with the output heading when sampled
  // tokens are present (the ids travel in sampled_tokens, not in the text).
  // EmptyResponse: its text. Other: the detail unchanged.
  std::string to_string() const;
  // "ParseError: " + to_string(), where a failure becomes text inside another error.
  std::string display() const;

  bool operator==(const ParseFailure&) const = default;
};

// Why a structured tool call breaks the tool-call rules; the chat layer's
// InvokeToolStructureError maps onto this.
struct ToolCallShapeProblem {
  enum class Kind : uint8_t { kTextWithStructured, kEmptyStructuredName, kDuplicateArgument };
  Kind kind;
  std::string duplicate_name;  // kDuplicateArgument only
};

// ToolSchemaInvalidValue: ("representation", "raw text cannot coexist with
// structured name or args"), ("name", "structured tool name must not be empty")
// or ("args.<name>", "duplicate argument name").
ContentFailure tool_call_content_error(const ToolCallShapeProblem& problem);

}  // namespace wkz
