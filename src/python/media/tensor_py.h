// Tensors between Python (torch.Tensor, numpy.ndarray) and the native tensor
// layer. Both directions copy the data once. Into the native layer only the
// integer dtypes uint8, int8, int32 and int64 are taken (dmel is quantised);
// back to Python float32 is given too, so that the default dmel, a float32
// zero, can be read. All functions run with the interpreter lock held and
// return null / nullopt with the Python error set on failure.
#pragma once

#include <optional>

#include "media/tensor/concurrent_tensor.h"
#include "media/torch/tensor.h"
#include "python/bind/compat.h"

namespace wkz::py {

// A new Tensor holding a copy of a torch.Tensor's (anything with "detach") or
// a numpy.ndarray's data. Data is copied only from a real torch.Tensor, read
// through torch.Tensor's own methods; another object with "detach" and
// elements is refused with TypeError.
std::optional<torch_stable::Tensor> tensor_from_python(PyObject* object);

// A new torch.Tensor holding a copy of the tensor's data. New reference.
PyObject* tensor_to_python(const torch_stable::Tensor& tensor);

// The conversions of ConcurrentTensor: to_python shares the cell and hands the
// copy to into_python, which converts a clone of the tensor and drops the
// handle (releasing the cell when it was the last).
PyObject* concurrent_tensor_to_python(const media::ConcurrentTensor& tensor);
PyObject* concurrent_tensor_into_python(media::ConcurrentTensor tensor);
std::optional<media::ConcurrentTensor> concurrent_tensor_extract(PyObject* object);

// The dmel argument of _dmel_to_tensor_container_bytes: a bare Tensor.
std::optional<torch_stable::Tensor> extract_dmel(PyObject* object);

}  // namespace wkz::py
