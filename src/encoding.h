// Shared pieces of the package writer and reader: the lists that the writer
// and reader hand to the bindings and host exchange encoders, text reading,
// and the wrapping of Cap'n Proto failures.
#pragma once

#include <quarn/package.h>

#include <kj/exception.h>

#include <expected>
#include <string>
#include <vector>

#include "application_capnp.h"

namespace quarn::package::detail {

namespace capnp_views = ::quarn::package::application_capnp;

// The Cap'n Proto runtime's failure, held whole; when there is no memory
// for its description or file name, cut short to what fits without
// allocating, its type and line kept.
[[nodiscard]] PackageError capnp_error(const kj::Exception& exception) noexcept;

// A copy of `text` when it is UTF-8.
[[nodiscard]] std::expected<std::string, PackageError> read_text(std::string_view text);

// Bindings (inputs, outputs, weights). REQUIRES: `output` was initialised with
// bindings.size() elements. Getters of the read side may throw kj::Exception,
// which the reader turns into a Capnp error at its boundary.
void write_bindings(capnp_views::binding::ListBuilder output, const std::vector<Binding>& bindings);
[[nodiscard]] std::expected<std::vector<Binding>, PackageError> read_bindings(capnp_views::binding::ListReader input);

// The host exchange and its slice lists.
void write_host_exchange(capnp_views::host_exchange::Builder output, const HostExchange& host);
void write_host_slices(capnp_views::host_slice::ListBuilder output, const std::vector<HostSlice>& slices);
[[nodiscard]] std::expected<HostExchange, PackageError> read_host_exchange(capnp_views::host_exchange::Reader input);
[[nodiscard]] std::vector<HostSlice> read_host_slices(capnp_views::host_slice::ListReader input);

}  // namespace quarn::package::detail
