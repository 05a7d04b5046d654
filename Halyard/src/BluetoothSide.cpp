/*
 * Runs the plug-in's Bluetooth side from Init to ShutdownPlugIn. A listener thread accepts RFCOMM
 * connections, and each one admitted becomes a listed CSSIScanner whose attach thread runs
 * PostMessageAfterDeviceInstall to set it up and announce it to the service window. A hidden
 * window receives radio arrivals and removals, which start and stop the listener, and the reports
 * of ended connections. gListenLock guards the listener's state, m_crsCommandLock covers listing
 * and closing scanners, and m_crsCascadedDevices guards a scanner's record; where the last two are
 * held together, the command lock is taken first.
 */
#include "BluetoothSide.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "BluetoothAuth.h"
#include "CascadeTree.h"
#include "DeviceDiscovery.h"
#include "HalyardCascades.h"
#include "HalyardGlobals.h"
#include "HalyardSeams.h"
#include "SSIScanner.h"
#include "ScannerRemoval.h"
#include "Text.h"
#include "TopologyThread.h"
#include "host_types.h"
#include "parameter_barcode.h"
#include "platform/bluetooth.h"
#include "platform/dbt.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/setupapi.h"
#include "platform/user.h"
#include "platform/winsock.h"
#include "platform/ws2bth.h"
#include "plugin_exports.h"
#include "pnp_device_info.h"
#include "posted_blocks.h"
#include "transport_results.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

constexpr DWORD kBindRetryMs = 5000;
constexpr DWORD kServiceRetryMs = 10000;
constexpr int kServiceTries = 3;
constexpr DWORD kAcceptSettleMs = 100;
// These two bound the wait for pending device installs: the loop waits after each of the first 59
// timeouts and gives up at the 60th, which is 59 times 2 seconds, or about 118 seconds.
constexpr int kInstallWaitCalls = 60;
constexpr DWORD kInstallRetryMs = 2000;
constexpr DWORD kInitReplyMs = 10000;
constexpr DWORD kPendingDecodesPauseMs = 1000;  // after the announcement, before they go
constexpr DWORD kThreadJoinMs = 30000;
constexpr ULONG kBulkChannel = 1;
constexpr std::size_t kMaxInitRecords = 255;

// The listener: one at a time. gListenLock guards the socket it listens on, which the
// radio removal closes to end it, and the thread object. Nothing here has a destructor
// that could run before the unload stops the listener (HalyardGlobals.cpp).
std::mutex gListenLock;
SOCKET gListenSocket = INVALID_SOCKET;
plat::StoppableThread* gListener = nullptr;

// Null means not registered. Init registers only when it finds null here, and ShutdownPlugIn sets
// it back to null, so a second Init does not register twice and an Init after a shutdown registers
// again.
HBLUETOOTH_AUTHENTICATION_REGISTRATION ghBtAuthRegistration = nullptr;
HDEVNOTIFY ghDevNotify = nullptr;
int gWindowTag = 0;  // the hidden window class's instance when the module has none

// True when the machine has paired with the device: a connection from anyone else is
// refused.
bool IsPairedDevice(uint64_t address) {
    // The fields left at zero matter as well: without fReturnUnknown and fIssueInquiry the search
    // covers only devices Windows already knows and starts no radio inquiry. When nothing is found
    // the handle is null and the device counts as not paired.
    BLUETOOTH_DEVICE_SEARCH_PARAMS params{};
    params.dwSize = sizeof params;
    params.fReturnAuthenticated = TRUE;
    params.fReturnRemembered = TRUE;
    BLUETOOTH_DEVICE_INFO info{};
    info.dwSize = sizeof info;
    HBLUETOOTH_DEVICE_FIND find = BluetoothFindFirstDevice(&params, &info);
    if (find == nullptr) return false;
    bool paired = false;
    // BluetoothFindFirstDevice has already filled info with the first device, so the test comes
    // before the first call for the next one. The loop stops at the match.
    do {
        if (info.Address.ullLong == address && (info.fAuthenticated || info.fRemembered))
            paired = true;
    } while (!paired && BluetoothFindNextDevice(find, &info));
    BluetoothFindDeviceClose(find);
    return paired;
}

void PostAdapterState(uint16_t type) {
    auto* block =
        static_cast<ParameterBarcodeData*>(GlobalAlloc(GMEM_FIXED, sizeof(ParameterBarcodeData)));
    if (block == nullptr) return;
    block->dwType = type;
    block->nDataLength = 0;
    // Once posted, the block belongs to the window that receives it and must not be touched here.
    // Both parameters carry the same pointer, so the receiver has one block to free, not two. Only
    // a failed post leaves it to this function.
    if (!PostMessageA(ghServiceWnd, WM_VX_BT_PAIRING, reinterpret_cast<WPARAM>(block),
                      reinterpret_cast<LPARAM>(block)))
        GlobalFree(block);
}

// A new connection: the scanner made, opened, listed and its attach thread started.
void AttachConnection(SOCKET connection, uint64_t peer) {
    const std::string text = FormatBluetoothAddress(peer);
    auto* scanner = new CSSIScanner(text.c_str(), static_cast<uint64_t>(connection));
    {
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        PnPDeviceInfo& info = scanner->m_DevInfo;
        info.byInterface = 2;
        info.bPresent = 1;
        CopyFixedString(info.SerialNumber, text);
        CopyFixedString(info.GUID, text);
        CopyFixedString(info.BTAddress, text);
        info.byDevType = DEVTYPE_RS232;
    }
    // Set before Open, because from then on the scanner's reader may have to report the end of the
    // connection to this window.
    scanner->m_hPlugInWnd = ghPnPHandlerWnd;
    // An already open scanner counts as success. A scanner that failed to open was never listed
    // and has no attach thread, so a plain delete is enough; one that did open goes through
    // ReleaseScanner below.
    const int rc = scanner->Open();
    if (rc != TL_SUCCESS && rc != TL_ERR_ALREADY_OPEN) {
        VX_LOG_DEBUG("Failed to Open device.\n");
        delete scanner;  // closes the connection
        return;
    }
    VX_LOG_DEBUG("Open:Device added into the list");
    {
        // The lock is held over both the listing and the start of the attach thread, so code that
        // holds the command lock cannot find a listed scanner whose attach thread is still to be
        // started.
        std::lock_guard lock(m_crsCommandLock);
        // A link that ended before this point reported its end while the scanner was not
        // listed yet: it is never listed nor announced.
        if (gScannerList.AddIfConnected(scanner)) {
            scanner->m_AttachThread.start([scanner](HANDLE stop) {
                return static_cast<DWORD>(PostMessageAfterDeviceInstall(scanner, stop));
            });
            VX_LOG_DEBUG(
                "HandleDeviceInterfaceChange: Created Thread ID = {} to Post messages to "
                "Vellicor layer",
                scanner->m_AttachThread.thread_id());
            return;
        }
    }
    VX_LOG_DEBUG("The connection of {} ended while it was opened", text);
    ReleaseScanner(scanner);
}

// The listener thread: bind a socket, register the serial-port service with the channel it got,
// listen, publish the socket, then accept until accept fails. Every way out goes through finish,
// which undoes just the steps that were reached. The waits between tries watch the stop event;
// accept cannot, so a stop ends it by closing the published socket.
DWORD RunServerMode(HANDLE stop) {
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) == 0) {
        VX_LOG_INFO("WSAStartup() returned SUCCESS");
    } else {
        VX_LOG_ERROR("WSAStartup() returned NOT SUCCESS");
    }
    char computer[256] = {};
    DWORD computerSize = sizeof computer;
    SOCKET listening = INVALID_SOCKET;
    CSADDR_INFO address{};
    SOCKADDR_BTH local{};
    GUID serviceClass = SerialPortServiceClass_UUID;
    WSAQUERYSETA query{};
    bool registered = false;
    bool published = false;  // the socket is gListenSocket, which a stop closes
    // Called without gListenLock.
    auto finish = [&]() -> DWORD {
        {
            // Before it is published, the socket is known only to this thread, which must close
            // it. Afterwards either side may, and the one that finds it in gListenSocket under the
            // lock does so, which keeps it from being closed twice.
            std::lock_guard lock(gListenLock);
            if (!published) {
                if (listening != INVALID_SOCKET) closesocket(listening);
            } else if (gListenSocket == listening) {
                // Otherwise the stop that ended the accept closed it already.
                closesocket(listening);
                gListenSocket = INVALID_SOCKET;
            }
        }
        // The record is withdrawn with the same query that registered it. The query points at
        // locals of this function, which is why the withdrawal has to happen before the function
        // returns.
        if (registered) WSASetServiceA(&query, RNRSERVICE_DELETE, 0);
        WSACleanup();
        return 1;
    };
    if (!GetComputerNameA(computer, &computerSize)) {
        VX_LOG_ERROR("GetComputerName()call failed. WSAGetLastError=[{}]", WSAGetLastError());
        return finish();
    }
    VX_LOG_INFO("Openning soket to listen for incomming connection requests");
    // It can fail in two ways, and listening tells them apart: INVALID_SOCKET means no socket
    // could be made, and the listener gives up; a valid socket means only the bind failed, and the
    // caller closes it and tries once more after kBindRetryMs.
    auto bindNew = [&]() -> bool {
        listening =
            WSASocketW(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (listening == INVALID_SOCKET) {
            VX_LOG_CRITICAL("=CRITICAL= | socket() call failed. WSAGetLastError = [{}]\n",
                            WSAGetLastError());
            return false;
        }
        local = SOCKADDR_BTH{};
        local.addressFamily = AF_BTH;
        local.port = BT_PORT_ANY;
        VX_LOG_INFO("Binding socket to a bluetooth port");
        VX_LOG_INFO("Binding socket to a bluetooth port {}", static_cast<ULONG>(local.port));
        return bind(listening, reinterpret_cast<SOCKADDR*>(&local), sizeof local) == 0;
    };
    if (!bindNew()) {
        if (listening == INVALID_SOCKET) return finish();
        VX_LOG_ERROR(" bind() call failed. WSAGetLastError=[{}]. Waiting 5 seconds to reattempt...",
                     WSAGetLastError());
        closesocket(listening);
        listening = INVALID_SOCKET;
        if (WaitForSingleObject(stop, kBindRetryMs) == WAIT_OBJECT_0) return finish();
        if (!bindNew()) {
            if (listening != INVALID_SOCKET)
                VX_LOG_ERROR(" bind() call failed. WSAGetLastError=[{}]", WSAGetLastError());
            return finish();
        }
    }
    // Only paired devices may connect.
    const BOOL on = TRUE;
    setsockopt(listening, SOL_RFCOMM, SO_BTH_AUTHENTICATE, reinterpret_cast<const char*>(&on),
               sizeof on);
    VX_LOG_INFO("Retriving Bluetooth socket name.");
    int nameLength = sizeof local;
    // The bind asked for BT_PORT_ANY, so the channel is known only now. getsockname writes it into
    // local, which the service record points to; without this step the record would not name the
    // channel a scanner has to connect to.
    if (getsockname(listening, reinterpret_cast<SOCKADDR*>(&local), &nameLength) != 0) {
        VX_LOG_ERROR("getsockname() call failed w/socket = [0x%I64X]. WSAGetLastError=[{}]",
                     WSAGetLastError());
        return finish();
    }
    address.LocalAddr.lpSockaddr = reinterpret_cast<LPSOCKADDR>(&local);
    address.LocalAddr.iSockaddrLength = sizeof local;
    address.iSocketType = SOCK_STREAM;
    address.iProtocol = BTHPROTO_RFCOMM;
    query.dwSize = sizeof query;
    // The instance name: at most 24 characters of the computer name.
    char instance[25] = {};
    std::memcpy(instance, computer, std::min(std::strlen(computer), sizeof instance - 1));
    // The query keeps pointers, not copies: instance, serviceClass, address and, through address,
    // local must all stay in place and unchanged while the record is registered.
    query.lpszServiceInstanceName = instance;
    query.lpServiceClassId = &serviceClass;
    query.dwNameSpace = NS_BTH;
    query.dwNumberOfCsAddrs = 1;
    query.lpcsaBuffer = &address;
    VX_LOG_INFO("Calling WSASetService()");
    for (int i = 0; i < kServiceTries && !registered; ++i) {
        if (WSASetServiceA(&query, RNRSERVICE_REGISTER, 0) == 0) {
            registered = true;
            break;
        }
        VX_LOG_ERROR("WSASetService() call failed. WSAGetLastError=[{}]\n", WSAGetLastError());
        // There is no wait after the last try, so three failures cost two waits of 10 seconds, and
        // a stop during either one ends the listener.
        if (i + 1 < kServiceTries && WaitForSingleObject(stop, kServiceRetryMs) == WAIT_OBJECT_0)
            return finish();
    }
    if (!registered) return finish();
    VX_LOG_INFO("Listening for incomming connection requests");
    if (listen(listening, 2) != 0) {
        VX_LOG_ERROR("listen() call failed w/socket = [0x%I64X]. WSAGetLastError=[{}]\n",
                     WSAGetLastError());
        return finish();
    }
    {
        std::lock_guard lock(gListenLock);
        // A stop that came first finds no socket to close: the listener ends here.
        published = WaitForSingleObject(stop, 0) != WAIT_OBJECT_0;
        if (published) gListenSocket = listening;
    }
    if (!published) return finish();
    for (;;) {
        VX_LOG_INFO("Waiting to accept incomming connection requests");
        SOCKADDR_BTH peer{};
        int peerLength = sizeof peer;
        // This blocks until a scanner connects or the socket is closed. A failure for whatever
        // reason ends the listener; it runs again only when StartBluetoothListener is called.
        SOCKET connection = accept(listening, reinterpret_cast<SOCKADDR*>(&peer), &peerLength);
        if (connection == INVALID_SOCKET) {
            VX_LOG_ERROR("accept() call failed. WSAGetLastError=[{}]\n", WSAGetLastError());
            break;
        }
        VX_LOG_DEBUG("Successfully connected to the scanner....\n");
        Sleep(kAcceptSettleMs);
        // The filter is tested here as well as at pairing, since a device paired earlier can
        // connect without a new pairing request. The filter comes first because it is a plain
        // table lookup, while IsPairedDevice has to search the devices Windows knows.
        if (!FilterByBluetoothAddress(PairingFilter(), peer.btAddr) ||
            !IsPairedDevice(peer.btAddr)) {
            VX_LOG_WARN("Connection from {} refused: the device is not a paired scanner",
                        FormatBluetoothAddress(peer.btAddr));
            closesocket(connection);
            continue;
        }
        // The connection is opened on this thread, so the next accept waits until the scanner is
        // listed or dropped. Connections that arrive meanwhile wait in the backlog of listen.
        AttachConnection(connection, peer.btAddr);
    }
    return finish();
}

}  // namespace

std::string FormatBluetoothAddress(uint64_t address) {
    // Twelve hexadecimal digits and the closing null.
    char text[13];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>((address >> 40) & 0xFF),
                  static_cast<unsigned>((address >> 32) & 0xFF),
                  static_cast<unsigned>((address >> 24) & 0xFF),
                  static_cast<unsigned>((address >> 16) & 0xFF),
                  static_cast<unsigned>((address >> 8) & 0xFF),
                  static_cast<unsigned>(address & 0xFF));
    return text;
}

// Body of a scanner's attach thread. It waits for pending device installs, sets scanning and
// events, reads the scanner's identity and cascade, tries the bulk connection, posts the
// announcement and only then marks the scanner ready. TL_SUCCESS is also the result when the
// scanner was removed or the thread stopped early, so it does not prove that the scanner was
// announced.
int PostMessageAfterDeviceInstall(CSSIScanner* scanner, HANDLE stopEvent) {
    CSSIScanner& s = *scanner;
    VX_LOG_DEBUG("PostMessageAfterDeviceInstall started Thread ID = {}", GetCurrentThreadId());
    {
        std::lock_guard lock(s.m_crsCascadedDevices);
        s.m_DevInfo.bHasCascadedDevices = 0;
    }
    const HANDLE removed[2] = {s.m_hDevRemoved, stopEvent};
    for (int calls = 1;; ++calls) {
        // A timeout of 0 makes this a poll; the pause between polls is the wait on the two events
        // further down, so that a removal is noticed at once.
        const DWORD r = CMP_WaitNoPendingInstallEvents(0);
        if (r == WAIT_OBJECT_0) {
            VX_LOG_DEBUG(
                "PostMessageAfterDeviceInstall CMP_WaitNoPendingInstallEvents signaled Thread ID = "
                "{}",
                GetCurrentThreadId());
            break;
        }
        if (r == WAIT_FAILED) return TL_FAILURE;
        if (r != WAIT_TIMEOUT) continue;
        if (calls >= kInstallWaitCalls) {
            VX_LOG_DEBUG(
                "PostMessageAfterDeviceInstall CMP_WaitNoPendingInstallEvents Maximum retry "
                "reached");
            return TL_FAILURE;
        }
        // The result is 0 or 1 when the removal or the stop event is signalled. A timeout or a
        // failed wait gives a larger number and leads to the next poll.
        if (WaitForMultipleObjects(2, removed, FALSE, kInstallRetryMs) < WAIT_OBJECT_0 + 2) {
            VX_LOG_DEBUG("Device removed while waiting. Exiting PostMessageAfterDeviceInstall ");
            return TL_SUCCESS;
        }
    }
    {
        std::lock_guard lock(s.m_crsCascadedDevices);
        s.m_DevInfo.nEventType = SCANNER_ATTACHED;
        s.m_DevInfo.nScannerType = SCANNER_TYPES_SSI_BT;
        s.m_DevInfo.hDevice = s.DeviceHandleValue();
        s.m_DevInfo.nDeviceCount = 0;
    }
    if (gbDSDevDisable != 0) {
        VX_LOG_DEBUG("Device Disable on Device attach Returns {}", s.EnableScanning(false));
    } else {
        VX_LOG_DEBUG("Device Enable on Device attach Returns {}", s.EnableScanning(true));
    }
    // No tunnel of an earlier connection is left before the events are set up.
    gHalyardSeams.cascades->SuperTunnelBreakDown(s.DeviceHandleValue());
    // Cleared first and set only when SetupScannerForEvents returns 0, so the flag tells the end
    // of this function whether a topology thread is needed.
    s.m_bTopologyEventsEnabled = false;
    if (gnUnsolicitedEvents == 1) {
        VX_LOG_INFO(
            "Unsolicited Events enabled in Vellicor. So Try to enable in the scanner. Thread ID = "
            "{}",
            GetCurrentThreadId());
        if (s.SetupScannerForEvents() == 0) {
            VX_LOG_INFO("Unsolicited Events enabled for {} Thread ID = {}", s.GetDevicePath(),
                        GetCurrentThreadId());
            s.m_bTopologyEventsEnabled = true;
        }
    }
    VX_LOG_INFO("Populating RSM data");
    // The scanner's identity and the scanners cascaded behind it.
    PnPDeviceInfo identity{};
    identity.hDevice = s.DeviceHandleValue();
    identity.nScannerType = SCANNER_TYPES_SSI_BT;
    identity.byDevType = DEVTYPE_RS232;
    // The result goes into a local record, so m_crsCascadedDevices need not be held while the
    // scanner is queried; it is taken below just to copy the fields over. 0 means the data was
    // obtained.
    const int populated = FindAndPopulateData(&identity, false);
    std::string model;
    {
        std::lock_guard lock(s.m_crsCascadedDevices);
        PnPDeviceInfo& info = s.m_DevInfo;
        if (populated != 0) {
            VX_LOG_INFO("Populating RSM data failed. Marking as non RSM device.");
            info.bRSMDataUnavailable = 1;
            CopyFixedString(info.DoM, "");
            CopyFixedString(info.Firmware, "");
            CopyFixedString(info.ModelNumber, "");
            // Until now this held the Bluetooth address, put there by AttachConnection. GUID and
            // BTAddress are left alone, so the address is still in the record.
            CopyFixedString(info.SerialNumber, "");
            info.byRSMVersion = RSM_VERSION_NONE;
        } else {
            CopyFixedString(info.ModelNumber, FieldText(identity.ModelNumber));
            CopyFixedString(info.SerialNumber, FieldText(identity.SerialNumber));
            CopyFixedString(info.DoM, FieldText(identity.DoM));
            CopyFixedString(info.Firmware, FieldText(identity.Firmware));
            info.byRSMVersion = identity.byRSMVersion;
            VX_LOG_INFO("RSM data Populated  Model = {} S/N = {}", FieldText(info.ModelNumber),
                        FieldText(info.SerialNumber));
            info.bRSMDataUnavailable = 0;
            info.bIsTopologyChange = 0;
        }
        // A scanner with management data is the root of its cascade; one without can have
        // none.
        info.byDevType = populated == 0 ? DEVTYPE_RS232 : DEVTYPE_DIRECT;
        // The old cascade is freed before its pointer is overwritten. The new one is moved, not
        // copied: clearing the pointer and flag in identity leaves info as the single owner of the
        // list.
        CHIDScanner::FreeCascadedDevices(&info);
        info.nDeviceCount = 0;
        if (populated == 0 && identity.bHasCascadedDevices != 0) {
            info.pCascadedDevices = identity.pCascadedDevices;
            info.bHasCascadedDevices = 1;
            info.nDeviceCount = identity.nDeviceCount;
            identity.pCascadedDevices = nullptr;
            identity.bHasCascadedDevices = 0;
        }
        model = FieldText(info.ModelNumber);
    }
    // When the model is KT5900_MODEL or the request cannot be written, the whole exchange is
    // skipped and the scanner is announced without a bulk socket.
    if (model != KT5900_MODEL && s.WriteReport(kScannerInitRequest, sizeof kScannerInitRequest)) {
        const HANDLE waits[3] = {s.m_hInitRespEvent, s.m_hDevRemoved, stopEvent};
        // If several events are signalled, the lowest index is returned, so a reply that has
        // arrived is handled even when the removal event is set too. A timeout is logged and the
        // scanner is still announced.
        const DWORD r = WaitForMultipleObjects(3, waits, FALSE, kInitReplyMs);
        if (r == WAIT_OBJECT_0) {
            ResetEvent(s.m_hInitRespEvent);
            // Byte 40 counts only when byte 0 is above 40. With 40 in byte 0 the scanner is taken
            // as having no bulk update, whatever byte 40 holds; with 41, a byte 40 other than zero
            // starts the connection.
            if (s.m_ScannerInitResp[0] > 40 && s.m_ScannerInitResp[40] != 0) {
                VX_LOG_INFO("Device is supporting Bulk FW Update. Starting Bulk Data socket..");
                SOCKET bulk = WSASocketW(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM, nullptr, 0,
                                         WSA_FLAG_OVERLAPPED);
                SOCKADDR_BTH to{};
                to.addressFamily = AF_BTH;
                // The device path is used as the address in hexadecimal, the form
                // FormatBluetoothAddress writes: "001122AABBCC" becomes 0x1122AABBCC.
                to.btAddr = std::strtoull(s.GetDevicePath(), nullptr, 16);
                to.serviceClassId = RFCOMM_PROTOCOL_UUID;
                to.port = kBulkChannel;
                if (bulk != INVALID_SOCKET &&
                    connect(bulk, reinterpret_cast<SOCKADDR*>(&to), sizeof to) == 0) {
                    VX_LOG_INFO("Successfully connected to bulk socket");
                    // From here on the scanner holds the socket; in the other branch it is closed
                    // on the spot.
                    s.m_BulkSocket = bulk;
                } else {
                    // Announced all the same: its firmware then goes over the management
                    // channel, and its scans are not held back for ever.
                    VX_LOG_ERROR("Failed to connected to bulk socket error code {}\n",
                                 WSAGetLastError());
                    if (bulk != INVALID_SOCKET) closesocket(bulk);
                }
            } else {
                VX_LOG_INFO("Device is does not supporting Bulk FW Update.");
            }
        } else if (r == WAIT_TIMEOUT) {
            VX_LOG_ERROR("Get Scanner Init RESPONSE TIMED OUT!!! .... ");
        } else {
            VX_LOG_DEBUG("PostMessageAfterDeviceInstall Completed Thread ID = {}",
                         GetCurrentThreadId());
            return TL_SUCCESS;  // removed or stopped: never announced
        }
    }
    if (!s.m_bTopologyEventsEnabled)
        VX_LOG_INFO(
            "Device is not supporting unsolicited events. Topology change thread not started");
    VX_LOG_INFO("Sending WM_DEVICE_NOTIFICATION : SCANNER_ATTACHED message to Vellicor layer");
    // GPTR gives zeroed memory, so fields that the copy below does not set are 0. If the
    // allocation fails, no announcement is posted, but the scanner is still made ready.
    auto* block = static_cast<PnPDeviceInfo*>(GlobalAlloc(GPTR, sizeof(PnPDeviceInfo)));
    if (block != nullptr) {
        {
            std::lock_guard lock(s.m_crsCascadedDevices);
            CopyDevice(block, &s.m_DevInfo, true);
            // What the cascade copy leaves out: the connection kind and the address.
            block->byInterface = s.m_DevInfo.byInterface;
            CopyFixedString(block->BTAddress, FieldText(s.m_DevInfo.BTAddress));
        }
        block->bIsTopologyChange = 0;
        block->nEventType = SCANNER_ATTACHED;
        // The message hands the block to the service window. If the post fails, the block goes to
        // ReleaseEventBlock rather than plain GlobalFree, because the copy may include the
        // cascade.
        if (!PostMessageA(ghServiceWnd, WM_DEVICE_NOTIFICATION, reinterpret_cast<WPARAM>(block),
                          static_cast<LPARAM>(s.DeviceHandleValue())))
            ReleaseEventBlock(static_cast<int32_t>(WM_DEVICE_NOTIFICATION), block);
    }
    if (s.HasPendingDecodes()) {
        VX_LOG_INFO("There are pending decode data events in the queue");
        const HANDLE waits[2] = {s.m_hDevRemoved, stopEvent};
        // This gives the service up to a second to take in the announcement before the scans
        // already queued are let through. A removal or a stop cuts the pause short, and the steps
        // below run in either case.
        WaitForMultipleObjects(2, waits, FALSE, kPendingDecodesPauseMs);
    }
    // This has to follow the announcement, or the service could receive scans from a scanner it
    // has not heard of.
    s.SetDeviceReady();
    // Joins and leaves of the cascade are followed once the root is announced.
    if (s.m_bTopologyEventsEnabled && !StartTopologyThread(s)) {
        VX_LOG_ERROR("The topology change thread of the scanner {} did not start",
                     s.GetDevicePath());
        // Cleared again so that the flag does not claim events that no thread is following.
        s.m_bTopologyEventsEnabled = false;
    }
    VX_LOG_DEBUG("PostMessageAfterDeviceInstall Completed Thread ID = {}", GetCurrentThreadId());
    return TL_SUCCESS;
}

bool StartBluetoothListener() {
    std::lock_guard lock(gListenLock);
    // join(0) only asks whether the thread has ended. If it has, for instance after a failed bind
    // or accept, its object is freed and a new thread takes its place, so a radio arrival can
    // revive a listener that gave up.
    if (gListener != nullptr && !gListener->join(0)) return true;  // one runs
    delete gListener;
    gListener = new plat::StoppableThread();
    return gListener->start(&RunServerMode);
}

void StopBluetoothListener() {
    std::unique_ptr<plat::StoppableThread> listener;
    {
        std::lock_guard lock(gListenLock);
        // Asked to stop under the lock, so a listener that has not yet published its
        // socket sees the request when it does and ends instead of accepting.
        if (gListener != nullptr) gListener->request_stop();
        if (gListenSocket != INVALID_SOCKET) closesocket(gListenSocket);  // ends its accept
        gListenSocket = INVALID_SOCKET;
        // The thread object is taken out under the lock but waited for after the lock is released.
        // The ending listener needs gListenLock in its finish step, so waiting with the lock held
        // would keep it from ending.
        listener.reset(gListener);
        gListener = nullptr;
    }
    if (listener != nullptr && !listener->stop(kThreadJoinMs))
        VX_LOG_ERROR("The Bluetooth listener did not end");
}

LRESULT HalyardWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_BT_DEVICE_DETACHED:
            VX_LOG_DEBUG("+++++++++++++++++++++BT device got detached++++++++++++++++++++");
            // The message carries the device handle and not a pointer, so a report that arrives
            // late cannot lead to a freed scanner.
            HandleBTDeviceRemove(static_cast<uint64_t>(wParam), true);
            return 0;
        case WM_DEVICECHANGE: {
            const auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
            // lParam is null for some device changes, and the header's type must be checked before
            // the block is read as the longer interface structure. Only the Bluetooth radio's
            // interface class gets past the next test.
            if (hdr == nullptr || hdr->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return 0;
            const auto* di = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
            if (std::memcmp(&di->dbcc_classguid, &GUID_BTHPORT_DEVICE_INTERFACE, sizeof(GUID)) != 0)
                return 0;
            if (wParam == DBT_DEVICEARRIVAL) {
                VX_LOG_INFO("Bluetooth radio arrived. Starting the listener");
                StartBluetoothListener();
                PostAdapterState(BLUETOOTH_ADAPTER_ON);
            } else if (wParam == DBT_DEVICEREMOVECOMPLETE) {
                VX_LOG_INFO("Bluetooth radio removed. Stopping the listener");
                // The listener is stopped before the service hears that the adapter is off; on
                // arrival it is likewise started before the service hears that it is on.
                StopBluetoothListener();
                PostAdapterState(BLUETOOTH_ADAPTER_OFF);
            }
            return 0;
        }
        case WM_VX_DEVICE_CHANGE:
            // The block in lParam belongs to this window once the message arrives, so it is freed
            // here even though nothing in it is used.
            if (lParam != 0) GlobalFree(reinterpret_cast<void*>(lParam));
            return 0;
        default:
            return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

void ShutdownPlugIn() {
    // In order: nothing new arrives (the listener, the worker), the removals under way
    // end, then every scanner left is released (its threads and downloads stopped, the
    // commands on it ended) and freed. The service is told nothing.
    StopBluetoothListener();
    StopCommandHandler();
    FinishRemovals();
    // The loop walks a snapshot because Remove changes the list. Only a scanner that this call
    // really took off the list is released, so one that was removed elsewhere in the meantime is
    // not released twice.
    for (CSSIScanner* scanner : gScannerList.Snapshot()) {
        if (gScannerList.Remove(scanner)) ReleaseScanner(scanner);
    }
    // Both registrations are withdrawn before the window goes, as the device notification is
    // addressed to that window.
    if (ghBtAuthRegistration != nullptr) BluetoothUnregisterAuthentication(ghBtAuthRegistration);
    ghBtAuthRegistration = nullptr;
    if (ghDevNotify != nullptr) UnregisterDeviceNotification(ghDevNotify);
    ghDevNotify = nullptr;
    // Only its own thread may destroy the window; elsewhere it goes with that thread.
    if (ghPnPHandlerWnd != nullptr &&
        GetWindowThreadProcessId(ghPnPHandlerWnd, nullptr) == GetCurrentThreadId())
        DestroyWindow(ghPnPHandlerWnd);
    ghPnPHandlerWnd = nullptr;
    ghServiceWnd = nullptr;
}

// ---- Init ------------------------------------------------------------------------------------

int Init(HWND serviceWindow, PnPDeviceInfo* devices, uint64_t* count,
         const SerialPortSetting* /*ports*/, int32_t /*portCount*/, int32_t /*ipCount*/) {
    // "Disabled": a DWORD other than 0 keeps the plug-in out; other types do not count.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBtSettingsKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD type = 0, value = 0, size = sizeof value;
        // size goes in as the room in value and comes back as the length stored. A longer value
        // makes the query fail and so does not disable the plug-in.
        const LSTATUS rc = RegQueryValueExA(key, "Disabled", nullptr, &type,
                                            reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        if (rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value != 0)
            return TL_FAILURE;
    }
    VX_LOG_INFO("Received a Init call");
    // Set to 0 early, so that the error return for a missing service window also reports no
    // scanners.
    if (count != nullptr) *count = 0;
    ghServiceWnd = nullptr;
    VX_LOG_INFO("Populate the Bluetooth address look up table from registry.");
    BtAddressFilter filter = PopulateBtAddrLookupTable();
    VX_LOG_INFO("gbIsBtAddrsFilterEnabled = {}", filter.enabled);
    // The filter must be in place before the pairing callback is registered and the listener
    // starts, because both test devices against it.
    SetPairingFilter(std::move(filter));
    if (serviceWindow == nullptr) return TL_ERR_BAD_ARG;
    // The window is stored before any thread starts, since the attach threads post their
    // announcements to it.
    ghServiceWnd = serviceWindow;
    if (ghBtAuthRegistration == nullptr)
        BluetoothRegisterForAuthenticationEx(nullptr, &ghBtAuthRegistration, fnAuthCallBackEx,
                                             nullptr);
    // The window must exist before the listener starts, because AttachConnection copies its handle
    // into each scanner. Its messages are delivered on the thread that calls Init, so that thread
    // has to run a message loop. A repeated Init keeps the window it finds.
    if (ghPnPHandlerWnd == nullptr) {
        ghPnPHandlerWnd = CreatePnPHandlerWindow(
            serviceWindow, PnPHandlerInstance("Halyard", &gWindowTag), HalyardWndProc, 0);
        DEV_BROADCAST_DEVICEINTERFACE_A filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = GUID_BTHPORT_DEVICE_INTERFACE;
        if (ghPnPHandlerWnd != nullptr)
            ghDevNotify =
                RegisterDeviceNotificationA(ghPnPHandlerWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    StartBluetoothListener();
    std::size_t listed = 0;
    {
        // The command lock keeps AttachConnection from listing a scanner while the records are
        // copied. Scanners already listed are returned here, so a repeated Init tells the service
        // about those that stayed connected.
        std::lock_guard lock(m_crsCommandLock);
        for (CSSIScanner* scanner : gScannerList.Snapshot()) {
            // A caller that passes devices must provide room for kMaxInitRecords records, as the
            // size of the array is not known here. With a null array the count stays 0.
            if (listed >= kMaxInitRecords || devices == nullptr) break;
            std::lock_guard tree(scanner->m_crsCascadedDevices);
            CopyDevice(&devices[listed], &scanner->m_DevInfo, true);
            ++listed;
        }
    }
    if (count != nullptr) *count = listed;
    VX_LOG_INFO(
        "******************* SSI_BT Init completed. Scanners = {} **************************",
        listed);
    // Commands are accepted last, when the window, the listener and the returned records are all
    // in place.
    StartCommandHandler();
    return TL_SUCCESS;
}

// ---- Close -----------------------------------------------------------------------------------

int Close(uint64_t deviceHandle) {
    {
        std::lock_guard lock(m_crsCommandLock);
        CSSIScanner* scanner = gScannerList.Find(deviceHandle);
        // An unlisted handle and a scanner whose Close fails give the same result, and in both
        // cases the scanner list is left as it is.
        if (scanner == nullptr || scanner->Close() != 0) return TL_ERR_NOT_OPEN;
    }
    // Called after the command lock is released, and given the handle rather than the pointer,
    // because the scanner may be taken off the list by another thread once the lock is free.
    RemoveScanner(deviceHandle, false, false);
    return TL_SUCCESS;
}
