/*
 * Runs an invisible window that takes the messages posted by the plug-ins and the platform's
 * device changes, and turns them into hub events or notices to child windows. Most plug-in
 * messages go unchanged to the hub queue that kQueued names for them. Decode data first pass the
 * device lookup, the keyboard emulation and the configuration-barcode test, which decides between
 * the barcode and the notification queue. A USB arrival or removal becomes a BasicUSBDevice
 * record, copied once for each child window. Posted blocks change owner on the way: they are
 * handed to the hub's queue, or released here if there is no hub.
 */
#include "MainDlg.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "CommLib.h"
#include "EventHandler.h"
#include "Logging.h"
#include "basic_usb_device.h"
#include "command_blocks.h"
#include "emulator_interface.h"
#include "host_types.h"
#include "notification.h"
#include "opcodes.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/trace.h"
#include "window_messages.h"

namespace {

constexpr const char16_t* kWindowClass = u"VellicorMainDlg";
// The dialog's style: popup with caption and system menu, modal frame, never visible.
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
// Taken from the field itself, so the cast in RemoveKeyboardSuffix and the terminator set in
// EnumChildProc follow any change of its size.
constexpr std::size_t kPathSize = sizeof(BasicUSBDevice{}.szDevicePath);

// The prefix of a configuration barcode's data (code type 3).
constexpr char kConfigBarcode[] = "QRX:001";
constexpr uint16_t kConfigBarcodeCodeType = 3;
constexpr int32_t kBeepOnFailure = 2;

// A message that is forwarded without being looked into: its number, the hub queue it goes to and
// the line logged for it.
struct Queued {
    UINT message;
    uint16_t kind;
    const char* line;
};
// Messages that share a kind share one queue and so keep their order of arrival: the three WM_FU_
// messages all go to POS_EVT_RMD, so a start is taken out before its progress and end. The first
// entry for a message wins.
constexpr Queued kQueued[] = {
    {WM_IMAGE, POS_EVT_IMG, "WM_IMAGE message received from COM Lib"},
    {WM_VIDEOIMAGE, POS_EVT_VDO, "WM_VIDEOIMAGE message received from COM Lib"},
    {WM_XFERSTATUS, POS_EVT_IMG, "WM_XFERSTATUS message received from COM Lib"},
    {WM_CAPABILITIES, POS_EVT_CMD, "WM_CAPABILITIES message received from COM Lib"},
    {WM_EVENT, POS_EVT_NOTIFICATION, "WM_EVENT message received from COM Lib"},
    {WM_DEVICE_NOTIFICATION, POS_EVT_PNP, "WM_DEVICE_NOTIFICATION message received from COM Lib"},
    {WM_FU_STARTED, POS_EVT_RMD, "WM_FU_STARTED message received from COM Lib"},
    {WM_FU_PROGRESS, POS_EVT_RMD, "WM_FU_PROGRESS message received from COM Lib"},
    {WM_FU_END, POS_EVT_RMD, "WM_FU_END message received from COM Lib"},
    {WM_RSM, POS_EVT_CMD, "WM_RSM message received from COM Lib"},
    {WM_ISO15434, POS_EVT_ISO15434, "WM_ISO15434 message received from COM Lib"},
    {WM_VX_BT_PAIRING, POS_EVT_PROG_BAR, "WM_VX_BT_PAIRING message received from COM Lib"},
};

// The configuration-barcode test: the data, within their length, begin with the prefix.
bool IsConfigBarcode(const DecodeDataRecord& record) {
    // sizeof counts the terminator, so n is 8 - 1 = 7. Data of 6 bytes fail on the length before
    // memcmp could read past them; "QRX:0012" passes, as only the beginning counts.
    const std::size_t n = sizeof kConfigBarcode - 1;
    return record.wCodeType == kConfigBarcodeCodeType && record.nDataLength >= n &&
           std::memcmp(record.Data, kConfigBarcode, n) == 0;
}

}  // namespace

// ---- Window --------------------------------------------------------------------------------

HWND CMainDlg::Create(CEventHandler* hub) {
    // Set before the window exists, because CreateWindowExW already sends messages to WindowProc
    // while it runs.
    m_pEventHandler = hub;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &CMainDlg::WindowProc;
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);
    // The last argument hands this object to WindowProc through WM_NCCREATE. The window keeps the
    // bare pointer, so the object must outlive it. If creation fails, null is stored and returned.
    m_hWnd = CreateWindowExW(0, kWindowClass, u"Dialog", kDialogStyle, 0, 0, 186, 90, nullptr,
                             nullptr, nullptr, this);
    return m_hWnd;
}

LRESULT CMainDlg::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The object becomes known with this message. Windows sends some messages even earlier; for
    // those the stored pointer is still null and the default procedure answers. WM_NCCREATE itself
    // also goes on to the default procedure, whose answer lets the creation continue.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<CMainDlg*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    LRESULT result = 0;
    if (self != nullptr && self->ProcessWindowMessage(window, message, wParam, lParam, result))
        return result;
    return DefWindowProcW(window, message, wParam, lParam);
}

// True means the message is dealt with and result is the answer; false leaves it to
// DefWindowProcW.
bool CMainDlg::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam,
                                    LRESULT& result) {
    result = 0;
    switch (message) {
        case WM_INITDIALOG:
            result = 1;
            return true;
        case WM_DEVICECHANGE:
            result = OnDeviceChange(wParam, reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam));
            return true;
        case WM_DECODE:
            result = OnDecode(reinterpret_cast<DecodeDataRecord*>(wParam),
                              static_cast<uint64_t>(lParam));
            return true;
        // Consumed with result 0, so they reach neither the queue table nor the default procedure.
        case WM_IGNORED_8009:
        case WM_IGNORED_800D:
            return true;
        // Here wParam is passed on as a plain number, not as a block, so without a hub there is
        // nothing to release.
        case WM_VX_SETTLE_DEVICES:
            if (m_pEventHandler != nullptr)
                m_pEventHandler->QueueSettleMarker(static_cast<uint64_t>(wParam));
            return true;
        default:
            break;
    }
    for (const Queued& q : kQueued) {
        if (q.message != message) continue;
        VX_LOG_INFO(fmt::runtime(q.line));
        // The block in wParam goes to the hub together with the event. Without a hub nobody would
        // take it, so it is released by the rule for its message.
        if (m_pEventHandler != nullptr)
            m_pEventHandler->AddEventToQueue(q.kind, static_cast<int32_t>(message),
                                             reinterpret_cast<void*>(wParam),
                                             static_cast<uint64_t>(lParam));
        else
            ReleaseEventBlock(static_cast<int32_t>(message), reinterpret_cast<void*>(wParam));
        return true;
    }
    return false;
}

// ---- Decode data ---------------------------------------------------------------------------

LRESULT CMainDlg::OnDecode(DecodeDataRecord* record, uint64_t hDevice) {
    // This runs before the null test below, so it checks the record itself. The length test keeps
    // the hash inside RawData.
    if (plat::trace::on() && record != nullptr && record->nRawLength <= DECODE_DATA_SIZE)
        plat::trace::mark(plat::trace::Point::window_got,
                          plat::trace::hash(record->RawData, record->nRawLength));
    VX_LOG_INFO("WM_DECODE message received from COM Lib");
    CEventHandler* hub = m_pEventHandler;
    if (record == nullptr || hub == nullptr) {
        ReleaseEventBlock(static_cast<int32_t>(WM_DECODE), record);
        return 0;
    }
    // Stays -1 if the event names no known device; the data are still processed and queued.
    int32_t hostType = -1;
    {
        // The lock covers the lookup only. Just the type number is kept, not the Device pointer,
        // which may become invalid once the lock is released; the emulation calls below then run
        // without holding up other users of the device list.
        std::lock_guard devices(hub->m_crsDeviceList);
        if (Device* device = hub->GetDevice(hDevice, &record->Identity))
            hostType = device->m_nScannerType;
    }
    IKeyboardEmulation* keyboard = hub->Seams().keyboard;
    // Gets the record for writing, so it comes before the barcode test, the emulation and the
    // queue: all three then see the same data.
    if (keyboard != nullptr) keyboard->ApplyDataFormat(record, hostType);

    const bool configBarcode = IsConfigBarcode(*record);
    const bool filterOn = hub->m_bNonDecodeEventFilter != 0;
    if (keyboard != nullptr && keyboard->IsEmulationEnabled()) {
        // A named event exists only while some process holds it open, so being able to open it
        // shows that the emulator is running. The handle serves no other purpose and is closed at
        // once.
        HANDLE running = OpenEventA(READ_CONTROL, FALSE, kEmulatorRunningEvent);
        if (running != nullptr) {
            CloseHandle(running);
            // A configuration barcode is kept from the keyboard only while the filter is on; with
            // the filter off it is typed like any other.
            if (!(configBarcode && filterOn)) {
                const bool packed =
                    hostType == SCANNER_TYPES_SSI_BT || hostType == SCANNER_TYPES_SSI_IP;
                // Data and length must come from the same pair: PackedData with wPackedLength for
                // the two SSI types, Data with nDataLength otherwise. The length is cut to
                // DECODE_DATA_SIZE, so a larger count in the record cannot lead to a read past the
                // array.
                keyboard->PostDecodeData(
                    packed ? record->PackedData : record->Data,
                    std::min<uint32_t>(packed ? record->wPackedLength : record->nDataLength,
                                       DECODE_DATA_SIZE),
                    record->wCodeType, hostType);
            }
        } else {
            // The failure concerns typing only: after the beep and the report, the record still
            // goes on to one of the queues below.
            BeepOnEmulatorFailure(hDevice, record);
            keyboard->ReportEmulatorEvent("DER ER AVAV HAS STOPPED WORKING");
        }
    }

    // With the filter on, clients get a notification that carries the identity and counters but no
    // barcode data. It keeps the message number WM_DECODE but goes to the notification queue.
    if (configBarcode && filterOn) {
        auto* notification =
            static_cast<NotificationRecord*>(GlobalAlloc(GPTR, sizeof(NotificationRecord)));
        // GPTR zeroes the block, so fields not set here are 0. If the allocation fails, the event
        // is dropped.
        if (notification != nullptr) {
            notification->wEventCode = SCANNER_EVT_NON_DECODE;
            notification->nCount = record->nCount;
            notification->nStatus = record->nStatus;
            notification->nComponent = record->nComponent;
            notification->Identity = record->Identity;
            hub->AddEventToQueue(POS_EVT_NOTIFICATION, static_cast<int32_t>(WM_DECODE),
                                 notification, hDevice);
        }
        // No queue takes the record on this path, so it is freed here, whether or not the
        // notification could be built.
        GlobalFree(record);
        return 0;
    }
    // From here on the record belongs to the queue and must not be touched.
    hub->AddEventToQueue(POS_EVT_BAR, static_cast<int32_t>(WM_DECODE), record, hDevice);
    return 0;
}

void CMainDlg::BeepOnEmulatorFailure(uint64_t hDevice, const DecodeDataRecord* record) {
    CEventHandler* hub = m_pEventHandler;
    if (hub == nullptr || record == nullptr) return;
    // OnDecode has released this lock and kept no pointer, so the device is looked up again. The
    // lock is then held to the end, because the request is filled from the device's own strings
    // and handle.
    std::lock_guard devices(hub->m_crsDeviceList);
    Device* device = hub->GetDevice(hDevice, &record->Identity);
    if (device == nullptr) return;
    CommLib* lib = hub->FindCommLib(device->m_szHostType);
    if (lib == nullptr || lib->m_pfnSendCommand == nullptr) return;
    auto request = std::make_unique<CommandRequest>();
    // Clears the fields that are not set below, so the plug-in gets no stray values.
    std::memset(request.get(), 0, sizeof(CommandRequest));
    request->nOpcode = DEVICE_BEEP_CONTROL;
    request->nScannerID = device->m_wScannerID;
    request->byMode = CMD_MODE_SYNC;
    CopyFixedString(request->SerialNumber, device->m_szSerialNumber);
    request->nArgInt = kBeepOnFailure;
    request->nItemCount = -1;
    m_beeper.Queue(*lib, device->m_hDevice, *request);
}

// ---- Device changes ------------------------------------------------------------------------

bool CMainDlg::RemoveKeyboardSuffix(const char* path, char* output) {
    // The rule the plug-ins apply to the paths they store (basic_usb_device.h).
    std::string result;
    // The leading :: selects the free function; without it the name would mean this member. A null
    // path is treated as an empty one.
    const bool removed = ::RemoveKeyboardSuffix(path != nullptr ? path : "", &result);
    // A char* carries no size, so the cast restores it: output must point to at least kPathSize
    // bytes, as szDevicePath does.
    CopyFixedString(*reinterpret_cast<char(*)[kPathSize]>(output), result);
    return removed;
}

// Called once for each child window. The message is posted and may be read after OnDeviceChange
// has destroyed its record, so each child gets a heap block of its own, which it owns once the
// post succeeds.
BOOL CMainDlg::EnumChildProc(HWND child, LPARAM lParam) {
    const auto* source = reinterpret_cast<const BasicUSBDevice*>(lParam);
    auto* copy = static_cast<BasicUSBDevice*>(GlobalAlloc(GMEM_FIXED, sizeof(BasicUSBDevice)));
    if (copy == nullptr) {
        VX_LOG_ERROR("EnumChildProc: Fatal Error. Unable to allocate memory for pDSTUSBDevice");
        // TRUE continues the enumeration: a failure for one child does not keep the notice from
        // the others.
        return TRUE;
    }
    VX_LOG_INFO("CopyBasicUSBDevice:: Started");
    // GMEM_FIXED memory is not zeroed, so a field added to BasicUSBDevice has to be copied here as
    // well.
    std::memcpy(copy->szDevicePath, source->szDevicePath, sizeof copy->szDevicePath);
    copy->szDevicePath[kPathSize - 1] = '\0';
    copy->sEvent = source->sEvent;
    copy->sDeviceKind = source->sDeviceKind;
    VX_LOG_INFO("CopyBasicUSBDevice:: Completed");
    VX_LOG_INFO("EnumChildProc: Posting WM_VX_DEVICE_CHANGE to child window");
    // A copy that could not be posted is nobody's: it is freed here.
    if (!PostMessageA(child, WM_VX_DEVICE_CHANGE, 0, reinterpret_cast<LPARAM>(copy)))
        GlobalFree(copy);
    return TRUE;
}

LRESULT CMainDlg::OnDeviceChange(WPARAM code, const DEV_BROADCAST_HDR* header) {
    VX_LOG_INFO("WndProc: WM_DEVICECHANGE message received");
    // Lets through codes with bit 15 set and bit 14 clear, the ones whose lParam may point to a
    // header. Arrival (0x8000) and completed removal (0x8004) pass; 0x0007, a general change of
    // the device tree, fails the first test, and 0xC000 the second.
    if ((code & 0x8000) == 0 || (code & 0x4000) != 0) return 0;
    if (header == nullptr) {
        VX_LOG_INFO("WndProc: PDEV_BROADCAST_HDR is NULL");
        return 0;
    }
    // Only this type has the layout that the cast below relies on, so the test must come before
    // it.
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return 0;
    VX_LOG_INFO("WndProc: DBT_DEVTYP_DEVICEINTERFACE message received");
    const auto* device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
    const std::string name = plat::to_utf8(device->dbcc_name);

    if (code == DBT_DEVICEARRIVAL) {
        VX_LOG_INFO("WndProc: It is a DBT_DEVICEARRIVAL message");
        auto usb = std::make_unique<BasicUSBDevice>();
        std::memset(usb.get(), 0, sizeof(BasicUSBDevice));
        // The path has to be in place first: GetUSBDeviceType opens the device through it and then
        // writes the kind to the same record.
        RemoveKeyboardSuffix(name.c_str(), usb->szDevicePath);
        if (m_pEventHandler != nullptr &&
            m_pEventHandler->GetUSBDeviceType(usb->szDevicePath, usb.get())) {
            VX_LOG_INFO(
                "WndProc: Sending SCANNER_ATTACHED USB device information to child windows");
            usb->sEvent = SCANNER_ATTACHED;
            // EnumChildWindows returns only after the last callback, so the record lives long
            // enough for all copies to be made.
            EnumChildWindows(m_hWnd, &CMainDlg::EnumChildProc, reinterpret_cast<LPARAM>(usb.get()));
            VX_LOG_INFO(
                "WndProc: Sending SCANNER_ATTACHED USB device information to child windows "
                "completed");
        } else {
            VX_LOG_INFO("WndProc: It is not a device we interested.");
        }
    } else if (code == DBT_DEVICEREMOVECOMPLETE) {
        VX_LOG_INFO("WndProc: It is a DBT_DEVICEREMOVECOMPLETE message");
        auto usb = std::make_unique<BasicUSBDevice>();
        std::memset(usb.get(), 0, sizeof(BasicUSBDevice));
        // A removed device can no longer be opened and classified, so each removed interface is
        // announced with this fixed kind, whatever device it was.
        usb->sDeviceKind = USB_DEVICE_KIND_REMOVAL;
        usb->sEvent = SCANNER_DETTACHED;
        // Same suffix rule as on arrival, so both notices for one interface carry the same path.
        RemoveKeyboardSuffix(name.c_str(), usb->szDevicePath);
        VX_LOG_INFO("WndProc: Sending SCANNER_DETTACHED USB device information to child windows");
        EnumChildWindows(m_hWnd, &CMainDlg::EnumChildProc, reinterpret_cast<LPARAM>(usb.get()));
    } else {
        // Codes such as 0x8001, a request to remove a device, pass the bit test above and end here
        // with only a log line.
        VX_LOG_INFO("WndProc: Message received is not something interested. Message = {}", code);
    }
    return 0;
}
