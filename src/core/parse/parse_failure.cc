/*
 * Builds parse failures and turns them into text. A failure is a variant inside a variant: the
 * outer one picks the family, the inner one the exact problem. The inner index selects a code word
 * from a table, a visitor produces the detail, and describe joins the two. The static builders all
 * pass through of_kind and leave the token list empty; attaching tokens later changes the text,
 * because structure and content failures then end with a heading for the model output.
 */
#include "core/parse/parse_failure.h"

#include <utility>

namespace wkz {
namespace {

// Indexed by Code, which is the variant index, so entries must follow the order of the
// alternatives in Value. A new alternative needs its word at the same place here.
constexpr std::string_view kStructureCodes[] = {
    "missing_message_header", "unterminated_structure", "internal_state_error", "invalid_token_in_duplex_frame",
    "duplex_frame_too_long",
};
constexpr std::string_view kContentCodes[] = {
    "unterminated_content",   "json_syntax",  "json_incomplete", "tool_schema_missing_field", "tool_schema_wrong_type",
    "tool_schema_invalid_value", "utf8_content", "invalid_xml",     "unknown_content_type",      "unknown_self_closing_tag",
};
// These catch a missing or extra word, but not two words in the wrong order.
static_assert(std::size(kStructureCodes) == kStructureFailureCount);
static_assert(std::size(kContentCodes) == kContentFailureCount);

// Merges several lambdas into one callable for std::visit, which picks the overload by the
// alternative's type. An alternative that no lambda accepts is a compile error, so a new failure
// type cannot be forgotten in the visitors below.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

std::string describe_text(std::string_view code, const std::string& detail, bool with_output_heading) {
  std::string out;
  // 16 is the fixed text: 7 characters of "Error: " plus 9 of "\nDetail: ". The optional heading
  // is not counted and may cause another allocation.
  out.reserve(16 + code.size() + detail.size());
  out.append("Error: ").append(code).append("\nDetail: ").append(detail);
  if (with_output_heading) out.append("\n\nModel output that failed to parse:\n");
  return out;
}

}  // namespace

std::string_view structure_code_word(StructureFailure::Code code) {
  auto index = static_cast<size_t>(code);
  // A code outside the table yields an empty view instead of reading past the end.
  return index < std::size(kStructureCodes) ? kStructureCodes[index] : std::string_view();
}

std::string_view content_code_word(ContentFailure::Code code) {
  auto index = static_cast<size_t>(code);
  return index < std::size(kContentCodes) ? kContentCodes[index] : std::string_view();
}

std::string_view StructureFailure::code_word() const { return structure_code_word(code()); }
std::string_view ContentFailure::code_word() const { return content_code_word(code()); }

std::string StructureFailure::detail_text() const {
  return std::visit(
      Overloaded{
          [](const MissingMessageHeader& f) { return "expected message header, got " + f.got_debug; },
          [](const UnterminatedStructure& f) {
            // An empty detail stands for the end of the stream and gets the default sentence.
            return f.detail.empty() ? std::string("stream ended before the message structure was complete") : f.detail;
          },
          [](const InternalState& f) { return f.detail; },
          [](const InvalidTokenInDuplexFrame& f) {
            return "invalid token " + f.got_debug + " in duplex frame (entered via " + f.entered_via + ")";
          },
          [](const DuplexFrameTooLong& f) {
            // Gives, for example, "12 tokens exceeds max 10"; entered_via is kept in the failure
            // but left out of this text.
            return std::to_string(f.accumulated_tokens) + " tokens exceeds max " + std::to_string(f.max_allowed);
          },
      },
      value);
}

std::string ContentFailure::detail_text() const {
  return std::visit(
      Overloaded{
          [](const UnterminatedContent&) {
            // The explicit std::string is required: std::visit needs one return type from all the
            // lambdas, and a bare literal would deduce const char*.
            return std::string("stream ended before the message content was complete");
          },
          [](const JsonSyntax& f) { return f.detail; },
          [](const JsonIncomplete& f) { return f.detail; },
          [](const ToolSchemaMissingField& f) { return "missing field: " + f.field; },
          [](const ToolSchemaWrongType& f) { return f.field + " should be " + f.expected; },
          [](const ToolSchemaInvalidValue& f) { return "invalid " + f.field + ": " + f.detail; },
          [](const Utf8Content& f) { return f.detail; },
          [](const InvalidXml& f) { return f.detail; },
          [](const UnknownContentType& f) { return "unknown content type: " + f.tag; },
          [](const UnknownSelfClosingTag& f) { return "unknown self-closing tag: " + f.tag; },
      },
      value);
}

std::string StructureFailure::describe(bool with_output_heading) const {
  return describe_text(code_word(), detail_text(), with_output_heading);
}

std::string ContentFailure::describe(bool with_output_heading) const {
  return describe_text(code_word(), detail_text(), with_output_heading);
}

ParseFailure ParseFailure::of_kind(ParseFailureKind kind) { return ParseFailure{std::move(kind), {}}; }

ParseFailure ParseFailure::structure(StructureFailure failure) {
  return of_kind(ParseFailureKind{std::move(failure)});
}

ParseFailure ParseFailure::content(ContentFailure failure) { return of_kind(ParseFailureKind{std::move(failure)}); }

// Leaves the message pointer null, so whoever reads it must test it first.
ParseFailure ParseFailure::unterminated_content() {
  return content(ContentFailure{ContentFailure::UnterminatedContent{}});
}

// Ownership is shared, and comparing two such failures compares the pointers, not the messages
// behind them.
ParseFailure ParseFailure::unterminated_with_message(std::shared_ptr<const UnfinishedMessage> message) {
  return content(ContentFailure{ContentFailure::UnterminatedContent{std::move(message)}});
}

ParseFailure ParseFailure::empty_response() { return of_kind(ParseFailureKind{ParseFailureKind::EmptyResponse{}}); }

ParseFailure ParseFailure::other(std::string detail) {
  return of_kind(ParseFailureKind{ParseFailureKind::Other{std::move(detail)}});
}

// Callable only on a temporary or a moved failure, as in
// ParseFailure::other(text).with_sampled_tokens(ids). It replaces any ids already held and moves
// the whole failure out.
ParseFailure ParseFailure::with_sampled_tokens(std::vector<uint32_t> ids) && {
  sampled_tokens = std::move(ids);
  return std::move(*this);
}

std::string ParseFailure::to_string() const {
  // The ids themselves are not printed; their presence only switches the heading on, so callers
  // that want to show the output can append it after the text. The last two families ignore the
  // flag.
  bool heading = !sampled_tokens.empty();
  return std::visit(Overloaded{
                        [&](const StructureFailure& f) { return f.describe(heading); },
                        [&](const ContentFailure& f) { return f.describe(heading); },
                        [](const ParseFailureKind::EmptyResponse&) { return std::string(kEmptyResponseText); },
                        [](const ParseFailureKind::Other& f) { return f.detail; },
                    },
                    kind.value);
}

std::string ParseFailure::display() const { return "ParseError: " + to_string(); }

// Reports each shape problem as an invalid value of a named field, so detail_text later gives, for
// example, "invalid name: structured tool name must not be empty".
ContentFailure tool_call_content_error(const ToolCallShapeProblem& problem) {
  using Invalid = ContentFailure::ToolSchemaInvalidValue;
  switch (problem.kind) {
    case ToolCallShapeProblem::Kind::kTextWithStructured:
      return ContentFailure{Invalid{"representation", "raw text cannot coexist with structured name or args"}};
    case ToolCallShapeProblem::Kind::kEmptyStructuredName:
      return ContentFailure{Invalid{"name", "structured tool name must not be empty"}};
    case ToolCallShapeProblem::Kind::kDuplicateArgument:
      // Handled after the switch, so that every path returns a value.
      break;
  }
  // A repeated argument called path gives the field "args.path". duplicate_name must be filled in
  // for this kind, or the field ends at the dot.
  return ContentFailure{Invalid{"args." + problem.duplicate_name, "duplicate argument name"}};
}

}  // namespace wkz
