// Decodes held until the service knows their sender (HIDScanner.h): the sender's lookup in
// the cascade tree, and the release when the scanner is announced or a connection its
// cradle reported has been handled.
#include <algorithm>
#include <memory>
#include <mutex>

#include "HIDScanner.h"
#include "Transport.h"
#include "vx_log.h"
#include "window_messages.h"

// Walks the cascade tree along digits, one character per level. The first digit stands for the
// scanner itself and is not looked up; the others are '1'-based, so with depth 3 and "121" the
// walk enters slot 1 and the target is slot 0 of that record. Callers must pass digits that name
// an existing slot, since they become array indexes. The node is the last record the walk stood
// on, the target the record in the final slot.
CHIDScanner::EventSender CHIDScanner::ResolveSender(const uint8_t* digits, uint8_t depth) {
    EventSender sender;
    {
        // The lock spans the walk and both IdentityOf calls because current points into the tree,
        // which must not change until the identities are taken.
        std::lock_guard lock(m_crsCascadedDevices);
        const PnPDeviceInfo* current = &m_DevInfo;
        if (depth <= 1) {
            sender.known = true;
        } else {
            for (uint8_t i = 1; i < depth; ++i) {
                const std::size_t slot = digits[i] - '1';
                const bool present = current->bHasCascadedDevices &&
                                     current->pCascadedDevices != nullptr &&
                                     current->pCascadedDevices[slot].bPresent == 1;
                if (i + 1 < depth) {
                    if (present) current = &current->pCascadedDevices[slot];
                } else if (present) {
                    sender.target = IdentityOf(current->pCascadedDevices[slot]);
                    sender.known = true;
                }
            }
        }
        sender.node = IdentityOf(*current);
        if (depth <= 1) sender.target = sender.node;
    }
    // Records of this scanner carry its own handle; cascaded ones their root's.
    for (PostedIdentity* who : {&sender.node, &sender.target}) {
        who->hDevice = DeviceHandleValue();
        // The cap keeps the copy inside levels when depth is larger than that array.
        who->depth = std::min<uint8_t>(depth, sizeof who->levels);
        std::copy_n(digits, who->depth, who->levels);
    }
    sender.node.known = depth <= 1;
    sender.target.known = sender.known;
    return sender;
}

// Clearing the flag makes ReleaseHeldDecodes return at once; decodes already in the list stay
// there.
void CHIDScanner::HoldDecodesUntilAnnounced() {
    std::lock_guard lock(m_mtxHeld);
    m_bAnnounced = false;
}

// Fixes the identity of held decodes while the tree still has their senders, and posts nothing. A
// resolved decode is not looked up again, so later tree changes cannot alter its owner.
// ResolveSender locks m_crsCascadedDevices while m_mtxHeld is held, so taking the two in the
// opposite order elsewhere could deadlock.
void CHIDScanner::TreeRead() {
    std::lock_guard lock(m_mtxHeld);
    for (HeldDecode& held : m_lstHeldDecodes) {
        if (held.resolved) continue;
        static constexpr uint8_t kSelf[] = {'1'};
        const bool self = held.sender.depth <= 1;
        const EventSender sender =
            ResolveSender(self ? kSelf : held.sender.levels, self ? 1 : held.sender.depth);
        if (!sender.known) continue;
        held.sender = sender.target;
        held.resolved = true;
    }
}

void CHIDScanner::AnnounceHeldDecodes() {
    std::lock_guard lock(m_mtxHeld);
    m_bAnnounced = true;
    ReleaseHeldDecodes();
}

void CHIDScanner::ConnectionHandled() {
    std::lock_guard lock(m_mtxHeld);
    // The test keeps the count at zero when a connection is handled after ConnectionsCleared has
    // already reset it.
    if (m_nConnectionsPending > 0) --m_nConnectionsPending;
    ReleaseHeldDecodes();
}

void CHIDScanner::ConnectionsCleared() {
    std::lock_guard lock(m_mtxHeld);
    m_nConnectionsPending = 0;
    ReleaseHeldDecodes();
}

void CHIDScanner::TreeChanged() {
    std::lock_guard lock(m_mtxHeld);
    ReleaseHeldDecodes();
}

// Decodes of an unannounced scanner are dropped. For an announced one, zeroing the pending count
// means nothing waits any longer, so the rest are posted, with the node's identity where the
// target is unknown. Both fields must be set before the release, which tests them.
void CHIDScanner::ReleaseHeldDecodesForRemoval() {
    std::lock_guard lock(m_mtxHeld);
    if (!m_bAnnounced && !m_lstHeldDecodes.empty()) {
        VX_LOG_WARN("{} decodes of a scanner removed before it was announced are dropped",
                    m_lstHeldDecodes.size());
        m_lstHeldDecodes.clear();
    }
    m_nConnectionsPending = 0;
    m_bAnnounced = true;
    ReleaseHeldDecodes();
}

// Reads the list without locking, so the caller must hold m_mtxHeld. Depths 0 and 1 both mean the
// scanner itself and match each other; deeper senders need equal depth and equal levels.
bool CHIDScanner::HoldsFor(const PostedIdentity& sender) const {
    const auto same = [&](const PostedIdentity& held) {
        if (held.depth <= 1 || sender.depth <= 1) return held.depth <= 1 && sender.depth <= 1;
        return held.depth == sender.depth &&
               std::equal(held.levels, held.levels + held.depth, sender.levels);
    };
    return std::any_of(m_lstHeldDecodes.begin(), m_lstHeldDecodes.end(),
                       [&](const HeldDecode& held) { return same(held.sender); });
}

// The caller must hold m_mtxHeld. Decodes are posted in list order, but one with an unknown sender
// stays while connections are pending and later ones may pass it.
void CHIDScanner::ReleaseHeldDecodes() {
    if (!m_bAnnounced) return;
    for (auto it = m_lstHeldDecodes.begin(); it != m_lstHeldDecodes.end();) {
        // Looked up again: the tree may hold the sender now, and the scanner's own record
        // has its identity only once the arrival has read it.
        static constexpr uint8_t kSelf[] = {'1'};
        const bool self = it->sender.depth <= 1;
        const EventSender sender = it->resolved ? EventSender{it->sender, it->sender, true}
                                                : ResolveSender(self ? kSelf : it->sender.levels,
                                                                self ? 1 : it->sender.depth);
        if (!sender.known && m_nConnectionsPending > 0) {
            ++it;
            continue;
        }
        const PostedIdentity& owner = sender.known ? sender.target : sender.node;
        if (!self)
            VX_LOG_INFO("Held decode posted as received from {} Model = {}",
                        owner.identity.SerialNumber, owner.identity.ModelNumber);
        // The identity has to be written before release() empties the pointer and hands the record
        // to PostBlock.
        it->record->Identity = owner.identity;
        m_Transport.PostBlock(WM_DECODE, it->record.release(), owner.hDevice);
        it = m_lstHeldDecodes.erase(it);
    }
}
