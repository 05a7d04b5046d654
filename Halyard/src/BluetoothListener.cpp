#include "BluetoothListener.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "BluetoothAuth.h"
#include "HalyardGlobals.h"
#include "SSIScanner.h"
#include "ScannerAttach.h"
#include "ScannerRemoval.h"
#include "Text.h"
#include "host_types.h"
#include "platform/bluetooth.h"
#include "platform/kernel.h"
#include "platform/winsock.h"
#include "platform/ws2bth.h"
#include "pnp_device_info.h"
#include "transport_results.h"
#include "vx_log.h"

namespace {

constexpr DWORD kBindRetryMs = 5000;
constexpr DWORD kServiceRetryMs = 10000;
constexpr int kServiceTries = 3;
constexpr DWORD kAcceptSettleMs = 100;
constexpr DWORD kThreadJoinMs = 30000;

// The listener: one runs at a time, and the ones told to stop may still be ending (one
// can be in a scanner's Open, or waiting for the command lock to list its scanner).
// gListenLock guards the socket the running one listens on, which a stop closes to end
// it, with the run that published it, and the thread objects. Nothing here has a
// destructor that could run before the unload ends the listeners (HalyardGlobals.cpp).
std::mutex gListenLock;
SOCKET gListenSocket = INVALID_SOCKET;
uint64_t gListenRun = 0;  // the run whose socket gListenSocket is (0: none)
uint64_t gLastRun = 0;
// The run that registered the service record last: only it takes the record away, so a
// listener that ends after a newer one registered leaves the newer one's record.
uint64_t gRegisteredRun = 0;
plat::StoppableThread* gListener = nullptr;
// Stopped and not yet joined, newest first: joined once ended, never on the window's
// thread while they run. A plain list head, so that no destructor of its own runs.
struct EndingListener {
    plat::StoppableThread* thread;
    EndingListener* next;
};
EndingListener* gEnding = nullptr;

// Frees the stopped listeners that have ended. Under gListenLock.
void ReapEnded() {
    for (EndingListener** at = &gEnding; *at != nullptr;) {
        EndingListener* listener = *at;
        if (!listener->thread->join(0)) {
            at = &listener->next;
            continue;
        }
        *at = listener->next;
        delete listener->thread;
        delete listener;
    }
}

// True when the machine has paired with the device: a connection from anyone else is
// refused.
bool IsPairedDevice(uint64_t address) {
    BLUETOOTH_DEVICE_SEARCH_PARAMS params{};
    params.dwSize = sizeof params;
    params.fReturnAuthenticated = TRUE;
    params.fReturnRemembered = TRUE;
    BLUETOOTH_DEVICE_INFO info{};
    info.dwSize = sizeof info;
    HBLUETOOTH_DEVICE_FIND find = BluetoothFindFirstDevice(&params, &info);
    if (find == nullptr) return false;
    bool paired = false;
    do {
        if (info.Address.ullLong == address && (info.fAuthenticated || info.fRemembered))
            paired = true;
    } while (!paired && BluetoothFindNextDevice(find, &info));
    BluetoothFindDeviceClose(find);
    return paired;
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
    scanner->m_hPlugInWnd = ghPnPHandlerWnd;
    const int rc = scanner->Open();
    if (rc != TL_SUCCESS && rc != TL_ERR_ALREADY_OPEN) {
        VX_LOG_DEBUG("Failed to Open device.\n");
        delete scanner;  // closes the connection
        return;
    }
    VX_LOG_DEBUG("Open:Device added into the list");
    {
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

DWORD RunServerMode(HANDLE stop) {
    WSADATA data{};
    switch (WSAStartup(MAKEWORD(2, 2), &data)) {
        case 0:
            VX_LOG_INFO("WSAStartup() returned SUCCESS");
            break;
        case WSASYSNOTREADY:
            VX_LOG_ERROR("WSAStartup() returned WSASYSNOTREADY");
            break;
        case WSAVERNOTSUPPORTED:
            VX_LOG_ERROR("WSAStartup() returned WSAVERNOTSUPPORTED");
            break;
        case WSAEINPROGRESS:
            VX_LOG_ERROR("WSAStartup() returned WSAEINPROGRESS");
            break;
        case WSAEPROCLIM:
            VX_LOG_ERROR("WSAStartup() returned WSAEPROCLIM");
            break;
        case WSAEFAULT:
            VX_LOG_ERROR("WSAStartup() returned WSAEFAULT");
            break;
        default:
            VX_LOG_ERROR("WSAStartup() returned NOT SUCCESS");
            break;
    }
    char computer[256] = {};
    DWORD computerSize = sizeof computer;
    SOCKET listening = INVALID_SOCKET;
    CSADDR_INFO address{};
    SOCKADDR_BTH local{};
    GUID serviceClass = SerialPortServiceClass_UUID;
    WSAQUERYSETA query{};
    uint64_t registered = 0;  // the run under which the service record was registered
    uint64_t published = 0;   // the run under which gListenSocket is this socket
    // Called without gListenLock.
    auto finish = [&]() -> DWORD {
        {
            std::lock_guard lock(gListenLock);
            if (published == 0) {
                if (listening != INVALID_SOCKET) closesocket(listening);
            } else if (gListenRun == published) {
                // Otherwise the stop that ended the accept closed it already (and a later
                // listener's socket may have its number).
                closesocket(listening);
                gListenSocket = INVALID_SOCKET;
                gListenRun = 0;
            }
        }
        if (registered != 0) {
            std::lock_guard lock(gListenLock);
            if (gRegisteredRun == registered) {
                WSASetServiceA(&query, RNRSERVICE_DELETE, 0);
                gRegisteredRun = 0;
            }
        }
        WSACleanup();
        return 1;
    };
    if (!GetComputerNameA(computer, &computerSize)) {
        VX_LOG_ERROR("GetComputerName()call failed. WSAGetLastError=[{}]", WSAGetLastError());
        return finish();
    }
    VX_LOG_INFO("Openning soket to listen for incomming connection requests");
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
    if (getsockname(listening, reinterpret_cast<SOCKADDR*>(&local), &nameLength) != 0) {
        VX_LOG_ERROR("getsockname() call failed w/socket = [0x%I64X]. WSAGetLastError=[{}]",
                     WSAGetLastError());
        return finish();
    }
    address.LocalAddr.lpSockaddr = reinterpret_cast<LPSOCKADDR>(&local);
    address.LocalAddr.iSockaddrLength = sizeof local;
    address.iSocketType = SOCK_STREAM;
    address.iProtocol = BTHPROTO_RFCOMM;
    // The instance name: at most 24 characters of the computer name.
    char instance[25] = {};
    std::memcpy(instance, computer, std::min(std::strlen(computer), sizeof instance - 1));
    query = ServiceRecord(instance, &serviceClass, &address);
    VX_LOG_INFO("Calling WSASetService()");
    for (int i = 0; i < kServiceTries && registered == 0; ++i) {
        {
            std::lock_guard lock(gListenLock);
            if (WSASetServiceA(&query, RNRSERVICE_REGISTER, 0) == 0) {
                registered = gRegisteredRun = ++gLastRun;
                break;
            }
        }
        VX_LOG_ERROR("WSASetService() call failed. WSAGetLastError=[{}]\n", WSAGetLastError());
        if (i + 1 < kServiceTries && WaitForSingleObject(stop, kServiceRetryMs) == WAIT_OBJECT_0)
            return finish();
    }
    if (registered == 0) return finish();
    VX_LOG_INFO("Listening for incomming connection requests");
    if (listen(listening, 2) != 0) {
        VX_LOG_ERROR("listen() call failed w/socket = [0x%I64X]. WSAGetLastError=[{}]\n",
                     WSAGetLastError());
        return finish();
    }
    {
        std::lock_guard lock(gListenLock);
        // A stop that came first finds no socket to close: the listener ends here.
        if (WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) {
            published = ++gLastRun;
            gListenSocket = listening;
            gListenRun = published;
        }
    }
    if (published == 0) return finish();
    for (;;) {
        VX_LOG_INFO("Waiting to accept incomming connection requests");
        SOCKADDR_BTH peer{};
        int peerLength = sizeof peer;
        SOCKET connection = accept(listening, reinterpret_cast<SOCKADDR*>(&peer), &peerLength);
        if (connection == INVALID_SOCKET) {
            VX_LOG_ERROR("accept() call failed. WSAGetLastError=[{}]\n", WSAGetLastError());
            break;
        }
        VX_LOG_DEBUG("Successfully connected to the scanner....\n");
        Sleep(kAcceptSettleMs);
        if (!FilterByBluetoothAddress(PairingFilter(), peer.btAddr) ||
            !IsPairedDevice(peer.btAddr)) {
            VX_LOG_WARN("Connection from {} refused: the device is not a paired scanner",
                        FormatBluetoothAddress(peer.btAddr));
            closesocket(connection);
            continue;
        }
        AttachConnection(connection, peer.btAddr);
    }
    return finish();
}

}  // namespace

WSAQUERYSETA ServiceRecord(char* instance, GUID* serviceClass, CSADDR_INFO* address) {
    static char comment[] =
        "Example Service instance registered in the directory service "
        "through RnR";
    WSAQUERYSETA query{};
    query.dwSize = sizeof query;
    query.lpszServiceInstanceName = instance;
    query.lpServiceClassId = serviceClass;
    query.lpszComment = comment;
    query.dwNameSpace = NS_BTH;
    query.dwNumberOfCsAddrs = 1;
    query.lpcsaBuffer = address;
    return query;
}

std::string FormatBluetoothAddress(uint64_t address) {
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

bool StartBluetoothListener() {
    std::lock_guard lock(gListenLock);
    ReapEnded();
    if (gListener != nullptr && !gListener->join(0)) return true;  // one runs
    delete gListener;
    gListener = new plat::StoppableThread();
    return gListener->start(&RunServerMode);
}

void StopBluetoothListener() {
    std::lock_guard lock(gListenLock);
    // Asked to stop under the lock, so a listener that has not yet published its socket
    // sees the request when it does and ends instead of accepting.
    if (gListener != nullptr) gListener->request_stop();
    // Closing it ends its accept; a connection it has in hand is finished first, and the
    // listener then ends on its own. It is joined later, never here: the caller (the
    // radio removal on the service's main thread) must not wait for a scanner's Open or
    // for the command lock.
    if (gListenSocket != INVALID_SOCKET && closesocket(gListenSocket) != 0)
        VX_LOG_DEBUG("Error occoured while closing socket : {}", WSAGetLastError());
    gListenSocket = INVALID_SOCKET;
    gListenRun = 0;
    if (gListener != nullptr) gEnding = new EndingListener{gListener, gEnding};
    gListener = nullptr;
    ReapEnded();
}

void FinishBluetoothListeners() {
    StopBluetoothListener();
    EndingListener* ending = nullptr;
    {
        std::lock_guard lock(gListenLock);
        std::swap(ending, gEnding);
    }
    while (ending != nullptr) {
        EndingListener* listener = ending;
        ending = listener->next;
        if (listener->thread->join(kThreadJoinMs)) {
            delete listener->thread;
        } else {
            // Never freed under the running thread.
            VX_LOG_ERROR("The Bluetooth listener did not end");
        }
        delete listener;
    }
}
