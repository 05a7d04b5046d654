#include "SaxParse.h"

#include "ErrorHandlerImpl.h"
#include "VariantHolder.h"

SaxStep SaxParse(CContentHandlerImpl& handler, const _bstr_t& text) {
    CErrorHandlerImpl errors;  // declared before the reader, which holds it uncounted
    plat::com::ComPtr<ISAXXMLReader> reader;
    if (FAILED(CoCreateInstance(CLSID_SAXXMLReader, nullptr, CLSCTX_ALL, IID_ISAXXMLReader,
                                reader.put_void())) ||
        !reader)
        return SaxStep::CreateReader;
    if (FAILED(reader->putContentHandler(&handler))) return SaxStep::ContentHandler;
    if (FAILED(reader->putErrorHandler(&errors))) return SaxStep::ErrorHandler;
    CVariant input;
    (*input).bstrVal = text.copy();
    (*input).vt = VT_BSTR;
    const HRESULT hr = reader->parse(*input);
    reader.reset();
    handler.Kept().Rethrow();
    errors.Kept().Rethrow();
    return FAILED(hr) ? SaxStep::Parse : SaxStep::Done;
}
