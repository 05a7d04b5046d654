// The hub's request-side XML members: reading request XML, converting attribute values,
// taking attribute arguments over, and the firmware name of an archive.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "EventHandlerXml.h"
#include "FirmwareArchive.h"
#include "opcodes.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "status_codes.h"

namespace {

std::u16string_view Text(const WCHAR* s) {
    return s ? std::u16string_view(s) : std::u16string_view();
}

// The value of decimal text (IsDecimalText already holds; "-" alone and "" are 0),
// false when it lies outside [low, high].
bool SignedValue(std::u16string_view text, int64_t low, int64_t high, int64_t* value) {
    bool negative = !text.empty() && text.front() == u'-';
    if (negative) text.remove_prefix(1);
    const uint64_t limit = negative ? static_cast<uint64_t>(-(low + 1)) + 1
                                    : static_cast<uint64_t>(high < 0 ? 0 : high);
    uint64_t v = 0;
    for (char16_t c : text) {
        v = v * 10 + static_cast<uint64_t>(c - u'0');
        if (v > limit) return false;
    }
    if (negative && v > 0 && low >= 0) return false;
    *value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

// 'A' values: bytes written as 0x and one or two hex digits, each ended by a comma, a
// blank or the end of the text; other characters between them are skipped.
AttribConversion ByteArray(std::u16string_view text, VARIANT* out) {
    std::vector<uint8_t> bytes;
    if (ReadHexBytes(text, true, MAX_ATTRIB_ARRAY_BYTES, bytes) != HexBytesResult::Read ||
        bytes.empty())
        return AttribConversion::Invalid;
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    if (!array) return AttribConversion::Invalid;
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array);
    out->vt = VT_ARRAY | VT_UI1;
    out->parray = array;
    return AttribConversion::Converted;
}

}  // namespace

// ---- Attribute values ----------------------------------------------------------------

bool IsAttributeEntryTable(const void* list) {
    return list != nullptr && GlobalSize(const_cast<void*>(list)) == ARG_LIST_BYTES;
}

AttribConversion CAttributeConverter::Convert(CommandRequest* request, int32_t index) const {
    if (!request || index < 0 || index >= static_cast<int32_t>(MAX_ATTRIBUTE_ITEMS))
        return AttribConversion::Invalid;
    if (index == 0 && !request->pArgList)
        request->pArgList = GlobalAlloc(GMEM_ZEROINIT, ARG_LIST_BYTES);
    if (!request->pArgList) return AttribConversion::Invalid;
    AttributeEntry& entry = request->ArgEntries()[index];
    entry.wAttribNum = request->wCurAttribNum;
    entry.cType = static_cast<char>(request->wszCurType[0]);
    entry.cElemType = static_cast<char>(request->wszCurElemType[0]);
    entry.byProperty = 0;
    VariantInit(&entry.vValue);

    const std::u16string_view text = Text(request->pwszCurValue);
    int64_t v = 0;
    VARIANT& out = entry.vValue;
    // Numbers must fit the type: values outside it are refused, never cut.
    auto number = [&](bool noSign, int64_t low, int64_t high) {
        if (!IsDecimalText(text, noSign)) return AttribConversion::Invalid;
        if (!SignedValue(text, low, high, &v)) return AttribConversion::OutOfRange;
        return AttribConversion::Converted;
    };
    AttribConversion result = AttribConversion::Invalid;
    switch (entry.cType) {
        case 'A':
            return ByteArray(text, &out);
        case 'B':
        case 'X':
            if ((result = number(true, 0, 0xFF)) == AttribConversion::Converted) {
                out.vt = VT_UI1;
                out.bVal = static_cast<BYTE>(v);
            }
            return result;
        case 'C':
        case 'c':
            // One digit character; the value is the character's code.
            if (!IsDecimalText(text, true) || text.size() > 1) return AttribConversion::Invalid;
            out.vt = VT_I1;
            out.cVal = text.empty() ? 0 : static_cast<CHAR>(text[0]);
            return AttribConversion::Converted;
        case 'D':
            if ((result = number(true, 0, 0xFFFFFFFFLL)) == AttribConversion::Converted) {
                out.vt = VT_UI4;
                out.ulVal = static_cast<ULONG>(v);
            }
            return result;
        case 'F':
            if (plat::iequals16(text, u"True") || text == u"1") {
                out.vt = VT_BOOL;
                out.boolVal = 1;
            } else if (plat::iequals16(text, u"False") || text == u"0") {
                out.vt = VT_BOOL;
                out.boolVal = 0;
            } else {
                return AttribConversion::Invalid;
            }
            return AttribConversion::Converted;
        case 'I':
        case 'i':
            // Signed, or the same 16 bits written unsigned.
            if ((result = number(false, -32768, 0xFFFF)) == AttribConversion::Converted) {
                out.vt = VT_I2;
                out.iVal = static_cast<SHORT>(static_cast<uint16_t>(v));
            }
            return result;
        case 'L':
        case 'l':
            if ((result = number(false, std::numeric_limits<int32_t>::min(), 0xFFFFFFFFLL)) ==
                AttribConversion::Converted) {
                out.vt = VT_I4;
                out.lVal = static_cast<LONG>(static_cast<uint32_t>(v));
            }
            return result;
        case 'S': {
            // Through the narrow code page and back, as the platform's strings go: only
            // lone surrogates change on that way.
            const bool surrogates = std::any_of(
                text.begin(), text.end(), [](char16_t c) { return c >= 0xD800 && c <= 0xDFFF; });
            BSTR s = surrogates ? plat::alloc_bstr(plat::to_utf16(plat::to_utf8(text)))
                                : plat::alloc_bstr(text);
            if (!s) return AttribConversion::Invalid;
            out.vt = VT_BSTR;
            out.bstrVal = s;
            return AttribConversion::Converted;
        }
        case 'W':
            if ((result = number(true, 0, 0xFFFF)) == AttribConversion::Converted) {
                out.vt = VT_UI2;
                out.uiVal = static_cast<USHORT>(v);
            }
            return result;
        default:
            return AttribConversion::Invalid;
    }
}

// ---- The hub's members -------------------------------------------------------------

CEventHandlerXml::CEventHandlerXml()
    : m_pAttribConverter(std::make_unique<CAttributeConverter>()) {}

CEventHandlerXml::CEventHandlerXml(IDeviceRegistry& devices, IFormattingEngine* formatting)
    : CEventHandlerXml() {
    m_pDevices = &devices;
    m_pFormatting = formatting;
}

CEventHandlerXml::~CEventHandlerXml() = default;

int32_t CEventHandlerXml::ParseInXml(BSTR inXml, CommandRequest* request, int32_t* listCount) {
    // The reader writes the text into the scratch block, at most as UTF-16 with a byte
    // order mark; a block of that size (at most XML_SCRATCH_SIZE) serves every text it
    // accepts.
    const std::size_t length = plat::bstr_view(inXml).size();
    const std::size_t bytes = std::min<std::size_t>(2 + 2 * length, XML_SCRATCH_SIZE);
    HGLOBAL scratch = GlobalAlloc(GMEM_FIXED, bytes);
    int32_t status = XMLProcessor::ParseInArgs(this, inXml, request, scratch, listCount);
    if (scratch) GlobalFree(scratch);
    return status;
}

bool CEventHandlerXml::ConvertAttributeValue(CommandRequest* request, int32_t index) {
    return m_pAttribConverter &&
           m_pAttribConverter->Convert(request, index) == AttribConversion::Converted;
}

int32_t CEventHandlerXml::CopyAttributeArguments(int32_t opcode, CommandRequest* request) {
    if (!request || !m_pAttribConverter) return 1;
    switch (opcode) {
        case RSM_ATTR_GET:
        case SET_ACTION_SEQUENCE: {
            // A list of attribute numbers; a request that brought attribute entries
            // instead is refused rather than losing them.
            if (request->nItemCount <= 0 || request->pArgList) return 1;
            const std::size_t count = static_cast<std::size_t>(request->nItemCount);
            auto* list = static_cast<int16_t*>(GlobalAlloc(GMEM_ZEROINIT, count * 2));
            if (!list) return 1;
            std::memcpy(list, request->ArgData, count * 2);
            std::memset(request->ArgData, 0, count * 2);
            request->pArgList = list;
            request->wArgListCount = static_cast<uint16_t>(count);
            return 0;
        }
        case RSM_ATTR_GETNEXT: {
            if (request->nItemCount != 1 || request->pArgList) return 1;
            uint16_t first;
            std::memcpy(&first, request->ArgData, 2);
            request->wArgListCount = first;
            std::memset(request->ArgData, 0, 2);
            return 0;
        }
        case RSM_ATTR_SET:
        case RSM_ATTR_STORE:
            if (request->nItemCount <= 0) return 1;
            request->wArgListCount = static_cast<uint16_t>(request->nItemCount);
            return 0;
        default:
            return 0;
    }
}

int32_t CEventHandlerXml::GetFirmwareFileName(const char* metadataPath, char* fileName) {
    if (!fileName) return ERROR_NULL_POINTER;
    fileName[0] = '\0';
    char found[FIRMWARE_NAME_SIZE] = {};
    int32_t status = XMLProcessor::ReadMetadata(metadataPath, found);
    if (status != STATUS_SUCCESS) return status;
    // The name is joined to the archive's folder: it must not lead out of it.
    std::string clean = ZipArchiveCleanName(found);
    std::memcpy(fileName, clean.c_str(), clean.size() + 1);
    return STATUS_SUCCESS;
}
