// JsonValue: a parsed or built JSON document.
//
// Numbers keep the three forms the readers of this system distinguish: a
// non-negative integer (u64), a negative integer (i64) and a float (double).
// Building from a signed integer that is not negative stores it as u64, so one
// number has one form whatever type it came from. A reader asked to keep
// numbers those forms would change (see JsonNumbers) holds such a number as its
// text, a fourth form written back unchanged.
//
// Objects keep their members in insertion order (for a parsed text, document
// order). Lookup is a linear scan for small objects and a hash index, built on
// demand, for larger ones.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace wkz {

// The order is the order of the alternatives in JsonValue's storage.
enum class JsonKind : uint8_t { kNull, kBool, kUInt, kInt, kFloat, kString, kArray, kObject, kNumberText };

// "null", "boolean", "number" (all four number forms), "string", "array", "object".
std::string_view json_kind_name(JsonKind kind);

class JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;

// A number held as the JSON text it was read from ("123456789012345678901234567890",
// "-0", "1e400").
struct JsonNumberText {
  std::string text;
  bool operator==(const JsonNumberText&) const = default;
};

class JsonObject {
 public:
  JsonObject() noexcept;
  ~JsonObject();
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(JsonObject&&) noexcept;
  JsonObject(const JsonObject& other);
  JsonObject& operator=(const JsonObject& other);

  size_t size() const;
  bool empty() const;
  void reserve(size_t n);

  // Members in insertion order. Keys are not changed in place (the index
  // depends on them); values may be, through value_at or find.
  std::span<const JsonMember> members() const;
  const JsonMember* begin() const;
  const JsonMember* end() const;
  JsonValue& value_at(size_t position);

  // Takes the members out, leaving the object empty; with the constructor
  // below, a caller can reorder or rebuild an object without copying values.
  std::vector<JsonMember> release_members() &&;
  // Members kept as given, repeated keys included (as by append).
  explicit JsonObject(std::vector<JsonMember> members);

  // The member's value, or null when the key is absent. When the object holds a
  // key more than once (see append), the last such member is found.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Adds the key at the end, or replaces the value of the member that already
  // has it, keeping that member's position. Returns true when the key was new.
  bool insert_or_assign(std::string key, JsonValue value);

  // Adds a member at the end without looking for the key, so an object may hold
  // a key twice. Only for callers that must see repeated keys as written.
  void append(std::string key, JsonValue value);

  // True when some key occurs more than once (only possible through append).
  bool has_repeated_keys() const;

  // Same keys with equal values; member order is not compared.
  bool operator==(const JsonObject& other) const;

 private:
  struct Index;
  std::vector<JsonMember> members_;
  // Hash index over member positions; present only for larger objects, and
  // kept current by every mutation so that lookups never write.
  std::unique_ptr<Index> index_;
};

class JsonValue {
 public:
  JsonValue() noexcept = default;
  JsonValue(std::nullptr_t) noexcept {}
  JsonValue(bool b) noexcept : storage_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  JsonValue(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        storage_.template emplace<int64_t>(static_cast<int64_t>(n));
        return;
      }
    }
    storage_.template emplace<uint64_t>(static_cast<uint64_t>(n));
  }
  JsonValue(double d) noexcept : storage_(d) {}
  JsonValue(float f) noexcept : storage_(static_cast<double>(f)) {}
  JsonValue(std::string s) noexcept : storage_(std::move(s)) {}
  JsonValue(std::string_view s) : storage_(std::string(s)) {}
  JsonValue(const char* s) : storage_(std::string(s)) {}
  JsonValue(JsonArray a) noexcept : storage_(std::move(a)) {}
  JsonValue(JsonObject o) noexcept : storage_(std::move(o)) {}
  JsonValue(JsonNumberText n) noexcept : storage_(std::move(n)) {}

  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  JsonValue(const JsonValue&) = default;
  JsonValue& operator=(const JsonValue&) = default;

  JsonKind kind() const { return static_cast<JsonKind>(storage_.index()); }
  bool is_null() const { return kind() == JsonKind::kNull; }
  bool is_bool() const { return kind() == JsonKind::kBool; }
  bool is_number() const {
    return kind() == JsonKind::kUInt || kind() == JsonKind::kInt || kind() == JsonKind::kFloat ||
           kind() == JsonKind::kNumberText;
  }
  // u64 or i64 form (a float never counts, even an integral one).
  bool is_integer() const { return kind() == JsonKind::kUInt || kind() == JsonKind::kInt; }
  bool is_float() const { return kind() == JsonKind::kFloat; }
  bool is_string() const { return kind() == JsonKind::kString; }
  bool is_array() const { return kind() == JsonKind::kArray; }
  bool is_object() const { return kind() == JsonKind::kObject; }
  bool is_number_text() const { return kind() == JsonKind::kNumberText; }

  // Checked views: null when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&storage_); }
  const std::string* if_string() const { return std::get_if<std::string>(&storage_); }
  std::string* if_string() { return std::get_if<std::string>(&storage_); }
  const JsonArray* if_array() const { return std::get_if<JsonArray>(&storage_); }
  JsonArray* if_array() { return std::get_if<JsonArray>(&storage_); }
  const JsonObject* if_object() const { return std::get_if<JsonObject>(&storage_); }
  JsonObject* if_object() { return std::get_if<JsonObject>(&storage_); }

  // Numbers: the u64 form, or an i64 that is not negative.
  std::optional<uint64_t> as_u64() const;
  // Numbers: the i64 form, or a u64 that fits.
  std::optional<int64_t> as_i64() const;
  // Any number form, integers converted to the nearest double; a number held as
  // text only when a double holds it without overflow or rounding to zero.
  std::optional<double> as_f64() const;

  // Unchecked accessors: the caller has tested the kind.
  bool bool_value() const { return *std::get_if<bool>(&storage_); }
  uint64_t uint_value() const { return *std::get_if<uint64_t>(&storage_); }
  int64_t int_value() const { return *std::get_if<int64_t>(&storage_); }
  double float_value() const { return *std::get_if<double>(&storage_); }
  const std::string& string() const { return *std::get_if<std::string>(&storage_); }
  std::string& string() { return *std::get_if<std::string>(&storage_); }
  const JsonArray& array() const { return *std::get_if<JsonArray>(&storage_); }
  JsonArray& array() { return *std::get_if<JsonArray>(&storage_); }
  const JsonObject& object() const { return *std::get_if<JsonObject>(&storage_); }
  JsonObject& object() { return *std::get_if<JsonObject>(&storage_); }
  const std::string& number_text() const { return std::get_if<JsonNumberText>(&storage_)->text; }

  // Object member lookup; null when this is not an object or the key is absent.
  const JsonValue* find(std::string_view key) const;

  // Same kind and equal content. Numbers compare within their form (the integer
  // 1 differs from the float 1.0; NaN differs from itself; numbers held as text
  // compare as text); objects compare as maps, without regard to member order.
  bool operator==(const JsonValue& other) const;

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject, JsonNumberText>
      storage_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

inline size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline void JsonObject::reserve(size_t n) { members_.reserve(n); }
inline std::span<const JsonMember> JsonObject::members() const { return members_; }
inline const JsonMember* JsonObject::begin() const { return members_.data(); }
inline const JsonMember* JsonObject::end() const { return members_.data() + members_.size(); }
inline JsonValue& JsonObject::value_at(size_t position) { return members_[position].value; }

}  // namespace wkz
