#include "formats/qwen/normalization_check.h"

#include <cstring>
#include <optional>
#include <span>

#include "core/debug_text.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/stable_json.h"
#include "core/white_space.h"
#include "formats/qwen/duplicate_names_check.h"
#include "tokenizers/nfc.h"

namespace wkz::qwen {
namespace {

using chat::RenderError;

// Where NFC joins characters of a name or value with markup written beside
// them: the markup (or escape) and the characters, and on which side of
// them the markup stands.
struct Join {
  std::string_view markup;
  std::string_view characters;
  bool markup_after = false;
};

// The markup the XML dialects write around a name ("<function=" name ">",
// "<parameter=" name ">") and around a string value (">\n" value
// "\n</parameter>"); only its character next to the text matters.
constexpr std::string_view kBeforeName = "=";
constexpr std::string_view kAfterName = ">";
constexpr std::string_view kBeforeValue = "\n";
constexpr std::string_view kAfterValue = "\n";

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

bool has_non_ascii(std::string_view text) {
  for (const char c : text) {
    if (!is_ascii(c)) return true;
  }
  return false;
}

// The join of `text` written between `before` and `after`, if any.
std::optional<Join> join_between(std::string_view before, std::string_view text, std::string_view after) {
  if (const size_t length = tokenizers::nfc_joined_length(before, text); length != 0) {
    return Join{before, text.substr(0, length)};
  }
  if (tokenizers::nfc_joined_length(text, after) == 0) return std::nullopt;
  // The joined characters end `text`: from the last one with a boundary
  // before it.
  size_t start = text.size();
  while (start > 0) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;  // within a character
    if (!tokenizers::nfc_may_join_before(text.substr(start))) break;
  }
  return Join{after, text.substr(start), true};
}

// Whether NFC may join a JSON string's opening quote with what follows it
// (never, in the Unicode of this writing; the check keeps it exact).
bool quote_may_join() {
  static const bool may_join = tokenizers::nfc_may_join_after("\"");
  return may_join;
}

// Calls `visit(markup, rest)` for every escape in `json`, a JSON text (every
// backslash in it starts one), and, where NFC may join a quote, every quote,
// with the text after it; stops at the first call that returns true.
template <typename Visit>
bool any_markup(std::string_view json, Visit&& visit) {
  for (size_t i = 0; i < json.size();) {
    const void* found = std::memchr(json.data() + i, '\\', json.size() - i);
    if (found == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(found) - json.data());
    const size_t length = std::min<size_t>(i + 1 < json.size() && json[i + 1] == 'u' ? 6 : 2, json.size() - i);
    if (visit(json.substr(i, length), json.substr(i + length))) return true;
    i += length;
  }
  if (!quote_may_join()) return false;
  for (size_t i = json.find('"'); i != std::string_view::npos; i = json.find('"', i + 1)) {
    if (i > 0 && json[i - 1] == '\\') continue;
    if (visit(json.substr(i, 1), json.substr(i + 1))) return true;
  }
  return false;
}

// Whether the JSON text `json`, as given, may be written with an escape or a
// quote that NFC joins with the string characters after it: one followed by
// a character that is not ASCII, or by a \u escape, which Qwen3 writes as its
// character.
bool may_join_in_json(std::string_view json) {
  return any_markup(json, [](std::string_view markup, std::string_view rest) {
    if (rest.empty() || (is_ascii(rest.front()) && !rest.starts_with("\\u"))) return false;
    return markup.size() == 1 || tokenizers::nfc_may_join_after(markup);
  });
}

// The first join in `json`, a JSON text as written, of a string's characters
// with the escape (or quote) written before them. Every other character JSON
// writes beside a string's characters (its closing quote, the start of an
// escape) is ASCII, which nothing before it joins.
std::optional<Join> join_in_json(std::string_view json) {
  std::optional<Join> join;
  any_markup(json, [&](std::string_view markup, std::string_view rest) {
    if (rest.empty() || is_ascii(rest.front())) return false;
    const size_t length = tokenizers::nfc_joined_length(markup, rest);
    if (length != 0) join = Join{markup, rest.substr(0, length)};
    return length != 0;
  });
  return join;
}

// The join of a name as the dialect writes it: Qwen3 as a JSON string, the
// XML dialects between "=" and ">".
std::optional<Join> name_join(QwenDialect dialect, std::string_view name, std::string& written) {
  if (!has_non_ascii(name)) return std::nullopt;
  if (dialect != QwenDialect::kQwen3) return join_between(kBeforeName, name, kAfterName);
  written.clear();
  write_json_string(written, name);
  return join_in_json(written);
}

std::string call_subject(std::string_view format, std::string_view tool) {
  return std::string(format) + " tool call " + debug_quoted(tool);
}

chat::RenderResultVoid refuse(std::string subject, const Join& join) {
  subject += debug_quoted(join.characters);
  subject += join.markup_after ? " right before the " : " right after the ";
  subject += debug_quoted(join.markup);
  subject += join.markup_after ? " written after it" : " written before it";
  subject += ", which this format cannot carry: its tokenizer's normalization (NFC) joins them";
  return std::unexpected(RenderError::other(std::move(subject)));
}

// Refuses the first of `args` that is no JSON value, as the writer of the
// call does when it reaches it. A join after such an argument is refused for
// that argument, the fault the writer meets first, and is refused all the
// same where the conversation's examples never write either call.
chat::RenderResultVoid check_json_arguments(std::span<const chat::ToolArg> args) {
  for (const chat::ToolArg& arg : args) {
    if (auto value = parse_json(arg.value, kKeepLossyNumberText); !value) {
      return std::unexpected(RenderError::json_error(value.error().to_string()));
    }
  }
  return {};
}

}  // namespace

bool normalizes_text(QwenDialect dialect) {
  return dialect == QwenDialect::kQwen3 || dialect == QwenDialect::kQwen35 || dialect == QwenDialect::kQwen38;
}

bool reads_declarations_in_nfc(QwenDialect dialect) {
  return normalizes_text(dialect) && dialect != QwenDialect::kQwen3;
}

chat::RenderResultVoid check_normalized_names(std::string_view format, QwenDialect dialect,
                                              const chat::InvokeTool& call) {
  if (!normalizes_text(dialect) || call.text) return {};
  std::string written;
  if (const std::optional<Join> join = name_join(dialect, call.name, written)) {
    return refuse(call_subject(format, call.name) + " has a name holding ", *join);
  }
  for (const chat::ToolArg& arg : call.args) {
    if (const std::optional<Join> join = name_join(dialect, arg.name, written)) {
      return refuse(call_subject(format, call.name) + " argument name " + debug_quoted(arg.name) + " holds ", *join);
    }
  }
  return {};
}

chat::RenderResultVoid check_normalized_value(std::string_view format, QwenDialect dialect, std::string_view tool,
                                              std::string_view argument, std::string_view written, bool json) {
  if (!normalizes_text(dialect) || !has_non_ascii(written)) return {};
  const std::optional<Join> join = json ? join_in_json(written) : join_between(kBeforeValue, written, kAfterValue);
  if (!join) return {};
  return refuse(call_subject(format, tool) + " argument " + debug_quoted(argument) + " holds ", *join);
}

chat::RenderResultVoid check_normalized_call(std::string_view format, QwenDialect dialect,
                                             const chat::InvokeTool& call) {
  if (!normalizes_text(dialect) || call.text) return {};
  if (auto named = check_normalized_names(format, dialect, call); !named) return named;
  if (auto distinct = check_distinct_argument_names(format, dialect, call); !distinct) return distinct;
  const bool xml = dialect != QwenDialect::kQwen3;
  // A string the XML dialects write as its characters: only the markup
  // around it could join with them.
  static const bool xml_string_may_join =
      tokenizers::nfc_may_join_after(kBeforeValue) || tokenizers::nfc_may_join_before(kAfterValue);
  std::string written;
  for (const chat::ToolArg& arg : call.args) {
    const bool may_join = may_join_in_json(arg.value) || (xml && xml_string_may_join && has_non_ascii(arg.value));
    if (!may_join && !may_hold_keys_equal_in_nfc(arg.value)) continue;
    auto value = parse_json(arg.value, kKeepLossyNumberText);
    if (!value) continue;
    chat::RenderResultVoid carried;
    if (may_join) {
      written.clear();
      const bool bare_string = xml && value->is_string();
      if (!xml) {
        written = format_stable_json(trim_white_space(arg.value));
      } else if (bare_string) {
        written = value->string();
      } else {
        write_compact_json(written, *value);
      }
      carried = check_normalized_value(format, dialect, call.name, arg.name, written, !bare_string);
    }
    if (carried) carried = check_distinct_keys(format, dialect, call.name, arg.name, *value);
    if (!carried) {
      const size_t before = static_cast<size_t>(&arg - call.args.data());
      if (auto earlier = check_json_arguments(std::span(call.args).first(before)); !earlier) return earlier;
      return carried;
    }
  }
  return {};
}

chat::RenderResultVoid check_normalized_calls(std::string_view format, QwenDialect dialect,
                                              std::span<const chat::Message> messages) {
  if (!normalizes_text(dialect)) return {};
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto* call = messages[i].content_if<chat::InvokeTool>();
    if (!call) continue;
    if (auto checked = check_normalized_call(format, dialect, *call); !checked) {
      for (const chat::Message& earlier : messages.first(i)) {
        const auto* earlier_call = earlier.content_if<chat::InvokeTool>();
        if (!earlier_call || earlier_call->text) continue;
        if (auto json = check_json_arguments(earlier_call->args); !json) return json;
      }
      return checked;
    }
  }
  return {};
}

namespace {

// `json` with every string in NFC, or nullopt where it is not JSON. Only the
// strings are rewritten: numbers and layout stay as written.
std::optional<std::string> with_normalized_strings(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  std::string storage;
  for (size_t i = 0; i < json.size();) {
    if (json[i] != '"') {
      out.push_back(json[i++]);
      continue;
    }
    size_t end = i + 1;
    while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
    if (end >= json.size()) return std::nullopt;
    auto string = parse_json(json.substr(i, end + 1 - i));
    if (!string || !string->is_string()) return std::nullopt;
    write_json_string(out, tokenizers::normalize_nfc(string->string(), storage));
    i = end + 1;
  }
  return out;
}

}  // namespace

std::vector<ToolParametersText> normalized_declarations(QwenDialect dialect,
                                                        std::span<const ToolParametersText> tools,
                                                        std::deque<std::string>& storage) {
  std::vector<ToolParametersText> out(tools.begin(), tools.end());
  if (!normalizes_text(dialect)) return out;
  std::string normalized;
  for (ToolParametersText& tool : out) {
    if (std::string_view name = tokenizers::normalize_nfc(tool.name, normalized); name.data() != tool.name.data()) {
      tool.name = storage.emplace_back(name);
    }
    // A \u escape may stand for any character: the text is in NFC, its strings perhaps not.
    if (tool.parameters.find("\\u") == std::string_view::npos &&
        tokenizers::normalize_nfc(tool.parameters, normalized).data() == tool.parameters.data()) {
      continue;
    }
    if (std::optional<std::string> parameters = with_normalized_strings(tool.parameters)) {
      tool.parameters = storage.emplace_back(std::move(*parameters));
    }
  }
  return out;
}

}  // namespace wkz::qwen
