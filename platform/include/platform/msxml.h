// The MSXML 3 SAX reader and DOM document, on libxml2. Both are classes of this layer
// (CoCreateInstance with CLSCTX_INPROC_SERVER or CLSCTX_ALL): CLSID_SAXXMLReader for
// ISAXXMLReader and CLSID_DOMDocument30 for IXMLDOMDocument. The interfaces carry the
// members the system uses, in the platform's order.
//
// Input is outside input: a document type declaration is refused (a fatal error), no
// entity but the five predefined ones and character references is known, nothing is
// fetched from the network, and a document may be at most 16 MiB of text and nest at
// most 256 elements deep (the SAX reader's "max-xml-size" (KiB) and "max-element-depth"
// properties lower or raise both; 0 restores the default).
//
// SAX reader: parse(VARIANT of VT_BSTR) reads the text as it streams (the declared
// encoding does not matter: the text is UTF-16) and calls the content handler in
// document order on the calling thread: putDocumentLocator, startDocument, then
// startPrefixMapping / startElement / characters / endElement / endPrefixMapping /
// processingInstruction, and endDocument after the root element. Names and text come as
// a pointer and a count, without terminator. Character data may come in several
// characters calls (the text around a character or entity reference is one call each);
// white space between elements, and CDATA sections, come through characters too.
// Every error the parser finds is fatal: the error handler's fatalError is called once,
// with the locator at the error's line and column (both from 1), no further content
// callback follows, and parse returns the error's HRESULT (XML_E_...). A content
// callback that returns a failure ends the parse the same way, without fatalError, and
// parse returns that failure. The handlers are held (AddRef) until replaced or the reader
// goes.
//
// DOM document: loadXML (UTF-16 text) and load (a file path in a VT_BSTR; the file's
// encoding is read from its byte order mark or declaration) build the tree; white space
// that stands alone between elements is dropped (no text node is made for it), all other
// text is kept as it is. A failed load leaves an empty document, answers S_FALSE and sets
// the flag false. selectSingleNode and selectNodes take an XPath expression (absolute
// paths and child paths select as MSXML's default pattern language does); xml is the
// node's markup without declaration (a document: the declaration when the source had
// one, then each top-level node, each followed by CR LF); text is the text of the node
// and its descendants; nodeTypedValue is VT_BSTR of the text (no node has a data type).
// A node keeps its document's tree alive. Objects serve one thread at a time.
#pragma once

#include <cstdint>

#include "platform/comobject.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/unknwn.h"

#define VX_HR(x) static_cast<HRESULT>(static_cast<std::uint32_t>(x))
// Parse results of this layer's SAX reader and DOM.
inline constexpr HRESULT XML_E_NOTWELLFORMED = VX_HR(0xC00CE501);  // not well-formed XML
inline constexpr HRESULT XML_E_UNEXPECTEDEOF = VX_HR(0xC00CE502);  // text ended too early
inline constexpr HRESULT XML_E_DTDPROHIBITED = VX_HR(0xC00CE503);  // document type refused
inline constexpr HRESULT XML_E_LIMITEXCEEDED = VX_HR(0xC00CE504);  // size or depth limit
inline constexpr HRESULT XML_E_INVALIDXPATH = VX_HR(0xC00CE505);   // selection expression
#undef VX_HR

// {079AA557-4A18-424A-8EEE-E39F0A8D41B9}
inline constexpr CLSID CLSID_SAXXMLReader{
    0x079AA557, 0x4A18, 0x424A, {0x8E, 0xEE, 0xE3, 0x9F, 0x0A, 0x8D, 0x41, 0xB9}};
// {F5078F32-C551-11D3-89B9-0000F81FE221}
inline constexpr CLSID CLSID_DOMDocument30{
    0xF5078F32, 0xC551, 0x11D3, {0x89, 0xB9, 0x00, 0x00, 0xF8, 0x1F, 0xE2, 0x21}};
// {A4F96ED0-F829-476E-81C0-CDC7BD2A0802}
inline constexpr IID IID_ISAXXMLReader{
    0xA4F96ED0, 0xF829, 0x476E, {0x81, 0xC0, 0xCD, 0xC7, 0xBD, 0x2A, 0x08, 0x02}};
// {2933BF81-7B36-11D2-B20E-00C04F983E60}
inline constexpr IID IID_IXMLDOMDocument{
    0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
// The other interfaces' ids are this layer's own.
// {5B1C8E10-3F2A-4C6D-9E07-1A2B3C4D5E01}
inline constexpr IID IID_ISAXContentHandler{
    0x5B1C8E10, 0x3F2A, 0x4C6D, {0x9E, 0x07, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x01}};
// {5B1C8E10-3F2A-4C6D-9E07-1A2B3C4D5E02}
inline constexpr IID IID_ISAXErrorHandler{
    0x5B1C8E10, 0x3F2A, 0x4C6D, {0x9E, 0x07, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x02}};
// {5B1C8E10-3F2A-4C6D-9E07-1A2B3C4D5E03}
inline constexpr IID IID_ISAXLocator{
    0x5B1C8E10, 0x3F2A, 0x4C6D, {0x9E, 0x07, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x03}};
// {5B1C8E10-3F2A-4C6D-9E07-1A2B3C4D5E04}
inline constexpr IID IID_ISAXAttributes{
    0x5B1C8E10, 0x3F2A, 0x4C6D, {0x9E, 0x07, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x04}};
// {5B1C8E10-3F2A-4C6D-9E07-1A2B3C4D5E05}
inline constexpr IID IID_IXMLDOMNode{
    0x5B1C8E10, 0x3F2A, 0x4C6D, {0x9E, 0x07, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x05}};
// {5B1C8E10-3F2A-4C6D-9E07-1A2B3C4D5E06}
inline constexpr IID IID_IXMLDOMElement{
    0x5B1C8E10, 0x3F2A, 0x4C6D, {0x9E, 0x07, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x06}};
// {5B1C8E10-3F2A-4C6D-9E07-1A2B3C4D5E07}
inline constexpr IID IID_IXMLDOMNodeList{
    0x5B1C8E10, 0x3F2A, 0x4C6D, {0x9E, 0x07, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x07}};
// {5B1C8E10-3F2A-4C6D-9E07-1A2B3C4D5E08}
inline constexpr IID IID_IXMLDOMNamedNodeMap{
    0x5B1C8E10, 0x3F2A, 0x4C6D, {0x9E, 0x07, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x08}};

// ---- SAX ---------------------------------------------------------------------------

// The position in the text of the event being reported.
struct ISAXLocator : IUnknown {
    virtual HRESULT getColumnNumber(int* pnColumn) = 0;
    virtual HRESULT getLineNumber(int* pnLine) = 0;
};

// The attributes of the element being started (namespace declarations excluded); valid
// during the startElement call only.
struct ISAXAttributes : IUnknown {
    virtual HRESULT getLength(int* pnLength) = 0;
    virtual HRESULT getURI(int nIndex, const WCHAR** ppwchUri, int* pcchUri) = 0;
    virtual HRESULT getLocalName(int nIndex, const WCHAR** ppwchLocalName, int* pcchLocalName) = 0;
    virtual HRESULT getQName(int nIndex, const WCHAR** ppwchQName, int* pcchQName) = 0;
    // E_INVALIDARG when no attribute has the name.
    virtual HRESULT getIndexFromQName(const WCHAR* pwchQName, int cchQName, int* pnIndex) = 0;
    virtual HRESULT getValue(int nIndex, const WCHAR** ppwchValue, int* pcchValue) = 0;
    virtual HRESULT getValueFromQName(const WCHAR* pwchQName, int cchQName,
                                      const WCHAR** ppwchValue, int* pcchValue) = 0;
};

struct ISAXContentHandler : IUnknown {
    virtual HRESULT putDocumentLocator(ISAXLocator* pLocator) = 0;
    virtual HRESULT startDocument() = 0;
    virtual HRESULT endDocument() = 0;
    virtual HRESULT startPrefixMapping(const WCHAR* pwchPrefix, int cchPrefix, const WCHAR* pwchUri,
                                       int cchUri) = 0;
    virtual HRESULT endPrefixMapping(const WCHAR* pwchPrefix, int cchPrefix) = 0;
    virtual HRESULT startElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri,
                                 const WCHAR* pwchLocalName, int cchLocalName,
                                 const WCHAR* pwchQName, int cchQName,
                                 ISAXAttributes* pAttributes) = 0;
    virtual HRESULT endElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri,
                               const WCHAR* pwchLocalName, int cchLocalName, const WCHAR* pwchQName,
                               int cchQName) = 0;
    virtual HRESULT characters(const WCHAR* pwchChars, int cchChars) = 0;
    virtual HRESULT ignorableWhitespace(const WCHAR* pwchChars, int cchChars) = 0;
    virtual HRESULT processingInstruction(const WCHAR* pwchTarget, int cchTarget,
                                          const WCHAR* pwchData, int cchData) = 0;
    virtual HRESULT skippedEntity(const WCHAR* pwchName, int cchName) = 0;
};

struct ISAXErrorHandler : IUnknown {
    virtual HRESULT error(ISAXLocator* pLocator, const WCHAR* pwchErrorMessage,
                          HRESULT hrErrorCode) = 0;
    virtual HRESULT fatalError(ISAXLocator* pLocator, const WCHAR* pwchErrorMessage,
                               HRESULT hrErrorCode) = 0;
    virtual HRESULT ignorableWarning(ISAXLocator* pLocator, const WCHAR* pwchErrorMessage,
                                     HRESULT hrErrorCode) = 0;
};

struct ISAXXMLReader : IUnknown {
    // "max-xml-size" (VT_I4, KiB of text) and "max-element-depth" (VT_I4); E_INVALIDARG
    // for another name or value.
    virtual HRESULT getProperty(const WCHAR* pwchName, VARIANT* pvarValue) = 0;
    virtual HRESULT putProperty(const WCHAR* pwchName, VARIANT varValue) = 0;
    virtual HRESULT getContentHandler(ISAXContentHandler** ppContentHandler) = 0;
    virtual HRESULT putContentHandler(ISAXContentHandler* pContentHandler) = 0;
    virtual HRESULT getErrorHandler(ISAXErrorHandler** ppErrorHandler) = 0;
    virtual HRESULT putErrorHandler(ISAXErrorHandler* pErrorHandler) = 0;
    // varInput: VT_BSTR holding the whole document. E_INVALIDARG for another type.
    virtual HRESULT parse(VARIANT varInput) = 0;
};

// ---- DOM ---------------------------------------------------------------------------

enum DOMNodeType {
    NODE_INVALID = 0,
    NODE_ELEMENT = 1,
    NODE_ATTRIBUTE = 2,
    NODE_TEXT = 3,
    NODE_CDATA_SECTION = 4,
    NODE_PROCESSING_INSTRUCTION = 7,
    NODE_COMMENT = 8,
    NODE_DOCUMENT = 9,
};

struct IXMLDOMNodeList;
struct IXMLDOMNamedNodeMap;

// Getters of a node that may be absent answer S_FALSE and null.
struct IXMLDOMNode : IUnknown {
    virtual HRESULT get_nodeName(BSTR* name) = 0;
    virtual HRESULT get_nodeType(DOMNodeType* type) = 0;
    virtual HRESULT get_parentNode(IXMLDOMNode** parent) = 0;
    virtual HRESULT get_childNodes(IXMLDOMNodeList** childList) = 0;
    virtual HRESULT get_firstChild(IXMLDOMNode** firstChild) = 0;
    virtual HRESULT get_nextSibling(IXMLDOMNode** nextSibling) = 0;
    // Null (S_FALSE) for nodes other than elements.
    virtual HRESULT get_attributes(IXMLDOMNamedNodeMap** attributeMap) = 0;
    virtual HRESULT get_text(BSTR* text) = 0;
    // An element's or the document element's content becomes this one text node; an
    // attribute takes the value.
    virtual HRESULT put_text(BSTR text) = 0;
    virtual HRESULT get_xml(BSTR* xmlString) = 0;
    virtual HRESULT get_nodeTypedValue(VARIANT* typedValue) = 0;
    // XML_E_INVALIDXPATH for an expression that does not parse.
    virtual HRESULT selectNodes(BSTR queryString, IXMLDOMNodeList** resultList) = 0;
    // S_FALSE and null when nothing matches.
    virtual HRESULT selectSingleNode(BSTR queryString, IXMLDOMNode** resultNode) = 0;
};

struct IXMLDOMElement : IXMLDOMNode {
    virtual HRESULT get_tagName(BSTR* tagName) = 0;
    // VT_BSTR, or VT_NULL and S_FALSE when the element has no such attribute.
    virtual HRESULT getAttribute(BSTR name, VARIANT* value) = 0;
    // The value converted to text (VariantChangeType).
    virtual HRESULT setAttribute(BSTR name, VARIANT value) = 0;
};

struct IXMLDOMDocument : IXMLDOMNode {
    virtual HRESULT get_documentElement(IXMLDOMElement** DOMElement) = 0;
    virtual HRESULT load(VARIANT xmlSource, VARIANT_BOOL* isSuccessful) = 0;
    virtual HRESULT loadXML(BSTR bstrXML, VARIANT_BOOL* isSuccessful) = 0;
};

struct IXMLDOMNodeList : IUnknown {
    // S_FALSE and null outside 0 .. length - 1.
    virtual HRESULT get_item(LONG index, IXMLDOMNode** listItem) = 0;
    virtual HRESULT get_length(LONG* listLength) = 0;
    virtual HRESULT nextNode(IXMLDOMNode** nextItem) = 0;
    virtual HRESULT reset() = 0;
};

struct IXMLDOMNamedNodeMap : IUnknown {
    virtual HRESULT getNamedItem(BSTR name, IXMLDOMNode** namedItem) = 0;
    virtual HRESULT get_item(LONG index, IXMLDOMNode** listItem) = 0;
    virtual HRESULT get_length(LONG* listLength) = 0;
};

VX_COM_INTERFACE(ISAXLocator, IUnknown, IID_ISAXLocator);
VX_COM_INTERFACE(ISAXAttributes, IUnknown, IID_ISAXAttributes);
VX_COM_INTERFACE(ISAXContentHandler, IUnknown, IID_ISAXContentHandler);
VX_COM_INTERFACE(ISAXErrorHandler, IUnknown, IID_ISAXErrorHandler);
VX_COM_INTERFACE(ISAXXMLReader, IUnknown, IID_ISAXXMLReader);
VX_COM_INTERFACE(IXMLDOMNode, IUnknown, IID_IXMLDOMNode);
VX_COM_INTERFACE(IXMLDOMElement, IXMLDOMNode, IID_IXMLDOMElement);
VX_COM_INTERFACE(IXMLDOMDocument, IXMLDOMNode, IID_IXMLDOMDocument);
VX_COM_INTERFACE(IXMLDOMNodeList, IUnknown, IID_IXMLDOMNodeList);
VX_COM_INTERFACE(IXMLDOMNamedNodeMap, IUnknown, IID_IXMLDOMNamedNodeMap);
