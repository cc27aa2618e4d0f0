/*
 * Checks, partly at compile time, that the schemas of the toy records give each type the right
 * kind, and that names, defaults and lookups by index agree with them.
 */
#include "serde/record.h"

#include <gtest/gtest.h>

#include "toy_records.h"

namespace wkz::serde {
namespace {

static_assert(Record<toy::Message> && Record<toy::ModelEndSampling> && !Record<toy::Content>);
static_assert(UnitEnum<toy::AuthorKind> && DataEnum<toy::Content> && !DataEnum<toy::AuthorKind>);
// A string is a container too, but must not count as a list, or it would match two kinds.
static_assert(ListKind<std::vector<toy::ToolArg>> && ListKind<toy::TokenIds> && !ListKind<std::string>);
static_assert(BlobKind<toy::Tensor> && !BlobKind<std::string>);
static_assert(field_count_v<toy::InvokeTool> == 6 && field_count_v<toy::ModelEndSampling> == 0);

TEST(SerdeRecord, FieldNamesDefaultsAndVisits) {
  auto names = field_names<toy::Message>();
  EXPECT_EQ(names[0], "author");
  EXPECT_EQ(names[4], "content");
  // std::get throws if the default holds another alternative, so this line checks both the padding
  // variant and its zero count.
  EXPECT_EQ(std::get<toy::PaddingTokenSpan>(record_default<toy::TokenSpan>().span).num_tokens, 0u);
  EXPECT_EQ(record_default<toy::Text>().text, "");
  std::string_view seen = visit_field<toy::InvokeTool>(3, [](const auto& f) { return f.name; });
  EXPECT_EQ(seen, "tool_call_id");
  size_t which = visit_alternative<toy::Content>(
      3, []<class A>(std::in_place_type_t<A>) { return std::is_same_v<A, toy::Thinking> ? size_t{1} : size_t{0}; });
  EXPECT_EQ(which, 1u);
  EXPECT_EQ(union_variant_name(make_union_alternative<toy::Content>(2)), "ModelEndSampling");
  EXPECT_EQ(union_variant_index<toy::Span>("PaddingTokenSpan"), 2u);
  EXPECT_EQ(enum_variant_name(toy::MessageChannel::kToolArtifact), "ToolArtifact");
}

}  // namespace
}  // namespace wkz::serde
