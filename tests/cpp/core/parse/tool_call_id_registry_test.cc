#include "core/parse/tool_call_id_registry.h"

#include <gtest/gtest.h>

namespace wkz {
namespace {

TEST(ToolCallIdRegistry, SeededIdsAreNeverReused) {
  ToolCallIdRegistry registry({"call_1"}, 1);
  EXPECT_EQ(registry.unique_id("search", "call_1"), "functions.search:1");
  EXPECT_EQ(registry.unique_id("search", std::nullopt), "functions.search:2");
  EXPECT_EQ(registry.unique_id("search", "call_9"), "call_9");
  EXPECT_EQ(registry.counter(), 4u);  // kept ids advance the counter too
  registry.reset();
  EXPECT_EQ(registry.unique_id("search", "call_1"), "functions.search:1");
  EXPECT_EQ(registry.unique_id("search", "call_9"), "call_9");
}

TEST(ToolCallIdRegistry, GeneratedIdsSkipTakenOnes) {
  ToolCallIdRegistry registry({"functions.f:0", "functions.f:1"}, 0);
  EXPECT_EQ(registry.unique_id("f", std::nullopt), "functions.f:2");
  EXPECT_EQ(registry.counter(), 3u);
  EXPECT_EQ(registry.unique_id("f", "functions.f:4"), "functions.f:4");  // given, unused: kept
  EXPECT_EQ(registry.unique_id("f", std::nullopt), "functions.f:5");  // tried f:4 first
  EXPECT_EQ(registry.counter(), 6u);
}

TEST(ToolCallIdRegistry, BlankGivenIdsAndEmptyNames) {
  ToolCallIdRegistry registry;
  // U+3000 IDEOGRAPHIC SPACE, U+0085 and U+2009 are White_Space.
  for (std::string_view blank : {"", "   ", "\t\n", "\xE3\x80\x80", "\xC2\x85\xE2\x80\x89"}) {
    std::string id = registry.unique_id("", blank);
    EXPECT_EQ(id.rfind("functions.unknown:", 0), 0u) << id;
  }
  // U+200B ZERO WIDTH SPACE is not White_Space; the id is kept untrimmed.
  EXPECT_EQ(registry.unique_id("t", "\xE2\x80\x8B"), "\xE2\x80\x8B");
  EXPECT_EQ(registry.unique_id("t", " id "), " id ");
}

}  // namespace
}  // namespace wkz
