// The plug-in-wide state of Halyard: the windows it posts to, the settings it was
// handed, its scanner list and its command lock.
//
// Lock order of the plug-in, outermost first:
//   m_crsCommandLock (re-entrant; one command of the plug-in at a time)
//   -> gScannerList's lock (held for one list step only)
//   -> a scanner's m_hDevAccessMutex (one exchange with that scanner)
//   -> its m_hcrWriteBufferAccess (socket writes and received-packet handling)
//   -> one of its m_mtxRmdResponse, its gate's lock (DecodeGate), m_crsCascadedDevices,
//      m_crsTopologyEventList (each held briefly, never two at once, but for the gate's
//      lock -> m_crsCascadedDevices while a decode's reader is looked up, and the gate's
//      lock -> m_crsTopologyEventList while a change is counted and queued).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/types.h"

class CSSIScanner;

// Window messages of the plug-in's own hidden window.
inline constexpr UINT WM_BT_DEVICE_DETACHED = 0x8CD2;  // wParam: the scanner's device handle

// The service's window, which every message for the service goes to.
extern HWND ghServiceWnd;
// The plug-in's own hidden window; a scanner's reader reports its end there.
extern HWND ghPnPHandlerWnd;

// Settings from SetGlobalConfigs; 0 until it is called.
extern int32_t gnUnsolicitedEvents;
extern uint8_t gbSSDevDisable;
extern uint8_t gbDSDevDisable;
extern uint32_t gDWRegSSIWriteTimeout;  // ms, each socket write

extern std::recursive_mutex m_crsCommandLock;

// The scanners of the plug-in, found by their device handle. The list does not own
// them; lookups are valid while the caller holds m_crsCommandLock, which every removal
// takes (and lets go) before it frees a scanner (ScannerRemoval.h).
class ScannerList {
public:
    void Add(CSSIScanner* scanner);
    // Lists a scanner whose connection has not ended; false (not listed) when it has.
    // A reader reports its end after it marks it, so an end that this misses is
    // reported later and finds the scanner listed.
    bool AddIfConnected(CSSIScanner* scanner);
    bool Remove(CSSIScanner* scanner);
    // Finds and unlinks the scanner of that device handle in one step; null when none.
    CSSIScanner* Take(uint64_t deviceHandle);
    // Likewise the first scanner connected over Bluetooth from that 64-bit address.
    CSSIScanner* TakeByAddress(uint64_t address);
    // The scanner whose device handle is deviceHandle, or null.
    CSSIScanner* Find(uint64_t deviceHandle) const;
    bool Contains(const CSSIScanner* scanner) const;
    std::vector<CSSIScanner*> Snapshot() const;

private:
    mutable std::mutex m_lock;
    std::vector<CSSIScanner*> m_items;
};
extern ScannerList gScannerList;

// The 64-bit Bluetooth address of a scanner connected over Bluetooth (its device path).
uint64_t BluetoothAddressOf(const CSSIScanner& scanner);

// The never-tunnelled opcodes: they always go to the scanner the handle names.
bool IsDirectOnlyOpcode(int32_t opcode);
// The asynchronous command worker, made once per process by Init; stopped and joined
// at unload.
void StartCommandHandler();
void StopCommandHandler();
// Switches the topology-change events of the scanner on (attribute 964): -3 for a
// handle not listed, -4 when the exchange threw, else the exchange's result or the
// reply's status. The code is not used.
int SendHIDScannerCommand(uint64_t deviceHandle, uint16_t code);
