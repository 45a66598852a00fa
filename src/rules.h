// The per-segment rules, shared by validation and tile-image reconstruction.
#pragma once

#include <quarn/package.h>

#include <optional>
#include <string_view>

namespace quarn::package::detail {

// An Invalid error whose message is `prefix` followed by `number` in decimal.
[[nodiscard]] PackageError invalid_with_number(std::string_view prefix, std::uint32_t number);

// The first segment rule that `segment` of `tile` breaks, or none: its end
// must fit in 32 bits, it must lie inside the tile memory window, take no
// more file bytes than it occupies, and name bytes that exist in its blob.
[[nodiscard]] std::optional<PackageError> segment_error(const Application& app, const TileImage& tile,
                                                        const Segment& segment);

}  // namespace quarn::package::detail
