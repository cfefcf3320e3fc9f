// DocxDocument: the varying values of a DOCX decoy (document properties and
// paragraph texts) and the writer of the whole package.
//
// `Write` creates the file at `path` itself, exclusively (never over an
// existing file or through a link planted there), and writes the ZIP archive
// through that descriptor in one pass: eleven parts, deflated, in a fixed
// order with "[Content_Types].xml" last. Eight parts are the same in every
// package (four of them the constants of "docx_fixed_parts.h"); they are
// deflated once per process and copied into each archive as deflated. The
// other three are assembled from the values and deflated for each package. Values are
// written as XML character data: "&", "<" and ">" are escaped, any other byte
// is written unchanged.
//
// Failures are logged, never thrown: when a part cannot be written, the part
// and then `Write` log at level 1, no later part is written, and the archive
// handle is released without completing the package.
//
// Ownership: the document owns copies of every value. Thread safety: the
// paragraph list is guarded by its own mutex; the other values are not, so a
// document is meant for one thread: fill, `Write`, destroy.
#pragma once

#include <array>
#include <cstdint>

#include "korvane/file.h"
#include "korvane/string.h"
#include "store/array.h"

namespace QMT::Module {

class DocxDocument {
 public:
  // The package's parts in the order `Write` writes them.
  static constexpr uint32_t kPartCount = 11;
  static constexpr std::array<const char*, kPartCount> kPartNames = {
      "_rels/.rels",           "docProps/app.xml",
      "docProps/core.xml",     "word/_rels/document.xml.rels",
      "word/theme/theme1.xml", "word/document.xml",
      "word/fontTable.xml",    "word/settings.xml",
      "word/styles.xml",       "word/webSettings.xml",
      "[Content_Types].xml",
  };

  DocxDocument() = default;
  DocxDocument(const DocxDocument&) = delete;
  DocxDocument& operator=(const DocxDocument&) = delete;

  // The package file, in the framework's Windows path form.
  void SetPath(const Korvane::Utils::String& packagePath) { path = packagePath; }

  // Core properties.
  void SetTitle(const Korvane::Utils::String& text) { title = text; }
  void SetSubject(const Korvane::Utils::String& text) { subject = text; }
  void SetCreator(const Korvane::Utils::String& text) { creator = text; }
  void SetKeywords(const Korvane::Utils::String& text) { keywords = text; }
  void SetDescription(const Korvane::Utils::String& text) { description = text; }
  void SetLastModifiedBy(const Korvane::Utils::String& text) { lastModifiedBy = text; }
  void SetRevision(const Korvane::Utils::String& text) { revision = text; }
  void SetCreated(const Korvane::Utils::String& text) { created = text; }
  void SetModified(const Korvane::Utils::String& text) { modified = text; }

  // Counts of the extended properties, stored as decimal texts.
  void SetPages(int32_t value) { StoreCount(pages, value); }
  void SetWords(int32_t value) { StoreCount(words, value); }
  void SetCharacters(int32_t value) { StoreCount(characters, value); }
  void SetLines(int32_t value) { StoreCount(lines, value); }
  void SetParagraphs(int32_t value) { StoreCount(paragraphs, value); }
  void SetCharactersWithSpaces(int32_t value) { StoreCount(charactersWithSpaces, value); }

  // Appends a paragraph; false (logged at level 5, text dropped) when the
  // paragraph list cannot grow.
  bool AddParagraph(const Korvane::Utils::String& text);

  // Writes the package into a file it creates exclusively at the path; the
  // document is not changed. True when the whole package was written.
  bool Write() const;
  // Writes the package into `file`, which the caller has just created
  // exclusively; the file's descriptor goes to the archive, so `file` is
  // closed afterwards. True when the whole package was written and closed.
  bool Write(Korvane::OS::File& file) const;

 private:
  static void StoreCount(Korvane::Utils::String& field, int32_t value);
  // Writes one deflated entry into the open archive; false (logged) on the
  // first call of the ZIP writer that fails.
  static bool WritePart(void* archive, const char* name, const char* data, uint32_t length);
  // Writes one entry whose data were deflated beforehand with the same
  // settings; `plainLength` and `crc` are those of the plain data.
  static bool WriteDeflatedPart(void* archive, const char* name, const uint8_t* deflated,
                                uint32_t length, uint32_t plainLength, uint32_t crc);

  Korvane::Utils::String AppProperties() const;
  Korvane::Utils::String CoreProperties() const;
  Korvane::Utils::String MainDocument() const;

  Korvane::Utils::String path;
  Korvane::Utils::String pages;
  Korvane::Utils::String words;
  Korvane::Utils::String characters;
  Korvane::Utils::String lines;
  Korvane::Utils::String paragraphs;
  Korvane::Utils::String charactersWithSpaces;
  Korvane::Utils::String title;
  Korvane::Utils::String subject;
  Korvane::Utils::String creator;
  Korvane::Utils::String keywords;
  Korvane::Utils::String description;
  Korvane::Utils::String lastModifiedBy;
  Korvane::Utils::String revision;
  Korvane::Utils::String created;
  Korvane::Utils::String modified;
  mutable Korvane::Collections::Array<Korvane::Utils::String> body;
};

}  // namespace QMT::Module
