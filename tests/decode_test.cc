// A written package as the official Cap'n Proto tool sees it: `capnp decode`
// over the schema file prints the fields a writer put there.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/package_fixture.h"
#include "support/records.h"

namespace quarn::package {
namespace {

// The text that `capnp decode` prints for `package` on its stdin.
std::string official_decode(const Bytes& package) {
  // mkstemp replaces the XXXXXX in place, so path has to be a mutable string. Its descriptor is
  // closed and the file is reopened through ofstream.
  std::string path = (std::filesystem::temp_directory_path() / "quarn-decode-XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  // The temporary ofstream is flushed and closed at the end of this statement, before capnp reads
  // the file.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));

  // capnp decodes stdin, redirected from the file by the shell, as an Application root of the
  // schema. -I names the directory used for the schema's imports.
  const std::string command = std::string(QUARN_CAPNP_EXE) + " decode -I" + QUARN_CAPNP_IMPORT_DIR + " " +
                              QUARN_SCHEMA_FILE + " Application < " + path;
  std::FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe != nullptr) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    // pclose returns the shell's wait status, which must show a normal exit with code 0.
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  }
  // The file is removed even when the command failed; the expectations above have already recorded
  // that failure.
  std::remove(path.c_str());
  return out;
}

// The decoded text with its line breaks and indentation folded: single
// spaces, none just inside parentheses or brackets.
std::string folded(const std::string& text) {
  // For example, "(\n  a = 1,\n  b = [ 2 ] )" folds to "(a = 1, b = [2])": whitespace is skipped
  // at the start and after a space, '(' or '[', and a space just before ')' or ']' is removed.
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ' || out.back() == '(' || out.back() == '[')) continue;
    if ((c == ')' || c == ']') && !out.empty() && out.back() == ' ') out.pop_back();
    out.push_back(space ? ' ' : c);
  }
  return out;
}

TEST(OfficialDecode, PrintsTheFieldsOfARichPackage) {
  // Each fragment only has to appear somewhere in the folded text, so fields between fragments do
  // not matter. The escapes in the fragments are how capnp prints quotes and NUL bytes inside
  // text.
  const std::string decoded = folded(official_decode(package_fixture::written(package_fixture::rich_application())));
  for (const char* expected : {
           "(schemaVersion = 1, compilerVersion = \"quarnc \\\"2.0\\\"\\000nightly\", target = \"quarn21\", "
           "tileMemoryBase = 311296, tileMemorySize = 638976, blobs = [",
           "uncompressedSize = 4096, codec = zstd, data = \"(\\265/\\375",
           "uncompressedSize = 0, codec = raw, data = \"\")",
           "(address = 315392, memorySize = 8192, blobIndex = 1, blobOffset = 0, fileSize = 4096, flags = 1)",
           "commandAddress = 4294967295, diagnosticAddress = 4294967295)",
           "(physicalTile = 4294967295, entryPoint = 4294967295, segments = [], commandAddress = 0",
           "inputs = [(name = \"image \\\"rgb\\\"\\000in\", dtype = \"f32\", shape = [1, 4294967295, 0], "
           "slices = [(tile = 7, tileAddress = 311296, fileOffset = 0, size = 64), (tile = 4294967295, "
           "tileAddress = 4294967295, fileOffset = 18446744073709551615, size = 18446744073709551615)]), "
           "(name = \"\", dtype = \"\", shape = [], slices = []), (name = \"image",
           "outputs = [(name = \"labels\", dtype = \"i8\", shape = [16], "
           "slices = [(tile = 3, tileAddress = 311296, fileOffset = 16, size = 16)])]",
           "hostExchange = (startupMark = 4294967295, commandPage = 2, commandOffset = 18446744073709551615, "
           "pages = [(index = 0, size = 4096), (index = 1, size = 18446744073709551615), (index = 0, size = 0)], "
           "attachOrder = [2, 0, 1, 4294967295], calls = [(name = \"run\", command = 1, phases = 2, "
           "inputs = [(page = 0, pageOffset = 0, fileOffset = 0, size = 64)], "
           "outputs = [(page = 1, pageOffset = 64, fileOffset = 64, size = 18446744073709551615)]), "
           "(name = \"\", command = 0, phases = 0, inputs = [], outputs = []), (name = \"run\"",
           "entryPoints = [(name = \"main\", command = 7), (name = \"\\\"quoted\\\"\\000tail\", "
           "command = 4294967295), (name = \"\", command = 0)], buildDigest = ",
       }) {
    EXPECT_NE(decoded.find(expected), std::string::npos) << "missing: " << expected;
  }
  // The whole decoded text is printed once, and only when some fragment was missing.
  if (HasFailure()) ADD_FAILURE() << "decoded: " << decoded;
}

TEST(OfficialDecode, ReadsEveryMessageSegmentOfAPackage) {
  Application app = package_fixture::rich_application();
  // An incompressible 10,000-byte blob is expected to appear with the raw codec. The entry point
  // written after it must still decode.
  app.blobs.push_back(test_records::blob_of(package_fixture::incompressible(10'000)));
  const std::string decoded = folded(official_decode(package_fixture::written(app)));
  EXPECT_NE(decoded.find("uncompressedSize = 10000, codec = raw"), std::string::npos);
  EXPECT_NE(decoded.find("(name = \"main\", command = 7)"), std::string::npos);
}

}  // namespace
}  // namespace quarn::package
