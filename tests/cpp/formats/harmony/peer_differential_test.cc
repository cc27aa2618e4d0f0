// Renders the conversations of data/peer_renders.json and compares them with
// the renders of openai-harmony (tools/gen_harmony_peer_renders.py). Cases
// without listed differences must match the peer id for id; in the others the
// listed replacements, applied to the peer's text, must give our text exactly.

#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "formats/harmony/harmony_test_support.h"

namespace wkz::harmony {
namespace {

using namespace testing;

// Parsed once and kept for the life of the program. A file that does not parse gives a default
// value, which the is_array check in the test then rejects.
const JsonValue& peer_cases() {
  static const JsonValue cases = [] {
    std::string text = read_file(std::string(WKZ_SOURCE_DIR) + "/tests/cpp/formats/harmony/data/peer_renders.json");
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().to_string());
    return parsed ? *parsed->find("cases") : JsonValue();
  }();
  return cases;
}

// The key must exist and hold a string, since the result is unwrapped without a check.
std::string str(const JsonValue& object, std::string_view key) { return object.find(key)->string(); }

// Maps each role in the data file to one of the shared message builders, keeping the order of the
// messages.
std::vector<chat::Message> messages_of(const JsonValue& c) {
  std::vector<chat::Message> out;
  for (const JsonValue& m : c.find("messages")->array()) {
    const std::string role = str(m, "role");
    if (role == "user") {
      out.push_back(user(str(m, "text")));
    } else if (role == "system") {
      out.push_back(system(str(m, "text")));
    } else if (role == "thinking") {
      out.push_back(thinking(str(m, "text")));
    } else if (role == "answer") {
      out.push_back(answer(str(m, "text")));
    } else if (role == "result") {
      out.push_back(result(str(m, "name"), str(m, "text")));
    } else if (role == "call") {
      // The builder takes argument values as JSON text, so each parsed value is written back: the
      // string Paris becomes "Paris" with its quotes.
      std::vector<chat::ToolArg> args;
      for (const JsonMember& member : m.find("args")->object()) {
        std::string value;
        write_compact_json(value, member.value);
        args.push_back({member.key, value});
      }
      out.push_back(call(str(m, "name"), std::move(args)));
    } else if (role == "tools") {
      std::vector<chat::ToolSpecJson> specs;
      for (const JsonValue& tool : m.find("tools")->array()) {
        // A tool spec also holds its parameters as text, hence the same step back from parsed
        // value to JSON.
        std::string parameters;
        write_compact_json(parameters, *tool.find("parameters"));
        specs.push_back(tool_spec(str(tool, "name"), str(tool, "description"), parameters));
      }
      out.push_back(declare(std::move(specs)));
    } else {
      // An unknown role fails the test but does not stop the loop, so the remaining messages are
      // still built.
      ADD_FAILURE() << "unknown role " << role;
    }
  }
  return out;
}

TEST(HarmonyPeerDifferential, RendersMatchThePeerOrDifferOnlyAsListed) {
  const JsonValue& cases = peer_cases();
  ASSERT_TRUE(cases.is_array());
  // Guards against a data file that lost its cases, with which the loop would pass without
  // comparing much.
  ASSERT_GE(cases.array().size(), 10u);
  for (const JsonValue& c : cases.array()) {
    SCOPED_TRACE(str(c, "name"));
    auto effort = reasoning_effort_from_name(str(c, "effort"));
    ASSERT_TRUE(effort.has_value());
    std::optional<std::string> identity;
    // The key must be present in each case; null means that no identity is passed to the renderer.
    if (const JsonValue* given = c.find("identity"); given->is_string()) identity = given->string();
    auto renderer = make_renderer(*effort, str(c, "date"), identity);
    const std::vector<chat::Message> messages = messages_of(c);
    auto spans = c.find("completion")->bool_value() ? renderer->render_for_completion(messages)
                                                    : renderer->render_conversation(messages);
    ASSERT_TRUE(spans.has_value()) << spans.error().to_string();
    const std::vector<uint32_t> ours = ids_of(*spans);

    const JsonArray& differences = c.find("differences")->array();
    // Without listed differences the ids themselves are compared, and the decoded texts serve only
    // to make a mismatch readable.
    if (differences.empty()) {
      std::vector<uint32_t> peer;
      for (const JsonValue& id : c.find("peer_ids")->array()) peer.push_back(static_cast<uint32_t>(*id.as_u64()));
      EXPECT_EQ(ours, peer) << "ours:\n" << decode_ids(ours) << "\npeer:\n" << str(c, "peer_text");
      continue;
    }
    std::string expected = str(c, "peer_text");
    // Replacements run in list order, each on the first match in the text left by the ones before
    // it. Text that is not found fails the test, so an entry that no longer applies cannot stay in
    // the list unnoticed.
    for (const JsonValue& difference : differences) {
      const std::string& from = difference.array()[0].string();
      const std::string& to = difference.array()[1].string();
      const size_t at = expected.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      expected.replace(at, from.size(), to);
    }
    EXPECT_EQ(decode_ids(ours), expected);
    // Equal text does not prove equal ids, because the same text can be divided into tokens in
    // more than one way. The expected text is therefore encoded again, with special-token
    // spellings as their special ids, and compared id for id.
    EXPECT_EQ(ours, ids_with_specials(expected));
  }
}

}  // namespace
}  // namespace wkz::harmony
