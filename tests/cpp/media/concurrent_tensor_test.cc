/*
 * Exercises ConcurrentTensor, a copyable handle to a tensor in a shared locked cell, on top of
 * FakeTorch. The fixture makes int32 tensors, and the fake records what reaches it: live tensor
 * handles show when a cell lets go of its tensor, and dispatched calls show whether a comparison
 * got as far as the elements. The later tests make an operation fail while the locks are held,
 * then use the same objects again to see whether their cells still answer.
 */
#include "media/tensor/concurrent_tensor.h"

#include <gtest/gtest.h>

#include <new>

#include "fake_torch.h"
#include "media/torch/broken_invariant.h"

namespace wkz::media {
namespace {

using testing::FakeTorch;
using torch_stable::BrokenInvariant;
using torch_stable::Dtype;
using torch_stable::Tensor;

class ConcurrentTensorTest : public ::testing::Test {
 protected:
  ConcurrentTensor ints(std::vector<int64_t> sizes, std::vector<int32_t> values) {
    return ConcurrentTensor(fake.make_of<int32_t>(std::move(sizes), Dtype::Int32, values));
  }
  // Adds one for each recorded aten::equal dispatch, so an unchanged count after eq means the
  // answer came without comparing elements.
  size_t equal_calls() const {
    size_t n = 0;
    for (const auto& call : fake.dispatch_calls()) n += call.op == "aten::equal";
    return n;
  }
  // GoogleTest builds a new fixture for each test, so handle counts, recorded calls and injected
  // failures start afresh.
  FakeTorch fake;
};

TEST_F(ConcurrentTensorTest, CopiesShareOneCellAndTheLastReleasesTheTensor) {
  {
    ConcurrentTensor a = ints({2}, {1, 2});
    ConcurrentTensor b = a;
    ConcurrentTensor c = ints({2}, {1, 2});
    EXPECT_TRUE(a.shares_cell_with(b));
    EXPECT_FALSE(a.shares_cell_with(c));
    EXPECT_TRUE(a.eq(b));
    EXPECT_EQ(equal_calls(), 0u) << "copies of one cell compare without touching the tensor";
    EXPECT_TRUE(a.eq(c));
    EXPECT_EQ(equal_calls(), 1u);
    b = c;  // b leaves a's cell, which a still holds
    // Two cells are left, a's and the one b and c now share, with one handle each.
    EXPECT_EQ(fake.live_handles, 2);
    // Moving hands over the cell without making another handle, so the count stays at 2.
    ConcurrentTensor moved = std::move(a);
    EXPECT_EQ(fake.live_handles, 2);
    {
      Tensor clone = moved.tensor();  // a second handle, owned by the caller
      // The storage pointers are compared, not the bytes: the clone is a new handle on the same
      // memory.
      EXPECT_EQ(FakeTorch::of(clone).storage, FakeTorch::of(moved.tensor()).storage);
      EXPECT_EQ(fake.live_handles, 3);
    }
  }
  EXPECT_EQ(fake.live_handles, 0);
}

TEST_F(ConcurrentTensorTest, EqualityNeedsEqualSizesDtypesAndElements) {
  ConcurrentTensor a = ints({2}, {1, 2});
  // Same sizes and values as a, so only the dtype can make the two unequal.
  ConcurrentTensor wide(fake.make_of<int64_t>({2}, Dtype::Int64, {1, 2}));
  // Same dtype and elements as a, but with two dimensions instead of one.
  ConcurrentTensor reshaped = ints({1, 2}, {1, 2});
  ConcurrentTensor different = ints({2}, {1, 3});
  EXPECT_FALSE(a.eq(wide));
  EXPECT_FALSE(wide.eq(a));
  EXPECT_FALSE(a.eq(reshaped));
  EXPECT_EQ(equal_calls(), 0u) << "sizes and dtypes decide before the elements are compared";
  EXPECT_FALSE(a.eq(different));
  EXPECT_FALSE(different == a);
}

TEST_F(ConcurrentTensorTest, SizeAnswersZeroPastTheLastDimension) {
  ConcurrentTensor a = ints({2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(a.size(0), 2);
  EXPECT_EQ(a.size(1), 3);
  EXPECT_EQ(a.size(5), 0);
  ConcurrentTensor d = ConcurrentTensor::default_value();
  // The default tensor has no dimensions, so even index 0 is past the last one.
  EXPECT_EQ(d.size(0), 0);
  Tensor t = d.tensor();
  EXPECT_EQ(t.kind(), Dtype::Float32);
  EXPECT_EQ(t.size(), std::vector<int64_t>{});
  // No dimensions still means one element: a single float32 zero of four bytes.
  EXPECT_EQ(*FakeTorch::of(t).storage, std::vector<uint8_t>(4, 0));
}

TEST_F(ConcurrentTensorTest, ConcatMakesANewCellAndLeavesOtherCopiesAlone) {
  ConcurrentTensor a = ints({1, 2}, {1, 2});
  ConcurrentTensor keep = a;
  ConcurrentTensor b = ints({2, 2}, {3, 4, 5, 6});
  a.concat(0, b);
  // concat gives a new cell to a alone; keep stays on the old one and still sees one row.
  EXPECT_FALSE(a.shares_cell_with(keep));
  EXPECT_EQ(a.size(0), 3);
  EXPECT_TRUE(a.eq(ints({3, 2}, {1, 2, 3, 4, 5, 6})));
  EXPECT_EQ(keep.size(0), 1);
  EXPECT_EQ(b.size(0), 2);

  ConcurrentTensor self = ints({1, 2}, {7, 8});
  ConcurrentTensor same = self;
  self.concat(0, same);  // one shared cell: locked once
  EXPECT_TRUE(self.eq(ints({2, 2}, {7, 8, 7, 8})));
  EXPECT_EQ(same.size(0), 1);
}

TEST_F(ConcurrentTensorTest, ContainerBytesRoundTrip) {
  ConcurrentTensor a = ints({2}, {5, -1});
  auto bytes = a.to_container_bytes();
  ASSERT_TRUE(bytes.has_value());
  // Dtype code 2 for int32, one dimension, size 2, then 5 and -1 as little-endian 32-bit values.
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0x02, 0x01, 0x02, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  auto back = ConcurrentTensor::from_container_bytes(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->eq(a));
  auto bad = ConcurrentTensor::from_container_bytes(std::vector<uint8_t>{0x09});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Unknown dtype: 9");
}

TEST_F(ConcurrentTensorTest, ABrokenInvariantUnderTheLockPoisonsTheCellForGood) {
  ConcurrentTensor a = ints({2}, {1, 2});
  ConcurrentTensor b = ints({2}, {1, 2});
  ConcurrentTensor bystander = ints({2}, {1, 2});
  fake.fail("torch_call_dispatcher", 3);  // aten::equal fails inside eq, with both locks held
  EXPECT_THROW(a.eq(b), BrokenInvariant);
  // The exception left eq while it held both locks, so both operands are poisoned, not just the
  // one eq was called on.
  for (const ConcurrentTensor* poisoned : {&a, &b}) {
    try {
      poisoned->tensor();
      ADD_FAILURE() << "a poisoned cell must not hand out its tensor";
    } catch (const BrokenInvariant& e) {
      EXPECT_STREQ(e.what(), "mutex poisoned: PoisonError { .. }");
    }
    EXPECT_THROW(poisoned->size(0), BrokenInvariant);
    // Unlike tensor() and size(), which throw, this reports the poisoned cell as an error value.
    auto bytes = poisoned->to_container_bytes();
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().canonical(), CanonicalCode::kInternal);
    EXPECT_EQ(bytes.error().user_code(), 0);
    EXPECT_EQ(bytes.error().message(), "mutex poisoned");
    EXPECT_TRUE(bytes.error().contexts().empty());
  }
  // The bystander's own cell was not involved in the failure; a's poisoned cell is enough to make
  // the comparison throw.
  EXPECT_THROW(a.eq(bystander), BrokenInvariant);
  EXPECT_TRUE(a.eq(a)) << "one shared cell is equal without locking";
  // A failure that is not a broken invariant does not poison.
  ConcurrentTensor fine(fake.make({1}, Dtype::Int8, {1}));
  // Int8 has no code in the container format, so the write returns an error, and the cell still
  // answers size() afterwards.
  EXPECT_FALSE(fine.to_container_bytes().has_value());
  EXPECT_EQ(fine.size(0), 1);
}

// Running out of memory with the locks held (here inside aten::equal) passes
// on as std::bad_alloc and leaves both cells usable: nothing done under a
// cell's lock changes its tensor.
TEST_F(ConcurrentTensorTest, RunningOutOfMemoryUnderTheLockDoesNotPoison) {
  ConcurrentTensor a = ints({2}, {1, 2});
  ConcurrentTensor b = ints({2}, {1, 2});
  fake.dispatcher_hook = [](const std::string& op, const std::string&, torch_stable::StableIValue*,
                            int32_t*) -> bool {
    if (op == "aten::equal") throw std::bad_alloc();
    return false;
  };
  EXPECT_THROW(a.eq(b), std::bad_alloc);
  // The hook has to go before the next eq, which would otherwise throw again.
  fake.dispatcher_hook = nullptr;
  EXPECT_TRUE(a.eq(b));
  EXPECT_EQ(b.size(0), 2);
  // These are separate cells with separate storage, so the contents are compared here, not the
  // pointers.
  EXPECT_EQ(*FakeTorch::of(a.tensor()).storage, *FakeTorch::of(b.tensor()).storage);
  EXPECT_TRUE(a.to_container_bytes().has_value());
}

}  // namespace
}  // namespace wkz::media
