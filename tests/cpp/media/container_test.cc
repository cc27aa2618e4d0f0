/*
 * Pins down the container format by writing tensors to bytes, reading bytes back and checking the
 * exact error texts. The dense form is a dtype code, the number of dimensions, each dimension as a
 * varint, then the raw elements. The constant form puts 0xFE in front of the dtype code and
 * dimensions, and ends with a value tag and a single value. Tests go through the fixture's write
 * and read_error helpers or call the two conversion functions directly, and many finish by
 * checking that no tensor handle is left in the fake.
 */
#include "media/tensor/container.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "fake_torch.h"

namespace wkz::media {
namespace {

using testing::FakeTorch;
using torch_stable::Dtype;
using torch_stable::Tensor;
using Bytes = std::vector<uint8_t>;

// Copies each value's object representation, so signed zeros and NaN bits survive. The bytes come
// out in the host's order, which matches the expected container bytes on a little-endian host.
template <class T>
Bytes le_bytes(std::initializer_list<T> values) {
  Bytes out;
  for (T v : values) {
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    out.insert(out.end(), raw, raw + sizeof(T));
  }
  return out;
}

// Takes the first argument by value, so appending to it leaves the caller's bytes unchanged.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ContainerTest : public ::testing::Test {
 protected:
  // A failed write is recorded as a test failure and yields empty bytes. The error is streamed
  // only when the expectation fails, so it is not touched on success.
  Bytes write(const Tensor& t) {
    auto bytes = tensor_to_container_bytes(t);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().to_string();
    return bytes ? *bytes : Bytes{};
  }
  // Returns the error text for the caller to compare. A read that succeeds gives a text matching
  // none of the expected ones, so it shows up as a mismatch. Each refusal must also be an invalid
  // argument with user code 0.
  std::string read_error(const Bytes& bytes) {
    auto t = tensor_from_container_bytes(bytes);
    if (t) return "(read succeeded)";
    EXPECT_EQ(t.error().canonical(), CanonicalCode::kInvalidArgument);
    EXPECT_EQ(t.error().user_code(), 0);
    return t.error().message();
  }
  FakeTorch fake;
};

TEST_F(ContainerTest, WritesTheWorkedExamplesByteForByte) {
  EXPECT_EQ(write(fake.make({2, 3}, Dtype::Uint8, {1, 2, 3, 4, 5, 6})),
            (Bytes{0x04, 0x02, 0x02, 0x03, 1, 2, 3, 4, 5, 6}));
  // Six equal floats take the constant form: marker, dtype 0, two dimensions 2 and 3, value tag 0
  // and one four-byte zero. That is 10 bytes, where the dense form would take 4 + 24 = 28.
  EXPECT_EQ(write(fake.make_of<float>({2, 3}, Dtype::Float32, {0, 0, 0, 0, 0, 0})),
            (Bytes{0xFE, 0x00, 0x02, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // A scalar states zero dimensions and lists none, so its element starts right after the second
  // byte.
  EXPECT_EQ(write(fake.make_of<int64_t>({}, Dtype::Int64, {5})), (Bytes{0x03, 0x00, 5, 0, 0, 0, 0, 0, 0, 0}));
  // Dims of 128 and more take several varint bytes.
  Bytes wide = write(fake.make(std::vector<int64_t>{1, 128}, Dtype::Uint8, Bytes(128, 0)));
  // 128 is written as 0x80 0x01: the low seven bits are 0 with the continuation bit set, then 1
  // stands for 1 << 7. The first byte is 0x04 and not 0xFE, although all 128 elements are equal,
  // because uint8 is always dense.
  EXPECT_EQ(Bytes(wide.begin(), wide.begin() + 5), (Bytes{0x04, 0x02, 0x01, 0x80, 0x01}));
  EXPECT_EQ(fake.live_handles, 0);
}

TEST_F(ContainerTest, EveryDtypeRoundTripsDenseAndConstant) {
  struct Case {
    Dtype dtype;
    uint8_t code;
    Bytes varied;    // three elements
    Bytes constant;  // three equal elements, or empty when the dtype is always dense
  };
  // NaN is unequal to itself, so three NaNs take the constant form only if elements are compared
  // by their bits.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The int64 constant 2^53 + 1 has no exact double, so it would come back changed if the value
  // passed through one on the way.
  const Case cases[] = {
      {Dtype::Float32, 0, le_bytes<float>({1.5f, -0.0f, nan}), le_bytes<float>({nan, nan, nan})},
      {Dtype::Float64, 1, le_bytes<double>({1e300, -2.5, 0.1}), le_bytes<double>({-0.0, -0.0, -0.0})},
      {Dtype::Int32, 2, le_bytes<int32_t>({INT32_MIN, 0, INT32_MAX}), le_bytes<int32_t>({-7, -7, -7})},
      {Dtype::Int64, 3, le_bytes<int64_t>({INT64_MIN, 1, INT64_MAX}),
       le_bytes<int64_t>({(1LL << 53) + 1, (1LL << 53) + 1, (1LL << 53) + 1})},
      {Dtype::Uint8, 4, Bytes{0, 128, 255}, {}},
      {Dtype::Bool, 5, Bytes{1, 0, 1}, {}},
      {Dtype::BFloat16, 6, le_bytes<uint16_t>({0x3F80, 0xC000, 0x7FC0}), {}},
      {Dtype::Int16, 7, le_bytes<int16_t>({-32768, 5, 32767}), le_bytes<int16_t>({-2, -2, -2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(torch_stable::dtype_name(c.dtype)));
    Bytes dense = write(fake.make({3}, c.dtype, c.varied));
    // The header is the dtype code, one dimension and its size 3; the elements follow unchanged.
    EXPECT_EQ(dense, concat(Bytes{c.code, 0x01, 0x03}, c.varied));
    auto back = tensor_from_container_bytes(dense);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->kind(), c.dtype);
    EXPECT_EQ(back->size(), std::vector<int64_t>{3});
    EXPECT_EQ(*FakeTorch::of(*back).storage, c.varied);

    const size_t es = torch_stable::element_size(c.dtype);
    Bytes same;
    // Repeats the first varied element three times, for example 1.5 for float32, so dtypes without
    // a constant sample are also tried with equal elements.
    for (int i = 0; i < 3; ++i) same.insert(same.end(), c.varied.begin(), c.varied.begin() + es);
    Bytes written = write(fake.make({3}, c.dtype, same));
    if (c.constant.empty()) {
      EXPECT_EQ(written[0], c.code) << "always dense";
      continue;
    }
    // The value tag is the dtype code for float32, float64, int32 and int64, but int16 has dtype
    // code 7 and value tag 4.
    EXPECT_EQ(written, concat(Bytes{0xFE, c.code, 0x01, 0x03, c.code == 7 ? uint8_t{4} : c.code},
                              Bytes(same.begin(), same.begin() + es)));
    // Now the case's own constant, which holds the awkward values: NaN, negative zero and the
    // large int64.
    Bytes constant_form = write(fake.make({3}, c.dtype, c.constant));
    ASSERT_EQ(constant_form[0], 0xFE);
    auto constant_back = tensor_from_container_bytes(constant_form);
    ASSERT_TRUE(constant_back.has_value()) << constant_back.error().to_string();
    EXPECT_EQ(constant_back->kind(), c.dtype);
    EXPECT_EQ(*FakeTorch::of(*constant_back).storage, c.constant) << "read back bit-exactly";
  }
  EXPECT_EQ(fake.live_handles, 0);
}

TEST_F(ContainerTest, ConstantFormNeedsTwoBitIdenticalElements) {
  // A single element stays dense, as there is nothing for it to be equal to.
  EXPECT_EQ(write(fake.make_of<float>({1}, Dtype::Float32, {3.0f}))[0], 0x00);
  // 0.0 and -0.0 compare equal as floats but differ in the sign bit. Storing them as one value
  // would lose a sign, so they are written dense.
  EXPECT_EQ(write(fake.make_of<float>({2}, Dtype::Float32, {0.0f, -0.0f}))[0], 0x00);
  EXPECT_EQ(write(fake.make_of<float>({2}, Dtype::Float32, {-0.0f, -0.0f}))[0], 0xFE);
  Bytes scalar = write(fake.make_of<float>({}, Dtype::Float32, {2.0f}));
  EXPECT_EQ(scalar, concat(Bytes{0x00, 0x00}, le_bytes<float>({2.0f})));
}

TEST_F(ContainerTest, ZeroSizedDimensionsWriteNoElementsAndReadBackIgnoringTrailingBytes) {
  // The element count is 2 x 0 = 0, so the bytes end after the header.
  Bytes written = write(fake.make({2, 0}, Dtype::Int32, {}));
  EXPECT_EQ(written, (Bytes{0x02, 0x02, 0x02, 0x00}));
  // With no elements to read, the extra bytes are not held against the input; a dense tensor with
  // elements has its data length checked against its dimensions.
  written.insert(written.end(), {9, 9, 9});
  auto back = tensor_from_container_bytes(written);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), (std::vector<int64_t>{2, 0}));
  EXPECT_EQ(back->kind(), Dtype::Int32);
}

TEST_F(ContainerTest, ReaderRefusesMalformedBytesWithItsTexts) {
  // The first cases cut the constant form short at each successive field, then the dense form. In
  // the overflow cases, 2^32 x 2^32 elements would wrap to 0, and 2^61 int64 elements of 8 bytes
  // would wrap as a byte count. In the last case the varints 0x80 0x80 0x04 and 0x81 0x10 are
  // 65536 and 2049, whose product 134283264 is over the limit of 2^24 elements.
  const std::pair<Bytes, std::string> cases[] = {
      {{}, "Empty byte array"},
      {{0xFE}, "Constant tensor buffer too short"},
      {{0xFE, 0x08}, "Unknown dtype: 8"},
      {{0xFE, 0x00}, "Incomplete varint"},
      {{0xFE, 0x00, 0x00}, "Buffer too short for constant value type"},
      {{0xFE, 0x00, 0x00, 0x05}, "Unknown constant value type: 5"},
      {{0xFE, 0x00, 0x00, 0x00, 0x00, 0x00}, "Buffer too short for f32"},
      {{0xFE, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0}, "Buffer too short for f64"},
      {{0xFE, 0x00, 0x00, 0x02, 0, 0, 0}, "Buffer too short for i32"},
      {{0xFE, 0x00, 0x00, 0x03, 0}, "Buffer too short for i64"},
      {{0xFE, 0x00, 0x00, 0x04, 0}, "Buffer too short for i16"},
      {{0x09}, "Unknown dtype: 9"},
      {{0xFF}, "Unknown dtype: 255"},
      {{0x00}, "Incomplete varint"},
      {{0x00, 0x80}, "Incomplete varint"},
      {{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "Varint is too long"},
      {{0x00, 0x05, 0x01}, "Incomplete varint"},  // five dims announced, one byte left
      {{0x04, 0x02, 0x02, 0x03, 1, 2, 3, 4, 5}, "Buffer length 5 does not match expected 6 for Uint8 with numel 6"},
      {{0x00, 0x01, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       "Buffer length 10 does not match expected 12 for Float with numel 3"},
      {{0x05, 0x01, 0x03, 0, 1, 2}, "Invalid bool byte 2 at element 2"},
      // A dim above the signed range (2^63) and products that wrap are refused
      // rather than reaching libtorch or slipping past the length check.
      {{0x04, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       "Dimension 9223372036854775808 of dims [9223372036854775808] does not fit in a signed 64-bit size"},
      {{0x04, 0x02, 0x80, 0x80, 0x80, 0x80, 0x10, 0x80, 0x80, 0x80, 0x80, 0x10},
       "Element count of dims [4294967296, 4294967296] does not fit in 64 bits"},
      {{0x03, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20},
       "Byte count of dims [2305843009213693952] does not fit in 64 bits"},
      {{0xFE, 0x03, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x03, 1, 0, 0, 0, 0, 0, 0, 0},
       "Dimension 9223372036854775808 of dims [9223372036854775808] does not fit in a signed 64-bit size"},
      {{0xFE, 0x03, 0x02, 0x80, 0x80, 0x80, 0x80, 0x10, 0x80, 0x80, 0x80, 0x80, 0x10, 0x03, 1, 0, 0, 0, 0, 0, 0, 0},
       "Element count of dims [4294967296, 4294967296] does not fit in 64 bits"},
      {{0xFE, 0x04, 0x02, 0x80, 0x80, 0x04, 0x81, 0x10, 0x00, 0, 0, 0, 0},
       "Constant tensor of 134283264 elements exceeds the limit of 16777216 elements"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_error(bytes), text);
  }
  EXPECT_EQ(fake.live_handles, 0);
  // No operation was dispatched for any case, so the oversized constant is refused before anything
  // is filled.
  EXPECT_TRUE(fake.dispatch_calls().empty());
}

TEST_F(ContainerTest, ConstantTagsAreAcceptedWithAnyDtype) {
  // uint8 header, float64 value 3.75: filled as float64, then converted.
  auto t = tensor_from_container_bytes(concat(Bytes{0xFE, 0x04, 0x01, 0x02, 0x01}, le_bytes<double>({3.75})));
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_EQ(t->kind(), Dtype::Uint8);
  // Converting to uint8 drops the fraction, so both elements become 3.
  EXPECT_EQ(*FakeTorch::of(*t).storage, (Bytes{3, 3}));
  // float32 header, int16 value -3.
  auto f = tensor_from_container_bytes(concat(Bytes{0xFE, 0x00, 0x01, 0x02, 0x04}, le_bytes<int16_t>({-3})));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*FakeTorch::of(*f).storage, le_bytes<float>({-3.0f, -3.0f}));
  // Bytes after the value are ignored.
  auto trailing = tensor_from_container_bytes(Bytes{0xFE, 0x02, 0x00, 0x02, 7, 0, 0, 0, 99, 99});
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(*FakeTorch::of(*trailing).storage, le_bytes<int32_t>({7}));
}

TEST_F(ContainerTest, TheTenthVarintByteContributesOnlyBit63) {
  // 0x7F in the tenth byte: only the lowest bit counts, giving 2^63, which is
  // then refused as a size.
  Bytes bytes = {0x04, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F};
  // The nine 0x80 bytes before it supply 63 zero bits, which puts the tenth byte's lowest bit at
  // position 63.
  EXPECT_EQ(read_error(bytes),
            "Dimension 9223372036854775808 of dims [9223372036854775808] does not fit in a signed 64-bit size");
  // Here the first byte carries the value 1 and the tenth, 0x7E, has its lowest bit clear, so its
  // other set bits are dropped and the size is 1. The last byte, 0x2A, is that one element.
  Bytes zero_bit = {0x04, 0x01, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7E, 0x2A};
  auto t = tensor_from_container_bytes(zero_bit);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_EQ(t->size(), std::vector<int64_t>{1});
}

TEST_F(ContainerTest, WriterRefusesDtypesWithoutACode) {
  // The texts use the dtype's printed name, which can differ from the enumerator: Float16 is
  // reported as Half and Complex64 as ComplexFloat.
  const std::pair<Dtype, std::string> cases[] = {
      {Dtype::Int8, "Unsupported dtype kind: Int8"},
      {Dtype::Float16, "Unsupported dtype kind: Half"},
      {Dtype::Complex64, "Unsupported dtype kind: ComplexFloat"},
  };
  for (const auto& [dtype, text] : cases) {
    // One zeroed element of the right width, so the tensor is well formed and only its dtype can
    // be refused.
    Tensor t = fake.make({1}, dtype, Bytes(torch_stable::element_size(dtype), 0));
    auto bytes = tensor_to_container_bytes(t);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().canonical(), CanonicalCode::kInvalidArgument);
    EXPECT_EQ(bytes.error().message(), text);
  }
}

TEST_F(ContainerTest, LibtorchFailuresBecomeStatusesAndReleaseTemporaries) {
  {
    // The enclosing scope destroys this tensor before the handle count is checked.
    Tensor t = fake.make({2}, Dtype::Uint8, {1, 2});
    fake.fail("aoti_torch_get_data_ptr", 4);
    auto bytes = tensor_to_container_bytes(t);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message(), "aoti_torch_get_data_ptr failed with AOTITorchError 4 (see stderr)");
    // The writer passes the libtorch error on without context, whereas the reader below adds one
    // entry.
    EXPECT_TRUE(bytes.error().contexts().empty());
  }
  EXPECT_EQ(fake.live_handles, 0);

  fake.fail("aoti_torch_empty_strided", 2);
  auto t = tensor_from_container_bytes(Bytes{0x04, 0x01, 0x02, 1, 2});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "aoti_torch_empty_strided failed with AOTITorchError 2 (see stderr)");
  ASSERT_EQ(t.error().contexts().size(), 1u);
  EXPECT_EQ(t.error().contexts()[0].message, "Failed to create tensor from data");
  // Only the source file and the colon after it are matched, so the line number may change.
  EXPECT_NE(t.error().contexts()[0].location.find("media/tensor/container.cc:"), std::string::npos);

  fake.fail("torch_call_dispatcher", 3);
  // A float64 value under a uint8 header goes through the dispatcher, which the dense read above
  // does not depend on for its failure. The error must come back as a status, and the final count
  // shows that no tensor from the unfinished fill is left alive.
  auto c = tensor_from_container_bytes(concat(Bytes{0xFE, 0x04, 0x01, 0x02, 0x01}, le_bytes<double>({1})));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "torch_call_dispatcher failed with AOTITorchError 3 (see stderr)");
  EXPECT_EQ(fake.live_handles, 0);
}

}  // namespace
}  // namespace wkz::media
