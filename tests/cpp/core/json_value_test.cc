/*
 * Checks how JSON values and objects behave when built, compared, searched, copied and moved.
 * Values are made from plain C++ numbers, strings and containers, then read back through kind()
 * and the accessors or written as text. Objects are filled by insert_or_assign, which replaces the
 * value of a key already present, or by append, which adds a second member under the same key. The
 * object tests share key(), so that the number in a name gives the value a lookup should find.
 */
#include "core/json/value.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "core/json/writer.h"

namespace wkz {
namespace {

std::string key(int i) {
  std::string text = std::to_string(i);
  text.insert(text.begin(), 'k');
  return text;
}

// std::vector moves its elements on growth when their move cannot throw; otherwise it copies the
// copyable ones.
static_assert(std::is_nothrow_move_constructible_v<JsonValue>);
static_assert(std::is_nothrow_move_assignable_v<JsonValue>);
static_assert(sizeof(JsonValue) <= 48);

TEST(JsonValueTest, NumberFormsDependOnSignNotOnSourceType) {
  EXPECT_EQ(JsonValue(5).kind(), JsonKind::kUInt);
  EXPECT_EQ(JsonValue(int64_t{5}).kind(), JsonKind::kUInt);
  EXPECT_EQ(JsonValue(-5).kind(), JsonKind::kInt);
  EXPECT_EQ(JsonValue(5u), JsonValue(int64_t{5}));
  EXPECT_EQ(JsonValue(1.0).kind(), JsonKind::kFloat);
  // The kind takes part in equality: 1 is kUInt and 1.0 is kFloat, so they differ although the
  // numbers agree.
  EXPECT_NE(JsonValue(1), JsonValue(1.0));
  EXPECT_EQ(JsonValue("text").kind(), JsonKind::kString);
  EXPECT_EQ(JsonValue(true).kind(), JsonKind::kBool);

  EXPECT_EQ(JsonValue(-5).as_i64(), -5);
  EXPECT_EQ(JsonValue(-5).as_u64(), std::nullopt);
  EXPECT_EQ(JsonValue(UINT64_MAX).as_i64(), std::nullopt);
  EXPECT_EQ(JsonValue(UINT64_MAX).as_u64(), UINT64_MAX);
  EXPECT_EQ(JsonValue(3).as_f64(), 3.0);
  EXPECT_EQ(JsonValue(2.5).as_u64(), std::nullopt);
  EXPECT_EQ(JsonValue("3").as_f64(), std::nullopt);
}

TEST(JsonValueTest, ObjectsKeepInsertionOrderAndReplaceInPlace) {
  JsonObject object;
  EXPECT_TRUE(object.insert_or_assign("z", JsonValue(1)));
  EXPECT_TRUE(object.insert_or_assign("a", JsonValue(2)));
  EXPECT_FALSE(object.insert_or_assign("z", JsonValue(3)));
  EXPECT_EQ(to_compact_json(JsonValue(object)), R"({"z":3,"a":2})");
  EXPECT_EQ(object.find("z")->uint_value(), 3u);
  EXPECT_EQ(object.find("missing"), nullptr);
  EXPECT_FALSE(object.has_repeated_keys());
}

// Large objects switch to the hash index; lookups, replacement, repeated keys
// and copies must behave exactly as for small ones.
TEST(JsonValueTest, LargeObjectsLookUpLikeSmallOnes) {
  for (int size : {3, 11, 12, 13, 40, 1000}) {
    JsonObject object;
    for (int i = 0; i < size; ++i) object.insert_or_assign(key(i), JsonValue(i));
    ASSERT_EQ(object.size(), static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) ASSERT_EQ(object.find(key(i))->uint_value(), uint64_t(i));
    // The keys run from k0 to k(size-1), so k(size) is the first one missing.
    EXPECT_EQ(object.find(key(size)), nullptr);
    EXPECT_FALSE(object.insert_or_assign("k0", JsonValue("first")));
    EXPECT_EQ(object.members()[0].key, "k0");
    EXPECT_EQ(object.members()[0].value, JsonValue("first"));

    // The copy needs its own members and lookup state: a key added to it must not show up in the
    // source.
    JsonObject copy = object;
    copy.insert_or_assign("extra", JsonValue());
    EXPECT_EQ(object.find("extra"), nullptr);
    EXPECT_NE(copy.find("extra"), nullptr);
    EXPECT_EQ(copy.find("k1")->uint_value(), 1u);

    object.append("k1", JsonValue("again"));
    EXPECT_TRUE(object.has_repeated_keys());
    // append keeps the earlier k1, so size 3 becomes 4 here, and find gives the later of the two
    // members.
    EXPECT_EQ(*object.find("k1"), JsonValue("again"));
    EXPECT_EQ(object.size(), static_cast<size_t>(size) + 1);

    std::vector<JsonMember> members = std::move(object).release_members();
    // Building from a member list must keep both k1 members and again let the later one win.
    JsonObject rebuilt(std::move(members));
    EXPECT_EQ(*rebuilt.find("k1"), JsonValue("again"));
    EXPECT_TRUE(rebuilt.has_repeated_keys());
  }
}

TEST(JsonValueTest, EqualityComparesObjectsAsMaps) {
  JsonObject ab;
  ab.insert_or_assign("a", JsonValue(1));
  ab.insert_or_assign("b", JsonValue(JsonArray{JsonValue(), JsonValue("x")}));
  JsonObject ba;
  ba.insert_or_assign("b", JsonValue(JsonArray{JsonValue(), JsonValue("x")}));
  ba.insert_or_assign("a", JsonValue(1));
  EXPECT_EQ(JsonValue(ab), JsonValue(ba));
  ba.insert_or_assign("a", JsonValue(2));
  EXPECT_NE(JsonValue(ab), JsonValue(ba));
  // Arrays compare by position, unlike objects.
  EXPECT_NE(JsonValue(JsonArray{JsonValue(1), JsonValue(2)}), JsonValue(JsonArray{JsonValue(2), JsonValue(1)}));
}

TEST(JsonValueTest, MovingLeavesTheSourceUsable) {
  JsonObject object;
  for (int i = 0; i < 20; ++i) object.insert_or_assign(key(i), JsonValue(i));
  JsonValue value(std::move(object));
  JsonValue moved(std::move(value));
  EXPECT_EQ(moved.find("k19")->uint_value(), 19u);
  // Assigning to a moved-from value gives it a known state again, so it can be read afterwards.
  value = JsonValue("reused");
  EXPECT_EQ(value.string(), "reused");
}

}  // namespace
}  // namespace wkz
