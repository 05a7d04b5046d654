// The hub's reply builders: each provides the memory block a document is written into
// and turns the writer's result into the client's text; the command-response reply by
// opcode; the release of a command's lists; and the barcode event's text.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "Device.h"
#include "EventHandlerXml.h"
#include "EventQueue.h"
#include "Logging.h"
#include "XMLProcessorDocument.h"
#include "opcodes.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "status_codes.h"

namespace {

// Scanner-supplied text for the barcode template: escaped, without the characters XML
// cannot carry.
void AppendEscaped(std::u16string& out, std::string_view narrow) {
    out += plat::to_utf16(EscapeXmlText(narrow));
}

void AppendNumber(std::u16string& out, int64_t n) {
    char digits[24];
    int len = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(n));
    out.append(digits, digits + len);
}

}  // namespace

template <class Write>
int32_t CEventHandlerXml::WriteDocument(std::string& text, Write&& write) {
    text.clear();
    HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, XML_DOCUMENT_BLOCK_SIZE);
    const int32_t status = block ? write(block) : ERROR_XML_WRITE_FAIL;
    if (block) GlobalFree(block);
    if (status != STATUS_SUCCESS) text.clear();
    return status;
}

void CEventHandlerXml::CreateOutXml_Version(std::string& text) {
    WriteDocument(text, [&](HGLOBAL block) {
        return m_XMLProcessor.CreateOutXml_Event(block, text, XML_EVENT_VERSION, nullptr, nullptr);
    });
}

void CEventHandlerXml::CreateOutXml_LastScannerId(std::string& text) {
    text.clear();
    if (!m_pDevices) return;
    EventDetail last{};
    {
        // The counter belongs to the device registry.
        std::lock_guard lock(m_pDevices->DeviceListLock());
        last.nCode = m_pDevices->LastScannerId();
    }
    WriteDocument(text, [&](HGLOBAL block) {
        return m_XMLProcessor.CreateOutXml_Event(block, text, XML_EVENT_LAST_SCANNER_ID, nullptr,
                                                 &last);
    });
}

void CEventHandlerXml::CreateOutXml_ScannerType(std::string& text, IXmlClient*, Device* device) {
    WriteDocument(text, [&](HGLOBAL block) {
        return m_XMLProcessor.CreateOutXml_ScannerType(block, text, device);
    });
}

void CEventHandlerXml::CreateOutXml_CascadedDeviceCount(std::string& text, IXmlClient*,
                                                        Device* device) {
    WriteDocument(text, [&](HGLOBAL block) {
        return m_XMLProcessor.CreateOutXml_CascadedDeviceCount(block, text, device);
    });
}

void CEventHandlerXml::CreateOutXml_DeviceTopology(std::string& text, IXmlClient* client) {
    WriteDocument(text, [&](HGLOBAL block) {
        return m_XMLProcessor.CreateOutXml_DeviceTopology(block, text, client, m_pDevices);
    });
}

void CEventHandlerXml::CreateOutXml_DeviceTopologyEx(std::string& text, IXmlClient* client,
                                                     int32_t id) {
    WriteDocument(text, [&](HGLOBAL block) {
        return m_XMLProcessor.CreateOutXml_GetDeviceTopology(block, text, id, client, m_pDevices);
    });
}

void CEventHandlerXml::CreateOutXml_SerialScannerList(std::string& text,
                                                      const ScannerListEntry* entries,
                                                      int32_t count) {
    WriteDocument(text, [&](HGLOBAL block) {
        return m_XMLProcessor.CreateOutXml_SerialScannerList(block, text, entries, count);
    });
}

void CEventHandlerXml::CreateOutXml_BTScannerList(std::string& text,
                                                  const ScannerListEntry* entries, int32_t count) {
    WriteDocument(text, [&](HGLOBAL block) {
        return m_XMLProcessor.CreateOutXml_BTScannerList(block, text, entries, count);
    });
}

int32_t CEventHandlerXml::CreateOutXml_GetScanners(std::string& text, int32_t* ids, int16_t* count,
                                                   IXmlClient* client) {
    if (!ids) return 1;
    const int32_t status = WriteDocument(text, [&](HGLOBAL block) {
        return m_XMLProcessor.CreateOutXml_GetScanners(block, text, ids, count, client, m_pDevices);
    });
    return status == STATUS_SUCCESS ? 0 : 1;
}

bool CEventHandlerXml::CreateOutXml_CommandResponse(int32_t opcode, Device* device,
                                                    CommandResponse* response, std::string& text) {
    text.clear();
    if (!response || response->nLength == 0) return false;
    int32_t slot = opcode;
    int32_t status;
    if (opcode == RSM_ATTR_GETALL || opcode == RSM_ATTR_GET || opcode == RSM_ATTR_GETNEXT) {
        status = WriteDocument(text, [&](HGLOBAL block) {
            return m_XMLProcessor.CreateOutXml_Response(block, text, XML_REPLY_ATTRIBUTES, device,
                                                        response, nullptr);
        });
    } else if (opcode == DEVICE_GET_PARAMETERS || opcode == GET_EX_ASSET_INFO ||
               (opcode >= SCALE_COMMAND_FIRST && opcode <= SCALE_COMMAND_LAST)) {
        const int32_t kind = opcode == DEVICE_GET_PARAMETERS ? XML_REPLY_PARAMETERS
                             : opcode == GET_EX_ASSET_INFO   ? XML_REPLY_ASSET_INFO
                                                             : XML_REPLY_SCALE;
        status = WriteDocument(text, [&](HGLOBAL block) {
            return m_XMLProcessor.CreateOutXml_Response(block, text, kind, device, response, &slot);
        });
    } else if (opcode == MERAK_INTERNAL_FEATURE_TEXT) {
        status = WriteDocument(text, [&](HGLOBAL block) {
            return m_XMLProcessor.CreateOutXml_StringReply(block, text, device, response);
        });
    } else if (opcode == MERAK_INTERNAL_RAW_PACKET) {
        status = WriteDocument(text, [&](HGLOBAL block) {
            return m_XMLProcessor.CreateOutXml_ByteReply(block, text, device, response);
        });
    } else {
        return false;
    }
    return status == STATUS_SUCCESS;
}

void CEventHandlerXml::CreateOutXml_EventDocument(std::string& text, int32_t kind, Device* device,
                                                  const EventDetail* detail) {
    WriteDocument(text, [&](HGLOBAL block) {
        return m_XMLProcessor.CreateOutXml_Event(block, text, kind, device, detail);
    });
}

void CEventHandlerXml::CreateOutXml_PnPDocument(std::string& text, int32_t grouping, int32_t status,
                                                Device* device, Device* second) {
    WriteDocument(text, [&](HGLOBAL block) {
        return m_XMLProcessor.CreateOutXml_PnP(block, text, grouping, status, device, second);
    });
}

void CEventHandlerXml::CreateOutXml_PnPPathDocument(std::string& text, Device* const* ancestors,
                                                    int32_t ancestorCount, int32_t status,
                                                    Device* device) {
    WriteDocument(text, [&](HGLOBAL block) {
        return m_XMLProcessor.CreateOutXml_PnPPath(block, text, ancestors, ancestorCount, status,
                                                   device);
    });
}

void CEventHandlerXml::CreateOutXml_CommandResponseEvent(std::string& text, Device* device,
                                                         CommandResponse* response) {
    text.clear();
    if (!response || response->nLength == 0) return;
    int32_t opcode = 0;
    WriteDocument(text, [&](HGLOBAL block) {
        return m_XMLProcessor.CreateOutXml_Response(block, text, XML_REPLY_ATTRIBUTES, device,
                                                    response, &opcode);
    });
}

void CEventHandlerXml::FreeGlobalBuffers(int32_t opcode, CommandResponse* response,
                                         CommandRequest* request) {
    if (response) ReleaseResponseLists(opcode, *response);
    if (!request || !request->pArgList) return;
    auto* entries = request->ArgEntries();
    // The values of the entries the request read, also of those it never counted
    // (a request refused while it was read).
    auto clearTable = [&](std::size_t from) {
        const std::size_t count = std::min<std::size_t>(
            GlobalSize(request->pArgList) / sizeof(AttributeEntry), MAX_ATTRIBUTE_ITEMS);
        for (std::size_t i = from; i < count; ++i) VariantClear(&entries[i].vValue);
    };
    switch (opcode) {
        case RSM_ATTR_GET:
        case RSM_ATTR_GETNEXT:
        case SET_ACTION_SEQUENCE:
            // A list of attribute numbers, unless the request brought attribute entries
            // instead (it was refused then).
            if (IsAttributeEntryTable(request->pArgList)) clearTable(0);
            break;
        case DEVICE_SET_PARAMETERS:
        case DEVICE_SET_PARAMETER_PERSISTANCE:
        case RSM_ATTR_SET:
        case RSM_ATTR_STORE:
        case UPDATE_DECODE_TONE: {
            const std::size_t logged = std::min<std::size_t>(
                std::min<std::size_t>(request->wArgListCount, MAX_ATTRIBUTE_ITEMS),
                GlobalSize(request->pArgList) / sizeof(AttributeEntry));
            for (std::size_t i = 0; i < logged; ++i) {
                AttributeEntry& e = entries[i];
                if (SUCCEEDED(VariantClear(&e.vValue)))
                    VX_LOG_DEBUG(
                        "The variant clear is SUCCESS on opcode = {} for attribute id = {}", opcode,
                        e.wAttribNum);
                else
                    VX_LOG_ERROR(
                        "The variant clear is FAILED on opcode = {}  for attribute id = {} ",
                        opcode, e.wAttribNum);
            }
            clearTable(logged);
            break;
        }
        default:
            return;
    }
    GlobalFree(request->pArgList);
    request->pArgList = nullptr;
}

void CEventHandlerXml::GetVersionString(std::string& text, const char* path) {
    text = XMLProcessor::GetVersionText(path);
}

void CEventHandlerXml::CreateOutXml_BarcodeEvent(const DecodeDataRecord* record, IXmlClient* client,
                                                 Device* device, std::u16string& text) {
    PendingBarcodeLabel label;
    WriteBarcodeDocument(record, device, text, &label);
    if (record) FormatBarcodeLabel(client, label, text);
}

void CEventHandlerXml::WriteBarcodeDocument(const DecodeDataRecord* record, Device* device,
                                            std::u16string& text, PendingBarcodeLabel* label) {
    text.clear();
    if (!record) return;
    // Lengths never run past the record's arrays.
    const std::size_t rawLength = std::min<std::size_t>(record->nRawLength, DECODE_DATA_SIZE);
    const std::size_t dataLength = std::min<std::size_t>(record->nDataLength, DECODE_DATA_SIZE);
    text.reserve(320 + (rawLength + dataLength) * 5);

    text += u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<outArgs>\r\n\t<scannerID>";
    AppendNumber(text, device ? device->m_wScannerID : 0);
    text += u"</scannerID>\r\n\t<arg-xml>\r\n\t\t<scandata>\r\n\t\t\t<modelnumber>";
    if (device) AppendEscaped(text, FixedText(device->m_szModelNumber, MODEL_NUMBER_SIZE));
    text += u"</modelnumber>\r\n\t\t\t<serialnumber>";
    if (device) AppendEscaped(text, FixedText(device->m_szSerialNumber, SERIAL_NUMBER_SIZE));
    text += u"</serialnumber>\r\n\t\t\t<GUID>";
    if (device) AppendEscaped(text, FixedText(device->m_szGUID, GUID_STRING_SIZE));
    text += u"</GUID>\r\n\t\t\t<datatype>";
    AppendNumber(text, record->wCodeType);
    text += u"</datatype>\r\n\t\t\t<datalabel>";
    const std::size_t labelAt = text.size();
    text += m_HexText.Format(record->Data, dataLength);
    if (label) {
        label->data.assign(record->Data, record->Data + dataLength);
        label->codeType = record->wCodeType;
        label->protocol = device ? device->m_nScannerType : 0;
        label->at = labelAt;
        label->length = text.size() - labelAt;
    }
    text += u"</datalabel>\r\n\t\t\t<rawdata>";
    text += m_HexText.Format(record->RawData, rawLength);
    text += u"</rawdata>\r\n\t\t</scandata>\r\n\t</arg-xml>\r\n</outArgs>\r\n";
}

void CEventHandlerXml::FormatBarcodeLabel(IXmlClient* client, const PendingBarcodeLabel& label,
                                          std::u16string& text) {
    const GUID* script = client ? client->GetFormattingGuid() : nullptr;
    IFormattingEngine* formatter = m_pFormatting;
    if (!script || !formatter || !formatter->IsRegistered(script)) return;
    if (label.at > text.size() || label.length > text.size() - label.at) return;
    std::vector<uint8_t> buffer(FORMAT_BUFFER_SIZE);
    const std::size_t length = std::min(label.data.size(), buffer.size());
    std::memcpy(buffer.data(), label.data.data(), length);
    const FormatResult result = formatter->Execute(
        script, buffer.data(), static_cast<int32_t>(length), static_cast<int32_t>(buffer.size()),
        label.codeType, label.protocol, client->FormattingOwner());
    if (result.status == FORMAT_STATUS_NOT_RUN) {
        VX_LOG_ERROR(
            "{} Client's formatting script did not run in time; its barcode goes out "
            "unformatted",
            fmt::ptr(client));
        return;
    }
    // Only a formatted result that fits the buffer is used.
    HexTextBuffer hex;
    std::u16string_view formatted;
    if (result.status == FORMAT_STATUS_DONE && result.length >= 0 &&
        static_cast<std::size_t>(result.length) <= buffer.size())
        formatted = hex.Format(buffer.data(), static_cast<std::size_t>(result.length));
    text.replace(label.at, label.length, formatted);
}
