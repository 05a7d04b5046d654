#include "HalyardGlobals.h"

#include <algorithm>
#include <cstdlib>

#include "HalyardCascades.h"
#include "HalyardFeatures.h"
#include "HalyardFirmware.h"
#include "HalyardSeams.h"
#include "PairingCommand.h"
#include "PlugInInit.h"
#include "SSIScanner.h"

HWND ghServiceWnd = nullptr;
HWND ghPnPHandlerWnd = nullptr;
int32_t gnUnsolicitedEvents = 0;
uint8_t gbSSDevDisable = 0;
uint8_t gbDSDevDisable = 0;
uint32_t gDWRegSSIWriteTimeout = 0;
std::recursive_mutex m_crsCommandLock;
ScannerList gScannerList;

namespace {

// The parts of the transport that exist. Defined before the unload below, so they are
// destroyed after it has stopped everything that runs in them.
CHalyardCascades gCascades;
CHalyardFirmware gFirmware;
CHalyardFeatures gFeatures;

// The plug-in's unload (the library leaves the process, or the process ends): the
// listener and every scanner stopped, joined and freed before the list and the lock go
// (they are defined above, so destroyed after this).
struct PlugInUnload {
    ~PlugInUnload() { ShutdownPlugIn(); }
} gUnload;

}  // namespace

const HalyardSeams gHalyardSeams{&gCascades, &gFirmware, &gFeatures, &HalyardPairing()};

void ScannerList::Add(CSSIScanner* scanner) {
    std::lock_guard lock(m_lock);
    m_items.push_back(scanner);
}

bool ScannerList::AddIfConnected(CSSIScanner* scanner) {
    std::lock_guard lock(m_lock);
    if (scanner->ReaderEnded()) return false;
    m_items.push_back(scanner);
    return true;
}

CSSIScanner* ScannerList::Take(uint64_t deviceHandle) {
    if (deviceHandle == 0) return nullptr;
    std::lock_guard lock(m_lock);
    for (auto it = m_items.begin(); it != m_items.end(); ++it) {
        if ((*it)->DeviceHandleValue() == deviceHandle) {
            CSSIScanner* scanner = *it;
            m_items.erase(it);
            return scanner;
        }
    }
    return nullptr;
}

CSSIScanner* ScannerList::TakeByAddress(uint64_t address) {
    std::lock_guard lock(m_lock);
    for (auto it = m_items.begin(); it != m_items.end(); ++it) {
        if (!(*it)->m_bSerialPort && BluetoothAddressOf(**it) == address) {
            CSSIScanner* scanner = *it;
            m_items.erase(it);
            return scanner;
        }
    }
    return nullptr;
}

uint64_t BluetoothAddressOf(const CSSIScanner& scanner) {
    return std::strtoull(scanner.GetDevicePath().c_str(), nullptr, 16);
}

bool ScannerList::Remove(CSSIScanner* scanner) {
    std::lock_guard lock(m_lock);
    auto it = std::find(m_items.begin(), m_items.end(), scanner);
    if (it == m_items.end()) return false;
    m_items.erase(it);
    return true;
}

CSSIScanner* ScannerList::Find(uint64_t deviceHandle) const {
    if (deviceHandle == 0) return nullptr;
    std::lock_guard lock(m_lock);
    for (CSSIScanner* scanner : m_items) {
        if (scanner->DeviceHandleValue() == deviceHandle) return scanner;
    }
    return nullptr;
}

bool ScannerList::Contains(const CSSIScanner* scanner) const {
    std::lock_guard lock(m_lock);
    return std::find(m_items.begin(), m_items.end(), scanner) != m_items.end();
}

std::vector<CSSIScanner*> ScannerList::Snapshot() const {
    std::lock_guard lock(m_lock);
    return m_items;
}
