/*
 * Reads a JSON schema into the set of values it lets through, then answers whether a value is in
 * that set. The reader walks the schema recursively, turns keywords into SchemaKinds and
 * intersects them, with a union for alternatives. A SchemaKinds admits a kind whole, perhaps
 * narrowed by array or object shapes whose parts are again SchemaKinds, or admits single values by
 * their compact JSON text. A kind is whole or listed, not both, and the operators keep it so.
 * Listings and shapes are shared between copies and bounded; past a bound the set becomes wider,
 * not narrower.
 */
#include "core/schema_kinds.h"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/pointer.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace wkz {
namespace {

// Combinators, references and items nest this deep at most: a bound on the
// reading's recursion, far from the machine stack's limit. Each reference is
// read once, so a long chain of them costs its length, and stops here.
constexpr int kMaxSchemaNesting = 512;

// "number" sets two bits because kind_of gives 3 and 3.5 different kinds: "number" admits both,
// "integer" only 3. Nullopt says the name could not be read, which is not the same as an empty
// set.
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

// Goes by spelling, not by value: "12" is an integer text, while "1.0" and "1e3" are not, although
// both are whole numbers.
bool is_integer_text(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

// The key of a listed value. Two values count as the same exactly when these texts are equal, so
// storing and looking up must both use text written this way.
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

namespace {

// The lists and their shapes are const once built, so many SchemaKinds can hold the same list, and
// equal pointers are enough to know that two lists are equal.
template <class Shape>
using Shapes = std::shared_ptr<const std::vector<std::shared_ptr<const Shape>>>;

// The elements or members a shape names by position or by name.
size_t named_parts(const ArrayShape& shape) { return shape.prefix.size(); }
size_t named_parts(const ObjectShape& shape) { return shape.properties.size(); }

// Compares position by position, so the same shapes in another order count as different. A null
// list equals only another null one.
template <class Shape>
bool same_shapes(const Shapes<Shape>& one, const Shapes<Shape>& other) {
  if (one == other) return true;
  if (!one || !other || one->size() != other->size()) return false;
  return std::ranges::equal(*one, *other, [](const auto& mine, const auto& theirs) { return *mine == *theirs; });
}

// The kinds an element or member may be, each held by the shapes.
template <class Visit>
void for_each_part(const ArrayShape& shape, Visit&& visit) {
  for (const SchemaKinds& element : shape.prefix) visit(element);
  visit(shape.rest);
}

template <class Visit>
void for_each_part(const ObjectShape& shape, Visit&& visit) {
  for (const auto& property : shape.properties) visit(property.second);
  visit(shape.additional);
}

// Relies on simplify having run: a prefix whose elements admit everything, before a rest that does
// too, is recognised only once those elements are dropped.
bool is_trivial(const ArrayShape& shape) {
  return shape.prefix.empty() && shape.rest.is_all() && shape.min_items == 0 && shape.max_items == SIZE_MAX;
}

bool is_trivial(const ObjectShape& shape) {
  return shape.properties.empty() && shape.required.empty() && shape.additional.is_all();
}

// Drops what tells nothing beyond the rest of the shape: prefix elements at
// the end that are what every later element is, properties that are what
// every other member is.
void simplify(ArrayShape& shape) {
  while (!shape.prefix.empty() && shape.prefix.back() == shape.rest) shape.prefix.pop_back();
}

// Dropping such a property changes no answer, because member falls back to additional for a name
// it does not find. Erasing keeps the other names in order, which member and common_shape need.
void simplify(ObjectShape& shape) {
  std::erase_if(shape.properties, [&](const auto& property) { return property.second == shape.additional; });
}

// Arrays both `one` and `other` admit.
ArrayShape common_shape(const ArrayShape& one, const ArrayShape& other) {
  ArrayShape both;
  const size_t prefix = std::max(one.prefix.size(), other.prefix.size());
  both.prefix.reserve(prefix);
  for (size_t i = 0; i < prefix; ++i) {
    // A position past one side's prefix is governed by that side's rest: prefix [integer] against
    // no prefix and a rest of number gives integer at position 0.
    const SchemaKinds& mine = i < one.prefix.size() ? one.prefix[i] : one.rest;
    const SchemaKinds& theirs = i < other.prefix.size() ? other.prefix[i] : other.rest;
    both.prefix.push_back(mine & theirs);
  }
  both.rest = one.rest & other.rest;
  // The bounds may cross. At least 3 from one side and at most 2 from the other leaves a shape
  // that admits refuses for every array, whatever its size.
  both.min_items = std::max(one.min_items, other.min_items);
  both.max_items = std::min(one.max_items, other.max_items);
  simplify(both);
  return both;
}

// Objects both `one` and `other` admit.
ObjectShape common_shape(const ObjectShape& one, const ObjectShape& other) {
  ObjectShape both;
  auto mine = one.properties.begin(), theirs = other.properties.begin();
  // Merges two lists sorted by name; a name only one side has is met by the other's additional.
  // {a: string} with any other members and {b: integer} with no others give a: nothing, b:
  // integer, additional: nothing, and simplify then drops a.
  while (mine != one.properties.end() || theirs != other.properties.end()) {
    if (theirs == other.properties.end() || (mine != one.properties.end() && mine->first < theirs->first)) {
      both.properties.emplace_back(mine->first, mine->second & other.additional);
      ++mine;
    } else if (mine == one.properties.end() || theirs->first < mine->first) {
      both.properties.emplace_back(theirs->first, one.additional & theirs->second);
      ++theirs;
    } else {
      both.properties.emplace_back(mine->first, mine->second & theirs->second);
      ++mine;
      ++theirs;
    }
  }
  std::ranges::set_union(one.required, other.required, std::back_inserter(both.required));
  both.additional = one.additional & other.additional;
  simplify(both);
  return both;
}

}  // namespace

SchemaKinds::SchemaKinds(uint8_t whole, Listed listed, ArrayShapes arrays, ObjectShapes objects)
    : whole_(whole & kAllBits) {
  // Listed arrays and objects that end up admitted whole, beside whole_'s
  // own or past the listing's bound, are of any shape.
  uint8_t listed_kinds = 0;
  for (const auto& entry : listed) listed_kinds |= entry.second;
  boost::unordered::erase_if(listed, [&](const auto& entry) { return (entry.second & whole_) != 0; });
  // hold comes first because it may turn listed kinds whole, and hold_shapes decides by whole_
  // which shapes to keep.
  hold(std::move(listed));
  hold_shapes(std::move(arrays), std::move(objects), listed_kinds);
}

// Keeps shapes only for a whole kind of which no value was listed, as such a value may fit none of
// them, then measures what is kept. Size counts each shape, its named parts and the sizes of its
// parts. An object shape with a string and an integer property, and any other members, has depth 1
// and size 3; an array shape with no prefix and that object as its rest has depth 2 and size 4.
void SchemaKinds::hold_shapes(ArrayShapes arrays, ObjectShapes objects, uint8_t listed_kinds) {
  arrays_ = (whole_ & kArray) != 0 && (listed_kinds & kArray) == 0 ? std::move(arrays) : nullptr;
  objects_ = (whole_ & kObject) != 0 && (listed_kinds & kObject) == 0 ? std::move(objects) : nullptr;
  int parts_depth = 0;
  size_t count = 0;
  auto measure = [&](const auto& shapes) {
    if (!shapes) return;
    for (const auto& shape : *shapes) {
      count += 1 + named_parts(*shape);
      for_each_part(*shape, [&](const SchemaKinds& part) {
        parts_depth = std::max<int>(parts_depth, part.depth_);
        count += part.shape_size_;
      });
    }
  };
  measure(arrays_);
  measure(objects_);
  depth_ = arrays_ || objects_ ? static_cast<uint8_t>(parts_depth + 1) : 0;
  shape_size_ = static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX));
}

// Limits how many levels of shapes are kept, by admitting more below them. cut(1) on arrays of
// arrays of strings keeps the outer shape, but its elements become arrays of anything; cut(0)
// drops all shapes. The originals are shared, so changed shapes are built anew.
SchemaKinds SchemaKinds::cut(int depth) const {
  if (depth_ <= depth) return *this;
  SchemaKinds shallower = *this;
  auto cut_shapes = [&](const auto& shapes) {
    using Shape = typename std::remove_cvref_t<decltype(*shapes->front())>;
    auto kept = std::make_shared<std::vector<std::shared_ptr<const Shape>>>();
    kept->reserve(shapes->size());
    for (const auto& shape : *shapes) {
      Shape cut_shape = *shape;
      if constexpr (std::is_same_v<Shape, ArrayShape>) {
        for (SchemaKinds& element : cut_shape.prefix) element = element.cut(depth - 1);
        cut_shape.rest = cut_shape.rest.cut(depth - 1);
      } else {
        for (auto& property : cut_shape.properties) property.second = property.second.cut(depth - 1);
        cut_shape.additional = cut_shape.additional.cut(depth - 1);
      }
      kept->push_back(std::make_shared<const Shape>(std::move(cut_shape)));
    }
    return Shapes<Shape>(std::move(kept));
  };
  ArrayShapes arrays = depth == 0 || !arrays_ ? nullptr : cut_shapes(arrays_);
  ObjectShapes objects = depth == 0 || !objects_ ? nullptr : cut_shapes(objects_);
  shallower.hold_shapes(std::move(arrays), std::move(objects), 0);
  return shallower;
}

// The result admits every other kind whole, so intersecting with it narrows arrays alone. Parts
// are cut to one level less than the limit because this shape adds a level. simplify must follow
// the cuts, which can make parts equal, and precede is_trivial.
SchemaKinds SchemaKinds::with_shape(ArrayShape shape) {
  for (SchemaKinds& element : shape.prefix) element = element.cut(kMaxNestingDepth - 1);
  shape.rest = shape.rest.cut(kMaxNestingDepth - 1);
  simplify(shape);
  SchemaKinds kinds(kAllBits);
  if (is_trivial(shape)) return kinds;
  kinds.hold_shapes(std::make_shared<const std::vector<std::shared_ptr<const ArrayShape>>>(
                        1, std::make_shared<const ArrayShape>(std::move(shape))),
                    nullptr, 0);
  if (kinds.shape_size_ > kMaxShapeSize) return all();
  return kinds;
}

SchemaKinds SchemaKinds::with_shape(ObjectShape shape) {
  for (auto& property : shape.properties) property.second = property.second.cut(kMaxNestingDepth - 1);
  shape.additional = shape.additional.cut(kMaxNestingDepth - 1);
  simplify(shape);
  SchemaKinds kinds(kAllBits);
  if (is_trivial(shape)) return kinds;
  kinds.hold_shapes(nullptr,
                    std::make_shared<const std::vector<std::shared_ptr<const ObjectShape>>>(
                        1, std::make_shared<const ObjectShape>(std::move(shape))),
                    0);
  if (kinds.shape_size_ > kMaxShapeSize) return all();
  return kinds;
}

// Stores the listing, or gives it up when it is too long: one distinct string past
// kMaxListedValues makes every string admitted. The caller must already have removed values of
// kinds in whole_, and must call hold_shapes afterwards, since whole_ may have grown.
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
    // Past the bound the listing would be given up anyway, so the remaining values are asked only
    // for their kind and not written out as text. Duplicates do not count towards the bound.
    if (listed.size() > kMaxListedValues) {
      uint8_t kinds = 0;
      for (const JsonValue& each : values) kinds |= kind_of(each);
      return SchemaKinds(kinds);
    }
    listed.try_emplace(listing_text(value), kind_of(value));
  }
  return SchemaKinds(0, std::move(listed), nullptr, nullptr);
}

// Prefix elements need not be present: with min_items 0 an empty array passes, even where the
// prefix and rest admit nothing.
bool ArrayShape::admits(const JsonArray& array) const {
  if (array.size() < min_items || array.size() > max_items) return false;
  for (size_t i = 0; i < array.size(); ++i) {
    if (!(i < prefix.size() ? prefix[i] : rest).admits(array[i])) return false;
  }
  return true;
}

// The binary search needs properties sorted by name. A name without a property of its own is
// judged by additional.
const SchemaKinds& ObjectShape::member(std::string_view name) const {
  auto found = std::ranges::lower_bound(properties, name, {}, [](const auto& property) -> std::string_view {
    return property.first;
  });
  return found != properties.end() && found->first == name ? found->second : additional;
}

bool ObjectShape::admits(const JsonObject& object) const {
  for (const std::string& name : required) {
    if (!object.contains(name)) return false;
  }
  return std::ranges::all_of(object, [&](const JsonMember& entry) { return member(entry.key).admits(entry.value); });
}

bool SchemaKinds::admits(const JsonValue& value) const {
  const uint8_t kind = kind_of(value);
  // A whole kind has no listed values, so the shapes alone decide, and fitting one of them is
  // enough. Their admits calls come back here for each element or member, one level further into
  // the value.
  if ((whole_ & kind) != 0) {
    if (kind == kArray && arrays_) {
      return std::ranges::any_of(*arrays_, [&](const auto& shape) { return shape->admits(value.array()); });
    }
    if (kind == kObject && objects_) {
      return std::ranges::any_of(*objects_, [&](const auto& shape) { return shape->admits(value.object()); });
    }
    return true;
  }
  return (listed_kinds_ & kind) != 0 && listed_->contains(listing_text(value));
}

// Answers for a value known only by its listing text and kind. The text is parsed back only when
// shapes must look inside an array or object; one that does not parse is not admitted.
bool SchemaKinds::admits_listed(const std::string& text, uint8_t kind) const {
  if ((whole_ & kind) != 0) {
    if ((kind != kArray || !arrays_) && (kind != kObject || !objects_)) return true;
    auto value = parse_json(text, kKeepLossyNumberText);
    return value && admits(*value);
  }
  return (listed_kinds_ & kind) != 0 && listed_->contains(text);
}

namespace {

// The arrays (objects) of `one`'s or of `other`'s shapes (null: any), or any
// past `most` in size.
template <class Shape>
Shapes<Shape> united_shapes(const Shapes<Shape>& one, const Shapes<Shape>& other, size_t size, size_t most) {
  if (!one || !other) return nullptr;
  if (one == other) return one;
  if (size > most) return nullptr;
  auto both = std::make_shared<std::vector<std::shared_ptr<const Shape>>>();
  both->reserve(one->size() + other->size());
  both->insert(both->end(), one->begin(), one->end());
  both->insert(both->end(), other->begin(), other->end());
  return both;
}

// The arrays (objects) of both `one`'s and `other`'s shapes, or `one`'s
// alone where those would be past `most` in size: each pair of shapes holds
// up to what both hold, so that is known before any pair is intersected.
template <class Shape>
Shapes<Shape> common_shapes(const Shapes<Shape>& one, const Shapes<Shape>& other, size_t one_size,
                            size_t other_size, size_t most) {
  // Null admits any shape, so the other side's list is already the intersection. A list met with
  // itself is returned as it is; pairing it would turn 3 shapes into 9.
  if (!one || one == other) return other;
  if (!other) return one;
  // An upper bound: 2 shapes against 3, with sizes 10 and 12, are taken as 2 * 3 * 22 = 132.
  if (one->size() * other->size() * (one_size + other_size) > most) return one;
  auto both = std::make_shared<std::vector<std::shared_ptr<const Shape>>>();
  both->reserve(one->size() * other->size());
  for (const auto& mine : *one) {
    for (const auto& theirs : *other) {
      both->push_back(mine == theirs ? mine : std::make_shared<const Shape>(common_shape(*mine, *theirs)));
    }
  }
  return both;
}

}  // namespace

SchemaKinds& SchemaKinds::operator|=(const SchemaKinds& other) {
  if (is_all() || other.is_all()) return *this = all();
  const uint8_t whole = whole_ | other.whole_;
  // Arrays and objects admitted whole by both sides are either side's shapes.
  const size_t size = shape_size_ + other.shape_size_;
  ArrayShapes arrays = (whole_ & kArray) == 0         ? other.arrays_
                       : (other.whole_ & kArray) == 0 ? arrays_
                                                      : united_shapes(arrays_, other.arrays_, size, kMaxShapeSize);
  ObjectShapes objects = (whole_ & kObject) == 0         ? other.objects_
                         : (other.whole_ & kObject) == 0 ? objects_
                                                         : united_shapes(objects_, other.objects_, size, kMaxShapeSize);
  // Taken before listed values are dropped. If one side lists an object and the other admits
  // objects of some shape, the kind becomes whole and hold_shapes drops the shape, so the listed
  // object stays admitted.
  const uint8_t listed_kinds = listed_kinds_ | other.listed_kinds_;
  if (!other.listed_ && (listed_kinds_ & whole) == 0) {
    whole_ = whole;
    hold_shapes(std::move(arrays), std::move(objects), listed_kinds);
  } else if (!listed_ && (other.listed_kinds_ & whole) == 0) {
    whole_ = whole;
    listed_ = other.listed_;
    listed_kinds_ = other.listed_kinds_;
    hold_shapes(std::move(arrays), std::move(objects), listed_kinds);
  } else {
    // A union of many branches adds to one listing: the work is that of the
    // values added, and of one pass per kind that becomes whole.
    Listed merged = listed_.use_count() == 1 ? std::move(*listed_) : (listed_ ? *listed_ : Listed());
    // A listing only this object held was moved from above; a shared one was copied, so its other
    // holders keep theirs unchanged.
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
    hold_shapes(std::move(arrays), std::move(objects), listed_kinds);
  }
  if (shape_size_ > kMaxShapeSize) hold_shapes(nullptr, nullptr, 0);
  return *this;
}

// The copy shares this side's listing, so a merge has to copy it. Gathering many branches is
// cheaper through |=, which can move the listing along.
SchemaKinds SchemaKinds::operator|(const SchemaKinds& other) const {
  SchemaKinds united = *this;
  united |= other;
  return united;
}

SchemaKinds SchemaKinds::operator&(const SchemaKinds& other) const {
  if (other.is_all()) return *this;
  if (is_all()) return other;
  const bool arrays = (whole_ & other.whole_ & kArray) != 0;
  const bool objects = (whole_ & other.whole_ & kObject) != 0;
  ArrayShapes array_shapes =
      arrays ? common_shapes(arrays_, other.arrays_, shape_size_, other.shape_size_, kMaxShapeSize) : nullptr;
  ObjectShapes object_shapes =
      objects ? common_shapes(objects_, other.objects_, shape_size_, other.shape_size_, kMaxShapeSize) : nullptr;
  Listed kept;
  // A listed value stays where the other side admits it, whole or listed.
  for (const auto& [side, against] : {std::pair{this, &other}, std::pair{&other, this}}) {
    if (!side->listed_) continue;
    // Each listing is filtered by the other side: "number" against the values 1, 2.5 and "a" keeps
    // 1 and 2.5. A value both sides list is met twice and kept once.
    for (const auto& [text, kind] : *side->listed_) {
      if (against->admits_listed(text, kind)) kept.try_emplace(text, kind);
    }
  }
  SchemaKinds both(whole_ & other.whole_, std::move(kept), std::move(array_shapes), std::move(object_shapes));
  // Too large: one side's shapes, which admit more than both do.
  if (both.shape_size_ > kMaxShapeSize) {
    both.hold_shapes(arrays ? arrays_ : nullptr, objects ? objects_ : nullptr, 0);
  }
  return both;
}

// Depth, size and listed_kinds_ follow from what is compared here. A null listing equals an empty
// one.
bool SchemaKinds::operator==(const SchemaKinds& other) const {
  static const Listed kNone;
  return whole_ == other.whole_ && same_shapes(arrays_, other.arrays_) && same_shapes(objects_, other.objects_) &&
         (listed_ ? *listed_ : kNone) == (other.listed_ ? *other.listed_ : kNone);
}

namespace {

// What every one of `each` admits, intersected in pairs, then pairs of
// pairs: the members of many models gather in n log n steps rather than one
// ever longer list per model.
SchemaKinds intersect_all(std::vector<SchemaKinds> each) {
  if (each.empty()) return SchemaKinds::all();
  while (each.size() > 1) {
    const size_t half = (each.size() + 1) / 2;
    for (size_t i = 0; i < half; ++i) {
      // Writing into slot i is sound because the pairs read later start at 2 * i + 2. Five sets
      // become three, then two, then one; the odd one out moves on unpaired.
      each[i] = 2 * i + 1 < each.size() ? each[2 * i] & each[2 * i + 1] : std::move(each[2 * i]);
    }
    each.resize(half);
  }
  return std::move(each.front());
}

}  // namespace

SchemaKinds SchemaKindsReader::read(const JsonValue& schema) {
  const SchemaKinds kinds = read_at(schema, 0);
  // A schema that contradicts itself, such as type string with const 1, comes out empty and is
  // read as admitting everything.
  return kinds.empty() ? SchemaKinds::all() : kinds;
}

// Starts from everything and narrows by each keyword it knows; others are ignored, which leaves
// the set wider. A schema that is not an object, or lies too deep, admits everything. The result
// may be empty: as a branch of anyOf it then adds nothing.
SchemaKinds SchemaKindsReader::read_at(const JsonValue& schema, int depth) {
  const JsonObject* object = schema.if_object();
  if (object == nullptr || depth > kMaxSchemaNesting) return SchemaKinds::all();
  SchemaKinds kinds = SchemaKinds::all();
  if (const JsonValue* type = object->find("type")) kinds = kinds & kinds_of_type(*type);
  if (const JsonValue* ref = object->find("$ref")) kinds = kinds & read_ref(*ref, depth);
  for (std::string_view keyword : {"anyOf", "oneOf"}) {
    const JsonValue* branches = object->find(keyword);
    // An empty list is skipped, since its union would admit nothing. oneOf is read like anyOf, so
    // a value that several branches admit is let through too.
    if (branches == nullptr || !branches->is_array() || branches->array().empty()) continue;
    SchemaKinds any;
    for (const JsonValue& branch : branches->array()) any |= read_at(branch, depth + 1);
    kinds = kinds & any;
  }
  if (const JsonValue* parts = object->find("allOf"); parts != nullptr && parts->is_array()) {
    std::vector<SchemaKinds> each;
    each.reserve(parts->array().size());
    for (const JsonValue& part : parts->array()) each.push_back(read_at(part, depth + 1));
    kinds = kinds & intersect_all(std::move(each));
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
  // Shapes are read once the kinds are settled, so array keywords beside type string are not
  // looked at.
  if (kinds.has(SchemaKinds::kArray)) kinds = kinds & SchemaKinds::with_shape(read_array_shape(*object, depth));
  if (kinds.has(SchemaKinds::kObject)) kinds = kinds & SchemaKinds::with_shape(read_object_shape(*object, depth));
  // Must come last, because it adds to the set: an intersection after it, say with an enum that
  // does not list null, would take null out again.
  if (const JsonValue* nullable = object->find("nullable"); nullable != nullptr && nullable->is_bool() &&
                                                             nullable->bool_value()) {
    kinds = kinds | SchemaKinds(SchemaKinds::kNull);
  }
  return kinds;
}

// Follows only references into the same document; others tell nothing. For #/$defs/node the
// pointer looked up is /$defs/node.
SchemaKinds SchemaKindsReader::read_ref(const JsonValue& ref, int depth) {
  const std::string* text = ref.if_string();
  if (text == nullptr || text->empty() || (*text)[0] != '#') return SchemaKinds::all();
  if (auto known = refs_.find(*text); known != refs_.end()) {
    // A reference met again inside its own reading is a cycle.
    return known->second.value_or(SchemaKinds::all());
  }
  const JsonValue* target = json_pointer_lookup(root_, std::string_view(*text).substr(1));
  if (target == nullptr) return SchemaKinds::all();
  // The entry without a value marks a reference being read. If #/$defs/node is an array whose
  // items refer to #/$defs/node, the inner meeting admits everything, which ends the recursion,
  // and the outer reading stores an array of anything.
  refs_.emplace(*text, std::nullopt);
  SchemaKinds kinds = read_at(*target, depth + 1);
  // Looked up again because the nested reading may have added entries to refs_.
  refs_.find(*text)->second = kinds;
  return kinds;
}

namespace {

// A count of "minItems" or "maxItems"; any other value tells nothing.
std::optional<size_t> item_count(const JsonObject& schema, std::string_view keyword) {
  const JsonValue* count = schema.find(keyword);
  std::optional<uint64_t> value = count == nullptr ? std::nullopt : count->as_u64();
  if (!value) return std::nullopt;
  // Where size_t has 32 bits, a count of 2^32 + 1 would otherwise wrap to 1.
  return static_cast<size_t>(std::min<uint64_t>(*value, SIZE_MAX));
}

}  // namespace

ArrayShape SchemaKindsReader::read_array_shape(const JsonObject& schema, int depth) {
  ArrayShape shape;
  if (const JsonValue* prefix = schema.find("prefixItems"); prefix != nullptr && prefix->is_array()) {
    shape.prefix.reserve(prefix->array().size());
    for (const JsonValue& first : prefix->array()) shape.prefix.push_back(read_element(first, depth));
  }
  // With two prefixItems and items false, a third element is refused while shorter arrays still
  // pass. An items value that is itself a list tells nothing.
  if (const JsonValue* items = schema.find("items")) shape.rest = read_element(*items, depth);
  shape.min_items = item_count(schema, "minItems").value_or(0);
  shape.max_items = item_count(schema, "maxItems").value_or(SIZE_MAX);
  return shape;
}

ObjectShape SchemaKindsReader::read_object_shape(const JsonObject& schema, int depth) {
  ObjectShape shape;
  if (const JsonValue* properties = schema.find("properties"); properties != nullptr && properties->is_object()) {
    shape.properties.reserve(properties->object().size());
    for (const JsonMember& property : properties->object()) {
      shape.properties.emplace_back(property.key, read_element(property.value, depth));
    }
    // member searches this list by halves and common_shape merges it, so both need this order. The
    // required names below are sorted for set_union.
    std::ranges::sort(shape.properties, {}, [](const auto& property) -> const std::string& { return property.first; });
  }
  if (const JsonValue* required = schema.find("required"); required != nullptr && required->is_array()) {
    for (const JsonValue& name : required->array()) {
      if (const std::string* text = name.if_string()) shape.required.push_back(*text);
    }
    std::ranges::sort(shape.required);
    shape.required.erase(std::ranges::unique(shape.required).begin(), shape.required.end());
  }
  // Members that match a pattern are not what "additionalProperties" tells.
  if (const JsonValue* additional = schema.find("additionalProperties");
      additional != nullptr && !schema.contains("patternProperties")) {
    // With false here, additional admits nothing, so an object holding a name outside properties
    // is refused.
    shape.additional = read_element(*additional, depth);
  }
  return shape;
}

// Only a literal false makes an element or member impossible; a schema that merely comes out empty
// is read as admitting everything. The added depth counts nesting through items and properties
// towards the bound in read_at.
SchemaKinds SchemaKindsReader::read_element(const JsonValue& schema, int depth) {
  if (schema.is_bool() && !schema.bool_value()) return SchemaKinds();
  const SchemaKinds kinds = read_at(schema, depth + 1);
  return kinds.empty() ? SchemaKinds::all() : kinds;
}

// Each call has its own reader, so remembered references last for one reading and belong to one
// root.
SchemaKinds read_schema_kinds(const JsonValue& schema, const JsonValue& root) {
  return SchemaKindsReader(root).read(schema);
}

}  // namespace wkz
