// The package reader with its decoded-size budget as a parameter.
#pragma once

#include <quarn/package.h>

#include <cstdint>
#include <expected>
#include <span>

namespace quarn::package::detail {

// What one package may make the reader hold at once for decoded blob
// content: every buffer and copy of it, each charged before it is made.
// A 64 MiB message of zstd frames can honestly declare terabytes of content,
// so that is bounded here, for security reasons.
inline constexpr std::uint64_t max_decoded_bytes = std::uint64_t{4} << 30;

// Application::read, with `decoded_budget` in place of max_decoded_bytes: a
// package that needs more fails with Invalid "package content exceeds the
// decoded size limit of <decoded_budget> bytes".
[[nodiscard]] std::expected<Application, PackageError> read_package(std::span<const std::uint8_t> input,
                                                                    std::uint64_t decoded_budget);

}  // namespace quarn::package::detail
