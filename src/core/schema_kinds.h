// What a tool parameter's JSON Schema admits, read once per parameter: the
// kinds of JSON value it admits whole, the values it lists and what an
// array's elements and an object's members are. Formats that write tool-call
// arguments as bare text decide from this alone what an argument's text
// stands for.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.h"

namespace wkz {

struct ArrayShape;
struct ObjectShape;

// What a parameter's schema admits: kinds of value admitted whole ("type"),
// values admitted one by one ("enum", "const") of kinds not admitted whole,
// and which arrays and objects of those admitted whole are: their elements
// and their members (ArrayShape, ObjectShape). The listed values are held by
// their compact JSON text, so two listings of one value in another form (1
// and 1.0, an object's members in another order) are two values; copies
// share the listing and the shapes. Past kMaxListedValues values, a listing
// admits the kinds of its values whole; past kMaxNestingDepth levels of
// arrays and objects in one another, elements and members are admitted
// whole; past kMaxShapeSize shapes and the elements and members they name,
// in all, a union admits its arrays or objects whole and an intersection
// keeps one side's shapes. That bounds the work of every union and
// intersection.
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

  SchemaKinds() = default;  // admits nothing
  // Every value of these kinds.
  explicit SchemaKinds(uint8_t kinds) : whole_(kinds & kAllBits) {}
  static SchemaKinds all() { return SchemaKinds(kAllBits); }
  // Exactly these values.
  static SchemaKinds listing(std::span<const JsonValue> values);
  // What the keywords of an array's elements and count admit by themselves:
  // every value but an array `shape` does not admit.
  static SchemaKinds with_shape(ArrayShape shape);
  // The same for an object's members.
  static SchemaKinds with_shape(ObjectShape shape);

  // The kind of one JSON value, admitted whole. A number held as text is
  // kInteger when its text has no fraction and no exponent.
  static SchemaKinds of_value(const JsonValue& value);

  // Whether some admitted value is of `kind`.
  bool has(Kind kind) const { return ((whole_ | listed_kinds_) & kind) != 0; }
  bool is_all() const { return whole_ == kAllBits && !arrays_ && !objects_; }
  bool empty() const { return whole_ == 0 && listed_kinds_ == 0; }
  // Whether `value` is admitted: its kind whole (an array or object one of
  // the shapes admits), or the value itself listed.
  bool admits(const JsonValue& value) const;

  static constexpr size_t kMaxListedValues = 64;
  static constexpr int kMaxNestingDepth = 8;
  static constexpr size_t kMaxShapeSize = 512;

  // Union and intersection of what the two admit.
  SchemaKinds& operator|=(const SchemaKinds& other);
  SchemaKinds operator|(const SchemaKinds& other) const;
  SchemaKinds operator&(const SchemaKinds& other) const;
  bool operator==(const SchemaKinds& other) const;

 private:
  // Compact JSON text -> the value's kind bit.
  using Listed = boost::unordered_flat_map<std::string, uint8_t>;
  static constexpr uint8_t kAllBits = 0x7f;
  // Alternatives: an array (object) is admitted where one of them admits
  // it; null: every array (object). Unions share them.
  using ArrayShapes = std::shared_ptr<const std::vector<std::shared_ptr<const ArrayShape>>>;
  using ObjectShapes = std::shared_ptr<const std::vector<std::shared_ptr<const ObjectShape>>>;

  SchemaKinds(uint8_t whole, Listed listed, ArrayShapes arrays, ObjectShapes objects);
  // Holds `listed` as the values beside whole_, or admits their kinds whole
  // where there are too many.
  void hold(Listed listed);
  // Holds the shapes of the kinds admitted whole. Listed arrays or objects
  // admitted whole (beside those of a union's other branch, or past the
  // listing's bound) admit any shape instead.
  void hold_shapes(ArrayShapes arrays, ObjectShapes objects, uint8_t listed_kinds);
  static uint8_t kind_of(const JsonValue& value);
  // Whether the value whose listing is `text`, of `kind`, is admitted.
  bool admits_listed(const std::string& text, uint8_t kind) const;
  // This, reading the elements and members of at most `depth` levels.
  SchemaKinds cut(int depth) const;

  uint8_t whole_ = 0;
  uint8_t listed_kinds_ = 0;  // the kinds of the listed values, none of them in whole_
  uint8_t depth_ = 0;         // levels of shapes in shapes
  uint32_t shape_size_ = 0;   // shapes held, and the elements and members they name
  std::shared_ptr<Listed> listed_;  // changed in place only while this is its one owner
  ArrayShapes arrays_;
  ObjectShapes objects_;
};

// Which arrays are admitted: "prefixItems" tells the first elements one by
// one, "items" every later one, "minItems" and "maxItems" how many there are.
struct ArrayShape {
  std::vector<SchemaKinds> prefix;
  SchemaKinds rest = SchemaKinds::all();  // admitting nothing: no element past the prefix
  size_t min_items = 0;
  size_t max_items = SIZE_MAX;

  bool admits(const JsonArray& array) const;
  bool operator==(const ArrayShape&) const = default;
};

// Which objects are admitted: "properties" tells named members' values,
// "required" the names that must be there, "additionalProperties" the value
// of every other member.
struct ObjectShape {
  std::vector<std::pair<std::string, SchemaKinds>> properties;  // ascending names, each once
  std::vector<std::string> required;                            // ascending, each once
  SchemaKinds additional = SchemaKinds::all();  // admitting nothing: no other member

  // What the member named `name` may be.
  const SchemaKinds& member(std::string_view name) const;
  bool admits(const JsonObject& object) const;
  bool operator==(const ObjectShape&) const = default;
};

// Reads what schemas admit. `root` is the tool's whole parameters object,
// against which "#..." references resolve; each reference is read once for
// every schema this reads, so the parameters of one tool cost one reading of
// each definition they use however often they use it.
//
// Read: "type" (a name or a list of names; "number" admits integers too),
// "$ref", "anyOf" and "oneOf" as unions, "allOf" as an intersection, "enum"
// and "const" as listing their values, "nullable": true as adding null,
// "prefixItems", "items", "minItems" and "maxItems" as which arrays are
// admitted, "properties", "required" and "additionalProperties" as which
// objects are ("items" or "additionalProperties" false: no other element or
// member; "additionalProperties" beside "patternProperties" is not read). The keywords present are
// intersected: a "type" beside a "$ref" admits what both admit. "properties"
// or "items" with no other keyword that tells a kind mean an object or an
// array. A part that cannot be read (a schema that is not an object, an
// unknown type name, an unresolvable, cyclic or too deep reference) admits
// every kind.
//
// A schema that admits no kind at all (a "type" beside a "$ref" to another
// type, an empty "enum") reads as admitting every kind: no value is right for
// it, so its parameter is read as an undeclared one rather than refusing
// every argument. So does the schema of an element or a member that admits
// nothing.
class SchemaKindsReader {
 public:
  explicit SchemaKindsReader(const JsonValue& root) : root_(root) {}

  SchemaKinds read(const JsonValue& schema);

 private:
  SchemaKinds read_at(const JsonValue& schema, int depth);
  SchemaKinds read_ref(const JsonValue& ref, int depth);
  ArrayShape read_array_shape(const JsonObject& schema, int depth);
  ObjectShape read_object_shape(const JsonObject& schema, int depth);
  // An element's or a member's schema; `false` admits nothing.
  SchemaKinds read_element(const JsonValue& schema, int depth);

  const JsonValue& root_;
  // Reference text -> what it admits; empty while it is being read, so that
  // meeting it again then is known for a cycle.
  boost::unordered_flat_map<std::string, std::optional<SchemaKinds>> refs_;
};

// The kinds `schema` admits, read alone (SchemaKindsReader).
SchemaKinds read_schema_kinds(const JsonValue& schema, const JsonValue& root);

}  // namespace wkz
