# The package schema: one Cap'n Proto message per package, rooted at
# Application. Ordinals are dense and every field's place follows from its
# ordinal and type alone; the comments give the resulting place (data offset
# in units of the field's width, or pointer index). Never renumber a field:
# the readers and writers of every package depend on these places.
#
# The C++ views in namespace quarn::package::application_capnp are generated
# from this file by tools/capnpc-views; they present the names in snake_case
# (TileImage -> tile_image, blobIndex -> blob_index).

@0xcc58250cd010fbed;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("quarn::package::schema");

enum BlobCodec {
  raw @0;   # data holds the raw bytes
  zstd @1;  # data holds one zstd frame of the raw bytes
}

# 2 data words, 2 pointers.
struct Blob {
  sha256 @0 :Data;              # pointer 0: SHA-256 of the raw bytes
  uncompressedSize @1 :UInt64;  # data 0
  codec @2 :BlobCodec;          # data 4 (bytes 8..10)
  data @3 :Data;                # pointer 1: the stored bytes
}

# 4 data words, no pointers.
struct Segment {
  address @0 :UInt32;     # data 0
  memorySize @1 :UInt32;  # data 1
  blobIndex @2 :UInt32;   # data 2
  blobOffset @3 :UInt64;  # data 2 (bytes 16..24)
  fileSize @4 :UInt32;    # data 3: fills the hole that blobIndex leaves
  flags @5 :UInt32;       # data 6
}

# 2 data words, 1 pointer.
struct TileImage {
  physicalTile @0 :UInt32;       # data 0
  entryPoint @1 :UInt32;         # data 1
  segments @2 :List(Segment);    # pointer 0
  commandAddress @3 :UInt32;     # data 2
  diagnosticAddress @4 :UInt32;  # data 3
}

# 3 data words, no pointers.
struct RegionSlice {
  tile @0 :UInt32;         # data 0
  tileAddress @1 :UInt32;  # data 1
  fileOffset @2 :UInt64;   # data 1 (bytes 8..16)
  size @3 :UInt64;         # data 2
}

# No data, 4 pointers.
struct Binding {
  name @0 :Text;                 # pointer 0
  dtype @1 :Text;                # pointer 1
  shape @2 :List(UInt32);        # pointer 2
  slices @3 :List(RegionSlice);  # pointer 3
}

# 2 data words, no pointers.
struct HostPage {
  index @0 :UInt32;  # data 0
  size @1 :UInt64;   # data 1
}

# 4 data words, no pointers.
struct HostSlice {
  page @0 :UInt32;        # data 0
  pageOffset @1 :UInt64;  # data 1
  fileOffset @2 :UInt64;  # data 2
  size @3 :UInt64;        # data 3
}

# 1 data word, 3 pointers.
struct HostCall {
  name @0 :Text;                 # pointer 0
  command @1 :UInt32;            # data 0
  phases @2 :UInt32;             # data 1
  inputs @3 :List(HostSlice);    # pointer 1
  outputs @4 :List(HostSlice);   # pointer 2
}

# 2 data words, 3 pointers.
struct HostExchange {
  startupMark @0 :UInt32;         # data 0
  commandPage @1 :UInt32;         # data 1
  commandOffset @2 :UInt64;       # data 1 (bytes 8..16)
  pages @3 :List(HostPage);       # pointer 0
  attachOrder @4 :List(UInt32);   # pointer 1
  calls @5 :List(HostCall);       # pointer 2
}

# 1 data word, 1 pointer.
struct EntryPoint {
  name @0 :Text;        # pointer 0
  command @1 :UInt32;   # data 0
}

# The root. 2 data words, 10 pointers.
struct Application {
  schemaVersion @0 :UInt32;          # data 0: header, always 1
  compilerVersion @1 :Text;          # pointer 0
  target @2 :Text;                   # pointer 1: header, "quarn21"
  tileMemoryBase @3 :UInt32;         # data 1: header, 0x4c000
  tileMemorySize @4 :UInt32;         # data 2: header, 0x9c000
  blobs @5 :List(Blob);              # pointer 2
  tiles @6 :List(TileImage);         # pointer 3
  inputs @7 :List(Binding);          # pointer 4
  outputs @8 :List(Binding);         # pointer 5
  weights @9 :List(Binding);         # pointer 6
  hostExchange @10 :HostExchange;    # pointer 7
  entryPoints @11 :List(EntryPoint); # pointer 8
  buildDigest @12 :Data;             # pointer 9
}
