// The readers of XMLProcessor: request XML, the serial-port and IP sections of
// "Config.xml", and the firmware name of an archive's "Metadata.xml". Each is a state
// machine over the pull reader that stops at the first rule a document breaks.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "EventHandlerXml.h"
#include "XMLProcessor.h"
#include "opcodes.h"
#include "platform/kernel.h"
#include "platform/objidl.h"
#include "platform/text.h"
#include "platform/xmllite.h"
#include "status_codes.h"

namespace {

// Owns one interface reference.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (m_p) m_p->Release();
    }
    T** put() { return &m_p; }
    void** put_void() { return reinterpret_cast<void**>(&m_p); }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }

private:
    T* m_p = nullptr;
};

constexpr std::size_t kMaxNumberLength = 98;

// The value of a digit string, false when it is above limit.
bool DecimalValue(std::u16string_view digits, uint64_t limit, uint64_t* value) {
    uint64_t v = 0;
    for (char16_t c : digits) {
        v = v * 10 + static_cast<uint64_t>(c - u'0');
        if (v > limit) return false;
    }
    *value = v;
    return true;
}

// A decimal number of at most 98 characters, digits only, not above limit: 0 or the
// status of the fault.
int32_t ReadNumber(std::u16string_view text, uint64_t limit, uint64_t* value) {
    if (text.size() > kMaxNumberLength) return ERROR_XML_EXCEED_BUFFER_LENGTH;
    if (!IsDecimalText(text, true)) return ERROR_XML_INVALID_ARG;
    if (!DecimalValue(text, limit, value)) return ERROR_XML_INVALID_ARG;
    return STATUS_SUCCESS;
}

// Calls fn(piece) for each comma-separated piece of text until it returns nonzero.
template <class Fn>
int32_t ForEachPiece(std::u16string_view text, Fn&& fn) {
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(u',', start);
        std::u16string_view piece = text.substr(
            start, comma == std::u16string_view::npos ? std::u16string_view::npos : comma - start);
        if (int32_t status = fn(piece)) return status;
        if (comma == std::u16string_view::npos) return STATUS_SUCCESS;
        start = comma + 1;
    }
}

bool ReadName(IXmlReader* reader, std::u16string_view* name) {
    LPCWSTR s = nullptr;
    UINT n = 0;
    if (FAILED(reader->GetQualifiedName(&s, &n)) || !s) return false;
    *name = std::u16string_view(s, n);
    return true;
}

bool ReadValue(IXmlReader* reader, std::u16string_view* value) {
    LPCWSTR s = nullptr;
    UINT n = 0;
    if (FAILED(reader->GetValue(&s, &n)) || !s) return false;
    *value = std::u16string_view(s, n);
    return true;
}

bool Skippable(XmlNodeType type) {
    return type == XmlNodeType_Whitespace || type == XmlNodeType_Comment ||
           type == XmlNodeType_ProcessingInstruction || type == XmlNodeType_CDATA;
}

// The checks every reader makes on its text: trimmed, without its XML declaration, and
// ending in the closing or empty tag of root. Only blanks may follow that tag, or, with
// anyTail, anything without a ">" (the reader then meets it). 0 or ERROR_INVALID_INXML.
int32_t PrepareText(std::u16string_view text, std::u16string_view root, bool anyTail,
                    std::u16string_view* prepared, bool* endsEmpty) {
    std::u16string_view rest;
    if (!StripXmlDeclaration(TrimBlanks(text), &rest)) return ERROR_INVALID_INXML;
    std::u16string_view tail = TrimBlanks(rest);
    if (anyTail) tail = tail.substr(0, tail.rfind(u'>') + 1);
    if (tail.empty() || tail.back() != u'>') return ERROR_INVALID_INXML;
    std::size_t lt = tail.rfind(u'<');
    if (lt == std::u16string_view::npos) return ERROR_INVALID_INXML;
    std::u16string_view last = tail.substr(lt);
    std::u16string closing = u"</" + std::u16string(root) + u">";
    std::u16string empty = u"<" + std::u16string(root) + u"/>";
    if (last != closing && last != empty) return ERROR_INVALID_INXML;
    *prepared = rest;
    if (endsEmpty) *endsEmpty = last == empty;
    return STATUS_SUCCESS;
}

// Writes the low byte of each character of text to out; true when text is ASCII.
bool NarrowAscii(std::u16string_view text, uint8_t* out) {
    constexpr std::size_t kBlock = 32;  // blocks of a fixed size, for the vector unit
    char16_t all = 0;
    std::size_t i = 0;
    for (; i + kBlock <= text.size(); i += kBlock) {
        uint8_t block[kBlock];
        for (std::size_t k = 0; k < kBlock; ++k) {
            all |= text[i + k];
            block[k] = static_cast<uint8_t>(text[i + k]);
        }
        std::memcpy(out + i, block, kBlock);
    }
    for (; i < text.size(); ++i) {
        all |= text[i];
        out[i] = static_cast<uint8_t>(text[i]);
    }
    return all < 0x80;
}

// A pull reader over text, which is first written into the caller's scratch block: as
// it is when it is ASCII (the parser then has nothing to decode), else as UTF-16 with a
// byte order mark. 0 or the reader status of the failing step.
int32_t OpenScratchReader(HGLOBAL scratch, std::u16string_view text, std::size_t clearBytes,
                          ComPtr<IStream>& stream, ComPtr<IXmlReader>& reader) {
    if (!scratch) return ERROR_XMLREADER_NOT_CREATED;
    const SIZE_T size = GlobalSize(scratch);
    if (2 + 2 * text.size() > size) return ERROR_XML_INXML_EXCEED_LENGTH;
    auto* p = static_cast<uint8_t*>(GlobalLock(scratch));
    if (!p) return ERROR_XMLREADER_NOT_CREATED;
    std::memset(p, 0, std::min<std::size_t>(clearBytes, size));
    std::size_t bytes = text.size();
    if (!NarrowAscii(text, p)) {
        bytes = 2 + 2 * text.size();
        p[0] = 0xFF;
        p[1] = 0xFE;
        for (std::size_t i = 0; i < text.size(); ++i) {
            p[2 + 2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
            p[3 + 2 * i] = static_cast<uint8_t>(text[i] >> 8);
        }
    }
    GlobalUnlock(scratch);
    if (FAILED(CreateStreamOnHGlobal(scratch, FALSE, stream.put())))
        return ERROR_XMLREADER_NOT_CREATED;
    ULARGE_INTEGER length;
    length.QuadPart = bytes;
    if (FAILED(stream->SetSize(length))) return ERROR_XMLREADER_NOT_CREATED;
    if (FAILED(CreateXmlReader(IID_IXmlReader, reader.put_void(), nullptr)))
        return ERROR_XMLREADER_NOT_CREATED;
    if (FAILED(
            reader->SetProperty(XmlReaderProperty_ConformanceLevel, XmlConformanceLevel_Document)))
        return ERROR_XMLREADER_PROPERTY_NOT_SET;
    if (FAILED(reader->SetInput(stream.get()))) return ERROR_XMLREADER_INPUT_NOT_SET;
    return STATUS_SUCCESS;
}

// The request text up to its first NUL.
std::u16string_view BstrText(BSTR text) {
    if (!text) return {};
    const std::u16string_view all = plat::bstr_view(text);
    // Blocks of a fixed size first (for the vector unit), then the one with the NUL.
    constexpr std::size_t kBlock = 32;
    std::size_t at = 0;
    for (; at + kBlock <= all.size(); at += kBlock) {
        char16_t least = 0xFFFF;
        for (std::size_t i = 0; i < kBlock; ++i) least = std::min(least, all[at + i]);
        if (least == 0) break;
    }
    while (at < all.size() && all[at] != 0) ++at;
    return all.substr(0, at);
}

// ---- Request XML -------------------------------------------------------------------

enum class Elem : uint8_t {
    Document,
    InArgs,
    ScannerID,
    CmdArgs,
    ArgInt,
    ArgBool,
    ArgString,
    ArgHexString,
    ArgXml,
    AttribList,
    Attribute,
    Id,
    Datatype,
    Value,
    UifCodeList,
    Count
};

struct ChildRule {
    Elem parent;
    std::u16string_view name;
    Elem child;
    int most;  // 0: any number
};

constexpr ChildRule kRequestSchema[] = {
    {Elem::Document, u"inArgs", Elem::InArgs, 1},
    {Elem::InArgs, u"scannerID", Elem::ScannerID, 1},
    {Elem::InArgs, u"cmdArgs", Elem::CmdArgs, 1},
    {Elem::CmdArgs, u"arg-int", Elem::ArgInt, 2},
    {Elem::CmdArgs, u"arg-bool", Elem::ArgBool, 2},
    {Elem::CmdArgs, u"arg-string", Elem::ArgString, 1},
    {Elem::CmdArgs, u"arg-hex-string", Elem::ArgHexString, 1},
    {Elem::CmdArgs, u"arg-xml", Elem::ArgXml, 1},
    {Elem::ArgXml, u"attrib_list", Elem::AttribList, 0},
    {Elem::ArgXml, u"uif_code_list", Elem::UifCodeList, 0},
    {Elem::AttribList, u"attribute", Elem::Attribute, 2048},
    {Elem::Attribute, u"id", Elem::Id, 1},
    {Elem::Attribute, u"datatype", Elem::Datatype, 1},
    {Elem::Attribute, u"value", Elem::Value, 1},
};

bool IsValueElement(Elem e) {
    switch (e) {
        case Elem::ScannerID:
        case Elem::ArgInt:
        case Elem::ArgBool:
        case Elem::ArgString:
        case Elem::ArgHexString:
        case Elem::Id:
        case Elem::Datatype:
        case Elem::Value:
            return true;
        default:
            return false;
    }
}

class RequestReader {
public:
    RequestReader(CEventHandlerXml* hub, CommandRequest* request, int32_t* listCount)
        : m_hub(hub), m_request(request), m_listCount(listCount) {
        m_stack.reserve(8);
        m_stack.emplace_back();
    }

    int32_t Run(IXmlReader* reader) {
        XmlNodeType type;
        if (reader->Read(&type) != S_OK) return ERROR_INVALID_INXML;
        HRESULT hr;
        do {
            if (int32_t status = Node(reader, type)) return status;
        } while ((hr = reader->Read(&type)) == S_OK);
        if (FAILED(hr) || m_stack.size() != 1 || !m_inArgsDone) return ERROR_INVALID_INXML;
        return STATUS_SUCCESS;
    }

private:
    struct Frame {
        Elem elem = Elem::Document;
        std::array<int, static_cast<std::size_t>(Elem::Count)> children{};
    };
    enum class ValueState { None, TextOrEnd, End };
    // The forms of a request's items: attribute entries (pArgList), attribute numbers
    // or the bytes of arg-hex-string (both in ArgData).
    enum class ArgForm { None, Entries, Numbers, HexBytes };

    int32_t Node(IXmlReader* reader, XmlNodeType type) {
        if (m_value != ValueState::None) {
            // Inside a value element only its text and its end tag may follow.
            if (type == XmlNodeType_EndElement) return End();
            if (type != XmlNodeType_Text || m_value != ValueState::TextOrEnd)
                return ERROR_INVALID_INXML;
            std::u16string_view text;
            if (!ReadValue(reader, &text)) return ERROR_XML_ELEMENT_CANT_READ;
            m_value = ValueState::End;
            return Value(m_stack.back().elem, text);
        }
        switch (type) {
            case XmlNodeType_Element:
                return Start(reader);
            case XmlNodeType_EndElement:
                return End();
            case XmlNodeType_Text: {
                std::u16string_view text;
                if (!ReadValue(reader, &text)) return ERROR_XML_ELEMENT_CANT_READ;
                if (m_stack.back().elem == Elem::AttribList) return AttributeNumbers(text);
                if (m_stack.back().elem == Elem::UifCodeList) return UifCodes(text);
                return ERROR_INVALID_INXML;
            }
            case XmlNodeType_XmlDeclaration:
                return Prolog(m_declarations);
            case XmlNodeType_DocumentType:
                return Prolog(m_documentTypes);
            default:
                return Skippable(type) ? STATUS_SUCCESS : ERROR_INVALID_INXML;
        }
    }

    // At most one declaration and one document type, both before inArgs.
    int32_t Prolog(int& seen) {
        if (m_stack.size() != 1 || m_inArgsDone || ++seen > 1) return ERROR_INVALID_INXML;
        return STATUS_SUCCESS;
    }

    int32_t Start(IXmlReader* reader) {
        std::u16string_view name;
        if (!ReadName(reader, &name)) return ERROR_XML_ELEMENT_CANT_READ;
        Frame& parent = m_stack.back();
        const ChildRule* rule = nullptr;
        for (const ChildRule& r : kRequestSchema)
            if (r.parent == parent.elem && r.name == name) {
                rule = &r;
                break;
            }
        if (!rule) return ERROR_INVALID_INXML;
        int& count = parent.children[static_cast<std::size_t>(rule->child)];
        if (rule->most > 0 && ++count > rule->most) return ERROR_INVALID_INXML;
        if (rule->most == 0) ++count;
        const bool empty = reader->IsEmptyElement() != FALSE;
        const Elem elem = rule->child;

        if (parent.elem == Elem::Attribute) {
            ++m_attr.children;
            if (empty) m_attr.faulty = true;  // none of the three may be empty
        }
        switch (elem) {
            case Elem::InArgs:
                if (empty) m_inArgsDone = true;
                break;
            case Elem::ArgInt:
                *m_listCount = 0;
                break;
            case Elem::Attribute:
                if (empty) return ERROR_INVALID_INXML;
                m_attr = AttributeState{};
                break;
            default:
                break;
        }
        if (empty) return STATUS_SUCCESS;
        m_stack.emplace_back().elem = elem;
        if (IsValueElement(elem)) m_value = ValueState::TextOrEnd;
        return STATUS_SUCCESS;
    }

    int32_t End() {
        Elem elem = m_stack.back().elem;
        if (m_value == ValueState::TextOrEnd && m_stack.size() > 1 &&
            m_stack[m_stack.size() - 2].elem == Elem::Attribute)
            m_attr.faulty = true;  // a child without text
        m_value = ValueState::None;
        m_stack.pop_back();
        if (elem == Elem::InArgs) m_inArgsDone = true;
        return STATUS_SUCCESS;
    }

    // The k-th element of its kind within the current parent (1 for the first).
    int Position(Elem elem) const {
        return m_stack[m_stack.size() - 2].children[static_cast<std::size_t>(elem)];
    }

    int32_t Value(Elem elem, std::u16string_view text) {
        uint64_t v = 0;
        switch (elem) {
            case Elem::ScannerID:
                if (int32_t status = ReadNumber(text, 999999, &v)) return status;
                m_request->nScannerID = static_cast<int32_t>(v);
                return STATUS_SUCCESS;
            case Elem::ArgInt:
                if (Position(Elem::ArgInt) == 1) {
                    if (int32_t status = ReadNumber(text, 999999, &v)) return status;
                    m_request->nArgInt = static_cast<int32_t>(v);
                    return STATUS_SUCCESS;
                }
                return IntList(text);
            case Elem::ArgBool:
                return Bool(text);
            case Elem::ArgString:
                if (text.size() > 258) return ERROR_XML_EXCEED_BUFFER_LENGTH;
                plat::wcsncpy_s16(m_request->wszArgString, 260, text);
                return STATUS_SUCCESS;
            case Elem::ArgHexString:
                return HexString(text);
            case Elem::Id:
                // Attribute numbers are 16-bit.
                if (int32_t status = ReadNumber(text, 0xFFFF, &v)) return status;
                m_request->wCurAttribNum = static_cast<int16_t>(static_cast<uint16_t>(v));
                m_attr.numbered = true;
                return STATUS_SUCCESS;
            case Elem::Datatype:
                return Datatype(text);
            case Elem::Value:
                return AttributeValue(text);
            default:
                return ERROR_INVALID_INXML;
        }
    }

    // The second arg-int: comma-separated numbers, an empty piece counting as 0.
    int32_t IntList(std::u16string_view text) {
        return ForEachPiece(text, [&](std::u16string_view piece) -> int32_t {
            uint64_t v = 0;
            if (!piece.empty())
                if (int32_t status = ReadNumber(piece, 999999, &v)) return status;
            m_request->nArgIntList[*m_listCount] = static_cast<int32_t>(v);
            if (++*m_listCount > static_cast<int32_t>(MAX_ARG_INT_LIST))
                return ERROR_XML_EXCEED_BUFFER_LENGTH;
            return STATUS_SUCCESS;
        });
    }

    int32_t Bool(std::u16string_view text) {
        if (text.size() > 5) return ERROR_XML_EXCEED_BUFFER_LENGTH;
        const int k = Position(Elem::ArgBool) - 1;
        if (plat::iequals16(text, u"TRUE"))
            m_request->bArgBool[k] = 1;
        else if (plat::iequals16(text, u"FALSE"))
            m_request->bArgBool[k] = 0;
        else
            return ERROR_INVALID_INXML;
        m_request->nArgBoolCount = k + 1;
        return STATUS_SUCCESS;
    }

    // The items of a request are of one form: nItemCount and ArgData serve only one.
    int32_t TakeForm(ArgForm form) {
        if (m_form != ArgForm::None && m_form != form) return ERROR_INVALID_INXML;
        m_form = form;
        return STATUS_SUCCESS;
    }

    // Bytes written as 0x and one or two hex digits, separated by commas; the bytes
    // before a fault are kept.
    int32_t HexString(std::u16string_view text) {
        if (int32_t status = TakeForm(ArgForm::HexBytes)) return status;
        std::vector<uint8_t> bytes;
        const HexBytesResult result = ReadHexBytes(text, false, MAX_ARG_HEX_BYTES, bytes);
        m_hexBytes = bytes.size();
        if (m_hexBytes > 0) std::memcpy(m_request->ArgData, bytes.data(), m_hexBytes);
        m_request->nItemCount = static_cast<int32_t>(m_hexBytes);
        switch (result) {
            case HexBytesResult::Read:
                return STATUS_SUCCESS;
            case HexBytesResult::NotHex:
                return ERROR_XML_INVALID_ARG;
            case HexBytesResult::LongToken:
            case HexBytesResult::TooMany:
                break;
        }
        return ERROR_XML_EXCEED_BUFFER_LENGTH;
    }

    int16_t* Numbers() { return reinterpret_cast<int16_t*>(m_request->ArgData); }

    int32_t StoreNumber(uint16_t v) {
        if (int32_t status = TakeForm(ArgForm::Numbers)) return status;
        std::memcpy(m_request->ArgData + 2 * m_numbers, &v, sizeof v);
        m_request->nItemCount = static_cast<int32_t>(++m_numbers);
        return m_numbers > MAX_ATTRIB_NUMBERS ? ERROR_XML_EXCEED_BUFFER_LENGTH : STATUS_SUCCESS;
    }

    // attrib_list text: attribute numbers; repeated ones are dropped.
    int32_t AttributeNumbers(std::u16string_view text) {
        return ForEachPiece(text, [&](std::u16string_view piece) -> int32_t {
            piece = TrimBlanks(piece);
            uint64_t v = 0;
            if (!piece.empty())
                if (int32_t status = ReadNumber(piece, 0xFFFF, &v)) return status;
            if (!m_seen) m_seen = std::make_unique<std::bitset<0x10000>>();
            if (m_seen->test(v)) return STATUS_SUCCESS;
            m_seen->set(v);
            return StoreNumber(static_cast<uint16_t>(v));
        });
    }

    int32_t UifCodes(std::u16string_view text) {
        if (!text.empty() && text.front() == u',') return ERROR_XML_INVALID_ARG;
        return ForEachPiece(text, [&](std::u16string_view piece) -> int32_t {
            uint64_t v = 0;
            if (piece.empty()) return ERROR_XML_INVALID_ARG;
            if (int32_t status = ReadNumber(piece, 0xFFFF, &v)) return status;
            return StoreNumber(static_cast<uint16_t>(v));
        });
    }

    int32_t Datatype(std::u16string_view text) {
        if (text.size() > 2) return ERROR_XML_EXCEED_BUFFER_LENGTH;
        static constexpr std::u16string_view kTypes[] = {u"A", u"AB", u"AD", u"B", u"C", u"D",
                                                         u"F", u"I",  u"L",  u"S", u"W", u"X"};
        bool known = false;
        for (auto t : kTypes) known = known || t == text;
        if (!known) return ERROR_INVALID_INXML;
        std::memset(m_request->wszCurType, 0, sizeof m_request->wszCurType);
        std::memset(m_request->wszCurElemType, 0, sizeof m_request->wszCurElemType);
        m_request->wszCurType[0] = text[0];
        if (text[0] == u'A') m_request->wszCurElemType[0] = text.size() == 2 ? text[1] : u'B';
        m_attr.typed = true;
        return STATUS_SUCCESS;
    }

    int32_t AttributeValue(std::u16string_view text) {
        if (text.size() > MAX_ATTRIB_VALUE_LENGTH) return ERROR_XML_EXCEED_BUFFER_LENGTH;
        // Stored only as the third child after a non-empty id and datatype.
        if (m_attr.faulty || m_attr.children != 3 || !m_attr.typed || !m_attr.numbered)
            return STATUS_SUCCESS;
        if (!m_hub->m_pAttribConverter) return ERROR_INVALID_INXML;
        if (int32_t status = TakeForm(ArgForm::Entries)) return status;
        m_valueCopy.assign(text);
        m_request->pwszCurValue = m_valueCopy.data();
        AttribConversion result = m_hub->m_pAttribConverter->Convert(m_request, m_stored);
        m_request->pwszCurValue = nullptr;
        if (result == AttribConversion::OutOfRange) return ERROR_XML_INVALID_ARG;
        if (result != AttribConversion::Converted) return ERROR_INVALID_INXML;
        m_request->nItemCount = ++m_stored;
        return STATUS_SUCCESS;
    }

    struct AttributeState {
        int children = 0;
        bool numbered = false;  // the id was read
        bool typed = false;     // the datatype was read
        bool faulty = false;    // a child was empty
    };

    CEventHandlerXml* m_hub;
    CommandRequest* m_request;
    int32_t* m_listCount;
    std::vector<Frame> m_stack;
    ValueState m_value = ValueState::None;
    AttributeState m_attr;
    ArgForm m_form = ArgForm::None;                // of the items read so far
    int32_t m_stored = 0;                          // attribute entries in pArgList
    std::size_t m_numbers = 0;                     // int16 numbers in ArgData
    std::size_t m_hexBytes = 0;                    // bytes of arg-hex-string in ArgData
    std::unique_ptr<std::bitset<0x10000>> m_seen;  // numbers of attrib_list text
    std::u16string m_valueCopy;  // the value being converted, kept between attributes
    int m_declarations = 0;
    int m_documentTypes = 0;
    bool m_inArgsDone = false;
};

}  // namespace

int32_t XMLProcessor::ParseInArgs(CEventHandlerXml* hub, BSTR inXml, CommandRequest* request,
                                  HGLOBAL scratch, int32_t* listCount) {
    if (!hub || !request) return ERROR_NULL_POINTER;
    int32_t unusedCount = 0;
    if (!listCount) listCount = &unusedCount;
    std::u16string_view text = BstrText(inXml);
    if (text.empty()) return ERROR_INVALID_INXML;
    if (text.size() > MAX_INXML_LENGTH) return ERROR_XML_INXML_EXCEED_LENGTH;
    if (text.size() < 9) return ERROR_INVALID_INXML;
    std::u16string_view prepared;
    if (int32_t status = PrepareText(text, u"inArgs", false, &prepared, nullptr)) return status;

    request->nScannerID = -1;
    request->nArgInt = -1;
    std::memset(request->nArgIntList, 0xFF, sizeof request->nArgIntList);
    if (request->nOpcode == RSM_ATTR_GET || request->nOpcode == RSM_ATTR_GETNEXT)
        std::memset(request->ArgData, 0xFF, sizeof request->ArgData);
    std::memset(request->wszArgString, 0, sizeof request->wszArgString);
    request->nItemCount = -1;
    request->nArgBoolCount = 0;

    ComPtr<IStream> stream;
    ComPtr<IXmlReader> reader;
    if (int32_t status = OpenScratchReader(scratch, prepared, 0, stream, reader)) return status;
    RequestReader machine(hub, request, listCount);
    return machine.Run(reader.get());
}

// ---- "Config.xml" ------------------------------------------------------------------

namespace {

class ConfigReader {
public:
    ConfigReader(IConfigPortTable* table, bool endsEmpty)
        : m_table(table), m_endsEmpty(endsEmpty) {}

    int32_t Run(IXmlReader* reader) {
        XmlNodeType type;
        // The root element's start is not examined.
        if (reader->Read(&type) != S_OK) return ERROR_INVALID_INXML;
        HRESULT hr;
        while ((hr = reader->Read(&type)) == S_OK) {
            int32_t status = Node(reader, type);
            if (status != STATUS_SUCCESS || m_finished) return status;
        }
        if (FAILED(hr) || m_state != State::Top) return ERROR_INVALID_INXML;
        return STATUS_SUCCESS;
    }

private:
    enum class State { Top, Serial, SerialPort, Ip, IpPort };

    int32_t Node(IXmlReader* reader, XmlNodeType type) {
        std::u16string_view name;
        if (type == XmlNodeType_Element && !ReadName(reader, &name))
            return ERROR_XML_ELEMENT_CANT_READ;
        const bool empty = type == XmlNodeType_Element && reader->IsEmptyElement();
        switch (m_state) {
            case State::Top:
                if (type == XmlNodeType_XmlDeclaration || type == XmlNodeType_DocumentType)
                    return ERROR_INVALID_INXML;
                if (type != XmlNodeType_Element) return STATUS_SUCCESS;
                if (name == u"serial_mode_settings") {
                    if (++m_serialSections > 1) return ERROR_INVALID_INXML;
                    if (empty) {
                        m_finished = true;
                        return m_endsEmpty ? STATUS_SUCCESS : ERROR_INVALID_INXML;
                    }
                    m_state = State::Serial;
                } else if (name == u"ip_device_settings" && !empty) {
                    m_state = State::Ip;
                }
                return STATUS_SUCCESS;
            case State::Serial:
                if (type == XmlNodeType_EndElement) {
                    m_state = State::Top;
                    return STATUS_SUCCESS;
                }
                if (Skippable(type)) return STATUS_SUCCESS;
                if (type != XmlNodeType_Element || name != u"port") return ERROR_INVALID_INXML;
                if (++m_ports > 49) return ERROR_INVALID_INXML;
                if (int32_t status = Port(reader)) return status;
                if (!empty) m_state = State::SerialPort;
                return STATUS_SUCCESS;
            case State::SerialPort:
                if (type == XmlNodeType_EndElement) {
                    m_state = State::Serial;
                    return STATUS_SUCCESS;
                }
                return Skippable(type) ? STATUS_SUCCESS : ERROR_INVALID_INXML;
            case State::Ip:
                if (Skippable(type)) return STATUS_SUCCESS;
                if (type != XmlNodeType_Element || name != u"port") return ERROR_INVALID_INXML;
                if (empty) return ERROR_XML_INVALID_ARG;
                m_state = State::IpPort;
                return STATUS_SUCCESS;
            case State::IpPort: {
                std::u16string_view text;
                uint64_t v = 0;
                if (type != XmlNodeType_Text) return ERROR_XML_INVALID_ARG;
                if (!ReadValue(reader, &text)) return ERROR_XML_ELEMENT_CANT_READ;
                if (!IsDecimalText(text, true) || !DecimalValue(text, 999999, &v))
                    return ERROR_XML_INVALID_ARG;
                m_table->SetIPDeviceCount(static_cast<int32_t>(v));
                m_state = State::Top;
                return STATUS_SUCCESS;
            }
        }
        return ERROR_INVALID_INXML;
    }

    // The three attributes of a serial port, in document order.
    int32_t Port(IXmlReader* reader) {
        UINT count = 0;
        if (FAILED(reader->GetAttributeCount(&count)) || count != 3) return ERROR_INVALID_INXML;
        int32_t current = -1;
        unsigned seen = 0;
        for (HRESULT hr = reader->MoveToFirstAttribute(); hr == S_OK;
             hr = reader->MoveToNextAttribute()) {
            std::u16string_view name, value;
            if (!ReadName(reader, &name) || !ReadValue(reader, &value))
                return ERROR_XML_ELEMENT_CANT_READ;
            unsigned bit = name == u"id" ? 1u : name == u"baud" ? 2u : name == u"name" ? 4u : 0u;
            if (bit == 0 || (seen & bit)) return ERROR_INVALID_INXML;
            seen |= bit;
            uint64_t v = 0;
            if (bit == 1) {
                if (value.size() > 2) return ERROR_XML_EXCEED_BUFFER_LENGTH;
                if (!IsDecimalText(value, true) || !DecimalValue(value, 50, &v))
                    return ERROR_XML_INVALID_ARG;
                current = static_cast<int32_t>(v);
                m_table->AddPort(current);
            } else if (bit == 2) {
                if (value.size() > 6) return ERROR_XML_EXCEED_BUFFER_LENGTH;
                if (!IsDecimalText(value, true) || !DecimalValue(value, 999999, &v))
                    return ERROR_XML_INVALID_ARG;
                if (current >= 0) m_table->SetPortBaud(current, static_cast<int32_t>(v));
            } else {
                if (value.size() > 7) return ERROR_XML_EXCEED_BUFFER_LENGTH;
                if (current >= 0) m_table->SetPortHostType(current, plat::to_utf8(value).c_str());
            }
        }
        reader->MoveToElement();
        return STATUS_SUCCESS;
    }

    IConfigPortTable* m_table;
    bool m_endsEmpty;
    State m_state = State::Top;
    int m_serialSections = 0;
    int m_ports = 0;
    bool m_finished = false;
};

}  // namespace

int32_t XMLProcessor::ReadConfig(IConfigPortTable* table, HGLOBAL scratch, BSTR text) {
    if (!table) return ERROR_NULL_POINTER;
    table->ClearPortTable();
    std::u16string_view whole = BstrText(text);
    if (whole.empty()) return ERROR_INVALID_INXML;
    if (whole.size() > MAX_CONFIG_XML_LENGTH) return ERROR_XML_INXML_EXCEED_LENGTH;
    if (whole.size() <= 22) return ERROR_INVALID_INXML;
    std::u16string_view prepared;
    bool endsEmpty = false;
    if (int32_t status = PrepareText(whole, u"config", true, &prepared, &endsEmpty)) return status;
    ComPtr<IStream> stream;
    ComPtr<IXmlReader> reader;
    if (int32_t status = OpenScratchReader(scratch, prepared, 4000, stream, reader)) return status;
    ConfigReader machine(table, endsEmpty);
    return machine.Run(reader.get());
}

// ---- "Metadata.xml" ----------------------------------------------------------------

int32_t XMLProcessor::ReadMetadata(const char* path, char* fileName) {
    if (!path || !fileName) return ERROR_NULL_POINTER;
    fileName[0] = '\0';
    ComPtr<IStream> stream;
    ComPtr<IXmlReader> reader;
    if (FAILED(SHCreateStreamOnFileA(path, STGM_READ | STGM_SHARE_DENY_WRITE, stream.put())) ||
        FAILED(CreateXmlReader(IID_IXmlReader, reader.put_void(), nullptr)) ||
        FAILED(reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit)) ||
        FAILED(reader->SetInput(stream.get())))
        return ERROR_XMLREADER_NOT_CREATED;

    // metadata, then files below or after it, then firmware: the last one's text.
    static constexpr std::u16string_view kPath[] = {u"metadata", u"files", u"firmware"};
    std::size_t found = 0;
    bool inFirmware = false;
    std::u16string name;
    bool named = false;
    XmlNodeType type;
    HRESULT hr;
    while ((hr = reader->Read(&type)) == S_OK) {
        if (type == XmlNodeType_Element) {
            std::u16string_view element;
            if (!ReadName(reader.get(), &element)) return ERROR_XML_ELEMENT_CANT_READ;
            inFirmware = false;
            if (found < 3 && element == kPath[found]) ++found;
            if (found == 3 && element == kPath[2] && !reader->IsEmptyElement()) inFirmware = true;
        } else if (type == XmlNodeType_Text && inFirmware) {
            std::u16string_view value;
            if (!ReadValue(reader.get(), &value)) return ERROR_XML_ELEMENT_CANT_READ;
            name.assign(value);
            named = true;
            inFirmware = false;
        } else {
            inFirmware = false;
        }
    }
    if (FAILED(hr)) return ERROR_XML_ELEMENT_CANT_READ;
    if (!named) return STATUS_SUCCESS;
    std::string narrow = plat::to_utf8(name);
    if (narrow.size() >= FIRMWARE_NAME_SIZE) return ERROR_XML_EXCEED_BUFFER_LENGTH;
    std::memcpy(fileName, narrow.c_str(), narrow.size() + 1);
    return STATUS_SUCCESS;
}
