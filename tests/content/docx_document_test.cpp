/*
 * Writes Word packages with DocxDocument and has independent readers (unzip, Python's zipfile,
 * xmllint, python-docx) judge the result. A test gives a document the path from
 * WrittenPackage::WindowsPath and its values, then constructs a WrittenPackage, whose constructor
 * writes the document and unpacks it; after that the test compares parts as text or hands their
 * files to a reader. The path must therefore be set before the package is constructed. Sizes are
 * checked to the byte as a fixed part plus the lengths of the inserted texts, so a change to a
 * part's fixed text has to be repeated in the numbers here. The failure tests call Write directly
 * and check the log entries and what is left on the disk.
 */
#include "content/docx_document.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#endif

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "tests/content/docx_test_package.h"
#include "tests/content/reader_tools.h"
#include "tests/support/log_capture.h"

namespace {

using ContentTests::DecoyValues;
using ContentTests::ReadWholeFile;
using ContentTests::RunCommand;
using ContentTests::ScratchDrive;
using ContentTests::ShellQuote;
using Korvane::Utils::String;
using QMT::Module::DocxDocument;

// One line of the listing. The method starts at -1, which is no ZIP method, so a line that ends
// before that field cannot pass for a deflated entry.
struct ZipEntry {
  std::string name;
  size_t size = 0;
  int method = -1;
};

// The entries in archive order, as Python's zipfile reads the central
// directory.
std::vector<ZipEntry> ListEntries(const std::filesystem::path& package) {
  // The script sits between single quotes for the shell, so it uses only double quotes itself. The
  // package path arrives as sys.argv[1] and never becomes part of the Python source.
  const auto listing =
      RunCommand(std::string(DECOY_PYTHON) +
                 " -c 'import sys, zipfile\n"
                 "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                 "    print(i.filename, i.file_size, i.compress_type, sep=\"\\t\")' " +
                 ShellQuote(package.string()));
  std::vector<ZipEntry> entries;
  if (listing.exitCode != 0) {
    // Records the failure with the reader's output and goes on; the caller gets an empty list and
    // fails on the number of entries.
    ADD_FAILURE() << listing.output;
    return entries;
  }
  std::istringstream lines(listing.output);
  std::string line;
  while (std::getline(lines, line)) {
    ZipEntry entry;
    std::istringstream fields(line);
    // Reading the name up to the tab keeps names with blanks whole. The line "word/document.xml",
    // tab, 1946, tab, 8 gives that name, size 1946 and method 8; the second tab is skipped as
    // white space by the extraction.
    std::getline(fields, entry.name, '\t');
    fields >> entry.size >> entry.method;
    entries.push_back(entry);
  }
  return entries;
}

// A package written into a scratch drive and unpacked by unzip.
class WrittenPackage {
 public:
  // Expects a document whose path is WindowsPath(), because unzip is pointed at that file alone. A
  // failed write is noticed here by unzip failing. The failure is recorded with EXPECT since the
  // ASSERT macros return from the function and cannot be used in a constructor.
  explicit WrittenPackage(const DocxDocument& document) {
    document.Write();
    // The -o option makes unzip overwrite without asking, so the command cannot stop to wait for
    // an answer.
    const auto unpack = RunCommand("unzip -q -o " + ShellQuote(File().string()) + " -d " +
                                   ShellQuote(drive.NativePath("unpacked").string()));
    unpacked = unpack.exitCode == 0;
    EXPECT_TRUE(unpacked) << unpack.output;
  }

  // Static, so that a document can be given its path before any package exists.
  static std::string WindowsPath() { return ScratchDrive::WindowsPath("decoy.docx"); }
  std::filesystem::path File() const { return drive.NativePath("decoy.docx"); }
  std::filesystem::path PartFile(const std::string& name) const {
    return drive.NativePath("unpacked") / name;
  }
  std::string Part(const std::string& name) const {
    // After a failed unpacking each part reads as empty text, so the comparisons in the test fail
    // instead of reading a file that is not there.
    return unpacked ? ReadWholeFile(PartFile(name)) : std::string();
  }

 private:
  // Members are initialised before the constructor's body runs, so the drive is in place when the
  // body writes the document.
  ScratchDrive drive;
  bool unpacked = false;
};

// A document filled as decoy creation fills it, to be written at
// `WrittenPackage::WindowsPath()`.
std::unique_ptr<DocxDocument> DecoyDocument(const DecoyValues& values = DecoyValues()) {
  auto document = std::make_unique<DocxDocument>();
  document->SetPath(String(WrittenPackage::WindowsPath().c_str()));
  ContentTests::FillAsDecoy(*document, values);
  return document;
}

// Unpacked sizes in archive order, for the default DecoyValues. They follow from the formulas
// tested below: app.xml is 702 bytes plus 8 digits of counts, 710; document.xml is 1681 plus 142
// for its one paragraph plus 123 bytes of text, 1946; core.xml is 685 plus 71 bytes of texts, of
// which the two dates take 40 and the revision 1. A change to the default values changes these
// numbers too.
const std::vector<std::pair<std::string, size_t>> kDecoyParts = {
    {"_rels/.rels", 589},
    {"docProps/app.xml", 710},
    {"docProps/core.xml", 756},
    {"word/_rels/document.xml.rels", 816},
    {"word/theme/theme1.xml", 6420},
    {"word/document.xml", 1946},
    {"word/fontTable.xml", 1339},
    {"word/settings.xml", 2586},
    {"word/styles.xml", 28754},
    {"word/webSettings.xml", 575},
    {"[Content_Types].xml", 1362},
};

TEST(DocxPackage, DecoyHasElevenDeflatedPartsInOrderWithTheirSizes) {
  // Comes before the package is made, because constructing a WrittenPackage already runs unzip.
  DECOY_SKIP_WITHOUT_READERS();
  // The temporary document lives until the end of this statement, which is long enough: the
  // constructor finishes writing it and keeps no reference.
  WrittenPackage package(*DecoyDocument());
  const std::vector<ZipEntry> entries = ListEntries(package.File());
  // Stops the test on a different count, since the loop uses one index for both lists.
  ASSERT_EQ(entries.size(), kDecoyParts.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, kDecoyParts[i].first) << "entry " << i;
    EXPECT_EQ(entries[i].size, kDecoyParts[i].second) << entries[i].name;
    // 8 is the ZIP number for the deflate method.
    EXPECT_EQ(entries[i].method, 8) << entries[i].name << " is not deflated";
    // The size is checked a second time on the file that unzip produced, so the directory's claim
    // and the real content must agree.
    EXPECT_EQ(package.Part(kDecoyParts[i].first).size(), kDecoyParts[i].second);
  }
}

TEST(DocxPackage, UnzipAndPythonZipfileFindNoError) {
  DECOY_SKIP_WITHOUT_READERS();
  WrittenPackage package(*DecoyDocument());
  const auto test = RunCommand("unzip -t " + ShellQuote(package.File().string()));
  // Both readers unpack each entry and compare its checksum. Python's testzip returns the name of
  // the first bad entry, or None when there is none, hence the expected output "None".
  EXPECT_EQ(test.exitCode, 0) << test.output;
  EXPECT_NE(test.output.find("No errors detected"), std::string::npos) << test.output;
  const auto python = RunCommand(std::string(DECOY_PYTHON) +
                                 " -c 'import sys, zipfile; "
                                 "print(zipfile.ZipFile(sys.argv[1]).testzip())' " +
                                 ShellQuote(package.File().string()));
  EXPECT_EQ(python.exitCode, 0) << python.output;
  EXPECT_EQ(python.output, "None\n");
}

TEST(DocxPackage, XmllintAcceptsEveryPart) {
  DECOY_SKIP_WITHOUT_READERS();
  WrittenPackage package(*DecoyDocument());
  for (const auto& [name, size] : kDecoyParts) {
    // With --noout xmllint only parses the part, so this shows that it is well-formed XML, not
    // that it follows a schema.
    const auto lint = RunCommand("xmllint --noout " + ShellQuote(package.PartFile(name).string()));
    EXPECT_EQ(lint.exitCode, 0) << name << ": " << lint.output;
  }
}

TEST(DocxPackage, PartsWithValuesCarryThemInOrder) {
  DECOY_SKIP_WITHOUT_READERS();
  DecoyValues values;
  WrittenPackage package(*DecoyDocument(values));
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  // Compares the whole part, so an element that is missing, added or in another place fails, not
  // just a wrong value.
  EXPECT_EQ(package.Part("docProps/app.xml"),
            declaration +
                "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                "extended-properties\" xmlns:vt=\"http://schemas.openxmlformats.org/"
                "officeDocument/2006/docPropsVTypes\"><Template>Normal.dotm</Template>"
                "<TotalTime>2</TotalTime><Pages>1</Pages><Words>1</Words>"
                "<Characters>123</Characters><Application>Microsoft Office Word</Application>"
                "<DocSecurity>0</DocSecurity><Lines>1</Lines><Paragraphs>1</Paragraphs>"
                "<ScaleCrop>false</ScaleCrop><Company></Company>"
                "<LinksUpToDate>false</LinksUpToDate>"
                "<CharactersWithSpaces>0</CharactersWithSpaces><SharedDoc>false</SharedDoc>"
                "<HyperlinksChanged>false</HyperlinksChanged><AppVersion>16.0000</AppVersion>"
                "</Properties>");
  // The creator is expected twice, as the author and as the one who modified the document last.
  EXPECT_EQ(package.Part("docProps/core.xml"),
            declaration +
                "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/"
                "metadata/core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                "xmlns:dcterms=\"http://purl.org/dc/terms/\" "
                "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
                "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:title>" +
                values.title + "</dc:title><dc:subject></dc:subject><dc:creator>" + values.creator +
                "</dc:creator><cp:keywords></cp:keywords>"
                "<dc:description></dc:description><cp:lastModifiedBy>" +
                values.creator +
                "</cp:lastModifiedBy><cp:revision>1</cp:revision>"
                "<dcterms:created xsi:type=\"dcterms:W3CDTF\">2022-09-27T20:33:00Z"
                "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">"
                "2022-09-27T20:33:00Z</dcterms:modified></cp:coreProperties>");
}

TEST(DocxPackage, RelationshipsNameTheStandardTypes) {
  DECOY_SKIP_WITHOUT_READERS();
  WrittenPackage package(*DecoyDocument());
  const std::string relationships = package.Part("_rels/.rels");
  for (const char* relationship :
       {"<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
        "relationships/extended-properties\" Target=\"docProps/app.xml\"/>",
        "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/"
        "relationships/metadata/core-properties\" Target=\"docProps/core.xml\"/>",
        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
        "relationships/officeDocument\" Target=\"word/document.xml\"/>"}) {
    // Each relationship is searched for on its own, so their order within the part is not checked
    // here.
    EXPECT_NE(relationships.find(relationship), std::string::npos) << relationship;
  }
  // The wildcards match elements whatever their namespace, so the query needs no prefix. An
  // element counts only when it has all three attributes.
  const auto targets = ContentTests::EvaluateXPath(package.PartFile("word/_rels/document.xml.rels"),
                                                   "count(/*/*[@Target and @Type and @Id])");
  EXPECT_EQ(targets, "5");
}

// One set of counts and the texts they must become, matched by index. Both lists need six entries,
// because the test reads indices 0 to 5 without checking.
struct CountsCase {
  std::vector<int32_t> counts;  // pages, words, characters, lines, paragraphs, with spaces
  std::vector<std::string> texts;
};

class DocxCountsTest : public testing::TestWithParam<CountsCase> {};

TEST_P(DocxCountsTest, CountsAreStoredAsDecimalTexts) {
  DECOY_SKIP_WITHOUT_READERS();
  const CountsCase& c = GetParam();
  DocxDocument document;
  document.SetPath(String(WrittenPackage::WindowsPath().c_str()));
  document.SetPages(c.counts[0]);
  document.SetWords(c.counts[1]);
  document.SetCharacters(c.counts[2]);
  document.SetLines(c.counts[3]);
  document.SetParagraphs(c.counts[4]);
  document.SetCharactersWithSpaces(c.counts[5]);
  WrittenPackage package(document);
  const std::string app = package.Part("docProps/app.xml");
  const size_t textBytes =
      std::accumulate(c.texts.begin(), c.texts.end(), size_t{0},
                      [](size_t sum, const std::string& text) { return sum + text.size(); });
  // 702 bytes is the size of app.xml with all six counts empty. The case with the two 32-bit
  // limits adds 10 + 11 + 4 characters, so its part must be 727 bytes long.
  EXPECT_EQ(app.size(), 702 + textBytes);
  // In the order of the counts, not in the order of the elements within the part.
  const char* elements[] = {"Pages", "Words",      "Characters",
                            "Lines", "Paragraphs", "CharactersWithSpaces"};
  for (size_t i = 0; i < 6; ++i) {
    const std::string element =
        "<" + std::string(elements[i]) + ">" + c.texts[i] + "</" + elements[i] + ">";
    EXPECT_NE(app.find(element), std::string::npos) << element;
  }
}

// The cases cover the decoy's own values, zero, a negative number, and the largest and smallest
// 32-bit integers, the latter with eleven characters including its sign.
INSTANTIATE_TEST_SUITE_P(
    Values, DocxCountsTest,
    testing::Values(CountsCase{{1, 1, 123, 1, 1, 0}, {"1", "1", "123", "1", "1", "0"}},
                    CountsCase{{0, 99999, 7, -5, 10, 1000000000},
                               {"0", "99999", "7", "-5", "10", "1000000000"}},
                    CountsCase{{INT32_MAX, INT32_MIN, 0, 0, 0, 0},
                               {"2147483647", "-2147483648", "0", "0", "0", "0"}}));

TEST(DocxPackage, CorePropertiesGrowByTheirNineTexts) {
  DECOY_SKIP_WITHOUT_READERS();
  DocxDocument document;
  document.SetPath(String(WrittenPackage::WindowsPath().c_str()));
  // In the order of the setters below. The fifth text is empty on purpose, and the last one is no
  // date, which shows that the texts are stored as given.
  const std::vector<std::string> texts = {"T",  "Subject text",         "Crea", "k1 k2", "", "Last",
                                          "12", "2001-01-01T00:00:00Z", "x"};
  document.SetTitle(String(texts[0].c_str()));
  document.SetSubject(String(texts[1].c_str()));
  document.SetCreator(String(texts[2].c_str()));
  document.SetKeywords(String(texts[3].c_str()));
  document.SetDescription(String(texts[4].c_str()));
  document.SetLastModifiedBy(String(texts[5].c_str()));
  document.SetRevision(String(texts[6].c_str()));
  document.SetCreated(String(texts[7].c_str()));
  document.SetModified(String(texts[8].c_str()));
  WrittenPackage package(document);
  size_t textBytes = 0;
  for (const std::string& text : texts) textBytes += text.size();
  const std::string core = package.Part("docProps/core.xml");
  // The nine texts have 1 + 12 + 4 + 5 + 0 + 4 + 2 + 20 + 1 = 49 bytes, so the part must be 734
  // bytes long. None of them contains a markup character, since escaping would add bytes to the
  // sum.
  EXPECT_EQ(core.size(), 685 + textBytes);
  EXPECT_NE(core.find("<dc:description></dc:description>"), std::string::npos);
}

TEST(DocxPackage, UnsetValuesGiveElementsWithStartAndEndTags) {
  DECOY_SKIP_WITHOUT_READERS();
  DocxDocument document;
  document.SetPath(String(WrittenPackage::WindowsPath().c_str()));
  WrittenPackage package(document);
  const std::string core = package.Part("docProps/core.xml");
  EXPECT_EQ(core.size(), 685u);
  EXPECT_NE(core.find("<dc:subject></dc:subject>"), std::string::npos);
  // No element of the part may use the short empty form, so an unset value costs the same bytes as
  // an empty one and the size formulas hold for both.
  EXPECT_EQ(core.find("/>"), std::string::npos);
  EXPECT_EQ(package.Part("docProps/app.xml").size(), 702u);
}

class DocxParagraphsTest : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(DocxParagraphsTest, BodyHoldsOneParagraphPerTextInOrder) {
  DECOY_SKIP_WITHOUT_READERS();
  const std::vector<std::string>& texts = GetParam();
  DocxDocument document;
  document.SetPath(String(WrittenPackage::WindowsPath().c_str()));
  for (const std::string& text : texts) EXPECT_TRUE(document.AddParagraph(String(text.c_str())));
  WrittenPackage package(document);
  const std::string main = package.Part("word/document.xml");
  // The size of document.xml without a paragraph. Each paragraph adds 142 bytes of markup and its
  // text, so "first" and "second" give 1681 + 2 * 142 + 11 = 1976.
  size_t expectedSize = 1681;
  std::string expectedBody = "<w:body>";
  for (const std::string& text : texts) {
    expectedSize += 142 + text.size();
    expectedBody +=
        "<w:p w:rsidR=\"0093304D\" w:rsidRDefault=\"0093304D\"><w:proofErr w:type=\"spellStart\"/>"
        "<w:r><w:t>" +
        text + "</w:t></w:r><w:proofErr w:type=\"spellEnd\"/></w:p>";
  }
  expectedBody += "<w:sectPr w:rsidR=\"0093304D\"><w:pgSz w:w=\"12240\" w:h=\"15840\"/>";
  EXPECT_EQ(main.size(), expectedSize);
  // Guards the next line, because substr throws when its position lies beyond the end of the text.
  ASSERT_EQ(main.size() >= 1422 + 8, true);
  // The first paragraph starts at offset 1422, and "<w:body>" in front of it is 8 characters long.
  // Comparing from there shows that nothing stands between the tag, the paragraphs and the section
  // properties.
  EXPECT_EQ(main.substr(1422 - 8, expectedBody.size()), expectedBody);
  EXPECT_TRUE(main.ends_with("</w:sectPr></w:body></w:document>"));
}

// An empty list and a list with one empty text are different cases: the first gives no paragraph
// and 1681 bytes, the second an empty paragraph and 1823 bytes.
INSTANTIATE_TEST_SUITE_P(Bodies, DocxParagraphsTest,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{std::string(123, 'p')},
                                         std::vector<std::string>{"first", "second"},
                                         std::vector<std::string>{""}));

TEST(DocxDocument, ParagraphBeyondTheListLimitIsDroppedWithAnError) {
  DocxDocument document;
  // Fills the list up to its limit of 256 paragraphs; the capture starts only afterwards, so it
  // holds just what the refused 257th call logs.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(document.AddParagraph(String("p")));
  TestSupport::LogCapture logs;
  EXPECT_FALSE(document.AddParagraph(String("dropped")));
  EXPECT_EQ(logs.Levels().back(), 5u);
}

TEST(DocxPackage, MarkupCharactersInValuesAreEscaped) {
  DECOY_SKIP_WITHOUT_READERS();
  DecoyValues values;
  values.title = "R&D <draft> notes";
  values.paragraph = "a < b && c > d";
  WrittenPackage package(*DecoyDocument(values));
  // The search text ends with the "<" of the closing tag, so nothing may follow "notes" in the
  // title.
  EXPECT_NE(package.Part("docProps/core.xml").find("<dc:title>R&amp;D &lt;draft&gt; notes<"),
            std::string::npos);
  for (const char* part : {"docProps/core.xml", "word/document.xml"}) {
    const auto lint = RunCommand("xmllint --noout " + ShellQuote(package.PartFile(part).string()));
    EXPECT_EQ(lint.exitCode, 0) << part << ": " << lint.output;
  }
  // Reading the text through an XML parser undoes the escaping, so it must equal the original
  // value. Text that was escaped twice would still be well-formed and pass xmllint, but would fail
  // here.
  EXPECT_EQ(ContentTests::EvaluateXPath(package.PartFile("word/document.xml"),
                                        "string(//*[local-name()='t'])"),
            values.paragraph);
}

TEST(DocxPackage, PythonDocxReadsTheParagraphAndTheCoreProperties) {
  DECOY_SKIP_WITHOUT_READERS();
  const std::string python = ContentTests::DocxPython();
  // Unlike the readers checked above, a missing python-docx fails the test instead of skipping it.
  ASSERT_FALSE(python.empty()) << "no interpreter with python-docx (Debian: python3-docx)";
  DecoyValues values;
  WrittenPackage package(*DecoyDocument(values));
  // The subject and keywords are printed with repr, so that an empty text shows as '' and can be
  // told from None.
  const auto read = RunCommand(python +
                               " -c 'import sys, docx\n"
                               "d = docx.Document(sys.argv[1])\n"
                               "p = d.core_properties\n"
                               "print(len(d.paragraphs), d.paragraphs[0].text)\n"
                               "print(p.title, p.author, p.last_modified_by, p.revision)\n"
                               "print(p.created.isoformat(), p.modified.isoformat())\n"
                               "print(repr(p.subject), repr(p.keywords))' " +
                               ShellQuote(package.File().string()));
  ASSERT_EQ(read.exitCode, 0) << read.output;
  EXPECT_EQ(read.output, "1 " + values.paragraph + "\n" + values.title + " " + values.creator +
                             " " + values.creator + " 1\n" +
                             "2022-09-27T20:33:00 2022-09-27T20:33:00\n'' ''\n");
}

// --- failures ---------------------------------------------------------------

TEST(DocxPackageFailure, ExistingFileIsLeftAloneAndTheFirstPartFails) {
  ScratchDrive drive;
  // The file has to exist before the write; its content then tells whether it was replaced, cut or
  // appended to.
  ContentTests::WriteWholeFile(drive.NativePath("taken.docx"), "already here");
  DocxDocument document;
  document.SetPath(String(ScratchDrive::WindowsPath("taken.docx").c_str()));
  ContentTests::FillAsDecoy(document, DecoyValues());
  TestSupport::LogCapture logs;
  document.Write();
  // Exactly two entries are expected, here and in the other failure tests, so level 1 entries
  // logged by any further part would fail the test.
  EXPECT_EQ(logs.CountAtLevel(1), 2u);
  EXPECT_EQ(ReadWholeFile(drive.NativePath("taken.docx")), "already here");
}

TEST(DocxPackageFailure, LinkPlantedAtThePathIsNotFollowed) {
#if defined(_WIN32)
  // Wine cannot make links: scripts/test-windows.sh prepares "link.docx"
  // leading to "target.txt" in the folder DECOY_LINK_FIXTURE names.
  const char* prepared = std::getenv("DECOY_LINK_FIXTURE");
  if (prepared == nullptr || *prepared == '\0') {
    GTEST_SKIP() << "DECOY_LINK_FIXTURE names no prepared link";
  }
  const std::filesystem::path folder = prepared;
  const std::string linkPath = (folder / "link.docx").string();
#else
  ScratchDrive drive;
  const std::filesystem::path folder = drive.Root();
  std::filesystem::create_symlink(folder / "target.txt", folder / "link.docx");
  const std::string linkPath = ScratchDrive::WindowsPath("link.docx");
#endif
  // Written before the document, so that the link leads to an existing file whose content would
  // change if Write followed it.
  ContentTests::WriteWholeFile(folder / "target.txt", "precious");
  DocxDocument document;
  document.SetPath(String(linkPath.c_str()));
  TestSupport::LogCapture logs;
  document.Write();
  EXPECT_EQ(logs.CountAtLevel(1), 2u);
  EXPECT_EQ(ReadWholeFile(folder / "target.txt"), "precious");
  // The link is still there and still leads to the target (Wine shows a
  // Unix link as the file it leads to, not as a link).
  EXPECT_EQ(ReadWholeFile(folder / "link.docx"), "precious");
#if !defined(_WIN32)
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.docx"));
#endif
}

TEST(DocxPackageFailure, UncreatablePathFailsAtTheFirstPartAndWritesNothing) {
  ScratchDrive drive;
  // A plain file takes the place of the parent folder, so creating anything below it has to fail,
  // whatever rights the test runs with.
  ContentTests::WriteWholeFile(drive.NativePath("plainfile"), "");
  DocxDocument document;
  document.SetPath(String(ScratchDrive::WindowsPath("plainfile\\decoy.docx").c_str()));
  TestSupport::LogCapture logs;
  document.Write();
  EXPECT_EQ(logs.CountAtLevel(1), 2u);
  // Counts the entries of the drive: the plain file must still be the only one, and the next check
  // shows that it is still empty.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(drive.Root()),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(std::filesystem::file_size(drive.NativePath("plainfile")), 0u);
}

#if !defined(_WIN32)
// Resource limits on file size: POSIX only.
// Limits the size of files this process writes for the fixture's lifetime,
// so that the archive runs out of room part-way; writes beyond it fail with
// EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Ignored before the limit is set, because the default action of SIGXFSZ ends the process at
    // the first write beyond the limit.
    previousHandler = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limited = previous;
    // Only the soft limit is lowered. The hard limit stays as it was, which lets the destructor
    // raise the soft one again without special rights.
    limited.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() {
    // Undone in reverse order: the limit goes first, so that it is never in force while the signal
    // could end the process.
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, previousHandler);
  }

 private:
  rlimit previous{};
  sighandler_t previousHandler;
};

TEST(DocxPackageFailure, FailingPartStopsThePackageBeforeTheContentTypes) {
  ScratchDrive drive;
  DocxDocument document;
  document.SetPath(String(ScratchDrive::WindowsPath("full.docx").c_str()));
  ContentTests::FillAsDecoy(document, DecoyValues());
  TestSupport::LogCapture logs;
  {
    // The limit holds for the whole process and is inherited by its children, so this scope ends
    // it before the file is read and unzip is started. 4096 bytes are enough to begin the archive
    // but not to finish it.
    FileSizeLimit limit(4096);
    document.Write();
  }
  EXPECT_EQ(logs.CountAtLevel(1), 2u);
  const std::string written = ReadWholeFile(drive.NativePath("full.docx"));
  EXPECT_LE(written.size(), 4096u);
  // ZIP headers hold entry names uncompressed, so a plain search of the bytes shows that the last
  // part was never begun.
  EXPECT_EQ(written.find("[Content_Types].xml"), std::string::npos);
  // Without a complete central directory the file must not pass as a valid archive.
  EXPECT_NE(RunCommand("unzip -t " + ShellQuote(drive.NativePath("full.docx").string())).exitCode,
            0);
}

#endif

TEST(DocxDocument, WriteDoesNotChangeTheDocument) {
  DECOY_SKIP_WITHOUT_READERS();
  const DecoyValues values;
  const auto document = DecoyDocument(values);
  std::string first;
  for (int write = 0; write < 2; ++write) {
    SCOPED_TRACE(write == 0 ? "first write" : "second write");
    // Each round has a package with a drive of its own, as Write does not replace a file that
    // already exists at its path.
    WrittenPackage package(*document);
    const std::string body = package.Part("word/document.xml");
    const std::string core = package.Part("docProps/core.xml");
    // These checks run in both rounds, so two writes that are equally empty or wrong cannot pass
    // as unchanged.
    EXPECT_NE(body.find("<w:t>" + values.paragraph + "</w:t>"), std::string::npos) << body;
    EXPECT_NE(core.find("<dc:title>" + values.title + "</dc:title>"), std::string::npos) << core;
    EXPECT_NE(core.find("<dc:creator>" + values.creator + "</dc:creator>"), std::string::npos)
        << core;
    if (write == 0) {
      first = body + core;
    } else {
      EXPECT_EQ(body + core, first);
    }
  }
}

}  // namespace
