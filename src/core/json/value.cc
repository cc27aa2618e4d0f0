/*
 * Stores JSON objects as a flat vector of members, with a hash index beside it once there are
 * enough of them. Reads go through find, which probes the index when there is one and otherwise
 * scans from the back, so both ways yield the last member with a key. The index holds positions,
 * not pointers, so it survives copying and reallocation, but each added member must be recorded in
 * it. The rest converts number forms on request and compares values.
 */
#include "core/json/value.h"

#include <bit>
#include <charconv>
#include <functional>

namespace wkz {

namespace {

// Objects up to this size are searched linearly; a scan over a few short keys
// beats hashing, and most objects in prompts and states are that small.
constexpr size_t kIndexFromSize = 12;
// Marks a free slot, so no member may sit at position UINT32_MAX; positions are narrowed to 32
// bits.
constexpr uint32_t kEmptySlot = UINT32_MAX;

size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

std::string_view json_kind_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return "boolean";
    case JsonKind::kUInt:
    case JsonKind::kInt:
    case JsonKind::kFloat:
    case JsonKind::kNumberText:
      return "number";
    case JsonKind::kString:
      return "string";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kObject:
      return "object";
  }
  return "null";
}

// Open addressing with linear probing over member positions. Each distinct key
// has one slot, holding the position of its last member.
struct JsonObject::Index {
  std::vector<uint32_t> slots;
  size_t distinct = 0;

  void rebuild(const std::vector<JsonMember>& members) {
    // Power-of-two capacity lets a mask replace the modulo, and doubling leaves at least half the
    // slots free. 12 members give 32 slots; 17 give bit_ceil(34) = 64.
    size_t capacity = std::bit_ceil(std::max<size_t>(32, members.size() * 2));
    slots.assign(capacity, kEmptySlot);
    distinct = 0;
    // Ascending order matters: a repeated key overwrites its slot, so the last position wins.
    for (size_t i = 0; i < members.size(); ++i) place(members, static_cast<uint32_t>(i));
  }

  // Position of the last member with this key, or kEmptySlot.
  uint32_t lookup(const std::vector<JsonMember>& members, std::string_view key) const {
    size_t mask = slots.size() - 1;
    // Ends without a bound check because add keeps free slots in the table; a full table would
    // loop forever on an absent key.
    for (size_t i = hash_key(key) & mask;; i = (i + 1) & mask) {
      uint32_t pos = slots[i];
      if (pos == kEmptySlot || members[pos].key == key) return pos;
    }
  }

  // The member must already be in members, since both paths read its key from there. With 32 slots
  // and 16 distinct keys, (16 + 1) * 2 = 34 exceeds 32, so the table is rebuilt at 64 or more,
  // which also places the new member.
  void add(const std::vector<JsonMember>& members, uint32_t position) {
    if ((distinct + 1) * 2 > slots.size()) {
      rebuild(members);
      return;
    }
    place(members, position);
  }

 private:
  void place(const std::vector<JsonMember>& members, uint32_t position) {
    std::string_view key = members[position].key;
    size_t mask = slots.size() - 1;
    for (size_t i = hash_key(key) & mask;; i = (i + 1) & mask) {
      uint32_t pos = slots[i];
      if (pos == kEmptySlot) {
        slots[i] = position;
        ++distinct;
        return;
      }
      if (members[pos].key == key) {
        slots[i] = position;
        return;
      }
    }
  }
};

// Defaulted here rather than in the header because Index is incomplete there, and unique_ptr needs
// the full type to destroy it.
JsonObject::JsonObject() noexcept = default;
JsonObject::~JsonObject() = default;
JsonObject::JsonObject(JsonObject&&) noexcept = default;
JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;

JsonObject::JsonObject(const JsonObject& other) : members_(other.members_) {
  if (other.index_) index_ = std::make_unique<Index>(*other.index_);
}

JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) {
    // Copying first means an allocation failure leaves this object unchanged; the move that
    // follows cannot throw.
    JsonObject copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JsonObject::JsonObject(std::vector<JsonMember> members) : members_(std::move(members)) {
  if (members_.size() >= kIndexFromSize) {
    index_ = std::make_unique<Index>();
    index_->rebuild(members_);
  }
}

std::vector<JsonMember> JsonObject::release_members() && {
  // Dropped first, as its positions would refer to members that are gone.
  index_.reset();
  return std::move(members_);
}

// The pointer leads into members_, so an append that reallocates invalidates it.
const JsonValue* JsonObject::find(std::string_view key) const {
  if (index_) {
    uint32_t pos = index_->lookup(members_, key);
    return pos == kEmptySlot ? nullptr : &members_[pos].value;
  }
  for (size_t i = members_.size(); i-- > 0;) {
    if (members_[i].key == key) return &members_[i].value;
  }
  return nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
  return const_cast<JsonValue*>(static_cast<const JsonObject*>(this)->find(key));
}

bool JsonObject::insert_or_assign(std::string key, JsonValue value) {
  // Replacing the value leaves key and position alone, so the index needs no update.
  if (JsonValue* existing = find(key)) {
    *existing = std::move(value);
    return false;
  }
  append(std::move(key), std::move(value));
  return true;
}

// The 12th member triggers the first build; later ones are added one at a time.
void JsonObject::append(std::string key, JsonValue value) {
  members_.push_back(JsonMember{std::move(key), std::move(value)});
  if (index_) {
    index_->add(members_, static_cast<uint32_t>(members_.size() - 1));
  } else if (members_.size() >= kIndexFromSize) {
    index_ = std::make_unique<Index>();
    index_->rebuild(members_);
  }
}

bool JsonObject::has_repeated_keys() const {
  // Repeats share a slot, so 13 members with 12 distinct keys differ here. Without an index there
  // are at most 11 members, hence at most 55 key comparisons.
  if (index_) return index_->distinct != members_.size();
  for (size_t i = 1; i < members_.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (members_[i].key == members_[j].key) return true;
    }
  }
  return false;
}

bool JsonObject::operator==(const JsonObject& other) const {
  // Needed because the loop walks this side only: {a:1} would otherwise equal {a:1, b:2}.
  if (members_.size() != other.members_.size()) return false;
  for (const JsonMember& member : members_) {
    const JsonValue* theirs = other.find(member.key);
    if (theirs == nullptr || !(*theirs == *find(member.key))) return false;
  }
  return true;
}

std::optional<uint64_t> JsonValue::as_u64() const {
  switch (kind()) {
    case JsonKind::kUInt:
      return uint_value();
    case JsonKind::kInt:
      // Negative by construction; kept as a guard for values built otherwise.
      if (int_value() >= 0) return static_cast<uint64_t>(int_value());
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> JsonValue::as_i64() const {
  switch (kind()) {
    case JsonKind::kUInt:
      // 9223372036854775807 still converts; one more gives nullopt instead of wrapping to a
      // negative number.
      if (uint_value() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(uint_value());
      return std::nullopt;
    case JsonKind::kInt:
      return int_value();
    default:
      return std::nullopt;
  }
}

std::optional<double> JsonValue::as_f64() const {
  switch (kind()) {
    case JsonKind::kUInt:
      // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(uint_value());
    case JsonKind::kInt:
      return static_cast<double>(int_value());
    case JsonKind::kFloat:
      return float_value();
    case JsonKind::kNumberText: {
      const std::string& text = number_text();
      double value = 0;
      auto result = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text must be consumed, not just a numeric prefix. "1e400" fails with an
      // out-of-range error and gives nullopt, while "-0" gives negative zero.
      if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
      return value;
    }
    default:
      return std::nullopt;
  }
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const JsonObject* object = if_object();
  return object ? object->find(key) : nullptr;
}

bool JsonValue::operator==(const JsonValue& other) const { return storage_ == other.storage_; }

}  // namespace wkz
