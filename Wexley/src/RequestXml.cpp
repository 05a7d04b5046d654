#include "RequestXml.h"

#include <vector>

#include "Trim.h"
#include "platform/comutil.h"
#include "platform/msxml.h"

namespace {

using plat::com::ComPtr;

// The document element of a client's text, or null when the text is not XML.
ComPtr<IXMLDOMElement> LoadRoot(std::u16string_view text, ComPtr<IXMLDOMDocument>& doc) {
    ComPtr<IXMLDOMElement> root;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                                doc.put_void())) ||
        !doc)
        return root;
    VARIANT_BOOL ok = VARIANT_FALSE;
    const _bstr_t bstr(text);
    if (FAILED(doc->loadXML(bstr, &ok)) || ok == VARIANT_FALSE) return root;
    doc->get_documentElement(root.put());
    return root;
}

std::u16string NodeName(IXMLDOMNode* node) {
    BSTR name = nullptr;
    node->get_nodeName(&name);
    const _bstr_t holder(name, false);
    return std::u16string(holder.view());
}

// The child nodes of node.
std::vector<ComPtr<IXMLDOMNode>> Children(IXMLDOMNode* node) {
    std::vector<ComPtr<IXMLDOMNode>> out;
    ComPtr<IXMLDOMNodeList> list;
    LONG count = 0;
    if (FAILED(node->get_childNodes(list.put())) || !list || FAILED(list->get_length(&count)))
        return out;
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IXMLDOMNode> child;
        if (list->get_item(i, child.put()) == S_OK && child) out.push_back(std::move(child));
    }
    return out;
}

bool IsElement(IXMLDOMNode* node, std::u16string_view name) {
    DOMNodeType type = NODE_INVALID;
    return SUCCEEDED(node->get_nodeType(&type)) && type == NODE_ELEMENT && NodeName(node) == name;
}

// The text of an element that holds text (and character sections) only.
bool LeafText(IXMLDOMNode* element, std::u16string& text) {
    for (const auto& child : Children(element)) {
        DOMNodeType type = NODE_INVALID;
        if (FAILED(child->get_nodeType(&type)) || (type != NODE_TEXT && type != NODE_CDATA_SECTION))
            return false;
    }
    BSTR value = nullptr;
    if (FAILED(element->get_text(&value))) return false;
    const _bstr_t holder(value, false);
    text = holder.view();
    return true;
}

// The code point at text[i] (a surrogate pair counts as one, and i moves past it); a
// lone surrogate gives 0xFFFF, which XML cannot carry.
char32_t NextCodePoint(std::u16string_view text, std::size_t& i) {
    const char16_t c = text[i++];
    if (c < 0xD800 || c > 0xDFFF) return c;
    if (c <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
        return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i++] - 0xDC00);
    return 0xFFFF;
}

}  // namespace

bool XmlCanCarry(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool AppendXmlText(std::u16string& out, std::u16string_view text) {
    std::u16string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = NextCodePoint(text, i);
        if (!XmlCanCarry(c)) return false;
        switch (c) {
            case u'&':
                escaped += u"&amp;";
                break;
            case u'<':
                escaped += u"&lt;";
                break;
            case u'>':
                escaped += u"&gt;";
                break;
            case u'"':
                escaped += u"&quot;";
                break;
            case u'\'':
                escaped += u"&apos;";
                break;
            case u'\r':
                escaped += u"&#xd;";
                break;
            default:
                escaped.append(text.substr(start, i - start));
        }
    }
    out += escaped;
    return true;
}

bool RebuildAttribNumberList(std::u16string_view clientXml, std::u16string& out) {
    ComPtr<IXMLDOMDocument> doc;
    ComPtr<IXMLDOMElement> root = LoadRoot(clientXml, doc);
    std::u16string text;
    if (!root || !IsElement(root.get(), u"attrib_list") || !LeafText(root.get(), text))
        return false;
    std::u16string list = u"<attrib_list>";
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        const std::size_t comma = text.find(u',', start);
        std::u16string number(text.substr(
            start, comma == std::u16string::npos ? std::u16string::npos : comma - start));
        TrimWideString(number);
        if (number.empty()) return false;
        for (char16_t c : number)
            if (c < u'0' || c > u'9') return false;
        if (!first) list += u',';
        list += number;
        if (comma == std::u16string::npos) break;
        start = comma + 1;
    }
    out = list + u"</attrib_list>";
    return true;
}

bool RebuildAttribList(std::u16string_view clientXml, std::u16string& out) {
    ComPtr<IXMLDOMDocument> doc;
    ComPtr<IXMLDOMElement> root = LoadRoot(clientXml, doc);
    if (!root || !IsElement(root.get(), u"attrib_list")) return false;
    static constexpr std::u16string_view kParts[] = {u"id", u"datatype", u"value"};
    std::u16string list = u"<attrib_list>";
    for (const auto& attribute : Children(root.get())) {
        if (!IsElement(attribute.get(), u"attribute")) return false;
        const auto parts = Children(attribute.get());
        if (parts.size() != std::size(kParts)) return false;
        list += u"<attribute>";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            std::u16string text;
            if (!IsElement(parts[i].get(), kParts[i]) || !LeafText(parts[i].get(), text))
                return false;
            list += u'<';
            list += kParts[i];
            list += u'>';
            if (!AppendXmlText(list, text)) return false;
            list += u"</";
            list += kParts[i];
            list += u'>';
        }
        list += u"</attribute>";
    }
    out = list + u"</attrib_list>";
    return true;
}
