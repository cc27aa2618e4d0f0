/*
 * Checks the cell that builds a value once and shares it, then the accessors that hand out shared
 * tokenizers and the names and spellings of their special tokens. The cell tests use a tiny
 * Counter and builders that count their own calls, so a repeated or skipped build shows up as a
 * number. The other tests call the accessors, whose result is a status around a shared pointer,
 * hence the double dereferences.
 */
#include "tokenizers/builtin_tokenizers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

namespace wkz::tokenizers {
namespace {

struct Counter {
  int value;
};

TEST(BuiltinTokenizerCellTest, BuildsOnceAndSharesTheInstance) {
  BuiltinTokenizerCell<Counter> cell;
  std::atomic<int> builds{0};
  auto builder = [&]() -> StatusOr<Counter> {
    ++builds;
    // Keeps the first build running while the other threads arrive, so that they are likely to
    // meet an unfinished build and not a finished one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Counter{7};
  };
  // Sized before the threads start: each thread writes its own element, nothing reallocates, and
  // the reads come after the joins.
  std::vector<std::shared_ptr<const Counter>> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto got = cell.get(builder);
      ASSERT_TRUE(got);
      seen[i] = *got;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  // Compares addresses, since equal values alone would also pass with eight separate copies.
  for (const auto& s : seen) EXPECT_EQ(s.get(), seen[0].get());
  EXPECT_EQ(seen[0]->value, 7);
}

TEST(BuiltinTokenizerCellTest, FailedBuildIsRetriedAndNotCached) {
  BuiltinTokenizerCell<Counter> cell;
  int calls = 0;
  auto builder = [&]() -> StatusOr<Counter> {
    // Calls 1 and 2 fail, each with its own number in the message, so "attempt 2" proves that the
    // builder ran again and no stored error was returned.
    if (++calls < 3) return status_error(CanonicalCode::kDataLoss, "attempt " + std::to_string(calls));
    return Counter{calls};
  };
  auto first = cell.get(builder);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "attempt 1");
  auto second = cell.get(builder);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "attempt 2");
  auto third = cell.get(builder);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->value, 3);
  auto fourth = cell.get(builder);
  EXPECT_EQ(fourth->get(), third->get());
  // The fourth get found the stored value; had it run the builder, calls would be 4.
  EXPECT_EQ(calls, 3);
}

// A build that runs out of memory unwinds with std::bad_alloc; the cell is
// left open, so a thread that waited on that build and the next caller both
// build again instead of sleeping on a build that will never end.
TEST(BuiltinTokenizerCellTest, BuildThatRunsOutOfMemoryLeavesTheCellOpen) {
  BuiltinTokenizerCell<Counter> cell;
  std::atomic<int> calls = 0;
  std::atomic<bool> waiter_started = false;
  // Declared outside the builder so that it outlives the exception and can be joined; destroying a
  // joinable std::thread terminates the program.
  std::thread waiter;
  auto builder = [&]() -> StatusOr<Counter> {
    // The first build starts the waiter itself, so the waiter's call to the same cell begins
    // around a build that is about to throw.
    if (++calls == 1) {
      waiter = std::thread([&] {
        waiter_started = true;
        // The counter goes from 1 to 2 here, which makes the shared value 102.
        auto got = cell.get([&]() -> StatusOr<Counter> { return Counter{100 + ++calls}; });
        ASSERT_TRUE(got);
      });
      while (!waiter_started) std::this_thread::yield();
      // The flag is raised just before the waiter calls get, so it may already be blocked or may
      // arrive after the unwinding. Both orders must end with the waiter building.
      throw std::bad_alloc();
    }
    return Counter{calls};
  };
  EXPECT_THROW((void)cell.get(builder), std::bad_alloc);
  // Joining first guarantees that the waiter's value is stored, so the next get has nothing to
  // build.
  waiter.join();
  auto after = cell.get(builder);
  ASSERT_TRUE(after);
  EXPECT_EQ(calls.load(), 2);  // the waiter's build, and nothing after it
  EXPECT_EQ((*after)->value, 102);
}

TEST(BuiltinTokenizersTest, AccessorsReturnTheSameObject) {
  auto a = kimi_k2_base_tokenizer();
  auto b = kimi_k2_base_tokenizer();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  ChatTokenizerHandle handle = *a;
  // The cast compares both as base pointers: the handle must refer to the same object, not to a
  // copy.
  EXPECT_EQ(handle.get(), static_cast<const ChatTokenizer*>(b->get()));
  // Variants are separate instances.
  auto thinking = kimi_k2_thinking_tokenizer();
  ASSERT_TRUE(thinking);
  EXPECT_NE(static_cast<const void*>(thinking->get()), static_cast<const void*>(a->get()));
}

TEST(BuiltinTokenizersTest, TokenizerHandlesAreUsableFromManyThreads) {
  auto qwen3 = qwen3_tokenizer();
  ASSERT_TRUE(qwen3);
  ChatTokenizerHandle tokenizer = *qwen3;
  const std::string text = "Concurrent encoding of the same text, 12345 times.";
  auto expected = tokenizer->encode_with_special_tokens(text);
  ASSERT_TRUE(expected);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The whole result is compared, so an encoding error counts as a mismatch too. The counter
        // is atomic because six threads share it.
        if (tokenizer->encode_with_special_tokens(text) != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(BuiltinTokenizersTest, AllSpecialTokensAreRealSpellingsOrNames) {
  // Every name special_tokens() reports is accepted by encode_special and
  // round-trips through decode_special.
  std::vector<ChatTokenizerHandle> all;
  for (auto accessor : {kimi_k2_5_tokenizer}) all.push_back(*accessor());
  for (auto accessor : {deepseek_v4_tokenizer}) all.push_back(*accessor());
  all.push_back(*qwen35_tokenizer());
  all.push_back(*glm_tokenizer());
  all.push_back(*nemotron3_tokenizer());
  for (const auto& tokenizer : all) {
    for (const std::string& name : tokenizer->special_tokens()) {
      auto id = tokenizer->encode_special(name);
      ASSERT_TRUE(id) << name;
      // The exact name must come back, so special_tokens() has to list the canonical name and not
      // an alias that encode_special also accepts.
      EXPECT_EQ(tokenizer->decode_special(*id), name);
      EXPECT_TRUE(tokenizer->is_special_token(*id));
    }
  }
  auto names = (*deepseek_v3_tokenizer())->special_tokens();
  EXPECT_NE(std::find(names.begin(), names.end(), "begin_of_sentence"), names.end());
  auto kimi = (*kimi_k2_5_tokenizer())->special_tokens();
  EXPECT_NE(std::find(kimi.begin(), kimi.end(), "[BOS]"), kimi.end());
}

}  // namespace
}  // namespace wkz::tokenizers

#include "tokenizers/special_token_spellings.h"

namespace wkz::tokenizers {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(SpecialTokenSpellingsTest, RealSpellingsNotWrappedNames) {
  auto deepseek = special_token_spellings(**deepseek_v3_tokenizer());
  // The literal is split after \x9C because a hex escape swallows every hex digit that follows,
  // and the b and e of "begin" are hex digits.
  EXPECT_TRUE(contains(deepseek, "<\xEF\xBD\x9C" "begin\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>"));
  EXPECT_TRUE(contains(deepseek, "<|EOT|>"));
  EXPECT_FALSE(contains(deepseek, "<|begin_of_sentence|>"));
  auto kimi = special_token_spellings(**kimi_k2_5_tokenizer());
  EXPECT_TRUE(contains(kimi, "[BOS]"));
  EXPECT_TRUE(contains(kimi, "<|im_end|>"));
  EXPECT_TRUE(contains(kimi, "<think>"));
  EXPECT_FALSE(contains(kimi, "<|[BOS]|>"));
  auto nemotron = special_token_spellings(**nemotron3_tokenizer());
  // Asserted before the indexing below. Position equals token id in this list, so entry 999 is the
  // last.
  ASSERT_EQ(nemotron.size(), 1000u);
  EXPECT_EQ(nemotron[3], "[INST]");
  EXPECT_EQ(nemotron[11], "<|im_end|>");
  EXPECT_EQ(nemotron[999], "<SPECIAL_999>");
  auto glm = special_token_spellings(**glm_tokenizer());
  // Positions follow the ids here: entry 7 is 154827 and entry 31 is 154851, each 154820 above its
  // index.
  EXPECT_EQ(glm[1], "[MASK]");
  EXPECT_EQ(glm[31], "/nothink");
  EXPECT_EQ(glm[7], "<|user|>");
}

}  // namespace
}  // namespace wkz::tokenizers
