// The XML loader and writer over pugixml (see Xml.h).
#include "base/Xml.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace base {

namespace {

// Loads XML from a file or from memory through pugixml, writes trees back as text and helps to
// walk and prune them. Both loaders empty the document and then hand their bytes to Parse, which
// reports failures through the optional error string. XmlToText builds on AppendXmlText, which
// lets pugixml print into the caller's string through StringWriter and uses XmlNestsWithin to
// decide on indentation.
struct StringWriter : pugi::xml_writer {
    explicit StringWriter(std::string& out) : out(out) {}
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
    std::string& out;
};

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

bool Parse(const char* data, size_t size, pugi::xml_document& doc, std::string* error, unsigned options,
           const std::string& where) {
    pugi::xml_parse_result result = doc.load_buffer(data, size, options, pugi::encoding_utf8);
    if (result) return true;
    SetError(error, where + result.description() + " at offset " + std::to_string(result.offset));
    // A failed parse can leave a partly built tree, so it is cleared and the caller finds an empty
    // document.
    doc.reset();
    return false;
}

}  // namespace

// pugixml's walk keeps no stack of its own per level.
bool XmlNestsWithin(const pugi::xml_node& node, int limit) {
    struct DepthWalker : pugi::xml_tree_walker {
        int limit;
        bool within = true;
        explicit DepthWalker(int limit) : limit(limit) {}
        bool for_each(pugi::xml_node& n) override {
            // Children of the start node have depth 0, so a limit of 1 allows child elements but
            // no elements inside them. Returning false ends the walk at the first one too deep.
            if (n.type() == pugi::node_element && depth() >= limit) {
                within = false;
                return false;
            }
            return true;
        }
    };
    DepthWalker walker(limit);
    pugi::xml_node root = node;
    root.traverse(walker);
    return walker.within;
}

bool LoadXmlFile(const std::string& path, pugi::xml_document& doc, std::string* error, size_t maxBytes,
                 unsigned parseOptions) {
    doc.reset();
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        SetError(error, path + ": " + std::strerror(errno));
        return false;
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        if (got > 0) {
            // The text never grows past maxBytes, so the subtraction cannot wrap. With a limit of
            // 100000, a first full chunk leaves 34464 bytes, and a larger second read is refused
            // before it is appended.
            if (got > maxBytes - text.size()) {
                SetError(error, path + ": larger than " + std::to_string(maxBytes) + " bytes");
                return false;
            }
            text.append(chunk, got);
        }
        // A short read means either the end of the file or an error, and ferror tells them apart
        // after the loop. Without that check a file read only in part would go on to the parser.
        if (got < sizeof chunk) break;
    }
    if (std::ferror(file.get())) {
        SetError(error, path + ": read error");
        return false;
    }
    return Parse(text.data(), text.size(), doc, error, parseOptions, path + ": ");
}

bool LoadXmlText(std::string_view text, pugi::xml_document& doc, std::string* error, unsigned parseOptions) {
    doc.reset();
    return Parse(text.data(), text.size(), doc, error, parseOptions, std::string());
}

void AppendXmlText(const pugi::xml_node& node, bool indent, std::string& out, bool declaration) {
    if (!node) return;
    // pugixml indents each line by its depth; past a small depth that would
    // make the text grow with depth times content, so deep trees go flat.
    const bool indented = indent && XmlNestsWithin(node, kMaxIndentDepth);
    // The declaration is written by hand, and both flag sets below stop pugixml from adding its
    // own. A subtree gets none, nor does a document that already starts with one.
    if (declaration && node.type() == pugi::node_document &&
        node.first_child().type() != pugi::node_declaration) {
        out += "<?xml version=\"1.0\"?>";
        if (indented) out += '\n';
    }
    StringWriter writer(out);
    const unsigned flags = indented ? (pugi::format_indent | pugi::format_no_declaration)
                                    : (pugi::format_raw | pugi::format_no_declaration);
    node.print(writer, "\t", flags, pugi::encoding_utf8);
}

std::string XmlToText(const pugi::xml_node& node, bool indent, bool declaration) {
    std::string out;
    AppendXmlText(node, indent, out, declaration);
    return out;
}

bool RemoveXmlNode(pugi::xml_node node) {
    pugi::xml_node parent = node.parent();
    if (!node || !parent) return false;
    pugi::xml_node leaf = node;
    // Takes the subtree apart from its leaves upwards, so each removal meets a node without
    // children and needs no recursion, however deep the tree. For a holding b holding c, the loop
    // removes c and b, and the last line removes a.
    for (;;) {
        while (pugi::xml_node last = leaf.last_child()) leaf = last;
        if (leaf == node) break;
        pugi::xml_node up = leaf.parent();
        up.remove_child(leaf);
        // Going back to the parent lets the next pass descend into its remaining children.
        leaf = up;
    }
    return parent.remove_child(node);
}

pugi::xml_node FirstElement(const pugi::xml_node& node) {
    // Text, comments and other non-element nodes are passed over; an empty node, which tests
    // false, tells the caller that there is no element.
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element) return child;
    return {};
}

pugi::xml_node NextElement(const pugi::xml_node& node) {
    for (pugi::xml_node child = node.next_sibling(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element) return child;
    return {};
}

}  // namespace base
