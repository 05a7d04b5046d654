// XML documents of tests compared as trees.
#pragma once

#include <string>
#include <string_view>

namespace vxtest {

// The element tree of a document on one line: name{attr=value,attr=value}(children)
// with children separated by spaces, or name[text] for an element without children;
// "not well-formed" when the document does not parse.
std::string xml_tree(std::string_view document);

}  // namespace vxtest
