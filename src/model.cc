// The debug text form of the records and of PackageError: one line,
// `Type { field: value, ... }`, unsigned integers in decimal, texts quoted and
// escaped, lists (digests and byte vectors included) in square brackets.
#include <quarn/package.h>

#include <array>
#include <ostream>

namespace quarn::package {

namespace {

void write_value(std::ostream& out, std::uint64_t value) { out << value; }
void write_value(std::ostream& out, std::uint32_t value) { out << value; }
void write_value(std::ostream& out, std::uint8_t value) { out << static_cast<unsigned>(value); }

void write_hex_escape(std::ostream& out, std::string_view prefix, std::uint32_t value) {
  static constexpr std::array<char, 16> digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  char buffer[8];
  int length = 0;
  do {
    buffer[length++] = digits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  out << prefix;
  while (length > 0) out << buffer[--length];
  out << '}';
}

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 if none,
// with its code point.
std::size_t decode_utf8(std::string_view text, std::uint32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  std::uint32_t min = 0;
  if (lead < 0x80) return code_point = lead, 1;
  if (lead >= 0xc2 && lead <= 0xdf) length = 2, min = 0x80, code_point = lead & 0x1f;
  else if (lead >= 0xe0 && lead <= 0xef) length = 3, min = 0x800, code_point = lead & 0x0f;
  else if (lead >= 0xf0 && lead <= 0xf4) length = 4, min = 0x10000, code_point = lead & 0x07;
  else return 0;
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code_point = code_point << 6 | (byte(i) & 0x3f);
  }
  if (code_point < min || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) return 0;
  return length;
}

// A text between double quotes. Quote and backslash are escaped, as are line
// feed, carriage return, tab and NUL by their letters, other control
// characters as \u{hex}, and bytes that are not UTF-8 (which a caller may put
// into a text field) as \x{hex}.
void write_value(std::ostream& out, std::string_view text) {
  out << '"';
  while (!text.empty()) {
    std::uint32_t code_point = 0;
    const std::size_t length = decode_utf8(text, code_point);
    if (length == 0) {
      write_hex_escape(out, "\\x{", static_cast<std::uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (code_point) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case '\n': out << "\\n"; break;
      case '\r': out << "\\r"; break;
      case '\t': out << "\\t"; break;
      case '\0': out << "\\0"; break;
      default:
        if (code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f)) {
          write_hex_escape(out, "\\u{", code_point);
        } else {
          out << text.substr(0, length);
        }
    }
    text.remove_prefix(length);
  }
  out << '"';
}
void write_value(std::ostream& out, const std::string& text) { write_value(out, std::string_view(text)); }

template <typename Record>
  requires requires(std::ostream& out, const Record& record) { out << record; }
void write_value(std::ostream& out, const Record& record) {
  out << record;
}

template <typename Range>
  requires requires(const Range& range) { range.begin(); range.end(); }
void write_list(std::ostream& out, const Range& elements) {
  out << '[';
  bool first = true;
  for (const auto& element : elements) {
    if (!first) out << ", ";
    first = false;
    write_value(out, element);
  }
  out << ']';
}
template <typename T>
void write_value(std::ostream& out, const std::vector<T>& list) { write_list(out, list); }
void write_value(std::ostream& out, const Digest& digest) { write_list(out, digest); }

// Writes `Type { a: 1, b: 2 }` from a type name and name/value pairs.
template <typename... Values>
std::ostream& write_record(std::ostream& out, std::string_view type, const Values&... fields) {
  out << type << " {";
  bool first = true;
  const auto write_field = [&](const auto& field) {
    out << (first ? " " : ", ") << field.first << ": ";
    first = false;
    write_value(out, field.second);
  };
  (write_field(fields), ...);
  return out << " }";
}

template <typename T>
std::pair<std::string_view, const T&> field(std::string_view name, const T& value) {
  return {name, value};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Blob& v) {
  return write_record(out, "Blob", field("digest", v.digest), field("bytes", v.bytes));
}

std::ostream& operator<<(std::ostream& out, const Segment& v) {
  return write_record(out, "Segment", field("address", v.address), field("memory_size", v.memory_size),
                      field("blob", v.blob), field("blob_offset", v.blob_offset),
                      field("file_size", v.file_size), field("flags", v.flags));
}

std::ostream& operator<<(std::ostream& out, const TileImage& v) {
  return write_record(out, "TileImage", field("physical_tile", v.physical_tile),
                      field("entry_point", v.entry_point), field("command_address", v.command_address),
                      field("diagnostic_address", v.diagnostic_address), field("segments", v.segments));
}

std::ostream& operator<<(std::ostream& out, const RegionSlice& v) {
  return write_record(out, "RegionSlice", field("tile", v.tile), field("tile_address", v.tile_address),
                      field("file_offset", v.file_offset), field("size", v.size));
}

std::ostream& operator<<(std::ostream& out, const Binding& v) {
  return write_record(out, "Binding", field("name", v.name), field("dtype", v.dtype), field("shape", v.shape),
                      field("slices", v.slices));
}

std::ostream& operator<<(std::ostream& out, const HostPage& v) {
  return write_record(out, "HostPage", field("index", v.index), field("size", v.size));
}

std::ostream& operator<<(std::ostream& out, const HostSlice& v) {
  return write_record(out, "HostSlice", field("page", v.page), field("page_offset", v.page_offset),
                      field("file_offset", v.file_offset), field("size", v.size));
}

std::ostream& operator<<(std::ostream& out, const HostCall& v) {
  return write_record(out, "HostCall", field("name", v.name), field("command", v.command),
                      field("phases", v.phases), field("inputs", v.inputs), field("outputs", v.outputs));
}

std::ostream& operator<<(std::ostream& out, const HostExchange& v) {
  return write_record(out, "HostExchange", field("startup_mark", v.startup_mark),
                      field("command_page", v.command_page), field("command_offset", v.command_offset),
                      field("pages", v.pages), field("attach_order", v.attach_order), field("calls", v.calls));
}

std::ostream& operator<<(std::ostream& out, const EntryPoint& v) {
  return write_record(out, "EntryPoint", field("name", v.name), field("command", v.command));
}

std::ostream& operator<<(std::ostream& out, const Application& v) {
  return write_record(out, "Application", field("compiler_version", v.compiler_version), field("blobs", v.blobs),
                      field("tiles", v.tiles), field("inputs", v.inputs), field("outputs", v.outputs),
                      field("weights", v.weights), field("host_exchange", v.host_exchange),
                      field("entry_points", v.entry_points));
}

namespace {

std::string_view type_name(CapnpError::Type type) {
  switch (type) {
    case CapnpError::Type::Failed: return "Failed";
    case CapnpError::Type::Overloaded: return "Overloaded";
    case CapnpError::Type::Disconnected: return "Disconnected";
    case CapnpError::Type::Unimplemented: return "Unimplemented";
  }
  return "Unknown";
}

// An identifier-like value written bare, not quoted.
struct Bare {
  std::string_view text;
};
void write_value(std::ostream& out, Bare bare) { out << bare.text; }

}  // namespace

std::ostream& operator<<(std::ostream& out, const CapnpError& v) {
  return write_record(out, "CapnpError", field("type", Bare{type_name(v.type)}),
                      field("description", v.description), field("file", v.file),
                      field("line", static_cast<std::uint64_t>(v.line < 0 ? 0 : v.line)));
}

std::ostream& operator<<(std::ostream& out, const IoError& v) {
  return write_record(out, "IoError", field("message", v.message));
}

std::ostream& operator<<(std::ostream& out, const Utf8Error& v) {
  const Bare none{"none"};
  if (v.error_len) {
    return write_record(out, "Utf8Error", field("valid_up_to", static_cast<std::uint64_t>(v.valid_up_to)),
                        field("error_len", *v.error_len));
  }
  return write_record(out, "Utf8Error", field("valid_up_to", static_cast<std::uint64_t>(v.valid_up_to)),
                      field("error_len", none));
}

std::ostream& operator<<(std::ostream& out, const NotInSchema& v) {
  return write_record(out, "NotInSchema", field("value", static_cast<std::uint32_t>(v.value)));
}

std::ostream& operator<<(std::ostream& out, const PackageError& v) {
  switch (v.kind()) {
    case PackageError::Kind::Capnp: return out << "Capnp(" << v.capnp() << ')';
    case PackageError::Kind::Io: return out << "Io(" << v.io() << ')';
    case PackageError::Kind::Utf8: return out << "Utf8(" << v.utf8() << ')';
    case PackageError::Kind::SchemaEnum: return out << "SchemaEnum(" << v.schema_enum() << ')';
    case PackageError::Kind::Invalid:
      out << "Invalid(";
      write_value(out, v.message());
      return out << ')';
  }
  return out;
}

}  // namespace quarn::package
