// The raisers of the hub's event kinds: each checks the record that came with the plug-in's
// message, finds the scanner, chooses the clients and puts the event into each client's
// ring, whose own event thread fires it: no sink call is made on the hub's threads, so a
// client that is slow or hung holds up only itself. A block that belongs to the service is
// freed on every path.
//
// Most deliveries run under m_crsDeviceList and m_crsClientList, so a listed client can
// not go away meanwhile. Those that carry data (image, video, command response, firmware,
// ISO/IEC 15434) take the clients with a reference each (CClientRefs) under the
// client-list lock and fill their rings after the hub's locks; the references are
// declared before the locks so that they are released after them.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "Device.h"
#include "EventHandler.h"
#include "Logging.h"
#include "Vellicor.h"
#include "decode_data.h"
#include "image_records.h"
#include "notification.h"
#include "parameter_barcode.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/trace.h"
#include "window_messages.h"

// ---- The dispatcher ------------------------------------------------------------------------

// Each kind's thread hands its queued events here; each goes to its kind's raiser.
void CEventRaisers::Raise(CEventHandler* hub, uint16_t kind, const EventQueueNode& node) {
    switch (kind) {
        case POS_EVT_PNP:
            hub->RaisePNPEvent(node.nMessage, node.pBlock, node.hDevice, node.nParam1,
                               node.nParam2);
            break;
        case POS_EVT_RMD:
            hub->RaiseScanRMDEvent(node.nMessage, node.pBlock, node.hDevice);
            break;
        case POS_EVT_VDO:
            hub->RaiseVideoEvent(node.nMessage, node.pBlock, node.hDevice, node.nParam1);
            break;
        case POS_EVT_IMG:
            hub->RaiseImageEvent(node.nMessage, node.pBlock, node.hDevice, node.nParam1,
                                 node.nParam2);
            break;
        case POS_EVT_BAR:
            hub->RaiseBarcodeEvent(node.nMessage, node.pBlock, node.hDevice);
            break;
        case POS_EVT_CMD:
            hub->RaiseCommandResponseEvent(node.nMessage, node.pBlock, node.hDevice);
            break;
        case POS_EVT_NOTIFICATION:
            hub->RaiseNotificationEvent(node.nMessage, node.pBlock, node.hDevice);
            break;
        case POS_EVT_ISO15434:
            hub->RaiseISO15434Event(node.nMessage, node.pBlock, node.hDevice, node.nParam1,
                                    node.nParam2);
            break;
        case POS_EVT_PROG_BAR:
            hub->RaiseProgramingBarcodeEvent(node.nMessage, node.pBlock, node.hDevice);
            break;
        default:
            ReleaseEventBlock(node.nMessage, node.pBlock);
            break;
    }
}

namespace {

void FreeBlock(void* block, const char* failureLine) {
    if (block != nullptr && GlobalFree(block) != nullptr) VX_LOG_ERROR(fmt::runtime(failureLine));
}

// The service's block of a message, freed when the raiser leaves, whichever way.
class CPostedBlock {
public:
    CPostedBlock(int32_t message, void* block) : m_nMessage(message), m_pBlock(block) {}
    ~CPostedBlock() { ReleaseEventBlock(m_nMessage, m_pBlock); }
    CPostedBlock(const CPostedBlock&) = delete;
    CPostedBlock& operator=(const CPostedBlock&) = delete;

private:
    int32_t m_nMessage;
    void* m_pBlock;
};

// A BSTR of a narrow (UTF-8) document.
BSTR TextOf(const std::string& document) {
    return plat::alloc_bstr(plat::to_utf16(document));
}

// A VARIANT holding a SAFEARRAY of length bytes copied from data (none when data is
// null); VT_EMPTY when the array can not be made.
VARIANT BytesOf(const uint8_t* data, int32_t length) {
    VARIANT v;
    VariantInit(&v);
    if (length < 0) length = 0;
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(length));
    if (array == nullptr) return v;
    if (data != nullptr && length > 0) {
        void* bytes = nullptr;
        if (SUCCEEDED(SafeArrayAccessData(array, &bytes))) {
            std::memcpy(bytes, data, static_cast<std::size_t>(length));
            SafeArrayUnaccessData(array);
        }
    }
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = array;
    return v;
}

// The image record of a posted block with delivered data; null when the block is
// missing, smaller than a record or its status says otherwise.
const ImageDataRecord* ValidImageRecord(void* block) {
    if (block == nullptr || GlobalSize(block) < sizeof(ImageDataRecord)) return nullptr;
    const auto* record = static_cast<const ImageDataRecord*>(block);
    return record->nStatus == IMAGE_STATUS_VALID ? record : nullptr;
}

// The length data bytes of a posted image record, read only within its block: false
// (with a log line) when they lie outside it.
bool RecordBytes(void* block, const ImageDataRecord& record, int32_t length, VARIANT& payload,
                 const char* what) {
    const uint8_t* data = PostedRecordData(block, record.pData, static_cast<std::size_t>(length));
    if (length > 0 && data == nullptr) {
        VX_LOG_ERROR("The data of the {} ({} bytes) lie outside its record; it is dropped", what,
                     length);
        return false;
    }
    payload = BytesOf(data, length);
    return true;
}

bool IsFirmwareStopStatus(int32_t status) {
    switch (status) {
        case 500:
        case 501:
        case 502:
        case 505:
        case 506:
        case 510:
        case 511:
        case 512:
            return true;
        default:
            return false;
    }
}

// The notification type of a scanner's event code; 0 for a code that is not passed on.
int32_t NotificationType(uint8_t code) {
    switch (code) {
        case DECODE_MODE:
            return 1;
        case IMAGE_MODE:
            return 2;
        case VIDEO_MODE:
            return 3;
        case POWER_UP:
            return 4;
        case DECODE_EVENT:
            return 5;
        case PARAM_DEFAULTS:
            return 6;
        case PARAM_ENTRY_ERR:
            return 7;
        case PARAM_NUM_EXPECTED:
            return 8;
        case PARAM_STORED:
            return 9;
        case AIM_LASER_POWER_LIMIT:
            return 10;
        case INTERNAL_TERMAL_LIMIT:
            return 11;
        case INTERNAL_I2C_ERROR:
            return 12;
        case static_cast<uint8_t>(SCANNER_EVT_SCAN_ENABLED):
            return 13;
        case static_cast<uint8_t>(SCANNER_EVT_SCAN_DISABLED):
            return 14;
        case static_cast<uint8_t>(SCANNER_EVT_NON_DECODE):
            return 1001;
        default:
            return 0;
    }
}

CClientEventData* NewRingEvent(CVellicor* client, const std::string& document, uint16_t type,
                               int16_t kind) {
    auto* event = new CClientEventData();
    event->pClient = client;
    event->bstrXml = TextOf(document);
    event->wEventType = type;
    event->sKind = kind;
    return event;
}

// An event that carries data, into the client's ring: its document, type, size, format and
// a copy of the payload (none: VT_EMPTY).
void PushDataEvent(CVellicor* client, const std::string& document, int16_t kind, int32_t type,
                   int32_t size = 0, uint16_t format = 0, const VARIANT* payload = nullptr) {
    CClientEventData* event = NewRingEvent(client, document, static_cast<uint16_t>(type), kind);
    event->nSize = size;
    event->wFormat = format;
    if (payload != nullptr) VariantCopy(&event->vData, payload);
    if (!client->PushEvent(event))
        VX_LOG_ERROR("{} Clients circular buffer has no space", fmt::ptr(client));
}

}  // namespace

// ---- Barcode ------------------------------------------------------------------------------

void CEventHandler::RaiseBarcodeEvent(int32_t, void* block, uint64_t hDevice) {
    VX_LOG_INFO("Started sending a Barcode event to clients");
    try {
        auto* record = static_cast<DecodeDataRecord*>(block);
        if (record == nullptr || record->nStatus != DECODE_STATUS_VALID ||
            record->nDataLength > DECODE_DATA_SIZE || record->nRawLength > DECODE_DATA_SIZE) {
            VX_LOG_ERROR("RaiseBarcodeEvent : Scan data is null or buffer size not good");
            FreeBlock(block, "RaiseBarcodeEvent : GlobalFree : FAILED");
            return;
        }
        const uint64_t traced =
            plat::trace::on() ? plat::trace::hash(record->RawData, record->nRawLength) : 0;
        plat::trace::mark(plat::trace::Point::bar_thread, traced);
        {
            std::unique_lock devices(m_crsDeviceList);
            std::lock_guard clients(m_crsClientList);
            Device* device = GetDevice(hDevice, &record->Identity);
            if (device != nullptr) {
                CVellicor* chosen[MAX_CLIENTS_FILTERED];
                const int32_t count = FilterClientsByTypeEx(EVENTMASK_BARCODE, device, chosen);
                // One unformatted document for all; a client's script formats its copy on
                // the client's own event thread, so that no script holds this thread, the
                // hub's locks or another client.
                std::u16string text;
                PendingBarcodeLabel label;
                if (count > 0) WriteBarcodeDocument(record, device, text, &label);
                // One text shared by the clients' events; each client's thread makes the
                // BSTR its sink call takes.
                const auto shared =
                    count > 0 ? std::make_shared<const std::u16string>(std::move(text)) : nullptr;
                // The scanner's record is not read past its document: the window's lookup
                // of the next barcode's scanner need not wait for the clients' rings. The
                // chosen clients stay valid under the client-list lock.
                devices.unlock();
                for (int32_t i = 0; i < count; ++i) {
                    CVellicor* client = chosen[i];
                    auto* event = new CClientEventData();
                    event->pClient = client;
                    event->pText = shared;
                    event->wEventType = 1;
                    event->sKind = POS_EVT_BAR;
                    if (client->GetFormattingGuid() != nullptr)
                        event->pLabel = std::make_unique<PendingBarcodeLabel>(label);
                    VX_LOG_ERROR("Add BARCODE event to {} clients Circular Buffer",
                                 fmt::ptr(client));
                    const int64_t pushed = plat::trace::on() ? plat::trace::now_ns() : 0;
                    const auto key = reinterpret_cast<uintptr_t>(event);
                    if (client->PushEvent(event)) {
                        plat::trace::mark_at(plat::trace::Point::ring_push, key, traced, pushed);
                        VX_LOG_INFO(
                            "BARCODE event successfully added into {} clients Circular "
                            "Buffer",
                            fmt::ptr(client));
                    } else {
                        VX_LOG_ERROR("{} Clients circular buffer has no space", fmt::ptr(client));
                    }
                }
            } else {
                VX_LOG_ERROR(
                    "RaiseBarcodeEvent : a barcode of {} bytes from device handle {:#x} (S/N = "
                    "{}) names no listed scanner; it is dropped",
                    record->nDataLength, hDevice,
                    std::string_view(record->Identity.SerialNumber,
                                     strnlen(record->Identity.SerialNumber,
                                             sizeof record->Identity.SerialNumber)));
            }
        }
        FreeBlock(block, "RaiseBarcodeEvent : GlobalFree : FAILED");
    } catch (...) {
        VX_LOG_ERROR("Exception occured while sending Barcode event");
    }
}

// ---- Command response -------------------------------------------------------------------

void CEventHandler::RaiseCommandResponseEvent(int32_t message, void* block, uint64_t hDevice) {
    VX_LOG_INFO("Started sending a Command Response event to clients");
    if (message != static_cast<int32_t>(WM_RSM)) {
        ReleaseEventBlock(message, block);  // capabilities produce no event
        return;
    }
    if (block == nullptr) return;
    try {
        auto* response = static_cast<CommandResponse*>(block);
        CClientRefs refs;
        std::string document;
        {
            std::lock_guard devices(m_crsDeviceList);
            Device* device = GetDevice(hDevice, &response->Identity);
            if (device != nullptr) {
                CVellicor* chosen[MAX_CLIENTS_FILTERED];
                const int32_t count = FilterClientsByTypeEx(EVENTMASK_OTHER, device, chosen);
                {
                    std::lock_guard clients(m_crsClientList);
                    refs.Take(chosen, count);
                }
                if (!refs.empty()) CreateOutXml_CommandResponseEvent(document, device, response);
            }
        }
        if (!document.empty()) {
            VX_LOG_INFO("Sending COMMAND RESPONSE event to registered clients");
            for (CVellicor* client : refs.Clients()) {
                if (client->IsClosed()) continue;
                PushDataEvent(client, document, POS_EVT_CMD, 0);
            }
        }
        ReleaseEventBlock(message, block);
    } catch (...) {
        VX_LOG_ERROR("Exception occured while sending Command Response event");
    }
}

// ---- Image and ISO/IEC 15434 data ----------------------------------------------------------

// What an image or ISO/IEC 15434 raiser fires: the clients taken, their document and the
// record's data, made under the device-list lock and fired after it.
struct CEventHandler::RecordEvent {
    const char* what;  // "image event", "ISO/IEC 15434 event"
    // Of scanner data (ISO/IEC 15434): the raiser and what it calls the record, for the line
    // of a record whose scanner is not listed; null for an image.
    const char* raiser = nullptr;
    const char* record = nullptr;
    bool withChannel;  // the record's channel goes into the event's detail
    bool withData;     // the record carries its data (else length zero bytes go)
    int32_t length;    // of the data
    CClientRefs refs;
    std::string document;
    VARIANT payload{};  // empty until the record's data is taken
    uint16_t format = 0;

    RecordEvent(const char* what, bool withChannel, bool withData, int32_t length)
        : what(what), withChannel(withChannel), withData(withData), length(length) {}
    ~RecordEvent() { VariantClear(&payload); }
    RecordEvent(const RecordEvent&) = delete;
    RecordEvent& operator=(const RecordEvent&) = delete;
};

bool CEventHandler::PrepareRecordEvent(RecordEvent& event, int32_t message, void* block,
                                       uint64_t hDevice, int32_t param1, int32_t param2) {
    const ImageDataRecord* record = ValidImageRecord(block);
    if (record == nullptr) {
        VX_LOG_ERROR("Buffer size is not good or NULL {}", event.what);
        return false;
    }
    std::lock_guard devices(m_crsDeviceList);
    Device* device = GetDevice(hDevice, &record->Identity);
    if (device == nullptr) {
        VX_LOG_ERROR("Cannot find the device that {} received", event.what);
        if (event.raiser != nullptr)
            VX_LOG_ERROR(
                "{} : {} of {} bytes from device handle {:#x} (S/N = {}) names no listed "
                "scanner; it is dropped",
                event.raiser, event.record, event.length, hDevice,
                std::string_view(
                    record->Identity.SerialNumber,
                    strnlen(record->Identity.SerialNumber, sizeof record->Identity.SerialNumber)));
        return false;
    }
    CVellicor* chosen[MAX_CLIENTS_FILTERED];
    const int32_t count = FilterClientsByTypeEx(EVENTMASK_IMAGE, device, chosen);
    {
        std::lock_guard clients(m_crsClientList);
        event.refs.Take(chosen, count);
    }
    if (event.refs.empty()) return false;
    m_EventDetail = {message, param1, param2, event.withChannel ? record->byChannel : uint8_t{0}};
    CreateOutXml_EventDocument(event.document, XML_EVENT_IMAGE, device, &m_EventDetail);
    if (event.document.empty()) {
        VX_LOG_ERROR("Failed to create the XML for {}", event.what);
        return false;
    }
    event.format = record->wFormat;
    if (!event.withData) {
        event.payload = BytesOf(nullptr, event.length);
        return true;
    }
    return RecordBytes(block, *record, event.length, event.payload, event.what);
}

void CEventHandler::RaiseImageEvent(int32_t message, void* block, uint64_t hDevice, int32_t param1,
                                    int32_t param2) {
    VX_LOG_INFO("Started sending a Image event to clients");
    const CPostedBlock owned(message, block);
    try {
        const bool transfer = message == static_cast<int32_t>(WM_XFERSTATUS);
        RecordEvent event("image event", false, true, transfer ? 0 : std::max(param1, 0));
        if (!PrepareRecordEvent(event, message, block, hDevice, param1, param2)) return;
        VX_LOG_INFO("Sending IMAGE event to registered clients");
        for (CVellicor* client : event.refs.Clients()) {
            if (client->IsClosed()) continue;
            PushDataEvent(client, event.document, POS_EVT_IMG, transfer ? 2 : 1, event.length,
                          event.format, &event.payload);
        }
    } catch (...) {
        VX_LOG_ERROR("Exception occured while sending Image event");
    }
}

void CEventHandler::RaiseISO15434Event(int32_t message, void* block, uint64_t hDevice,
                                       int32_t param1, int32_t param2) {
    VX_LOG_INFO("Started sending a Image ISO/IEC 15434 event to clients");
    const CPostedBlock owned(message, block);
    try {
        const bool data = message == static_cast<int32_t>(WM_ISO15434);
        RecordEvent event("ISO/IEC 15434 event", true, data, std::max(param1, 0));
        event.raiser = "RaiseISO15434Event";
        event.record = "an ISO/IEC 15434 record";
        if (!PrepareRecordEvent(event, message, block, hDevice, param1, param2)) return;
        VX_LOG_INFO("Sending BinaryDataEvent event to registered clients");
        for (CVellicor* client : event.refs.Clients()) {
            if (client->IsClosed()) continue;
            PushDataEvent(client, event.document, POS_EVT_ISO15434, 1, event.length, event.format,
                          &event.payload);
        }
    } catch (...) {
        VX_LOG_ERROR("Exception occured while sending ISO/IEC 15434 event");
    }
}

// ---- Video (queued) --------------------------------------------------------------------------

void CEventHandler::RaiseVideoEvent(int32_t message, void* block, uint64_t hDevice,
                                    int32_t param1) {
    VX_LOG_INFO("Started sending a Video event to clients");
    const CPostedBlock owned(message, block);
    try {
        const ImageDataRecord* record = ValidImageRecord(block);
        if (record == nullptr) return;
        CClientRefs refs;
        std::string document;
        VARIANT payload;
        VariantInit(&payload);
        const int32_t length = std::max(param1, 0);
        {
            std::lock_guard devices(m_crsDeviceList);
            CVellicor* chosen[MAX_CLIENTS_FILTERED];
            const int32_t count = FilterClientsByType(EVENTMASK_VIDEO, chosen);
            {
                std::lock_guard clients(m_crsClientList);
                refs.Take(chosen, count);
            }
            if (refs.empty()) return;
            Device* device = GetDevice(hDevice, &record->Identity);
            if (device == nullptr) return;
            CreateOutXml_EventDocument(document, XML_EVENT_VIDEO, device, nullptr);
            if (document.empty()) return;
            if (!RecordBytes(block, *record, length, payload, "video event")) return;
        }
        VX_LOG_INFO("Sending VIDEO event to registered clients");
        for (CVellicor* client : refs.Clients()) {
            if (client->IsClosed()) continue;
            PushDataEvent(client, document, POS_EVT_VDO, 1, length, 0, &payload);
        }
        VariantClear(&payload);
    } catch (...) {
        VX_LOG_ERROR("Exception occured while sending Video event");
    }
}

// ---- Notification ------------------------------------------------------------------------------

void CEventHandler::RaiseNotificationEvent(int32_t, void* block, uint64_t hDevice) {
    VX_LOG_INFO("Started sending a Notification event to clients");
    if (block == nullptr) return;
    try {
        auto* record = static_cast<NotificationRecord*>(block);
        const auto code = static_cast<uint8_t>(record->wEventCode & 0xFF);
        {
            std::lock_guard devices(m_crsDeviceList);
            std::lock_guard clients(m_crsClientList);
            Device* device = GetDevice(hDevice, &record->Identity);
            const int32_t type = NotificationType(code);
            if (device != nullptr && type == 0)
                VX_LOG_ERROR("Unwanted notification received notification type = {}", code);
            if (device != nullptr && type != 0) {
                if (code == VIDEO_MODE) RetargetVideoClients(device, hDevice);
                CVellicor* chosen[MAX_CLIENTS_FILTERED];
                const int32_t count = FilterClientsByTypeEx(EVENTMASK_OTHER, device, chosen);
                std::string document;
                if (count > 0)
                    CreateOutXml_EventDocument(document, XML_EVENT_NOTIFICATION, device, nullptr);
                if (!document.empty()) {
                    VX_LOG_INFO("Sending NOTIFICATION event to registered clients");
                    for (int32_t i = 0; i < count; ++i) {
                        if (chosen[i]->IsClosed()) continue;
                        chosen[i]->PushEvent(NewRingEvent(chosen[i], document,
                                                          static_cast<uint16_t>(type),
                                                          POS_EVT_NOTIFICATION));
                    }
                }
            }
        }
        FreeBlock(block, "RaiseNotificationEvent : GlobalFree : FAILED");
    } catch (...) {
        VX_LOG_ERROR("Exception occured while sending Notification event");
    }
}

// ---- Plug and play
// -------------------------------------------------------------------------------

void CEventHandler::RaisePNPEvent(int32_t message, void* block, uint64_t hDevice, int32_t,
                                  int32_t param2) {
    VX_LOG_INFO("Started sending a PNP event to clients");
    if (block == nullptr) return;
    if (hDevice == 0) {
        ReleaseEventBlock(message, block);
        return;
    }
    try {
        auto* info = static_cast<PnPDeviceInfo*>(block);
        if (param2 == SCANNER_DETTACHED)
            DetachDevice(info, hDevice);
        else if (param2 == SCANNER_ATTACHED)
            AttachDevice(info, hDevice);
        else
            ReleaseEventBlock(message, block);
    } catch (...) {
        VX_LOG_ERROR(" Error occured while sending a PNP event to clients");
    }
}

void CEventHandler::SendPnPEvent(int16_t eventType, std::string document, std::string hostType,
                                 uint8_t noManagementData, uint8_t firmwareFlag,
                                 std::string firmwareDocument) {
    CClientRefs firmwareClients;
    {
        std::lock_guard devices(m_crsDeviceList);
        std::lock_guard clients(m_crsClientList);
        CVellicor* chosen[MAX_CLIENTS_FILTERED];
        const int32_t count = FilterClientsByType(EVENTMASK_PNP, chosen);
        VX_LOG_INFO(eventType == SCANNER_ATTACHED
                        ? "Sending SCANNER_ATTACHED event to registered clients"
                        : "Sending SCANNER_DETTACHED event to registered clients");
        if (count > 0) {
            VX_LOG_DEBUG(
                "================= There are {} clients registered for PNP events "
                "======================",
                count);
            for (int32_t i = 0; i < count; ++i) {
                CVellicor* client = chosen[i];
                if (client->IsClosed() ||
                    client->IsScannerTypeExcluded(hostType, noManagementData) != 0)
                    continue;
                VX_LOG_DEBUG(
                    "================= Adding PNP event to client {} event queue "
                    "======================",
                    fmt::ptr(client));
                client->PushEvent(
                    NewRingEvent(client, document, static_cast<uint16_t>(eventType), POS_EVT_PNP));
            }
        }
        if (firmwareFlag != 0) {
            VX_LOG_INFO(
                "================= Firmware upgrade in progress when PNP event avaialable "
                "======================");
            const int32_t n = FilterClientsByType(EVENTMASK_RMD, chosen);
            firmwareClients.Take(chosen, n);
        }
    }
    for (CVellicor* client : firmwareClients.Clients()) {
        if (client->IsClosed()) continue;
        PushDataEvent(client, firmwareDocument, POS_EVT_RMD, SCANNER_UF_DL_ERROR);
    }
}

// ---- Parameter barcode -----------------------------------------------------------------------

void CEventHandler::RaiseProgramingBarcodeEvent(int32_t message, void* block, uint64_t) {
    VX_LOG_INFO(
        "RaiseProgramingBarcodeEvent:: Started sending a RaiseProgramingBarcodeEvent to clients");
    try {
        auto* record = static_cast<ParameterBarcodeData*>(block);
        if (record != nullptr) {
            std::lock_guard devices(m_crsDeviceList);
            std::lock_guard clients(m_crsClientList);
            CVellicor* chosen[MAX_CLIENTS_FILTERED];
            const int32_t count = FilterClientsByType(EVENTMASK_OTHER, chosen);
            VX_LOG_INFO(
                "RaiseProgramingBarcodeEvent:: We got {} clients interested in Other events",
                count);
            // The length is the plug-in's: it must stay within the record's data.
            const int32_t length = record->nDataLength;
            const bool sane = length >= 0 &&
                              static_cast<std::size_t>(length) <= PARAMETER_BARCODE_DATA_SIZE &&
                              GlobalSize(block) >= offsetof(ParameterBarcodeData, Data) +
                                                       static_cast<std::size_t>(length);
            if (count > 0 && !sane)
                VX_LOG_ERROR("RaiseProgramingBarcodeEvent:: data length {} does not fit the record",
                             length);
            if (count > 0 && sane) {
                VARIANT payload = BytesOf(
                    message == static_cast<int32_t>(WM_VX_BT_PAIRING) ? record->Data : nullptr,
                    length);
                for (int32_t i = 0; i < count; ++i) {
                    CVellicor* client = chosen[i];
                    if (client->IsClosed()) continue;
                    CClientEventData* event =
                        NewRingEvent(client, std::string(), record->RecordType(), POS_EVT_PROG_BAR);
                    VariantCopy(&event->vData, &payload);
                    event->wFormat = 3;
                    event->nSize = length;
                    client->PushEvent(event);
                    VX_LOG_INFO(
                        "RaiseProgramingBarcodeEvent:: pParameterBarcodeData enqueued into {}'s "
                        "event queue ",
                        fmt::ptr(client));
                }
                VariantClear(&payload);
            }
        }
    } catch (...) {
        VX_LOG_ERROR("Exception occurred while sending RaiseProgramingBarcodeEvent");
    }
    FreeBlock(block, "RaiseProgramingBarcodeEvent : GlobalFree : FAILED");
}

// ---- Firmware update -------------------------------------------------------------------------

void CEventHandler::RaiseScanRMDEvent(int32_t message, void* block, uint64_t hDevice) {
    VX_LOG_INFO("Started sending a Scan RMD event to clients");
    if (block == nullptr) return;
    try {
        CClientRefs refs;
        std::string document;
        int16_t code = 0;
        {
            std::lock_guard devices(m_crsDeviceList);
            auto* record = static_cast<NotificationRecord*>(block);
            Device* root = nullptr;
            for (Device* d : m_lstDevices)
                if (d->m_hDevice == hDevice) root = d;
            Device* scanner = GetDevice(hDevice, &record->Identity);
            auto release = [&](const Device* judged) {
                VX_LOG_INFO("Setting Firmware Update in progress to FALSE");
                if (root == nullptr) return;
                root->SetFWUpdateInProgress(0);
                if (judged->m_bIsLocked != 0 && judged->m_bIsFWUpdateLocked != 0) {
                    root->SetFWUpdateLocked(0);
                    root->SetLocked(0);
                    root->SetLockOwner(nullptr);
                }
            };
            if (scanner == nullptr) {
                VX_LOG_DEBUG("RMD Event: Device not found");
                if (root != nullptr && root->m_bIsFWUpdateInProgress != 0) {
                    VX_LOG_INFO(
                        "Setting Firmware Update in progress to FALSE since device is not "
                        "available");
                    root->SetFWUpdateInProgress(0);
                    if (root->m_bIsLocked != 0 && root->m_bIsFWUpdateLocked != 0) {
                        root->SetFWUpdateLocked(0);
                        root->SetLocked(0);
                        root->SetLockOwner(nullptr);
                    }
                }
                FreeBlock(block, "RaiseScanRMDEvent : GlobalFree : FAILED");
                return;
            }
            VX_LOG_DEBUG("RMD Event: Device found ID = {}", scanner->m_wScannerID);
            code = record->wEventCode;
            m_EventDetail = {record->wEventCode, record->nCount, record->nStatus,
                             record->nComponent};
            FreeBlock(block, "RaiseScanRMDEvent : GlobalFree : FAILED");
            block = nullptr;

            const bool running = scanner->m_bIsFWUpdateInProgress != 0;
            const auto msg = static_cast<UINT>(message);
            bool send = false;
            if (msg == WM_FU_STARTED && code == SCANNER_UF_SESS_START) {
                VX_LOG_INFO("Setting Firmware Update in progress to TRUE");
                if (root != nullptr) root->SetFWUpdateInProgress(1);
                send = true;
            } else if (msg == WM_FU_STARTED && code == SCANNER_UF_DL_START) {
                send = running;
            } else if ((msg == WM_FU_STARTED || msg == WM_FU_PROGRESS) &&
                       code == SCANNER_UF_DL_ERROR) {
                if (IsFirmwareStopStatus(m_EventDetail.nStatus)) release(scanner);
                send = true;
            } else if (msg == WM_FU_PROGRESS && code == SCANNER_UF_DL_PROGRESS) {
                send = running;
            } else if (msg == WM_FU_END && code == SCANNER_UF_DL_END) {
                send = running;
            } else if (msg == WM_FU_END && code == SCANNER_UF_SESS_END) {
                send = running;
                release(scanner);
            }
            if (!send) return;
            CVellicor* chosen[MAX_CLIENTS_FILTERED];
            const int32_t count = FilterClientsByTypeEx(EVENTMASK_RMD, scanner, chosen);
            {
                std::lock_guard clients(m_crsClientList);
                refs.Take(chosen, count);
            }
            if (refs.empty()) return;
            CreateOutXml_EventDocument(document, XML_EVENT_FIRMWARE, scanner, &m_EventDetail);
            if (document.empty()) return;
        }
        VX_LOG_DEBUG("Sending RMD Event of Type {} to clients", code);
        VX_LOG_INFO("Sending Scan RMD event to registered clients");
        for (CVellicor* client : refs.Clients()) {
            if (client->IsClosed()) continue;
            PushDataEvent(client, document, POS_EVT_RMD, code);
            VX_LOG_INFO("Sending Scan RMD event to registered clients completed");
        }
    } catch (...) {
        VX_LOG_ERROR("Exception occured while sending Scan RMD event");
    }
}
