#include "formats/deepseek/v4_recovery.h"

#include <algorithm>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/stable_json.h"
#include "core/utf8.h"
#include "core/white_space.h"
#include "formats/deepseek/v4_pattern.h"
#include "formats/deepseek/v4_text.h"

namespace wkz::deepseek {
namespace {

constexpr std::string_view kEndOfSentence = "<｜end▁of▁sentence｜>";

constexpr std::string_view kNamePattern =
    R"re(<(?:｜DSML｜(?!/)(?!\s*[Pp]arameter)[^"<>]{0,48}|\s*invoke[^"<>\n]{0,8}))re"
    R"re(name\s*=\s*"\s*([A-Za-z0-9_.\-]*)\s*")re";
constexpr std::string_view kParameterBlockPattern =
    R"re((?s)<(?:｜DSML｜)?\s*[Pp]arameter[ >]*name="([^"\n]+)"(?: string="(true|false)")?\s*>)re"
    R"re((.*?)</(?:｜DSML｜)?\s*[Pp]arameter>)re";
constexpr std::string_view kAttributePattern =
    R"re((?s)([A-Za-z_][A-Za-z0-9_]*)="(.*?)"(?=\s+[A-Za-z_][A-Za-z0-9_]*="|\s*[/<]|\s*$))re";

constexpr std::string_view kParameterClosePattern = R"re(</(?:｜DSML｜)?\s*[Pp]arameter>)re";

// A quote that can end an attribute value. The look-ahead never reads past a
// later such quote, so cutting the text after the last one keeps every match.
constexpr std::string_view kAttributeEndPattern = R"re("(?=\s+[A-Za-z_][A-Za-z0-9_]*="|\s*[/<]|\s*$))re";

// A pattern that did not compile matches nothing.
using Pattern = std::optional<V4Pattern>;

Pattern compiled(std::string_view pattern) {
  auto compiled = V4Pattern::compile(pattern);
  if (!compiled) return std::nullopt;
  return std::move(*compiled);
}

// The fixed patterns, compiled once per process: compiling them was most of
// the time a recovery took. Compiled patterns are only read, from any thread,
// and kept to the end of the process.
struct FixedPatterns {
  Pattern name = compiled(kNamePattern);
  Pattern parameter_block = compiled(kParameterBlockPattern);
  Pattern parameter_close = compiled(kParameterClosePattern);
  Pattern attribute = compiled(kAttributePattern);
  Pattern attribute_end = compiled(kAttributeEndPattern);
};

const FixedPatterns& fixed_patterns() {
  static const FixedPatterns* const patterns = new FixedPatterns();
  return *patterns;
}

// The text up to the end of the last match of `close`. A pattern of the form
// "open(.*?)close" can match only there, and a search from an opener with no
// closer after it would otherwise scan to the end of the text for every
// opener.
std::string_view up_to_last_close(const Pattern& close, std::string_view text) {
  if (!close) return text;
  size_t end = 0;
  for (const V4PatternMatch& match : close->find_all(text)) end = match.end;
  return text.substr(0, end);
}

std::vector<V4PatternMatch> all_matches(const Pattern& pattern, std::string_view text) {
  if (!pattern) return {};
  return pattern->find_all(text);
}

std::optional<V4PatternMatch> first_match(const Pattern& pattern, std::string_view text) {
  if (!pattern) return std::nullopt;
  return pattern->find_at(text, 0);
}

// Calls `visit(name, position)` for every tag "<name>" of `text` whose name
// holds neither '<' nor '>', left to right: one pass, whatever was declared.
// Such a tag runs from a '<' to the first '>' after it, with no '<' between.
template <typename Visit>
void scan_tags(std::string_view text, Visit&& visit) {
  size_t open = text.find('<');
  size_t close = std::string_view::npos;
  while (open != std::string_view::npos) {
    if (close == std::string_view::npos || close < open) {
      close = text.find('>', open + 1);
      if (close == std::string_view::npos) return;
    }
    const size_t next_open = text.find('<', open + 1);
    if (next_open > close) visit(text.substr(open + 1, close - open - 1), open);
    open = next_open;
  }
}

// The first position of each tag, by name.
using Tags = boost::unordered_flat_map<std::string_view, size_t>;

Tags first_tags(std::string_view text) {
  Tags first;
  scan_tags(text, [&](std::string_view name, size_t at) { first.try_emplace(name, at); });
  return first;
}

std::optional<std::string> tool_name_in(std::string_view region, const RecoveryTools* tools, const Tags& tags) {
  if (auto match = first_match(fixed_patterns().name, region); match && !match->group(region, 1).empty()) {
    return std::string(match->group(region, 1));
  }
  if (!tools || tools->tools().empty()) return std::nullopt;
  // The first declared tool whose name follows some name=" in the region.
  constexpr std::string_view kNameAttribute = "name=\"";
  std::vector<std::string_view> after_attributes;
  for (size_t at = region.find(kNameAttribute); at != std::string_view::npos;
       at = region.find(kNameAttribute, at + 1)) {
    after_attributes.push_back(region.substr(at + kNameAttribute.size()));
  }
  for (const DeclaredTool& tool : tools->tools()) {
    for (std::string_view rest : after_attributes) {
      if (rest.starts_with(tool.name)) return tool.name;
    }
  }
  if (tools->tools().size() == 1) return tools->tools().front().name;
  // The tool with the most properties P present as "<P>" in the region; the
  // later tool wins a tie.
  std::vector<size_t> scores(tools->tools().size(), 0);
  for (const auto& [name, at] : tags) tools->for_each_tool_with(name, [&](uint32_t tool) { ++scores[tool]; });
  std::string tag;
  for (size_t t = 0; t < scores.size(); ++t) {
    const ToolProperties& properties = tools->properties(t);
    for (uint32_t member : properties.bracketed_members()) {
      tag.clear();
      tag.append("<").append(properties.all()[member].key).append(">");
      if (region.find(tag) != std::string_view::npos) ++scores[t];
    }
  }
  size_t best = 0;
  for (size_t t = 1; t < scores.size(); ++t) {
    if (scores[t] >= scores[best]) best = t;
  }
  if (scores[best] == 0) return std::nullopt;
  return tools->tools()[best].name;
}

void parameter_blocks(std::string_view region, const ToolProperties& properties,
                      std::vector<RecoveryParameter>& found) {
  region = up_to_last_close(fixed_patterns().parameter_close, region);
  for (const V4PatternMatch& match : all_matches(fixed_patterns().parameter_block, region)) {
    std::string written(match.group(region, 1));
    std::optional<std::string> name = properties.resolve(written);
    std::optional<bool> flag;
    if (match.has_group(2)) flag = match.group(region, 2) == "true";
    found.push_back(properties.typed(name ? std::move(*name) : std::move(written),
                                     std::string(match.group(region, 3)), flag));
  }
}

// The value of the first "<P>value</P>" (or closed by a parameter closer) of
// a property P whose name holds '<' or '>', read by a pattern of its own.
std::optional<std::string_view> bracketed_element(std::string_view region, std::string_view property) {
  const std::string p = escape_pattern_text(property);
  const std::string close = "</(?:" + p + "|(?:｜DSML｜)?\\s*[Pp]arameter)>";
  const std::string_view searched = up_to_last_close(compiled(close), region);
  auto match = first_match(compiled("(?s)<" + p + ">(.*?)" + close), searched);
  if (!match) return std::nullopt;
  return match->group(region, 1);
}

// Every property written as an element named after it, "<P>value</P>" (or
// closed by a parameter closer), in the order of the properties: the value
// runs from the first "<P>" to the first closer after it.
void parameter_elements(std::string_view region, const ToolProperties& properties, const Tags& tags,
                        std::vector<RecoveryParameter>& found) {
  struct Element {
    uint32_t member;
    std::string_view value;
  };
  std::vector<Element> elements;
  // Where each "</name>" and each parameter closer starts, in order; read
  // once, when the first element is found.
  std::optional<boost::unordered_flat_map<std::string_view, std::vector<size_t>>> own_closers;
  std::vector<size_t> parameter_closers;
  auto first_at_or_after = [](const std::vector<size_t>& starts, size_t from) {
    const auto found = std::lower_bound(starts.begin(), starts.end(), from);
    return found == starts.end() ? std::string_view::npos : *found;
  };
  for (const auto& [name, at] : tags) {
    properties.for_each_named(name, [&](uint32_t member) {
      if (!own_closers) {
        own_closers.emplace();
        scan_tags(region, [&](std::string_view tag, size_t start) {
          if (tag.starts_with('/')) (*own_closers)[tag.substr(1)].push_back(start);
        });
        // A parameter closer holds no '<' after its first character, so
        // closers never overlap and the scan finds them all.
        for (const V4PatternMatch& match : all_matches(fixed_patterns().parameter_close, region)) {
          parameter_closers.push_back(match.start);
        }
      }
      const size_t body = at + name.size() + 2;
      size_t end = first_at_or_after(parameter_closers, body);
      if (const auto own = own_closers->find(name); own != own_closers->end()) {
        end = std::min(end, first_at_or_after(own->second, body));
      }
      if (end != std::string_view::npos) elements.push_back(Element{member, region.substr(body, end - body)});
    });
  }
  for (uint32_t member : properties.bracketed_members()) {
    if (auto value = bracketed_element(region, properties.all()[member].key)) {
      elements.push_back(Element{member, *value});
    }
  }
  std::sort(elements.begin(), elements.end(),
            [](const Element& a, const Element& b) { return a.member < b.member; });
  for (const Element& element : elements) {
    const std::string& key = properties.all()[element.member].key;
    found.push_back(properties.typed(key, std::string(element.value), std::nullopt));
  }
}

void attributes(std::string_view region, const ToolProperties& properties, std::vector<RecoveryParameter>& found) {
  region = up_to_last_close(fixed_patterns().attribute_end, region);
  for (const V4PatternMatch& match : all_matches(fixed_patterns().attribute, region)) {
    const std::string_view value = trim_white_space(match.group(region, 2));
    if (value.empty()) continue;
    std::optional<std::string> name = properties.resolve(match.group(region, 1));
    if (!name) continue;
    found.push_back(properties.typed(std::move(*name), std::string(value), std::nullopt));
  }
}

void empty_command_attribute(std::string_view region, const ToolProperties& properties,
                             std::vector<RecoveryParameter>& found) {
  constexpr std::string_view kMarker = "cmd=\"\"";
  const size_t at = region.find(kMarker);
  if (at == std::string_view::npos) return;
  std::string_view rest = region.substr(at + kMarker.size());
  rest = rest.substr(0, rest.find("</"));
  const std::string_view value = trim_white_space(rest);
  if (value.empty()) return;
  std::optional<std::string> name = properties.resolve("cmd");
  if (!name) return;
  found.push_back(properties.typed(std::move(*name), std::string(value), std::nullopt));
}

bool has_repeated_name(const std::vector<RecoveryParameter>& parameters) {
  boost::unordered_flat_set<std::string_view> seen;
  seen.reserve(parameters.size());
  for (const RecoveryParameter& parameter : parameters) {
    if (!seen.insert(parameter.name).second) return true;
  }
  return false;
}

}  // namespace

SchemaProperties schema_properties(const JsonValue& parameters) {
  if (!parameters.is_object()) return {};
  const JsonValue* properties = parameters.find("properties");
  if (!properties || !properties->is_object()) return {};
  return properties->object().members();
}

std::string loose_name_key(std::string_view name) {
  std::string without;
  without.reserve(name.size());
  for (char c : name) {
    if (c != '_') without.push_back(c);
  }
  return unicode_lower(without);
}

ToolProperties::ToolProperties(const JsonValue& parameters) : properties_(schema_properties(parameters)) {
  next_same_name_.assign(properties_.size(), kNone);
  // Members of one name are chained in order from the first.
  boost::unordered_flat_map<std::string_view, uint32_t> last_by_name;
  for (uint32_t i = 0; i < properties_.size(); ++i) {
    const std::string& key = properties_[i].key;
    first_by_name_.try_emplace(key, i);
    auto [last, inserted] = last_by_name.try_emplace(key, i);
    if (!inserted) {
      next_same_name_[last->second] = i;
      last->second = i;
    }
    LooseMatch& loose = by_loose_name_[loose_name_key(key)];
    if (loose.count++ == 0) loose.member = i;
    if (key.find_first_of("<>") != std::string::npos) bracketed_.push_back(i);
  }
}

const JsonValue* ToolProperties::schema(std::string_view name) const {
  const auto found = first_by_name_.find(name);
  return found == first_by_name_.end() ? nullptr : &properties_[found->second].value;
}

std::optional<std::string> ToolProperties::resolve(std::string_view written) const {
  if (properties_.empty()) return std::nullopt;
  if (schema(written)) return std::string(written);
  const std::string key = loose_name_key(written);
  if (key == "cmd" && schema("command")) return std::string("command");
  const auto loose = by_loose_name_.find(key);
  if (loose == by_loose_name_.end() || loose->second.count != 1) return std::nullopt;
  return properties_[loose->second.member].key;
}

RecoveryParameter ToolProperties::typed(std::string name, std::string value, std::optional<bool> flag) const {
  bool is_string = true;
  if (flag) {
    is_string = *flag;
  } else if (const JsonValue* property = schema(name); property && property->is_object()) {
    const JsonValue* type = property->find("type");
    is_string = !type || !type->is_string() || type->string() == "string";
  }
  if (!is_string && !parse_json(value, kKeepLossyNumberText)) is_string = true;
  return RecoveryParameter{std::move(name), std::move(value), is_string};
}

RecoveryTools::RecoveryTools(std::span<const DeclaredTool> tools) : tools_(tools) {
  properties_.reserve(tools_.size());
  for (uint32_t t = 0; t < tools_.size(); ++t) {
    first_by_name_.try_emplace(tools_[t].name, t);
    const ToolProperties& properties = properties_.emplace_back(tools_[t].parameters);
    for (const JsonMember& member : properties.all()) {
      if (member.key.find_first_of("<>") != std::string::npos) continue;
      // Owners of one name are chained from the last one added; the order
      // does not matter to the sums taken over them.
      auto [first, inserted] = first_owner_.try_emplace(member.key, static_cast<uint32_t>(owners_.size()));
      owners_.push_back(Owner{t, inserted ? kNone : first->second});
      first->second = static_cast<uint32_t>(owners_.size() - 1);
    }
  }
}

std::optional<size_t> RecoveryTools::find(std::string_view name) const {
  const auto found = first_by_name_.find(name);
  if (found == first_by_name_.end()) return std::nullopt;
  return found->second;
}

chat::ToolArg parameter_value_json(const RecoveryParameter& parameter) {
  chat::ToolArg arg{parameter.name, {}};
  if (parameter.is_string) {
    write_json_string(arg.value, parameter.value);
  } else {
    arg.value = format_stable_json(parameter.value);
  }
  return arg;
}

std::optional<RecoveryResult> recover_v4_tool_call(std::string_view full_text, DsmlDialect dialect, bool thinking,
                                                   const RecoveryTools* tools) {
  if (!full_text.ends_with(kEndOfSentence) || !is_valid_utf8(full_text)) return std::nullopt;
  std::string_view rest = full_text.substr(0, full_text.size() - kEndOfSentence.size());
  std::string_view thinking_text;
  if (thinking) {
    const size_t close = rest.find("</think>");
    if (close == std::string_view::npos) return std::nullopt;
    thinking_text = rest.substr(0, close);
    rest.remove_prefix(close + std::string_view("</think>").size());
  }
  std::string marker = "<";
  marker += kDsmlToken;
  marker += dsml_calls_word(dialect);
  const size_t calls = rest.find(marker);
  if (calls == std::string_view::npos) return std::nullopt;
  const std::string_view content = rest.substr(0, calls);
  const std::string_view region = rest.substr(calls + marker.size());

  const Tags tags = first_tags(region);
  std::optional<std::string> tool_name = tool_name_in(region, tools, tags);
  if (!tool_name) return std::nullopt;
  std::optional<size_t> declared_at;
  if (tools) declared_at = tools->find(*tool_name);
  static const ToolProperties kNoProperties;
  const ToolProperties& properties = declared_at ? tools->properties(*declared_at) : kNoProperties;
  const DeclaredTool* declared = declared_at ? &tools->tools()[*declared_at] : nullptr;

  std::vector<RecoveryParameter> parameters;
  parameter_blocks(region, properties, parameters);
  if (parameters.empty() && !properties.all().empty()) parameter_elements(region, properties, tags, parameters);
  if (parameters.empty()) attributes(region, properties, parameters);
  if (parameters.empty()) empty_command_attribute(region, properties, parameters);

  // Parameters gathered from several calls, or written twice, may repeat a
  // name; one call cannot hold two values for it, and picking one would
  // silently drop what the model wrote.
  if (has_repeated_name(parameters)) return std::nullopt;
  if (declared && parameters.empty()) {
    const JsonValue* required = declared->parameters.is_object() ? declared->parameters.find("required") : nullptr;
    if (required && required->is_array() && !required->array().empty()) return std::nullopt;
  }
  RecoveryResult result;
  result.thinking = std::string(trim_white_space(thinking_text));
  result.content = std::string(trim_white_space(content));
  result.tool_calls.push_back(RecoveryToolCall{std::move(*tool_name), std::move(parameters)});
  return result;
}

std::optional<RecoveryResult> recover_v4_tool_call(std::string_view full_text, DsmlDialect dialect, bool thinking,
                                                   const std::optional<std::vector<DeclaredTool>>& declared_tools) {
  if (!declared_tools) return recover_v4_tool_call(full_text, dialect, thinking, nullptr);
  const RecoveryTools tools(*declared_tools);
  return recover_v4_tool_call(full_text, dialect, thinking, &tools);
}

}  // namespace wkz::deepseek
