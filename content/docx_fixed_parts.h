// The four parts that are the same in every DOCX decoy: the theme, the font
// table, the settings and the styles of a document saved with the stock
// "Office Theme".
//
// Each is a complete XML part (declaration line, line feed, root element on one
// line) assembled at compile time into static storage: the views stay valid for
// the life of the program, need no allocation and may be read from any thread.
#pragma once

#include <string_view>

namespace QMT::Module::DocxFixedParts {

// "word/theme/theme1.xml"
std::string_view Theme();
// "word/fontTable.xml"
std::string_view FontTable();
// "word/settings.xml"
std::string_view Settings();
// "word/styles.xml": the document defaults, 371 latent style exceptions and
// the four default styles.
std::string_view Styles();

}  // namespace QMT::Module::DocxFixedParts
