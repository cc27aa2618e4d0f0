/*
 * Turns tool declarations and tool calls into DSML text and appends their token ids to a rendering
 * in progress. The dialect picks the tag words, and the tag strings, the tool-format block and the
 * argument checks are all built from those words, so a changed word reaches them together.
 * Declarations pass from collect_v4_declared_tools to render_v4_tools_section; calls pass through
 * render_v4_tool_calls, which checks names and values before writing them. Output goes through
 * V4IdWriter into a vector the caller owns, and ids appended before a failure stay in it.
 */
#include "formats/deepseek/v4_dsml.h"

#include <array>
#include <utility>

#include "chat/argument_text_check.h"
#include "core/debug_text.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/stable_json.h"

namespace wkz::deepseek {
namespace {

using chat::RenderError;
using chat::RenderResultVoid;

// Works in one pass from left to right and does not scan an inserted word again. A brace that
// starts none of the three marks is copied as it stands. For V4, "{calls}>" becomes "tool_calls>";
// for V4.1 it becomes " calls>".
std::string replace_words(std::string_view text, DsmlDialect dialect) {
  const std::array<std::pair<std::string_view, std::string_view>, 3> words = {{
      {"{calls}", dsml_calls_word(dialect)},
      {"{invoke}", dsml_invoke_word(dialect)},
      {"{parameter}", dsml_parameter_word(dialect)},
  }};
  std::string out;
  // The extra room is just a growth hint: "{calls}" has 7 characters and the V4 word that replaces
  // it has 10.
  out.reserve(text.size() + 64);
  size_t pos = 0;
  while (pos < text.size()) {
    bool replaced = false;
    if (text[pos] == '{') {
      for (const auto& [mark, word] : words) {
        if (text.substr(pos, mark.size()) == mark) {
          out += word;
          pos += mark.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[pos++]);
  }
  return out;
}

// The marks in braces are filled in by replace_words. The text is later encoded with dsml_text, so
// the DSML and think spellings become special tokens here even where a sentence merely mentions
// them. It ends with a blank line because the first tool line is written without a line feed
// before it.
constexpr std::string_view kToolFormatTemplate =
    "## Tools\n"
    "\n"
    "You have access to a set of tools to help answer the user's question. You can invoke tools by writing a "
    "\"<｜DSML｜{calls}>\" block like the following:\n"
    "\n"
    "<｜DSML｜{calls}>\n"
    "<｜DSML｜{invoke} name=\"$TOOL_NAME\">\n"
    "<｜DSML｜{parameter} name=\"$PARAMETER_NAME\" string=\"true|false\">$PARAMETER_VALUE</｜DSML｜{parameter}>\n"
    "...\n"
    "</｜DSML｜{invoke}>\n"
    "<｜DSML｜{invoke} name=\"$TOOL_NAME2\">\n"
    "...\n"
    "</｜DSML｜{invoke}>\n"
    "</｜DSML｜{calls}>\n"
    "\n"
    "String parameters should be specified as is and set `string=\"true\"`. For all other types (numbers, booleans, "
    "arrays, objects), pass the value in JSON format and set `string=\"false\"`.\n"
    "\n"
    "If thinking_mode is enabled (triggered by <think>), you MUST output your complete reasoning inside "
    "<think>...</think> BEFORE any tool calls or final response.\n"
    "\n"
    "Otherwise, output directly after </think> with tool calls or final response.\n"
    "\n"
    "### Available Tool Schemas\n"
    "\n";

RenderError tokenizer_failure(const tokenizers::TokenizerError& error) {
  return RenderError::encoding_error(error.to_string());
}

// Text that is all white space gives an empty view. Otherwise the second search must find
// something, since the first one did: for a space, "12" and a line feed, start is 1, the last
// match is 2 and the length is 2.
std::string_view trim_json_white_space(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r";
  const size_t start = text.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlank) + 1 - start);
}

std::string_view dialect_name(DsmlDialect dialect) {
  return dialect == DsmlDialect::kV4 ? "DeepSeek V4" : "DeepSeek V4.1";
}

// The strict reading of a call ends its body at the first invoke close and a
// value at the first parameter close after it; nothing else in a value
// changes what it reads.
std::array<chat::ArgumentEnd, 2> argument_ends(const DsmlMarkup& markup) {
  return {{{markup.parameter_close, "the value"}, {markup.invoke_close, "the call"}}};
}

// The strict reading ends a tool name at the first '">' and line feed, and an
// argument name at the first '" string="' or, as it ends the call's body
// first, at the invoke close.
constexpr std::string_view kToolNameEnd = "\">\n";
constexpr std::string_view kArgumentNameEnd = "\" string=\"";
constexpr std::string_view kToolNameEnds[] = {kToolNameEnd};
constexpr chat::NameReading kToolNames{.ends = kToolNameEnds, .after = kToolNameEnd};

// The second view points into markup, so the markup must outlive the array. The callers hold both
// in locals while they check names.
std::array<std::string_view, 2> argument_name_ends(const DsmlMarkup& markup) {
  return {kArgumentNameEnd, markup.invoke_close};
}

chat::NameReading argument_names(std::span<const std::string_view> ends) {
  return {.ends = ends, .after = kArgumentNameEnd};
}

// A value as the parameter element writes it: a string as its characters,
// any other value as the stable form of its JSON text.
void append_value(std::string& out, const JsonValue& value, std::string_view text) {
  // A string is written decoded and without quotes, so an escaped line feed in the JSON becomes a
  // real one in the element. Other values are formatted from their source text, not from the
  // parsed value, with the white space around them removed first.
  if (const std::string* string = value.if_string()) {
    out += *string;
  } else {
    out += format_stable_json(trim_json_white_space(text));
  }
}

}  // namespace

std::string_view dsml_calls_word(DsmlDialect dialect) {
  // V4.1 drops the "tool_" part as well as adding the space, so one word cannot be made from the
  // other by trimming.
  return dialect == DsmlDialect::kV4 ? "tool_calls" : " calls";
}
std::string_view dsml_invoke_word(DsmlDialect dialect) { return dialect == DsmlDialect::kV4 ? "invoke" : " invoke"; }
std::string_view dsml_parameter_word(DsmlDialect dialect) {
  return dialect == DsmlDialect::kV4 ? "parameter" : " parameter";
}

DsmlMarkup DsmlMarkup::for_dialect(DsmlDialect dialect) {
  const std::string d(kDsmlToken);
  const std::string calls(dsml_calls_word(dialect));
  const std::string invoke(dsml_invoke_word(dialect));
  const std::string parameter(dsml_parameter_word(dialect));
  // The values are positional and must stay in the order of the struct's fields. The invoke and
  // calls closes begin with a line feed but the parameter close does not, so a line feed at the
  // end of a value is still part of that value.
  return DsmlMarkup{
      "\n\n<" + d + calls + ">\n",  "\n</" + d + calls + ">",          "<" + d + invoke + " name=\"",
      "\n</" + d + invoke + ">",     "<" + d + parameter + " name=\"", "</" + d + parameter + ">",
  };
}

std::string dsml_tool_format_block(DsmlDialect dialect) { return replace_words(kToolFormatTemplate, dialect); }

// The first declaration that does not parse fails the whole collection. Tools that share a name
// are all kept, in order. The result keeps the parameters both as text, which the tools section
// prints, and as a parsed value.
chat::RenderResult<std::optional<std::vector<V4ToolSpec>>> collect_v4_declared_tools(
    std::span<const chat::Message> messages) {
  std::vector<V4ToolSpec> tools;
  for (const chat::Message& message : messages) {
    const auto* declare = message.content_if<chat::ToolDeclareJson>();
    if (!declare) continue;
    for (const chat::ToolSpecJson& tool : declare->tool_specs) {
      // Empty text is not JSON and would fail the parse below, so it is replaced first; the "{}"
      // is also what gets stored and printed.
      std::string parameters_text = tool.parameters.empty() ? std::string("{}") : tool.parameters;
      auto parameters = parse_json(parameters_text, kToolSchemaReading);
      if (!parameters) {
        return std::unexpected(RenderError::other("invalid parameters JSON for tool " + debug_quoted(tool.name) +
                                                  ": " + parameters.error().to_string()));
      }
      tools.push_back(V4ToolSpec{tool.name, tool.description, std::move(parameters_text), std::move(*parameters)});
    }
  }
  if (tools.empty()) return std::nullopt;
  return tools;
}

RenderResultVoid V4IdWriter::special(std::string_view name) {
  auto id = tokenizer_.encode_special(name);
  if (!id) return std::unexpected(tokenizer_failure(id.error()));
  ids_.push_back(*id);
  return {};
}

// Spellings of special tokens are not looked for here; dsml_text does that. Text from tools and
// calls therefore comes through this method.
RenderResultVoid V4IdWriter::text(std::string_view text) {
  if (text.empty()) return {};
  auto ids = tokenizer_.encode_ordinary(text);
  if (!ids) return std::unexpected(tokenizer_failure(ids.error()));
  ids_.insert(ids_.end(), ids->begin(), ids->end());
  return {};
}

// Splits the text at the earliest special spelling, writes the part before it as ordinary text and
// the spelling as one id, then goes on with the remainder. "a<think>b" gives the text "a", the
// special token and the text "b". Each round removes a spelling that is not empty, so the loop
// ends.
RenderResultVoid V4IdWriter::dsml_text(std::string_view text) {
  constexpr std::array<std::string_view, 3> kSpellings = {kDsmlToken, "<think>", "</think>"};
  while (true) {
    size_t best = std::string_view::npos;
    std::string_view found;
    for (std::string_view spelling : kSpellings) {
      const size_t at = text.find(spelling);
      // A spelling that is not found gives npos, the largest size_t, so it can never be below best
      // and needs no test of its own.
      if (at < best) {
        best = at;
        found = spelling;
      }
    }
    if (best == std::string_view::npos) return this->text(text);
    if (auto done = this->text(text.substr(0, best)); !done) return done;
    if (auto done = special(found); !done) return done;
    text.remove_prefix(best + found.size());
  }
}

RenderResultVoid render_v4_tools_section(V4IdWriter& out, std::string_view tool_format_block,
                                         std::span<const V4ToolSpec> tools) {
  if (auto done = out.dsml_text(tool_format_block); !done) return done;
  std::string line;
  for (size_t i = 0; i < tools.size(); ++i) {
    line.clear();
    // The line feed is encoded together with the line it precedes. Moving it to the end of the
    // previous line would change where the text is cut for the tokenizer, and so possibly the ids.
    if (i > 0) line.push_back('\n');
    line += "{\"name\": ";
    write_json_string(line, tools[i].name);
    line += ", \"description\": ";
    write_json_string(line, tools[i].description);
    line += ", \"parameters\": ";
    line += format_stable_json(tools[i].parameters_text);
    line += "}";
    // Written with text and not dsml_text, so a description that contains "<think>" does not
    // produce the special token.
    if (auto done = out.text(line); !done) return done;
  }
  return out.dsml_text(kV4ToolsClosingText);
}

// Names are checked over all messages before any value, so a bad name is reported ahead of a bad
// value in an earlier message. Passing append_value makes the check use the same written form of a
// value as render_v4_tool_calls.
RenderResultVoid check_v4_tool_arguments(DsmlDialect dialect, std::span<const chat::Message> messages) {
  const DsmlMarkup markup = DsmlMarkup::for_dialect(dialect);
  const std::array<std::string_view, 2> name_ends = argument_name_ends(markup);
  if (auto named = chat::check_call_names(dialect_name(dialect), messages, kToolNames, argument_names(name_ends));
      !named) {
    return named;
  }
  return chat::check_argument_texts(dialect_name(dialect), messages, argument_ends(markup), append_value);
}

// Elements are joined by a line feed placed before each one but the first, because the opening
// calls and invoke tags already end with one. A call without arguments leaves a blank line between
// its opening and closing tags, which the parser reads as an empty body.
RenderResultVoid render_v4_tool_calls(V4IdWriter& out, DsmlDialect dialect, std::span<const chat::InvokeTool> calls) {
  const DsmlMarkup markup = DsmlMarkup::for_dialect(dialect);
  const std::array<chat::ArgumentEnd, 2> ends = argument_ends(markup);
  const std::array<std::string_view, 2> name_ends = argument_name_ends(markup);
  const std::string_view calls_word = dsml_calls_word(dialect);
  const std::string_view invoke_word = dsml_invoke_word(dialect);
  const std::string_view parameter_word = dsml_parameter_word(dialect);
  // Each tag is a text, the DSML special token, and the tag's rest as text.
  auto tag = [&](std::string_view before, std::string_view rest) -> RenderResultVoid {
    if (auto done = out.text(before); !done) return done;
    if (auto done = out.special(kDsmlToken); !done) return done;
    return out.text(rest);
  };
  std::string rest;
  rest.assign(calls_word).append(">\n");
  if (auto done = tag("\n\n<", rest); !done) return done;
  for (size_t c = 0; c < calls.size(); ++c) {
    const chat::InvokeTool& call = calls[c];
    // The renderer checks every name and argument before rendering; the
    // checks here keep any other path from writing a call that parses back as
    // another.
    if (auto carried = chat::check_tool_name(dialect_name(dialect), call.name, kToolNames); !carried) return carried;
    // The name is appended as it is, without escaping, which is why it has to pass the check above
    // first.
    rest.assign(invoke_word).append(" name=\"").append(call.name).append("\">\n");
    if (auto done = tag(c > 0 ? "\n<" : "<", rest); !done) return done;
    for (size_t a = 0; a < call.args.size(); ++a) {
      const chat::ToolArg& arg = call.args[a];
      // The parsed value decides the string flag and supplies the decoded characters of a string.
      // An argument that is not JSON stops the rendering here, with the earlier tags already
      // appended.
      auto value = parse_json(arg.value, kKeepLossyNumberText);
      if (!value) {
        return std::unexpected(RenderError::other("invalid JSON for DeepSeek V4 tool arg " + debug_quoted(arg.name) +
                                                  ": " + value.error().to_string()));
      }
      if (auto carried =
              chat::check_argument_name(dialect_name(dialect), call.name, arg.name, argument_names(name_ends));
          !carried) {
        return carried;
      }
      const bool is_string = value->is_string();
      rest.assign(parameter_word)
          .append(" name=\"")
          .append(arg.name)
          .append("\" string=\"")
          .append(is_string ? "true" : "false")
          .append("\">");
      // Marks where the value begins in the buffer, so that the check below sees the value alone
      // and not the quotes and flag of the tag before it.
      const size_t value_start = rest.size();
      append_value(rest, *value, arg.value);
      if (auto carried = chat::check_argument_text(dialect_name(dialect), call.name, arg.name,
                                                   std::string_view(rest).substr(value_start), ends);
          !carried) {
        return carried;
      }
      if (auto done = tag(a > 0 ? "\n<" : "<", rest); !done) return done;
      // The buffer can be reused because tag has already encoded its content. No line feed goes
      // before this close, as the parser would take it for the end of the value.
      rest.assign(parameter_word).append(">");
      if (auto done = tag("</", rest); !done) return done;
    }
    rest.assign(invoke_word).append(">");
    if (auto done = tag("\n</", rest); !done) return done;
  }
  rest.assign(calls_word).append(">");
  // Nothing follows the closing tag: the strict reader requires the content to end with it.
  return tag("\n</", rest);
}

}  // namespace wkz::deepseek
