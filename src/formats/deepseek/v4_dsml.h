// The DSML markup of the DeepSeek V4 format: XML-like tags whose names begin
// with the special token "｜DSML｜" followed by a tag word. Tools are declared
// in a tools section (the tool-format block that teaches the markup, one JSON
// line per tool, a closing sentence) and an assistant turn's tool calls are
// written as one block of invoke and parameter elements.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.h"
#include "chat/render_error.h"
#include "core/json/value.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::deepseek {

// The tag words: V4 "tool_calls", "invoke", "parameter"; V4.1 the same words
// spelled " calls", " invoke", " parameter" (one leading space each).
enum class DsmlDialect : uint8_t { kV4 = 0, kV41 = 1 };

inline constexpr std::string_view kDsmlToken = "｜DSML｜";

std::string_view dsml_calls_word(DsmlDialect dialect);
std::string_view dsml_invoke_word(DsmlDialect dialect);
std::string_view dsml_parameter_word(DsmlDialect dialect);

// The six tag strings the output parser reads; LF is a line feed, QM '"'.
struct DsmlMarkup {
  std::string calls_open;      // LF LF "<" D calls ">" LF
  std::string calls_close;     // LF "</" D calls ">"
  std::string invoke_open;     // "<" D invoke " name=" QM
  std::string invoke_close;    // LF "</" D invoke ">"
  std::string parameter_open;  // "<" D parameter " name=" QM
  std::string parameter_close; // "</" D parameter ">"

  static DsmlMarkup for_dialect(DsmlDialect dialect);
};

// The block that teaches the markup, ending with "### Available Tool
// Schemas" and two line feeds.
std::string dsml_tool_format_block(DsmlDialect dialect);

inline constexpr std::string_view kV4ToolsClosingText =
    "\n\nYou MUST strictly follow the above defined tool name and parameter schemas to invoke tool calls.\n";

struct V4ToolSpec {
  std::string name;
  std::string description;
  std::string parameters_text;  // "{}" when the declaration's text is empty
  JsonValue parameters;
};

// Every ToolSpecJson of the conversation's ToolDeclareJson contents, in order;
// nullopt when there is none. Parameters that are not JSON fail with Other
// "invalid parameters JSON for tool <quoted name>: <reader error>".
chat::RenderResult<std::optional<std::vector<V4ToolSpec>>> collect_v4_declared_tools(
    std::span<const chat::Message> messages);

// Appends pieces to a rendering in progress: special tokens by bare name and
// text encoded with encode_ordinary. Tokenizer failures are EncodingError.
class V4IdWriter {
 public:
  V4IdWriter(const tokenizers::ChatTokenizer& tokenizer, std::vector<uint32_t>& ids)
      : tokenizer_(tokenizer), ids_(ids) {}

  chat::RenderResultVoid special(std::string_view name);
  chat::RenderResultVoid text(std::string_view text);
  // Text in which "｜DSML｜", "<think>" and "</think>" stand for their special
  // tokens.
  chat::RenderResultVoid dsml_text(std::string_view text);

  const tokenizers::ChatTokenizer& tokenizer() const { return tokenizer_; }

 private:
  const tokenizers::ChatTokenizer& tokenizer_;
  std::vector<uint32_t>& ids_;
};

// The tool-format block, one line per tool and the closing text.
chat::RenderResultVoid render_v4_tools_section(V4IdWriter& out, std::string_view tool_format_block,
                                               std::span<const V4ToolSpec> tools);

// Refuses a structured call of `messages` whose argument is written holding
// the parameter close, where the parser ends the value, or the invoke close
// (after a line feed), where it ends the call, and one whose tool name holds
// '">' and a line feed or whose argument name holds '" string="' or the
// invoke close, where the parser ends the name (chat/argument_text_check.h).
chat::RenderResultVoid check_v4_tool_arguments(DsmlDialect dialect, std::span<const chat::Message> messages);

// The tool-call block of an assistant turn with at least one call, from the
// blank line after the answer text up to the closing calls tag. An argument
// check_v4_tool_arguments refuses is refused with its error.
chat::RenderResultVoid render_v4_tool_calls(V4IdWriter& out, DsmlDialect dialect,
                                            std::span<const chat::InvokeTool> calls);

}  // namespace wkz::deepseek
