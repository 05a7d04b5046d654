// One typed management attribute value: the number, the type letter and property
// byte of the wire record, and the value as a VARIANT (an 'A' value as a
// one-dimensional array with lower bound 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "command_blocks.h"
#include "platform/oleauto.h"

// Raised when a VARIANT cannot be copied or converted into an attribute.
class CComError : public std::runtime_error {
public:
    explicit CComError(HRESULT hr)
        : std::runtime_error("VARIANT copy or conversion failed"), m_hr(hr) {}
    HRESULT Error() const { return m_hr; }

private:
    HRESULT m_hr;
};

// Text of management records is bytes; a BSTR holds them one character per byte.
BSTR BstrFromBytes(const uint8_t* bytes, std::size_t count);
// A BSTR's characters as bytes (characters above 0xFF become '?').
std::string BytesFromBstr(BSTR text);

// The VARIANT type that a type letter travels as; VT_EMPTY for a letter outside the
// table. An 'A' value is any array (VT_ARRAY with any element type).
VARTYPE VarTypeOfLetter(char letter);

class CAttribute {
public:
    // The element letter of an empty array value.
    struct ElementType {
        char letter;
    };

    CAttribute();
    // A copy of value; for letter 'A' the array storage is the copied VARIANT's array.
    CAttribute(int16_t attribute, char letter, uint8_t property, const VARIANT* value);
    // Letter 'F': VT_BOOL, true for a non-zero value; any other letter: VT_UI1.
    CAttribute(int16_t attribute, char letter, uint8_t property, uint8_t value);
    // An empty array: element letters 'B' and 'D' VT_UI1, 'F' VT_BOOL, 'W' VT_UI2,
    // 'c' VT_I1, 'i' VT_I2, 'l' VT_I4; any other element letter leaves the value empty.
    CAttribute(int16_t attribute, char letter, uint8_t property, ElementType element);
    CAttribute(int16_t attribute, char letter, uint8_t property, int16_t value);     // VT_I2
    CAttribute(int16_t attribute, char letter, uint8_t property, int32_t value);     // VT_I4
    CAttribute(int16_t attribute, char letter, uint8_t property, const char* text);  // VT_BSTR
    CAttribute(const CAttribute&) = delete;
    CAttribute& operator=(const CAttribute&) = delete;
    virtual ~CAttribute();

    // A VT_BSTR value gets the text appended; any other value is left alone.
    void AppendString(const char* text);
    // Wire record size by letter: 'A' 9 + elements; 'B', 'C', 'F', 'c', 'X' 5; 'D', 'L',
    // 'l' 8; 'I', 'W', 'i' 6; 'S' text length + 10; any other letter 0.
    std::size_t GetSerializedSize() const;
    // Grows the array by one element at its end; 0, or -1 without array storage or when
    // it cannot grow.
    int AddArrayElement(uint8_t element);
    int AddArrayElement(uint16_t element);
    int AddArrayElement(uint32_t element);
    int AddArrayElement(const void* element);

    // The item of a request list (a deep copy of the value; the caller clears it).
    void ToEntry(AttributeEntry* entry) const;

    int16_t Number() const { return m_sAttributeNumber; }
    char Type() const { return m_cDataType; }
    uint8_t Property() const { return m_byProperty; }
    char ElementLetter() const { return m_cElementType; }
    uint16_t ElementCount() const { return m_wElementCount; }
    const VARIANT& Value() const { return m_vValue; }

private:
    void Init(int16_t attribute, char letter, uint8_t property);
    // Stores value at the array's element width (cut to its low bytes).
    int AddSized(uint32_t value);

    VARIANT m_vValue;
    int16_t m_sAttributeNumber = 0;
    char m_cDataType = 0;
    uint8_t m_byProperty = 0;
    uint16_t m_wElementCount = 0;
    SAFEARRAY* m_pArray = nullptr;  // the storage of an 'A' value (owned by m_vValue)
    char m_cElementType = 0;
};
