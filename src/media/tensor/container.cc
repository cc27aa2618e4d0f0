/*
 * Writes a tensor to bytes and reads it back, in one of two forms. The dense form is a dtype code,
 * the number of dims, the dims and then the raw elements; the constant form puts a marker in front
 * and replaces the elements with a value tag and one value. The writer builds the dense form first
 * and switches when the elements turn out identical, and the reader picks its path from the first
 * byte. Counts and dims are varints, and bad input comes back as an invalid-argument status.
 */
#include "media/tensor/container.h"

#include <bit>
#include <cstring>
#include <optional>
#include <string>

namespace wkz::media {
namespace {

using torch_stable::Dtype;
using torch_stable::Tensor;

// Dtypes without a code here cannot be stored, and the writer refuses them.
std::optional<TensorContainerDtype> container_dtype(Dtype dtype) {
  switch (dtype) {
    case Dtype::Float32: return TensorContainerDtype::Float32;
    case Dtype::Float64: return TensorContainerDtype::Float64;
    case Dtype::Int32: return TensorContainerDtype::Int32;
    case Dtype::Int64: return TensorContainerDtype::Int64;
    case Dtype::Uint8: return TensorContainerDtype::Uint8;
    case Dtype::Bool: return TensorContainerDtype::Bool;
    case Dtype::BFloat16: return TensorContainerDtype::BFloat16;
    case Dtype::Int16: return TensorContainerDtype::Int16;
    default: return std::nullopt;
  }
}

// The code must be at most 7, which both readers check before calling. The table's order has to
// match the TensorContainerDtype numbers the writer puts out.
Dtype binding_dtype(uint8_t code) {
  static constexpr Dtype kByCode[] = {Dtype::Float32, Dtype::Float64, Dtype::Int32,    Dtype::Int64,
                                      Dtype::Uint8,   Dtype::Bool,    Dtype::BFloat16, Dtype::Int16};
  return kByCode[code];
}

// The constant-form tag that matches a dtype code, if the writer may use one.
std::optional<ConstantValueTag> constant_tag(TensorContainerDtype code) {
  switch (code) {
    case TensorContainerDtype::Float32: return ConstantValueTag::F32;
    case TensorContainerDtype::Float64: return ConstantValueTag::F64;
    case TensorContainerDtype::Int32: return ConstantValueTag::I32;
    case TensorContainerDtype::Int64: return ConstantValueTag::I64;
    case TensorContainerDtype::Int16: return ConstantValueTag::I16;
    // Uint8, Bool and BFloat16 end here, so they stay dense even when all their elements match.
    default: return std::nullopt;
  }
}

// Seven bits a byte, lowest first, with the top bit set on every byte but the last: 300 becomes
// 0xAC 0x02, and 0 is a single zero byte.
void put_varint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value) | 0x80);
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// Dims [3, 300] give the bytes 02 03 AC 02; a zero-dimensional tensor gives a single 0.
void put_header(std::vector<uint8_t>& out, std::span<const int64_t> dims) {
  put_varint(out, dims.size());
  for (int64_t dim : dims) put_varint(out, static_cast<uint64_t>(dim));
}

// A cursor over the input whose position only moves forward.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - pos_; }
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }
  // Has no bounds check: the caller must know that a byte remains.
  uint8_t byte() { return bytes_[pos_++]; }

  StatusOr<uint64_t> varint() {
    uint64_t value = 0;
    for (int k = 0; k < 10; ++k) {
      if (pos_ >= bytes_.size()) return invalid_argument("Incomplete varint");
      uint8_t b = bytes_[pos_++];
      // Nine bytes carry 63 bits, so the tenth can add only bit 63 and must be the last.
      if (k == 9) {
        if (b & 0x80) return invalid_argument("Varint is too long");
        return value | (static_cast<uint64_t>(b & 1) << 63);
      }
      value |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
      if (!(b & 0x80)) return value;
    }
    return value;  // not reached
  }

  // ndim, then the dims. Every dim takes at least one byte, so no more room
  // is reserved than the remaining bytes could fill.
  StatusOr<std::vector<uint64_t>> dims() {
    WKZ_ASSIGN_OR_RETURN(uint64_t ndim, varint());
    std::vector<uint64_t> dims;
    dims.reserve(std::min<uint64_t>(ndim, remaining()));
    // A stated ndim larger than the data can hold ends in the incomplete varint error once the
    // bytes run out.
    for (uint64_t i = 0; i < ndim; ++i) {
      WKZ_ASSIGN_OR_RETURN(uint64_t dim, varint());
      dims.push_back(dim);
    }
    return dims;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

std::string dims_text(std::span<const uint64_t> dims) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(dims[i]);
  }
  return out + "]";
}

// Sizes as libtorch takes them; a dim above the signed 64-bit range would
// reach libtorch as a negative size, so it is refused here.
StatusOr<std::vector<int64_t>> signed_sizes(std::span<const uint64_t> dims) {
  std::vector<int64_t> sizes;
  sizes.reserve(dims.size());
  for (uint64_t dim : dims) {
    if (dim > static_cast<uint64_t>(INT64_MAX)) {
      return invalid_argument("Dimension " + std::to_string(dim) + " of dims " + dims_text(dims) +
                              " does not fit in a signed 64-bit size");
    }
    sizes.push_back(static_cast<int64_t>(dim));
  }
  return sizes;
}

// Starts from 1, so no dims means one element. The product is checked step by step, so a zero dim
// that comes after an overflow does not undo it; read_dense handles zero dims before calling this.
StatusOr<uint64_t> checked_numel(std::span<const uint64_t> dims) {
  uint64_t numel = 1;
  for (uint64_t dim : dims) {
    if (__builtin_mul_overflow(numel, dim, &numel)) {
      return invalid_argument("Element count of dims " + dims_text(dims) + " does not fit in 64 bits");
    }
  }
  return numel;
}

// Failures reported by torch while reading are passed on as faults of the input.
std::unexpected<Status> torch_status(const torch_stable::TorchError& error) {
  return invalid_argument(error.to_string());
}

template <class T>
T read_le(std::span<const uint8_t> bytes) {
  // Copied rather than read through a cast pointer, because the value can start at any offset in
  // the input. The caller has checked the length.
  T value;
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

// The value tag and the dtype code are read independently: the value is first filled in a 64-bit
// type chosen by the tag, then converted to the dtype the code names.
StatusOr<Tensor> read_constant(Reader& in) {
  if (in.remaining() == 0) return invalid_argument("Constant tensor buffer too short");
  uint8_t code = in.byte();
  if (code > 7) return invalid_argument("Unknown dtype: " + std::to_string(code));
  WKZ_ASSIGN_OR_RETURN(std::vector<uint64_t> dims, in.dims());
  if (in.remaining() == 0) return invalid_argument("Buffer too short for constant value type");
  uint8_t tag = in.byte();
  // Keeps the tag inside the two tables below, which it indexes.
  if (tag > 4) return invalid_argument("Unknown constant value type: " + std::to_string(tag));
  static constexpr size_t kValueSize[] = {4, 8, 4, 8, 2};
  static constexpr const char* kTooShort[] = {"Buffer too short for f32", "Buffer too short for f64",
                                              "Buffer too short for i32", "Buffer too short for i64",
                                              "Buffer too short for i16"};
  if (in.remaining() < kValueSize[tag]) return invalid_argument(kTooShort[tag]);
  std::span<const uint8_t> value = in.rest().first(kValueSize[tag]);  // later bytes are ignored

  WKZ_ASSIGN_OR_RETURN(std::vector<int64_t> sizes, signed_sizes(dims));
  WKZ_ASSIGN_OR_RETURN(uint64_t numel, checked_numel(dims));
  // The dims are backed by no element bytes here, so a few bytes can state a huge tensor; the
  // limit applies before anything is allocated.
  if (numel > kMaxConstantTensorElements) {
    return invalid_argument("Constant tensor of " + std::to_string(numel) + " elements exceeds the limit of " +
                            std::to_string(kMaxConstantTensorElements) + " elements");
  }

  // Holds an error only until the switch fills it.
  std::expected<Tensor, torch_stable::TorchError> filled = std::unexpected(torch_stable::TorchError::shape(""));
  switch (static_cast<ConstantValueTag>(tag)) {
    case ConstantValueTag::F32:
      // Every float is exact as a double, so widening it here loses nothing.
      filled = Tensor::f_full(sizes, read_le<float>(value), Dtype::Float64);
      break;
    case ConstantValueTag::F64:
      filled = Tensor::f_full(sizes, read_le<double>(value), Dtype::Float64);
      break;
    case ConstantValueTag::I32:
    case ConstantValueTag::I16:
    case ConstantValueTag::I64: {
      // Filled in int64 itself: a 64-bit float fill value would round every
      // integer beyond 2^53.
      int64_t fill = tag == 2 ? read_le<int32_t>(value) : tag == 4 ? read_le<int16_t>(value) : read_le<int64_t>(value);
      filled = Tensor::empty_contiguous(sizes, Dtype::Int64);
      // A zero dim leaves nothing to fill, so the data pointer is not asked for.
      if (filled && numel > 0) {
        auto data = filled->data_ptr();
        if (!data) return torch_status(data.error());
        std::fill_n(static_cast<int64_t*>(*data), numel, fill);
      }
      break;
    }
  }
  if (!filled) return torch_status(filled.error());
  // Brings the 64-bit fill to the stored dtype, for example int64 down to Int16 for an I16 value.
  auto converted = filled->f_to_kind(binding_dtype(code));
  if (!converted) return torch_status(converted.error());
  return std::move(*converted);
}

// The caller has made sure there is at least one byte, which is the dtype code.
StatusOr<Tensor> read_dense(Reader& in) {
  uint8_t code = in.byte();
  if (code > 7) return invalid_argument("Unknown dtype: " + std::to_string(code));
  Dtype dtype = binding_dtype(code);
  WKZ_ASSIGN_OR_RETURN(std::vector<uint64_t> dims, in.dims());
  WKZ_ASSIGN_OR_RETURN(std::vector<int64_t> sizes, signed_sizes(dims));
  // Comes before the element count, so dims such as [2^40, 2^40, 0] give an empty tensor instead
  // of an overflow error.
  for (uint64_t dim : dims) {
    if (dim == 0) {
      auto zeros = Tensor::f_zeros(sizes, dtype);  // bytes that follow are ignored
      if (!zeros) return torch_status(zeros.error());
      return std::move(*zeros);
    }
  }
  WKZ_ASSIGN_OR_RETURN(uint64_t numel, checked_numel(dims));
  uint64_t expected = 0;
  if (__builtin_mul_overflow(numel, torch_stable::element_size(dtype), &expected)) {
    return invalid_argument("Byte count of dims " + dims_text(dims) + " does not fit in 64 bits");
  }
  // The length must match exactly, unlike in the constant form: Float32 dims [2, 3] need 6 * 4 =
  // 24 bytes after the header.
  if (in.remaining() != expected) {
    return invalid_argument("Buffer length " + std::to_string(in.remaining()) + " does not match expected " +
                            std::to_string(expected) + " for " + std::string(torch_stable::dtype_compat_name(dtype)) +
                            " with numel " + std::to_string(numel));
  }
  std::span<const uint8_t> elements = in.rest();
  // A bool element may only be 0 or 1, so other bytes are refused before they reach a tensor.
  if (dtype == Dtype::Bool) {
    for (size_t i = 0; i < elements.size(); ++i) {
      if (elements[i] > 1) {
        return invalid_argument("Invalid bool byte " + std::to_string(elements[i]) + " at element " +
                                std::to_string(i));
      }
    }
  }
  auto tensor = Tensor::from_data_size_text(elements, sizes, dtype);
  if (!tensor) {
    // The error here is plain text rather than a TorchError, so the status is built by hand.
    Status status(CanonicalCode::kInvalidArgument, std::move(tensor).error());
    status.add_context("Failed to create tensor from data");
    return std::unexpected(std::move(status));
  }
  return std::move(*tensor);
}

}  // namespace

StatusOr<std::vector<uint8_t>> tensor_to_container_bytes(const Tensor& tensor) {
  Dtype kind = tensor.kind();
  // Tested on the tensor as given, so an unsupported dtype or size fails before the move to the
  // CPU and the contiguous copy.
  if (!container_dtype(kind)) {
    return invalid_argument("Unsupported dtype kind: " + std::string(torch_stable::dtype_compat_name(kind)));
  }
  uint64_t byte_count = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(tensor.numel()), torch_stable::element_size(kind), &byte_count)) {
    return invalid_argument("Overflow computing buffer size");
  }

  // Row-major element bytes whatever the strides of the given tensor.
  Tensor contiguous = tensor.to_device(torch_stable::Device::cpu()).contiguous();
  Dtype dtype = contiguous.kind();
  std::optional<TensorContainerDtype> code = container_dtype(dtype);
  if (!code) return invalid_argument("Unsupported dtype kind: " + std::string(torch_stable::dtype_compat_name(dtype)));
  std::vector<int64_t> sizes = contiguous.size();
  uint64_t numel = 1;
  for (int64_t size : sizes) numel *= static_cast<uint64_t>(size);  // wrapping, as the element count check allows
  const size_t es = torch_stable::element_size(dtype);
  if (__builtin_mul_overflow(numel, es, &byte_count)) return invalid_argument("Overflow computing buffer size");

  std::vector<uint8_t> dense;
  // Only a reservation: five varint bytes hold a dim below 2^35, and a larger one just makes the
  // vector grow.
  dense.reserve(5 * sizes.size() + byte_count + 1);
  dense.push_back(static_cast<uint8_t>(*code));
  put_header(dense, sizes);
  // The elements start here, and they are copied straight into the space the resize adds.
  const size_t header = dense.size();
  dense.resize(header + byte_count);
  auto copied = Tensor::f_copy_data_u8(contiguous, std::span<uint8_t>(dense).subspan(header), numel);
  if (!copied) return invalid_argument(copied.error());

  std::optional<ConstantValueTag> tag = constant_tag(*code);
  // A single element would take two bytes more in the constant form, for the marker and the tag.
  // From two elements on it is never longer: two Int16 values come out equal.
  if (numel >= 2 && tag) {
    std::span<const uint8_t> elements = std::span<const uint8_t>(dense).subspan(header);
    bool constant = true;
    for (size_t off = es; off < elements.size(); off += es) {
      // Compares bytes, not values, against the first element: 0.0 and -0.0 count as different and
      // stay dense, while NaNs with the same bits count as equal.
      if (std::memcmp(elements.data(), elements.data() + off, es) != 0) {
        constant = false;
        break;
      }
    }
    // For 1000 equal Float32 values in dims [1000], the dense form takes 1 + 1 + 2 + 4000 = 4004
    // bytes and this one 1 + 1 + 1 + 2 + 1 + 4 = 10.
    if (constant) {
      std::vector<uint8_t> out;
      out.reserve(5 * sizes.size() + 18);
      out.push_back(kConstantFormMarker);
      out.push_back(static_cast<uint8_t>(*code));
      put_header(out, sizes);
      out.push_back(static_cast<uint8_t>(*tag));
      out.insert(out.end(), elements.begin(), elements.begin() + es);
      return out;
    }
  }
  return dense;
}

StatusOr<Tensor> tensor_from_container_bytes(std::span<const uint8_t> bytes) {
  // Both the look at the first byte and read_dense's unchecked first read depend on this.
  if (bytes.empty()) return invalid_argument("Empty byte array");
  Reader in(bytes);
  // Tested before any dtype code is read, so the marker must never equal one of the codes.
  if (bytes[0] == kConstantFormMarker) {
    // Steps over the marker, since read_constant starts at the dtype code.
    in.byte();
    return read_constant(in);
  }
  return read_dense(in);
}

}  // namespace wkz::media
