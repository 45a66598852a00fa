// read() on arbitrary bytes: it returns an application or an error, never
// crashes, hangs or reserves memory out of proportion to what the bytes can
// produce. What it returns is a valid application whose operations behave
// and that writes and reads back unchanged.
#include <cstddef>
#include <cstdint>

#include "properties.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarn::package::fuzz::check_read({data, size});
  return 0;
}
