// The parts of the proxy's requests that come from a WMI client, written as the service
// reads them and as nothing more: texts as XML character data, attribute lists read and
// written anew from what they hold. A text that cannot be written so is refused.
#pragma once

#include <string>
#include <string_view>

// True for a code point that XML can carry (a Char of XML 1.0).
bool XmlCanCarry(char32_t c);

// Appends text as character data: the five markup characters and the carriage return
// (which a reader would turn into a line feed) as references. False, and nothing
// appended, when the text holds a character that XML cannot carry.
bool AppendXmlText(std::u16string& out, std::u16string_view text);

// A client's list of attribute numbers, "<attrib_list>" with decimal numbers separated by
// commas (white space around each allowed), as "<attrib_list>n,n,...</attrib_list>".
bool RebuildAttribNumberList(std::u16string_view clientXml, std::u16string& out);

// A client's attribute list, "<attrib_list>" of "attribute" elements each with exactly the
// children "id", "datatype" and "value" in this order, holding text only, as
// "<attrib_list><attribute><id>..</id><datatype>..</datatype><value>..</value></attribute>
// ...</attrib_list>" with the texts escaped.
bool RebuildAttribList(std::u16string_view clientXml, std::u16string& out);
