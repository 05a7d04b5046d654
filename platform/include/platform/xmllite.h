// The XmlLite pull reader and writer, on libxml2.
//
// Reader: reads an IStream or ISequentialStream (UTF-8, or UTF-16 with a byte order
// mark or recognised from its first characters). Document type definitions are never
// processed and entities are never expanded, whatever the properties say: with
// DtdProcessing_Prohibit (the default) a document type declaration is an error, with
// DtdProcessing_Parse it is reported as a DocumentType node and its declarations are
// ignored. A reference to any entity but the five predefined ones is an error; character
// references are resolved. Nodes are reported in document order as the input is read,
// so a malformed document yields its nodes up to the fault and then an error. An empty
// element (<a/>) gives one Element node with IsEmptyElement() true and no EndElement.
// Adjacent text is one node; text of blanks, tabs and line ends only is Whitespace.
//
// Writer: writes UTF-8 (no byte order mark unless XmlWriterProperty_ByteOrderMark is
// set) to an IStream or ISequentialStream. With XmlWriterProperty_Indent each element
// starts on a line of its own (CR LF, two blanks per level) unless its parent holds text.
// Text and attribute values are escaped; characters that XML 1.0 cannot hold (control
// characters other than tab, line feed and carriage return, U+FFFE, U+FFFF, lone
// surrogates) are refused with WC_E_XMLCHARACTER. Output is buffered: Flush writes it
// to the stream, and a stream that cannot take it (a full memory block) makes Flush fail.
//
// Strings handed out by the reader stay valid until the next Read, SetInput or Release.
// Reader and writer objects serve one thread at a time.
#pragma once

#include <cstdint>

#include "platform/objidl.h"
#include "platform/types.h"
#include "platform/unknwn.h"

#define VX_HR(x) static_cast<HRESULT>(static_cast<std::uint32_t>(x))
// Results of this layer's reader and writer.
inline constexpr HRESULT MX_E_INPUTEND = VX_HR(0xC00CEE02);          // input ended too early
inline constexpr HRESULT WC_E_SYNTAX = VX_HR(0xC00CEE2D);            // not well-formed
inline constexpr HRESULT WC_E_XMLCHARACTER = VX_HR(0xC00CEE2B);      // character not allowed
inline constexpr HRESULT WC_E_NAMECHARACTER = VX_HR(0xC00CEE2C);     // invalid name
inline constexpr HRESULT WC_E_DTDPROHIBITED = VX_HR(0xC00CEE3D);     // document type refused
inline constexpr HRESULT WC_E_UNDECLAREDENTITY = VX_HR(0xC00CEE31);  // entity reference
inline constexpr HRESULT WR_E_INVALIDACTION = VX_HR(0xC00CEF05);     // call not allowed now
inline constexpr HRESULT XML_E_NOINPUT = VX_HR(0xC00CEF0B);          // no input or output set
#undef VX_HR

enum XmlNodeType {
    XmlNodeType_None = 0,
    XmlNodeType_Element = 1,
    XmlNodeType_Attribute = 2,
    XmlNodeType_Text = 3,
    XmlNodeType_CDATA = 4,
    XmlNodeType_ProcessingInstruction = 7,
    XmlNodeType_Comment = 8,
    XmlNodeType_DocumentType = 10,
    XmlNodeType_Whitespace = 13,
    XmlNodeType_EndElement = 15,
    XmlNodeType_XmlDeclaration = 17,
};

enum XmlReaderProperty {
    XmlReaderProperty_ConformanceLevel = 1,
    XmlReaderProperty_DtdProcessing = 4,
};

enum XmlConformanceLevel {
    XmlConformanceLevel_Auto = 0,      // read as a document
    XmlConformanceLevel_Fragment = 1,  // not supported: SetProperty answers E_NOTIMPL
    XmlConformanceLevel_Document = 2,  // one root element (the default)
};

enum DtdProcessing {
    DtdProcessing_Prohibit = 0,  // a document type declaration is an error (the default)
    DtdProcessing_Parse = 1,     // reported as a node; its declarations are ignored
};

enum XmlWriterProperty {
    XmlWriterProperty_Indent = 1,              // FALSE by default
    XmlWriterProperty_ByteOrderMark = 2,       // FALSE by default
    XmlWriterProperty_OmitXmlDeclaration = 3,  // FALSE by default
};

enum XmlStandalone {
    XmlStandalone_Omit = 0,
    XmlStandalone_Yes = 1,
    XmlStandalone_No = 2,
};

// {7E5B9C41-2D7A-4F0E-9C31-5A0B8D6E4F21}
inline constexpr IID IID_IXmlReader{
    0x7E5B9C41, 0x2D7A, 0x4F0E, {0x9C, 0x31, 0x5A, 0x0B, 0x8D, 0x6E, 0x4F, 0x21}};
// {7E5B9C42-2D7A-4F0E-9C31-5A0B8D6E4F21}
inline constexpr IID IID_IXmlWriter{
    0x7E5B9C42, 0x2D7A, 0x4F0E, {0x9C, 0x31, 0x5A, 0x0B, 0x8D, 0x6E, 0x4F, 0x21}};

struct IXmlReader : IUnknown {
    // Input: an IStream or ISequentialStream (the reader keeps a reference), or null
    // to let go of the current one. Resets the reader.
    virtual HRESULT SetInput(IUnknown* pInput) = 0;
    virtual HRESULT GetProperty(UINT nProperty, LONG_PTR* ppValue) = 0;
    // Properties are set before SetInput.
    virtual HRESULT SetProperty(UINT nProperty, LONG_PTR pValue) = 0;
    // S_OK and the next node; S_FALSE at the end of the document (XmlNodeType_None); an
    // error for input that is not well-formed (every later call gives the same error).
    virtual HRESULT Read(XmlNodeType* pNodeType) = 0;
    virtual HRESULT GetNodeType(XmlNodeType* pNodeType) = 0;
    // S_FALSE when the current element has no (more) attributes.
    virtual HRESULT MoveToFirstAttribute() = 0;
    virtual HRESULT MoveToNextAttribute() = 0;
    // S_FALSE when not found; pwszNamespaceUri null or empty means no namespace.
    virtual HRESULT MoveToAttributeByName(LPCWSTR pwszLocalName, LPCWSTR pwszNamespaceUri) = 0;
    // Back from an attribute to its element.
    virtual HRESULT MoveToElement() = 0;
    virtual HRESULT GetQualifiedName(LPCWSTR* ppwszQualifiedName, UINT* pcwchQualifiedName) = 0;
    virtual HRESULT GetNamespaceUri(LPCWSTR* ppwszNamespaceUri, UINT* pcwchNamespaceUri) = 0;
    virtual HRESULT GetLocalName(LPCWSTR* ppwszLocalName, UINT* pcwchLocalName) = 0;
    virtual HRESULT GetPrefix(LPCWSTR* ppwszPrefix, UINT* pcwchPrefix) = 0;
    // Text of text, whitespace, CDATA and comment nodes, an attribute's value, a
    // processing instruction's data; empty for elements.
    virtual HRESULT GetValue(LPCWSTR* ppwszValue, UINT* pcwchValue) = 0;
    virtual BOOL IsDefault() = 0;
    virtual BOOL IsEmptyElement() = 0;
    virtual HRESULT GetLineNumber(UINT* pnLineNumber) = 0;
    virtual HRESULT GetLinePosition(UINT* pnLinePosition) = 0;
    // Attributes of the current element (namespace declarations included).
    virtual HRESULT GetAttributeCount(UINT* pnAttributeCount) = 0;
    virtual HRESULT GetDepth(UINT* pnDepth) = 0;
    virtual BOOL IsEOF() = 0;
};

struct IXmlWriter : IUnknown {
    // Output: an IStream or ISequentialStream (the writer keeps a reference), or null.
    virtual HRESULT SetOutput(IUnknown* pOutput) = 0;
    virtual HRESULT GetProperty(UINT nProperty, LONG_PTR* ppValue) = 0;
    // Properties are set before the first write.
    virtual HRESULT SetProperty(UINT nProperty, LONG_PTR pValue) = 0;
    // <?xml version="1.0" encoding="UTF-8"?> with the standalone attribute unless Omit;
    // only as the first write. Nothing with XmlWriterProperty_OmitXmlDeclaration.
    virtual HRESULT WriteStartDocument(XmlStandalone standalone) = 0;
    // Closes every open element with a full end tag.
    virtual HRESULT WriteEndDocument() = 0;
    // Prefix and namespace may be null; a namespace not bound to the prefix in scope
    // is declared on the element.
    virtual HRESULT WriteStartElement(LPCWSTR pwszPrefix, LPCWSTR pwszLocalName,
                                      LPCWSTR pwszNamespaceUri) = 0;
    // Closes the current element, as <a /> when it has no content.
    virtual HRESULT WriteEndElement() = 0;
    // Closes the current element with an end tag, also when it has no content.
    virtual HRESULT WriteFullEndElement() = 0;
    // A whole element with text: <a>value</a>; with a null value <a />.
    virtual HRESULT WriteElementString(LPCWSTR pwszPrefix, LPCWSTR pwszLocalName,
                                       LPCWSTR pwszNamespaceUri, LPCWSTR pwszValue) = 0;
    // Only right after WriteStartElement (or another attribute).
    virtual HRESULT WriteAttributeString(LPCWSTR pwszPrefix, LPCWSTR pwszLocalName,
                                         LPCWSTR pwszNamespaceUri, LPCWSTR pwszValue) = 0;
    // Escaped text inside an element.
    virtual HRESULT WriteString(LPCWSTR pwszText) = 0;
    virtual HRESULT WriteChars(const WCHAR* pwch, UINT cwch) = 0;
    // Text as it is, unchecked and unescaped, inside an element.
    virtual HRESULT WriteRaw(LPCWSTR pwszData) = 0;
    virtual HRESULT Flush() = 0;
};

struct IMalloc;

// riid: IID_IXmlReader / IID_IXmlWriter (IID_IUnknown also). pMalloc is not used.
HRESULT CreateXmlReader(REFIID riid, void** ppvObject, IMalloc* pMalloc);
HRESULT CreateXmlWriter(REFIID riid, void** ppvObject, IMalloc* pMalloc);
