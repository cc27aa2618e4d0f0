// The kinds of JSON value a tool parameter's JSON Schema admits, read once
// per parameter. Formats that write tool-call arguments as bare text decide
// from this set alone what an argument's text stands for.
#pragma once

#include <cstdint>

#include "core/json/value.h"

namespace wkz {

class SchemaKinds {
 public:
  enum Kind : uint8_t {
    kString = 1 << 0,
    kInteger = 1 << 1,  // a number written as an integer: no fraction, no exponent
    kNumber = 1 << 2,   // any other number; the schema type "number" admits kInteger too
    kBoolean = 1 << 3,
    kNull = 1 << 4,
    kArray = 1 << 5,
    kObject = 1 << 6,
  };

  constexpr SchemaKinds() = default;  // admits nothing
  constexpr explicit SchemaKinds(uint8_t kinds) : kinds_(kinds & kAllBits) {}
  static constexpr SchemaKinds all() { return SchemaKinds(kAllBits); }

  // The kind of one JSON value. A number held as text is kInteger when its
  // text has no fraction and no exponent.
  static SchemaKinds of_value(const JsonValue& value);

  constexpr bool has(Kind kind) const { return (kinds_ & kind) != 0; }
  constexpr bool is_all() const { return kinds_ == kAllBits; }
  constexpr bool empty() const { return kinds_ == 0; }
  // Whether the kind of `value` is one of these.
  bool admits(const JsonValue& value) const { return (of_value(value).kinds_ & kinds_) != 0; }

  constexpr SchemaKinds operator|(SchemaKinds other) const { return SchemaKinds(kinds_ | other.kinds_); }
  constexpr SchemaKinds operator&(SchemaKinds other) const { return SchemaKinds(kinds_ & other.kinds_); }
  constexpr bool operator==(const SchemaKinds&) const = default;

 private:
  static constexpr uint8_t kAllBits = 0x7f;
  uint8_t kinds_ = 0;
};

// The kinds `schema` admits. `root` is the tool's whole parameters object,
// against which "#..." references resolve.
//
// Read: "type" (a name or a list of names; "number" admits integers too),
// "$ref", "anyOf" and "oneOf" as unions, "allOf" as an intersection, "enum"
// and "const" by the kinds of their values, "nullable": true as adding null.
// The keywords present are intersected: a "type" beside a "$ref" admits what
// both admit. "properties" or "items" with no other keyword that tells a kind
// mean an object or an array. A part that cannot be read (a schema that is
// not an object, an unknown type name, an unresolvable, cyclic or too deep
// reference) admits every kind.
//
// A schema that admits no kind at all (a "type" beside a "$ref" to another
// type, an empty "enum") reads as admitting every kind: no value is right for
// it, so its parameter is read as an undeclared one rather than refusing
// every argument.
SchemaKinds read_schema_kinds(const JsonValue& schema, const JsonValue& root);

}  // namespace wkz
