// JSON texts built by hand in fixed forms: escaping of string values, and the
// fixed conversion of an XML document into JSON that the wall server's
// answers and the utility control's converted forms share.
#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace base {

// A backslash before every backslash and double quote; control characters
// become \u00XX; every other byte, UTF-8 included, is copied. Appended to
// `out`. Ordinary text (none of these characters) is copied byte for byte.
void EscapeJsonText(std::string_view source, std::string& out);
// The text as a JSON string: made valid UTF-8 (U+FFFD for foreign bytes),
// escaped and quoted.
std::string JsonString(std::string_view text);

// Members that a caller adds to the object of a leaf element (one without
// child elements) that has attributes: written after the attribute members
// and before "_Value", each member followed by ",".
class JsonLeafMembers {
public:
    virtual ~JsonLeafMembers() = default;
    virtual void Append(const pugi::xml_node& leaf, std::string& out) const = 0;
};

// At most this many attributes of an element become members.
inline constexpr int kJsonAttributeLimit = 16;

// The fixed JSON form of a document: {"<root tag>":<value of root>}; empty
// for a document without a root element. Appended to `out`.
//  - a leaf without attributes: its text in quotes (CR, LF and tab as blanks);
//  - a leaf with attributes: {attributes..., "_Value":"text"};
//  - an element with child elements: {attributes..., "child":value,...}, or,
//    as soon as two neighbouring children share a tag, {attributes...,
//    "<that tag>":[value of each child]}.
// Documents may nest as deep as their files do, so the walk does not recurse
// per level.
void XmlToJson(const pugi::xml_document& document, std::string& out, const JsonLeafMembers* leaf = nullptr);
void JsonElementValue(const pugi::xml_node& element, std::string& out, const JsonLeafMembers* leaf = nullptr);

}  // namespace base
