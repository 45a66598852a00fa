// The host exchange in the package, both directions. Its objects are
// allocated in the order pages, attach_order, calls, then per call its name,
// inputs and outputs.
#include "encoding.h"
#include "try.h"

namespace quarn::package::detail {

// REQUIRES: `output` was initialised with slices.size() elements. Each slice's four fields are
// copied to the element of the same index.
void write_host_slices(capnp_views::host_slice::ListBuilder output, const std::vector<HostSlice>& slices) {
  for (std::uint32_t i = 0; i < slices.size(); ++i) {
    const HostSlice& slice = slices[i];
    auto out = output[i];
    out.set_page(slice.page);
    out.set_page_offset(slice.page_offset);
    out.set_file_offset(slice.file_offset);
    out.set_size(slice.size);
  }
}

// Scalars are set first. Then each list is initialised with its element count, a 32-bit count
// (hence the casts), and filled in place before the next list is made.
void write_host_exchange(capnp_views::host_exchange::Builder output, const HostExchange& host) {
  output.set_startup_mark(host.startup_mark);
  output.set_command_page(host.command_page);
  output.set_command_offset(host.command_offset);

  auto pages = output.init_pages(static_cast<std::uint32_t>(host.pages.size()));
  for (std::uint32_t i = 0; i < host.pages.size(); ++i) {
    auto page = pages[i];
    page.set_index(host.pages[i].index);
    page.set_size(host.pages[i].size);
  }

  auto attach_order = output.init_attach_order(static_cast<std::uint32_t>(host.attach_order.size()));
  // attach_order is a list of plain numbers, so each value is set by index rather than through an
  // element builder.
  for (std::uint32_t i = 0; i < host.attach_order.size(); ++i) attach_order.set(i, host.attach_order[i]);

  auto calls = output.init_calls(static_cast<std::uint32_t>(host.calls.size()));
  for (std::uint32_t i = 0; i < host.calls.size(); ++i) {
    const HostCall& call = host.calls[i];
    auto out = calls[i];
    out.set_name(call.name);
    out.set_command(call.command);
    out.set_phases(call.phases);
    // Each slice list is initialised with exactly the call's count, which meets write_host_slices'
    // precondition.
    write_host_slices(out.init_inputs(static_cast<std::uint32_t>(call.inputs.size())), call.inputs);
    write_host_slices(out.init_outputs(static_cast<std::uint32_t>(call.outputs.size())), call.outputs);
  }
}

// Slices hold only numbers, so reading them cannot fail and a plain vector is returned. Getters
// may still throw kj::Exception, which the reader's boundary catches.
std::vector<HostSlice> read_host_slices(capnp_views::host_slice::ListReader input) {
  std::vector<HostSlice> slices;
  slices.reserve(input.size());
  for (auto slice : input) {
    slices.push_back({.page = slice.get_page(),
                      .page_offset = slice.get_page_offset(),
                      .file_offset = slice.get_file_offset(),
                      .size = slice.get_size()});
  }
  return slices;
}

// This fails only when a call's name is not UTF-8, and then returns read_text's error unchanged.
// The partly built exchange is dropped.
std::expected<HostExchange, PackageError> read_host_exchange(capnp_views::host_exchange::Reader input) {
  HostExchange host{.startup_mark = input.get_startup_mark(),
                    .command_page = input.get_command_page(),
                    .command_offset = input.get_command_offset()};

  auto pages = input.get_pages();
  host.pages.reserve(pages.size());
  for (auto page : pages) host.pages.push_back({.index = page.get_index(), .size = page.get_size()});

  auto attach_order = input.get_attach_order();
  host.attach_order.reserve(attach_order.size());
  for (std::uint32_t value : attach_order) host.attach_order.push_back(value);

  auto calls = input.get_calls();
  host.calls.reserve(calls.size());
  for (auto call : calls) {
    // The name is checked before the call's entry is added, so the vector never gains an entry
    // without its name.
    QUARN_TRY(name, read_text(call.get_name()));
    HostCall& out = host.calls.emplace_back();
    out.name = std::move(name);
    out.command = call.get_command();
    out.phases = call.get_phases();
    out.inputs = read_host_slices(call.get_inputs());
    out.outputs = read_host_slices(call.get_outputs());
  }
  return host;
}

}  // namespace quarn::package::detail
