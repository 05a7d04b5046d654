// The one gate of a scanner's data: every label, ISO/IEC 15434 record and cordless decode a
// USB scanner hands the service goes through PassScannerData, and nothing else posts one.
//
// The rule, whole:
// - The service learns of a scanner from its attach (Init's list, or the attach an arrival
//   thread or a late preparation of Init posts). From the open until then (m_bAnnounced
//   false), everything the readers assemble is held.
// - A record of a cascaded scanner (its path not empty) that the tree does not hold while
//   a topology thread has a change queued or in hand is held too, so that it goes once the
//   change has brought its scanner in, under that scanner's identity.
// - Nothing overtakes a held record of the same scanner (the same path); another scanner's
//   record goes on, so that it never comes after its own scanner's detach.
// - Held records go, in the order read, when they can be placed: after the attach (the
//   arrival posts it under m_mtxAnnounce and releases at once), after each change a topology
//   thread or a refresh took in, before each new record.
// - A record, held or not, takes the identity the tree gives its path as it goes; one
//   whose scanner the tree still lacks once no change is pending (or as its scanner
//   leaves) names no scanner: it is logged (its length, its place, the scanner) and
//   dropped, never credited to one on its way (that one did not read it, and its reader
//   may have left before the tree was read).
// - A scanner that leaves posts what it holds before its detach when it was announced; one
//   removed before it was announced drops them, with a log line.
//
// All of it is under m_mtxAnnounce, the lock under which the attach and the detach are
// posted, so no record goes before its scanner's attach or after its detach. The tree is
// read under m_crsCascadedDevices (taken after m_mtxAnnounce, never the other way), the
// topology lists under their own locks (likewise).
#include <algorithm>

#include "DroppedDecode.h"
#include "HIDScanner.h"
#include "Transport.h"
#include "image_records.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

// Records held while a scanner is not yet announced, at most.
constexpr std::size_t kMaxHeldDecodes = 256;

// The bytes of the label or record in block, as its message carries it.
std::size_t DataLength(UINT message, const void* block) {
    if (message == WM_ISO15434)
        return static_cast<std::size_t>(
            std::max(static_cast<const ImageEventRecord*>(block)->nDataLength, 0));
    return static_cast<const DecodeDataRecord*>(block)->nDataLength;
}

}  // namespace

void CHIDScanner::PassScannerData(UINT message, void* block, DeviceIdentity* identity,
                                  const PostedIdentity& owner) {
    {
        std::lock_guard lock(m_mtxAnnounce);
        // What the tree can place by now goes before this one.
        ReleaseHeldDecodesLocked();
        if (HoldsDecodeLocked(owner.path)) {
            if (m_vecHeldDecodes.size() >= kMaxHeldDecodes) {
                VX_LOG_WARN("Held decode data full; the oldest is dropped");
                GlobalFree(m_vecHeldDecodes.front().block);
                m_vecHeldDecodes.erase(m_vecHeldDecodes.begin());
            }
            VX_LOG_INFO("Decode data held until its scanner is announced");
            m_vecHeldDecodes.push_back({message, block, identity, owner.path});
            return;
        }
        // A cascaded sender goes out as the tree holds it now: as itself when the tree took
        // it in since the record came, not at all when the tree lacks it.
        if (!owner.path.empty()) {
            bool known = false;
            const PostedIdentity now = IdentityAt(owner.path, &known);
            if (!known) {
                DropUnplacedLocked(message, block, owner.path);
                return;
            }
            *identity = now.identity;
        }
    }
    // The attach went before this (under the same lock).
    m_Transport.PostBlock(message, block, owner.hDevice);
}

void CHIDScanner::HoldUntilAnnounced(bool hold) {
    std::lock_guard lock(m_mtxAnnounce);
    m_bAnnounced = !hold;
}

void CHIDScanner::AnnouncedLocked() {
    m_bAttachPosted = true;
    m_bAnnounced = true;
    ReleaseHeldDecodesLocked();
}

void CHIDScanner::LeavingLocked() {
    // The service still knows an announced scanner until its detach.
    ReleaseHeldDecodesLocked(true);
    DropHeldDecodesLocked();
}

PostedIdentity CHIDScanner::IdentityAt(const std::vector<uint8_t>& path, bool* known) {
    PostedIdentity posted;
    bool whole = true;
    {
        std::lock_guard lock(m_crsCascadedDevices);
        const PnPDeviceInfo* current = &m_DevInfo;
        for (const uint8_t slot : path) {
            if (slot >= CASCADE_SLOTS || !current->bHasCascadedDevices ||
                current->pCascadedDevices == nullptr ||
                current->pCascadedDevices[slot].bPresent != 1) {
                whole = false;
                break;
            }
            current = &current->pCascadedDevices[slot];
        }
        posted = IdentityOf(*current);
    }
    posted.hDevice = DeviceHandleValue();
    posted.path = path;
    if (known != nullptr) *known = whole;
    return posted;
}

bool CHIDScanner::TopologyChanging() {
    // The lists first: a thread counts a record as in hand before it takes it off its list
    // (under the list's lock), so a record is seen in one place or the other.
    bool queued = false;
    {
        std::lock_guard lock(m_crsRSM2Events);
        queued = !m_lstRSM2Events.empty();
    }
    if (queued && IsTopologyThreadRunning(RSM_VERSION_2)) return true;
    {
        std::lock_guard lock(m_crsRSM3Events);
        queued = !m_lstRSM3Events.empty();
    }
    if (queued && IsTopologyThreadRunning(RSM_VERSION_3)) return true;
    return m_nTopologyHandling.load() > 0;
}

bool CHIDScanner::HoldsDecodeLocked(const std::vector<uint8_t>& path) {
    if (!m_bAnnounced) return true;
    // Nothing overtakes a record of the same scanner held before it. Another scanner's
    // goes on: held behind, it could come after its own scanner's detach.
    if (std::any_of(m_vecHeldDecodes.begin(), m_vecHeldDecodes.end(),
                    [&](const HeldData& held) { return held.path == path; }))
        return true;
    if (path.empty()) return false;
    bool known = false;
    IdentityAt(path, &known);
    return !known && TopologyChanging();
}

void CHIDScanner::ReleaseHeldDecodesLocked(bool leaving) {
    if (!m_bAnnounced || m_vecHeldDecodes.empty()) return;
    // A scanner that leaves takes no change in any more: what it holds goes now.
    const bool changing = !leaving && TopologyChanging();
    std::size_t posted = 0;
    std::vector<HeldData> waiting;
    // In order per scanner: one that has to wait keeps its scanner's later ones waiting.
    for (HeldData& held : m_vecHeldDecodes) {
        const bool behind = std::any_of(waiting.begin(), waiting.end(),
                                        [&](const HeldData& w) { return w.path == held.path; });
        bool known = false;
        const PostedIdentity owner = IdentityAt(held.path, &known);
        if (behind || (!known && changing)) {
            waiting.push_back(std::move(held));
            continue;
        }
        if (!known) {
            DropUnplacedLocked(held.message, held.block, held.path);
            continue;
        }
        *held.identity = owner.identity;
        m_Transport.PostBlock(held.message, held.block, owner.hDevice);
        ++posted;
    }
    if (posted > 0) VX_LOG_INFO("Posted {} held decodes", posted);
    if (!waiting.empty()) VX_LOG_DEBUG("{} held decodes wait for their scanner", waiting.size());
    m_vecHeldDecodes = std::move(waiting);
}

void CHIDScanner::DropUnplacedLocked(UINT message, void* block, const std::vector<uint8_t>& path) {
    std::string serial;
    {
        std::lock_guard lock(m_crsCascadedDevices);
        if (!m_DevInfo.bRSMDataUnavailable) serial = FieldText(m_DevInfo.SerialNumber);
    }
    LogDroppedDecode("CHIDScanner::PassScannerData", DataLength(message, block), path,
                     DroppedDecodeScanner(serial, GetDevicePath()), kNoScannerAtPlace);
    GlobalFree(block);
}

void CHIDScanner::ReleaseHeldDecodes() {
    std::lock_guard lock(m_mtxAnnounce);
    ReleaseHeldDecodesLocked();
}

void CHIDScanner::DropHeldDecodesLocked() {
    if (!m_vecHeldDecodes.empty())
        VX_LOG_WARN("{} decodes held for a scanner that was removed are dropped",
                    m_vecHeldDecodes.size());
    for (HeldData& held : m_vecHeldDecodes) GlobalFree(held.block);
    m_vecHeldDecodes.clear();
}
