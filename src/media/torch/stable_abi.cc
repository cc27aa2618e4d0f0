#include "media/torch/stable_abi.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "media/torch/broken_invariant.h"

namespace wkz::torch_stable {
namespace {

std::atomic<const StableAbiTable*> g_table{nullptr};

template <class Fn>
void assign(Fn& field, void* address) {
  field = reinterpret_cast<Fn>(address);
}

void* malloc_cell(size_t size) { return std::malloc(size); }
void free_cell(void* cell) { std::free(cell); }

}  // namespace

std::expected<StableAbiTable, TorchError> bind_stable_abi_symbols(const SymbolLookup& lookup) {
  void* found[std::size(kStableAbiSymbolNames)];
  for (size_t i = 0; i < std::size(kStableAbiSymbolNames); ++i) {
    std::string name(kStableAbiSymbolNames[i]);
    found[i] = lookup(name.c_str());
    if (!found[i]) return std::unexpected(TorchError::load("missing stable-ABI symbol " + name + " (torch too old?)"));
  }
  StableAbiTable t{};
  size_t i = 0;
  assign(t.empty_strided, found[i++]);
  assign(t.delete_tensor_object, found[i++]);
  assign(t.new_tensor_handle, found[i++]);
  t.copy_ = found[i++];
  assign(t.get_data_ptr, found[i++]);
  assign(t.get_dim, found[i++]);
  assign(t.get_numel, found[i++]);
  assign(t.get_sizes, found[i++]);
  t.get_strides = found[i++];
  assign(t.get_dtype, found[i++]);
  t.get_device_type = found[i++];
  assign(t.is_contiguous, found[i++]);
  assign(t.scalar_to_tensor_float32, found[i++]);
  assign(t.scalar_to_tensor_float64, found[i++]);
  t.item_float64 = found[i++];
  t.item_int64 = found[i++];
  assign(t.call_dispatcher, found[i++]);
  assign(t.new_list_reserve_size, found[i++]);
  assign(t.list_push_back, found[i++]);
  assign(t.delete_list, found[i++]);
  assign(t.aten_subtract_tensor, found[i++]);
  assign(t.aten_full, found[i++]);
  assign(t.aten_pad, found[i++]);
  for (auto& constant : t.dtype_constant) assign(constant, found[i++]);
  assign(t.device_type_cpu, found[i++]);
  assign(t.memory_format_contiguous_format, found[i++]);
  assign(t.memory_format_preserve_format, found[i++]);
  assign(t.exception_text, lookup(kExceptionTextSymbol));

  t.cpu_device_type = t.device_type_cpu();

  // Cells handed to libtorch are freed there with operator delete, so they are
  // made with the process's operator new when there is one. The module's own
  // operator new is local to the module, so this lookup never finds it.
  void* new_fn = dlsym(RTLD_DEFAULT, "_Znwm");
  if (new_fn) {
    assign(t.allocate, new_fn);
    // Without the matching operator delete a cell that never reached libtorch
    // is leaked rather than freed with the wrong function.
    assign(t.deallocate, dlsym(RTLD_DEFAULT, "_ZdlPv"));
  } else {
    t.allocate = malloc_cell;
    t.deallocate = free_cell;
  }
  return t;
}

std::expected<StableAbiTable, TorchError> bind_stable_abi_symbols(void* library) {
  return bind_stable_abi_symbols([library](const char* name) { return dlsym(library, name); });
}

std::expected<std::reference_wrapper<const StableAbiTable>, TorchError> init() {
  if (const StableAbiTable* bound = g_table.load(std::memory_order_acquire)) return std::cref(*bound);
  // RTLD_NOLOAD: attach only to the copy `torch` loaded; never load one from disk.
  // The handle is never closed: the entry points stay valid for the process.
  void* library = dlopen(kLibtorchCpu, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
  if (!library) {
    return std::unexpected(TorchError::load(std::string("no resident ") + kLibtorchCpu +
                                            " found; is `torch` imported in this process?"));
  }
  auto bound = bind_stable_abi_symbols(library);
  if (!bound) return std::unexpected(std::move(bound).error());
  auto* fresh = new StableAbiTable(*bound);
  const StableAbiTable* expected = nullptr;
  if (!g_table.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;  // another thread published first; its table is used
    return std::cref(*expected);
  }
  return std::cref(*fresh);
}

const StableAbiTable& table() {
  const StableAbiTable* bound = g_table.load(std::memory_order_acquire);
  if (!bound) broken_invariant("wkz_torch_stable::init(path_to_libtorch_cpu) must be called first");
  return *bound;
}

bool is_bound() { return g_table.load(std::memory_order_acquire) != nullptr; }

ScopedStableAbiTable::ScopedStableAbiTable(const StableAbiTable& table)
    : previous_(g_table.exchange(&table, std::memory_order_acq_rel)) {}

ScopedStableAbiTable::~ScopedStableAbiTable() { g_table.store(previous_, std::memory_order_release); }

}  // namespace wkz::torch_stable
