/*
 * Turns a native parse failure into an instance of the matching Python class. The kind is a
 * variant, and for the two families it holds a second variant, so control goes through two visits:
 * the first picks the family or a standalone kind, the second picks the concrete class. The family
 * step also builds the metric suffix, which is stored in the record beside the failure's own
 * fields. Strings are moved along the way, so the failure passed in is used up. The visits end in
 * new_kind_object, which panics instead of returning null.
 */
#include "python/parse_errors/kind_object.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "python/parse_errors/kind_records.h"

namespace wkz::py {
namespace {

using namespace parse_errors;

// Starts any record derived from FamilyRecord. The derived fields keep their defaults until the
// caller sets them, so a branch that forgets one yields an empty string or zero, not an error.
template <class Record>
Record with_suffix(std::string suffix) {
  Record record;
  record.metric_suffix = std::move(suffix);
  return record;
}

PyObject* structure_object(StructureFailure failure) {
  // Built before the visit, while the failure is still whole. A code word "x" gives
  // "structure_parse_error/x".
  std::string suffix = "structure_parse_error/" + std::string(failure.code_word());
  // The lambda captures by reference and moves `suffix` out. A visit runs exactly one branch, so
  // that move happens once.
  return std::visit(
      [&](auto&& f) -> PyObject* {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, StructureFailure::MissingMessageHeader>) {
          auto r = with_suffix<MissingMessageHeaderRecord>(std::move(suffix));
          r.got_token = f.got_token;
          r.got_debug = std::move(f.got_debug);
          return new_kind_object(missing_message_header_error_class(), std::move(r));
        } else if constexpr (std::is_same_v<F, StructureFailure::UnterminatedStructure>) {
          auto r = with_suffix<DetailRecord>(std::move(suffix));
          // Asks the whole failure for its text and not `f`. This works because std::move in the
          // visit is just a cast: `f` still refers into failure.value, and this branch has moved
          // nothing out of it.
          r.detail = failure.detail_text();
          return new_kind_object(unterminated_structure_error_class(), std::move(r));
        } else if constexpr (std::is_same_v<F, StructureFailure::InternalState>) {
          auto r = with_suffix<DetailRecord>(std::move(suffix));
          r.detail = std::move(f.detail);
          return new_kind_object(internal_state_error_class(), std::move(r));
        } else if constexpr (std::is_same_v<F, StructureFailure::InvalidTokenInDuplexFrame>) {
          auto r = with_suffix<InvalidTokenInDuplexFrameRecord>(std::move(suffix));
          r.got_token = f.got_token;
          r.got_debug = std::move(f.got_debug);
          r.entered_via = std::move(f.entered_via);
          return new_kind_object(invalid_token_in_duplex_frame_error_class(), std::move(r));
        } else {
          // Makes the last branch exact: a new alternative in the variant stops the build here
          // instead of being turned into a DuplexFrameTooLongError.
          static_assert(std::is_same_v<F, StructureFailure::DuplexFrameTooLong>);
          auto r = with_suffix<DuplexFrameTooLongRecord>(std::move(suffix));
          r.accumulated_tokens = f.accumulated_tokens;
          r.max_allowed = f.max_allowed;
          r.entered_via = std::move(f.entered_via);
          return new_kind_object(duplex_frame_too_long_error_class(), std::move(r));
        }
      },
      std::move(failure.value));
}

// Shared ending for the content classes that hold a DetailRecord. The caller picks the cell, so
// the class and its text must be paired correctly there.
PyObject* detail_object(TypeCell& cell, std::string suffix, std::string detail) {
  auto r = with_suffix<DetailRecord>(std::move(suffix));
  r.detail = std::move(detail);
  return new_kind_object(cell, std::move(r));
}

// Like detail_object, for the two classes that store a tag.
PyObject* tag_object(TypeCell& cell, std::string suffix, std::string tag) {
  auto r = with_suffix<TagRecord>(std::move(suffix));
  r.tag = std::move(tag);
  return new_kind_object(cell, std::move(r));
}

// Same scheme as structure_object with the "content_parse_error/" prefix. Most branches go through
// the two helpers; those with a field name fill their record in place.
PyObject* content_object(ContentFailure failure) {
  std::string suffix = "content_parse_error/" + std::string(failure.code_word());
  return std::visit(
      [&](auto&& f) -> PyObject* {
        using F = std::decay_t<decltype(f)>;
        using C = ContentFailure;
        if constexpr (std::is_same_v<F, C::UnterminatedContent>) {
          // The text is computed from the complete failure, since this alternative has no
          // branch-local `detail` to move.
          return detail_object(unterminated_content_error_class(), std::move(suffix), failure.detail_text());
        } else if constexpr (std::is_same_v<F, C::JsonSyntax>) {
          return detail_object(json_syntax_error_class(), std::move(suffix), std::move(f.detail));
        } else if constexpr (std::is_same_v<F, C::JsonIncomplete>) {
          return detail_object(json_incomplete_error_class(), std::move(suffix), std::move(f.detail));
        } else if constexpr (std::is_same_v<F, C::Utf8Content>) {
          return detail_object(utf8_content_error_class(), std::move(suffix), std::move(f.detail));
        } else if constexpr (std::is_same_v<F, C::InvalidXml>) {
          return detail_object(invalid_xml_error_class(), std::move(suffix), std::move(f.detail));
        } else if constexpr (std::is_same_v<F, C::ToolSchemaMissingField>) {
          auto r = with_suffix<FieldRecord>(std::move(suffix));
          r.field = std::move(f.field);
          return new_kind_object(tool_schema_missing_field_error_class(), std::move(r));
        } else if constexpr (std::is_same_v<F, C::ToolSchemaWrongType>) {
          auto r = with_suffix<FieldExpectedRecord>(std::move(suffix));
          r.field = std::move(f.field);
          r.expected = std::move(f.expected);
          return new_kind_object(tool_schema_wrong_type_error_class(), std::move(r));
        } else if constexpr (std::is_same_v<F, C::ToolSchemaInvalidValue>) {
          auto r = with_suffix<FieldDetailRecord>(std::move(suffix));
          r.field = std::move(f.field);
          r.detail = std::move(f.detail);
          return new_kind_object(tool_schema_invalid_value_error_class(), std::move(r));
        } else if constexpr (std::is_same_v<F, C::UnknownContentType>) {
          return tag_object(unknown_content_type_error_class(), std::move(suffix), std::move(f.tag));
        } else {
          // Guards the fallback branch as in structure_object: an unhandled alternative fails to
          // compile.
          static_assert(std::is_same_v<F, C::UnknownSelfClosingTag>);
          return tag_object(unknown_self_closing_tag_error_class(), std::move(suffix), std::move(f.tag));
        }
      },
      std::move(failure.value));
}

}  // namespace

// Takes the kind by value, so callers that still need theirs pass a copy. The result is a new
// reference that the caller owns.
PyObject* parse_failure_kind_object(ParseFailureKind kind) {
  return std::visit(
      [](auto&& k) -> PyObject* {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, StructureFailure>) {
          return structure_object(std::move(k));
        } else if constexpr (std::is_same_v<K, ContentFailure>) {
          return content_object(std::move(k));
        } else if constexpr (std::is_same_v<K, ParseFailureKind::EmptyResponse>) {
          // No text is passed: the class supplies its metric suffix from a constant.
          return new_kind_object(empty_response_error_class(), KindRecord{});
        } else {
          static_assert(std::is_same_v<K, ParseFailureKind::Other>);
          // OtherRecord is an aggregate with a single member, so the moved detail is its only
          // initializer.
          return new_kind_object(other_parse_error_class(), OtherRecord{std::move(k.detail)});
        }
      },
      std::move(kind.value));
}

}  // namespace wkz::py
