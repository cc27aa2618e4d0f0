// Dmel spans over the media layer's tensor, against the real libtorch of the
// project's virtual environment. Skipped when no libtorch is found.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/torch/stable_abi.h"
#include "media/torch/tensor.h"
#include "media/venv_libtorch.h"
#include "spans/concurrent_dmel_tensor.h"
#include "spans/span_arithmetic.h"
#include "spans/span_list.h"

namespace wkz::spans {
namespace {

class ConcurrentDmelTensorTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so no test reaches a tensor call
  // without the library loaded and its functions bound.
  void SetUp() override {
    if (!test::load_venv_libtorch()) GTEST_SKIP() << "libtorch_cpu.so not found under .venv";
    auto bound = torch_stable::init();
    ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  }

  // Each value is one byte, so the product of sizes has to equal the number of values. The memcpy
  // keeps the bit patterns, because the factory is handed unsigned bytes.
  static DmelTensorHandle int8_tensor(std::vector<int8_t> values, std::vector<int64_t> sizes) {
    std::vector<uint8_t> bytes(values.size());
    std::memcpy(bytes.data(), values.data(), bytes.size());
    auto t = torch_stable::Tensor::from_data_size(bytes, sizes, torch_stable::Dtype::Int8);
    EXPECT_TRUE(t.has_value());
    return make_dmel_tensor(media::ConcurrentTensor(std::move(*t)));
  }
};

TEST_F(ConcurrentDmelTensorTest, CoalesceConcatenatesFramesAndKeepsTheOldTensor) {
  DmelTensorHandle a = int8_tensor({1, 2, 3, 4, 5, 6}, {2, 3});
  DmelTensorHandle b = int8_tensor({7, 8, 9}, {1, 3});
  std::vector<TokenSpan> spans = {DmelTokenSpan{a, 5}, DmelTokenSpan{b, 5}};
  std::vector<TokenSpan> merged = coalesce_token_spans(std::move(spans));
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(token_count(merged[0]), 3u);
  // Spans refer to tensors through handles, so the merge must not grow the tensor behind a: it
  // still counts 2 frames while the merged span counts 2 + 1 = 3.
  EXPECT_EQ(token_count(DmelTokenSpan{a, 5}), 2u);
  DmelTokenSpan expected{int8_tensor({1, 2, 3, 4, 5, 6, 7, 8, 9}, {3, 3}), 5};
  EXPECT_EQ(merged[0], TokenSpan(expected));
  ASSERT_NE(concurrent_tensor_of(std::get<DmelTokenSpan>(merged[0]).dmel), nullptr);
}

TEST_F(ConcurrentDmelTensorTest, TensorsThatCannotJoinStayApart) {
  DmelTensorHandle scalar = make_dmel_tensor(media::ConcurrentTensor::default_value());
  EXPECT_EQ(token_count(DmelTokenSpan{scalar, 0}), 0u);
  TokenSpan first = DmelTokenSpan{scalar, 0};
  // A value coming back from try_merge means the two spans were not joined; an empty result means
  // the first span took in the second, as with one_dim below.
  EXPECT_TRUE(try_merge(first, DmelTokenSpan{scalar, 0}).has_value());
  EXPECT_FALSE(scalar->concat_frames(*scalar).has_value());

  DmelTensorHandle flat = int8_tensor({1, 2}, {2});
  DmelTensorHandle cube = int8_tensor({1, 2}, {1, 1, 2});
  // Tensors of different rank, here 1 and 3, are refused although both hold the same two values.
  EXPECT_FALSE(flat->concat_frames(*cube).has_value());
  TokenSpan one_dim = DmelTokenSpan{flat, 0};
  // Both one-dimensional: no mel-bin axis, frames still concatenate.
  EXPECT_FALSE(try_merge(one_dim, DmelTokenSpan{flat, 0}).has_value());
  EXPECT_EQ(token_count(one_dim), 4u);
}

TEST_F(ConcurrentDmelTensorTest, EqualityByContent) {
  EXPECT_EQ(TokenSpan(DmelTokenSpan{int8_tensor({1, 2}, {1, 2}), 3}),
            TokenSpan(DmelTokenSpan{int8_tensor({1, 2}, {1, 2}), 3}));
  EXPECT_NE(TokenSpan(DmelTokenSpan{int8_tensor({1, 2}, {1, 2}), 3}),
            TokenSpan(DmelTokenSpan{int8_tensor({1, 3}, {1, 2}), 3}));
  // Same bytes and same target token, but 1x2 against 2x1: the shape is part of equality.
  EXPECT_NE(TokenSpan(DmelTokenSpan{int8_tensor({1, 2}, {1, 2}), 3}),
            TokenSpan(DmelTokenSpan{int8_tensor({1, 2}, {2, 1}), 3}));
}

}  // namespace
}  // namespace wkz::spans
