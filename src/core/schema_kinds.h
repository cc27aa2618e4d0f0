// What a tool parameter's JSON Schema admits, read once per parameter: the
// kinds of JSON value it admits whole, the values it lists and what an
// array's elements are. Formats that write tool-call arguments as bare text
// decide from this alone what an argument's text stands for.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace wkz {

// What a parameter's schema admits: kinds of value admitted whole ("type"),
// values admitted one by one ("enum", "const") of kinds not admitted whole,
// and what the elements of an array admitted whole must be ("items"). The
// listed values are held by their compact JSON text, so two listings of one
// value in another form (1 and 1.0, an object's members in another order)
// are two values; copies share the listing. Past kMaxListedValues values, a
// listing admits the kinds of its values whole, and past kMaxItemsDepth
// levels of arrays in arrays, elements are admitted whole: that bounds the
// work of every union and intersection.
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
  // What the keyword "items" admits by itself: every value but an array with
  // an element `elements` does not admit.
  static SchemaKinds with_items(const SchemaKinds& elements);

  // The kind of one JSON value, admitted whole. A number held as text is
  // kInteger when its text has no fraction and no exponent.
  static SchemaKinds of_value(const JsonValue& value);

  // Whether some admitted value is of `kind`.
  bool has(Kind kind) const { return ((whole_ | listed_kinds_) & kind) != 0; }
  bool is_all() const { return whole_ == kAllBits && !items_; }
  bool empty() const { return whole_ == 0 && listed_kinds_ == 0; }
  // Whether `value` is admitted: its kind whole (an array where each element
  // is what its items admit), or the value itself listed.
  bool admits(const JsonValue& value) const;

  static constexpr size_t kMaxListedValues = 64;
  static constexpr int kMaxItemsDepth = 8;

  // Union and intersection of what the two admit.
  SchemaKinds& operator|=(const SchemaKinds& other);
  SchemaKinds operator|(const SchemaKinds& other) const;
  SchemaKinds operator&(const SchemaKinds& other) const;
  bool operator==(const SchemaKinds& other) const;

 private:
  // Compact JSON text -> the value's kind bit.
  using Listed = boost::unordered_flat_map<std::string, uint8_t>;
  static constexpr uint8_t kAllBits = 0x7f;

  using Items = std::shared_ptr<const SchemaKinds>;

  SchemaKinds(uint8_t whole, Listed listed, Items items);
  // Holds `listed` as the values beside whole_, or admits their kinds whole
  // where there are too many.
  void hold(Listed listed);
  // Holds `items` where arrays are admitted whole and `items` does not admit
  // every element. Listed arrays admitted whole (beside arrays of a union's
  // other branch, or past the listing's bound) admit any element instead.
  void hold_items(Items items, bool arrays_listed);
  static uint8_t kind_of(const JsonValue& value);
  // `text` is the listing of a value of `kind`. An array is taken for what
  // items_ admits: an intersection keeps a listed array its items may refuse.
  bool admits_listed(const std::string& text, uint8_t kind) const;
  bool admits_elements(const JsonValue& array) const;
  // Levels of arrays in arrays whose elements items_ reads.
  int items_depth() const;
  // This, reading the elements of at most `depth` levels of arrays.
  SchemaKinds cut_items(int depth) const;

  uint8_t whole_ = 0;
  uint8_t listed_kinds_ = 0;  // the kinds of the listed values, none of them in whole_
  std::shared_ptr<Listed> listed_;  // changed in place only while this is its one owner
  Items items_;  // what each element of an array admitted whole is; null: anything
};

// Reads what schemas admit. `root` is the tool's whole parameters object,
// against which "#..." references resolve; each reference is read once for
// every schema this reads, so the parameters of one tool cost one reading of
// each definition they use however often they use it.
//
// Read: "type" (a name or a list of names; "number" admits integers too),
// "$ref", "anyOf" and "oneOf" as unions, "allOf" as an intersection, "enum"
// and "const" as listing their values, "nullable": true as adding null,
// "items" as what each element of an array is (beside "prefixItems", which
// tells the first elements, what either admits). The keywords present are
// intersected: a "type" beside a "$ref" admits what both admit. "properties"
// or "items" with no other keyword that tells a kind mean an object or an
// array. A part that cannot be read (a schema that is not an object, an
// unknown type name, an unresolvable, cyclic or too deep reference) admits
// every kind.
//
// A schema that admits no kind at all (a "type" beside a "$ref" to another
// type, an empty "enum") reads as admitting every kind: no value is right for
// it, so its parameter is read as an undeclared one rather than refusing
// every argument. So does an "items" schema that admits nothing.
class SchemaKindsReader {
 public:
  explicit SchemaKindsReader(const JsonValue& root) : root_(root) {}

  SchemaKinds read(const JsonValue& schema);

 private:
  SchemaKinds read_at(const JsonValue& schema, int depth);
  SchemaKinds read_ref(const JsonValue& ref, int depth);
  SchemaKinds read_elements(const JsonObject& schema, int depth);
  SchemaKinds read_element(const JsonValue& schema, int depth);

  const JsonValue& root_;
  // Reference text -> what it admits; empty while it is being read, so that
  // meeting it again then is known for a cycle.
  boost::unordered_flat_map<std::string, std::optional<SchemaKinds>> refs_;
};

// The kinds `schema` admits, read alone (SchemaKindsReader).
SchemaKinds read_schema_kinds(const JsonValue& schema, const JsonValue& root);

}  // namespace wkz
