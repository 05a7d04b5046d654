#include "ScannerRemoval.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "HalyardGlobals.h"
#include "HalyardSeams.h"
#include "SSIScanner.h"
#include "ScannerAttach.h"
#include "TopologyThread.h"
#include "host_types.h"
#include "platform/bluetooth.h"
#include "platform/kernel.h"
#include "platform/user.h"
#include "pnp_device_info.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

constexpr DWORD kThreadJoinMs = 30000;
constexpr DWORD kObtainMs = 10000;  // the device mutex and the tunnel, before the delete

// The detach record of a scanner (its identity, no cascade).
void PostDetach(CSSIScanner& scanner) {
    auto* block = static_cast<PnPDeviceInfo*>(GlobalAlloc(GPTR, sizeof(PnPDeviceInfo)));
    if (block == nullptr) return;
    {
        std::lock_guard lock(scanner.m_crsCascadedDevices);
        PnPDeviceInfo copy = scanner.m_DevInfo;
        copy.pCascadedDevices = nullptr;
        copy.nDeviceCount = 0;
        copy.bHasCascadedDevices = 0;
        *block = copy;
    }
    block->nEventType = SCANNER_DETTACHED;
    block->nScannerType = SCANNER_TYPES_SSI_BT;
    block->bIsTopologyChange = 0;
    block->hDevice = scanner.DeviceHandleValue();
    if (!PostMessageA(ghServiceWnd, WM_DEVICE_NOTIFICATION, reinterpret_cast<WPARAM>(block),
                      static_cast<LPARAM>(scanner.DeviceHandleValue())))
        GlobalFree(block);
}

void Unpair(CSSIScanner& scanner) {
    BLUETOOTH_ADDRESS address{};
    address.ullLong = BluetoothAddressOf(scanner);
    const DWORD rc = BluetoothRemoveDevice(&address);
    if (rc == ERROR_SUCCESS) {
        VX_LOG_INFO("Bluetooth device successfully unpaired");
    } else if (rc == ERROR_NOT_FOUND) {
        VX_LOG_WARN("Bluetooth device not found on paired device list");
    } else {
        VX_LOG_WARN("BluetoothRemoveDevice failed. Error code: ");
    }
}

// Every wait on a scanner that has left woken; a download ends before the service hears
// of the detach, and reports nothing.
void WakeWaits(CSSIScanner& scanner) {
    SetEvent(scanner.m_hDevRemoved);
    SetEvent(scanner.m_hDIOReadExit);
    gHalyardSeams.firmware->Removed(scanner);
}

// The first half for a scanner just taken out of the list (null: none was listed): every
// wait on it woken, the service told. Its pairing is removed on the removal thread: that
// writes the registry, which the window does not wait for.
CSSIScanner* Detach(CSSIScanner* scanner) {
    if (scanner == nullptr) {
        VX_LOG_INFO("Matching Device for removal NOT found in the list");
        return nullptr;
    }
    VX_LOG_INFO("Matching Device for removal found in the list");
    WakeWaits(*scanner);
    // A scanner of a serial port was never announced, nor paired.
    if (!scanner->m_bSerialPort) {
        scanner->m_Gate.Depart(
            [&] { PostAttach(*scanner); },
            [&] {
                VX_LOG_INFO(
                    "Sending WM_DEVICE_NOTIFICATION : SCANNER_DETTACHED message to "
                    "Vellicor layer");
                PostDetach(*scanner);
            });
    }
    return scanner;
}

// The removal thread: releases what the window detached, one scanner after the other.
// Made on first use and ended by FinishRemovals (never by a static destructor).
class RemovalThread {
public:
    RemovalThread() : m_Thread([this] { Run(); }) {}
    ~RemovalThread() {
        {
            std::lock_guard lock(m_Lock);
            m_Stop = true;
        }
        m_Wake.notify_all();
        m_Thread.join();
    }
    void Queue(CSSIScanner* scanner, bool unpair) {
        {
            std::lock_guard lock(m_Lock);
            m_Queue.push_back({scanner, unpair});
        }
        m_Wake.notify_all();
    }

private:
    void Run() {
        for (;;) {
            Removal removal;
            {
                std::unique_lock lock(m_Lock);
                m_Wake.wait(lock, [this] { return m_Stop || !m_Queue.empty(); });
                if (m_Queue.empty()) return;  // stopped, nothing left
                removal = m_Queue.front();
                m_Queue.pop_front();
            }
            if (removal.unpair && !removal.scanner->m_bSerialPort) Unpair(*removal.scanner);
            ReleaseScanner(removal.scanner);
        }
    }

    struct Removal {
        CSSIScanner* scanner = nullptr;
        bool unpair = false;
    };
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::deque<Removal> m_Queue;
    bool m_Stop = false;
    std::thread m_Thread;
};

std::mutex gRemovalsLock;
RemovalThread* gRemovals = nullptr;

}  // namespace

namespace {

// Hands a detached scanner to the removal thread (unpair: its pairing removed first);
// false when none was detached.
bool QueueRelease(CSSIScanner* scanner, bool unpair) {
    if (scanner == nullptr) return false;
    std::lock_guard lock(gRemovalsLock);
    if (gRemovals == nullptr) gRemovals = new RemovalThread();
    gRemovals->Queue(scanner, unpair);
    return true;
}

}  // namespace

bool HandleBTDeviceRemove(uint64_t deviceHandle, bool unpair) {
    VX_LOG_DEBUG("PBTH_HCI_EVENT_INFO - Connection has been terminated...\n");
    VX_LOG_INFO("HandleDeviceInterfaceChange: DBT_DEVICEREMOVECOMPLETE message");
    return QueueRelease(Detach(gScannerList.Take(deviceHandle)), unpair);
}

bool HandleBTConnectionEnded(uint64_t address) {
    VX_LOG_DEBUG("PBTH_HCI_EVENT_INFO - Connection has been terminated...");
    VX_LOG_INFO("HandleDeviceInterfaceChange: DBT_DEVICEREMOVECOMPLETE message");
    return QueueRelease(Detach(gScannerList.TakeByAddress(address)), false);
}

void RemoveClosedScanner(CSSIScanner* scanner) {
    WakeWaits(*scanner);
    ReleaseScanner(scanner);
}

void ReleaseScanner(CSSIScanner* scanner) {
    FreeScanner(scanner, CloseScanner(scanner));
}

bool CloseScanner(CSSIScanner* scanner) {
    // Commands that found the scanner before it left the list hold the command lock from
    // their lookup on; the listener starts the attach thread under it too.
    { std::lock_guard barrier(m_crsCommandLock); }
    SetEvent(scanner->m_hDevRemoved);
    bool ended = scanner->m_AttachThread.stop(kThreadJoinMs);
    if (!ended)
        VX_LOG_ERROR("The attach thread of the scanner {} did not end", scanner->GetDevicePath());
    if (scanner->m_TopologyThread.thread_handle() != nullptr)
        VX_LOG_INFO("Stoping Topology change thread...");
    ended = StopTopologyThread(*scanner) && ended;
    ended = gHalyardSeams.firmware->Stop(*scanner) && ended;
    // Whatever a command's tail still holds (the device mutex, the tunnel) is let go.
    const HANDLE both[2] = {scanner->m_hDevAccessMutex, scanner->m_bIsTunneledForCommand};
    const DWORD wait = WaitForMultipleObjects(2, both, TRUE, kObtainMs);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED_0 || wait == WAIT_ABANDONED_0 + 1) {
        ReleaseMutex(scanner->m_hDevAccessMutex);
        ResetEvent(scanner->m_bIsTunneledForCommand);
    } else {
        VX_LOG_DEBUG(
            "--------- Cannot acquire the device access mutex and tunnel for delete the device.. "
            "Exit without deleting..");
        ended = false;
    }
    VX_LOG_DEBUG("-- Closing m_hDevHandle");
    scanner->Close();
    return ended;
}

void FreeScanner(CSSIScanner* scanner, bool ended) {
    if (ended) {
        delete scanner;
    } else {
        VX_LOG_ERROR("The scanner {} is still in use: it is left allocated",
                     scanner->GetDevicePath());
    }
}

void FinishRemovals() {
    RemovalThread* removals = nullptr;
    {
        std::lock_guard lock(gRemovalsLock);
        removals = gRemovals;
        gRemovals = nullptr;
    }
    delete removals;  // releases what is queued, then ends
}
