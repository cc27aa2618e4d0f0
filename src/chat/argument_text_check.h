// A format that writes a tool-call argument as bare text, with no escape, has
// a parser that ends the argument at the first of some fixed texts (Qwen's
// "</parameter>"). A value whose written form holds one of them would parse
// back as something else, so the renderers refuse it instead. The same holds
// for the names of a call's tool and arguments, which such formats (and some
// that write the arguments as JSON) write as bare text too.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "chat/message.h"
#include "chat/render_error.h"
#include "chat/tool_call.h"
#include "core/json/reader.h"
#include "core/json/value.h"

namespace wkz::chat {

// A text at which a format's parser ends an argument, and what it ends there:
// "the value", or "the call" the argument stands in.
struct ArgumentEnd {
  std::string_view text;
  std::string_view ends;
};

// Refuses `written`, the text argument `argument` of the call of `tool` is
// written as, where it holds one of `ends`: Other "<format> tool call
// "<tool>" argument "<argument>" holds "<end>", which this format cannot
// carry: its parser ends <what> there", for the end found first in `written`.
RenderResultVoid check_argument_text(std::string_view format, std::string_view tool, std::string_view argument,
                                     std::string_view written, std::span<const ArgumentEnd> ends);

// Whether the JSON text `value` may be written as a text holding one of
// `ends`, for formats that write a string as its characters and any other
// value as JSON or a word. Every end holds '<' and no quote, so in a written form it
// lies within the characters of one of the value's strings; where the JSON
// text has no backslash, those characters are its own.
bool may_hold_argument_end(std::string_view value, std::span<const ArgumentEnd> ends);

// check_argument_text over every argument of every structured call of
// `messages`, each written by `write(std::string& out, const JsonValue& value,
// std::string_view text)` from its JSON value and text. An argument that is
// not JSON is left to the renderer's own error.
template <typename Write>
RenderResultVoid check_argument_texts(std::string_view format, std::span<const Message> messages,
                                      std::span<const ArgumentEnd> ends, Write&& write) {
  std::string written;
  for (const Message& message : messages) {
    const auto* call = message.content_if<InvokeTool>();
    if (!call || call->text) continue;
    for (const ToolArg& arg : call->args) {
      if (!may_hold_argument_end(arg.value, ends)) continue;
      auto value = parse_json(arg.value, kKeepLossyNumberText);
      if (!value) continue;
      written.clear();
      write(written, *value, std::string_view(arg.value));
      if (auto checked = check_argument_text(format, call->name, arg.name, written, ends); !checked) return checked;
    }
  }
  return {};
}

// How a format's parser reads a name back from where the renderer writes it:
// it ends the name at the first of `ends`, looked for from the name's start
// through the markup written right after it (`after`, which a name ending
// with the start of an end runs into), and at white space where
// `ends_at_white_space`; it drops white space at either end where
// `trims_white_space`, and reads no call with the name empty where
// `needs_text`. Where the format's tokenizer normalizes what it writes,
// `normalize` gives the text the parser reads for a name (its view, or one
// into `storage`), and that is what the rest looks at.
struct NameReading {
  std::span<const std::string_view> ends = {};
  std::string_view after = {};
  bool ends_at_white_space = false;
  bool trims_white_space = false;
  bool needs_text = false;
  std::string_view (*normalize)(std::string_view name, std::string& storage) = nullptr;
};

// Refuses the name of the call of `tool` where `reading` does not give it
// back as written: Other "<format> tool call "<tool>" has a name holding
// "<text>", which this format cannot carry: its parser ends the name there"
// (or "... has a name beginning|ending with "<white space>", ...: its parser
// trims white space from a name", or "... has an empty name, ...: its parser
// reads no call without a name").
RenderResultVoid check_tool_name(std::string_view format, std::string_view tool, const NameReading& reading);

// The same for the name of argument `argument`: "<format> tool call "<tool>"
// argument name "<argument>" holds "<text>", ..." (or "begins|ends with",
// or "is empty, ...: its parser reads no argument without a name").
RenderResultVoid check_argument_name(std::string_view format, std::string_view tool, std::string_view argument,
                                     const NameReading& reading);

// check_tool_name and check_argument_name over every structured call of
// `messages`.
RenderResultVoid check_call_names(std::string_view format, std::span<const Message> messages,
                                  const NameReading& tool, const NameReading& argument);

}  // namespace wkz::chat
