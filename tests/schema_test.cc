// The package schema's layout, read back through Cap'n Proto's reflection, and
// the generated application_capnp views over it.
#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/schema.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/exception.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application_capnp.h"

namespace {

namespace schema = quarn::package::schema;
namespace views = quarn::package::application_capnp;
using quarn::package::NotInSchema;

// The field's type as the schema file writes it.
std::string type_name(capnp::Type type) {
  // Spells a reflected type as the schema language does, recursing for lists, so List(Segment)
  // comes from a LIST whose element is the Segment struct; enums and structs use their short
  // display name. Any type not listed here becomes "other", which matches no expected spelling and
  // so fails the comparison.
  switch (type.which()) {
    case capnp::schema::Type::UINT16:
      return "UInt16";
    case capnp::schema::Type::UINT32:
      return "UInt32";
    case capnp::schema::Type::UINT64:
      return "UInt64";
    case capnp::schema::Type::TEXT:
      return "Text";
    case capnp::schema::Type::DATA:
      return "Data";
    case capnp::schema::Type::ENUM:
      return std::string(type.asEnum().getShortDisplayName().cStr());
    case capnp::schema::Type::STRUCT:
      return std::string(type.asStruct().getShortDisplayName().cStr());
    case capnp::schema::Type::LIST:
      return "List(" + type_name(type.asList().getElementType()) + ")";
    default:
      return "other";
  }
}

// One expected field. For a data field the offset counts units of the field's own width, so UInt32
// at 3 means bytes 12 to 15 of the data section and UInt64 at 2 means bytes 16 to 23; for a
// pointer field it is the index in the pointer section.
struct FieldPlace {
  std::string_view name;
  std::string_view type;
  std::uint32_t offset;  // data offset in units of the field's width, or pointer index
};

// One expected struct: its data section size in 64-bit words, its pointer count, and its fields.
struct StructLayout {
  capnp::StructSchema schema;
  std::uint16_t data_words;
  std::uint16_t pointers;
  std::vector<FieldPlace> fields;  // in ordinal order, from 0
};

// Pins the wire layout of every struct. Worked through Segment: address, memorySize and blobIndex
// fill bytes 0 to 11, fileSize at UInt32 offset 3 fills bytes 12 to 15, blobOffset at UInt64
// offset 2 fills 16 to 23, and flags at UInt32 offset 6 fills 24 to 27, hence 4 data words. Moving
// a field or changing its type changes where readers find it.
TEST(SchemaLayout, EveryStructAndFieldSitsAtItsPlace) {
  // clang-format off
  const std::vector<StructLayout> layouts = {
      {capnp::Schema::from<schema::Blob>(), 2, 2,
       {{"sha256", "Data", 0}, {"uncompressedSize", "UInt64", 0}, {"codec", "BlobCodec", 4}, {"data", "Data", 1}}},
      {capnp::Schema::from<schema::Segment>(), 4, 0,
       {{"address", "UInt32", 0}, {"memorySize", "UInt32", 1}, {"blobIndex", "UInt32", 2},
        {"blobOffset", "UInt64", 2}, {"fileSize", "UInt32", 3}, {"flags", "UInt32", 6}}},
      {capnp::Schema::from<schema::TileImage>(), 2, 1,
       {{"physicalTile", "UInt32", 0}, {"entryPoint", "UInt32", 1}, {"segments", "List(Segment)", 0},
        {"commandAddress", "UInt32", 2}, {"diagnosticAddress", "UInt32", 3}}},
      {capnp::Schema::from<schema::RegionSlice>(), 3, 0,
       {{"tile", "UInt32", 0}, {"tileAddress", "UInt32", 1}, {"fileOffset", "UInt64", 1}, {"size", "UInt64", 2}}},
      {capnp::Schema::from<schema::Binding>(), 0, 4,
       {{"name", "Text", 0}, {"dtype", "Text", 1}, {"shape", "List(UInt32)", 2}, {"slices", "List(RegionSlice)", 3}}},
      {capnp::Schema::from<schema::HostPage>(), 2, 0,
       {{"index", "UInt32", 0}, {"size", "UInt64", 1}}},
      {capnp::Schema::from<schema::HostSlice>(), 4, 0,
       {{"page", "UInt32", 0}, {"pageOffset", "UInt64", 1}, {"fileOffset", "UInt64", 2}, {"size", "UInt64", 3}}},
      {capnp::Schema::from<schema::HostCall>(), 1, 3,
       {{"name", "Text", 0}, {"command", "UInt32", 0}, {"phases", "UInt32", 1},
        {"inputs", "List(HostSlice)", 1}, {"outputs", "List(HostSlice)", 2}}},
      {capnp::Schema::from<schema::HostExchange>(), 2, 3,
       {{"startupMark", "UInt32", 0}, {"commandPage", "UInt32", 1}, {"commandOffset", "UInt64", 1},
        {"pages", "List(HostPage)", 0}, {"attachOrder", "List(UInt32)", 1}, {"calls", "List(HostCall)", 2}}},
      {capnp::Schema::from<schema::EntryPoint>(), 1, 1,
       {{"name", "Text", 0}, {"command", "UInt32", 0}}},
      {capnp::Schema::from<schema::Application>(), 2, 10,
       {{"schemaVersion", "UInt32", 0}, {"compilerVersion", "Text", 0}, {"target", "Text", 1},
        {"tileMemoryBase", "UInt32", 1}, {"tileMemorySize", "UInt32", 2}, {"blobs", "List(Blob)", 2},
        {"tiles", "List(TileImage)", 3}, {"inputs", "List(Binding)", 4}, {"outputs", "List(Binding)", 5},
        {"weights", "List(Binding)", 6}, {"hostExchange", "HostExchange", 7},
        {"entryPoints", "List(EntryPoint)", 8}, {"buildDigest", "Data", 9}}},
  };
  // clang-format on

  for (const StructLayout& layout : layouts) {
    const auto node = layout.schema.getProto();
    SCOPED_TRACE(layout.schema.getShortDisplayName().cStr());
    const auto node_struct = node.getStruct();
    EXPECT_EQ(node_struct.getDataWordCount(), layout.data_words);
    EXPECT_EQ(node_struct.getPointerCount(), layout.pointers);
    // No struct has a union.
    EXPECT_EQ(node_struct.getDiscriminantCount(), 0u);
    const auto fields = layout.schema.getFields();
    ASSERT_EQ(fields.size(), layout.fields.size());
    for (std::uint32_t i = 0; i < fields.size(); ++i) {
      const auto proto = fields[i].getProto();
      SCOPED_TRACE(proto.getName().cStr());
      EXPECT_EQ(std::string_view(proto.getName().cStr()), layout.fields[i].name);
      // Every field must be a plain slot, not a group, so the getSlot calls below are valid.
      ASSERT_TRUE(proto.isSlot());
      // Ordinals run 0, 1, 2, ... in list order, so each expected list must follow ordinal order
      // with no gaps.
      EXPECT_EQ(proto.getOrdinal().getExplicit(), i);
      EXPECT_EQ(type_name(fields[i].getType()), layout.fields[i].type);
      EXPECT_EQ(proto.getSlot().getOffset(), layout.fields[i].offset);
      // With no explicit defaults every unset field reads as zero or empty, which
      // AbsentFieldsReadEmptyOrZero relies on.
      EXPECT_FALSE(proto.getSlot().getHadExplicitDefault());
    }
  }

  // Enumerant order fixes the stored numbers: raw is 0 and zstd is 1.
  const auto codec = capnp::Schema::from<schema::BlobCodec>().getEnumerants();
  ASSERT_EQ(codec.size(), 2u);
  EXPECT_STREQ(codec[0].getProto().getName().cStr(), "raw");
  EXPECT_STREQ(codec[1].getProto().getName().cStr(), "zstd");
}

TEST(SchemaViews, BlobCodecFromSixteenBits) {
  EXPECT_EQ(views::blob_codec_from(0), views::BlobCodec::Raw);
  EXPECT_EQ(views::blob_codec_from(1), views::BlobCodec::Zstd);
  // Values with no enumerant, from the first unused one up to the top of the 16-bit range, give an
  // error carrying the value unchanged.
  for (const std::uint16_t value : {std::uint16_t{2}, std::uint16_t{65535}}) {
    SCOPED_TRACE(value);
    const auto codec = views::blob_codec_from(value);
    ASSERT_FALSE(codec.has_value());
    EXPECT_EQ(codec.error().value, value);
  }
}

// Views the characters as bytes without copying, so the span lives only as long as the text; the
// callers pass string literals.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Spans have no equality operator, so contents are copied into vectors to be compared.
std::vector<std::uint8_t> copy(std::span<const std::uint8_t> span) { return {span.begin(), span.end()}; }

// Builds through every build accessor family, serialises, and reads every
// field back through the read views.
TEST(SchemaViews, BuildAndReadBackEveryAccessorFamily) {
  capnp::MallocMessageBuilder builder;
  views::application::Builder root = views::init_root(builder);
  root.set_schema_version(1);
  root.set_compiler_version("0.1.0");
  root.set_target("quarn21");
  root.set_tile_memory_base(0x4c000);
  root.set_tile_memory_size(0x9c000);

  views::blob::Builder blob = root.reborrow().init_blobs(1)[0];
  blob.set_sha256(bytes("digest"));
  // Values above 32 bits, here and in the blob and file offsets below, show that 64-bit fields are
  // not cut to 32 bits on the way through.
  blob.set_uncompressed_size(0x1'0000'0004);
  blob.set_codec(views::BlobCodec::Zstd);
  blob.set_data(bytes("zz"));

  views::tile_image::Builder tile = root.reborrow().init_tiles(1)[0];
  tile.set_physical_tile(7);
  tile.set_entry_point(0x4c000);
  tile.set_command_address(0x4c100);
  tile.set_diagnostic_address(0x4c200);
  auto segments = tile.reborrow().init_segments(2);
  for (std::uint32_t i = 0; i < segments.size(); ++i) {
    views::segment::Builder segment = segments[i];
    segment.set_address(0x4c000 + i);
    segment.set_memory_size(8);
    segment.set_blob_index(i);
    // Each segment differs by its index i, so the read loop can tell that order is kept.
    segment.set_blob_offset(0x2'0000'0000 + i);
    segment.set_file_size(4);
    segment.set_flags(5);
  }

  views::binding::Builder input = root.reborrow().init_inputs(1)[0];
  input.set_name("x");
  input.set_dtype("f32");
  auto shape = input.reborrow().init_shape(3);
  for (std::uint32_t i = 0; i < shape.size(); ++i) shape.set(i, 10 + i);
  views::region_slice::Builder slice = input.reborrow().init_slices(1)[0];
  slice.set_tile(3);
  slice.set_tile_address(0x4d000);
  slice.set_file_offset(0x3'0000'0000);
  slice.set_size(64);
  root.init_outputs(0);
  root.init_weights(0);

  views::host_exchange::Builder host = root.init_host_exchange();
  host.set_startup_mark(11);
  host.set_command_page(12);
  host.set_command_offset(0x4'0000'0000);
  views::host_page::Builder page = host.reborrow().init_pages(1)[0];
  page.set_index(2);
  page.set_size(4096);
  // Only element 1 is set; element 0 keeps its initial zero, which the reads check.
  host.reborrow().init_attach_order(2).set(1, 9);
  views::host_call::Builder call = host.reborrow().init_calls(1)[0];
  call.set_name("run");
  call.set_command(21);
  call.set_phases(22);
  views::host_slice::Builder call_input = call.reborrow().init_inputs(1)[0];
  call_input.set_page(1);
  call_input.set_page_offset(2);
  call_input.set_file_offset(3);
  call_input.set_size(4);
  call.init_outputs(0);

  views::entry_point::Builder entry = root.reborrow().init_entry_points(1)[0];
  entry.set_name("main");
  entry.set_command(31);
  root.set_build_digest(bytes("build"));

  // Serialises to a flat word array and reads it back, so every value crosses the real encoding;
  // the reader and its views borrow words, which must outlive them.
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(builder);
  capnp::FlatArrayMessageReader reader(words);
  const views::application::Reader read = views::read_root(reader);

  EXPECT_EQ(read.get_schema_version(), 1u);
  EXPECT_EQ(read.get_compiler_version(), "0.1.0");
  EXPECT_EQ(read.get_target(), "quarn21");
  EXPECT_EQ(read.get_tile_memory_base(), 0x4c000u);
  EXPECT_EQ(read.get_tile_memory_size(), 0x9c000u);
  EXPECT_EQ(copy(read.get_build_digest()), copy(bytes("build")));

  ASSERT_EQ(read.get_blobs().size(), 1u);
  const views::blob::Reader read_blob = read.get_blobs()[0];
  EXPECT_EQ(copy(read_blob.get_sha256()), copy(bytes("digest")));
  EXPECT_EQ(read_blob.get_uncompressed_size(), 0x1'0000'0004u);
  EXPECT_EQ(read_blob.get_codec(), views::BlobCodec::Zstd);
  EXPECT_EQ(copy(read_blob.get_data()), copy(bytes("zz")));

  ASSERT_EQ(read.get_tiles().size(), 1u);
  const views::tile_image::Reader read_tile = read.get_tiles()[0];
  EXPECT_EQ(read_tile.get_physical_tile(), 7u);
  EXPECT_EQ(read_tile.get_entry_point(), 0x4c000u);
  EXPECT_EQ(read_tile.get_command_address(), 0x4c100u);
  EXPECT_EQ(read_tile.get_diagnostic_address(), 0x4c200u);
  // i counts the segments visited, so the final check proves the iteration yields exactly two, in
  // order.
  std::uint32_t i = 0;
  for (const views::segment::Reader segment : read_tile.get_segments()) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segment.get_address(), 0x4c000 + i);
    EXPECT_EQ(segment.get_memory_size(), 8u);
    EXPECT_EQ(segment.get_blob_index(), i);
    EXPECT_EQ(segment.get_blob_offset(), 0x2'0000'0000u + i);
    EXPECT_EQ(segment.get_file_size(), 4u);
    EXPECT_EQ(segment.get_flags(), 5u);
    ++i;
  }
  EXPECT_EQ(i, 2u);

  ASSERT_EQ(read.get_inputs().size(), 1u);
  const views::binding::Reader read_input = read.get_inputs()[0];
  EXPECT_EQ(read_input.get_name(), "x");
  EXPECT_EQ(read_input.get_dtype(), "f32");
  // Copies the UInt32 list through its iterators to compare it as a whole.
  const std::vector<std::uint32_t> read_shape(read_input.get_shape().begin(), read_input.get_shape().end());
  EXPECT_EQ(read_shape, (std::vector<std::uint32_t>{10, 11, 12}));
  ASSERT_EQ(read_input.get_slices().size(), 1u);
  EXPECT_EQ(read_input.get_slices()[0].get_tile(), 3u);
  EXPECT_EQ(read_input.get_slices()[0].get_tile_address(), 0x4d000u);
  EXPECT_EQ(read_input.get_slices()[0].get_file_offset(), 0x3'0000'0000u);
  EXPECT_EQ(read_input.get_slices()[0].get_size(), 64u);
  // Lists initialised with a count of 0 read back as empty.
  EXPECT_EQ(read.get_outputs().size(), 0u);
  EXPECT_EQ(read.get_weights().size(), 0u);

  const views::host_exchange::Reader read_host = read.get_host_exchange();
  EXPECT_EQ(read_host.get_startup_mark(), 11u);
  EXPECT_EQ(read_host.get_command_page(), 12u);
  EXPECT_EQ(read_host.get_command_offset(), 0x4'0000'0000u);
  ASSERT_EQ(read_host.get_pages().size(), 1u);
  EXPECT_EQ(read_host.get_pages()[0].get_index(), 2u);
  EXPECT_EQ(read_host.get_pages()[0].get_size(), 4096u);
  ASSERT_EQ(read_host.get_attach_order().size(), 2u);
  EXPECT_EQ(read_host.get_attach_order()[0], 0u);
  EXPECT_EQ(read_host.get_attach_order()[1], 9u);
  ASSERT_EQ(read_host.get_calls().size(), 1u);
  const views::host_call::Reader read_call = read_host.get_calls()[0];
  EXPECT_EQ(read_call.get_name(), "run");
  EXPECT_EQ(read_call.get_command(), 21u);
  EXPECT_EQ(read_call.get_phases(), 22u);
  ASSERT_EQ(read_call.get_inputs().size(), 1u);
  EXPECT_EQ(read_call.get_inputs()[0].get_page(), 1u);
  EXPECT_EQ(read_call.get_inputs()[0].get_page_offset(), 2u);
  EXPECT_EQ(read_call.get_inputs()[0].get_file_offset(), 3u);
  EXPECT_EQ(read_call.get_inputs()[0].get_size(), 4u);
  EXPECT_EQ(read_call.get_outputs().size(), 0u);

  ASSERT_EQ(read.get_entry_points().size(), 1u);
  EXPECT_EQ(read.get_entry_points()[0].get_name(), "main");
  EXPECT_EQ(read.get_entry_points()[0].get_command(), 31u);
}

TEST(SchemaViews, AbsentFieldsReadEmptyOrZero) {
  capnp::MallocMessageBuilder builder;
  views::application::Builder root = views::init_root(builder);
  root.init_tiles(0);
  // Reads the builder directly, without serialising; only tiles is set, so every other pointer is
  // unset and must read as an empty value, and the never-set host exchange as a struct whose
  // fields are all zero or empty.
  const views::application::Reader read = root.as_reader();

  EXPECT_EQ(read.get_schema_version(), 0u);
  EXPECT_EQ(read.get_target(), "");
  EXPECT_TRUE(read.get_build_digest().empty());
  EXPECT_EQ(read.get_blobs().size(), 0u);
  // An empty list's iterators are equal, so range loops over it run zero times.
  EXPECT_EQ(read.get_blobs().begin(), read.get_blobs().end());
  EXPECT_EQ(read.get_tiles().size(), 0u);  // initialised with a count of 0
  const views::host_exchange::Reader host = read.get_host_exchange();
  EXPECT_EQ(host.get_command_offset(), 0u);
  EXPECT_EQ(host.get_pages().size(), 0u);
  EXPECT_EQ(host.get_attach_order().size(), 0u);
  EXPECT_EQ(host.get_calls().size(), 0u);
}

TEST(SchemaViews, TextKeepsAnInnerZeroByte) {
  capnp::MallocMessageBuilder builder;
  views::entry_point::Builder entry = views::init_root(builder).init_entry_points(1)[0];
  // Three bytes with a zero in the middle; the length comes from the view, not from a search for a
  // terminator.
  constexpr std::string_view name("a\0b", 3);
  entry.set_name(name);
  // The read name still has all three bytes, the zero included.
  EXPECT_EQ(entry.as_reader().get_name(), name);
  // The stored byte list holds the text and one terminating zero byte.
  capnp::AnyStruct::Reader stored(entry.raw().asReader());
  // Reading pointer 0, the name, as Data shows the raw byte count: a, zero, b and the terminator
  // make 4.
  EXPECT_EQ(stored.getPointerSection()[0].getAs<capnp::Data>().size(), 4u);
}

TEST(SchemaViews, CodecOutsideTheSchemaCarriesTheStoredValue) {
  capnp::MallocMessageBuilder builder;
  views::blob::Builder blob = views::init_root(builder).init_blobs(1)[0];
  // Stores 2, which has no enumerant, through the raw generated builder.
  blob.raw().setCodec(static_cast<schema::BlobCodec>(2));
  const auto codec = blob.as_reader().get_codec();
  ASSERT_FALSE(codec.has_value());
  // The getter reports the stored number instead of mapping it to a codec.
  EXPECT_EQ(codec.error().value, 2u);
}

TEST(SchemaViews, GettersThrowLikeTheRuntimeOnAPointerOfTheWrongKind) {
  capnp::MallocMessageBuilder builder;
  views::application::Builder root = views::init_root(builder);
  // compiler_version (pointer 0) and blobs (pointer 2) point at a struct.
  capnp::AnyStruct::Builder any(root.raw());
  any.getPointerSection()[0].initAs<schema::HostPage>();
  any.getPointerSection()[2].initAs<schema::HostPage>();
  const views::application::Reader read = root.as_reader();
  // Both reads must throw kj::Exception, as the test name puts it, like the runtime's own getters
  // for text and list reads of a struct pointer.
  EXPECT_THROW((void)read.get_compiler_version(), kj::Exception);
  EXPECT_THROW((void)read.get_blobs(), kj::Exception);
}

}  // namespace
