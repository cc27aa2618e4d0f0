/*
 * Feeds token ids one at a time to QwenOutputParser and checks the updates it streams, the
 * messages it completes and the text of its failures. The tables hold rows of items. ids_for turns
 * a row into ids, run pushes them into a new parser, and show flattens the resulting updates into
 * lines that compare with plain strings. One updates vector collects the output of the pushes and
 * of finish, so the order across calls is checked too. The last tests cover finish after the end
 * marker, reuse after reset, and a tokenizer that lacks the marker.
 */
#include "formats/qwen/output_parser.h"

#include <gtest/gtest.h>

#include "formats/qwen/qwen_test_support.h"

namespace wkz::qwen {
namespace {

using namespace testing;
using chat::ParseUpdate;

// One sampled item: a marker spelling (special token) or text encoded alone.
using Items = std::vector<std::string>;

// Each item goes to expected_ids in a list of its own, so neighbouring texts are never encoded
// together. The items "\n", "\n" give the ids of two single line feeds, while the one item "\n\n"
// is encoded in one call. The line-feed rows depend on this difference.
std::vector<uint32_t> ids_for(const tokenizers::ChatTokenizer& tokenizer, const Items& items) {
  std::vector<uint32_t> ids;
  for (const std::string& item : items) {
    auto piece = expected_ids(tokenizer, {item});
    ids.insert(ids.end(), piece.begin(), piece.end());
  }
  return ids;
}

// Updates as lines: "header", "+T0 text" / "+R1 text" (appended text or
// reasoning, adjacent pieces of one message joined), "=Text x", "=Thinking x",
// "=Call name(args)", "=End".
std::vector<std::string> show(const std::vector<ParseUpdate>& updates) {
  std::vector<std::string> out;
  for (const ParseUpdate& update : updates) {
    if (const auto* header = update.as_new_message()) {
      // The checks on author and channel sit here so that each test using show gets them. They are
      // EXPECTs, so a mismatch fails the test but the listing still goes on.
      EXPECT_EQ(header->author, chat::Author::of(chat::AuthorKind::kModel));
      EXPECT_EQ(header->channel, chat::MessageChannel::kMain);
      out.push_back("header");
    } else if (const auto* piece = update.as_append_content()) {
      const auto* text = std::get_if<chat::Text>(&piece->content);
      // The prefix ends in a space so that the test below cannot take "+T1 " for the start of a
      // "+T10 " line.
      const std::string prefix = std::string(text ? "+T" : "+R") + std::to_string(piece->content_index) + " ";
      const std::string body = text ? text->text : std::get<chat::Thinking>(piece->content).text;
      // Joining hides how the parser cuts its pieces, so expected lines need not know the token
      // boundaries. Only the last line is looked at: a header or a completed message in between
      // starts a new line, even for the same content index.
      if (!out.empty() && out.back().starts_with(prefix)) {
        out.back() += body;
      } else {
        out.push_back(prefix + body);
      }
    } else if (const auto* message = update.as_complete()) {
      EXPECT_EQ(message->author, chat::Author::of(chat::AuthorKind::kModel));
      EXPECT_EQ(message->channel_enum, chat::MessageChannel::kMain);
      EXPECT_FALSE(message->message_metadata.has_value());
      if (const auto* t = message->content_if<chat::Text>()) out.push_back("=Text " + t->text);
      if (const auto* t = message->content_if<chat::Thinking>()) out.push_back("=Thinking " + t->text);
      if (const auto* call = message->content_if<chat::InvokeTool>()) {
        std::string line = "=Call " + call->name + "(";
        // The value is printed as it is stored, so a string argument keeps its JSON quotes: s="42"
        // is text and n=42 is a number.
        for (const auto& arg : call->args) line += arg.name + "=" + arg.value + ";";
        out.push_back(line + ")");
      }
      if (message->content_kind() == chat::ContentKind::kModelEndSampling) out.push_back("=End");
    }
  }
  return out;
}

// What one run leaves behind. When failure is set, updates still holds the lines produced before
// and during the failing call.
struct ParseRun {
  std::vector<std::string> updates;
  std::optional<std::string> failure;  // the failure text, of push or finish
};

// Builds a parser for the dialect, pushes the ids of the items and then calls finish unless told
// otherwise. The first failing push ends the run and skips finish, so failure holds the first
// error met. The ids come from the same tokenizer handle that the parser was given, since another
// vocabulary would give them other meanings.
ParseRun run(QwenDialect dialect, bool starts_in_thinking, const Items& items, bool finish = true,
        DeclaredParams params = {}) {
  auto tokenizer = handle_for(dialect);
  auto parser = QwenOutputParser::initial_state(tokenizer, starts_in_thinking, dialect, std::move(params));
  EXPECT_TRUE(parser.has_value());
  std::vector<ParseUpdate> updates;
  ParseRun outcome;
  for (uint32_t id : ids_for(*tokenizer, items)) {
    if (auto step = parser->push_token(id, updates); !step) {
      outcome.failure = step.error().to_string();
      outcome.updates = show(updates);
      return outcome;
    }
  }
  if (finish) {
    if (auto step = parser->finish(updates); !step) outcome.failure = step.error().to_string();
  }
  outcome.updates = show(updates);
  return outcome;
}

// Failures compares with starts_with, so this needs to be only the beginning of the message.
const std::string kUnterminated = "Error: unterminated_content";

// The rows fix which line feeds count as content. Reasoning loses those at both ends but keeps the
// inner ones, which can be released only once more text follows. The answer after a thinking block
// loses its leading line feeds and keeps trailing ones, as in "y\n". Text next to tool calls keeps
// its own.
TEST(QwenOutputParser, StreamsMessages) {
  struct Case {
    std::string name;
    QwenDialect dialect;
    // True stands for a prompt that has already opened the thinking block, so the items begin
    // inside the reasoning with no "<think>" of their own.
    bool starts_in_thinking;
    Items items;
    std::vector<std::string> expected;
  };
  // The number in "+T" and "+R" lines is the index of the content within the whole output, and
  // tool calls use up indexes too. In the row with two calls, "Hi" is 0, f is 1, the line feed is
  // 2, g is 3 and the last line feed is 4. An empty thinking block takes no index, so the "ok"
  // after it is still 0. The row with no tokens shows that finish accepts a parser that has seen
  // nothing.
  const std::vector<Case> cases = {
      {"text", QwenDialect::kQwen35, false, {"Hello", "<|im_end|>"},
       {"header", "+T0 Hello", "=Text Hello", "=End"}},
      {"reasoning then answer", QwenDialect::kQwen3, false,
       {"<think>", "\n", "Let me see", "\n\n", "</think>", "\n\n", "Answer", "<|im_end|>"},
       {"header", "+R0 Let me see", "=Thinking Let me see", "header", "+T1 Answer", "=Text Answer", "=End"}},
      {"starts in thinking", QwenDialect::kQwen35, true, {"abc", "</think>", "x", "<|im_end|>"},
       {"header", "+R0 abc", "=Thinking abc", "header", "+T1 x", "=Text x", "=End"}},
      {"held line feeds are released when reasoning goes on", QwenDialect::kQwen35, true,
       {"a\n", "\n", "b", "</think>", "<|im_end|>"},
       {"header", "+R0 a\n\nb", "=Thinking a\n\nb", "=End"}},
      {"runs of line-feed ids are held until text follows", QwenDialect::kQwen35, true,
       {"a", "\n", "\n", "\n", "b\n", "\n", "c", "\n", "\n", "</think>", "<|im_end|>"},
       {"header", "+R0 a\n\n\nb\n\nc", "=Thinking a\n\n\nb\n\nc", "=End"}},
      {"line feeds at both ends of sampled reasoning go", QwenDialect::kQwen3, false,
       {"<think>", "\n", "\n", "x", "\n", "\n", "</think>", "\n", "\n", "y\n", "<|im_end|>"},
       {"header", "+R0 x", "=Thinking x", "header", "+T1 y\n", "=Text y\n", "=End"}},
      {"text around tool calls keeps its line feeds", QwenDialect::kQwen35, false,
       {"Hi", "<tool_call>", "\n<function=f>\n<parameter=x>\n1\n</parameter>\n</function>\n", "</tool_call>", "\n",
        "<tool_call>", "<function=g></function>", "</tool_call>", "\n", "<|im_end|>"},
       {"header", "+T0 Hi", "=Text Hi", "header", "=Call f(x=1;)", "header", "+T2 \n", "=Text \n", "header",
        "=Call g()", "header", "+T4 \n", "=Text \n", "=End"}},
      {"json tool call", QwenDialect::kQwen3, false,
       {"<tool_call>", "\n{\"name\": \"f\", \"arguments\": {\"a\": 1.50}}\n", "</tool_call>", "<|im_end|>"},
       {"header", "=Call f(a=1.5;)", "=End"}},
      {"an empty thinking block completes nothing", QwenDialect::kQwen35, false,
       {"<think>", "</think>", "ok", "<|im_end|>"}, {"header", "header", "+T0 ok", "=Text ok", "=End"}},
      {"im_end inside open reasoning", QwenDialect::kQwen35, true, {"r", "<|im_end|>"},
       {"header", "+R0 r", "=Thinking r", "=End"}},
      {"no tokens", QwenDialect::kQwen35, false, {}, {}},
  };
  for (const Case& c : cases) {
    ParseRun outcome = run(c.dialect, c.starts_in_thinking, c.items);
    // The streamed text is evaluated only when the check fails, which is when failure holds a
    // value, so the dereference is valid.
    EXPECT_FALSE(outcome.failure) << c.name << ": " << *outcome.failure;
    EXPECT_EQ(outcome.updates, c.expected) << c.name;
  }
}

// The same body text 42 is read in two ways. The schema declares s as a string, so it becomes "42"
// in quotes, while n is not declared and stays the number 42.
TEST(QwenOutputParser, SchemaTypedArguments) {
  ParseRun outcome = run(QwenDialect::kQwen38, false,
                   {"<tool_call>", "<function=f><parameter=s>\n42\n</parameter><parameter=n>\n42\n</parameter></function>",
                    "</tool_call>", "<|im_end|>"},
                   true, params_of_f(R"({"s":{"type":"string"}})"));
  EXPECT_EQ(outcome.updates, (std::vector<std::string>{"header", "=Call f(s=\"42\";n=42;)", "=End"}));
}

TEST(QwenOutputParser, Failures) {
  struct Case {
    std::string name;
    QwenDialect dialect;
    bool starts_in_thinking;
    Items items;
    std::string failure;
  };
  // The two blank rows send the same body to different readers: Qwen3 reports a JSON error and
  // Nemotron a bad function block. An end marker inside a tool call is an error, whereas
  // StreamsMessages accepts one inside open reasoning and completes that reasoning. In the finish
  // rows each push succeeds and the error comes from finish.
  const std::vector<Case> cases = {
      {"blank json call", QwenDialect::kQwen3, false, {"<tool_call>", " \n ", "</tool_call>"},
       "Error parsing Qwen tool call: EOF while parsing a value at line 1 column 0"},
      {"blank xml call", QwenDialect::kNemotron3, false, {"<tool_call>", " \n ", "</tool_call>"},
       "Malformed Qwen3.5 function block"},
      {"close without open", QwenDialect::kQwen35, false, {"</think>"}, "unexpected Qwen3 thinking closing marker"},
      {"tool close without open", QwenDialect::kQwen35, false, {"a", "</tool_call>"}, "unexpected Qwen3 tool closing marker"},
      {"nested thinking", QwenDialect::kQwen35, true, {"<think>"}, "nested Qwen3 thinking block"},
      {"call inside thinking", QwenDialect::kQwen35, true, {"<tool_call>"}, "nested Qwen3 tool block"},
      {"after im_end", QwenDialect::kQwen35, false, {"a", "<|im_end|>", "b"}, "Qwen3 parser received tokens after im_end"},
      {"im_end twice", QwenDialect::kQwen35, false, {"<|im_end|>", "<|im_end|>"},
       "Qwen3 parser received tokens after im_end"},
      {"im_end inside a call", QwenDialect::kQwen35, false, {"<tool_call>", "x", "<|im_end|>"}, kUnterminated},
      {"finish inside reasoning", QwenDialect::kQwen35, true, {"r"}, kUnterminated},
      {"finish inside a call", QwenDialect::kQwen35, false, {"<tool_call>", "x"}, kUnterminated},
      {"finish without im_end", QwenDialect::kQwen35, false, {"text"}, kUnterminated},
  };
  for (const Case& c : cases) {
    ParseRun outcome = run(c.dialect, c.starts_in_thinking, c.items);
    // This has to be an ASSERT, because the next line dereferences failure.
    ASSERT_TRUE(outcome.failure.has_value()) << c.name;
    EXPECT_TRUE(outcome.failure->starts_with(c.failure)) << c.name << ": " << *outcome.failure;
  }
}

// The parser starts inside thinking, and the second pass feeds the same ids. This shows that reset
// goes back to the initial state it was given: from outside thinking, the "</think>" would be
// refused as an unexpected closing marker.
TEST(QwenOutputParser, FinishAfterImEndAddsNothingAndResetStartsOver) {
  auto tokenizer = qwen35_handle();
  auto parser = QwenOutputParser::initial_state(tokenizer, true, QwenDialect::kQwen35, {});
  ASSERT_TRUE(parser.has_value());
  std::vector<ParseUpdate> updates;
  for (uint32_t id : ids_for(*tokenizer, {"r", "</think>", "a", "<|im_end|>"})) ASSERT_TRUE(parser->push_token(id, updates));
  EXPECT_TRUE(parser->is_complete());
  // Taken after the end marker and before finish, so the comparison below catches any update that
  // finish might add.
  const size_t count = updates.size();
  ASSERT_TRUE(parser->finish(updates));
  EXPECT_EQ(updates.size(), count);
  parser->reset();
  EXPECT_FALSE(parser->is_complete());
  std::vector<ParseUpdate> again;
  for (uint32_t id : ids_for(*tokenizer, {"r", "</think>", "a", "<|im_end|>"})) ASSERT_TRUE(parser->push_token(id, again));
  // A separate vector takes the second pass, so leftovers of the first one cannot hide a
  // difference.
  EXPECT_EQ(show(again), show(updates));
}

TEST(QwenOutputParser, NeedsImEnd) {
  // A tokenizer without im_end cannot parse Qwen output.
  auto parser = QwenOutputParser::initial_state(*tokenizers::deepseek_v3_tokenizer(), false, QwenDialect::kQwen3, {});
  ASSERT_FALSE(parser.has_value());
  // Checking the family of the error keeps the test independent of the wording of its message.
  EXPECT_EQ(parser.error().kind.family(), ParseFailureKind::Family::kOther);
}

}  // namespace
}  // namespace wkz::qwen
