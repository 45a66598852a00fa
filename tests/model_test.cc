// The record model: debug text form of every record and of PackageError,
// text escaping, equality, the Segment copy, and PackageError's kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <ios>
#include <limits>
#include <locale>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quarn/package.h"
#include "sample.h"
#include "support/records.h"

namespace quarn::package {
namespace {

using test_records::sample_application;
using test_records::sha256;
using test_records::text;

// Both limits feed the "segment at the integer limits" case and rich_application, so every 32-bit
// and 64-bit field is printed at its largest value. If a field were printed through a narrower or
// signed type, it would show a different number.
constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

// This is what HostExchange{} must print. Both the default and sample application texts embed it,
// so a change to the exchange's field order or defaults only needs updating here.
constexpr const char* default_host_exchange_text =
    "HostExchange { startup_mark: 0, command_page: 0, command_offset: 0, pages: [], attach_order: [], "
    "calls: [] }";

// The compiler_version default of "0.1.0" is part of the expected text, so a default-constructed
// Application must already carry that version string.
constexpr const char* default_application_text =
    "Application { compiler_version: \"0.1.0\", blobs: [], tiles: [], inputs: [], outputs: [], "
    "weights: [], host_exchange: HostExchange { startup_mark: 0, command_page: 0, command_offset: 0, "
    "pages: [], attach_order: [], calls: [] }, entry_points: [] }";

// SHA-256 of 01 02 03 04, byte by byte.
constexpr const char* sample_digest_text =
    "[159, 100, 167, 71, 225, 185, 127, 19, 31, 171, 182, 180, 71, 41, 108, 155, 111, 2, 1, 231, "
    "159, 179, 197, 53, 110, 108, 119, 232, 155, 106, 128, 106]";

// In decimal, 311296 is 0x4c000, the address the sample tile's segment is loaded at. The sample
// tile's entry_point prints the same number.
constexpr const char* sample_segment_text =
    "Segment { address: 311296, memory_size: 8, blob: 0, blob_offset: 0, file_size: 4, flags: 5 }";

// Builds a digest whose bytes count up from 224. With the 32 bytes the expected text lists, this
// runs from 224 to exactly 255, so no byte wraps. Every value is above 127, so a printer that went
// through a signed char would show negatives.
Digest high_digest() {
  Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(224 + i);
  return digest;
}

// The expected text of high_digest(), one decimal number per byte.
constexpr const char* high_digest_text =
    "[224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239, 240, 241, 242, "
    "243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 253, 254, 255]";

// A value-initialised Digest prints as 32 zeros; the empty-blob cases rely on Blob{} zeroing its
// digest.
constexpr const char* zero_digest_text =
    "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]";

// An application with every list filled, extreme integers, texts that need
// escaping, and empty lists nested at every depth.
Application rich_application() {
  // Every string field below holds something the quoting must handle: a tab, a double quote, a
  // backslash, a line feed, or nothing at all.
  Application app;
  app.compiler_version = "1.2\t3";
  // The bytes 0, 65 and 255 would come out as NUL, 'A' and a high character if printed as chars.
  // The second, default blob gives an empty byte list inside a filled one.
  app.blobs = {Blob{.digest = high_digest(), .bytes = {0, 65, 255}}, Blob{}};
  // The first tile pairs a segment at every integer limit with an all-zero segment. The second
  // tile has no segments, so an empty list appears beside a filled one at the same depth.
  app.tiles = {
      TileImage{.physical_tile = u32_max,
                .entry_point = 1,
                .command_address = 2,
                .diagnostic_address = 3,
                .segments = {Segment{.address = u32_max, .memory_size = u32_max, .blob = u64_max,
                                     .blob_offset = u64_max, .file_size = u32_max, .flags = u32_max},
                             Segment{}}},
      TileImage{},
  };
  // The quote in the name must print as \" inside the quoted name.
  app.inputs = {Binding{.name = "in\"put",
                        .dtype = "f32",
                        .shape = {1, 2, 3},
                        .slices = {RegionSlice{.tile = 1, .tile_address = 2, .file_offset = 3, .size = 4}}}};
  // The empty name must still print as a pair of quotes, and the trailing backslash in dtype must
  // be doubled.
  app.outputs = {Binding{.name = "", .dtype = "u8\\"}};
  // Only weights and each call's outputs are left empty here, so the text checks that empties
  // print as [] at these inner depths too.
  app.host_exchange = HostExchange{
      .startup_mark = 7,
      .command_page = 8,
      .command_offset = 9,
      .pages = {HostPage{.index = 1, .size = 2}, HostPage{.index = 3, .size = 4}},
      .attach_order = {5, 6},
      .calls = {HostCall{.name = "call\n",
                         .command = 10,
                         .phases = 11,
                         .inputs = {HostSlice{.page = 1, .page_offset = 2, .file_offset = 3, .size = 4}}}},
  };
  // entry_points is filled here, while the sample application leaves it empty.
  app.entry_points = {EntryPoint{.name = "main", .command = 12}};
  return app;
}

// Each case builds a record, renders it with text(), and compares it with the full expected
// string. Both field order and separators are therefore fixed.
TEST(DebugText, EveryRecord) {
  // A case name for the failure trace, the rendered text, and the text it must equal.
  struct Case {
    const char* name;
    std::string actual;
    std::string expected;
  };
  // Built once, so the blob and tile cases below print the same parts that the whole sample
  // application embeds.
  const Application sample = sample_application();
  // These cases run from single records, through their defaults and limits, to whole applications.
  // The last three are PackageError::invalid, whose message is quoted and escaped with the same
  // rules as record names.
  const std::vector<Case> cases = {
      {"sample segment", text(sample.tiles[0].segments[0]), sample_segment_text},
      {"segment at the integer limits",
       text(Segment{.address = u32_max, .memory_size = u32_max, .blob = u64_max, .blob_offset = u64_max,
                    .file_size = u32_max, .flags = u32_max}),
       "Segment { address: 4294967295, memory_size: 4294967295, blob: 18446744073709551615, "
       "blob_offset: 18446744073709551615, file_size: 4294967295, flags: 4294967295 }"},
      {"blob bytes are numbers, not characters", text(Blob{.digest = high_digest(), .bytes = {0, 65, 255}}),
       std::string("Blob { digest: ") + high_digest_text + ", bytes: [0, 65, 255] }"},
      {"empty blob", text(Blob{}), std::string("Blob { digest: ") + zero_digest_text + ", bytes: [] }"},
      {"sample blob", text(sample.blobs[0]),
       std::string("Blob { digest: ") + sample_digest_text + ", bytes: [1, 2, 3, 4] }"},
      {"sample tile", text(sample.tiles[0]),
       std::string("TileImage { physical_tile: 0, entry_point: 311296, command_address: 311552, "
                   "diagnostic_address: 311808, segments: [") +
           sample_segment_text + "] }"},
      {"tile without segments", text(TileImage{.physical_tile = 9}),
       "TileImage { physical_tile: 9, entry_point: 0, command_address: 0, diagnostic_address: 0, "
       "segments: [] }"},
      {"region slice", text(RegionSlice{.tile = 1, .tile_address = 2, .file_offset = u64_max, .size = 4}),
       "RegionSlice { tile: 1, tile_address: 2, file_offset: 18446744073709551615, size: 4 }"},
      {"binding",
       text(Binding{.name = "x",
                    .dtype = "f16",
                    .shape = {2, 3},
                    .slices = {RegionSlice{.tile = 5}, RegionSlice{.size = 6}}}),
       "Binding { name: \"x\", dtype: \"f16\", shape: [2, 3], slices: [RegionSlice { tile: 5, "
       "tile_address: 0, file_offset: 0, size: 0 }, RegionSlice { tile: 0, tile_address: 0, "
       "file_offset: 0, size: 6 }] }"},
      {"empty binding", text(Binding{}), "Binding { name: \"\", dtype: \"\", shape: [], slices: [] }"},
      {"host page", text(HostPage{.index = 3, .size = u64_max}),
       "HostPage { index: 3, size: 18446744073709551615 }"},
      {"host slice", text(HostSlice{.page = 1, .page_offset = 2, .file_offset = 3, .size = 4}),
       "HostSlice { page: 1, page_offset: 2, file_offset: 3, size: 4 }"},
      {"host call",
       text(HostCall{.name = "run", .command = 1, .phases = 2, .inputs = {}, .outputs = {HostSlice{.size = 9}}}),
       "HostCall { name: \"run\", command: 1, phases: 2, inputs: [], outputs: [HostSlice { page: 0, "
       "page_offset: 0, file_offset: 0, size: 9 }] }"},
      {"default host exchange", text(HostExchange{}), default_host_exchange_text},
      {"host exchange",
       text(HostExchange{.startup_mark = 1,
                         .command_page = 2,
                         .command_offset = 3,
                         .pages = {HostPage{.index = 4, .size = 5}},
                         .attach_order = {6, 7, 8},
                         .calls = {HostCall{.name = "c"}}}),
       "HostExchange { startup_mark: 1, command_page: 2, command_offset: 3, pages: [HostPage { index: 4, "
       "size: 5 }], attach_order: [6, 7, 8], calls: [HostCall { name: \"c\", command: 0, phases: 0, "
       "inputs: [], outputs: [] }] }"},
      {"entry point", text(EntryPoint{.name = "main", .command = 42}),
       "EntryPoint { name: \"main\", command: 42 }"},
      {"default application", text(Application{}), default_application_text},
      {"sample application", text(sample),
       std::string("Application { compiler_version: \"0.1.0\", blobs: [Blob { digest: ") + sample_digest_text +
           ", bytes: [1, 2, 3, 4] }], tiles: [TileImage { physical_tile: 0, entry_point: 311296, "
           "command_address: 311552, diagnostic_address: 311808, segments: [" +
           sample_segment_text + "] }], inputs: [], outputs: [], weights: [], host_exchange: " +
           default_host_exchange_text + ", entry_points: [] }"},
      {"every list filled, empties at depth", text(rich_application()),
       std::string("Application { compiler_version: \"1.2\\t3\", blobs: [Blob { digest: ") + high_digest_text +
           ", bytes: [0, 65, 255] }, Blob { digest: " + zero_digest_text +
           ", bytes: [] }], tiles: [TileImage { physical_tile: 4294967295, entry_point: 1, "
           "command_address: 2, diagnostic_address: 3, segments: [Segment { address: 4294967295, "
           "memory_size: 4294967295, blob: 18446744073709551615, blob_offset: 18446744073709551615, "
           "file_size: 4294967295, flags: 4294967295 }, Segment { address: 0, memory_size: 0, blob: 0, "
           "blob_offset: 0, file_size: 0, flags: 0 }] }, TileImage { physical_tile: 0, entry_point: 0, "
           "command_address: 0, diagnostic_address: 0, segments: [] }], inputs: [Binding { name: "
           "\"in\\\"put\", dtype: \"f32\", shape: [1, 2, 3], slices: [RegionSlice { tile: 1, "
           "tile_address: 2, file_offset: 3, size: 4 }] }], outputs: [Binding { name: \"\", dtype: "
           "\"u8\\\\\", shape: [], slices: [] }], weights: [], host_exchange: HostExchange { "
           "startup_mark: 7, command_page: 8, command_offset: 9, pages: [HostPage { index: 1, size: 2 }, "
           "HostPage { index: 3, size: 4 }], attach_order: [5, 6], calls: [HostCall { name: \"call\\n\", "
           "command: 10, phases: 11, inputs: [HostSlice { page: 1, page_offset: 2, file_offset: 3, "
           "size: 4 }], outputs: [] }] }, entry_points: [EntryPoint { name: \"main\", command: 12 }] }"},
      {"invalid error", text(PackageError::invalid("application has no tiles")),
       "Invalid(\"application has no tiles\")"},
      {"invalid error, no segments", text(PackageError::invalid("tile has no loadable segments")),
       "Invalid(\"tile has no loadable segments\")"},
      {"invalid error escapes its message", text(PackageError::invalid("a\"b\\c\n")),
       "Invalid(\"a\\\"b\\\\c\\n\")"},
  };
  // EXPECT rather than ASSERT lets every case run after a failure, and SCOPED_TRACE tags each
  // failure with its case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// Groups digits in threes with a comma, as many national locales do.
struct GroupedDigits : std::numpunct<char> {
  // Under this facet, a printer that honoured the stream's locale would turn 1234567 into
  // 1,234,567.
  char do_thousands_sep() const override { return ','; }
  // The single grouping byte of 3 makes every group three digits long.
  std::string do_grouping() const override { return "\3"; }
};

// The text form is the same bytes whatever state the caller's stream is in,
// and it leaves that state as it found it.
TEST(DebugText, IndependentOfTheStreamState) {
  // A named way to print one value onto a given stream.
  struct Value {
    const char* name;
    std::function<void(std::ostream&)> print;
  };
  // A named change to a stream's formatting state, applied before the value is printed.
  struct State {
    const char* name;
    std::function<void(std::ostream&)> set;
  };
  const Application app = rich_application();
  // Its memory_size, 1234567, has enough digits to show grouping, and its address is written in
  // hex. Hex, octal, showpos or grouping leaking into the output would therefore change the text.
  const Segment segment{.address = 0x4c000, .memory_size = 1234567, .blob = u64_max, .blob_offset = 1000,
                        .file_size = u32_max, .flags = 5};
  // The number inside the message is part of a string, so it must stay as written under every
  // stream state.
  const PackageError invalid = PackageError::invalid("duplicate physical tile 4294967295");
  const PackageError capnp = CapnpError{
      .type = CapnpError::Type::Failed, .description = "message too large", .file = "x.c++", .line = 12345};
  // An error_len of 2 must still print as a number, not as a character.
  const PackageError utf8 = Utf8Error{.valid_up_to = 1000000, .error_len = 2};
  const std::vector<Value> values = {
      {"segment with large values", [&](std::ostream& out) { out << segment; }},
      {"application with blobs", [&](std::ostream& out) { out << app; }},
      {"invalid error", [&](std::ostream& out) { out << invalid; }},
      {"capnp error", [&](std::ostream& out) { out << capnp; }},
      {"utf8 error", [&](std::ostream& out) { out << utf8; }},
  };
  // The locale takes the facet pointer and manages its lifetime, so the raw new here is not
  // leaked.
  const std::locale grouped(std::locale::classic(), new GroupedDigits);
  // Each state alters one part of the stream: base, showbase, case, sign, width, fill, alignment,
  // float format, or locale. The last state alters all of them together.
  const std::vector<State> states = {
      {"hex", [](std::ostream& out) { out << std::hex; }},
      {"octal with showbase", [](std::ostream& out) { out << std::oct << std::showbase; }},
      {"hex, showbase, uppercase", [](std::ostream& out) { out << std::hex << std::showbase << std::uppercase; }},
      {"showpos", [](std::ostream& out) { out << std::showpos; }},
      {"width 12, fill *", [](std::ostream& out) { out << std::setw(12) << std::setfill('*'); }},
      {"width 12, left", [](std::ostream& out) { out << std::setw(12) << std::left; }},
      {"width 12, internal, showpos",
       [](std::ostream& out) { out << std::setw(12) << std::internal << std::showpos << std::setfill('0'); }},
      {"boolalpha, scientific, precision 3",
       [](std::ostream& out) { out << std::boolalpha << std::scientific << std::setprecision(3); }},
      {"locale grouping digits", [&](std::ostream& out) { out.imbue(grouped); }},
      {"everything at once",
       [&](std::ostream& out) {
         // The locale goes on first, and then the formatting flags, width and fill.
         out.imbue(grouped);
         out << std::hex << std::showbase << std::uppercase << std::showpos << std::setw(30) << std::setfill('#')
             << std::right;
       }},
  };
  // The fresh stream gives the reference bytes in the default state. Every tweaked stream must
  // then produce exactly those bytes.
  for (const Value& value : values) {
    std::ostringstream fresh;
    value.print(fresh);
    for (const State& state : states) {
      SCOPED_TRACE(std::string(value.name) + " on a stream with " + state.name);
      std::ostringstream out;
      // The state is recorded after the setter runs, so the checks below compare against the
      // caller's state, not against defaults.
      state.set(out);
      const auto flags = out.flags();
      const auto fill = out.fill();
      // Width is included in the check. A plain formatted insertion would reset a width set by
      // setw to zero, so the printer must leave it at 12.
      const auto width = out.width();
      const auto precision = out.precision();
      const std::locale locale = out.getloc();
      value.print(out);
      EXPECT_EQ(out.str(), fresh.str());
      // good() also shows that saving and restoring the state raised no error bits.
      EXPECT_TRUE(out.good());
      EXPECT_EQ(out.flags(), flags);
      EXPECT_EQ(out.fill(), fill);
      EXPECT_EQ(out.width(), width);
      EXPECT_EQ(out.precision(), precision);
      // Locales are compared with ==, which is true when one is a copy of the other, as getloc()
      // returns.
      EXPECT_TRUE(out.getloc() == locale);
    }
  }
}

// A sink that takes its first `room` characters and refuses the rest.
struct FullSink : std::streambuf {
  // The room counts the characters still accepted; it reaches zero once the sink is full.
  explicit FullSink(std::size_t room) : room(room) {}
  std::size_t room;
  // Every character accepted so far, in the order written.
  std::string taken;

  // Accepts at most the remaining room and reports how many it took. A count below n is a short
  // write, which the ostream turns into badbit.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::size_t count = std::min(static_cast<std::size_t>(n), room);
    taken.append(s, count);
    room -= count;
    return static_cast<std::streamsize>(count);
  }
  // With no put buffer set, single characters arrive here. This returns eof once the room is used
  // up, so even one-character writes are refused when the sink is full.
  int_type overflow(int_type c) override {
    const char one = traits_type::to_char_type(c);
    return xsputn(&one, 1) == 1 ? c : traits_type::eof();
  }
};

// A refusing sink shows in the stream's state, and a stream already failed
// is given nothing.
TEST(DebugText, SinkFailureReachesTheStream) {
  const Application app = rich_application();
  const std::string whole = text(app);
  // Three rooms: a refusal before the first character, one partway through, and one at only the
  // last character. The stream must turn bad in each.
  for (const std::size_t room : {std::size_t{0}, std::size_t{10}, whole.size() - 1}) {
    SCOPED_TRACE(room);
    FullSink sink(room);
    std::ostream out(&sink);
    out << app;
    EXPECT_TRUE(out.bad());
    // What the sink kept must be exactly the first room characters of the full text. The printer
    // writes in order and loses nothing before the refusal.
    EXPECT_EQ(sink.taken, whole.substr(0, room));
  }
  // This sink has room for the whole text, so an empty result can only come from the failbit set
  // below.
  FullSink sink(whole.size());
  std::ostream out(&sink);
  out.setstate(std::ios::failbit);
  // The stream is already failed, so the printer must write nothing at all.
  out << app;
  EXPECT_EQ(sink.taken, "");
}

// Each raw string is used as an EntryPoint name, and the quoted form it must print as is checked.
TEST(DebugText, TextEscaping) {
  struct Case {
    const char* name;
    std::string raw;
    std::string quoted;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"plain ASCII", "host call 7", R"("host call 7")"},
      {"double quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"backslash before quote", "\\\"", R"("\\\"")"},
      {"line feed, carriage return, tab", "\n\r\t", R"("\n\r\t")"},
      {"NUL inside the text", "a\0b"s, R"("a\0b")"},
      {"other C0 controls in lower-case hex", "\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
      {"bell and vertical tab are not named", "\a\v\f", R"("\u{7}\u{b}\u{c}")"},
      {"delete", "\x7f", R"("\u{7f}")"},
      {"C1 controls by their code points", "\xc2\x80\xc2\x85\xc2\x9f", R"("\u{80}\u{85}\u{9f}")"},
      {"printable ASCII punctuation stays", "'{}[]:,", R"("'{}[]:,")"},
      {"two- three- and four-byte UTF-8 pass through", "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\""},
      {"code points at the edges of each UTF-8 length pass through",
       "\xc2\xa0|\xdf\xbf|\xe0\xa0\x80|\xed\x9f\xbf|\xee\x80\x80|\xef\xbf\xbd|\xf0\x90\x80\x80|\xf4\x80\x80\x80",
       "\"\xc2\xa0|\xdf\xbf|\xe0\xa0\x80|\xed\x9f\xbf|\xee\x80\x80|\xef\xbf\xbd|\xf0\x90\x80\x80|\xf4\x80\x80\x80\""},
  };
  // The command is fixed at 1, so only the quoted name can differ from the expected text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(EntryPoint{.name = c.raw, .command = 1}),
              "EntryPoint { name: " + c.quoted + ", command: 1 }");
  }
}

// Each case pairs two applications with whether they must compare equal. The unequal cases differ
// in one field, in element order, or in which list holds a binding.
TEST(Equality, Cases) {
  struct Case {
    const char* name;
    Application left;
    Application right;
    bool equal;
  };
  const Application sample = sample_application();
  // Copies the sample and applies one change, so each case below differs from sample only where
  // its lambda says.
  auto with = [&](auto change) {
    Application app = sample;
    change(app);
    return app;
  };
  Application two_tiles = sample;
  // A second tile with a different physical_tile, so swapping the two yields a different order of
  // unequal elements.
  two_tiles.tiles.push_back(TileImage{.physical_tile = 1, .entry_point = 0x4c000});
  Application swapped = two_tiles;
  // The swapped copy holds the same tiles, so its case being unequal shows that tile order matters
  // to equality.
  std::swap(swapped.tiles[0], swapped.tiles[1]);
  // A baseline with one input, against which the dtype and output-instead-of-input cases are
  // compared.
  Application with_input = with([](Application& a) { a.inputs = {Binding{.name = "x", .dtype = "f32"}}; });

  // The third case requires tests::sample() and sample_application() to build equal applications.
  const std::vector<Case> cases = {
      {"default and default", Application{}, Application{}, true},
      {"sample and its copy", sample, Application(sample), true},
      {"the shared sample and the one built here", tests::sample(), sample, true},
      {"rich and its copy", rich_application(), rich_application(), true},
      {"blobs with the same digest, different bytes", sample,
       with([](Application& a) { a.blobs[0].bytes = {1, 2, 3, 5}; }), false},
      {"blobs with the same bytes, different digest", sample,
       with([](Application& a) { a.blobs[0].digest[0] ^= 1; }), false},
      {"digest differs in its last byte", sample, with([](Application& a) { a.blobs[0].digest[31] ^= 1; }),
       false},
      {"bytes one longer", sample, with([](Application& a) { a.blobs[0].bytes.push_back(0); }), false},
      {"two different tiles, swapped", two_tiles, swapped, false},
      {"command_address", sample, with([](Application& a) { a.tiles[0].command_address += 1; }), false},
      {"diagnostic_address", sample, with([](Application& a) { a.tiles[0].diagnostic_address += 1; }), false},
      {"segment flags", sample, with([](Application& a) { a.tiles[0].segments[0].flags = 4; }), false},
      {"a binding's dtype", with_input, with([](Application& a) { a.inputs = {Binding{.name = "x", .dtype = "f16"}}; }),
       false},
      {"same binding as an output instead of an input", with_input,
       with([](Application& a) { a.outputs = {Binding{.name = "x", .dtype = "f32"}}; }), false},
      {"host_exchange.startup_mark", sample, with([](Application& a) { a.host_exchange.startup_mark = 1; }),
       false},
      {"attach_order prefix", with([](Application& a) { a.host_exchange.attach_order = {1, 2}; }),
       with([](Application& a) { a.host_exchange.attach_order = {1}; }), false},
      {"entry point command", with([](Application& a) { a.entry_points = {{.name = "m", .command = 1}}; }),
       with([](Application& a) { a.entry_points = {{.name = "m", .command = 2}}; }), false},
      {"compiler_version", sample, with([](Application& a) { a.compiler_version = "0.1.1"; }), false},
  };
  // Each case is checked both ways round, and != is checked as well, so equality must be symmetric
  // and != must be its exact negation.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.left == c.right, c.equal);
    EXPECT_EQ(c.right == c.left, c.equal);
    EXPECT_EQ(c.left != c.right, !c.equal);
  }
}

// A copied segment must equal its original. Once appended to the same tile, both must print
// identically, separated by ", ".
TEST(SegmentCopy, EqualsOriginalAndPrintsTwice) {
  Application app = sample_application();
  // A value copy, so it stays valid even if push_back below reallocates the segments vector.
  const Segment duplicate = app.tiles[0].segments[0];
  EXPECT_EQ(duplicate, app.tiles[0].segments[0]);
  app.tiles[0].segments.push_back(duplicate);
  // Both elements are read from the vector after the push_back, not through an earlier reference
  // that the reallocation could leave dangling.
  EXPECT_EQ(app.tiles[0].segments[0], app.tiles[0].segments[1]);
  EXPECT_EQ(text(app.tiles[0]),
            std::string("TileImage { physical_tile: 0, entry_point: 311296, command_address: 311552, "
                        "diagnostic_address: 311808, segments: [") +
                sample_segment_text + ", " + sample_segment_text + "] }");
}

// Each PackageError is built from one payload kind. The test checks kind() and then reads the
// payload back through that kind's accessor, field by field.
TEST(PackageErrorKinds, EachKindHoldsItsPayloadWhole) {
  const PackageError capnp = CapnpError{.type = CapnpError::Type::Disconnected,
                                        .description = "premature EOF",
                                        .file = "src/kj/io.c++",
                                        .line = 4321};
  // ASSERT stops the test when the kind is wrong, before the capnp() accessor is used on an error
  // of another kind.
  ASSERT_EQ(capnp.kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(capnp.capnp().type, CapnpError::Type::Disconnected);
  EXPECT_EQ(capnp.capnp().description, "premature EOF");
  EXPECT_EQ(capnp.capnp().file, "src/kj/io.c++");
  EXPECT_EQ(capnp.capnp().line, 4321);

  const PackageError io = IoError{.message = "Unknown frame descriptor"};
  ASSERT_EQ(io.kind(), PackageError::Kind::Io);
  EXPECT_EQ(io.io().message, "Unknown frame descriptor");

  const PackageError utf8 = Utf8Error{.valid_up_to = 12345, .error_len = 3};
  ASSERT_EQ(utf8.kind(), PackageError::Kind::Utf8);
  EXPECT_EQ(utf8.utf8().valid_up_to, 12345u);
  EXPECT_EQ(utf8.utf8().error_len, std::optional<std::uint8_t>(3));
  // An absent error_len must stay absent, not turn into a zero length.
  const PackageError truncated = Utf8Error{.valid_up_to = 7, .error_len = std::nullopt};
  EXPECT_FALSE(truncated.utf8().error_len.has_value());

  const PackageError schema_enum = NotInSchema{.value = 65535};
  ASSERT_EQ(schema_enum.kind(), PackageError::Kind::SchemaEnum);
  EXPECT_EQ(schema_enum.schema_enum().value, 65535);

  const PackageError invalid = PackageError::invalid("duplicate physical tile 4294967295");
  ASSERT_EQ(invalid.kind(), PackageError::Kind::Invalid);
  EXPECT_EQ(invalid.message(), "duplicate physical tile 4294967295");

  // An error travels through std::expected unchanged.
  const std::expected<Bytes, PackageError> failed = std::unexpected(io);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().io().message, "Unknown frame descriptor");
}

// The lower layers' payloads are printed in a form of the library's choosing;
// what is fixed is the kind's name around it, one line, and that every field
// of the payload shows: changing any one field changes the text.
TEST(PackageErrorText, LowerLayerKindsShowTheWholePayload) {
  // Each case gives an error, the text it must start with, and the substrings that must appear in
  // its text.
  struct Case {
    const char* name;
    PackageError error;
    std::string prefix;
    std::vector<std::string> contains;
  };
  const CapnpError capnp{.type = CapnpError::Type::Disconnected,
                         .description = "premature EOF",
                         .file = "src/kj/io.c++",
                         .line = 4321};
  // Copies the base capnp payload and changes one field, so each variant below differs from the
  // base in that field alone.
  auto capnp_with = [&](auto change) {
    CapnpError copy = capnp;
    change(copy);
    return PackageError(copy);
  };
  // Each variant lists only the value it changed. The uniqueness check in the loop is what shows
  // the changed field reaches the text.
  const std::vector<Case> cases = {
      {"capnp", capnp, "Capnp(", {"Disconnected", "premature EOF", "src/kj/io.c++", "4321"}},
      {"capnp, other type", capnp_with([](CapnpError& e) { e.type = CapnpError::Type::Overloaded; }), "Capnp(",
       {"Overloaded"}},
      {"capnp, other description", capnp_with([](CapnpError& e) { e.description = "too many segments"; }),
       "Capnp(", {"too many segments"}},
      {"capnp, other file", capnp_with([](CapnpError& e) { e.file = "serialize.c++"; }), "Capnp(",
       {"serialize.c++"}},
      {"capnp, other line", capnp_with([](CapnpError& e) { e.line = 99; }), "Capnp(", {"99"}},
      {"capnp, description with a line break",
       capnp_with([](CapnpError& e) { e.description = "first\nsecond"; }), "Capnp(", {"first", "second"}},
      {"io", IoError{.message = "Unknown frame descriptor"}, "Io(", {"Unknown frame descriptor"}},
      {"io, other message", IoError{.message = "Destination buffer is too small"}, "Io(",
       {"Destination buffer is too small"}},
      {"utf8", Utf8Error{.valid_up_to = 12345, .error_len = 3}, "Utf8(", {"12345", "3"}},
      {"utf8, other length", Utf8Error{.valid_up_to = 12345, .error_len = 2}, "Utf8(", {"12345", "2"}},
      {"utf8, text ends inside a sequence", Utf8Error{.valid_up_to = 12345, .error_len = std::nullopt}, "Utf8(",
       {"12345"}},
      {"utf8, other position", Utf8Error{.valid_up_to = 678, .error_len = 3}, "Utf8(", {"678"}},
      {"schema enum", NotInSchema{.value = 65535}, "SchemaEnum(", {"65535"}},
      {"schema enum, other value", NotInSchema{.value = 2}, "SchemaEnum(", {"2"}},
  };
  // Holds every text seen so far. No two cases have the same payload, so no two texts may be
  // equal.
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string form = text(c.error);
    EXPECT_TRUE(form.starts_with(c.prefix)) << form;
    EXPECT_TRUE(form.ends_with(")")) << form;
    // Even the description with a line break must render on one line, while both of its halves
    // still show.
    EXPECT_EQ(form.find('\n'), std::string::npos) << form;
    for (const std::string& part : c.contains) EXPECT_NE(form.find(part), std::string::npos) << form;
    // insert returns false for a text already seen, meaning two different payloads printed alike.
    EXPECT_TRUE(seen.insert(form).second) << "two payloads print alike: " << form;
  }
}

}  // namespace
}  // namespace quarn::package
