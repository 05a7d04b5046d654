// CVellicorProxy: the attribute list cut out of a reply, the names from the metadata file
// and the read of an instance's properties.
#include <map>
#include <string>

#include "MOFPropertiesHandler.h"
#include "RequestXml.h"
#include "SaxParse.h"
#include "VariantHolder.h"
#include "VellicorProxy.h"
#include "WexleyLog.h"
#include "platform/io.h"
#include "platform/msxml.h"

namespace {

using plat::com::ComPtr;

constexpr std::u16string_view kMetaDataFile = u"\\ScannerAttribMetaData.xml";

// The text with every character reference to a character that XML cannot hold ("&#1;",
// "&#x0;") replaced by one blank; the reader would refuse the whole reply for one of them.
// Every other reference stays, and reads as its character.
std::u16string WithoutForbiddenReferences(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0;;) {
        const std::size_t amp = text.find(u"&#", i);
        if (amp == std::u16string_view::npos) {
            out.append(text.substr(i));
            return out;
        }
        out.append(text.substr(i, amp - i));
        std::size_t j = amp + 2;
        const bool hex = j < text.size() && text[j] == u'x';
        if (hex) ++j;
        const std::size_t first = j;
        char32_t value = 0;  // stops growing once past the last code point
        for (; j < text.size(); ++j) {
            const char16_t c = text[j];
            int d = -1;
            if (c >= u'0' && c <= u'9')
                d = c - u'0';
            else if (hex && c >= u'a' && c <= u'f')
                d = c - u'a' + 10;
            else if (hex && c >= u'A' && c <= u'F')
                d = c - u'A' + 10;
            if (d < 0) break;
            if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<char32_t>(d);
        }
        if (j > first && j < text.size() && text[j] == u';' && !XmlCanCarry(value)) {
            out += u' ';
            i = j + 1;
        } else {
            out.append(text.substr(amp, 2));
            i = amp + 2;
        }
    }
}

ComPtr<IXMLDOMDocument> NewDocument() {
    ComPtr<IXMLDOMDocument> doc;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                                doc.put_void())))
        doc.reset();
    return doc;
}

// The text of a node, or false.
bool NodeText(IXMLDOMNode* node, std::u16string& text) {
    BSTR value = nullptr;
    if (FAILED(node->get_text(&value))) return false;
    const _bstr_t holder(value, false);
    text = holder.view();
    return true;
}

// The attribute node name of an element; null when it has none.
ComPtr<IXMLDOMNode> XmlAttribute(IXMLDOMNode* element, const _bstr_t& name) {
    ComPtr<IXMLDOMNamedNodeMap> attributes;
    ComPtr<IXMLDOMNode> attribute;
    if (SUCCEEDED(element->get_attributes(attributes.put())) && attributes)
        attributes->getNamedItem(name, attribute.put());
    return attribute;
}

// The nodes a path selects, in document order.
bool SelectNodes(IXMLDOMNode* from, const _bstr_t& path, ComPtr<IXMLDOMNodeList>& list,
                 LONG& count) {
    return SUCCEEDED(from->selectNodes(path, list.put())) && list &&
           SUCCEEDED(list->get_length(&count));
}

}  // namespace

int32_t CVellicorProxy::ExtractNodeXml(std::u16string_view xmlText, const _bstr_t& path,
                                       _bstr_t& nodeXml) {
    ComPtr<IXMLDOMDocument> doc = NewDocument();
    if (!doc) return -1;
    const _bstr_t text(std::u16string_view(WithoutForbiddenReferences(xmlText)));
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (FAILED(doc->loadXML(text, &ok)) || ok == VARIANT_FALSE) return -1;
    ComPtr<IXMLDOMElement> root;
    if (FAILED(doc->get_documentElement(root.put())) || !root) return -1;
    ComPtr<IXMLDOMNode> node;
    if (FAILED(root->selectSingleNode(path, node.put())) || !node) return -1;
    BSTR markup = nullptr;
    if (FAILED(node->get_xml(&markup)) || !markup) {
        SysFreeString(markup);
        return -1;
    }
    nodeXml = _bstr_t(markup, false);
    return 0;
}

int32_t CVellicorProxy::AddAttribNamesFromMetaData(_bstr_t& attribList) {
    WCHAR folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH || length + kMetaDataFile.size() >= MAX_PATH)
        return 0;  // no file can be named: as one that is absent
    ComPtr<IXMLDOMDocument> meta = NewDocument();
    if (!meta) return -1;
    CVariant path;
    (*path).bstrVal =
        plat::alloc_bstr(std::u16string(folder, length) + std::u16string(kMetaDataFile));
    if (!(*path).bstrVal) throw _com_error(E_OUTOFMEMORY);
    (*path).vt = VT_BSTR;
    VARIANT_BOOL loaded = VARIANT_FALSE;
    const HRESULT hr = meta->load(*path, &loaded);
    if (FAILED(hr)) return -1;
    if (loaded == VARIANT_FALSE) return 0;  // absent, unreadable or not well-formed

    ComPtr<IXMLDOMDocument> list = NewDocument();
    if (!list) return -1;
    VARIANT_BOOL parsed = VARIANT_FALSE;
    if (FAILED(list->loadXML(attribList, &parsed)) || parsed == VARIANT_FALSE) return -1;

    ComPtr<IXMLDOMNodeList> items, entries;
    LONG itemCount = 0, entryCount = 0;
    if (!SelectNodes(list.get(), _bstr_t(u"/attrib_list/attribute"), items, itemCount) ||
        !SelectNodes(meta.get(), _bstr_t(u"/attrib_meta_data/attribute"), entries, entryCount))
        return -1;
    const _bstr_t id(u"id"), name(u"name");
    // The file's names by id, read once; a later entry of an id wins over an earlier one.
    // An entry without id or without name names nothing.
    std::map<std::u16string, std::u16string> names;
    for (LONG i = 0; i < entryCount; ++i) {
        ComPtr<IXMLDOMNode> entry;
        if (FAILED(entries->get_item(i, entry.put())) || !entry) return -1;
        ComPtr<IXMLDOMNode> idNode = XmlAttribute(entry.get(), id);
        ComPtr<IXMLDOMNode> nameNode = XmlAttribute(entry.get(), name);
        std::u16string idText, nameText;
        if (!idNode || !nameNode) continue;
        if (!NodeText(idNode.get(), idText) || !NodeText(nameNode.get(), nameText)) return -1;
        names[idText] = nameText;
    }
    for (LONG i = 0; i < itemCount; ++i) {
        ComPtr<IXMLDOMNode> item;
        std::u16string number;
        if (FAILED(items->get_item(i, item.put())) || !item || !NodeText(item.get(), number))
            return -1;
        auto found = names.find(number);
        if (found == names.end()) continue;
        // The service writes a name on every element; one without is left as it is.
        ComPtr<IXMLDOMNode> itemName = XmlAttribute(item.get(), name);
        if (!itemName) continue;
        if (FAILED(itemName->put_text(_bstr_t(std::u16string_view(found->second))))) return -1;
    }
    BSTR merged = nullptr;
    if (FAILED(list->get_xml(&merged)) || !merged) {
        SysFreeString(merged);
        return -1;
    }
    attribList = _bstr_t(merged, false);
    return 0;
}

bool CVellicorProxy::GetMOFProperties(const _bstr_t& model, const _bstr_t& serialNumber,
                                      MOFProperties* pRecord) {
    _bstr_t list;
    FormatMOFAttribList(list);
    _bstr_t reply;
    if (GetAttributes(model, serialNumber, list, reply) != 0) return false;
    CMOFPropertiesHandler handler(pRecord);
    switch (SaxParse(handler, reply)) {
        case SaxStep::CreateReader:
            WEXLEY_ERROR("CVellicorProxy::GetMOFProperties",
                         "ISAXXMLReader CoCreateInstance Failed");
            return false;
        case SaxStep::ContentHandler:
            WEXLEY_ERROR("CVellicorProxy::GetMOFProperties",
                         "ISAXXMLReader putContentHandler Failed");
            return false;
        case SaxStep::ErrorHandler:
            WEXLEY_ERROR("CVellicorProxy::GetMOFProperties",
                         "ISAXXMLReader putErrorHandler Failed");
            return false;
        case SaxStep::Parse:
            WEXLEY_ERROR("CVellicorProxy::GetMOFProperties", "Parsing XML failed");
            return false;
        case SaxStep::Done:
            break;
    }
    return true;
}
