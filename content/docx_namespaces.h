// The XML namespaces and relationship types of the DOCX packages.
//
// Namespace names are those fixed by ECMA-376 (Office Open XML, Parts 1 to 4),
// by the Dublin Core and W3C vocabularies it uses, and by Microsoft's
// [MS-DOCX] and [MS-ODRAWXML] extensions. All are compile-time constants.
#pragma once

#include <string_view>

#include "content/constant_xml.h"

namespace QMT::Module::Docx {

// The three bare URIs carry no prefix, unlike the Namespace constants below, so the code that uses
// one has to decide how to bind it. They belong to the roots of the .rels parts, of
// [Content_Types].xml and of the extended properties part.
inline constexpr std::string_view kPackageRelationshipsUri =
    "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view kContentTypesUri =
    "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr std::string_view kExtendedPropertiesUri =
    "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties";

// Each constant pairs a prefix with its URI. Element names in the writers spell the prefix out by
// hand, as in "w:fonts", so changing a prefix here without changing those literals leaves names
// with an undeclared prefix.
inline constexpr Xml::Namespace kCp{
    "cp", "http://schemas.openxmlformats.org/package/2006/metadata/core-properties"};
inline constexpr Xml::Namespace kVt{
    "vt", "http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes"};
// For relationship attributes such as r:id inside a part. It is a different namespace from
// kPackageRelationshipsUri, which covers the elements of the .rels parts themselves; the two are
// not interchangeable.
inline constexpr Xml::Namespace kR{
    "r", "http://schemas.openxmlformats.org/officeDocument/2006/relationships"};
inline constexpr Xml::Namespace kM{"m",
                                   "http://schemas.openxmlformats.org/officeDocument/2006/math"};
inline constexpr Xml::Namespace kW{"w",
                                   "http://schemas.openxmlformats.org/wordprocessingml/2006/main"};
inline constexpr Xml::Namespace kWp{
    "wp", "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"};
inline constexpr Xml::Namespace kA{"a", "http://schemas.openxmlformats.org/drawingml/2006/main"};
inline constexpr Xml::Namespace kSl{"sl",
                                    "http://schemas.openxmlformats.org/schemaLibrary/2006/main"};
// Needed on any root that carries kIgnorableWordExtensions, because that attribute is itself
// written with the mc prefix.
inline constexpr Xml::Namespace kMc{"mc",
                                    "http://schemas.openxmlformats.org/markup-compatibility/2006"};
// The o and v prefixes are used by the shape defaults in the settings part, whose root declares
// both.
inline constexpr Xml::Namespace kO{"o", "urn:schemas-microsoft-com:office:office"};
inline constexpr Xml::Namespace kV{"v", "urn:schemas-microsoft-com:vml"};
inline constexpr Xml::Namespace kW10{"w10", "urn:schemas-microsoft-com:office:word"};
inline constexpr Xml::Namespace kDc{"dc", "http://purl.org/dc/elements/1.1/"};
inline constexpr Xml::Namespace kDcTerms{"dcterms", "http://purl.org/dc/terms/"};
inline constexpr Xml::Namespace kDcmiType{"dcmitype", "http://purl.org/dc/dcmitype/"};
// Core properties use this for xsi:type on their dates, whose value dcterms:W3CDTF also needs the
// dcterms prefix in scope.
inline constexpr Xml::Namespace kXsi{"xsi", "http://www.w3.org/2001/XMLSchema-instance"};
inline constexpr Xml::Namespace kWpc{
    "wpc", "http://schemas.microsoft.com/office/word/2010/wordprocessingCanvas"};
inline constexpr Xml::Namespace kCx{"cx",
                                    "http://schemas.microsoft.com/office/drawing/2014/chartex"};
inline constexpr Xml::Namespace kCx1{
    "cx1", "http://schemas.microsoft.com/office/drawing/2015/9/8/chartex"};
inline constexpr Xml::Namespace kWp14{
    "wp14", "http://schemas.microsoft.com/office/word/2010/wordprocessingDrawing"};
inline constexpr Xml::Namespace kW14{"w14", "http://schemas.microsoft.com/office/word/2010/wordml"};
inline constexpr Xml::Namespace kW15{"w15", "http://schemas.microsoft.com/office/word/2012/wordml"};
// Listed in the mc:Ignorable value, so it must be declared wherever that attribute appears, even
// if no w16se element is written. The same holds for w14 and w15.
inline constexpr Xml::Namespace kW16se{
    "w16se", "http://schemas.microsoft.com/office/word/2015/wordml/symex"};
inline constexpr Xml::Namespace kWpg{
    "wpg", "http://schemas.microsoft.com/office/word/2010/wordprocessingGroup"};
inline constexpr Xml::Namespace kWpi{
    "wpi", "http://schemas.microsoft.com/office/word/2010/wordprocessingInk"};
inline constexpr Xml::Namespace kWne{"wne", "http://schemas.microsoft.com/office/word/2006/wordml"};
inline constexpr Xml::Namespace kWps{
    "wps", "http://schemas.microsoft.com/office/word/2010/wordprocessingShape"};
// Declared on the theme family element itself and not on the theme root, so the prefix is in scope
// only there.
inline constexpr Xml::Namespace kThm15{"thm15",
                                       "http://schemas.microsoft.com/office/thememl/2012/main"};

// Word's compatibility settings (`w:compatSetting w:uri`).
inline constexpr std::string_view kWordCompatibilityUri =
    "http://schemas.microsoft.com/office/word";

// The markup-compatibility attribute of the roots that use the Word extensions.
inline constexpr Xml::Attribute kIgnorableWordExtensions{"mc:Ignorable", "w14 w15 w16se"};

}  // namespace QMT::Module::Docx
