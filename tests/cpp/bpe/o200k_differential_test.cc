// The o200k core against tables produced by tiktoken and by the o200k_base
// pattern under Python's `regex` (tools/gen_o200k_cases.py).
#include <gtest/gtest.h>

#include <sstream>

#include "bpe/split_scanner.h"
#include "test_vocab.h"

namespace wkz::bpe {
namespace {

using testing::read_table;

TEST(O200kDifferential, IdsMatchTiktoken) {
  const CoreBPE& core = testing::o200k_core();
  auto rows = read_table("tests/cpp/bpe/data/o200k_cases.txt");
  // A floor on the row count, since a table that came back empty would skip the loop and pass.
  ASSERT_GT(rows.size(), 300u);
  for (const auto& [text, fields] : rows) {
    std::vector<Rank> expected;
    std::istringstream in(fields);
    // Extraction stops at the end of the field or at the first thing that is not a number, so "5
    // 12" gives {5, 12}.
    for (Rank r; in >> r;) expected.push_back(r);
    auto got = core.encode_ordinary(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected) << "text: " << text;
  }
}

TEST(O200kDifferential, PiecesMatchThePattern) {
  auto rows = read_table("tests/cpp/bpe/data/o200k_splits.txt");
  ASSERT_GT(rows.size(), 300u);
  for (const auto& [text, fields] : rows) {
    std::vector<std::string> expected;
    std::istringstream in(fields);
    // Base64 holds no whitespace, so >> reads even a piece that is itself a space or newline as
    // one field.
    for (std::string b; in >> b;) expected.push_back(testing::base64_decode(b));
    std::vector<std::string> got;
    O200kScanner scanner(text);
    // Byte offsets into text, end exclusive: start 2 and end 5 give three bytes.
    Piece p;
    while (scanner.next(p)) got.push_back(text.substr(p.start, p.end - p.start));
    EXPECT_EQ(got, expected) << "text: " << text;
  }
}

}  // namespace
}  // namespace wkz::bpe
