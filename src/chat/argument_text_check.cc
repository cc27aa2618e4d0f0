/*
 * Finds out before rendering whether a tool-call name or argument would be cut short or altered
 * when the format's parser reads it back, and builds the refusal if so. Argument text is only
 * searched for the earliest end. Names go through name_as_read, then name_fault, which picks one
 * fault, then refuse_name, which words it. check_call_names runs the name checks over whole
 * messages and stops at the first refusal.
 */
#include "chat/argument_text_check.h"

#include <optional>
#include <vector>

#include "core/debug_text.h"
#include "core/white_space.h"

namespace wkz::chat {
namespace {

// What keeps a name from reading back as written, and the text of the name
// at fault.
struct NameFault {
  enum class Kind { kHolds, kBegins, kEnds, kEmpty };
  Kind kind;
  std::string_view text;
};

// The runs of white space at the start, first inside and end of `name`
// (empty where there is none); a name of white space alone is one run at its
// start.
struct WhiteSpaceRuns {
  std::string_view start, first, end;
};

// Offsets are taken as pointer differences, so the words must be views into `name`. For "a b " the
// start is empty, first is the space between the words and end is the last space.
WhiteSpaceRuns white_space_runs(std::string_view name) {
  const std::vector<std::string_view> words = split_white_space(name);
  if (words.empty()) return {name, name, {}};
  const size_t first_word = static_cast<size_t>(words.front().data() - name.data());
  const size_t last_word_end = static_cast<size_t>(words.back().data() - name.data()) + words.back().size();
  WhiteSpaceRuns runs{name.substr(0, first_word), {}, name.substr(last_word_end)};
  // The first run is the one at the start if there is one, else the gap after the first word, else
  // the run at the end. In the second case the first word begins at offset 0, so its size is also
  // the offset of the gap.
  if (!runs.start.empty()) {
    runs.first = runs.start;
  } else if (words.size() > 1) {
    runs.first = name.substr(words.front().size(), static_cast<size_t>(words[1].data() - name.data()) -
                                                      words.front().size());
  } else {
    runs.first = runs.end;
  }
  return runs;
}

// The result may point into `storage`, so the caller has to keep that string alive and unchanged
// for as long as it uses the name or a fault found in it.
std::string_view name_as_read(std::string_view name, const NameReading& reading, std::string& storage) {
  return reading.normalize != nullptr ? reading.normalize(name, storage) : name;
}

// Reports a single fault. The earliest place where the parser would end the name wins; trimming at
// either end is considered only when nothing ends the name. Of two ends found at the same place,
// the one listed first is kept.
std::optional<NameFault> name_fault(std::string_view name, const NameReading& reading) {
  if (name.empty()) return reading.needs_text ? std::optional(NameFault{NameFault::Kind::kEmpty, {}}) : std::nullopt;
  std::optional<NameFault> fault;
  size_t fault_at = std::string_view::npos;
  // Searching the name together with the markup after it finds an end that starts in the name and
  // finishes outside. With name "f<", markup "/p>" and end "</p>", the match is at 1, inside the
  // name's 2 bytes, and substr clips the reported text to "<".
  const std::string written = std::string(name).append(reading.after);
  for (std::string_view end : reading.ends) {
    const size_t at = written.find(end);
    // An end lying wholly in the markup after the name is the normal close, not a fault. The same
    // test drops npos.
    if (at < name.size() && at < fault_at) {
      fault_at = at;
      fault = NameFault{NameFault::Kind::kHolds, name.substr(at, end.size())};
    }
  }
  if (!reading.ends_at_white_space && !reading.trims_white_space) return fault;
  const WhiteSpaceRuns runs = white_space_runs(name);
  if (reading.ends_at_white_space && !runs.first.empty()) {
    const auto at = static_cast<size_t>(runs.first.data() - name.data());
    // White space replaces an end already found only if it comes earlier: in "a b</x>" the space
    // at 1 beats "</x>" at 3.
    if (at < fault_at) return NameFault{NameFault::Kind::kHolds, runs.first};
  }
  if (fault || !reading.trims_white_space) return fault;
  if (!runs.start.empty()) return NameFault{NameFault::Kind::kBegins, runs.start};
  if (!runs.end.empty()) return NameFault{NameFault::Kind::kEnds, runs.end};
  return std::nullopt;
}

// The refusal of the name `fault` is found in: `subject` ("<format> tool
// call "<tool>"", and " argument name "<name>"" for an argument's), what is
// wrong with it, and what the parser does there.
RenderResultVoid refuse_name(std::string subject, const NameFault& fault, bool of_tool) {
  std::string_view said;
  // This wording serves kHolds; the other kinds replace it below.
  std::string_view does = "ends the name there";
  switch (fault.kind) {
    case NameFault::Kind::kHolds:
      said = of_tool ? " has a name holding " : " holds ";
      break;
    case NameFault::Kind::kBegins:
      said = of_tool ? " has a name beginning with " : " begins with ";
      does = "trims white space from a name";
      break;
    case NameFault::Kind::kEnds:
      said = of_tool ? " has a name ending with " : " ends with ";
      does = "trims white space from a name";
      break;
    case NameFault::Kind::kEmpty:
      said = of_tool ? " has an empty name" : " is empty";
      does = of_tool ? "reads no call without a name" : "reads no argument without a name";
      break;
  }
  subject += said;
  if (fault.kind != NameFault::Kind::kEmpty) subject += debug_quoted(fault.text);
  subject += ", which this format cannot carry: its parser ";
  subject += does;
  return std::unexpected(RenderError::other(std::move(subject)));
}

}  // namespace

RenderResultVoid check_argument_text(std::string_view format, std::string_view tool, std::string_view argument,
                                     std::string_view written, std::span<const ArgumentEnd> ends) {
  // The earliest match is reported whatever the order of `ends`. A text that is absent gives npos,
  // which is never below first_at, so `first` stays null when none occurs.
  const ArgumentEnd* first = nullptr;
  size_t first_at = std::string_view::npos;
  for (const ArgumentEnd& end : ends) {
    const size_t at = written.find(end.text);
    if (at < first_at) {
      first_at = at;
      first = &end;
    }
  }
  if (!first) return {};
  std::string text(format);
  text += " tool call " + debug_quoted(tool) + " argument " + debug_quoted(argument) + " holds " +
          debug_quoted(first->text) + ", which this format cannot carry: its parser ends " + std::string(first->ends) +
          " there";
  return std::unexpected(RenderError::other(std::move(text)));
}

bool may_hold_argument_end(std::string_view value, std::span<const ArgumentEnd> ends) {
  if (value.find('\\') != std::string_view::npos) return true;
  for (const ArgumentEnd& end : ends) {
    if (value.find(end.text) != std::string_view::npos) return true;
  }
  return false;
}

RenderResultVoid check_tool_name(std::string_view format, std::string_view tool, const NameReading& reading) {
  // Declared here because the fault's text may be a view into it until refuse_name has copied that
  // text. The message quotes the tool name as given, while the fault is looked for in the name as
  // read.
  std::string storage;
  const std::optional<NameFault> fault = name_fault(name_as_read(tool, reading, storage), reading);
  if (!fault) return {};
  return refuse_name(std::string(format) + " tool call " + debug_quoted(tool), *fault, true);
}

RenderResultVoid check_argument_name(std::string_view format, std::string_view tool, std::string_view argument,
                                     const NameReading& reading) {
  std::string storage;
  const std::optional<NameFault> fault = name_fault(name_as_read(argument, reading, storage), reading);
  if (!fault) return {};
  return refuse_name(std::string(format) + " tool call " + debug_quoted(tool) + " argument name " +
                         debug_quoted(argument),
                     *fault, false);
}

RenderResultVoid check_call_names(std::string_view format, std::span<const Message> messages,
                                  const NameReading& tool, const NameReading& argument) {
  for (const Message& message : messages) {
    const auto* call = message.content_if<InvokeTool>();
    if (!call || call->text) continue;
    // The tool's name is checked before its arguments' names, so it is the one reported when both
    // are at fault.
    if (auto checked = check_tool_name(format, call->name, tool); !checked) return checked;
    for (const ToolArg& arg : call->args) {
      if (auto checked = check_argument_name(format, call->name, arg.name, argument); !checked) return checked;
    }
  }
  return {};
}

}  // namespace wkz::chat
