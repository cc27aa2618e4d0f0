#include "chat/tool_call.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wkz::chat {
namespace {

std::vector<ToolArg> args_named(std::initializer_list<const char*> names) {
  std::vector<ToolArg> args;
  for (const char* name : names) args.push_back(ToolArg{name, "1"});
  return args;
}

InvokeTool call_of(std::string name, std::vector<ToolArg> args, std::optional<std::string> text) {
  InvokeTool call;
  call.name = std::move(name);
  call.args = std::move(args);
  call.text = std::move(text);
  return call;
}

constexpr const char* kCoexist = "InvokeTool text cannot coexist with structured name or args";
constexpr const char* kEmptyName = "structured InvokeTool name must not be empty";

struct RuleCase {
  const char* label;
  InvokeTool call;
  std::optional<std::string> structure_text;  // structure_error, rules 1-3
  std::optional<std::string> validate_text;   // validate's Status message
};

TEST(InvokeToolRules, StructureRulesInOrder) {
  std::vector<RuleCase> cases = {
      {"raw text", call_of("", {}, "call f"), std::nullopt, std::nullopt},
      {"empty raw text", call_of("", {}, ""), std::nullopt, std::nullopt},
      {"raw text with a name", call_of("f", {}, "x"), kCoexist, kCoexist},
      {"raw text with an argument", call_of("", args_named({"a"}), "x"), kCoexist, kCoexist},
      {"structured", call_of("f", {}, std::nullopt), std::nullopt, std::nullopt},
      {"structured with arguments", call_of("f", args_named({"a", "A"}), std::nullopt), std::nullopt,
       std::nullopt},
      {"empty name", call_of("", {}, std::nullopt), kEmptyName, kEmptyName},
      // The empty-name rule comes before the duplicate rule.
      {"empty name, duplicates", call_of("", args_named({"a", "a"}), std::nullopt), kEmptyName, kEmptyName},
      {"duplicate names the third argument", call_of("f", args_named({"a", "b", "b", "a"}), std::nullopt),
       "duplicate InvokeTool argument `b`", "duplicate InvokeTool argument `b` in call to `f`"},
      {"duplicate empty names", call_of("g", args_named({"", ""}), std::nullopt),
       "duplicate InvokeTool argument ``", "duplicate InvokeTool argument `` in call to `g`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto error = InvokeTool::structure_error(c.call);
    ASSERT_EQ(error.has_value(), c.structure_text.has_value());
    if (error) {
      EXPECT_EQ(error->to_string(), *c.structure_text);
    }

    auto structure = InvokeTool::validate_structure(c.call);
    ASSERT_EQ(structure.has_value(), !c.structure_text.has_value());
    if (!structure) {
      EXPECT_EQ(structure.error().to_string(), "INVALID_ARGUMENT: " + *c.structure_text);
    }

    auto valid = InvokeTool::validate(c.call);
    ASSERT_EQ(valid.has_value(), !c.validate_text.has_value());
    if (!valid) {
      EXPECT_EQ(valid.error().canonical(), CanonicalCode::kInvalidArgument);
      EXPECT_EQ(valid.error().message(), *c.validate_text);
      EXPECT_TRUE(valid.error().contexts().empty());
    }
  }
}

TEST(InvokeToolRules, DuplicateSearchOverManyArguments) {
  // Past the pairwise-scan size the hash-set path must find the same index.
  std::vector<ToolArg> args;
  for (int i = 0; i < 40; ++i) args.push_back(ToolArg{"arg" + std::to_string(i), "0"});
  EXPECT_EQ(first_duplicate_argument(args), std::nullopt);
  args.push_back(ToolArg{"arg7", "1"});
  args.push_back(ToolArg{"arg3", "1"});
  EXPECT_EQ(first_duplicate_argument(args), std::optional<size_t>(40));
}

TEST(InvokeToolConstruction, RawTextAndStructured) {
  auto raw = InvokeTool::from_content(std::string(""));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->text, std::optional<std::string>(""));
  EXPECT_TRUE(raw->name.empty());
  EXPECT_TRUE(raw->headerless);

  StructuredToolCall structured{"search", args_named({"q"}), {ToolMetadata{"m", "v"}}, "id-1"};
  auto call = InvokeTool::from_content(structured);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->name, "search");
  EXPECT_EQ(call->args, structured.args);
  EXPECT_EQ(call->metadata, structured.metadata);
  EXPECT_EQ(call->tool_call_id, std::optional<std::string>("id-1"));
  EXPECT_EQ(call->text, std::nullopt);
  EXPECT_FALSE(call->headerless);

  auto empty = InvokeTool::from_content(StructuredToolCall{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), std::string("INVALID_ARGUMENT: ") + kEmptyName);

  auto dup = InvokeTool::from_content(StructuredToolCall{"f", args_named({"a", "b", "b", "a"}), {}, {}});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().to_string(), "INVALID_ARGUMENT: duplicate InvokeTool argument `b`");
}

TEST(InvokeToolCopy, SwitchesFormOnlyWhenAsked) {
  auto structured = *InvokeTool::from_content(StructuredToolCall{"f", args_named({"a"}), {}, {}});

  InvokeTool::Changes add_text;
  add_text.text = std::optional<std::string>("call f");
  auto refused = InvokeTool::copy_with(structured, add_text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kCoexist);
  EXPECT_EQ(structured.name, "f");

  InvokeTool::Changes to_raw;
  to_raw.name = "";
  to_raw.args = std::vector<ToolArg>{};
  to_raw.text = std::optional<std::string>("call f");
  auto raw = InvokeTool::copy_with(structured, to_raw);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->text, std::optional<std::string>("call f"));
  EXPECT_FALSE(raw->headerless);  // the flag is never tied to the form

  InvokeTool::Changes to_structured;
  to_structured.text = std::optional<std::string>();
  to_structured.name = "g";
  auto back = InvokeTool::copy_with(*InvokeTool::from_content(std::string("x")), to_structured);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name, "g");
  EXPECT_EQ(back->text, std::nullopt);
  EXPECT_TRUE(back->headerless);

  InvokeTool::Changes clear_text;
  clear_text.text = std::optional<std::string>();
  auto empty_name = InvokeTool::copy_with(*InvokeTool::from_content(std::string("")), clear_text);
  ASSERT_FALSE(empty_name.has_value());
  EXPECT_EQ(empty_name.error().message(), kEmptyName);

  InvokeTool::Changes nothing;
  EXPECT_EQ(InvokeTool::copy_with(structured, nothing).value(), structured);
}

TEST(InvokeToolEquality, HeaderlessCounts) {
  auto a = *InvokeTool::from_content(StructuredToolCall{"f", {}, {}, {}});
  auto b = a;
  b.headerless = true;
  EXPECT_NE(a, b);
  EXPECT_FALSE(ToolArg({"a", "b"}) == ToolArg({"a", "c"}));
}

}  // namespace
}  // namespace wkz::chat
