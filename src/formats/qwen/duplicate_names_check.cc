#include "formats/qwen/duplicate_names_check.h"

#include <deque>
#include <optional>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/debug_text.h"
#include "formats/qwen/normalization_check.h"
#include "tokenizers/nfc.h"

namespace wkz::qwen {
namespace {

using chat::RenderError;

constexpr std::string_view kMadeOne =
    ", which this format cannot carry: its tokenizer's normalization (NFC) makes them one";

// Whether `text` is in NFC. Two texts in NFC that differ stay apart; most
// names are, and cost the quick check alone.
bool in_nfc(std::string_view text, std::string& storage) {
  return tokenizers::normalize_nfc(text, storage).data() == text.data();
}

// Whether one of `names` (projected by `name`) is not in NFC.
template <typename Range, typename Name>
bool any_outside_nfc(const Range& names, Name&& name) {
  std::string storage;
  for (const auto& item : names) {
    if (!in_nfc(name(item), storage)) return true;
  }
  return false;
}

// A name that repeats an earlier one in NFC, and that earlier one.
struct Repeat {
  std::string_view name;
  std::string_view earlier;
};

// The names given to `add` in turn, by their NFC forms: each is normalized
// once, and a repeat is found by hashing, so that many names cost time in
// their total length.
class NfcNames {
 public:
  explicit NfcNames(size_t count) { names_.reserve(count); }

  // Adds `name`, or gives the earlier name it repeats in NFC. `name` must
  // outlive this.
  std::optional<std::string_view> add(std::string_view name) {
    std::string_view form = tokenizers::normalize_nfc(name, normalized_);
    if (form.data() == normalized_.data()) form = changed_.emplace_back(std::move(normalized_));
    const auto [at, added] = names_.try_emplace(form, name);
    if (added) return std::nullopt;
    return at->second;
  }

 private:
  std::string normalized_;
  std::deque<std::string> changed_;  // the NFC forms that differ from their names
  boost::unordered_flat_map<std::string_view, std::string_view> names_;
};

// The first key of an object in `value` (itself, or one of its members or
// elements at any depth) that repeats an earlier key of its object in NFC:
// each member's key is looked at before the value it names.
std::optional<Repeat> first_repeated_key(const JsonValue& value) {
  if (const JsonArray* array = value.if_array()) {
    for (const JsonValue& element : *array) {
      if (std::optional<Repeat> repeat = first_repeated_key(element)) return repeat;
    }
    return std::nullopt;
  }
  const JsonObject* object = value.if_object();
  if (!object) return std::nullopt;
  std::optional<NfcNames> keys;
  if (object->size() > 1 && any_outside_nfc(*object, [](const JsonMember& member) -> std::string_view {
        return member.key;
      })) {
    keys.emplace(object->size());
  }
  for (const JsonMember& member : *object) {
    if (keys) {
      if (std::optional<std::string_view> earlier = keys->add(member.key)) return Repeat{member.key, *earlier};
    }
    if (std::optional<Repeat> repeat = first_repeated_key(member.value)) return repeat;
  }
  return std::nullopt;
}

// The quoted forms of two names that collide: the usual quoting (which
// escapes combining marks), unless the two quoted forms are still one in NFC
// and so print alike (U+212A KELVIN SIGN beside K, conjoining jamo beside
// their syllable); then as code points, so that the message tells them apart.
std::string repeat_and_earlier(std::string_view repeat, std::string_view joining, std::string_view earlier) {
  std::string shown_repeat = debug_quoted(repeat);
  std::string shown_earlier = debug_quoted(earlier);
  std::string repeat_storage, earlier_storage;
  if (tokenizers::normalize_nfc(shown_repeat, repeat_storage) ==
      tokenizers::normalize_nfc(shown_earlier, earlier_storage)) {
    shown_repeat = debug_quoted_code_points(repeat);
    shown_earlier = debug_quoted_code_points(earlier);
  }
  return shown_repeat + std::string(joining) + shown_earlier;
}

std::string call_subject(std::string_view format, std::string_view tool) {
  return std::string(format) + " tool call " + debug_quoted(tool);
}

}  // namespace

chat::RenderResultVoid check_distinct_argument_names(std::string_view format, QwenDialect dialect,
                                                     const chat::InvokeTool& call) {
  if (!normalizes_text(dialect) || call.text || call.args.size() < 2) return {};
  if (!any_outside_nfc(call.args, [](const chat::ToolArg& arg) -> std::string_view { return arg.name; })) return {};
  NfcNames names(call.args.size());
  for (const chat::ToolArg& arg : call.args) {
    if (std::optional<std::string_view> earlier = names.add(arg.name)) {
      return std::unexpected(RenderError::other(call_subject(format, call.name) + " argument name " +
                                                repeat_and_earlier(arg.name, " repeats the name ", *earlier) +
                                                std::string(kMadeOne)));
    }
  }
  return {};
}

bool may_hold_keys_equal_in_nfc(std::string_view json) {
  if (json.find('{') == std::string_view::npos) return false;
  std::string storage;
  return json.find("\\u") != std::string_view::npos || !in_nfc(json, storage);
}

chat::RenderResultVoid check_distinct_keys(std::string_view format, QwenDialect dialect, std::string_view tool,
                                           std::string_view argument, const JsonValue& value) {
  if (!normalizes_text(dialect)) return {};
  const std::optional<Repeat> repeat = first_repeated_key(value);
  if (!repeat) return {};
  return std::unexpected(RenderError::other(call_subject(format, tool) + " argument " + debug_quoted(argument) +
                                            " holds the key " +
                                            repeat_and_earlier(repeat->name, " repeating the key ", repeat->earlier) +
                                            " of its object" + std::string(kMadeOne)));
}

}  // namespace wkz::qwen
