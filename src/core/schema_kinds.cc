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

// Combinators nest only as deep as the parameters document (its reader caps
// that), and each followed reference adds at most that much again; this
// bound keeps even the worst mix of both far from the machine stack's limit.
constexpr int kMaxSchemaNesting = 512;
// Distinct references one parameter may follow. A reference read once is
// remembered, so a wide union over the same few definitions costs one reading
// of each, and a long chain of references stops here.
constexpr size_t kMaxSchemaRefs = 64;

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

class KindsReader {
 public:
  explicit KindsReader(const JsonValue& root) : root_(root) {}

  SchemaKinds read(const JsonValue& schema, int depth) {
    const JsonObject* object = schema.if_object();
    if (object == nullptr || depth > kMaxSchemaNesting) return SchemaKinds::all();
    SchemaKinds kinds = SchemaKinds::all();
    if (const JsonValue* type = object->find("type")) kinds = kinds & kinds_of_type(*type);
    if (const JsonValue* ref = object->find("$ref")) kinds = kinds & read_ref(*ref, depth);
    for (std::string_view keyword : {"anyOf", "oneOf"}) {
      const JsonValue* branches = object->find(keyword);
      if (branches == nullptr || !branches->is_array() || branches->array().empty()) continue;
      SchemaKinds any;
      for (const JsonValue& branch : branches->array()) any |= read(branch, depth + 1);
      kinds = kinds & any;
    }
    if (const JsonValue* parts = object->find("allOf"); parts != nullptr && parts->is_array()) {
      for (const JsonValue& part : parts->array()) kinds = kinds & read(part, depth + 1);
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
    if (const JsonValue* nullable = object->find("nullable"); nullable != nullptr && nullable->is_bool() &&
                                                               nullable->bool_value()) {
      kinds = kinds | SchemaKinds(SchemaKinds::kNull);
    }
    return kinds;
  }

 private:
  SchemaKinds read_ref(const JsonValue& ref, int depth) {
    const std::string* text = ref.if_string();
    if (text == nullptr || text->empty() || (*text)[0] != '#') return SchemaKinds::all();
    const std::string_view name = *text;
    auto known = std::find_if(read_.begin(), read_.end(), [&](const auto& entry) { return entry.first == name; });
    if (known != read_.end()) return known->second;
    // A reference met again inside its own reading is a cycle.
    if (std::find(path_.begin(), path_.end(), name) != path_.end()) return SchemaKinds::all();
    if (read_.size() + path_.size() >= kMaxSchemaRefs) return SchemaKinds::all();
    const JsonValue* target = json_pointer_lookup(root_, name.substr(1));
    if (target == nullptr) return SchemaKinds::all();
    path_.push_back(name);
    const SchemaKinds kinds = read(*target, depth + 1);
    path_.pop_back();
    read_.emplace_back(name, kinds);
    return kinds;
  }

  const JsonValue& root_;
  std::vector<std::string_view> path_;                           // references being read, outermost first
  std::vector<std::pair<std::string_view, SchemaKinds>> read_;  // references read to the end
};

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

SchemaKinds::SchemaKinds(uint8_t whole, Listed listed) : whole_(whole & kAllBits) {
  boost::unordered::erase_if(listed, [&](const auto& entry) { return (entry.second & whole_) != 0; });
  hold(std::move(listed));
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
  return SchemaKinds(0, std::move(listed));
}

bool SchemaKinds::admits(const JsonValue& value) const {
  const uint8_t kind = kind_of(value);
  if ((whole_ & kind) != 0) return true;
  return (listed_kinds_ & kind) != 0 && listed_->contains(listing_text(value));
}

bool SchemaKinds::admits_listed(const std::string& text, uint8_t kind) const {
  return (whole_ & kind) != 0 || ((listed_kinds_ & kind) != 0 && listed_->contains(text));
}

SchemaKinds& SchemaKinds::operator|=(const SchemaKinds& other) {
  if (is_all() || other.is_all()) return *this = all();
  const uint8_t whole = whole_ | other.whole_;
  if (!other.listed_ && (listed_kinds_ & whole) == 0) {
    whole_ = whole;
    return *this;
  }
  if (!listed_ && (other.listed_kinds_ & whole) == 0) {
    whole_ = whole;
    listed_ = other.listed_;
    listed_kinds_ = other.listed_kinds_;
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
  if (!listed_ && !other.listed_) return SchemaKinds(whole_ & other.whole_);
  // A listed value stays where the other side admits it, whole or listed.
  Listed kept;
  for (const auto& [side, against] : {std::pair{this, &other}, std::pair{&other, this}}) {
    if (!side->listed_) continue;
    for (const auto& [text, kind] : *side->listed_) {
      if (against->admits_listed(text, kind)) kept.try_emplace(text, kind);
    }
  }
  return SchemaKinds(whole_ & other.whole_, std::move(kept));
}

bool SchemaKinds::operator==(const SchemaKinds& other) const {
  static const Listed kNone;
  return whole_ == other.whole_ && (listed_ ? *listed_ : kNone) == (other.listed_ ? *other.listed_ : kNone);
}

SchemaKinds read_schema_kinds(const JsonValue& schema, const JsonValue& root) {
  const SchemaKinds kinds = KindsReader(root).read(schema, 0);
  return kinds.empty() ? SchemaKinds::all() : kinds;
}

}  // namespace wkz
