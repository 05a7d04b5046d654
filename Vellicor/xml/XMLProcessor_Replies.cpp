// Replies to commands that a plug-in answered: attribute lists, parameters, scale
// readings, extended asset information and the two internal replies.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Device.h"
#include "XMLProcessor.h"
#include "XMLProcessorDocument.h"
#include "host_types.h"
#include "opcodes.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "status_codes.h"

namespace {

constexpr std::size_t kMaxScaleRawBytes = 19;

// The shared start of these replies: outArgs, scannerID, arg-xml, identity group.
void ReplyStart(XmlDocument& doc, const Device* d) {
    doc.Start(u"outArgs");
    ScannerId(doc, d);
    doc.Start(u"arg-xml");
    IdentityGroup(doc, d);
}

// "0x%02x " per byte (lower case, a blank after each).
std::u16string ByteList(const uint8_t* bytes, std::size_t count) {
    std::u16string out;
    out.reserve(count * 5);
    char piece[8];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(piece, sizeof piece, "0x%02x ", bytes[i]);
        out += plat::to_utf16(piece);
    }
    return out;
}

bool KnownType(char type) {
    return std::strchr("ABCDFILSWXcil", type) != nullptr && type != '\0';
}

// The value text of an attribute entry; empty when the VARIANT does not hold the type.
std::u16string ValueText(const AttributeEntry& e) {
    const VARIANT& v = e.vValue;
    auto number = [](int64_t n) { return plat::to_utf16(std::to_string(n)); };
    switch (e.cType) {
        case 'B':
        case 'X':
            return v.vt == VT_UI1 ? number(v.bVal) : u"";
        case 'C':
        case 'c':
            return v.vt == VT_I1
                       ? std::u16string(1, static_cast<char16_t>(static_cast<uint8_t>(v.cVal)))
                       : u"";
        case 'D':
            return v.vt == VT_UI4 ? number(v.ulVal) : u"";
        case 'F':
            return v.vt == VT_BOOL ? (v.boolVal ? u"True" : u"False") : u"";
        case 'I':
        case 'i':
            return v.vt == VT_I2 ? number(v.iVal) : u"";
        case 'L':
        case 'l':
            return v.vt == VT_I4 ? number(v.lVal) : u"";
        case 'W':
            return v.vt == VT_UI2 ? number(v.uiVal) : u"";
        case 'A': {
            if (!(v.vt & VT_ARRAY) || !((v.vt & VT_TYPEMASK) & 0x11) || !v.parray ||
                v.parray->cDims == 0)
                return u"";
            SAFEARRAY* array = v.parray;
            // Dimension 1 is the last bound; the other indices stay at their lower bounds.
            const ULONG count = array->rgsabound[array->cDims - 1].cElements;
            std::vector<LONG> index(array->cDims);
            for (USHORT d = 0; d < array->cDims; ++d)
                index[d] = array->rgsabound[array->cDims - 1 - d].lLbound;
            std::string bytes;
            bytes.reserve(count);
            for (ULONG i = 0; i < count; ++i) {
                void* element = nullptr;
                if (FAILED(SafeArrayPtrOfIndex(array, index.data(), &element))) break;
                bytes += static_cast<char>(*static_cast<const uint8_t*>(element));
                ++index[0];
            }
            std::u16string text =
                ByteList(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            while (!text.empty() && text.back() == u' ') text.pop_back();
            return text;
        }
        default:
            return u"";
    }
}

// A string value escaped, then cut to at most MAX_ATTRIB_VALUE_LENGTH + 1 characters;
// the cut never splits an escape or a surrogate pair, so the text stays well-formed.
std::u16string EscapedStringValue(std::u16string_view text) {
    constexpr std::size_t kLimit = MAX_ATTRIB_VALUE_LENGTH + 1;
    constexpr std::size_t kLongestEscape = 6;  // "&quot;", "&apos;"
    std::u16string value = plat::to_utf16(EscapeXmlText(plat::to_utf8(text)));
    if (value.size() <= kLimit) return value;
    std::size_t cut = kLimit;
    if (value[cut - 1] >= 0xD800 && value[cut - 1] <= 0xDBFF) --cut;
    const std::size_t amp = value.rfind(u'&', cut - 1);
    if (amp != std::u16string::npos && cut - amp < kLongestEscape && value.find(u';', amp) >= cut)
        cut = amp;
    value.resize(cut);
    return value;
}

// One attribute element; the entry's VARIANT is cleared afterwards, also when the
// entry is left out.
void AttributeElement(XmlDocument& doc, AttributeEntry& e) {
    if (e.vValue.vt != VT_NULL && KnownType(e.cType)) {
        std::u16string type(1, static_cast<char16_t>(e.cType));
        if (e.cType == 'A' && e.cElemType != 'B' && e.cElemType != '\0')
            type += static_cast<char16_t>(e.cElemType);
        std::u16string permission;
        if (e.byProperty & ATTRIB_PROPERTY_READ) permission += u'R';
        if (e.byProperty & ATTRIB_PROPERTY_WRITE) permission += u'W';
        if (e.byProperty & ATTRIB_PROPERTY_PERSIST) permission += u'P';
        doc.Start(u"attribute");
        doc.Element(u"id", static_cast<int64_t>(static_cast<uint16_t>(e.wAttribNum)));
        doc.Element(u"name", u"");
        doc.Element(u"datatype", type);
        doc.Element(u"permission", permission);
        doc.Start(u"value");
        if (e.cType == 'S') {
            std::u16string_view text;
            if (e.vValue.vt == VT_BSTR) text = plat::bstr_view(e.vValue.bstrVal);
            doc.Raw(EscapedStringValue(text));
        } else {
            doc.Text(ValueText(e));
        }
        doc.End();
        doc.End();
    }
    VariantClear(&e.vValue);
}

// The list of a reply, no longer than its block says it can be.
std::size_t ListCount(const CommandResponse& r, const void* list, std::size_t itemSize) {
    std::size_t count = r.ListCount();
    SIZE_T size = list ? GlobalSize(const_cast<void*>(list)) : 0;
    if (size > 0 && count > size / itemSize) count = size / itemSize;
    return count;
}

int32_t Attributes(XmlDocument& doc, CommandResponse& r, int32_t* opcodeSlot) {
    switch (r.nReplyCode) {
        case REPLY_ALL_ATTRIBUTE_NUMBERS: {
            if (opcodeSlot) *opcodeSlot = RSM_ATTR_GETALL;
            doc.Element(u"opcode", static_cast<int64_t>(RSM_ATTR_GETALL));
            auto* numbers = r.ListPointer<uint16_t>();
            std::size_t count = ListCount(r, numbers, sizeof(uint16_t));
            if (count == 0 || !numbers) return ERROR_XML_WRITE_FAIL;
            doc.Start(u"attrib_list");
            for (std::size_t i = 0; i < count && doc.ok(); ++i) {
                doc.Start(u"attribute");
                doc.Attribute(u"name", u"");
                doc.Text(plat::to_utf16(std::to_string(numbers[i])));
                doc.End();
            }
            doc.End();
            return STATUS_SUCCESS;
        }
        case REPLY_ATTRIBUTE_VALUES: {
            if (opcodeSlot) *opcodeSlot = RSM_ATTR_GET;
            doc.Element(u"opcode", static_cast<int64_t>(RSM_ATTR_GET));
            auto* entries = r.ListPointer<AttributeEntry>();
            std::size_t count = ListCount(r, entries, sizeof(AttributeEntry));
            if (count == 0 || !entries) return ERROR_XML_WRITE_FAIL;
            doc.Start(u"attrib_list");
            for (std::size_t i = 0; i < count; ++i) AttributeElement(doc, entries[i]);
            doc.End();
            return STATUS_SUCCESS;
        }
        case REPLY_NEXT_ATTRIBUTE: {
            if (opcodeSlot) *opcodeSlot = RSM_ATTR_GETNEXT;
            doc.Element(u"opcode", static_cast<int64_t>(RSM_ATTR_GETNEXT));
            AttributeEntry entry = r.InlineEntry();
            doc.Start(u"attrib_list");
            AttributeElement(doc, entry);
            doc.End();
            r.SetInlineEntry(entry);  // the response no longer holds what was released
            return STATUS_SUCCESS;
        }
        default:
            if (opcodeSlot) *opcodeSlot = 0;
            return ERROR_XML_WRITE_FAIL;
    }
}

void Parameters(XmlDocument& doc, const CommandResponse& r, int32_t opcode) {
    doc.Element(u"opcode", static_cast<int64_t>(opcode));
    doc.Start(u"param_list");
    const std::size_t count = std::min<std::size_t>(r.ListCount(), CommandResponse::MAX_PARAMETERS);
    for (std::size_t i = 0; i < count && doc.ok(); ++i) {
        doc.Start(u"parameter");
        doc.Element(u"param_id", static_cast<int64_t>(r.ParameterNumber(i)));
        doc.Element(u"param_value", static_cast<int64_t>(r.ParameterValue(i)));
        doc.End();
    }
    doc.End();
}

void AssetInformation(XmlDocument& doc, const CommandResponse& r, int32_t opcode) {
    const ExAssetInfo a = r.AssetInfo();
    doc.Element(u"opcode", static_cast<int64_t>(opcode));
    doc.Start(u"asset_info");
    auto field = [&](const char16_t* name, const char* text, std::size_t size, std::size_t max) {
        doc.Element(name, Widen(FixedText(text, size), max));
    };
    field(u"modelnumber", a.modelnumber, sizeof a.modelnumber, 33);
    field(u"product_rel_name", a.product_rel_name, sizeof a.product_rel_name, 33);
    field(u"combined_img_rel_name", a.combined_img_rel_name, sizeof a.combined_img_rel_name, 33);
    field(u"supported_interfaces", a.supported_interfaces, sizeof a.supported_interfaces, 33);
    field(u"DoM", a.DoM, sizeof a.DoM, 33);
    field(u"device_class", a.device_class, sizeof a.device_class, 33);
    field(u"rsm_version", a.rsm_version, sizeof a.rsm_version, 33);
    field(u"serialnumber", a.serialnumber, sizeof a.serialnumber, 255);
    field(u"config_code", a.config_code, sizeof a.config_code, 33);
    field(u"permanent_host", a.permanent_host, sizeof a.permanent_host, 33);
    doc.End();
}

void Scale(XmlDocument& doc, const CommandResponse& r, int32_t opcode) {
    doc.Element(u"opcode", static_cast<int64_t>(opcode));
    const uint8_t* R = r.ScaleBytes();
    const uint32_t form = r.ScaleForm();
    if (opcode == SCALE_READ_WEIGHT || opcode == SCALE_COMMAND_7001) {
        char weight[64];
        if (form == 1) {
            const uint32_t raw = static_cast<uint32_t>(R[2]) << 24 | R[3] << 16 | R[4] << 8 | R[5];
            std::snprintf(weight, sizeof weight, "%4.3f",
                          static_cast<double>(static_cast<float>(raw) / 1000.0f));
        } else {
            std::snprintf(weight, sizeof weight, "%d%d.%d%d%d", R[3], R[4], R[5], R[6], R[7]);
        }
        doc.ElementNarrow(u"weight", weight, sizeof weight);
        const bool english = form == 1 ? (R[1] & 1) != 0 : (R[1] & 1) == 0;
        doc.Element(u"weight_mode", english ? u"English" : u"Metric");
        if (form != 0)
            doc.Element(u"status", static_cast<int64_t>(R[0]));
        else
            doc.Element(u"weight_digits", (R[1] & 2) ? u"5" : u"4");
    }
    const std::size_t count =
        static_cast<std::size_t>(std::min<uint64_t>(r.nLength, kMaxScaleRawBytes));
    doc.Element(u"rawdata", ByteList(R, count));
}

}  // namespace

int32_t XMLProcessor::CreateOutXml_Response(HGLOBAL block, std::string& out, int32_t kind,
                                            Device* device, CommandResponse* response,
                                            int32_t* opcodeSlot) {
    if (!device || !response) return ERROR_NULL_POINTER;
    std::lock_guard lock(m_crsXmlWriter);
    XmlDocument doc(block);
    if (int32_t status = doc.Begin()) return status;
    ReplyStart(doc, device);
    doc.Start(u"response");
    const int32_t opcode = opcodeSlot ? *opcodeSlot : 0;
    int32_t status = STATUS_SUCCESS;
    switch (kind) {
        case XML_REPLY_ATTRIBUTES:
            status = Attributes(doc, *response, opcodeSlot);
            break;
        case XML_REPLY_PARAMETERS:
            Parameters(doc, *response, opcode);
            break;
        case XML_REPLY_SCALE:
            Scale(doc, *response, opcode);
            break;
        case XML_REPLY_ASSET_INFO:
            AssetInformation(doc, *response, opcode);
            break;
        default:
            break;
    }
    if (status != STATUS_SUCCESS) return status;
    doc.End();
    doc.End();
    doc.End();
    return doc.HandBack(out);
}

int32_t XMLProcessor::CreateOutXml_StringReply(HGLOBAL block, std::string& out, Device* device,
                                               const CommandResponse* response) {
    if (!device || !response) return ERROR_NULL_POINTER;
    std::lock_guard lock(m_crsXmlWriter);
    XmlDocument doc(block);
    if (int32_t status = doc.Begin()) return status;
    ReplyStart(doc, device);
    doc.ElementNarrow(u"arg-string",
                      FixedText(response->ReplyText(), CommandResponse::REPLY_TEXT_SIZE),
                      CommandResponse::REPLY_TEXT_SIZE);
    doc.End();
    doc.End();
    return doc.HandBack(out);
}

int32_t XMLProcessor::CreateOutXml_ByteReply(HGLOBAL block, std::string& out, Device* device,
                                             const CommandResponse* response) {
    if (!device || !response) return ERROR_NULL_POINTER;
    std::lock_guard lock(m_crsXmlWriter);
    XmlDocument doc(block);
    if (int32_t status = doc.Begin()) return status;
    // Never more bytes than the block holds after the reply's start.
    const std::size_t count = static_cast<std::size_t>(
        std::min<uint64_t>(response->nLength, CommandResponse::MAX_RAW_REPLY));
    ReplyStart(doc, device);
    doc.Element(u"value", ByteList(response->RawReply(), count));
    doc.End();
    doc.End();
    return doc.HandBack(out);
}
