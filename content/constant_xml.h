// Compile-time assembly of the constant XML texts of the DOCX packages.
//
// A text is described once, by a writer function that emits its markup into a
// `ConstantXmlSink`. `MakeConstantXml<Writer>()` runs that function twice
// during compilation: into a counting sink to learn the exact length, then
// into an array of exactly that length. The result lives in static storage,
// is never allocated on any heap (so it outlives every host allocator) and is
// safe to read from any thread.
//
// Shape of the markup the sink emits: attributes in the order given, values in
// double quotes, no whitespace between tags, an empty element closed with "/>"
// directly after its last attribute. Nothing is escaped: every value given to
// the sink is a constant of the module and holds no markup character.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace QMT::Module::Xml {

// One namespace declaration; an empty prefix declares the default namespace.
struct Namespace {
  std::string_view prefix;
  std::string_view uri;
};

struct Attribute {
  std::string_view name;
  std::string_view value;
};

// The declaration line and the line feed that start every XML part.
inline constexpr std::string_view kDeclarationLine =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Writes markup into a caller's buffer of sufficient size, or, without a
// buffer, only counts the bytes it would write.
class ConstantXmlSink {
 public:
  constexpr explicit ConstantXmlSink(char* buffer = nullptr) : out(buffer) {}

  constexpr ConstantXmlSink& Text(std::string_view text) {
    for (char c : text) Put(c);
    return *this;
  }

  constexpr ConstantXmlSink& Decimal(uint32_t value) {
    char digits[10] = {};
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) Put(digits[--count]);
    return *this;
  }

  // "<name xmlns..="..." a="v">"; with `empty` the element closes with "/>".
  constexpr ConstantXmlSink& Start(std::string_view name,
                                   std::initializer_list<Attribute> attributes = {},
                                   bool empty = false) {
    return StartDeclaring(name, {}, attributes, empty);
  }

  // As `Start`, with namespace declarations ahead of the attributes.
  constexpr ConstantXmlSink& StartDeclaring(std::string_view name,
                                            std::initializer_list<Namespace> namespaces,
                                            std::initializer_list<Attribute> attributes = {},
                                            bool empty = false) {
    Put('<');
    Text(name);
    for (const Namespace& ns : namespaces) {
      Text(ns.prefix.empty() ? " xmlns" : " xmlns:");
      Text(ns.prefix);
      QuotedValue(ns.uri);
    }
    for (const Attribute& attribute : attributes) {
      Put(' ');
      Text(attribute.name);
      QuotedValue(attribute.value);
    }
    return Text(empty ? "/>" : ">");
  }

  constexpr ConstantXmlSink& Empty(std::string_view name,
                                   std::initializer_list<Attribute> attributes = {}) {
    return Start(name, attributes, true);
  }

  constexpr ConstantXmlSink& End(std::string_view name) {
    Text("</");
    Text(name);
    Put('>');
    return *this;
  }

  constexpr size_t Length() const { return length; }

 private:
  constexpr void Put(char c) {
    if (out != nullptr) out[length] = c;
    ++length;
  }

  constexpr void QuotedValue(std::string_view value) {
    Text("=\"");
    Text(value);
    Put('"');
  }

  char* out;
  size_t length = 0;
};

template <size_t N>
struct ConstantXml {
  std::array<char, N> bytes;
  constexpr std::string_view View() const { return {bytes.data(), N}; }
};

using ConstantXmlWriter = void (*)(ConstantXmlSink&);

template <ConstantXmlWriter Write>
consteval auto MakeConstantXml() {
  constexpr size_t length = [] {
    ConstantXmlSink counter;
    Write(counter);
    return counter.Length();
  }();
  ConstantXml<length> text{};
  ConstantXmlSink sink(text.bytes.data());
  Write(sink);
  return text;
}

}  // namespace QMT::Module::Xml
