/*
 * Tests the rule that a tool call's id must name the same function as the call itself, because the
 * parser recovers the function name from the id alone. One test sends a table of name and id pairs
 * through seven rendering entry points on a K2 and a K2.5 renderer and expects the same verdict
 * from all of them. Accepted pairs are then rendered as an action, encoded to tokens and parsed
 * back, which ties the check to what the parser reads. The other test fixes which error is
 * reported when a call breaks more than one rule.
 */
#include "formats/kimi/call_id.h"

#include <gtest/gtest.h>

#include "formats/kimi/k2.h"
#include "formats/kimi/kimi_test_support.h"
#include "render/parse_session.h"

namespace wkz::kimi {
namespace {

using namespace testing;
using chat::AuthorKind;
using chat::Message;

// Every operation that writes a Kimi call, each giving its error text or "".
std::vector<std::pair<std::string, std::string>> outcomes(const KimiRendererBase& renderer,
                                                          const std::vector<Message>& conversation) {
  // Success becomes "", so an empty string in the returned list means the path accepted the
  // conversation. The lambda is generic because the entry points need not share a result type.
  auto error_of = [](const auto& result) { return result ? std::string() : result.error().to_string(); };
  // Splits off the first message as the question, so the conversation must hold at least one
  // message.
  const std::vector<Message> answer(conversation.begin() + 1, conversation.end());
  const std::vector<Message> question(conversation.begin(), conversation.begin() + 1);
  // Puts a user turn after the call, so the call is no longer in the last turn when the training
  // path sees it.
  const std::vector<Message> then_user = [&] {
    std::vector<Message> out = conversation;
    out.push_back(user("next"));
    return out;
  }();
  // Here the call sits in the history argument and the new message is harmless, so an error must
  // come from checking the history.
  const std::vector<Message> next = {user("next")};
  return {
      {"render_conversation", error_of(renderer.render_conversation(conversation))},
      {"render_for_completion", error_of(renderer.render_for_completion(conversation))},
      {"render_next_message", error_of(renderer.render_next_message(question, answer))},
      {"render_next_message, history", error_of(renderer.render_next_message(conversation, next))},
      {"render_for_sft", error_of(renderer.render_for_sft(conversation))},
      // K2 trains nothing here, K2.5 nothing after the call; both still refuse.
      {"render_for_sft, ending with the user", error_of(renderer.render_for_sft(then_user))},
      {"render_actions", error_of(renderer.render_actions(answer))},
  };
}

TEST(KimiCallIds, EveryWritingPathRefusesAnIdThatNamesAnotherFunction) {
  struct Case {
    std::string name;
    std::string id;
    std::string error;  // after "Kimi K2" / "Kimi K2.5"; "" when accepted
  };
  // The accepted rows show how an id is read: with the "functions." prefix and a colon, the name
  // lies between the prefix and the first colon, so "functions.search:12:extra" gives "search".
  // Without a colon the whole id is the name, so "functions.search" fits a function of that very
  // name but not "search". A name holding ":" gets a different text, since advising another id
  // would not help.
  const std::vector<Case> cases = {
      {"search", "functions.search:0", ""},
      {"search", "functions.search:12:extra", ""},
      {"search", "search", ""},
      {"functions.search", "functions.search", ""},
      {"search", "call_abc123",
       " tool call \"search\" has id \"call_abc123\", which the parser reads as a call to \"call_abc123\"; give it "
       "an id of the form functions.search:<index>"},
      {"search", "functions.other:0",
       " tool call \"search\" has id \"functions.other:0\", which the parser reads as a call to \"other\"; give it "
       "an id of the form functions.search:<index>"},
      {"search", "",
       " tool call \"search\" has id \"\", which the parser reads as a call to \"\"; give it an id of the form "
       "functions.search:<index>"},
      {"search", "functions.search",
       " tool call \"search\" has id \"functions.search\", which the parser reads as a call to \"functions.search\"; "
       "give it an id of the form functions.search:<index>"},
      {"a:b", "functions.a:b:0",
       " tool call \"a:b\" has id \"functions.a:b:0\", but no Kimi call id can name a function whose name holds "
       "\":\""},
      {"a:b", "a:b",
       " tool call \"a:b\" has id \"a:b\", but no Kimi call id can name a function whose name holds \":\""},
  };
  const KimiK2Renderer k2_renderer = k2();
  const KimiK25Renderer k25_renderer = k25();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.id);
    const std::vector<Message> conversation = {user("q"), call(c.name, {{"q", "1"}}, c.id)};
    // The element type is spelled out because the two addresses have different types, from which a
    // braced list cannot deduce one.
    for (const KimiRendererBase* renderer : std::initializer_list<const KimiRendererBase*>{&k2_renderer, &k25_renderer}) {
      const std::string family(renderer->layout().name());
      for (const auto& [path, error] : outcomes(*renderer, conversation)) {
        SCOPED_TRACE(family + " " + path);
        // The expected text is the layout name plus the row's tail, so "Kimi K2" and "Kimi K2.5"
        // share one row.
        EXPECT_EQ(error, c.error.empty() ? "" : family + c.error);
      }
    }
    // What is accepted parses back as the call it came from.
    if (c.error.empty()) {
      // Checks the id reader directly; the steps below check the same pair through real tokens.
      EXPECT_EQ(function_named_by(c.id), c.name);
      const std::vector<Message> action_messages = {call(c.name, {}, c.id)};
      auto parts = k2_renderer.render_actions(action_messages);
      // A fatal assertion is needed because the result is dereferenced next. It leaves the whole
      // test, so later rows do not run after such a failure.
      ASSERT_TRUE(parts.has_value());
      auto action = k2_renderer.encode_parts(*parts);
      ASSERT_TRUE(action.has_value());
      auto session = k2_renderer.new_parser();
      ASSERT_TRUE(session.has_value());
      auto parsed = render::parse_completed_messages(*session, text_ids(*action));
      ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
      // The action holds no thinking or text, and an empty think block yields no message, so the
      // call is the first message parsed.
      const Message& first = parsed->front();
      const auto* parsed_call = first.content_if<chat::InvokeTool>();
      ASSERT_NE(parsed_call, nullptr);
      EXPECT_EQ(parsed_call->name, c.name);
      EXPECT_EQ(parsed_call->tool_call_id, c.id);
    }
  }
}

// Returns "" when rendering succeeds, so a call that is wrongly accepted shows up as a text
// mismatch.
std::string completion_error(const KimiRendererBase& renderer, const std::vector<Message>& messages) {
  auto spans = renderer.render_for_completion(messages);
  return spans ? std::string() : spans.error().to_string();
}

TEST(KimiCallIds, AnIdFromMetadataIsCheckedAndOtherErrorsKeepTheirOrder) {
  chat::InvokeTool by_metadata;
  by_metadata.name = "search";
  // The tool_call_id field stays unset, so the id can come only from this metadata pair, and it
  // must meet the same check as an id set directly.
  by_metadata.metadata = {{"tool_call_id", "call_1"}};
  EXPECT_EQ(completion_error(k25(), {user("q"), message(AuthorKind::kModel, by_metadata)}),
            "Kimi K2.5 tool call \"search\" has id \"call_1\", which the parser reads as a call to \"call_1\"; give "
            "it an id of the form functions.search:<index>");
  // A call without an id and a text-form call keep their own errors.
  EXPECT_EQ(completion_error(k2(), {user("q"), call("search", {})}),
            "Kimi K2 tool call \"search\" is missing tool_call_id");
  chat::InvokeTool text_form;
  text_form.text = "raw";
  // This id would fail the name check too; the expected text shows that the text form is reported
  // first. The call has no name, hence the empty quotes in the message.
  text_form.tool_call_id = "call_1";
  EXPECT_EQ(completion_error(k2(), {user("q"), message(AuthorKind::kModel, text_form)}),
            "Kimi K2 cannot render text-form tool call \"\"");
  // An invalid call is still refused as such first.
  chat::InvokeTool duplicate;
  duplicate.name = "search";
  // The repeated key x makes the call invalid, and call_1 does not name search either. Comparing
  // the error kind shows that the invalid call wins over the id mismatch.
  duplicate.args = {{"x", "1"}, {"x", "2"}};
  duplicate.tool_call_id = "call_1";
  const std::vector<Message> invalid = {user("q"), message(AuthorKind::kModel, duplicate)};
  EXPECT_EQ(k2().render_for_sft(invalid).error().kind(), chat::RenderError::Kind::kEncodingError);
  EXPECT_EQ(k25().render_for_sft(invalid).error().kind(), chat::RenderError::Kind::kEncodingError);
}

}  // namespace
}  // namespace wkz::kimi
