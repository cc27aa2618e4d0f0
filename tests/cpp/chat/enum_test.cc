#include <gtest/gtest.h>

#include "chat/author.h"
#include "chat/enum_schema.h"
#include "chat/media_format.h"
#include "chat/message_channel.h"

namespace wkz::chat {
namespace {

TEST(EnumFromId, IdsAndRefusals) {
  EXPECT_EQ(enum_from_id<AuthorKind>(3), AuthorKind::kSystem);
  EXPECT_EQ(enum_from_id<AuthorKind>(4), std::nullopt);
  EXPECT_EQ(enum_from_id<AuthorKind>(-1), std::nullopt);
  EXPECT_EQ(enum_from_id<MessageChannel>(4), MessageChannel::kToolArtifact);
  EXPECT_EQ(enum_from_id<AudioFormat>(5), std::nullopt);
  EXPECT_EQ(enum_from_id<ImageFormat>(2), ImageFormat::kWebp);
  EXPECT_EQ(no_enum_matching_text(4), "No enum matching 4");
  EXPECT_EQ(no_enum_matching_text(-1), "No enum matching -1");
}

TEST(EnumNames, VariantNamesInIdOrder) {
  EXPECT_EQ(enum_name(AuthorKind::kTool), "Tool");
  EXPECT_EQ(enum_name(MessageChannel::kToolArtifact), "ToolArtifact");
  EXPECT_EQ(enum_name(AudioFormat::kMel), "Mel");
  EXPECT_EQ(enum_name(ImageFormat::kJpeg), "Jpeg");
  EXPECT_EQ(enum_id(AudioFormat::kMel), 4u);
  // The serialized readers take the exact variant name only.
  EXPECT_EQ(enum_from_variant_name<AuthorKind>("Tool"), AuthorKind::kTool);
  EXPECT_EQ(enum_from_variant_name<AuthorKind>("tool"), std::nullopt);
}

struct FromStrCase {
  const char* name;
  std::optional<uint32_t> id;
};

template <class E>
void check_from_str(const std::vector<FromStrCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = enum_from_str<E>(c.name);
    if (c.id) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(enum_id(*result), *c.id);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(),
                std::string("INVALID_ARGUMENT: No value in enum with name matching ") + c.name);
    }
  }
}

TEST(EnumFromStr, CaseInsensitiveNothingTrimmed) {
  check_from_str<AuthorKind>({{"SYSTEM", 3},
                              {"System", 3},
                              {"sYsTeM", 3},
                              {"user", 0},
                              {" system", std::nullopt},
                              {"system ", std::nullopt},
                              {"", std::nullopt},
                              // Fullwidth letters lower-case to fullwidth letters, not ASCII.
                              {"\uff33\uff39\uff33\uff34\uff25\uff2d", std::nullopt}});
  check_from_str<MessageChannel>(
      {{"ToolArtifact", 4}, {"TOOLARTIFACT", 4}, {"tool_artifact", std::nullopt}, {"Main", 0}});
  check_from_str<AudioFormat>({{"WAV", 0}, {"Wav", 0}, {"wav", 0}, {"MP3", 1}, {"ogg", std::nullopt}});
  check_from_str<ImageFormat>({{"JPEG", 1}, {"jpg", std::nullopt}, {"Webp", 2}});
}

TEST(UnicodeLower, FullCaseMapping) {
  EXPECT_EQ(unicode_lower("ABC xyz"), "abc xyz");
  EXPECT_EQ(unicode_lower("\u00c4\u00d6\u00dc"), "\u00e4\u00f6\u00fc");
  // Final capital sigma becomes the final form only at the end of a word.
  EXPECT_EQ(unicode_lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");
  EXPECT_EQ(unicode_lower("\u03a3\u0391"), "\u03c3\u03b1");
  // Dotted capital I lower-cases to two code points.
  EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");
  // Kelvin sign lower-cases to ASCII k.
  EXPECT_EQ(unicode_lower("\u212a"), "k");
}

}  // namespace
}  // namespace wkz::chat

namespace wkz::chat {
namespace {

TEST(EnumHash, SipHashOfTheId) {
  EXPECT_EQ(enum_variant_hash(enum_id(AuthorKind::kUser)), -3737345886862931216);
  EXPECT_EQ(enum_variant_hash(enum_id(MessageChannel::kMain)), -3737345886862931216);
  EXPECT_EQ(enum_variant_hash(enum_id(AuthorKind::kModel)), 1742378985846435984);
  EXPECT_NE(enum_variant_hash(2), enum_variant_hash(3));
}

TEST(UnicodeLower, InvalidBytesDoNotMatchOrCrash) {
  const std::string invalid = "SYST\xff" "EM";
  const std::string lowered = unicode_lower(invalid);
  EXPECT_EQ(lowered.substr(0, 4), "syst");
  EXPECT_FALSE(enum_from_str<AuthorKind>(invalid).has_value());
  EXPECT_FALSE(enum_from_str<AuthorKind>("\xed\xa0\x80").has_value());  // an encoded surrogate
}

}  // namespace
}  // namespace wkz::chat
