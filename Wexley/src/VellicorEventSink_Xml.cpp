#include <initializer_list>
#include <string>

#include "VariantHolder.h"
#include "VellicorEventSink.h"
#include "WexleyLog.h"
#include "platform/msxml.h"
#include "platform/text.h"

namespace {

using plat::com::ComPtr;

// Every nested scanner of a plug-and-play document, at any depth.
constexpr const char16_t* kNestedScanners = u"/outArgs/arg-xml/scanners/scanner//scanner";

using Loaded = CEventDocument::Loaded;

// A DOM document of the text, with its document element.
Loaded LoadDocument(BSTR xml, ComPtr<IXMLDOMDocument>& doc, ComPtr<IXMLDOMElement>& root) {
    if (FAILED(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                                doc.put_void())) ||
        !doc)
        return Loaded::NotCreated;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (FAILED(doc->loadXML(xml, &ok)) || ok == VARIANT_FALSE) return Loaded::NotLoaded;
    if (FAILED(doc->get_documentElement(root.put())) || !root) return Loaded::NotLoaded;
    return Loaded::Ok;
}

enum class Read { Missing, Unreadable, Ok };

// The text of the element at path (absolute, or relative to from).
Read ReadText(IXMLDOMNode* from, std::u16string_view path, std::u16string& out) {
    _bstr_t query(path);
    ComPtr<IXMLDOMNode> node;
    if (FAILED(from->selectSingleNode(query, node.put())) || !node) return Read::Missing;
    CVariant value;
    if (FAILED(node->get_nodeTypedValue(value.get())) ||
        FAILED(VariantChangeType(value.get(), value.get(), 0, VT_BSTR)))
        return Read::Unreadable;
    out = plat::bstr_view((*value).bstrVal);
    return Read::Ok;
}

// Identity and pnp of one scanner element, by the paths of its four child elements.
int32_t ReadScanner(IXMLDOMNode* from, const std::u16string& prefix, _bstr_t& scannerId,
                    _bstr_t& model, _bstr_t& serial, int32_t& pnp) {
    std::u16string text;
    for (auto [name, holder] :
         {std::pair{u"scannerID", &scannerId}, std::pair{u"modelnumber", &model},
          std::pair{u"serialnumber", &serial}}) {
        if (ReadText(from, prefix + name, text) != Read::Ok) return 1;
        *holder = _bstr_t(std::u16string_view(text));
    }
    switch (ReadText(from, prefix + u"pnp", text)) {
        case Read::Missing:
            pnp = 1;
            return 0;
        case Read::Unreadable:
            return 1;
        case Read::Ok:
            pnp = _wtoi(text.c_str());
            return 0;
    }
    return 1;
}

// One field of a firmware-update document: a text, or a number that may be optional.
struct Field {
    const char16_t* name;
    _bstr_t* text = nullptr;
    int32_t* number = nullptr;
    const char* missing = nullptr;  // optional: the message when it is missing
};

int32_t ReadFields(const char* function, BSTR xml, std::u16string_view root,
                   std::initializer_list<Field> fields) {
    ComPtr<IXMLDOMDocument> doc;
    ComPtr<IXMLDOMElement> element;
    if (LoadDocument(xml, doc, element) != Loaded::Ok) return 1;
    std::u16string text;
    for (const Field& f : fields) {
        const std::u16string path = u"/" + std::u16string(root) + u"/" + f.name;
        switch (ReadText(element.get(), path, text)) {
            case Read::Missing:
                if (!f.missing) return 1;
                WEXLEY_ERROR(function, f.missing);
                *f.number = 0;
                continue;
            case Read::Unreadable:
                return 1;
            case Read::Ok:
                if (f.text)
                    *f.text = _bstr_t(std::u16string_view(text));
                else
                    *f.number = _wtoi(text.c_str());
        }
    }
    return 0;
}

}  // namespace

// ---- One event document --------------------------------------------------------------

CEventDocument::CEventDocument(BSTR xml) : m_xml(xml), m_loaded(LoadDocument(xml, m_doc, m_root)) {}

CEventDocument::~CEventDocument() = default;

int32_t CEventDocument::ExtractXmlData(const _bstr_t& path, _bstr_t& out) const {
    switch (m_loaded) {
        case Loaded::NotCreated:
            return 1;
        case Loaded::NotLoaded:
            WEXLEY_ERROR("CVellicorEventSink::ExtractXmlData",
                         "Error occurred in parsing xml data. Xml data: ", plat::bstr_view(m_xml));
            return 1;
        case Loaded::Ok:
            break;
    }
    ComPtr<IXMLDOMNode> node, child;
    if (FAILED(m_root->selectSingleNode(path, node.put())) || !node) return 1;
    if (FAILED(node->get_firstChild(child.put())) || !child) return 1;
    BSTR markup = nullptr;
    if (FAILED(child->get_xml(&markup)) || !markup) return 1;
    out = _bstr_t(markup, false);
    return 0;
}

int32_t CEventDocument::GetRootScannerInfo(_bstr_t& scannerId, _bstr_t& model, _bstr_t& serial,
                                           int32_t& status, int32_t& pnp) const {
    scannerId = u"";
    model = u"";
    serial = u"";
    status = -1;
    pnp = 1;
    if (m_loaded != Loaded::Ok) return 1;
    const std::u16string scanner = u"/outArgs/arg-xml/scanners/scanner/";
    std::u16string text;
    for (auto [name, holder] :
         {std::pair{u"scannerID", &scannerId}, std::pair{u"modelnumber", &model},
          std::pair{u"serialnumber", &serial}}) {
        if (ReadText(m_root.get(), scanner + name, text) != Read::Ok) return 1;
        *holder = _bstr_t(std::u16string_view(text));
    }
    if (ReadText(m_root.get(), u"/outArgs/arg-xml/status", text) != Read::Ok) return 1;
    status = _wtoi(text.c_str());
    switch (ReadText(m_root.get(), scanner + u"pnp", text)) {
        case Read::Missing:
            return 0;
        case Read::Unreadable:
            return 1;
        case Read::Ok:
            pnp = _wtoi(text.c_str());
            return 0;
    }
    return 1;
}

IXMLDOMNodeList* CEventDocument::NestedScanners() {
    if (m_loaded != Loaded::Ok) return nullptr;
    if (!m_bNestedSelected) {
        m_bNestedSelected = true;
        LONG length = 0;
        if (FAILED(m_root->selectNodes(_bstr_t(kNestedScanners), m_nested.put())) || !m_nested ||
            FAILED(m_nested->get_length(&length)))
            m_nested.reset();
        m_nNestedCount = length;
    }
    return m_nested.get();
}

int32_t CEventDocument::GetNestedScannerCount(int32_t& count) {
    count = 0;
    if (!NestedScanners()) return 1;
    count = m_nNestedCount;
    return 0;
}

int32_t CEventDocument::GetNestedScannerInfo(_bstr_t& scannerId, _bstr_t& model, _bstr_t& serial,
                                             int32_t& pnp) const {
    if (m_loaded != Loaded::Ok) return 1;
    return ReadScanner(m_root.get(), u"/outArgs/arg-xml/scanners/scanner/scanner/", scannerId,
                       model, serial, pnp);
}

int32_t CEventDocument::GetNestedScannerInfoAt(int32_t index, _bstr_t& scannerId, _bstr_t& model,
                                               _bstr_t& serial, int32_t& pnp) {
    IXMLDOMNodeList* list = NestedScanners();
    if (!list || index < 0 || index >= m_nNestedCount) return 1;
    ComPtr<IXMLDOMNode> scanner;
    if (FAILED(list->get_item(index, scanner.put())) || !scanner) return 1;
    return ReadScanner(scanner.get(), u"", scannerId, model, serial, pnp);
}

// ---- The readers of one document each -----------------------------------------------

int32_t CVellicorEventSink::ExtractXmlData(BSTR xml, _bstr_t path, _bstr_t& out) {
    return CEventDocument(xml).ExtractXmlData(path, out);
}

int32_t CVellicorEventSink::GetRootScannerInfo(BSTR xml, _bstr_t& scannerId, _bstr_t& model,
                                               _bstr_t& serial, int32_t& status, int32_t& pnp) {
    return CEventDocument(xml).GetRootScannerInfo(scannerId, model, serial, status, pnp);
}

int32_t CVellicorEventSink::GetNestedScannerCount(BSTR xml, int32_t& count) {
    return CEventDocument(xml).GetNestedScannerCount(count);
}

int32_t CVellicorEventSink::GetNestedScannerInfo(BSTR xml, _bstr_t& scannerId, _bstr_t& model,
                                                 _bstr_t& serial, int32_t& pnp) {
    return CEventDocument(xml).GetNestedScannerInfo(scannerId, model, serial, pnp);
}

int32_t CVellicorEventSink::GetNestedScannerInfoAt(BSTR xml, int32_t index, _bstr_t& scannerId,
                                                   _bstr_t& model, _bstr_t& serial, int32_t& pnp) {
    return CEventDocument(xml).GetNestedScannerInfoAt(index, scannerId, model, serial, pnp);
}

int32_t CVellicorEventSink::GetUFSessionStartInfo(BSTR xml, _bstr_t& model, _bstr_t& serial,
                                                  int32_t* status, int32_t* maxCount) {
    return ReadFields("CVellicorEventSink::GetUFSessionStartInfo", xml, u"sess_start",
                      {{u"modelnumber", &model},
                       {u"serialnumber", &serial},
                       {u"status", nullptr, status},
                       {u"maxcount", nullptr, maxCount}});
}

int32_t CVellicorEventSink::GetUFDownloadStartInfo(BSTR xml, _bstr_t& model, _bstr_t& serial,
                                                   int32_t* component, int32_t* status) {
    return ReadFields("CVellicorEventSink::GetUFDownloadStartInfo", xml, u"dl_start",
                      {{u"modelnumber", &model},
                       {u"serialnumber", &serial},
                       {u"software_component", nullptr, component,
                        "Software Component number not available in dl_start event information."},
                       {u"status", nullptr, status}});
}

int32_t CVellicorEventSink::GetUFDownloadProgressInfo(BSTR xml, _bstr_t& model, _bstr_t& serial,
                                                      int32_t* component, int32_t* status,
                                                      int32_t* progress) {
    return ReadFields(
        "CVellicorEventSink::GetUFDownloadProgressInfo", xml, u"dl_progress",
        {{u"modelnumber", &model},
         {u"serialnumber", &serial},
         {u"software_component", nullptr, component,
          "Software Component number not available in dl_progress event information."},
         {u"status", nullptr, status},
         {u"progress", nullptr, progress}});
}

int32_t CVellicorEventSink::GetUFDownloadEndInfo(BSTR xml, _bstr_t& model, _bstr_t& serial,
                                                 int32_t* component, int32_t* status,
                                                 int32_t* size) {
    return ReadFields("CVellicorEventSink::GetUFDownloadEndInfo", xml, u"dl_end",
                      {{u"modelnumber", &model},
                       {u"serialnumber", &serial},
                       {u"software_component", nullptr, component,
                        "Software Component number not available in dl_end event information."},
                       {u"size", nullptr, size, "size not available in dl_end event information."},
                       {u"status", nullptr, status}});
}

int32_t CVellicorEventSink::GetUFSessionEndInfo(BSTR xml, _bstr_t& model, _bstr_t& serial,
                                                int32_t* status) {
    return ReadFields(
        "CVellicorEventSink::GetUFSessionEndInfo", xml, u"sess_end",
        {{u"modelnumber", &model}, {u"serialnumber", &serial}, {u"status", nullptr, status}});
}

int32_t CVellicorEventSink::GetUFSessionInfo(BSTR xml, _bstr_t& model, _bstr_t& serial,
                                             int32_t* status) {
    return ReadFields(
        "CVellicorEventSink::GetUFSessionInfo", xml, u"sess_info",
        {{u"modelnumber", &model}, {u"serialnumber", &serial}, {u"status", nullptr, status}});
}
