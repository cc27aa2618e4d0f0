#include "core/schema_kinds.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/pointer.h"
#include "core/json/writer.h"

namespace wkz {
namespace {

// Combinators, references and items nest this deep at most: a bound on the
// reading's recursion, far from the machine stack's limit. Each reference is
// read once, so a long chain of them costs its length, and stops here.
constexpr int kMaxSchemaNesting = 512;

std::optional<SchemaKinds> kinds_of_type_name(const JsonValue& name) {
  const std::string* text = name.if_string();
  if (text == nullptr) return std::nullopt;
  if (*text == "string") return SchemaKinds(SchemaKinds::kString);
  if (*text == "integer") return SchemaKinds(SchemaKinds::kInteger);
  if (*text == "number") return SchemaKinds(SchemaKinds::kInteger | SchemaKinds::kNumber);
  if (*text == "boolean") return SchemaKinds(SchemaKinds::kBoolean);
  if (*text == "null") return SchemaKinds(SchemaKinds::kNull);
  if (*text == "array") return SchemaKinds(SchemaKinds::kArray);
  if (*text == "object") return SchemaKinds(SchemaKinds::kObject);
  return std::nullopt;
}

// "type": one name or a list of names; anything else, or a name that is not
// a JSON type, cannot be read.
SchemaKinds kinds_of_type(const JsonValue& type) {
  if (const JsonArray* names = type.if_array()) {
    SchemaKinds kinds;
    for (const JsonValue& name : *names) {
      std::optional<SchemaKinds> one = kinds_of_type_name(name);
      if (!one) return SchemaKinds::all();
      kinds = kinds | *one;
    }
    return kinds;
  }
  return kinds_of_type_name(type).value_or(SchemaKinds::all());
}

bool is_integer_text(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

std::string listing_text(const JsonValue& value) {
  std::string text;
  write_compact_json(text, value);
  return text;
}

}  // namespace

uint8_t SchemaKinds::kind_of(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kNull:
      return kNull;
    case JsonKind::kBool:
      return kBoolean;
    case JsonKind::kUInt:
    case JsonKind::kInt:
      return kInteger;
    case JsonKind::kFloat:
      return kNumber;
    case JsonKind::kNumberText:
      return is_integer_text(value.number_text()) ? kInteger : kNumber;
    case JsonKind::kString:
      return kString;
    case JsonKind::kArray:
      return kArray;
    case JsonKind::kObject:
      return kObject;
  }
  return kAllBits;
}

SchemaKinds SchemaKinds::of_value(const JsonValue& value) { return SchemaKinds(kind_of(value)); }

SchemaKinds::SchemaKinds(uint8_t whole, Listed listed, Items items) : whole_(whole & kAllBits) {
  // Listed arrays that end up admitted whole, beside whole_'s own or past
  // the listing's bound, are arrays of any element.
  const bool arrays_listed = std::ranges::any_of(listed, [](const auto& entry) { return entry.second == kArray; });
  boost::unordered::erase_if(listed, [&](const auto& entry) { return (entry.second & whole_) != 0; });
  hold(std::move(listed));
  hold_items(std::move(items), arrays_listed);
}

void SchemaKinds::hold_items(Items items, bool arrays_listed) {
  items_ = (whole_ & kArray) != 0 && !arrays_listed && items && !items->is_all() ? std::move(items) : nullptr;
}

int SchemaKinds::items_depth() const {
  int depth = 0;
  for (const SchemaKinds* level = this; level->items_; level = level->items_.get()) ++depth;
  return depth;
}

SchemaKinds SchemaKinds::cut_items(int depth) const {
  if (items_depth() <= depth) return *this;
  SchemaKinds cut = *this;
  cut.items_ = depth == 0 ? nullptr : std::make_shared<const SchemaKinds>(items_->cut_items(depth - 1));
  return cut;
}

SchemaKinds SchemaKinds::with_items(const SchemaKinds& elements) {
  SchemaKinds kinds(kAllBits);
  kinds.hold_items(std::make_shared<const SchemaKinds>(elements.cut_items(kMaxItemsDepth - 1)), false);
  return kinds;
}

void SchemaKinds::hold(Listed listed) {
  listed_kinds_ = 0;
  for (const auto& entry : listed) listed_kinds_ |= entry.second;
  if (listed.size() > kMaxListedValues) {
    whole_ |= listed_kinds_;
    listed_kinds_ = 0;
    listed_.reset();
  } else if (listed.empty()) {
    listed_.reset();
  } else {
    listed_ = std::make_shared<Listed>(std::move(listed));
  }
}

SchemaKinds SchemaKinds::listing(std::span<const JsonValue> values) {
  Listed listed;
  for (const JsonValue& value : values) {
    if (listed.size() > kMaxListedValues) {
      uint8_t kinds = 0;
      for (const JsonValue& each : values) kinds |= kind_of(each);
      return SchemaKinds(kinds);
    }
    listed.try_emplace(listing_text(value), kind_of(value));
  }
  return SchemaKinds(0, std::move(listed), nullptr);
}

bool SchemaKinds::admits(const JsonValue& value) const {
  const uint8_t kind = kind_of(value);
  if ((whole_ & kind) != 0) return kind != kArray || admits_elements(value);
  return (listed_kinds_ & kind) != 0 && listed_->contains(listing_text(value));
}

bool SchemaKinds::admits_elements(const JsonValue& array) const {
  if (!items_) return true;
  return std::ranges::all_of(array.array(), [&](const JsonValue& element) { return items_->admits(element); });
}

bool SchemaKinds::admits_listed(const std::string& text, uint8_t kind) const {
  return (whole_ & kind) != 0 || ((listed_kinds_ & kind) != 0 && listed_->contains(text));
}

namespace {

using ItemKinds = std::shared_ptr<const SchemaKinds>;

// The elements of arrays of `one`'s or of `other`'s elements (null: any).
ItemKinds united_items(const ItemKinds& one, const ItemKinds& other) {
  if (!one || !other) return nullptr;
  if (one == other) return one;
  return std::make_shared<const SchemaKinds>(*one | *other);
}

// The elements of arrays of both `one`'s and `other`'s elements.
ItemKinds common_items(const ItemKinds& one, const ItemKinds& other) {
  if (!one || one == other) return other;
  if (!other) return one;
  return std::make_shared<const SchemaKinds>(*one & *other);
}

}  // namespace

SchemaKinds& SchemaKinds::operator|=(const SchemaKinds& other) {
  if (is_all() || other.is_all()) return *this = all();
  const uint8_t whole = whole_ | other.whole_;
  // Arrays admitted whole by both sides hold either side's elements.
  Items items = (whole_ & kArray) == 0         ? other.items_
                : (other.whole_ & kArray) == 0 ? items_
                                               : united_items(items_, other.items_);
  const bool arrays_listed = ((listed_kinds_ | other.listed_kinds_) & kArray) != 0;
  if (!other.listed_ && (listed_kinds_ & whole) == 0) {
    whole_ = whole;
    hold_items(std::move(items), arrays_listed);
    return *this;
  }
  if (!listed_ && (other.listed_kinds_ & whole) == 0) {
    whole_ = whole;
    listed_ = other.listed_;
    listed_kinds_ = other.listed_kinds_;
    hold_items(std::move(items), arrays_listed);
    return *this;
  }
  // A union of many branches adds to one listing: the work is that of the
  // values added, and of one pass per kind that becomes whole.
  Listed merged = listed_.use_count() == 1 ? std::move(*listed_) : (listed_ ? *listed_ : Listed());
  listed_.reset();
  whole_ = whole;
  if ((listed_kinds_ & whole_) != 0) {
    boost::unordered::erase_if(merged, [&](const auto& entry) { return (entry.second & whole_) != 0; });
  }
  if (other.listed_) {
    for (const auto& entry : *other.listed_) {
      if ((entry.second & whole_) == 0) merged.insert(entry);
    }
  }
  hold(std::move(merged));
  hold_items(std::move(items), arrays_listed);
  return *this;
}

SchemaKinds SchemaKinds::operator|(const SchemaKinds& other) const {
  SchemaKinds united = *this;
  united |= other;
  return united;
}

SchemaKinds SchemaKinds::operator&(const SchemaKinds& other) const {
  if (other.is_all()) return *this;
  if (is_all()) return other;
  Items items = (whole_ & other.whole_ & kArray) != 0 ? common_items(items_, other.items_) : nullptr;
  if (!listed_ && !other.listed_) return SchemaKinds(whole_ & other.whole_, Listed(), std::move(items));
  // A listed value stays where the other side admits it, whole or listed.
  Listed kept;
  for (const auto& [side, against] : {std::pair{this, &other}, std::pair{&other, this}}) {
    if (!side->listed_) continue;
    for (const auto& [text, kind] : *side->listed_) {
      if (against->admits_listed(text, kind)) kept.try_emplace(text, kind);
    }
  }
  return SchemaKinds(whole_ & other.whole_, std::move(kept), std::move(items));
}

bool SchemaKinds::operator==(const SchemaKinds& other) const {
  static const Listed kNone;
  const bool same_items = items_ == other.items_ || (items_ && other.items_ && *items_ == *other.items_);
  return whole_ == other.whole_ && same_items &&
         (listed_ ? *listed_ : kNone) == (other.listed_ ? *other.listed_ : kNone);
}

SchemaKinds SchemaKindsReader::read(const JsonValue& schema) {
  const SchemaKinds kinds = read_at(schema, 0);
  return kinds.empty() ? SchemaKinds::all() : kinds;
}

SchemaKinds SchemaKindsReader::read_at(const JsonValue& schema, int depth) {
  const JsonObject* object = schema.if_object();
  if (object == nullptr || depth > kMaxSchemaNesting) return SchemaKinds::all();
  SchemaKinds kinds = SchemaKinds::all();
  if (const JsonValue* type = object->find("type")) kinds = kinds & kinds_of_type(*type);
  if (const JsonValue* ref = object->find("$ref")) kinds = kinds & read_ref(*ref, depth);
  for (std::string_view keyword : {"anyOf", "oneOf"}) {
    const JsonValue* branches = object->find(keyword);
    if (branches == nullptr || !branches->is_array() || branches->array().empty()) continue;
    SchemaKinds any;
    for (const JsonValue& branch : branches->array()) any |= read_at(branch, depth + 1);
    kinds = kinds & any;
  }
  if (const JsonValue* parts = object->find("allOf"); parts != nullptr && parts->is_array()) {
    for (const JsonValue& part : parts->array()) kinds = kinds & read_at(part, depth + 1);
  }
  if (const JsonValue* values = object->find("enum"); values != nullptr && values->is_array()) {
    kinds = kinds & SchemaKinds::listing(values->array());
  }
  if (const JsonValue* value = object->find("const")) kinds = kinds & SchemaKinds::listing({value, 1});
  if (kinds.is_all()) {
    // Only the keywords of one kind of value, and nothing else telling a
    // kind: read as that kind, as a tool's author writing them means.
    SchemaKinds implied;
    if (object->contains("properties")) implied = implied | SchemaKinds(SchemaKinds::kObject);
    if (object->contains("items")) implied = implied | SchemaKinds(SchemaKinds::kArray);
    if (!implied.empty()) kinds = implied;
  }
  if (kinds.has(SchemaKinds::kArray)) kinds = kinds & SchemaKinds::with_items(read_elements(*object, depth));
  if (const JsonValue* nullable = object->find("nullable"); nullable != nullptr && nullable->is_bool() &&
                                                             nullable->bool_value()) {
    kinds = kinds | SchemaKinds(SchemaKinds::kNull);
  }
  return kinds;
}

SchemaKinds SchemaKindsReader::read_ref(const JsonValue& ref, int depth) {
  const std::string* text = ref.if_string();
  if (text == nullptr || text->empty() || (*text)[0] != '#') return SchemaKinds::all();
  if (auto known = refs_.find(*text); known != refs_.end()) {
    // A reference met again inside its own reading is a cycle.
    return known->second.value_or(SchemaKinds::all());
  }
  const JsonValue* target = json_pointer_lookup(root_, std::string_view(*text).substr(1));
  if (target == nullptr) return SchemaKinds::all();
  refs_.emplace(*text, std::nullopt);
  SchemaKinds kinds = read_at(*target, depth + 1);
  refs_.find(*text)->second = kinds;
  return kinds;
}

// What each element of an array the schema admits is: its "items", or what
// that or one of "prefixItems" (the first elements' own) admits.
SchemaKinds SchemaKindsReader::read_elements(const JsonObject& schema, int depth) {
  const JsonValue* items = schema.find("items");
  if (items == nullptr) return SchemaKinds::all();
  SchemaKinds elements = read_element(*items, depth);
  if (const JsonValue* prefix = schema.find("prefixItems"); prefix != nullptr && prefix->is_array()) {
    for (const JsonValue& first : prefix->array()) elements |= read_element(first, depth);
  }
  return elements;
}

SchemaKinds SchemaKindsReader::read_element(const JsonValue& schema, int depth) {
  const SchemaKinds kinds = read_at(schema, depth + 1);
  return kinds.empty() ? SchemaKinds::all() : kinds;
}

SchemaKinds read_schema_kinds(const JsonValue& schema, const JsonValue& root) {
  return SchemaKindsReader(root).read(schema);
}

}  // namespace wkz
