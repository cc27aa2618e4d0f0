// The native records behind the parse-error kind classes of
// wkz_renderers.parse_errors, and their class cells. A subclass's record
// begins with its base's record, so the family getter (metric_suffix) reads
// every concrete class. Every field is set once, when the object is made.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "python/bind/object.h"
#include "python/bind/type_object.h"

namespace wkz::py::parse_errors {

struct KindRecord {};

// StructureParseError, ContentParseError.
struct FamilyRecord {
  std::string metric_suffix;
};

struct MissingMessageHeaderRecord : FamilyRecord {
  uint32_t got_token = 0;
  std::string got_debug;
};

// UnterminatedStructureError, InternalStateError and the content classes whose
// only field is `detail`.
struct DetailRecord : FamilyRecord {
  std::string detail;
};

struct InvalidTokenInDuplexFrameRecord : FamilyRecord {
  uint32_t got_token = 0;
  std::string got_debug;
  std::string entered_via;
};

struct DuplexFrameTooLongRecord : FamilyRecord {
  uint64_t accumulated_tokens = 0;
  uint64_t max_allowed = 0;
  std::string entered_via;
};

struct FieldRecord : FamilyRecord {
  std::string field;
};

struct FieldExpectedRecord : FamilyRecord {
  std::string field;
  std::string expected;
};

struct FieldDetailRecord : FamilyRecord {
  std::string field;
  std::string detail;
};

struct TagRecord : FamilyRecord {
  std::string tag;
};

// OtherParseError derives from ParseErrorKind directly and stores no suffix.
struct OtherRecord {
  std::string detail;
};

TypeCell& parse_error_kind_class();
TypeCell& structure_parse_error_class();
TypeCell& missing_message_header_error_class();
TypeCell& unterminated_structure_error_class();
TypeCell& internal_state_error_class();
TypeCell& invalid_token_in_duplex_frame_error_class();
TypeCell& duplex_frame_too_long_error_class();
TypeCell& content_parse_error_class();
TypeCell& unterminated_content_error_class();
TypeCell& json_syntax_error_class();
TypeCell& json_incomplete_error_class();
TypeCell& tool_schema_missing_field_error_class();
TypeCell& tool_schema_wrong_type_error_class();
TypeCell& tool_schema_invalid_value_error_class();
TypeCell& utf8_content_error_class();
TypeCell& invalid_xml_error_class();
TypeCell& unknown_content_type_error_class();
TypeCell& unknown_self_closing_tag_error_class();
TypeCell& empty_response_error_class();
TypeCell& other_parse_error_class();

// Panics with "failed to create {name}: " and the pending Python error.
[[noreturn]] void panic_failed_to_create(const char* name);

// A new instance of the class in `cell` holding `record`, made without any
// constructor. A failure is a broken invariant.
template <class Record>
PyObject* new_kind_object(TypeCell& cell, Record&& record) {
  PyObject* object = new_object_of_type(cell.type_object_or_panic(), std::forward<Record>(record));
  if (!object) panic_failed_to_create(cell.name());
  return object;
}

}  // namespace wkz::py::parse_errors
