#include "chat/tool_specs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wkz::chat {
namespace {

Message declare(std::vector<std::string> names, AuthorKind author) {
  ToolDeclareJson declaration;
  for (auto& name : names) declaration.tool_specs.push_back({"function", name, "", "{\"n\":\"" + name + "\"}"});
  Message message = Message::of_content(std::move(declaration));
  message.author.kind = author;
  return message;
}

TEST(ToolSpecs, EveryDeclarationInMessageOrderWhateverTheAuthor) {
  const std::vector<Message> messages = {
      declare({"a", "b"}, AuthorKind::kSystem), Message::of_content(Text{"x"}),
      declare({}, AuthorKind::kUser), declare({"c"}, AuthorKind::kModel), declare({"a"}, AuthorKind::kTool)};
  std::vector<std::string> seen;
  for (const ToolParametersText& tool : collect_tool_specs(messages)) {
    seen.push_back(std::string(tool.name) + "=" + std::string(tool.parameters));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a={\"n\":\"a\"}", "b={\"n\":\"b\"}", "c={\"n\":\"c\"}",
                                            "a={\"n\":\"a\"}"}));
  EXPECT_TRUE(collect_tool_specs({}).empty());
}

TEST(ToolSpecs, SchemaFailuresBecomeRenderErrors) {
  const RenderError json = tool_schema_render_error({ToolSchemaError::Kind::kJson, "EOF while parsing"});
  EXPECT_EQ(json.kind(), RenderError::Kind::kJsonError);
  EXPECT_EQ(json.to_string(), "JSON serialization failed: EOF while parsing");
  const RenderError other = tool_schema_render_error({ToolSchemaError::Kind::kOther, "tool `f` parameters must be"});
  EXPECT_EQ(other.kind(), RenderError::Kind::kOther);
  EXPECT_EQ(other.to_string(), "tool `f` parameters must be");
}

}  // namespace
}  // namespace wkz::chat
