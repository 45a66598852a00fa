// capnpc-views: a Cap'n Proto compiler plugin that generates, for each
// requested schema file `<name>.capnp`, the header `<name>_capnp.h` with the
// module `quarn::package::<name>_capnp`: per struct a snake_case namespace
// holding thin `Reader` and `Builder` views over the classes that the stock
// capnpc-c++ generates for the same file, with one snake_case accessor per
// field, plus per enum an `enum class` and its checked conversion from the
// stored 16-bit value.
//
// Usage: capnp compile -oc++:OUT -o/path/to/capnpc-views:OUT file.capnp
// (capnp runs the plugin inside OUT with the CodeGeneratorRequest on stdin).
//
// The views support exactly what the package schema needs: enums, UInt32,
// UInt64, Text, Data, List(struct), List(UInt32) and struct fields of structs
// declared at file scope. Anything else (unions, groups, generics, interfaces,
// constants, imported types, other field types, renaming annotations) stops
// the generator with a message naming the node or field.

#include <capnp/common.h>
#include <capnp/schema.capnp.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace schema = capnp::schema;

// Id of the `namespace` annotation in /capnp/c++.capnp.
constexpr std::uint64_t cxx_namespace_annotation = 0xb9c6f99ebf805f2cull;

// The namespace the generated modules live in; the error type they use
// (NotInSchema) comes from <quarn/package.h> in the same namespace.
constexpr std::string_view project_namespace = "quarn::package";

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string str(capnp::Text::Reader text) { return {text.begin(), text.size()}; }

// camelCase or UpperCamelCase to snake_case; an acronym stays one word
// ("HTTPServer" -> "http_server").
std::string snake_case(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
    if (upper && i > 0) {
      const char before = name[i - 1];
      const bool after_lower = i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1])) != 0;
      if (std::islower(static_cast<unsigned char>(before)) != 0 ||
          std::isdigit(static_cast<unsigned char>(before)) != 0 ||
          (std::isupper(static_cast<unsigned char>(before)) != 0 && after_lower)) {
        out += '_';
      }
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string upper_first(std::string_view name) {
  std::string out(name);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Names the generator would emit as identifiers must not be C++ keywords.
void check_identifier(const std::string& name, const std::string& where) {
  static const std::set<std::string, std::less<>> keywords = {
      "alignas",   "alignof",  "and",      "asm",     "auto",      "bool",      "break",     "case",     "catch",
      "char",      "class",    "concept",  "const",   "consteval", "constexpr", "constinit", "continue", "default",
      "delete",    "do",       "double",   "else",    "enum",      "explicit",  "export",    "extern",   "false",
      "float",     "for",      "friend",   "goto",    "if",        "inline",    "int",       "long",     "mutable",
      "namespace", "new",      "noexcept", "not",     "nullptr",   "operator",  "or",        "private",  "protected",
      "public",    "register", "requires", "return",  "short",     "signed",    "sizeof",    "static",   "struct",
      "switch",    "template", "this",     "throw",   "true",      "try",       "typedef",   "typeid",   "typename",
      "union",     "unsigned", "using",    "virtual", "void",      "volatile",  "while",     "xor"};
  if (keywords.contains(name)) fail(where + ": the name '" + name + "' is a C++ keyword");
}

// What a field looks like to the views.
enum class FieldKind { UInt32, UInt64, Enum, Text, Data, StructList, UInt32List, Struct };

struct FieldInfo {
  std::string schema_name;  // as the schema file writes it
  std::string name;         // snake_case
  std::string official;     // the capnpc-c++ member suffix: getX, setX, initX
  FieldKind kind;
  std::uint64_t type_id = 0;  // the enum or struct of Enum, StructList and Struct fields
};

struct StructInfo {
  std::string schema_name;
  std::string name;  // snake_case namespace
  std::vector<FieldInfo> fields;
};

struct EnumInfo {
  std::string schema_name;
  std::vector<std::string> enumerants;  // UpperCamelCase, in value order
};

class Generator {
 public:
  explicit Generator(schema::CodeGeneratorRequest::Reader request) {
    for (auto node : request.getNodes()) nodes_.emplace(node.getId(), node);
  }

  // Writes the header for one requested file into the current directory.
  void generate(schema::CodeGeneratorRequest::RequestedFile::Reader file) {
    const std::string filename = str(file.getFilename());
    const schema::Node::Reader file_node = node(file.getId(), filename);
    collect(file_node, filename);

    const std::filesystem::path source(filename);
    std::string stem = source.filename().string();
    std::replace(stem.begin(), stem.end(), '.', '_');
    const std::filesystem::path output = source.parent_path() / (stem + ".h");
    const std::string module = std::string(project_namespace) + "::" + stem;

    std::ostringstream out;
    emit(out, filename, source.filename().string() + ".h", stem + ".h", module, file.getId());

    if (!output.parent_path().empty()) std::filesystem::create_directories(output.parent_path());
    std::ofstream stream(output, std::ios::binary | std::ios::trunc);
    stream << out.str();
    stream.close();
    if (!stream) fail(output.string() + ": cannot write");
  }

 private:
  schema::Node::Reader node(std::uint64_t id, const std::string& where) const {
    const auto found = nodes_.find(id);
    if (found == nodes_.end()) fail(where + ": node " + hex(id) + " is missing from the request");
    return found->second;
  }

  static std::string hex(std::uint64_t id) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%016llx", static_cast<unsigned long long>(id));
    return buffer;
  }

  static void no_annotations(capnp::List<schema::Annotation>::Reader annotations, const std::string& where) {
    if (annotations.size() != 0) fail(where + ": annotations are not supported");
  }

  void collect(schema::Node::Reader file_node, const std::string& filename) {
    cxx_namespace_.clear();
    for (auto annotation : file_node.getAnnotations()) {
      if (annotation.getId() != cxx_namespace_annotation)
        fail(filename + ": only the $Cxx.namespace annotation is supported");
      cxx_namespace_ = str(annotation.getValue().getText());
    }
    if (cxx_namespace_.starts_with("::")) cxx_namespace_.erase(0, 2);
    order_.clear();
    structs_.clear();
    enums_.clear();

    for (auto nested : file_node.getNestedNodes()) {
      const std::string name = str(nested.getName());
      const std::string where = filename + ": " + name;
      const schema::Node::Reader item = node(nested.getId(), where);
      if (item.getIsGeneric() || item.getParameters().size() != 0) fail(where + ": generic types are not supported");
      if (item.getNestedNodes().size() != 0) fail(where + ": nested declarations are not supported");
      no_annotations(item.getAnnotations(), where);
      switch (item.which()) {
        case schema::Node::ENUM:
          enums_.emplace(item.getId(), collect_enum(item, name, where));
          break;
        case schema::Node::STRUCT:
          structs_.emplace(item.getId(), collect_struct(item, name, where));
          break;
        default:
          fail(where + ": only structs and enums are supported");
      }
      order_.push_back(item.getId());
    }
    // Every type a field names must be one of this file's own.
    for (const auto& [id, info] : structs_) {
      for (const FieldInfo& field : info.fields) {
        const std::string where = filename + ": " + info.schema_name + "." + field.schema_name;
        if (field.kind == FieldKind::Enum && !enums_.contains(field.type_id)) fail(where + ": enum from another file");
        if ((field.kind == FieldKind::Struct || field.kind == FieldKind::StructList) &&
            !structs_.contains(field.type_id))
          fail(where + ": struct from another file");
      }
    }
  }

  static EnumInfo collect_enum(schema::Node::Reader item, const std::string& name, const std::string& where) {
    EnumInfo info{name, {}};
    // Enumerants are listed in value order: the value of each is its position.
    for (auto enumerant : item.getEnum().getEnumerants()) {
      no_annotations(enumerant.getAnnotations(), where);
      info.enumerants.push_back(upper_first(str(enumerant.getName())));
    }
    if (info.enumerants.empty()) fail(where + ": an enum needs enumerants");
    return info;
  }

  StructInfo collect_struct(schema::Node::Reader item, const std::string& name, const std::string& where) const {
    const auto node_struct = item.getStruct();
    if (node_struct.getIsGroup()) fail(where + ": groups are not supported");
    if (node_struct.getDiscriminantCount() != 0) fail(where + ": unions are not supported");
    StructInfo info{name, snake_case(name), {}};
    check_identifier(info.name, where);
    for (auto field : node_struct.getFields()) {
      const std::string field_name = str(field.getName());
      const std::string field_where = where + "." + field_name;
      no_annotations(field.getAnnotations(), field_where);
      if (!field.isSlot()) fail(field_where + ": groups are not supported");
      FieldInfo out{field_name, snake_case(field_name), upper_first(field_name), FieldKind::UInt32, 0};
      check_identifier(out.name, field_where);
      const schema::Type::Reader type = field.getSlot().getType();
      switch (type.which()) {
        case schema::Type::UINT32:
          out.kind = FieldKind::UInt32;
          break;
        case schema::Type::UINT64:
          out.kind = FieldKind::UInt64;
          break;
        case schema::Type::TEXT:
          out.kind = FieldKind::Text;
          break;
        case schema::Type::DATA:
          out.kind = FieldKind::Data;
          break;
        case schema::Type::ENUM:
          out.kind = FieldKind::Enum;
          out.type_id = type.getEnum().getTypeId();
          break;
        case schema::Type::STRUCT:
          out.kind = FieldKind::Struct;
          out.type_id = type.getStruct().getTypeId();
          break;
        case schema::Type::LIST: {
          const schema::Type::Reader element = type.getList().getElementType();
          if (element.isStruct()) {
            out.kind = FieldKind::StructList;
            out.type_id = element.getStruct().getTypeId();
          } else if (element.isUint32()) {
            out.kind = FieldKind::UInt32List;
          } else {
            fail(field_where + ": only List(struct) and List(UInt32) are supported");
          }
          break;
        }
        default:
          fail(field_where +
               ": unsupported field type (the views support UInt32, UInt64, enums, Text, Data, "
               "List(struct), List(UInt32) and structs)");
      }
      info.fields.push_back(std::move(out));
    }
    return info;
  }

  std::string official(std::uint64_t id) const {
    const std::string& name = structs_.contains(id) ? structs_.at(id).schema_name : enums_.at(id).schema_name;
    return cxx_namespace_.empty() ? "::" + name : "::" + cxx_namespace_ + "::" + name;
  }

  // The one struct that no field of another struct refers to is the message
  // root; none when there are several such structs.
  std::optional<std::uint64_t> root() const {
    std::set<std::uint64_t> referenced;
    for (const auto& [id, info] : structs_)
      for (const FieldInfo& field : info.fields)
        if (field.kind == FieldKind::Struct || field.kind == FieldKind::StructList)
          if (field.type_id != id) referenced.insert(field.type_id);
    std::optional<std::uint64_t> found;
    for (const auto& [id, info] : structs_) {
      if (referenced.contains(id)) continue;
      if (found) return std::nullopt;
      found = id;
    }
    return found;
  }

  static std::string enum_function(const EnumInfo& info) { return snake_case(info.schema_name) + "_from"; }

  // Declaration of the read accessor (without the class qualifier).
  std::string read_type(const FieldInfo& field) const {
    switch (field.kind) {
      case FieldKind::UInt32:
        return "std::uint32_t";
      case FieldKind::UInt64:
        return "std::uint64_t";
      case FieldKind::Enum:
        return "std::expected<" + enums_.at(field.type_id).schema_name + ", ::quarn::package::NotInSchema>";
      case FieldKind::Text:
        return "std::string_view";
      case FieldKind::Data:
        return "std::span<const std::uint8_t>";
      case FieldKind::StructList:
        return structs_.at(field.type_id).name + "::ListReader";
      case FieldKind::UInt32List:
        return "UInt32ListReader";
      case FieldKind::Struct:
        return structs_.at(field.type_id).name + "::Reader";
    }
    return {};
  }

  void emit(std::ostream& out, const std::string& filename, const std::string& official_header,
            const std::string& header, const std::string& module, std::uint64_t file_id) const {
    out << "// " << header << ": generated by capnpc-views from " << filename << "; do not edit.\n"
        << "// Source schema: " << filename << " (file id " << hex(file_id) << ").\n"
        << "//\n"
        << "// Module " << module << ": per schema struct a namespace with a read view\n"
        << "// `Reader` and a build view `Builder`, each a thin value over the class that\n"
        << "// capnpc-c++ generates" << (cxx_namespace_.empty() ? "" : " in " + cxx_namespace_)
        << ", made from it without any check\n"
        << "// and reachable again through raw(). Getters of text, data, list and struct\n"
        << "// fields throw kj::Exception exactly as the Cap'n Proto runtime does; the\n"
        << "// reading rules are the runtime's own. Texts, data and lists come back as\n"
        << "// views into the message and live as long as it does.\n"
        << "#pragma once\n\n"
        << "#include <capnp/common.h>\n"
        << "#include <capnp/message.h>\n"
        << "#include <quarn/package.h>\n\n"
        << "#include <algorithm>\n"
        << "#include <climits>\n"
        << "#include <cstddef>\n"
        << "#include <cstdint>\n"
        << "#include <cstring>\n"
        << "#include <expected>\n"
        << "#include <iterator>\n"
        << "#include <span>\n"
        << "#include <string_view>\n\n"
        << "#include \"" << official_header << "\"\n\n"
        << "#if CAPNP_VERSION != " << CAPNP_VERSION << "\n"
        << "#error \"" << header << " was generated by capnpc-views for Cap'n Proto " << CAPNP_VERSION
        << "; rebuild it with the installed version.\"\n"
        << "#endif\n\n";

    std::string open, close;
    {
      std::string rest = module;
      std::vector<std::string> parts;
      for (std::size_t at; (at = rest.find("::")) != std::string::npos; rest.erase(0, at + 2))
        parts.push_back(rest.substr(0, at));
      parts.push_back(rest);
      for (const auto& part : parts) open += "namespace " + part + " {\n";
      for (auto part = parts.rbegin(); part != parts.rend(); ++part) close += "}  // namespace " + *part + "\n";
    }
    out << open << "\n";
    emit_list_templates(out);

    for (std::uint64_t id : order_) {
      if (!enums_.contains(id)) continue;
      const EnumInfo& info = enums_.at(id);
      out << "enum class " << info.schema_name << " : std::uint16_t {\n";
      for (std::size_t i = 0; i < info.enumerants.size(); ++i) out << "  " << info.enumerants[i] << " = " << i << ",\n";
      out << "};\n\n"
          << "// The enumerant stored as `value`, or NotInSchema carrying `value`.\n"
          << "[[nodiscard]] inline std::expected<" << info.schema_name << ", ::quarn::package::NotInSchema> "
          << enum_function(info) << "(std::uint16_t value) {\n"
          << "  switch (value) {\n";
      for (std::size_t i = 0; i < info.enumerants.size(); ++i)
        out << "    case " << i << ": return " << info.schema_name << "::" << info.enumerants[i] << ";\n";
      out << "    default: return std::unexpected(::quarn::package::NotInSchema{value});\n"
          << "  }\n"
          << "}\n\n";
    }

    // Every view is declared first, so that fields may name any struct.
    for (std::uint64_t id : order_) {
      if (!structs_.contains(id)) continue;
      const StructInfo& info = structs_.at(id);
      const std::string raw = official(id);
      out << "namespace " << info.name << " {\n"
          << "class Reader;\n"
          << "class Builder;\n"
          << "using ListReader = StructListReader<Reader, ::capnp::List< " << raw << ">::Reader>;\n"
          << "using ListBuilder = StructListBuilder<Builder, ::capnp::List< " << raw << ">::Builder>;\n"
          << "}  // namespace " << info.name << "\n\n";
    }

    for (std::uint64_t id : order_) {
      if (structs_.contains(id)) emit_struct(out, structs_.at(id), official(id));
    }

    if (const std::optional<std::uint64_t> root_id = root()) {
      const std::string raw = official(*root_id);
      const StructInfo* message_root = &structs_.at(*root_id);
      const std::string& name = message_root->name;
      out << "// The root " << message_root->schema_name << " of a message being read. Throws kj::Exception\n"
          << "// like any struct getter when the root pointer breaks a reading rule.\n"
          << "[[nodiscard]] inline " << name << "::Reader read_root(::capnp::MessageReader& message) {\n"
          << "  return " << name << "::Reader(message.getRoot< " << raw << ">());\n"
          << "}\n\n"
          << "// Makes the root of `message` a new zero-filled " << message_root->schema_name << ".\n"
          << "inline " << name << "::Builder init_root(::capnp::MessageBuilder& message) {\n"
          << "  return " << name << "::Builder(message.initRoot< " << raw << ">());\n"
          << "}\n\n";
    }
    out << close;
  }

  static void emit_list_templates(std::ostream& out) {
    out << R"(// Read view of a list: its length, the element at an index (REQUIRES: index
// < size()) and its elements in order. `Element` is made from the runtime's
// element value: a struct's read view, or the value itself.
template <typename Element, typename Raw>
class ListReader {
 public:
  class Iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = Element;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Iterator(Raw raw, std::uint32_t index) : raw_(raw), index_(index) {}
    Element operator*() const { return Element(raw_[index_]); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    // Compares positions; both iterators must come from the same list.
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    Raw raw_;
    std::uint32_t index_ = 0;
  };

  ListReader() = default;
  explicit ListReader(Raw raw) : raw_(raw) {}
  [[nodiscard]] Raw raw() const { return raw_; }
  [[nodiscard]] std::uint32_t size() const { return raw_.size(); }
  [[nodiscard]] Element operator[](std::uint32_t index) const { return Element(raw_[index]); }
  [[nodiscard]] Iterator begin() const { return Iterator(raw_, 0); }
  [[nodiscard]] Iterator end() const { return Iterator(raw_, size()); }

 private:
  Raw raw_;
};

template <typename Element, typename Raw>
using StructListReader = ListReader<Element, Raw>;
using UInt32ListReader = ListReader<std::uint32_t, ::capnp::List<std::uint32_t>::Reader>;

// Build view of a struct list: its length and the build view of the element
// at an index (REQUIRES: index < size()).
template <typename Element, typename Raw>
class StructListBuilder {
 public:
  explicit StructListBuilder(Raw raw) : raw_(raw) {}
  [[nodiscard]] Raw raw() const { return raw_; }
  [[nodiscard]] std::uint32_t size() const { return raw_.size(); }
  [[nodiscard]] Element operator[](std::uint32_t index) { return Element(raw_[index]); }

 private:
  Raw raw_;
};

// Build view of a UInt32 list: its length and a store at an index
// (REQUIRES: index < size()).
class UInt32ListBuilder {
 public:
  using Raw = ::capnp::List<std::uint32_t>::Builder;
  explicit UInt32ListBuilder(Raw raw) : raw_(raw) {}
  [[nodiscard]] Raw raw() const { return raw_; }
  [[nodiscard]] std::uint32_t size() const { return raw_.size(); }
  void set(std::uint32_t index, std::uint32_t value) { raw_.set(index, value); }

 private:
  Raw raw_;
};

namespace detail {
// Text and data sizes beyond 32 bits are clamped, not truncated: a clamped
// size is still beyond the encoding's limit, so the runtime's own size check
// rejects it instead of storing a shortened value.
inline unsigned int blob_size(std::size_t size) {
  return static_cast<unsigned int>(std::min<std::size_t>(size, UINT_MAX));
}
}  // namespace detail

)";
  }

  void emit_struct(std::ostream& out, const StructInfo& info, const std::string& raw) const {
    out << "namespace " << info.name << " {\n\n"
        << "// Read view of one stored " << info.schema_name << ".\n"
        << "class Reader {\n"
        << " public:\n"
        << "  using Raw = " << raw << "::Reader;\n"
        << "  Reader() = default;\n"
        << "  explicit Reader(Raw raw) : raw_(raw) {}\n"
        << "  [[nodiscard]] Raw raw() const { return raw_; }\n\n";
    for (const FieldInfo& field : info.fields)
      out << "  [[nodiscard]] " << read_type(field) << " get_" << field.name << "() const;\n";
    out << "\n private:\n  Raw raw_;\n};\n\n";

    out << "// Build view of one " << info.schema_name << " inside a message being built.\n"
        << "class Builder {\n"
        << " public:\n"
        << "  using Raw = " << raw << "::Builder;\n"
        << "  explicit Builder(Raw raw) : raw_(raw) {}\n"
        << "  [[nodiscard]] Raw raw() const { return raw_; }\n"
        << "  // A second view of the same struct.\n"
        << "  [[nodiscard]] Builder reborrow() const { return *this; }\n"
        << "  [[nodiscard]] Reader as_reader() const { return Reader(raw_.asReader()); }\n\n";
    for (const FieldInfo& field : info.fields) out << "  " << build_declaration(field, "") << ";\n";
    out << "\n private:\n  Raw raw_;\n};\n\n";

    for (const FieldInfo& field : info.fields) {
      out << "inline " << read_type(field) << " Reader::get_" << field.name << "() const {\n"
          << read_body(field) << "}\n";
    }
    out << "\n";
    for (const FieldInfo& field : info.fields) {
      out << "inline " << build_declaration(field, "Builder::") << " {\n" << build_body(field) << "}\n";
    }
    out << "\n}  // namespace " << info.name << "\n\n";
  }

  std::string read_body(const FieldInfo& field) const {
    const std::string get = "raw_.get" + field.official + "()";
    switch (field.kind) {
      case FieldKind::UInt32:
      case FieldKind::UInt64:
        return "  return " + get + ";\n";
      case FieldKind::Enum:
        return "  return " + enum_function(enums_.at(field.type_id)) + "(static_cast<std::uint16_t>(" + get + "));\n";
      case FieldKind::Text:
        return "  const ::capnp::Text::Reader value = " + get + ";\n  return {value.begin(), value.size()};\n";
      case FieldKind::Data:
        return "  const ::capnp::Data::Reader value = " + get + ";\n  return {value.begin(), value.size()};\n";
      case FieldKind::StructList:
      case FieldKind::UInt32List:
      case FieldKind::Struct:
        return "  return " + read_type(field) + "(" + get + ");\n";
    }
    return {};
  }

  std::string build_declaration(const FieldInfo& field, const std::string& scope) const {
    switch (field.kind) {
      case FieldKind::UInt32:
        return "void " + scope + "set_" + field.name + "(std::uint32_t value)";
      case FieldKind::UInt64:
        return "void " + scope + "set_" + field.name + "(std::uint64_t value)";
      case FieldKind::Enum:
        return "void " + scope + "set_" + field.name + "(" + enums_.at(field.type_id).schema_name + " value)";
      case FieldKind::Text:
        return "void " + scope + "set_" + field.name + "(std::string_view value)";
      case FieldKind::Data:
        return "void " + scope + "set_" + field.name + "(std::span<const std::uint8_t> value)";
      case FieldKind::StructList:
        return structs_.at(field.type_id).name + "::ListBuilder " + scope + "init_" + field.name +
               "(std::uint32_t count)";
      case FieldKind::UInt32List:
        return "UInt32ListBuilder " + scope + "init_" + field.name + "(std::uint32_t count)";
      case FieldKind::Struct:
        return structs_.at(field.type_id).name + "::Builder " + scope + "init_" + field.name + "()";
    }
    return {};
  }

  std::string build_body(const FieldInfo& field) const {
    const std::string& name = field.official;
    switch (field.kind) {
      case FieldKind::UInt32:
      case FieldKind::UInt64:
        return "  raw_.set" + name + "(value);\n";
      case FieldKind::Enum:
        return "  raw_.set" + name + "(static_cast<" + official(field.type_id) +
               ">(static_cast<std::uint16_t>(value)));\n";
      case FieldKind::Text:
        // The runtime zero-fills the new text and its terminating byte.
        return "  ::capnp::Text::Builder text = raw_.init" + name +
               "(detail::blob_size(value.size()));\n"
               "  if (!value.empty()) std::memcpy(text.begin(), value.data(), value.size());\n";
      case FieldKind::Data:
        return "  ::capnp::Data::Builder data = raw_.init" + name +
               "(detail::blob_size(value.size()));\n"
               "  if (!value.empty()) std::memcpy(data.begin(), value.data(), value.size());\n";
      case FieldKind::StructList:
        return "  return " + structs_.at(field.type_id).name + "::ListBuilder(raw_.init" + name + "(count));\n";
      case FieldKind::UInt32List:
        return "  return UInt32ListBuilder(raw_.init" + name + "(count));\n";
      case FieldKind::Struct:
        return "  return " + structs_.at(field.type_id).name + "::Builder(raw_.init" + name + "());\n";
    }
    return {};
  }

  std::map<std::uint64_t, schema::Node::Reader> nodes_;
  std::string cxx_namespace_;
  std::vector<std::uint64_t> order_;  // file-scope declarations in schema order
  std::map<std::uint64_t, StructInfo> structs_;
  std::map<std::uint64_t, EnumInfo> enums_;
};

}  // namespace

int main() {
  try {
    capnp::StreamFdMessageReader message(0);
    const auto request = message.getRoot<capnp::schema::CodeGeneratorRequest>();
    Generator generator(request);
    for (auto file : request.getRequestedFiles()) generator.generate(file);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "capnpc-views: " << error.what() << '\n';
  } catch (const kj::Exception& error) {
    std::cerr << "capnpc-views: " << error.getDescription().cStr() << '\n';
  }
  return 1;
}
