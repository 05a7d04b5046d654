/*
 * Works through the topology changes queued for one scanner, one at a time. Run sleeps until the
 * stop or the change event is signalled, Drain pops an event, and Handle turns it into a checked
 * Change for Connected or Disconnected. A join talks to the device, so it needs the tunnel and the
 * command lock; a leave works on the tree alone and posts. The queue is shared under
 * m_crsTopologyEventList and the tree under m_crsCascadedDevices.
 */
#include "TopologyThread.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CascadeTree.h"
#include "CommandHandler.h"
#include "HalyardCascades.h"
#include "HalyardGlobals.h"
#include "RMDProtocol.h"
#include "SSIScanner.h"
#include "Text.h"
#include "TopologyChange.h"
#include "host_types.h"
#include "platform/kernel.h"
#include "vx_log.h"

namespace {

constexpr const char* kFn = "ProcessTopologyChange";
constexpr DWORD kRetryPauseMs = 5000;
constexpr DWORD kJoinMs = 30000;
// Rounds of taking a free tunnel that a command takes first.
constexpr int kTunnelAttempts = 3;

// Done means finished with, which takes in changes dropped as invalid and joins whose tunnel
// set-up failed: neither is tried again. Only Busy puts the event back in the queue.
enum class Handled { Done, Busy, Stopping };

using topology::Change;
using topology::ResolveParent;

class TopologyWorker {
public:
    TopologyWorker(CSSIScanner& scanner, HANDLE stop)
        : m_scanner(scanner),
          m_stop(stop),
          m_handle(scanner.DeviceHandleValue()),
          m_exchange(DeviceExchange(m_handle)) {}

    DWORD Run() {
        const HANDLE waits[] = {m_stop, m_scanner.m_hTopologyChangedEvent};
        for (;;) {
            // The stop event stands first because the wait reports the lowest signalled index:
            // with both set, stopping wins. A failed wait also reaches the break, so it ends the
            // thread rather than spinning.
            const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (wait == WAIT_OBJECT_0 + 1) {
                // Reset before draining: a change queued meanwhile signals again.
                ResetEvent(m_scanner.m_hTopologyChangedEvent);
                if (Drain()) continue;
            }
            break;
        }
        VX_LOG_AT(kFn, spdlog::level::info, "Process topology change thread exiting..");
        return 0;
    }

private:
    // Handles the queued changes in order; false when the thread is to stop.
    bool Drain() {
        for (;;) {
            // Looked at before each event so that a long queue can't hold up a stop; what is left
            // in the list is cleared by StopTopologyThread.
            if (WaitForSingleObject(m_stop, 0) == WAIT_OBJECT_0) return false;
            RSM2TopologyEvent event;
            {
                std::lock_guard lock(m_scanner.m_crsTopologyEventList);
                if (m_scanner.m_lstTopologyEvents.empty()) return true;
                event = m_scanner.m_lstTopologyEvents.front();
                m_scanner.m_lstTopologyEvents.pop_front();
            }
            // What was read before the change goes under the tree it came under.
            m_scanner.m_Gate.ReleaseHeld();
            const Handled handled = Handle(event);
            if (handled == Handled::Stopping) return false;
            if (handled == Handled::Done) {
                m_scanner.m_Gate.ChangeHandled();
                continue;
            }
            {
                std::lock_guard lock(m_scanner.m_crsTopologyEventList);
                m_scanner.m_lstTopologyEvents.push_back(event);
            }
            VX_LOG_AT(kFn, spdlog::level::info,
                      "Event NOT posted to Vellicor. May be scanner is busy with something else. "
                      "So retry is 5 seconds. ");
            // Waiting on the stop event makes the pause end at once on a stop. The pause holds
            // back the whole queue, not just the event that was busy.
            if (WaitForSingleObject(m_stop, kRetryPauseMs) == WAIT_OBJECT_0) return false;
        }
    }

    Handled Handle(const RSM2TopologyEvent& event) {
        Change change;
        change.status = event.status;
        change.depth = event.depthLess1;
        // The parent's levels and the hop must fit a context and a slot array.
        if (change.depth < 1 || change.depth > MAX_CASCADE_LEVELS || event.digits[0] != 1) {
            VX_LOG_AT(kFn, spdlog::level::warn,
                      "Topology change at context depth {} is out of reach. Dropped", change.depth);
            return Handled::Done;
        }
        // digits holds the parent's levels followed by the hop: a depth of 2 with digits 1, 3, 5
        // gives levels 1, 3 and hop 5, which is index 4 of the parent's slots.
        std::memcpy(change.levels, event.digits, change.depth);
        change.hop = event.digits[change.depth];
        if (change.hop < 1 || change.hop > CASCADE_SLOTS) {
            VX_LOG_AT(kFn, spdlog::level::warn, "Topology change at hop {}. Dropped", change.hop);
            return Handled::Done;
        }
        if (change.status == CASCADE_SCANNER_CONNECTED) return Connected(change);
        if (change.status == CASCADE_SCANNER_DISCONNECTED) Disconnected(change);
        return Handled::Done;
    }

    // Takes the scanner's tunnel and then the command lock (the plug-in's order for a
    // tunnel holder); every other taker takes the tunnel under the command lock, so a
    // tunnel found free under it is this thread's.
    Handled TakeTunnelAndLock(std::unique_lock<std::recursive_mutex>* lock) {
        const HANDLE tunnel = m_scanner.m_bIsTunneledForCommand;
        for (int attempt = 0; attempt < kTunnelAttempts; ++attempt) {
            const HANDLE waits[] = {m_stop, tunnel};
            const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, kTunnelWaitMs);
            if (wait == WAIT_OBJECT_0) return Handled::Stopping;
            // A wait that times out gives up at once. The further rounds are for a tunnel seen
            // free and then lost to another taker before the command lock was got.
            if (wait != WAIT_OBJECT_0 + 1) return Handled::Busy;
            *lock = std::unique_lock(m_crsCommandLock);
            // Signalled means free, so the state is read again under the lock and the reset claims
            // it. On success the lock stays held through *lock and belongs to the caller.
            if (WaitForSingleObject(tunnel, 0) == WAIT_OBJECT_0) {
                ResetEvent(tunnel);
                return Handled::Done;
            }
            lock->unlock();
        }
        return Handled::Busy;
    }

    Handled Connected(const Change& change) {
        VX_LOG_AT(kFn, spdlog::level::info,
                  "Processing Topology changed event. Event status = CASCADE_SCANNER_CONNECTED ");
        std::unique_lock<std::recursive_mutex> lock;
        const Handled taken = TakeTunnelAndLock(&lock);
        if (taken == Handled::Stopping) return taken;
        if (taken == Handled::Busy) {
            VX_LOG_AT(kFn, spdlog::level::warn, "Event m_bIsTunneledForCommand not signeled");
            return taken;
        }
        {
            // The tunnel is taken by now, so each way out from here must give it back, as both
            // returns below do. The command lock is released at the return, after FreeTunnel.
            std::lock_guard tree(m_scanner.m_crsCascadedDevices);
            if (!topology::PrepareParent(Shared(), change, true)) {
                VX_LOG_AT(kFn, spdlog::level::warn,
                          "Topology change for a scanner not in the tree. Dropped");
                FreeTunnel(m_scanner.m_bIsTunneledForCommand);
                return Handled::Done;
            }
        }
        if (OpenTunnel(change)) {
            Update(change);
            cascade::SuperTunnelBreakDown(m_exchange);
        }
        FreeTunnel(m_scanner.m_bIsTunneledForCommand);
        return Handled::Done;
    }

    // The tunnel from the root to the changed slot: the parent's levels and the hop.
    bool OpenTunnel(const Change& change) {
        CommandResponse contextReply{};
        uint8_t context[CONTEXT_LEVELS_SIZE] = {};
        // Only the result counts: the reported context isn't read afterwards, but a device that
        // can't report it gets no tunnel.
        if (cascade::ReportCurrentContext(m_exchange, &contextReply, context) != 0) return false;
        // The call takes the depth less one: 2 becomes 1. Handle has made sure that depth is at
        // least 1, or this would wrap to 255.
        uint8_t depth = static_cast<uint8_t>(change.depth - 1);
        uint8_t levels[CONTEXT_LEVELS_SIZE] = {};
        std::memcpy(levels, change.levels, change.depth);
        VX_LOG_AT(kFn, spdlog::level::debug,
                  "*** SUPER TUNNEL SETUP **** NextHop = {} DesiredDepth = {} ContextLevels = "
                  "[{}],[{}],[{}]",
                  change.hop, depth, levels[0], levels[1], levels[2]);
        CommandResponse setup{};
        if (cascade::SetupTunnel(m_exchange, change.hop, &depth, levels, &setup) != 0) {
            VX_LOG_AT(kFn, spdlog::level::debug, "*** SUPER TUNNEL SETUP **** FAILED");
            return false;
        }
        return true;
    }

    // The scanner now at the end of the tunnel takes its slot.
    void Update(const Change& change) { topology::Update(Shared(), change); }

    // This worker's side of the shared topology steps.
    topology::Worker Shared() {
        return topology::Worker{
            .root = m_scanner.m_DevInfo,
            .treeLock = m_scanner.m_crsCascadedDevices,
            .handle = m_handle,
            .function = kFn,
            .prefix = "",
            .populateScannerInfo =
                [](PnPDeviceInfo* record) { return PopulateScannerInfo(record); },
            .findAndPopulateData =
                [](PnPDeviceInfo* record, bool recursive, int level) {
                    return FindAndPopulateData(record, recursive, level);
                },
            .postForTree =
                [](bool detach, PnPDeviceInfo* node, PnPDeviceInfo* parent) {
                    return cascade::PostTopologyChangeForTree(ServicePost(), detach, node, parent,
                                                              cascade::RecordForm::Bluetooth);
                },
            .scannerType = SCANNER_TYPES_SSI_BT,
            .skipUnknownPresence = false,
            .requireRsmData = false,
            .resetSlot = true,
            .form = cascade::RecordForm::Bluetooth,
        };
    }

    void Disconnected(const Change& change) {
        // Held until the post is done, because slot and parent point into the tree. No exchange
        // with the device happens here, so neither tunnel nor command lock is needed.
        std::lock_guard tree(m_scanner.m_crsCascadedDevices);
        PnPDeviceInfo* parent = ResolveParent(m_scanner.m_DevInfo, change, true);
        if (parent == nullptr || parent->nDeviceCount < 1) return;
        PnPDeviceInfo& slot = parent->pCascadedDevices[change.hop - 1];
        // A leave for a slot not marked present counts and posts nothing. Handle has already kept
        // hop in range for the index above.
        if (slot.bPresent != 1) return;
        slot.bFWUpdateInterrupted = 0;
        ++m_scanner.m_nTreeLeaves;
        topology::LogDisconnected(Shared(), FieldText(slot.SerialNumber),
                                  FieldText(slot.ModelNumber), FieldText(parent->SerialNumber),
                                  FieldText(parent->ModelNumber));
        cascade::PostTopologyChangeForTree(ServicePost(), true, &slot, parent,
                                           cascade::RecordForm::Bluetooth);
    }

    CSSIScanner& m_scanner;
    const HANDLE m_stop;
    // Must stay declared before m_exchange, which is built from it: members are initialised in
    // declaration order.
    const uint64_t m_handle;
    const ManagementExchange m_exchange;
};

}  // namespace

bool StartTopologyThread(CSSIScanner& scanner) {
    CSSIScanner* s = &scanner;
    // The worker is made inside the thread and ends with Run. It holds a plain reference to the
    // scanner, so the scanner has to outlive the thread.
    return scanner.m_TopologyThread.start(
        [s](HANDLE stop) { return TopologyWorker(*s, stop).Run(); });
}

bool StopTopologyThread(CSSIScanner& scanner) {
    const bool ended = scanner.m_TopologyThread.stop(kJoinMs);
    if (!ended) VX_LOG_AT(kFn, spdlog::level::err, "The topology change thread did not end");
    {
        // Runs also when the join timed out; the thread may then still be popping, hence the lock.
        std::lock_guard lock(scanner.m_crsTopologyEventList);
        scanner.m_lstTopologyEvents.clear();
    }
    scanner.m_Gate.FollowTopology(false);
    return ended;
}
