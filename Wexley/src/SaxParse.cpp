#include "SaxParse.h"

#include "ErrorHandlerImpl.h"

SaxStep SaxParse(ISAXContentHandler* handler, const _bstr_t& text) {
    CErrorHandlerImpl errors;  // declared before the reader, which holds it uncounted
    plat::com::ComPtr<ISAXXMLReader> reader;
    if (FAILED(CoCreateInstance(CLSID_SAXXMLReader, nullptr, CLSCTX_ALL, IID_ISAXXMLReader,
                                reader.put_void())) ||
        !reader)
        return SaxStep::CreateReader;
    if (FAILED(reader->putContentHandler(handler))) return SaxStep::ContentHandler;
    if (FAILED(reader->putErrorHandler(&errors))) return SaxStep::ErrorHandler;
    VARIANT input;
    VariantInit(&input);
    input.vt = VT_BSTR;
    input.bstrVal = text.copy();
    if (text.GetBSTR() && !input.bstrVal) throw _com_error(E_OUTOFMEMORY);
    const HRESULT hr = reader->parse(input);
    VariantClear(&input);
    return FAILED(hr) ? SaxStep::Parse : SaxStep::Done;
}
