/*
 * Builds a DOCX package as a ZIP archive and sends it through one file descriptor. XML that does
 * not depend on the document is composed at compile time by the constexpr writer functions or
 * comes from DocxFixedParts, while the three parts carrying a document's values are put together
 * with TextBuilder during `Write`. `Write` then walks a table in package order, copying constant
 * parts from DeflatedConstants, a process-wide store filled on first use, and deflating the others
 * on the spot. A failed assembly is passed on as a null String and a failed ZIP call as false;
 * both end the write.
 */
#include "content/docx_document.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "content/constant_xml.h"
#include "content/docx_fixed_parts.h"
#include "content/docx_namespaces.h"
#include "content/text_builder.h"
#include "korvane/file.h"
#include "korvane/log.h"
#include "korvane/zip.h"

namespace QMT::Module {
namespace {

using Korvane::Utils::String;
using Xml::ConstantXmlSink;

// ---------------------------------------------------------------------------
// Constant parts and the constant pieces of the assembled parts

constexpr std::string_view kOfficeRelationshipTypes =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// The Type attribute is `typeBase` and `type` joined with nothing between them, so one of the two
// has to bring the slash. Text writes its argument as markup, so ids and targets must not need XML
// escaping.
constexpr void Relationship(ConstantXmlSink& xml, std::string_view id, std::string_view typeBase,
                            std::string_view type, std::string_view target) {
  xml.Text("<Relationship Id=\"").Text(id).Text("\" Type=\"").Text(typeBase).Text(type);
  xml.Text("\" Target=\"").Text(target).Text("\"/>");
}

// Targets here are relative to the package root and must agree with entries of
// DocxDocument::kPartNames. The ids have to be unique within this part, but their order carries no
// meaning.
constexpr void WritePackageRelationships(ConstantXmlSink& xml) {
  xml.Text(Xml::kDeclarationLine);
  xml.StartDeclaring("Relationships", {{"", Docx::kPackageRelationshipsUri}});
  Relationship(xml, "rId3", kOfficeRelationshipTypes, "extended-properties", "docProps/app.xml");
  // This type belongs to the package namespace, not the office one. Its base ends without a slash,
  // hence the leading slash in the type, unlike kOfficeRelationshipTypes, which ends with one.
  Relationship(xml, "rId2", Docx::kPackageRelationshipsUri, "/metadata/core-properties",
               "docProps/core.xml");
  Relationship(xml, "rId1", kOfficeRelationshipTypes, "officeDocument", "word/document.xml");
  xml.End("Relationships");
}

// This part describes word/document.xml, so its targets are relative to the "word" folder:
// "theme/theme1.xml" means the package part "word/theme/theme1.xml".
constexpr void WriteDocumentRelationships(ConstantXmlSink& xml) {
  xml.Text(Xml::kDeclarationLine);
  xml.StartDeclaring("Relationships", {{"", Docx::kPackageRelationshipsUri}});
  Relationship(xml, "rId3", kOfficeRelationshipTypes, "webSettings", "webSettings.xml");
  Relationship(xml, "rId2", kOfficeRelationshipTypes, "settings", "settings.xml");
  Relationship(xml, "rId1", kOfficeRelationshipTypes, "styles", "styles.xml");
  Relationship(xml, "rId5", kOfficeRelationshipTypes, "theme", "theme/theme1.xml");
  Relationship(xml, "rId4", kOfficeRelationshipTypes, "fontTable", "fontTable.xml");
  xml.End("Relationships");
}

constexpr void WriteWebSettings(ConstantXmlSink& xml) {
  xml.Text(Xml::kDeclarationLine);
  xml.StartDeclaring("w:webSettings",
                     {Docx::kMc, Docx::kR, Docx::kW, Docx::kW14, Docx::kW15, Docx::kW16se},
                     {Docx::kIgnorableWordExtensions});
  xml.Empty("w:optimizeForBrowser").Empty("w:allowPNG").End("w:webSettings");
}

constexpr std::string_view kMainContentTypePrefix =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.";

// Part names in the content types are absolute, with a leading slash, whereas
// DocxDocument::kPartNames holds the same names without it. The content type is the prefix and
// `type` joined.
constexpr void Override(ConstantXmlSink& xml, std::string_view part, std::string_view typePrefix,
                        std::string_view type) {
  xml.Text("<Override PartName=\"").Text(part).Text("\" ContentType=\"").Text(typePrefix);
  xml.Text(type).Text("\"/>");
}

// The two ".rels" parts get their type from the extension default; the eight other parts besides
// this one have an Override. A part added to the package without an Override would fall back to
// plain "application/xml" or, with an extension not listed here, have no type.
constexpr void WriteContentTypes(ConstantXmlSink& xml) {
  xml.Text(Xml::kDeclarationLine);
  xml.StartDeclaring("Types", {{"", Docx::kContentTypesUri}}, {});
  xml.Empty("Default",
            {{"Extension", "rels"},
             {"ContentType", "application/vnd.openxmlformats-package.relationships+xml"}});
  xml.Empty("Default", {{"Extension", "xml"}, {"ContentType", "application/xml"}});
  xml.Empty("Default", {{"Extension", "jpg"}, {"ContentType", "image/jpeg"}});
  Override(xml, "/word/document.xml", kMainContentTypePrefix, "document.main+xml");
  Override(xml, "/word/styles.xml", kMainContentTypePrefix, "styles+xml");
  Override(xml, "/word/settings.xml", kMainContentTypePrefix, "settings+xml");
  Override(xml, "/word/webSettings.xml", kMainContentTypePrefix, "webSettings+xml");
  Override(xml, "/word/fontTable.xml", kMainContentTypePrefix, "fontTable+xml");
  Override(xml, "/word/theme/theme1.xml", "application/vnd.openxmlformats-officedocument.",
           "theme+xml");
  Override(xml, "/docProps/core.xml", "application/vnd.openxmlformats-package.",
           "core-properties+xml");
  Override(xml, "/docProps/app.xml", "application/vnd.openxmlformats-officedocument.",
           "extended-properties+xml");
  xml.End("Types");
}

// Leaves the Properties element open; AppProperties appends the children and the literal end tag.
constexpr void WriteAppPropertiesStart(ConstantXmlSink& xml) {
  xml.Text(Xml::kDeclarationLine);
  xml.StartDeclaring("Properties", {{"", Docx::kExtendedPropertiesUri}, Docx::kVt}, {});
}

// Leaves cp:coreProperties open for CoreProperties to fill and close. The prefixes declared here
// are the ones its elements and the xsi:type attributes use, so a new prefixed element there may
// need a declaration here.
constexpr void WriteCorePropertiesStart(ConstantXmlSink& xml) {
  xml.Text(Xml::kDeclarationLine);
  xml.StartDeclaring("cp:coreProperties",
                     {Docx::kCp, Docx::kDc, Docx::kDcTerms, Docx::kDcmiType, Docx::kXsi}, {});
}

// Leaves both w:document and w:body open; kMainDocumentEnd closes them in reverse order. Each
// prefix named in mc:Ignorable must also be declared on this element, so removing w14, w15, w16se
// or wp14 from one list means removing it from the other.
constexpr void WriteMainDocumentStart(ConstantXmlSink& xml) {
  xml.Text(Xml::kDeclarationLine);
  xml.StartDeclaring("w:document",
                     {Docx::kWpc, Docx::kCx, Docx::kCx1, Docx::kMc, Docx::kO, Docx::kR, Docx::kM,
                      Docx::kV, Docx::kWp14, Docx::kWp, Docx::kW10, Docx::kW, Docx::kW14,
                      Docx::kW15, Docx::kW16se, Docx::kWpg, Docx::kWpi, Docx::kWne, Docx::kWps},
                     {{"mc:Ignorable", "w14 w15 w16se wp14"}});
  xml.Start("w:body");
}

// These objects are evaluated at compile time and have static storage, so the views taken from
// them stay valid for as long as a package is being written.
constexpr auto kPackageRelationships = Xml::MakeConstantXml<WritePackageRelationships>();
constexpr auto kDocumentRelationships = Xml::MakeConstantXml<WriteDocumentRelationships>();
constexpr auto kWebSettings = Xml::MakeConstantXml<WriteWebSettings>();
constexpr auto kContentTypes = Xml::MakeConstantXml<WriteContentTypes>();
constexpr auto kAppPropertiesStart = Xml::MakeConstantXml<WriteAppPropertiesStart>();
constexpr auto kCorePropertiesStart = Xml::MakeConstantXml<WriteCorePropertiesStart>();
constexpr auto kMainDocumentStart = Xml::MakeConstantXml<WriteMainDocumentStart>();

// Opens the paragraph, run and text elements that kParagraphEnd closes; the escaped paragraph text
// goes between the two.
constexpr std::string_view kParagraphStart =
    "<w:p w:rsidR=\"0093304D\" w:rsidRDefault=\"0093304D\"><w:proofErr w:type=\"spellStart\"/>"
    "<w:r><w:t>";
constexpr std::string_view kParagraphEnd = "</w:t></w:r><w:proofErr w:type=\"spellEnd\"/></w:p>";
// Page measures are in twentieths of a point, 1440 to the inch: 12240 by 15840 is 8.5 by 11
// inches, with one-inch margins. The section properties must be the last child of w:body, so this
// piece follows the last paragraph.
constexpr std::string_view kMainDocumentEnd =
    "<w:sectPr w:rsidR=\"0093304D\"><w:pgSz w:w=\"12240\" w:h=\"15840\"/>"
    "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" "
    "w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/><w:cols w:space=\"720\"/>"
    "<w:docGrid w:linePitch=\"360\"/></w:sectPr></w:body></w:document>";

// Room for the decimal text of any 32-bit count, sign included.
constexpr uint32_t kCountBuffer = 12;

// ---------------------------------------------------------------------------
// Assembling the parts with values

// `text` as XML character data.
void AddCharacterData(TextBuilder& out, const String& text) {
  for (uint32_t i = 0; i < text.Len(); ++i) {
    const char c = text.GetChar(i);
    // Quotation marks are not escaped, so the result fits element content but not attribute
    // values. For example, "a<b & c" becomes "a&lt;b &amp; c".
    switch (c) {
      case '&':
        out.Add("&amp;");
        break;
      case '<':
        out.Add("&lt;");
        break;
      case '>':
        out.Add("&gt;");
        break;
      default:
        out.AddChar(c);
    }
  }
}

// "<name>value</name>", or with `startTag` given, that tag instead of "<name>".
void AddElement(TextBuilder& out, std::string_view name, const String& value,
                std::string_view startTag = {}) {
  if (startTag.empty()) {
    out.AddChar('<').Add(name).AddChar('>');
  } else {
    // The given tag goes out verbatim, attributes included, while the end tag is still built from
    // `name`; both must therefore name the same element.
    out.Add(startTag);
  }
  AddCharacterData(out, value);
  out.Add("</").Add(name).AddChar('>');
}

// The one place where assembly errors are noticed: callers chain their additions without checking
// them and rely on the builder to remember a failure. The null String returned then is what
// `Write` tests for; `name` serves the log message alone.
String Finish(TextBuilder& part, const char* name) {
  if (part.IsComplete()) return part.Take();
  KLOG_ERROR("package part could not be assembled", name);
  return String();
}

// The parts are a few kilobytes each: a 4 KiB window and the smallest hash
// compress them as well as the defaults would, without allocating and
// clearing a quarter of a megabyte for every part of every decoy.
constexpr int kRawWindowBits = -12;
// Level 1 is the lowest zlib accepts. The negative window bits above select raw deflate, without
// zlib's own header and checksum, which is the form ZIP entries hold.
constexpr int kMemoryLevel = 1;

// A row of the table `Write` walks. `data` is borrowed, so the text behind it must outlive the
// row, and `length` counts plain bytes, not deflated ones.
struct PackagePart {
  const char* name;
  const char* data;
  uint32_t length;
  // The constant part's index in ConstantParts, or kAssembled.
  uint32_t constant;
};

// Cannot collide with a real index, as those run from 0 to 7.
constexpr uint32_t kAssembled = UINT32_MAX;

// The parts that are the same in every decoy, in the order of
// DocxDocument::kPartNames.
std::array<std::string_view, 8> ConstantTexts() {
  // Leaves out the assembled parts, entries 1, 2 and 5 of kPartNames, so the indexes differ from
  // there on: the font table is 3 here but 6 in kPartNames. The table in `Write` spells out this
  // mapping and must change together with this list.
  return {kPackageRelationships.View(), kDocumentRelationships.View(), DocxFixedParts::Theme(),
          DocxFixedParts::FontTable(),  DocxFixedParts::Settings(),    DocxFixedParts::Styles(),
          kWebSettings.View(),          kContentTypes.View()};
}

// The constant parts deflated once per process, with the settings every
// assembled part is deflated with, into static storage (no heap: the
// module's heap is the host's and ends before static storage does). A part
// that does not fit, or a deflate that fails, leaves it to be deflated for
// every decoy as the assembled parts are.
class DeflatedConstants {
 public:
  // `bytes` points into `storage` of the same object and stays null unless deflating succeeded.
  // The plain length and CRC are kept because the ZIP writer cannot derive them from data that
  // arrive already deflated.
  struct Part {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    uint32_t plainLength = 0;
    uint32_t crc = 0;
  };

  // The first call deflates the constants; initialization of a function-local static is
  // thread-safe, so concurrent first calls wait for one construction. The object is returned by
  // const reference because a copy's parts would still point into this one's storage.
  static const DeflatedConstants& Get() {
    static const DeflatedConstants deflated;
    return deflated;
  }
  // The deflated part at `index`; null bytes when it is deflated per decoy.
  const Part& At(uint32_t index) const { return parts[index]; }

 private:
  static constexpr size_t kStorageBytes = 64 * 1024;

  DeflatedConstants() {
    const auto texts = ConstantTexts();
    size_t used = 0;
    // Parts are packed one after another. A failed part adds 0, so the next one starts at the same
    // offset: after parts of 300 and 500 bytes and a failure, the fourth begins at 800.
    for (size_t i = 0; i < texts.size(); ++i) used += Deflate(texts[i], used, parts[i]);
  }

  // Deflates `text` into the storage at `at`; answers the bytes used.
  size_t Deflate(std::string_view text, size_t at, Part& part) {
    // The zeroed allocator fields make zlib use its default allocator for its working state, which
    // deflateEnd frees again; just the output remains, in `storage`.
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return 0;
    }
    // The cast is needed because next_in is declared non-const by default; deflate reads the input
    // without changing it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = storage + at;
    stream.avail_out = static_cast<uInt>(kStorageBytes - at);
    // The whole input is offered in a single call, so Z_STREAM_END means the complete stream
    // fitted into the remaining storage. With any other result `part` keeps its null bytes, and
    // what was partly written is left to be overwritten by the next part.
    const bool finished = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    const size_t produced = stream.total_out;
    deflateEnd(&stream);
    if (!finished) return 0;
    part.bytes = storage + at;
    part.length = static_cast<uint32_t>(produced);
    part.plainLength = static_cast<uint32_t>(text.size());
    // ZIP records the CRC-32 of the uncompressed data, so it is taken over the plain text. The
    // inner call with Z_NULL yields the required starting value.
    part.crc = static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0),
                                           reinterpret_cast<const Bytef*>(text.data()),
                                           static_cast<uInt>(text.size())));
    return produced;
  }

  uint8_t storage[kStorageBytes] = {};
  std::array<Part, 8> parts{};
};

// The view is copied out of a temporary array, so `data` refers to the constant text itself, not
// to the array. The plain text is supplied even when a deflated copy exists, as the fallback for
// WritePart.
PackagePart ConstantPart(const char* name, uint32_t index) {
  const std::string_view text = ConstantTexts()[index];
  return {name, text.data(), static_cast<uint32_t>(text.size()), index};
}

// Borrows the String's buffer: `text` must stay alive and unchanged until the part has been
// written.
PackagePart AssembledPart(const char* name, const String& text) {
  return {name, text.GetText(), text.Len(), kAssembled};
}

}  // namespace

// The longest value, "-2147483648", has 11 characters and fills the 12-byte buffer exactly with
// its terminator.
void DocxDocument::StoreCount(String& field, int32_t value) {
  char digits[kCountBuffer];
  String::IntToString(value, digits, sizeof digits, 10, 0);
  field.Set(digits, -1);
}

// The text is stored as given and escaped later by MainDocument. A caller that escapes it
// beforehand would get "&amp;amp;" in the package for a single "&".
bool DocxDocument::AddParagraph(const String& text) {
  if (!body.Add(text)) {
    KLOG_ERROR("paragraph dropped: paragraph list cannot grow", body.Count());
    return false;
  }
  return true;
}

// The counts are written as the setters left them; nothing here compares them with the paragraphs
// in `body`.
String DocxDocument::AppProperties() const {
  TextBuilder xml;
  xml.Add(kAppPropertiesStart.View());
  xml.Add("<Template>Normal.dotm</Template><TotalTime>2</TotalTime>");
  AddElement(xml, "Pages", pages);
  AddElement(xml, "Words", words);
  AddElement(xml, "Characters", characters);
  xml.Add("<Application>Microsoft Office Word</Application><DocSecurity>0</DocSecurity>");
  AddElement(xml, "Lines", lines);
  AddElement(xml, "Paragraphs", paragraphs);
  xml.Add("<ScaleCrop>false</ScaleCrop><Company></Company>");
  xml.Add("<LinksUpToDate>false</LinksUpToDate>");
  AddElement(xml, "CharactersWithSpaces", charactersWithSpaces);
  xml.Add("<SharedDoc>false</SharedDoc><HyperlinksChanged>false</HyperlinksChanged>");
  xml.Add("<AppVersion>16.0000</AppVersion></Properties>");
  return Finish(xml, "docProps/app.xml");
}

String DocxDocument::CoreProperties() const {
  TextBuilder xml;
  xml.Add(kCorePropertiesStart.View());
  AddElement(xml, "dc:title", title);
  AddElement(xml, "dc:subject", subject);
  AddElement(xml, "dc:creator", creator);
  AddElement(xml, "cp:keywords", keywords);
  AddElement(xml, "dc:description", description);
  AddElement(xml, "cp:lastModifiedBy", lastModifiedBy);
  AddElement(xml, "cp:revision", revision);
  // The two dates need the xsi:type attribute, hence the explicit start tags. Their texts are not
  // checked here, so the caller has to supply them in W3CDTF form.
  AddElement(xml, "dcterms:created", created, "<dcterms:created xsi:type=\"dcterms:W3CDTF\">");
  AddElement(xml, "dcterms:modified", modified, "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">");
  xml.Add("</cp:coreProperties>");
  return Finish(xml, "docProps/core.xml");
}

String DocxDocument::MainDocument() const {
  TextBuilder xml;
  xml.Add(kMainDocumentStart.View());
  // The count is read once, so a paragraph appended during the loop is left out. With no
  // paragraphs the body holds just the section properties.
  const uint32_t paragraphCount = body.Count();
  for (uint32_t i = 0; i < paragraphCount; ++i) {
    String text;
    // A paragraph that cannot be fetched spoils the whole part instead of being skipped: Finish
    // then returns a null String and `Write` gives up before opening the archive.
    if (!body.Get(i, text)) xml.Fail();
    xml.Add(kParagraphStart);
    AddCharacterData(xml, text);
    xml.Add(kParagraphEnd);
  }
  xml.Add(kMainDocumentEnd);
  return Finish(xml, "word/document.xml");
}

bool DocxDocument::WriteDeflatedPart(void* archive, const char* name, const uint8_t* deflated,
                                     uint32_t length, uint32_t plainLength, uint32_t crc) {
  const zip_fileinfo noInformation{};
  // The 1 after the compression level selects raw mode: the bytes are stored as they come, yet the
  // entry is marked as deflated. Without it the data would be deflated a second time.
  if (zipOpenNewFileInZip3(archive, name, &noInformation, nullptr, 0, nullptr, 0, nullptr,
                           Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1, kRawWindowBits, kMemoryLevel,
                           Z_DEFAULT_STRATEGY, nullptr, 0) != ZIP_OK) {
    KLOG_INFO("zip entry cannot be opened");
    return false;
  }
  if (zipWriteInFileInZip(archive, deflated, length) != ZIP_OK) {
    KLOG_INFO("zip entry cannot be written");
    return false;
  }
  // In raw mode the writer has seen just deflated bytes, so the uncompressed size and CRC must be
  // handed over when the entry is closed.
  if (zipCloseFileInZipRaw(archive, plainLength, crc) != ZIP_OK) {
    KLOG_INFO("zip entry cannot be closed");
    return false;
  }
  return true;
}

bool DocxDocument::WritePart(void* archive, const char* name, const char* data, uint32_t length) {
  const zip_fileinfo noInformation{};
  // Here the raw argument is 0: the writer deflates the plain bytes and works out sizes and CRC
  // itself, so the ordinary close suffices. The window and memory settings match those of
  // DeflatedConstants.
  if (zipOpenNewFileInZip3(archive, name, &noInformation, nullptr, 0, nullptr, 0, nullptr,
                           Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, kRawWindowBits, kMemoryLevel,
                           Z_DEFAULT_STRATEGY, nullptr, 0) != ZIP_OK) {
    KLOG_INFO("zip entry cannot be opened");
    return false;
  }
  if (zipWriteInFileInZip(archive, data, length) != ZIP_OK) {
    KLOG_INFO("zip entry cannot be written");
    return false;
  }
  if (zipCloseFileInZip(archive) != ZIP_OK) {
    KLOG_INFO("zip entry cannot be closed");
    return false;
  }
  return true;
}

bool DocxDocument::Write() const {
  // The file is created here, exclusively: never over an existing file or
  // through a link planted at the path.
  Korvane::OS::File file;
  // The result is not tested here; the overload called next checks whether the file is open and
  // fails on the first part if it is not.
  file.CreateNew(path);
  return Write(file);
}

bool DocxDocument::Write(Korvane::OS::File& file) const {
  // The value parts are assembled before the archive is touched. If one fails, nothing has been
  // written and the descriptor still belongs to `file`. These Strings must also outlive `parts`,
  // which points into them.
  const String app = AppProperties();
  const String core = CoreProperties();
  const String document = MainDocument();
  if (app.IsNull() || core.IsNull() || document.IsNull()) return false;

  // Rows must follow kPartNames, because DecoyForm checks the first entry's name and the central
  // directory against that order. The second argument of ConstantPart is the index in
  // ConstantTexts; the compiler does not notice a wrong pairing.
  const PackagePart parts[kPartCount] = {
      ConstantPart(kPartNames[0], 0),     AssembledPart(kPartNames[1], app),
      AssembledPart(kPartNames[2], core), ConstantPart(kPartNames[3], 1),
      ConstantPart(kPartNames[4], 2),     AssembledPart(kPartNames[5], document),
      ConstantPart(kPartNames[6], 3),     ConstantPart(kPartNames[7], 4),
      ConstantPart(kPartNames[8], 5),     ConstantPart(kPartNames[9], 6),
      ConstantPart(kPartNames[10], 7),
  };
  const DeflatedConstants& deflated = DeflatedConstants::Get();

  // The archive goes through the descriptor of the file created for it; a
  // file that is not open leaves no archive, so the first part fails.
  zipFile archive = nullptr;
  // From here the archive owns the descriptor, and zipClose is what releases it, on the failure
  // path as well.
  if (file.IsOpen()) archive = Korvane::Zip::OpenOnDescriptor(file.ReleaseHandle());

  for (const PackagePart& part : parts) {
    const DeflatedConstants::Part* once =
        part.constant == kAssembled ? nullptr : &deflated.At(part.constant);
    // Assembled parts, and constants whose deflating failed, take the slower WritePart path with
    // their plain text; readers unpack the same content either way.
    const bool written = once != nullptr && once->bytes != nullptr
                             ? WriteDeflatedPart(archive, part.name, once->bytes, once->length,
                                                 once->plainLength, once->crc)
                             : WritePart(archive, part.name, part.data, part.length);
    if (!written) {
      KLOG_INFO("package part not written; package abandoned", part.name);
      // Releases the handle and its descriptor; without the content types the
      // file is no valid package.
      if (archive != nullptr) zipClose(archive, nullptr);
      return false;
    }
  }
  // Closing writes the central directory and end record, without which the entries already written
  // are no readable archive, so its failure fails the whole package.
  if (zipClose(archive, nullptr) != ZIP_OK) {
    KLOG_INFO("package archive cannot be closed", path);
    return false;
  }
  return true;
}

}  // namespace QMT::Module
