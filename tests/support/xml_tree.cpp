#include "xml_tree.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <vector>

namespace vxtest {

namespace {

std::string text_of(xmlNodePtr node) {
    xmlChar* text = xmlNodeGetContent(node);
    std::string out = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return out;
}

std::string tree_of(xmlNodePtr node) {
    std::string out = reinterpret_cast<const char*>(node->name);
    if (node->properties) {
        out += '{';
        for (xmlAttrPtr a = node->properties; a; a = a->next) {
            out += reinterpret_cast<const char*>(a->name);
            out += '=' + text_of(reinterpret_cast<xmlNodePtr>(a)) + (a->next ? "," : "");
        }
        out += '}';
    }
    std::vector<xmlNodePtr> children;
    for (xmlNodePtr c = node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) children.push_back(c);
    if (children.empty()) return out + "[" + text_of(node) + "]";
    out += '(';
    for (std::size_t i = 0; i < children.size(); ++i) out += (i ? " " : "") + tree_of(children[i]);
    return out + ')';
}

}  // namespace

std::string xml_tree(std::string_view document) {
    xmlDocPtr doc =
        xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return "not well-formed";
    xmlNodePtr root = xmlDocGetRootElement(doc);
    std::string tree = root ? tree_of(root) : "not well-formed";
    xmlFreeDoc(doc);
    return tree;
}

}  // namespace vxtest
