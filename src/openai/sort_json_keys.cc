/*
 * Sorts object members by key through the whole value, recursing into objects and arrays and
 * returning scalars unchanged. For example {"b":1,"a":{"d":2,"c":3}} becomes
 * {"a":{"c":3,"d":2},"b":1}.
 */
#include "openai/sort_json_keys.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace wkz::openai {

JsonValue sort_json_keys(JsonValue value) {
  if (JsonObject* object = value.if_object()) {
    // The members are taken out as a vector to be reordered, then a new object is built from them.
    std::vector<JsonMember> members = std::move(*object).release_members();
    // std::string compares as unsigned bytes through char_traits<char>::compare.
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
    for (JsonMember& member : members) member.value = sort_json_keys(std::move(member.value));
    return JsonValue(JsonObject(std::move(members)));
  }
  if (JsonArray* array = value.if_array()) {
    for (JsonValue& element : *array) element = sort_json_keys(std::move(element));
  }
  return value;
}

}  // namespace wkz::openai
