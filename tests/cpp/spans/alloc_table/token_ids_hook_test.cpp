// Token id buffers come from the process allocator hook: with an allocator table
// exported by another module (test_allocator_table.c, linked into this binary
// only), every block of a TokenIds buffer, its shared count included, is taken
// from and returned to the table. (A .cpp file, so the layer's test glob leaves
// it out.)
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <new>
#include <vector>

#include "spans/token_ids.h"

extern "C" {
struct TableCall {
  int slot;
  void* ptr;
  size_t size;
  size_t align;
  size_t new_size;
};
int wkz_test_table_call_count(void);
const TableCall* wkz_test_table_call(int i);
void wkz_test_table_fail_after(long n);
}

namespace wkz::spans {
namespace {

TEST(TokenIdsAllocation, BuffersComeFromTheExportedTable) {
  const int before = wkz_test_table_call_count();
  {
    TokenIds ids{1, 2, 3};
    TokenIds shared = ids;
    shared.append(std::vector<TokenId>{4, 5});  // copied before the change: a buffer of its own
    EXPECT_EQ(ids, (TokenIds{1, 2, 3}));
    EXPECT_EQ(shared, (TokenIds{1, 2, 3, 4, 5}));
    EXPECT_TRUE(TokenIds().view().empty());
  }
  const int after = wkz_test_table_call_count();
  ASSERT_GT(after, before);
  // Every block taken was returned with the size and alignment it was taken with.
  std::map<void*, std::pair<size_t, size_t>> live;
  for (int i = before; i < after; ++i) {
    const TableCall* call = wkz_test_table_call(i);
    ASSERT_NE(call, nullptr);
    if (call->slot == 0) {
      live[call->ptr] = {call->size, call->align};
    } else {
      ASSERT_EQ(call->slot, 2) << "only alloc and dealloc are expected";
      auto it = live.find(call->ptr);
      ASSERT_NE(it, live.end());
      EXPECT_EQ(it->second, std::make_pair(call->size, call->align));
      live.erase(it);
    }
  }
  EXPECT_TRUE(live.empty());
}

// Running out of memory while an id list is changed throws std::bad_alloc and
// changes nothing: neither the list being changed nor a holder that shares
// its buffer. Each change is tried with the table failing at every block it
// would take, until the change needs no more.
TEST(TokenIdsAllocation, AFailedChangeLeavesEveryHolderAsItWas) {
  const std::vector<TokenId> base = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<TokenId> more(1000, 9);
  struct Change {
    const char* name;
    void (*apply)(TokenIds&, const std::vector<TokenId>&);
  } changes[] = {
      {"append", [](TokenIds& ids, const std::vector<TokenId>& extra) { ids.append(extra); }},
      {"reserve", [](TokenIds& ids, const std::vector<TokenId>& extra) { ids.reserve(ids.size() + extra.size()); }},
      {"truncate", [](TokenIds& ids, const std::vector<TokenId>&) { ids.truncate(3); }},
      {"make_unique", [](TokenIds& ids, const std::vector<TokenId>&) { ids.make_unique().push_back(10); }},
  };
  for (const Change& change : changes) {
    for (bool shared : {false, true}) {
      bool completed = false;
      for (long blocks = 0; !completed; ++blocks) {
        SCOPED_TRACE(testing::Message() << change.name << (shared ? " shared" : "") << " after " << blocks);
        TokenIds ids(base);
        TokenIds other = shared ? ids : TokenIds();
        wkz_test_table_fail_after(blocks);
        try {
          change.apply(ids, more);
          completed = true;
        } catch (const std::bad_alloc&) {
          wkz_test_table_fail_after(-1);
          EXPECT_EQ(ids, TokenIds(base));
          if (shared) {
            EXPECT_EQ(other, TokenIds(base));
          }
        }
        wkz_test_table_fail_after(-1);
        ASSERT_LT(blocks, 10);
      }
    }
  }
}

}  // namespace
}  // namespace wkz::spans
