// Bindings and the host exchange in the package, both ways: the words they
// take and what the official classes see in a written package; what absent
// pointers, short structs and lists of other element sizes read as; and which
// fault wins when several meet inside these lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sample.h"
#include "support/package_fixture.h"

namespace quarn::package {
namespace {

using package_fixture::as_text;
using package_fixture::Change;
using package_fixture::Crafted;
using package_fixture::Edit;
using package_fixture::Official;
using package_fixture::point_at_struct;
using package_fixture::pointer_field;
using package_fixture::rich_application;
using package_fixture::written;
namespace schema = package_fixture::schema;

// Used where a 64-bit element's low half must read back unchanged as a 32-bit value.
constexpr std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();

// --- writing ---------------------------------------------------------------

TEST(EncodingWrite, EachRecordTakesItsWords) {
  // words is how many 8-byte words the change adds to the written sample.
  struct Case {
    std::string name;
    std::function<void(Application&)> change;
    std::size_t words;  // added to the sample's 49
  };
  const std::vector<Case> cases = {
      // The element (4 pointers), a one-word text each for name and dtype,
      // no word for the empty shape, a tag word for the empty slice list.
      {"an empty input", [](Application& a) { a.inputs.emplace_back(); }, 7},
      {"an empty weight", [](Application& a) { a.weights.emplace_back(); }, 7},
      {"an input with a shape of 3 and 2 slices",
       [](Application& a) {
         // 4 element pointers, 1 word each for the texts "in" and "f32", 2 words for three 32-bit
         // shape values (12 bytes padded to 16), 1 tag word for the slice list and 3 words per
         // slice: 15 in all.
         a.inputs.push_back({.name = "in", .dtype = "f32", .shape = {1, 2, 3}, .slices = {{}, {}}});
       },
       4 + 1 + 1 + 2 + 1 + 2 * 3},
      {"a name of 8 bytes needs a second word for its NUL",
       [](Application& a) { a.outputs.push_back({.name = "12345678"}); }, 4 + 2 + 1 + 1},
      {"a host page", [](Application& a) { a.host_exchange.pages.emplace_back(); }, 2},
      {"3 attach order values",
       [](Application& a) {
         // Three 32-bit values take 12 bytes, which round up to 2 words.
         a.host_exchange.attach_order = {1, 2, 3};
       },
       2},
      // The element (1 data word, 3 pointers), a one-word name, two tag words.
      {"an empty host call", [](Application& a) { a.host_exchange.calls.emplace_back(); }, 7},
      {"a host call with one input and one output slice",
       [](Application& a) { a.host_exchange.calls.push_back({.name = "run", .inputs = {{}}, .outputs = {{}}}); },
       4 + 1 + (1 + 4) + (1 + 4)},
      {"an empty entry point", [](Application& a) { a.entry_points.emplace_back(); }, 3},
  };
  // Each case below compares its size with this sample package, so its words count is the entire
  // difference.
  const std::size_t sample_bytes = written(tests::sample()).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = tests::sample();
    c.change(app);
    // The change must add exactly 8 bytes per counted word and nothing else.
    EXPECT_EQ(written(app).size(), sample_bytes + 8 * c.words);
  }
}

// The writer emits empty texts and lists as present pointers rather than null ones, so every has*
// call is true while every size is 0.
TEST(EncodingWrite, EmptyTextsAndListsArePresent) {
  Application app = tests::sample();
  app.inputs.emplace_back();
  app.host_exchange.calls.emplace_back();
  Official official(written(app));

  const auto binding = official.root().getInputs()[0];
  EXPECT_TRUE(binding.hasName() && binding.hasDtype() && binding.hasShape() && binding.hasSlices());
  EXPECT_EQ(
      binding.getName().size() + binding.getDtype().size() + binding.getShape().size() + binding.getSlices().size(),
      0u);

  const auto host = official.root().getHostExchange();
  EXPECT_TRUE(host.hasPages() && host.hasAttachOrder() && host.hasCalls());
  EXPECT_EQ(host.getPages().size() + host.getAttachOrder().size(), 0u);
  const auto call = host.getCalls()[0];
  EXPECT_TRUE(call.hasName() && call.hasInputs() && call.hasOutputs());
  EXPECT_EQ(call.getName().size() + call.getInputs().size() + call.getOutputs().size(), 0u);
}

// The model records as the official classes read them from a package.
std::string text_of(capnp::Text::Reader text) { return std::string(text.cStr(), text.size()); }

std::vector<Binding> official_bindings(capnp::List<schema::Binding>::Reader list) {
  std::vector<Binding> out;
  for (auto binding : list) {
    // text_of copies size() bytes instead of stopping at the first NUL, so names holding embedded
    // NULs, as in the rich application, compare equal to the model.
    Binding& record =
        out.emplace_back(Binding{.name = text_of(binding.getName()), .dtype = text_of(binding.getDtype())});
    for (std::uint32_t value : binding.getShape()) record.shape.push_back(value);
    for (auto slice : binding.getSlices()) {
      record.slices.push_back({.tile = slice.getTile(),
                               .tile_address = slice.getTileAddress(),
                               .file_offset = slice.getFileOffset(),
                               .size = slice.getSize()});
    }
  }
  return out;
}

std::vector<HostSlice> official_slices(capnp::List<schema::HostSlice>::Reader list) {
  std::vector<HostSlice> out;
  for (auto slice : list) {
    out.push_back({.page = slice.getPage(),
                   .page_offset = slice.getPageOffset(),
                   .file_offset = slice.getFileOffset(),
                   .size = slice.getSize()});
  }
  return out;
}

// Builds the model record field by field from the generated readers, so the comparison below does
// not depend on the library's own reader.
HostExchange official_host_exchange(schema::HostExchange::Reader host) {
  HostExchange out{.startup_mark = host.getStartupMark(),
                   .command_page = host.getCommandPage(),
                   .command_offset = host.getCommandOffset()};
  for (auto page : host.getPages()) out.pages.push_back({.index = page.getIndex(), .size = page.getSize()});
  for (std::uint32_t value : host.getAttachOrder()) out.attach_order.push_back(value);
  for (auto call : host.getCalls()) {
    out.calls.push_back({.name = text_of(call.getName()),
                         .command = call.getCommand(),
                         .phases = call.getPhases(),
                         .inputs = official_slices(call.getInputs()),
                         .outputs = official_slices(call.getOutputs())});
  }
  return out;
}

TEST(EncodingWrite, OfficialClassesReadEveryValueInOrder) {
  const Application app = rich_application();
  Official official(written(app));
  const auto root = official.root();
  // Vector equality checks every value and its order, against the writer's input.
  EXPECT_EQ(official_bindings(root.getInputs()), app.inputs);
  EXPECT_EQ(official_bindings(root.getOutputs()), app.outputs);
  EXPECT_EQ(official_bindings(root.getWeights()), app.weights);
  EXPECT_EQ(official_host_exchange(root.getHostExchange()), app.host_exchange);
}

// --- reading what is absent, short or of another element size ---------------

TEST(EncodingRead, AbsentPointersReadAsEmpty) {
  const auto call = [](Crafted& p, unsigned i) { return p.root().getHostExchange().getCalls()[i]; };
  // Each edit disowns pointers in the written package, leaving them null, and pairs that with the
  // model in which the same fields are empty.
  const std::vector<Edit> edits = {
      {"null inputs", [](Crafted& p) { p.root().disownInputs(); }, [](Application& a) { a.inputs.clear(); }},
      {"null outputs", [](Crafted& p) { p.root().disownOutputs(); }, [](Application& a) { a.outputs.clear(); }},
      {"null weights", [](Crafted& p) { p.root().disownWeights(); }, [](Application& a) { a.weights.clear(); }},
      {"null binding texts and lists",
       [](Crafted& p) {
         auto binding = p.root().getInputs()[0];
         binding.disownName();
         binding.disownDtype();
         binding.disownShape();
         binding.disownSlices();
       },
       [](Application& a) { a.inputs[0] = Binding{}; }},
      {"null host exchange", [](Crafted& p) { p.root().disownHostExchange(); },
       [](Application& a) { a.host_exchange = HostExchange{}; }},
      {"null host lists",
       [](Crafted& p) {
         auto host = p.root().getHostExchange();
         host.disownPages();
         host.disownAttachOrder();
         host.disownCalls();
       },
       [](Application& a) {
         a.host_exchange.pages.clear();
         a.host_exchange.attach_order.clear();
         a.host_exchange.calls.clear();
       }},
      {"null call name and slices",
       [&](Crafted& p) {
         call(p, 0).disownName();
         call(p, 0).disownInputs();
         call(p, 0).disownOutputs();
       },
       [](Application& a) {
         a.host_exchange.calls[0].name.clear();
         a.host_exchange.calls[0].inputs.clear();
         a.host_exchange.calls[0].outputs.clear();
       }},
  };
  package_fixture::expect_reads_as_edited(rich_application(), edits);
}

TEST(EncodingRead, ShortStructsAndOtherElementSizes) {
  const std::vector<Edit> edits = {
      {"shape of 64-bit values: their low halves",
       [](Crafted& p) {
         // 0x1'0000'0005 reads as its low half, 5; max32 has no high bits and reads as itself.
         pointer_field(p.root().getOutputs()[0], 2).setAs<capnp::List<std::uint64_t>>({0x1'0000'0005, max32});
       },
       [](Application& a) {
         a.outputs[0].shape = {5, max32};
       }},
      {"shape of one-word structs: their first 4 bytes",
       [](Crafted& p) {
         // Two elements, each with one data word and one pointer. The shape value is the first 4
         // bytes of each word, so the byte at offset 4 of the second element is not read: {9, 0}.
         auto shape = pointer_field(p.root().getOutputs()[0], 2).initAsListOfAnyStruct(1, 1, 2);
         shape[0].getDataSection()[0] = 9;
         shape[1].getDataSection()[4] = 1;  // beyond the first 4 bytes
       },
       [](Application& a) {
         a.outputs[0].shape = {9, 0};
       }},
      {"slices of 64-bit values: tile and tile address",
       [](Crafted& p) {
         // The low half, 1, reads as tile and the high half, 2, as tile_address, as the expected
         // record shows. The other fields are beyond the word and read as 0.
         pointer_field(p.root().getOutputs()[0], 3).setAs<capnp::List<std::uint64_t>>({0x0000'0002'0000'0001});
       },
       [](Application& a) { a.outputs[0].slices = {{.tile = 1, .tile_address = 2}}; }},
      {"slices of bytes: every field beyond the data",
       [](Crafted& p) {
         // A byte element holds no slice field, so two elements read as two default slices.
         pointer_field(p.root().getOutputs()[0], 3).setAs<capnp::List<std::uint8_t>>({5, 6});
       },
       [](Application& a) {
         a.outputs[0].slices = {{}, {}};
       }},
      {"region slice of one data word",
       [](Crafted& p) {
         // One data word, no pointers, one element: bytes 0 and 4 give tile 3 and tile_address 4,
         // and the fields past the word read as 0.
         auto slices = pointer_field(p.root().getOutputs()[0], 3).initAsListOfAnyStruct(1, 0, 1);
         slices[0].getDataSection()[0] = 3;
         slices[0].getDataSection()[4] = 4;
       },
       [](Application& a) { a.outputs[0].slices = {{.tile = 3, .tile_address = 4}}; }},
      {"binding with two pointers",
       [](Crafted& p) {
         // Root pointer 5 becomes a list of two-pointer structs. Name and dtype are read from
         // them; the shape and slices lie past the struct and read as empty.
         auto bindings = pointer_field(p.root(), 5).initAsListOfAnyStruct(0, 2, 1);
         bindings[0].getPointerSection()[0].setAs<capnp::Text>("short");
         bindings[0].getPointerSection()[1].setAs<capnp::Text>("u8");
       },
       [](Application& a) { a.outputs = {Binding{.name = "short", .dtype = "u8"}}; }},
      {"host exchange of one data word",
       [](Crafted& p) {
         // One data word and three pointers: bytes 0 and 4 give startup_mark 1 and command_page 2.
         // command_offset lies past the word and reads as 0, and the null list pointers read as
         // empty.
         auto host = pointer_field(p.root(), 7).initAsAnyStruct(1, 3);
         host.getDataSection()[0] = 1;
         host.getDataSection()[4] = 2;
       },
       [](Application& a) { a.host_exchange = HostExchange{.startup_mark = 1, .command_page = 2}; }},
      {"host page of one data word",
       [](Crafted& p) {
         auto pages = pointer_field(p.root().getHostExchange(), 0).initAsListOfAnyStruct(1, 0, 1);
         pages[0].getDataSection()[0] = 6;
       },
       [](Application& a) { a.host_exchange.pages = {{.index = 6}}; }},
      {"attach order of 64-bit values",
       [](Crafted& p) {
         // The element is 64 bits wide, but only its low half, 7, is read.
         pointer_field(p.root().getHostExchange(), 1).setAs<capnp::List<std::uint64_t>>({0xffff'0000'0000'0007});
       },
       [](Application& a) { a.host_exchange.attach_order = {7}; }},
      {"host call of one pointer",
       [](Crafted& p) {
         // Command comes from byte 0 and the name from the only pointer. phases, inputs and
         // outputs lie past the struct and read as defaults.
         auto calls = pointer_field(p.root().getHostExchange(), 2).initAsListOfAnyStruct(1, 1, 1);
         calls[0].getDataSection()[0] = 8;
         calls[0].getPointerSection()[0].setAs<capnp::Text>("go");
       },
       [](Application& a) { a.host_exchange.calls = {HostCall{.name = "go", .command = 8}}; }},
      {"host slice of one data word: its page only, the padding after it ignored",
       [](Crafted& p) {
         auto slices = pointer_field(p.root().getHostExchange().getCalls()[0], 1).initAsListOfAnyStruct(1, 0, 1);
         slices[0].getDataSection()[0] = 3;
         slices[0].getDataSection()[7] = 0xde;
       },
       [](Application& a) { a.host_exchange.calls[0].inputs = {{.page = 3}}; }},
  };
  package_fixture::expect_reads_as_edited(rich_application(), edits);
}

// --- faults ----------------------------------------------------------------

TEST(EncodingRead, FirstFaultInReadingOrderWins) {
  const auto input = [](Crafted& p, unsigned i) { return p.root().getInputs()[i]; };
  const auto call = [](Crafted& p, unsigned i) { return p.root().getHostExchange().getCalls()[i]; };
  const std::string not_utf8 = "\xff";
  // In the Utf8 outcomes the first number equals the valid bytes before the bad one: 0 for "\xff",
  // 1 for "x\xff", 2 for "ok\xff". A sequence cut short at the end, as in "ru\xe2\x82", gives none
  // as the second value.
  const std::vector<Change> changes = {
      {"inputs a struct", [](Crafted& p) { point_at_struct(pointer_field(p.root(), 4)); }, "Capnp"},
      {"shape of 16-bit values",
       [](Crafted& p) {
         pointer_field(p.root().getInputs()[0], 2).setAs<capnp::List<std::uint16_t>>({1, 2});
       },
       "Capnp"},
      {"shape of bits", [](Crafted& p) { pointer_field(p.root().getInputs()[0], 2).setAs<capnp::List<bool>>({true}); },
       "Capnp"},
      {"slices of bits", [](Crafted& p) { pointer_field(p.root().getInputs()[0], 3).setAs<capnp::List<bool>>({true}); },
       "Capnp"},
      {"name not UTF-8 before a malformed dtype",
       [&](Crafted& p) {
         // The name is read before the dtype, so its UTF-8 fault wins over the malformed dtype
         // pointer.
         input(p, 0).setName(as_text(not_utf8));
         point_at_struct(pointer_field(input(p, 0), 1));
       },
       "Utf8: 0 1"},
      {"malformed name before a dtype not UTF-8",
       [&](Crafted& p) {
         point_at_struct(pointer_field(input(p, 0), 0));
         input(p, 0).setDtype(as_text(not_utf8));
       },
       "Capnp"},
      {"the earlier of two bad bindings",
       [&](Crafted& p) {
         // Input 1's dtype comes before input 2's name in reading order, so its fault wins: 2
         // valid bytes, then one bad byte.
         input(p, 1).setDtype(as_text("ok\xff"));
         point_at_struct(pointer_field(input(p, 2), 0));
       },
       "Utf8: 2 1"},
      {"inputs before outputs",
       [&](Crafted& p) {
         // Input 0's malformed slices pointer comes before every output, so the output name's
         // UTF-8 fault is never reached.
         point_at_struct(pointer_field(input(p, 0), 3));
         p.root().getOutputs()[0].setName(as_text(not_utf8));
       },
       "Capnp"},
      {"outputs before weights",
       [](Crafted& p) {
         p.root().getOutputs()[0].setName(as_text("x\xff"));
         point_at_struct(pointer_field(p.root(), 6));
       },
       "Utf8: 1 1"},
      {"bindings before the host exchange",
       [&](Crafted& p) {
         p.root().getWeights()[0].setDtype(as_text(not_utf8));
         // The weights are read before the host exchange, so the weight dtype's fault wins over
         // the host exchange turned into a list.
         pointer_field(p.root(), 7).setAs<capnp::List<std::uint64_t>>({1});
       },
       "Utf8: 0 1"},
      {"host exchange a list", [](Crafted& p) { pointer_field(p.root(), 7).setAs<capnp::List<std::uint64_t>>({1}); },
       "Capnp"},
      {"pages of bits",
       [](Crafted& p) { pointer_field(p.root().getHostExchange(), 0).setAs<capnp::List<bool>>({true}); }, "Capnp"},
      {"attach order before a call name",
       [&](Crafted& p) {
         // Attach order is host-exchange pointer 1 and calls are pointer 2, so the attach-order
         // fault wins.
         point_at_struct(pointer_field(p.root().getHostExchange(), 1));
         call(p, 0).setName(as_text(not_utf8));
       },
       "Capnp"},
      {"a call's name before a later call's inputs",
       [&](Crafted& p) {
         // The first call's incomplete name comes before the second call's inputs, so it decides
         // the outcome.
         call(p, 0).setName(as_text("ru\xe2\x82"));
         point_at_struct(pointer_field(call(p, 1), 1));
       },
       "Utf8: 2 none"},
      {"a call's outputs before a later call's name",
       [&](Crafted& p) {
         point_at_struct(pointer_field(call(p, 0), 2));
         call(p, 1).setName(as_text(not_utf8));
       },
       "Capnp"},
      {"host exchange before the build digest",
       [](Crafted& p) {
         point_at_struct(pointer_field(p.root().getHostExchange(), 2));
         p.root().disownBuildDigest();
       },
       "Capnp"},
      {"bindings before validation",
       [&](Crafted& p) {
         // Along with a segment address of 0, the expected outcome is the UTF-8 fault in input 0's
         // dtype. Bindings are reported before any validation result.
         p.root().getTiles()[0].getSegments()[0].setAddress(0);
         p.root().getInputs()[0].setDtype(as_text(not_utf8));
       },
       "Utf8: 0 1"},
  };
  package_fixture::expect_read_outcomes(rich_application(), changes);
}

}  // namespace
}  // namespace quarn::package
