// Builds a small application through the installed library and checks it.
#include <quarn/package.h>

#include <iostream>

// Exits 1 when validation fails, after printing the error, or when tile 0's image is missing or
// wrong; otherwise prints "consumer ok" and exits 0.
int main() {
  quarn::package::Application app;
  const std::uint64_t blob = app.add_blob({1, 2, 3, 4});
  app.tiles.push_back({.physical_tile = 0,
                       .entry_point = quarn::package::tile_memory_base,
                       .segments = {{.address = quarn::package::tile_memory_base,
                                     .memory_size = 8,
                                     .blob = blob,
                                     .file_size = 4}}});
  if (auto valid = app.validate(); !valid) {
    std::cerr << valid.error() << '\n';
    return 1;
  }
  auto image = app.tile_image(0);
  // The expected image spans memory_size, 8 bytes, and byte 3 holds the blob's last byte, 4.
  if (!image || image->size() != 8 || (*image)[3] != 4) return 1;
  std::cout << "consumer ok\n";
  return 0;
}
