// Reading and writing XML documents over pugixml: one loader for files and
// texts, with bounded size and a readable error, and one writer whose
// indentation stays small however deep a document nests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace base {

inline constexpr size_t kDefaultXmlFileLimit = 64u << 20;

// Loads a whole file (UTF-8; a BOM is accepted) into `doc`. False when the
// file cannot be opened or read, is larger than `maxBytes`, or does not
// parse; `error` (when given) then says which, with the parser's offset.
// `doc` is reset first. `parseOptions` are pugixml's parse flags.
bool LoadXmlFile(const std::string& path, pugi::xml_document& doc, std::string* error,
                 size_t maxBytes = kDefaultXmlFileLimit, unsigned parseOptions = pugi::parse_default);

// The same for a text in memory (copied by the parser).
bool LoadXmlText(std::string_view text, pugi::xml_document& doc, std::string* error,
                 unsigned parseOptions = pugi::parse_default);

// Deepest element nesting up to which XmlToText indents; a deeper document is
// written without indentation, so that its size stays linear in its content.
inline constexpr int kMaxIndentDepth = 16;

// The node written as UTF-8 text. `indent`: one tab per level and a line per
// element, as long as the document nests no deeper than kMaxIndentDepth;
// otherwise (and without `indent`) no white space is added at all.
// `declaration` adds "<?xml version="1.0"?>" when writing a document node.
std::string XmlToText(const pugi::xml_node& node, bool indent, bool declaration = false);

// Appends the same to `out` (for writers that build an answer in place).
void AppendXmlText(const pugi::xml_node& node, bool indent, std::string& out, bool declaration = false);

// True when no element lies more than `levels` levels below `node` (its
// children are one level below it). One walk, without recursion, that stops
// at the first element too deep.
bool XmlNestsWithin(const pugi::xml_node& node, int levels);

// Removes `node` from its parent however deep its subtree nests: pugixml
// frees a subtree with one call per level, which a hostile document can
// nest deep enough to overflow the stack, so the subtree goes leaf by leaf
// first. False for a null node or one without a parent.
bool RemoveXmlNode(pugi::xml_node node);

// The first child, and the next sibling, that is an element (text,
// comments and declarations between elements are passed over); empty when
// there is none.
pugi::xml_node FirstElement(const pugi::xml_node& node);
pugi::xml_node NextElement(const pugi::xml_node& node);

}  // namespace base
