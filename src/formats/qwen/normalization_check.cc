#include "formats/qwen/normalization_check.h"

#include <optional>

#include "core/debug_text.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/stable_json.h"
#include "core/white_space.h"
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

bool is_ascii(unsigned char c) { return c < 0x80; }

// The join of `text` written between `before` and `after`, if any.
std::optional<Join> join_between(std::string_view before, std::string_view text, std::string_view after) {
  if (const size_t length = tokenizers::nfc_joined_length(before, text); length != 0) {
    return Join{before, text.substr(0, length)};
  }
  // The joined characters end `text`: from the last one with a boundary
  // before it.
  if (tokenizers::nfc_joined_length(text, after) != 0) {
    size_t start = text.size();
    while (start > 0) {
      --start;
      if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;  // within a character
      if (!tokenizers::nfc_may_join_before(text.substr(start))) break;
    }
    return Join{after, text.substr(start), true};
  }
  return std::nullopt;
}

// The length of the escape at `json[i]` (a backslash), as far as `json` goes.
size_t escape_length(std::string_view json, size_t i) {
  const size_t length = i + 1 < json.size() && json[i + 1] == 'u' ? 6 : 2;
  return std::min(length, json.size() - i);
}

// Whether the JSON text `json` (as given, before a writer rewrites it) may
// be written with a quote or escape that NFC joins with the string
// characters after it: one followed by a character that is not ASCII, or by
// a \u escape, which the writers may write as its character.
bool may_join_in_json(std::string_view json) {
  for (size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (c != '\\' && c != '"') {
      ++i;
      continue;
    }
    const size_t length = c == '"' ? 1 : escape_length(json, i);
    const std::string_view markup = json.substr(i, length);
    i += length;
    if (i >= json.size()) break;
    if (is_ascii(static_cast<unsigned char>(json[i])) && !json.substr(i).starts_with("\\u")) continue;
    static const bool quote_may_join = tokenizers::nfc_may_join_after("\"");
    if (c == '"' ? quote_may_join : tokenizers::nfc_may_join_after(markup)) return true;
  }
  return false;
}

// The first join in `json`, a JSON text as written, of a string's characters
// with the quote or the escape written before them. Every other character
// JSON writes beside a string's characters (its closing quote, the start of
// an escape) is ASCII, which nothing before it joins.
std::optional<Join> join_in_json(std::string_view json) {
  bool in_string = false;
  for (size_t i = 0; i < json.size();) {
    const char c = json[i];
    size_t length = 0;
    if (!in_string) {
      in_string = c == '"';
      length = in_string ? 1 : 0;
    } else if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      length = escape_length(json, i);
    }
    if (length == 0) {
      ++i;
      continue;
    }
    const std::string_view markup = json.substr(i, length);
    i += length;
    if (i >= json.size() || is_ascii(static_cast<unsigned char>(json[i]))) continue;
    if (const size_t joined = tokenizers::nfc_joined_length(markup, json.substr(i)); joined != 0) {
      return Join{markup, json.substr(i, joined)};
    }
  }
  return std::nullopt;
}

bool has_non_ascii(std::string_view text) {
  for (const char c : text) {
    if (!is_ascii(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// The join of a name as Qwen3 writes it, a JSON string.
std::optional<Join> json_name_join(std::string_view name, std::string& written) {
  if (!has_non_ascii(name)) return std::nullopt;
  written.clear();
  write_json_string(written, name);
  return join_in_json(written);
}

// The join of a name as the XML dialects write it, between "=" and ">".
std::optional<Join> xml_name_join(std::string_view name) {
  if (name.empty() || (is_ascii(static_cast<unsigned char>(name.front())) &&
                       is_ascii(static_cast<unsigned char>(name.back())))) {
    return std::nullopt;
  }
  return join_between(kBeforeName, name, kAfterName);
}

chat::RenderResultVoid refuse(std::string subject, const Join& join) {
  subject += debug_quoted(join.characters);
  subject += join.markup_after ? " right before the " : " right after the ";
  subject += debug_quoted(join.markup);
  subject += join.markup_after ? " written after it" : " written before it";
  subject += ", which this format cannot carry: its tokenizer's normalization (NFC) joins them";
  return std::unexpected(RenderError::other(std::move(subject)));
}

std::string call_subject(std::string_view format, std::string_view tool) {
  return std::string(format) + " tool call " + debug_quoted(tool);
}

chat::RenderResultVoid refuse_value(std::string_view format, std::string_view tool, std::string_view argument,
                                    const Join& join) {
  return refuse(call_subject(format, tool) + " argument " + debug_quoted(argument) + " holds ", join);
}

// The join of an argument value, given as the JSON text `value`, as the
// dialect writes it.
std::optional<Join> value_join(QwenDialect dialect, std::string_view value, std::string& written) {
  const bool xml = dialect != QwenDialect::kQwen3;
  // A string the XML dialects write as its characters: only the markup
  // around it could join with them.
  static const bool xml_string_may_join =
      tokenizers::nfc_may_join_after(kBeforeValue) || tokenizers::nfc_may_join_before(kAfterValue);
  const bool may_join = may_join_in_json(value) || (xml && xml_string_may_join && has_non_ascii(value));
  if (!may_join) return std::nullopt;
  auto parsed = parse_json(value, kKeepLossyNumberText);
  if (!parsed) return std::nullopt;
  written.clear();
  if (!xml) {
    written = format_stable_json(trim_white_space(value));
    return join_in_json(written);
  }
  if (const std::string* text = parsed->if_string()) return join_between(kBeforeValue, *text, kAfterValue);
  write_compact_json(written, *parsed);
  return join_in_json(written);
}

}  // namespace

bool normalizes_text(QwenDialect dialect) {
  return dialect == QwenDialect::kQwen3 || dialect == QwenDialect::kQwen35 || dialect == QwenDialect::kQwen38;
}

chat::RenderResultVoid check_normalized_call(std::string_view format, QwenDialect dialect,
                                             const chat::InvokeTool& call) {
  if (!normalizes_text(dialect) || call.text) return {};
  const bool xml = dialect != QwenDialect::kQwen3;
  std::string written;
  const std::optional<Join> tool_join = xml ? xml_name_join(call.name) : json_name_join(call.name, written);
  if (tool_join) return refuse(call_subject(format, call.name) + " has a name holding ", *tool_join);
  for (const chat::ToolArg& arg : call.args) {
    const std::optional<Join> name_join = xml ? xml_name_join(arg.name) : json_name_join(arg.name, written);
    if (name_join) {
      return refuse(call_subject(format, call.name) + " argument name " + debug_quoted(arg.name) + " holds ",
                    *name_join);
    }
    if (const std::optional<Join> join = value_join(dialect, arg.value, written)) {
      return refuse_value(format, call.name, arg.name, *join);
    }
  }
  return {};
}

chat::RenderResultVoid check_normalized_calls(std::string_view format, QwenDialect dialect,
                                              std::span<const chat::Message> messages) {
  if (!normalizes_text(dialect)) return {};
  for (const chat::Message& message : messages) {
    const auto* call = message.content_if<chat::InvokeTool>();
    if (!call) continue;
    if (auto checked = check_normalized_call(format, dialect, *call); !checked) return checked;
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
