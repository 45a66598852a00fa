// Bindings (inputs, outputs, weights) in the package, both directions. Each
// binding's objects are allocated in the order name, dtype, shape, slices.
#include "encoding.h"
#include "try.h"

namespace quarn::package::detail {

// Fills a list the caller has already sized, element i from bindings[i]; each shape and slices
// list is created with exactly its vector's length.
void write_bindings(capnp_views::binding::ListBuilder output, const std::vector<Binding>& bindings) {
  for (std::uint32_t i = 0; i < bindings.size(); ++i) {
    const Binding& binding = bindings[i];
    auto element = output[i];
    element.set_name(binding.name);
    element.set_dtype(binding.dtype);
    auto shape = element.init_shape(static_cast<std::uint32_t>(binding.shape.size()));
    for (std::uint32_t j = 0; j < binding.shape.size(); ++j) shape.set(j, binding.shape[j]);
    auto slices = element.init_slices(static_cast<std::uint32_t>(binding.slices.size()));
    for (std::uint32_t k = 0; k < binding.slices.size(); ++k) {
      const RegionSlice& slice = binding.slices[k];
      auto out = slices[k];
      out.set_tile(slice.tile);
      out.set_tile_address(slice.tile_address);
      out.set_file_offset(slice.file_offset);
      out.set_size(slice.size);
    }
  }
}

// Rebuilds the bindings in list order; the first text read_text rejects ends the read with its
// error.
std::expected<std::vector<Binding>, PackageError> read_bindings(capnp_views::binding::ListReader input) {
  std::vector<Binding> bindings;
  // One allocation for the whole list; the reference from emplace_back is used only within its own
  // iteration.
  bindings.reserve(input.size());
  for (auto element : input) {
    // The element is appended before its texts are read, but on an error the whole vector is
    // dropped, so a half-filled binding never reaches the caller.
    Binding& binding = bindings.emplace_back();
    QUARN_TRY(name, read_text(element.get_name()));
    binding.name = std::move(name);
    QUARN_TRY(dtype, read_text(element.get_dtype()));
    binding.dtype = std::move(dtype);

    auto shape = element.get_shape();
    binding.shape.reserve(shape.size());
    for (std::uint32_t value : shape) binding.shape.push_back(value);

    auto slices = element.get_slices();
    binding.slices.reserve(slices.size());
    for (auto slice : slices) {
      // Slices are copied field for field and not checked against tiles or sizes.
      binding.slices.push_back({.tile = slice.get_tile(),
                                .tile_address = slice.get_tile_address(),
                                .file_offset = slice.get_file_offset(),
                                .size = slice.get_size()});
    }
  }
  return bindings;
}

}  // namespace quarn::package::detail
