#include "Attribute.h"

#include <cstring>
#include <string>

BSTR BstrFromBytes(const uint8_t* bytes, std::size_t count) {
    std::u16string wide(count, u'\0');
    for (std::size_t i = 0; i < count; ++i) wide[i] = bytes[i];
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

std::string BytesFromBstr(BSTR text) {
    const UINT n = SysStringLen(text);
    std::string bytes(n, '\0');
    for (UINT i = 0; i < n; ++i) bytes[i] = text[i] <= 0xFF ? static_cast<char>(text[i]) : '?';
    return bytes;
}

VARTYPE VarTypeOfLetter(char letter) {
    switch (letter) {
        case 'A':
            return VT_ARRAY;
        case 'B':
        case 'X':
            return VT_UI1;
        case 'C':
        case 'c':
            return VT_I1;
        case 'D':
            return VT_UI4;
        case 'F':
            return VT_BOOL;
        case 'I':
        case 'i':
            return VT_I2;
        case 'L':
        case 'l':
            return VT_I4;
        case 'S':
            return VT_BSTR;
        case 'W':
            return VT_UI2;
        default:
            return VT_EMPTY;
    }
}

namespace {

VARTYPE ArrayElementType(char element) {
    switch (element) {
        case 'B':
        case 'D':
            return VT_UI1;
        case 'F':
            return VT_BOOL;
        case 'W':
            return VT_UI2;
        case 'c':
            return VT_I1;
        case 'i':
            return VT_I2;
        case 'l':
            return VT_I4;
        default:
            return VT_EMPTY;
    }
}

BSTR BstrFromNarrow(const char* text) {
    const char* t = text != nullptr ? text : "";
    return BstrFromBytes(reinterpret_cast<const uint8_t*>(t), std::strlen(t));
}

}  // namespace

CAttribute::CAttribute() {
    VariantInit(&m_vValue);
}

void CAttribute::Init(int16_t attribute, char letter, uint8_t property) {
    VariantInit(&m_vValue);
    m_sAttributeNumber = attribute;
    m_cDataType = letter;
    m_byProperty = property;
}

CAttribute::CAttribute(int16_t attribute, char letter, uint8_t property, const VARIANT* value) {
    Init(attribute, letter, property);
    if (value == nullptr) return;
    const HRESULT hr = VariantCopy(&m_vValue, value);
    if (FAILED(hr)) throw CComError(hr);
    if (letter == 'A' && (m_vValue.vt & VT_ARRAY) != 0) {
        m_pArray = m_vValue.parray;
        LONG lower = 0, upper = -1;
        if (m_pArray != nullptr && SUCCEEDED(SafeArrayGetLBound(m_pArray, 1, &lower)) &&
            SUCCEEDED(SafeArrayGetUBound(m_pArray, 1, &upper))) {
            m_wElementCount = static_cast<uint16_t>(upper - lower + 1);
        }
    }
}

CAttribute::CAttribute(int16_t attribute, char letter, uint8_t property, uint8_t value) {
    Init(attribute, letter, property);
    if (letter == 'F') {
        m_vValue.vt = VT_BOOL;
        m_vValue.boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
        m_vValue.vt = VT_UI1;
        m_vValue.bVal = value;
    }
}

CAttribute::CAttribute(int16_t attribute, char letter, uint8_t property, ElementType element) {
    Init(attribute, letter, property);
    const VARTYPE vt = ArrayElementType(element.letter);
    if (vt == VT_EMPTY) return;
    m_pArray = SafeArrayCreateVector(vt, 0, 0);
    if (m_pArray == nullptr) throw CComError(E_OUTOFMEMORY);
    m_vValue.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    m_vValue.parray = m_pArray;
    m_cElementType = element.letter;
}

CAttribute::CAttribute(int16_t attribute, char letter, uint8_t property, int16_t value) {
    Init(attribute, letter, property);
    m_vValue.vt = VT_I2;
    m_vValue.iVal = value;
}

CAttribute::CAttribute(int16_t attribute, char letter, uint8_t property, int32_t value) {
    Init(attribute, letter, property);
    m_vValue.vt = VT_I4;
    m_vValue.lVal = value;
}

CAttribute::CAttribute(int16_t attribute, char letter, uint8_t property, const char* text) {
    Init(attribute, letter, property);
    BSTR b = BstrFromNarrow(text);
    if (b == nullptr) throw CComError(E_OUTOFMEMORY);
    m_vValue.vt = VT_BSTR;
    m_vValue.bstrVal = b;
}

CAttribute::~CAttribute() {
    VariantClear(&m_vValue);
}

void CAttribute::AppendString(const char* text) {
    if (m_vValue.vt != VT_BSTR || text == nullptr) return;
    const std::string joined = BytesFromBstr(m_vValue.bstrVal) + text;
    BSTR b = BstrFromBytes(reinterpret_cast<const uint8_t*>(joined.data()), joined.size());
    if (b == nullptr) throw CComError(E_OUTOFMEMORY);
    SysFreeString(m_vValue.bstrVal);
    m_vValue.bstrVal = b;
}

std::size_t CAttribute::GetSerializedSize() const {
    switch (m_cDataType) {
        case 'A':
            return 9 + m_wElementCount;
        case 'B':
        case 'C':
        case 'F':
        case 'c':
        case 'X':
            return 5;
        case 'D':
        case 'L':
        case 'l':
            return 8;
        case 'I':
        case 'W':
        case 'i':
            return 6;
        case 'S':
            return (m_vValue.vt == VT_BSTR ? SysStringLen(m_vValue.bstrVal) : 0) + 10;
        default:
            return 0;
    }
}

int CAttribute::AddArrayElement(const void* element) {
    if (m_pArray == nullptr || element == nullptr) return -1;
    SAFEARRAYBOUND bound{static_cast<ULONG>(m_wElementCount) + 1, 0};
    if (bound.cElements > 0xFFFF || FAILED(SafeArrayRedim(m_pArray, &bound))) return -1;
    LONG index = m_wElementCount;
    if (FAILED(SafeArrayPutElement(m_pArray, &index, const_cast<void*>(element)))) return -1;
    ++m_wElementCount;
    return 0;
}

int CAttribute::AddSized(uint32_t value) {
    if (m_pArray == nullptr) return -1;
    const UINT width = SafeArrayGetElemsize(m_pArray);
    uint8_t element[4] = {};
    if (width == 0 || width > sizeof element) return -1;
    for (UINT i = 0; i < width; ++i) element[i] = static_cast<uint8_t>(value >> (8 * i));
    return AddArrayElement(static_cast<const void*>(element));
}

int CAttribute::AddArrayElement(uint8_t element) {
    return AddSized(element);
}

int CAttribute::AddArrayElement(uint16_t element) {
    return AddSized(element);
}

int CAttribute::AddArrayElement(uint32_t element) {
    return AddSized(element);
}

void CAttribute::ToEntry(AttributeEntry* entry) const {
    std::memset(entry, 0, sizeof *entry);
    entry->wAttribNum = m_sAttributeNumber;
    entry->cType = m_cDataType;
    entry->byProperty = m_byProperty;
    entry->cElemType = m_cElementType;
    VariantInit(&entry->vValue);
    const HRESULT hr = VariantCopy(&entry->vValue, &m_vValue);
    if (FAILED(hr)) throw CComError(hr);
}
