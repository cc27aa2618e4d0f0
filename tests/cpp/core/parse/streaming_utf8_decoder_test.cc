/*
 * Checks that token ids arriving one at a time turn into correct UTF-8 text even when a character
 * is split between ids. FakeTokenBytes stands in for the tokenizer and maps ids to chosen bytes.
 * Each scenario is a list of steps with expected outcomes, which run() plays against one decoder:
 * a push gives text, holds bytes back or fails, and a failure stays until reset. Later tests cover
 * long runs, the state after a failure, and decode_content_text, which decodes a whole list of ids
 * at once.
 */
#include "core/parse/streaming_utf8_decoder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/utf8.h"

namespace wkz {
namespace {

// Token bytes from a table; ids outside it fail as an unknown id does.
class FakeTokenBytes : public TokenBytesSource {
 public:
  // With raw_bytes false, token_bytes refuses, so the decoder has to work from token_text, where
  // broken bytes already show as replacement characters.
  FakeTokenBytes(std::map<uint32_t, std::string> bytes, bool raw_bytes = true)
      : bytes_(std::move(bytes)), raw_bytes_(raw_bytes) {}

  std::expected<std::string, TokenSourceError> token_bytes(std::span<const uint32_t> ids) const override {
    // Counted before any check, so a refused request counts as a call too.
    ++calls;
    if (!raw_bytes_) return std::unexpected(TokenSourceError::decode_bytes_unsupported());
    return concat(ids);
  }
  std::expected<std::string, TokenSourceError> token_text(std::span<const uint32_t> ids) const override {
    ++calls;
    auto bytes = concat(ids);
    if (!bytes) return bytes;
    // Lossy: one U+FFFD per maximal ill-formed subpart.
    std::string out;
    std::string_view rest = *bytes;
    // Each round copies the valid part and writes one U+FFFD for the bad bytes. For "ab\xFF" "c"
    // the error is at 2 with length 1: "ab" and the mark go out, three bytes are removed and "c"
    // is left for the final append.
    while (auto error = find_utf8_error(rest)) {
      out.append(rest.substr(0, error->valid_up_to)).append("\xEF\xBF\xBD");
      // An error_len of 0 means the text ends inside a character, so the whole rest is skipped.
      // The bytes E2 82 alone thus give a single U+FFFD, not two.
      size_t skip = error->error_len == 0 ? rest.size() - error->valid_up_to : error->error_len;
      rest.remove_prefix(error->valid_up_to + skip);
    }
    return out.append(rest);
  }
  std::expected<std::string, TokenSourceError> token_text_strict(std::span<const uint32_t> ids) const override {
    ++calls;
    auto bytes = concat(ids);
    // Validity is judged on the joined bytes, so a character split between two ids is accepted. An
    // unknown id keeps its own error.
    if (bytes && !is_valid_utf8(*bytes)) return std::unexpected(TokenSourceError::other("Invalid UTF-8"));
    return bytes;
  }

  // Mutable because the overridden methods are const.
  mutable int calls = 0;

 private:
  std::expected<std::string, TokenSourceError> concat(std::span<const uint32_t> ids) const {
    std::string out;
    for (uint32_t id : ids) {
      auto it = bytes_.find(id);
      // One unknown id fails the whole request, and the bytes gathered so far are dropped.
      if (it == bytes_.end()) {
        return std::unexpected(TokenSourceError::other("Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: " +
                                                       std::to_string(id)));
      }
      out += it->second;
    }
    return out;
  }
  std::map<uint32_t, std::string> bytes_;
  bool raw_bytes_;
};

// Steps of a scenario and what each must give.
struct Push {
  uint32_t id;
};
struct Finish {};
struct Reset {};
using Step = std::variant<Push, Finish, Reset>;

struct Text {
  std::string text;
};
// Nothing means a push that succeeded without giving a piece; it differs from Text{""}, a piece
// that is there but empty.
struct Nothing {};
struct Ok {};
// The ids are those the failure must report, which can include earlier ids whose bytes were still
// held.
struct Fails {
  std::string detail;
  std::vector<uint32_t> ids;
};
using Outcome = std::variant<Text, Nothing, Ok, Fails>;

struct Scenario {
  const char* name;
  std::map<uint32_t, std::string> tokens;
  bool raw_bytes;
  std::vector<std::pair<Step, Outcome>> steps;
  bool clean_at_end;
};

// An ASSERT here leaves only this helper, not the calling run(), which goes on with the next step.
void check_failure(const ParseFailure& failure, const Fails& expected) {
  ASSERT_EQ(std::get<ContentFailure>(failure.kind.value).code(), ContentFailure::Code::kUtf8Content);
  EXPECT_EQ(std::get<ContentFailure>(failure.kind.value).detail_text(), expected.detail);
  EXPECT_EQ(failure.sampled_tokens, expected.ids);
}

void run(const Scenario& s) {
  SCOPED_TRACE(s.name);
  FakeTokenBytes source(s.tokens, s.raw_bytes);
  StreamingUtf8Decoder decoder;
  int index = 0;
  for (const auto& [step, expected] : s.steps) {
    SCOPED_TRACE(testing::Message() << "step " << index++);
    // The outcome listed for a Reset is not looked at; the check is that the decoder is clean,
    // even after a failure.
    if (std::holds_alternative<Reset>(step)) {
      decoder.reset();
      EXPECT_TRUE(decoder.is_clean());
      continue;
    }
    if (std::holds_alternative<Finish>(step)) {
      auto result = decoder.finish_message();
      if (const auto* fails = std::get_if<Fails>(&expected)) {
        ASSERT_FALSE(result.has_value());
        check_failure(result.error(), *fails);
      } else {
        EXPECT_TRUE(result.has_value());
      }
      continue;
    }
    auto result = decoder.push_token(source, std::get<Push>(step).id);
    if (const auto* fails = std::get_if<Fails>(&expected)) {
      ASSERT_FALSE(result.has_value());
      check_failure(result.error(), *fails);
      // A failed decoder counts as not clean, just like one that holds bytes.
      EXPECT_FALSE(decoder.is_clean());
    } else if (const auto* text = std::get_if<Text>(&expected)) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ(**result, text->text);
    } else {
      // What remains is Nothing: the push must succeed, give no piece and leave the decoder
      // holding something, hence not clean.
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_FALSE(result->has_value());
      EXPECT_FALSE(decoder.is_clean());
    }
  }
  EXPECT_EQ(decoder.is_clean(), s.clean_at_end);
}

// Expected when the first byte of the stream cannot begin a character, such as 0x80 or 0xFF.
const std::string kInvalidOne = "invalid streamed UTF-8: invalid utf-8 sequence of 1 bytes from index 0";

TEST(StreamingUtf8Decoder, Scenarios) {
  // Positions in the messages count from the start of the stream. With "ab\xE2" then "\x82Z", the
  // text "ab" is already out, so the bad sequence E2 82 starts at index 2 and is two bytes long.
  // Both ids are reported, since both supplied bytes of it. In the run of eight, id 1 and seven
  // empty ids share one unfinished character. Without raw bytes, a replacement mark at the end may
  // still be completed and is held, while one followed by text is final and fails.
  const Scenario scenarios[] = {
      {"complete ascii", {{1, "Hel"}, {2, "lo"}}, true, {{Push{1}, Text{"Hel"}}, {Push{2}, Text{"lo"}}}, true},
      {"empty bytes give an empty piece", {{1, ""}}, true, {{Push{1}, Text{""}}}, true},
      {"three-byte char split in two",
       {{1, "\xE2\x82"}, {2, "\xAC!"}},
       true,
       {{Push{1}, Nothing{}}, {Push{2}, Text{"\xE2\x82\xAC!"}}},
       true},
      {"complete prefix is given out before the split char",
       {{1, "ab\xE2\x82"}, {2, "\xAC"}},
       true,
       {{Push{1}, Text{"ab"}}, {Push{2}, Text{"\xE2\x82\xAC"}}},
       true},
      {"four-byte char over four ids",
       {{1, "\xF0"}, {2, "\x9F"}, {3, "\x98"}, {4, "\x80"}},
       true,
       {{Push{1}, Nothing{}}, {Push{2}, Nothing{}}, {Push{3}, Nothing{}}, {Push{4}, Text{"\xF0\x9F\x98\x80"}}},
       true},
      {"stray continuation byte fails at once",
       {{1, "\x80" "abc"}, {2, "ok"}},
       true,
       {{Push{1}, Fails{kInvalidOne, {1}}},
        {Push{2}, Fails{kInvalidOne, {1}}},  // the failure repeats, whatever is pushed
        {Finish{}, Fails{kInvalidOne, {1}}},
        {Reset{}, Ok{}},
        {Push{2}, Text{"ok"}}},
       true},
      {"held char followed by a byte that cannot continue it",
       {{1, "\xE2\x82"}, {2, "A"}},
       true,
       {{Push{1}, Nothing{}},
        {Push{2}, Fails{"invalid streamed UTF-8: invalid utf-8 sequence of 2 bytes from index 0", {1, 2}}}},
       false},
      {"error index counts the bytes already given out",
       {{1, "ab\xE2"}, {2, "\x82Z"}},
       true,
       {{Push{1}, Text{"ab"}},
        {Push{2}, Fails{"invalid streamed UTF-8: invalid utf-8 sequence of 2 bytes from index 2", {1, 2}}}},
       false},
      {"unknown id",
       {{1, "a"}},
       true,
       {{Push{999},
         Fails{"failed to decode streamed token bytes: Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 999",
               {999}}}},
       false},
      {"message ends while a char is held",
       {{1, "\xE2\x82"}},
       true,
       {{Push{1}, Nothing{}}, {Finish{}, Fails{"incomplete UTF-8 sequence at message boundary", {1}}}},
       false},
      {"message ends clean", {{1, "x"}}, true, {{Push{1}, Text{"x"}}, {Finish{}, Ok{}}}, true},
      // Ids with empty bytes cannot finish the held character: the eighth id of
      // such a run fails, naming where the unfinished character starts.
      {"eight ids without finishing one char",
       {{1, "ab\xE2"}, {2, ""}},
       true,
       {{Push{1}, Text{"ab"}},
        {Push{2}, Nothing{}},
        {Push{2}, Nothing{}},
        {Push{2}, Nothing{}},
        {Push{2}, Nothing{}},
        {Push{2}, Nothing{}},
        {Push{2}, Nothing{}},
        {Push{2}, Fails{"invalid streamed UTF-8: incomplete utf-8 byte sequence from index 2", {1, 2, 2, 2, 2, 2, 2, 2}}}},
       false},
      {"without raw bytes: trailing replacement is held",
       {{1, "\xE2\x82"}, {2, "\xAC"}},
       false,
       {{Push{1}, Nothing{}}, {Push{2}, Text{"\xE2\x82\xAC"}}},
       true},
      {"without raw bytes: replacement followed by text fails",
       {{1, "\xE2\x82"}, {2, "A"}},
       false,
       {{Push{1}, Nothing{}},
        {Push{2}, Fails{"invalid streamed UTF-8 from tokenizer without raw-byte decoding", {1, 2}}}},
       false},
      {"without raw bytes: unknown id",
       {{1, "a"}},
       false,
       {{Push{7},
         Fails{"failed to decode streamed token text: Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 7",
               {7}}}},
       false},
  };
  for (const Scenario& s : scenarios) run(s);
}

// Ids that each finish one character and begin the next: valid text however
// long the run. Every push gives out the characters completed so far.
TEST(StreamingUtf8Decoder, LongRunOfIdsEndingMidCharacterDecodes) {
  // U+20AC is E2 82 AC. Id 1 opens it, id 2 finishes one and opens the next.
  FakeTokenBytes source({{1, "\xE2\x82"}, {2, "\xAC\xE2\x82"}, {3, "\xAC"}, {4, "\xAC" "a\xE2"}, {5, "\x82\xAC"}});
  StreamingUtf8Decoder decoder;
  std::string text;
  // Twelve ids, more than the eight that fail when one character stays unfinished. Each 2
  // completes a character, so the run is allowed: ten from the 2s and one from the 3 give the
  // eleven expected below.
  std::vector<uint32_t> ids = {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3};
  for (uint32_t id : ids) {
    auto piece = decoder.push_token(source, id);
    ASSERT_TRUE(piece.has_value()) << piece.error().to_string();
    if (*piece) text += **piece;
    // Id 2 ends the old character and opens the next, so only that id needs to stay held. Keeping
    // the earlier ones would make the list grow with the run.
    EXPECT_LE(decoder.held_ids().size(), 1u);
  }
  EXPECT_TRUE(decoder.is_clean());
  std::string euro = "\xE2\x82\xAC";
  std::string expected;
  for (int i = 0; i < 11; ++i) expected += euro;
  EXPECT_EQ(text, expected);

  // Mixed: a completed char, ASCII and a new split char inside one id.
  text.clear();
  // The same decoder goes on without a reset, since it is clean. Id 1 gives nothing, id 4 gives
  // the finished character and "a", and id 5 completes the character that id 4 opened.
  for (uint32_t id : {1u, 4u, 5u}) {
    auto piece = decoder.push_token(source, id);
    ASSERT_TRUE(piece.has_value());
    if (*piece) text += **piece;
  }
  EXPECT_EQ(text, euro + "a" + euro);
  EXPECT_TRUE(decoder.finish_message().has_value());
}

TEST(StreamingUtf8Decoder, FailedDecoderDoesNotCallTheTokenizer) {
  FakeTokenBytes source({{1, "\xFF"}, {2, "a"}});
  StreamingUtf8Decoder decoder;
  ASSERT_FALSE(decoder.push_token(source, 1).has_value());
  // Taken after the first failure, so the comparison below covers only the second push.
  int calls = source.calls;
  auto again = decoder.push_token(source, 2);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(source.calls, calls);
  EXPECT_EQ(again.error().to_string(),
            "Error: utf8_content\nDetail: " + kInvalidOne + "\n\nModel output that failed to parse:\n");
  // The stored failure still names id 1; the 2 pushed later is not added.
  EXPECT_EQ(decoder.failed_error().sampled_tokens, std::vector<uint32_t>{1});
}

TEST(StreamingUtf8Decoder, FailReplacesTheState) {
  FakeTokenBytes source({{1, "\xE2"}});
  StreamingUtf8Decoder decoder;
  ASSERT_TRUE(decoder.push_token(source, 1).has_value());
  // One id is held at this point. fail() drops it and reports the ids passed in, 4 and 5, not the
  // held 1.
  ParseFailure f = decoder.fail("custom", {4, 5});
  EXPECT_TRUE(decoder.is_failed());
  EXPECT_TRUE(decoder.held_ids().empty());
  EXPECT_EQ(f.sampled_tokens, (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(std::get<ContentFailure>(f.kind.value).detail_text(), "custom");
}

TEST(DecodeContentText, StrictDecoding) {
  FakeTokenBytes source({{1, "h\xC3"}, {2, "\xA9"}});
  uint32_t whole[] = {1, 2};
  // The two bytes of the character lie in different ids, so decoding must join them before
  // checking. Id 1 alone ends after C3 and fails below.
  auto ok = decode_content_text(source, whole);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "h\xC3\xA9");
  uint32_t half[] = {1};
  auto bad = decode_content_text(source, half);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(std::get<ContentFailure>(bad.error().kind.value).detail_text(),
            "Could not decode content as UTF-8: Invalid UTF-8");
  EXPECT_EQ(bad.error().sampled_tokens, std::vector<uint32_t>{1});
}

}  // namespace
}  // namespace wkz
