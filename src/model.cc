// The debug text form of the records and of PackageError: one line,
// `Type { field: value, ... }`, unsigned integers in decimal, texts quoted and
// escaped, lists (digests and byte vectors included) in square brackets.
#include <quarn/package.h>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <ostream>
#include <string_view>

namespace quarn::package {

namespace {

// Gathers the text form in a small fixed buffer and hands it to the stream in
// unformatted writes. The stream's flags, fill, width, precision and locale
// therefore neither shape the text nor change, and a failure of the sink sets
// the stream's state as any unformatted write does. Memory stays bounded
// however large the value is.
class Writer {
 public:
  // Only a reference is held, so the stream must outlive the writer.
  explicit Writer(std::ostream& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The buffer is flushed only when it is full, so a single character always fits afterwards.
  void put(char c) {
    if (used_ == buffer_.size()) flush();
    buffer_[used_++] = c;
  }

  // Text that does not fit the remaining room forces a flush. Text at least as long as the whole
  // buffer then bypasses it. With 4000 of 4096 bytes used, 200 bytes flush and are copied into the
  // empty buffer; 5000 bytes flush and are written straight to the stream.
  void put(std::string_view text) {
    if (text.size() > buffer_.size() - used_) {
      flush();
      if (text.size() >= buffer_.size()) {
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
        return;
      }
    }
    std::memcpy(buffer_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }

  // Plain decimal: no sign, base prefix, padding or grouping.
  void put(std::uint64_t value) {
    // digits10 + 1 is 20 characters, the length of the largest 64-bit value, 18446744073709551615,
    // so to_chars always has room.
    std::array<char, std::numeric_limits<std::uint64_t>::digits10 + 1> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
  }

  // Hands over what is buffered; the caller ends every text form with it.
  std::ostream& finish() {
    // There is no destructor that flushes, so without this call up to 4096 buffered bytes would be
    // lost.
    flush();
    return out_;
  }

 private:
  // used_ is reset even when the stream has failed, so text buffered for a failing sink is
  // discarded rather than retried.
  void flush() {
    if (used_ != 0) out_.write(buffer_.data(), static_cast<std::streamsize>(used_));
    used_ = 0;
  }

  std::ostream& out_;
  std::array<char, 4096> buffer_;
  std::size_t used_ = 0;
};

// Unsigned record fields reach this overload by conversion to 64 bits and print as plain decimal.
void write_value(Writer& out, std::uint64_t value) { out.put(value); }

// Lowercase hex without leading zeros, closed by a brace. Eight characters hold any 32-bit value.
// For example, byte 0xC3 with prefix "\x{" gives \x{c3}.
void write_hex_escape(Writer& out, std::string_view prefix, std::uint32_t value) {
  std::array<char, 8> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16).ptr;
  out.put(prefix);
  out.put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
  out.put('}');
}

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 if none,
// with its code point.
std::size_t decode_utf8(std::string_view text, std::uint32_t& code_point) {
  // REQUIRES: `text` is not empty, since byte(0) is read unchecked; the caller loops only while
  // text remains.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  std::uint32_t min = 0;
  if (lead < 0x80) return code_point = lead, 1;
  // Leads 0xc0 and 0xc1 could only encode ASCII overlong, and leads above 0xf4 exceed U+10FFFF, so
  // both fall to the final else and return 0.
  if (lead >= 0xc2 && lead <= 0xdf) length = 2, min = 0x80, code_point = lead & 0x1f;
  else if (lead >= 0xe0 && lead <= 0xef) length = 3, min = 0x800, code_point = lead & 0x0f;
  else if (lead >= 0xf0 && lead <= 0xf4) length = 4, min = 0x10000, code_point = lead & 0x07;
  else return 0;
  // A sequence cut off by the end of the text is rejected, so its lead byte is escaped on its own.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    // Each continuation byte must be 10xxxxxx. Its six payload bits are shifted into the code
    // point.
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code_point = code_point << 6 | (byte(i) & 0x3f);
  }
  // `min` rejects overlong forms: e0 80 80 decodes to 0, below 0x800. Surrogates and values past
  // U+10FFFF are rejected too, so f4 90 80 80 (0x110000) returns 0.
  if (code_point < min || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) return 0;
  return length;
}

// A text between double quotes. Quote and backslash are escaped, as are line
// feed, carriage return, tab and NUL by their letters, other control
// characters as \u{hex}, and bytes that are not UTF-8 (which a caller may put
// into a text field) as \x{hex}.
void write_value(Writer& out, std::string_view text) {
  out.put('"');
  while (!text.empty()) {
    std::uint32_t code_point = 0;
    const std::size_t length = decode_utf8(text, code_point);
    // An invalid byte is escaped alone and decoding restarts at the next byte, so one bad byte
    // cannot hide the valid characters after it. For example, "a\xffb" prints as "a\x{ff}b".
    if (length == 0) {
      write_hex_escape(out, "\\x{", static_cast<std::uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (code_point) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      case '\t': out.put("\\t"); break;
      case '\0': out.put("\\0"); break;
      default:
        if (code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f)) {
          write_hex_escape(out, "\\u{", code_point);
        } else {
          // Any other character is copied as its original bytes, which are valid UTF-8 here.
          out.put(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  out.put('"');
}
void write_value(Writer& out, const std::string& text) { write_value(out, std::string_view(text)); }

// An identifier-like value written bare, not quoted.
struct Bare {
  std::string_view text;
};
void write_value(Writer& out, Bare bare) { out.put(bare.text); }

template <typename Range>
  requires requires(const Range& range) { range.begin(); range.end(); }
// Works on any range with begin and end. Each element goes through the write_value overload for
// its type, elements are separated by ", ", and an empty range prints as [].
void write_list(Writer& out, const Range& elements) {
  out.put('[');
  bool first = true;
  for (const auto& element : elements) {
    if (!first) out.put(", ");
    first = false;
    write_value(out, element);
  }
  out.put(']');
}
template <typename T>
void write_value(Writer& out, const std::vector<T>& list) { write_list(out, list); }
void write_value(Writer& out, const Digest& digest) { write_list(out, digest); }

// Writes `Type { a: 1, b: 2 }` from a type name and name/value pairs.
template <typename... Values>
void write_record(Writer& out, std::string_view type, const Values&... fields) {
  // The fold writes the fields in argument order: the first after a space, the rest after ", ".
  // For example, HostPage{index 1, size 4096} prints as HostPage { index: 1, size: 4096 }.
  out.put(type);
  out.put(" {");
  bool first = true;
  const auto write_field = [&](const auto& field) {
    out.put(first ? " " : ", ");
    out.put(field.first);
    out.put(": ");
    first = false;
    write_value(out, field.second);
  };
  (write_field(fields), ...);
  out.put(" }");
}

template <typename T>
std::pair<std::string_view, const T&> field(std::string_view name, const T& value) {
  return {name, value};
}

// The records, each before the records that hold it.

void write_value(Writer& out, const Blob& v) {
  write_record(out, "Blob", field("digest", v.digest), field("bytes", v.bytes));
}

void write_value(Writer& out, const Segment& v) {
  write_record(out, "Segment", field("address", v.address), field("memory_size", v.memory_size),
               field("blob", v.blob), field("blob_offset", v.blob_offset), field("file_size", v.file_size),
               field("flags", v.flags));
}

void write_value(Writer& out, const TileImage& v) {
  write_record(out, "TileImage", field("physical_tile", v.physical_tile), field("entry_point", v.entry_point),
               field("command_address", v.command_address), field("diagnostic_address", v.diagnostic_address),
               field("segments", v.segments));
}

void write_value(Writer& out, const RegionSlice& v) {
  write_record(out, "RegionSlice", field("tile", v.tile), field("tile_address", v.tile_address),
               field("file_offset", v.file_offset), field("size", v.size));
}

void write_value(Writer& out, const Binding& v) {
  write_record(out, "Binding", field("name", v.name), field("dtype", v.dtype), field("shape", v.shape),
               field("slices", v.slices));
}

void write_value(Writer& out, const HostPage& v) {
  write_record(out, "HostPage", field("index", v.index), field("size", v.size));
}

void write_value(Writer& out, const HostSlice& v) {
  write_record(out, "HostSlice", field("page", v.page), field("page_offset", v.page_offset),
               field("file_offset", v.file_offset), field("size", v.size));
}

void write_value(Writer& out, const HostCall& v) {
  write_record(out, "HostCall", field("name", v.name), field("command", v.command), field("phases", v.phases),
               field("inputs", v.inputs), field("outputs", v.outputs));
}

void write_value(Writer& out, const HostExchange& v) {
  write_record(out, "HostExchange", field("startup_mark", v.startup_mark), field("command_page", v.command_page),
               field("command_offset", v.command_offset), field("pages", v.pages),
               field("attach_order", v.attach_order), field("calls", v.calls));
}

void write_value(Writer& out, const EntryPoint& v) {
  write_record(out, "EntryPoint", field("name", v.name), field("command", v.command));
}

void write_value(Writer& out, const Application& v) {
  write_record(out, "Application", field("compiler_version", v.compiler_version), field("blobs", v.blobs),
               field("tiles", v.tiles), field("inputs", v.inputs), field("outputs", v.outputs),
               field("weights", v.weights), field("host_exchange", v.host_exchange),
               field("entry_points", v.entry_points));
}

// "Unknown" covers values outside the four enumerators, which capnp_error can produce because it
// casts the runtime's type without checking.
std::string_view type_name(CapnpError::Type type) {
  switch (type) {
    case CapnpError::Type::Failed: return "Failed";
    case CapnpError::Type::Overloaded: return "Overloaded";
    case CapnpError::Type::Disconnected: return "Disconnected";
    case CapnpError::Type::Unimplemented: return "Unimplemented";
  }
  return "Unknown";
}

void write_value(Writer& out, const CapnpError& v) {
  // The type prints bare, not quoted. A negative line prints as 0 because only unsigned values
  // have an overload.
  write_record(out, "CapnpError", field("type", Bare{type_name(v.type)}), field("description", v.description),
               field("file", v.file), field("line", static_cast<std::uint64_t>(v.line < 0 ? 0 : v.line)));
}

void write_value(Writer& out, const IoError& v) { write_record(out, "IoError", field("message", v.message)); }

void write_value(Writer& out, const Utf8Error& v) {
  const auto valid_up_to = static_cast<std::uint64_t>(v.valid_up_to);
  // A present error_len prints as a number, an absent one as the bare word none.
  if (v.error_len) {
    write_record(out, "Utf8Error", field("valid_up_to", valid_up_to),
                 field("error_len", static_cast<std::uint64_t>(*v.error_len)));
  } else {
    write_record(out, "Utf8Error", field("valid_up_to", valid_up_to), field("error_len", Bare{"none"}));
  }
}

void write_value(Writer& out, const NotInSchema& v) {
  write_record(out, "NotInSchema", field("value", static_cast<std::uint64_t>(v.value)));
}

// `Kind(payload)`.
template <typename Payload>
void write_kind(Writer& out, std::string_view kind, const Payload& payload) {
  out.put(kind);
  out.put('(');
  write_value(out, payload);
  out.put(')');
}

void write_value(Writer& out, const PackageError& v) {
  // Writes Kind(payload). Invalid's payload is a text, so it prints quoted, as in Invalid("blob
  // digest mismatch"). A kind outside the five cases writes nothing.
  switch (v.kind()) {
    case PackageError::Kind::Capnp: return write_kind(out, "Capnp", v.capnp());
    case PackageError::Kind::Io: return write_kind(out, "Io", v.io());
    case PackageError::Kind::Utf8: return write_kind(out, "Utf8", v.utf8());
    case PackageError::Kind::SchemaEnum: return write_kind(out, "SchemaEnum", v.schema_enum());
    case PackageError::Kind::Invalid: return write_kind(out, "Invalid", v.message());
  }
}

template <typename T>
std::ostream& print(std::ostream& out, const T& value) {
  Writer writer(out);
  write_value(writer, value);
  return writer.finish();
}

}  // namespace

// Each public operator formats through print() with its own Writer.
std::ostream& operator<<(std::ostream& out, const Blob& v) { return print(out, v); }
std::ostream& operator<<(std::ostream& out, const Segment& v) { return print(out, v); }
std::ostream& operator<<(std::ostream& out, const TileImage& v) { return print(out, v); }
std::ostream& operator<<(std::ostream& out, const RegionSlice& v) { return print(out, v); }
std::ostream& operator<<(std::ostream& out, const Binding& v) { return print(out, v); }
std::ostream& operator<<(std::ostream& out, const HostPage& v) { return print(out, v); }
std::ostream& operator<<(std::ostream& out, const HostSlice& v) { return print(out, v); }
std::ostream& operator<<(std::ostream& out, const HostCall& v) { return print(out, v); }
std::ostream& operator<<(std::ostream& out, const HostExchange& v) { return print(out, v); }
std::ostream& operator<<(std::ostream& out, const EntryPoint& v) { return print(out, v); }
std::ostream& operator<<(std::ostream& out, const Application& v) { return print(out, v); }
std::ostream& operator<<(std::ostream& out, const CapnpError& v) { return print(out, v); }
std::ostream& operator<<(std::ostream& out, const IoError& v) { return print(out, v); }
std::ostream& operator<<(std::ostream& out, const Utf8Error& v) { return print(out, v); }
std::ostream& operator<<(std::ostream& out, const NotInSchema& v) { return print(out, v); }
std::ostream& operator<<(std::ostream& out, const PackageError& v) { return print(out, v); }

}  // namespace quarn::package
