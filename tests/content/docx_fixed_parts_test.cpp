/*
 * Checks the four constant XML parts of a DOCX package (theme, font table, settings and styles) at
 * two levels. A parameterised suite takes a table of expected lengths, root names and namespace
 * prefixes, compares each part's raw text with it, and then lets xmllint parse the part. The
 * remaining tests look inside single parts: PartXPath writes the text to a scratch file and
 * evaluates XPath on it, while tests that depend on exact bytes or attribute order search the text
 * directly.
 */
#include "content/docx_fixed_parts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/content/reader_tools.h"

namespace {

using ContentTests::EvaluateXPath;
using ContentTests::RunCommand;
using ContentTests::ScratchDirectory;
using ContentTests::ShellQuote;
using ContentTests::WriteWholeFile;
namespace FixedParts = QMT::Module::DocxFixedParts;

// The newline at the end belongs to the declaration and is the only one a part may hold: the shape
// test strips this prefix and then expects no further newline.
constexpr std::string_view kDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Namespace names as the standards publish them, kept apart from the module's
// own table so that a typo there shows up here.
const std::map<std::string, std::string>& PublishedNamespaces() {
  // Built on the first call and returned by reference afterwards. Callers look prefixes up with
  // at(), which throws for an unknown one, so a new prefix in a test case needs an entry here
  // first.
  static const std::map<std::string, std::string> uris = {
      {"a", "http://schemas.openxmlformats.org/drawingml/2006/main"},
      {"m", "http://schemas.openxmlformats.org/officeDocument/2006/math"},
      {"mc", "http://schemas.openxmlformats.org/markup-compatibility/2006"},
      {"o", "urn:schemas-microsoft-com:office:office"},
      {"r", "http://schemas.openxmlformats.org/officeDocument/2006/relationships"},
      {"sl", "http://schemas.openxmlformats.org/schemaLibrary/2006/main"},
      {"thm15", "http://schemas.microsoft.com/office/thememl/2012/main"},
      {"v", "urn:schemas-microsoft-com:vml"},
      {"w", "http://schemas.openxmlformats.org/wordprocessingml/2006/main"},
      {"w10", "urn:schemas-microsoft-com:office:word"},
      {"w14", "http://schemas.microsoft.com/office/word/2010/wordml"},
      {"w15", "http://schemas.microsoft.com/office/word/2012/wordml"},
      {"w16se", "http://schemas.microsoft.com/office/word/2015/wordml/symex"},
  };
  return uris;
}

// One row of the parameter table. `text` is a function pointer, so the part is fetched inside the
// test; `bytes` counts the whole part including the declaration; `root` carries its prefix, which
// the xmllint test splits off again; and `declaredPrefixes` must follow the order of the
// attributes in the text.
struct FixedPartCase {
  const char* label;
  std::string_view (*text)();
  size_t bytes;
  std::string root;
  std::vector<std::string> declaredPrefixes;
  bool ignorable;
};

// googletest finds this overload through the argument's namespace and uses it in failure messages.
// Without it the parameter would be shown as a dump of its bytes.
void PrintTo(const FixedPartCase& c, std::ostream* out) {
  *out << c.label;
}

// Shared by the font table and the styles, whose roots declare the same six namespaces in this
// order. The settings root declares eleven and spells out its own list.
const std::vector<std::string> kWordRootPrefixes = {"mc", "r", "w", "w14", "w15", "w16se"};

class FixedPartTest : public testing::TestWithParam<FixedPartCase> {};

// The root start tag the part must open with: its namespace declarations in
// order, then the markup-compatibility attribute where the part has one.
std::string ExpectedRootDeclarations(const FixedPartCase& c) {
  // The tag is left without its closing bracket, since the result is only compared as a prefix of
  // the root element. For the theme that is the name a:theme followed by the single xmlns:a
  // attribute.
  std::string tag = "<" + c.root;
  for (const std::string& prefix : c.declaredPrefixes) {
    tag += " xmlns:" + prefix + "=\"" + PublishedNamespaces().at(prefix) + "\"";
  }
  // Each prefix named in mc:Ignorable has to be bound to a namespace, as does mc itself. The cases
  // that set `ignorable` therefore list mc, w14, w15 and w16se among their prefixes.
  if (c.ignorable) tag += " mc:Ignorable=\"w14 w15 w16se\"";
  return tag;
}

TEST_P(FixedPartTest, HasTheExactLengthAndShape) {
  const FixedPartCase& c = GetParam();
  const std::string_view text = c.text();
  EXPECT_EQ(text.size(), c.bytes);
  // Fatal, because the next step cuts the declaration off by its length, and substr throws when
  // the text is shorter than that.
  ASSERT_TRUE(text.starts_with(kDeclaration));
  const std::string_view root = text.substr(kDeclaration.size());
  EXPECT_EQ(root.find('\n'), std::string_view::npos) << "root element must be on one line";
  // Together with the newline check, this rejects a single space left between two elements, which
  // would be content to a reader and would change the length.
  EXPECT_EQ(root.find("> <"), std::string_view::npos);
  EXPECT_TRUE(root.starts_with(ExpectedRootDeclarations(c))) << root.substr(0, 600);
  EXPECT_TRUE(root.ends_with("</" + c.root + ">"));
}

TEST_P(FixedPartTest, IsWellFormedForXmllintWithTheRootInTheExpectedNamespace) {
  const FixedPartCase& c = GetParam();
  ScratchDirectory scratch;
  const auto file = scratch.File("part.xml");
  WriteWholeFile(file, c.text());
  const auto lint = RunCommand("xmllint --noout " + ShellQuote(file.string()));
  EXPECT_EQ(lint.exitCode, 0) << lint.output;
  // For "w:settings" the colon is at index 1, which leaves "w". The namespace is then resolved by
  // the parser, so this also confirms that the root's prefix is bound to the right name and not
  // merely spelled correctly.
  const std::string prefix = c.root.substr(0, c.root.find(':'));
  EXPECT_EQ(EvaluateXPath(file, "namespace-uri(/*)"), PublishedNamespaces().at(prefix));
}

// The byte counts are exact, so an edit to a part, even of one character, needs its number here
// changed too. The labels become part of the test names and must therefore be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    AllFourParts, FixedPartTest,
    testing::Values(
        FixedPartCase{"Theme", FixedParts::Theme, 6420, "a:theme", {"a"}, false},
        FixedPartCase{"FontTable", FixedParts::FontTable, 1339, "w:fonts", kWordRootPrefixes, true},
        FixedPartCase{"Settings",
                      FixedParts::Settings,
                      2586,
                      "w:settings",
                      {"mc", "o", "r", "m", "v", "w10", "w", "w14", "w15", "w16se", "sl"},
                      true},
        FixedPartCase{"Styles", FixedParts::Styles, 28754, "w:styles", kWordRootPrefixes, true}),
    [](const testing::TestParamInfo<FixedPartCase>& test) { return test.param.label; });

// Evaluates XPath expressions on one part with xmllint, a reader independent
// of the code that wrote the part.
class PartXPath {
 public:
  // The part is written once, and every later Evaluate call reads that same file, so one object
  // serves any number of expressions.
  explicit PartXPath(std::string_view text) : file(scratch.File("part.xml")) {
    WriteWholeFile(file, text);
  }
  std::string Evaluate(const std::string& expression) const {
    return EvaluateXPath(file, expression);
  }

 private:
  // Must stay declared before `file`: members are constructed in declaration order, and the
  // constructor asks this directory for the file's path.
  ScratchDirectory scratch;
  std::filesystem::path file;
};

// Matching on local names avoids having to register namespace prefixes with the XPath reader.
// Every step begins with a slash, so the result is an absolute path on its own and a relative
// continuation when appended to another path, as the theme test does.
std::string LocalPath(std::initializer_list<const char*> steps) {
  std::string path;
  for (const char* step : steps) path += std::string("/*[local-name()='") + step + "']";
  return path;
}

TEST(DocxStyles, DeclaresAndHolds371LatentExceptionsFromNormalToTheLastListTable) {
  PartXPath styles(FixedParts::Styles());
  const std::string latent = LocalPath({"styles", "latentStyles"});
  // The count attribute is only a claim made by the part, so it is compared with 371 separately
  // from the number of elements really present.
  EXPECT_EQ(styles.Evaluate("string(" + latent + "/@*[local-name()='count'])"), "371");
  EXPECT_EQ(styles.Evaluate("count(" + latent + "/*[local-name()='lsdException'])"), "371");
  EXPECT_EQ(styles.Evaluate("string(" + latent + "/*[1]/@*[local-name()='name'])"), "Normal");
  EXPECT_EQ(styles.Evaluate("string(" + latent + "/*[last()]/@*[local-name()='name'])"),
            "List Table 7 Colorful Accent 6");
  // Every exception names a different style.
  EXPECT_EQ(styles.Evaluate("count(" + latent +
                            "/*[@*[local-name()='name'] = preceding-sibling::*/@*[local-name()="
                            "'name']])"),
            "0");
}

TEST(DocxStyles, LatentExceptionsTakeTheirBytesBetweenTheLatentStylesTags) {
  const std::string_view text = FixedParts::Styles();
  const std::string_view startTag =
      "<w:latentStyles w:defLockedState=\"0\" w:defUIPriority=\"99\" w:defSemiHidden=\"0\" "
      "w:defUnhideWhenUsed=\"0\" w:defQFormat=\"0\" w:count=\"371\">";
  const size_t start = text.find(startTag);
  const size_t end = text.find("</w:latentStyles>");
  ASSERT_NE(start, std::string_view::npos);
  ASSERT_NE(end, std::string_view::npos);
  // Subtracting the start tag's size leaves just the bytes between the tags. They make up 26875 of
  // the 28754 bytes of the part, leaving 1879 for everything else. The two assertions above come
  // first because npos would make this subtraction meaningless.
  EXPECT_EQ(end - start - startTag.size(), 26875u);
}

TEST(DocxStyles, WritesEachMarkInItsPlaceAndOrder) {
  const std::string_view text = FixedParts::Styles();
  // Each sample is a complete element, so an extra, missing or reordered attribute makes the
  // search fail. The samples cover different attribute combinations: "heading 9" has all four
  // marks, while "index 9" has no priority of its own and falls back to the default of 99 in the
  // enclosing tag.
  for (std::string_view exception : {
           "<w:lsdException w:name=\"Normal\" w:uiPriority=\"0\" w:qFormat=\"1\"/>",
           "<w:lsdException w:name=\"heading 9\" w:semiHidden=\"1\" w:uiPriority=\"9\" "
           "w:unhideWhenUsed=\"1\" w:qFormat=\"1\"/>",
           "<w:lsdException w:name=\"index 9\" w:semiHidden=\"1\" w:unhideWhenUsed=\"1\"/>",
           "<w:lsdException w:name=\"Placeholder Text\" w:semiHidden=\"1\"/>",
           "<w:lsdException w:name=\"Table Grid\" w:uiPriority=\"39\"/>",
           "<w:lsdException w:name=\"Colorful Grid Accent 6\" w:uiPriority=\"73\"/>",
           "<w:lsdException w:name=\"Grid Table 5 Dark Accent 3\" w:uiPriority=\"50\"/>",
       }) {
    EXPECT_NE(text.find(exception), std::string_view::npos) << exception;
  }
}

TEST(DocxStyles, PlacesTheQuoteStylesInsideTheFirstAccentSet) {
  PartXPath styles(FixedParts::Styles());
  const std::string latent = LocalPath({"styles", "latentStyles"});
  const std::string after =
      latent + "/*[@*[local-name()='name']='Medium List 1 Accent 1']/following-sibling::*";
  // Positions count from the element after "Medium List 1 Accent 1", so [1] is its direct
  // neighbour. The checks at 4 and 5 pin the point where the accent set resumes.
  EXPECT_EQ(styles.Evaluate("string(" + after + "[1]/@*[local-name()='name'])"), "Revision");
  EXPECT_EQ(styles.Evaluate("string(" + after + "[4]/@*[local-name()='name'])"), "Intense Quote");
  EXPECT_EQ(styles.Evaluate("string(" + after + "[5]/@*[local-name()='name'])"),
            "Medium List 2 Accent 1");
}

TEST(DocxTheme, HoldsTwelveColourSlotsAndTwentySixScriptFontsPerFontSet) {
  PartXPath theme(FixedParts::Theme());
  const std::string elements = LocalPath({"theme", "themeElements"});
  EXPECT_EQ(theme.Evaluate("count(" + elements + "/*[local-name()='clrScheme']/*)"), "12");
  // Each colour slot wraps one element that carries the value, hence the extra step before the
  // attribute. Theme attributes have no prefix and so can be named directly, unlike those of the
  // w: parts.
  EXPECT_EQ(theme.Evaluate("string(" + elements + "/*[local-name()='clrScheme']/*[12]/*/@val)"),
            "954F72");
  for (const char* fontSet : {"majorFont", "minorFont"}) {
    const std::string fonts = elements + LocalPath({"fontScheme", fontSet});
    // Only children named "font" are counted; other children of the font set do not add to the 26.
    EXPECT_EQ(theme.Evaluate("count(" + fonts + "/*[local-name()='font'])"), "26") << fontSet;
  }
  EXPECT_EQ(theme.Evaluate("string(" + elements + LocalPath({"fontScheme", "minorFont"}) +
                           "/*[@script='Khmr']/@typeface)"),
            "DaunPenh");
}

TEST(DocxSettings, NamesWordCompatibilitySettingsUnderTheWordUri) {
  PartXPath settings(FixedParts::Settings());
  const std::string compat = LocalPath({"settings", "compat"});
  EXPECT_EQ(settings.Evaluate("count(" + compat + "/*)"), "5");
  // Finding five matches among five children shows that no setting carries a different URI.
  EXPECT_EQ(settings.Evaluate("count(" + compat +
                              "/*[@*[local-name()='uri']='http://schemas.microsoft.com/office/"
                              "word'])"),
            "5");
  EXPECT_EQ(settings.Evaluate("string(" + compat + "/*[1]/@*[local-name()='val'])"), "15");
}

TEST(DocxFontTable, ListsTheThreeFontsInOrder) {
  PartXPath fonts(FixedParts::FontTable());
  std::string names;
  for (int i = 1; i <= 3; ++i) {
    // XPath positions start at 1. A missing element or name yields an empty string, which leaves a
    // bare semicolon in `names` and fails the comparison; the final count rules out a fourth font.
    names += fonts.Evaluate("string(/*/*[" + std::to_string(i) + "]/@*[local-name()='name'])");
    names += ";";
  }
  EXPECT_EQ(names, "Calibri;Times New Roman;Calibri Light;");
  EXPECT_EQ(fonts.Evaluate("count(/*/*)"), "3");
}

}  // namespace
