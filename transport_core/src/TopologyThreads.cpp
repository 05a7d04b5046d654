/*
 * Runs one worker thread per kind of topology event and applies the queued changes to the
 * scanner's device tree. The scanner's methods create the thread suspended, resume it and join it;
 * the worker waits on its exit and changed events, drains its list, turns each record into a
 * common change and connects or disconnects the slot it names. Tree pointers are used only under
 * m_crsCascadedDevices and looked up again after the lock has been let go. Connecting also needs
 * the command lock and the tunnel, and each path that took the tunnel frees it.
 */
#include "TopologyThreads.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "CascadeTree.h"
#include "RMDProtocol.h"
#include "TopologyChange.h"
#include "Transport.h"
#include "platform/kernel.h"
#include "vx_log.h"

namespace {

// The retry message in Drain spells this pause out as 5 seconds, so the two change together.
constexpr DWORD kRetryPauseMs = 5000;
// A stopped thread ends within its current exchanges (each bounded) once it sees its
// exit event.
constexpr DWORD kJoinMs = 30000;
// Passed to JoinThread_FW by Disconnected, which runs on the topology thread: no other record is
// handled meanwhile.
constexpr DWORD kFirmwareStopMs = 30000;

// Tells Drain what to do with a record: Done drops it, whether it was applied or refused; Busy
// puts it back for another try; Stopping ends the thread.
enum class Handled { Done, Busy, Stopping };

// Carries the arguments through CreateThread's single pointer. Its shared pointer keeps the
// scanner alive while the thread is still suspended.
struct TopologyStart {
    std::shared_ptr<CHIDScanner> scanner;
    bool rsm3;
};

using topology::Change;
using topology::HasCascade;
using topology::ResolveParent;

// The present record of a serial number and model (ignoring case) in a tree.
PnPDeviceInfo* FindInTree(PnPDeviceInfo& node, std::string_view serial, std::string_view model) {
    // The node itself is tested before anything below it, then the search goes depth first. The
    // result points into the tree, so it is good only while the caller holds the tree lock.
    if (node.bPresent == 1 && EqualsIgnoreCase(FieldText(node.SerialNumber), serial) &&
        EqualsIgnoreCase(FieldText(node.ModelNumber), model))
        return &node;
    if (!HasCascade(node)) return nullptr;
    for (std::size_t i = 0; i < CASCADE_SLOTS; ++i) {
        // An empty slot is skipped with whatever its old record may still point to.
        if (node.pCascadedDevices[i].bPresent != 1) continue;
        if (PnPDeviceInfo* found = FindInTree(node.pCascadedDevices[i], serial, model))
            return found;
    }
    return nullptr;
}

// Lives on its thread's stack for the whole run. The rsm3 flag given at construction picks the
// events, the list and the log prefix, so one class serves both threads.
class TopologyWorker {
public:
    // The parameter is moved from by the first initializer, so the later ones read m_scanner
    // instead.
    TopologyWorker(std::shared_ptr<CHIDScanner> scanner, bool rsm3)
        : m_scanner(std::move(scanner)),
          m_transport(m_scanner->Transport()),
          m_rsm3(rsm3),
          m_prefix(rsm3 ? "RSM 3: " : ""),
          m_changed(rsm3 ? m_scanner->m_hTopologyChangedEventRSM3
                         : m_scanner->m_hTopologyChangedEvent),
          m_exit(rsm3 ? m_scanner->m_hTopologyThreadExitEventRSM3
                      : m_scanner->m_hTopologyThreadExitEvent) {}

    // Returns only when the exit event is seen or the wait fails; both ways go through the same
    // clean-up below the loop.
    DWORD Run() {
        // The exit event comes first: a stop wins over queued work.
        const HANDLE waits[] = {m_exit, m_changed};
        for (;;) {
            const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (wait == WAIT_OBJECT_0 + 1) {
                // Reset before draining: a record queued meanwhile signals again.
                ResetEvent(m_changed);
                // The two lists hold different record types, so each branch is its own
                // instantiation of Drain. True means the list ran empty and the thread waits
                // again; false falls through to the break.
                if (m_rsm3 ? Drain(m_scanner->m_lstRSM3Events, m_scanner->m_crsRSM3Events)
                           : Drain(m_scanner->m_lstRSM2Events, m_scanner->m_crsRSM2Events))
                    continue;
            } else if (wait != WAIT_OBJECT_0) {
                // GetLastError is meaningful here because any result other than the two events
                // counts as a failed wait; looping again could spin on the same failure.
                VX_LOG_ERROR("{}Topology change thread cannot wait ({}); it ends", m_prefix,
                             GetLastError());
            }
            break;
        }
        VX_LOG_INFO("{}Process topology change thread exiting..", m_prefix);
        ResetEvent(m_changed);
        // Records still queued are dropped, not handled: after a stop there is no exchange to
        // bring them into the tree.
        if (m_rsm3) {
            std::lock_guard lock(m_scanner->m_crsRSM3Events);
            m_scanner->m_lstRSM3Events.clear();
        } else {
            std::lock_guard lock(m_scanner->m_crsRSM2Events);
            m_scanner->m_lstRSM2Events.clear();
        }
        // No change comes any more: what waited for one goes as the tree has it.
        m_scanner->ReleaseHeldDecodes();
        return 0;
    }

private:
    // Handles the records of a list in order; false when the thread is to stop.
    template <class Event>
    bool Drain(std::list<Event>& list, std::mutex& listLock) {
        for (;;) {
            // Polled before each record, so a long list does not delay a stop by more than the
            // record in hand.
            if (WaitForSingleObject(m_exit, 0) == WAIT_OBJECT_0) return false;
            Event record;
            {
                std::lock_guard lock(listLock);
                // The lock covers the test and the removal together, so a record added by another
                // thread is either taken here or announced by the changed event.
                if (list.empty()) return true;
                record = list.front();
                list.pop_front();
                // Counted before the record leaves the list: a decode of the scanner it
                // brings is held meanwhile.
                ++m_scanner->m_nTopologyHandling;
            }
            // The overload is chosen by the record type; both end in Dispatch. The list lock is
            // free by now, so new records can be queued during a long exchange.
            const Handled handled = Handle(record);
            // Put back before the count drops, so at every moment the record is either counted or
            // in the list. With A and B queued and A busy, the list becomes B, A; after the pause
            // B is tried first.
            if (handled == Handled::Busy) {
                std::lock_guard lock(listLock);
                list.push_back(record);
            }
            --m_scanner->m_nTopologyHandling;
            // What the change brought into the tree can have its decodes now.
            m_scanner->ReleaseHeldDecodes();
            if (handled == Handled::Stopping) return false;
            if (handled == Handled::Done) continue;
            VX_LOG_INFO(
                "{}Event NOT posted to Vellicor. May be scanner is busy with something else. So "
                "retry is 5 seconds. ",
                m_prefix);
            // Waiting on the exit event instead of sleeping lets a stop cut the pause short.
            if (WaitForSingleObject(m_exit, kRetryPauseMs) == WAIT_OBJECT_0) return false;
        }
    }

    Handled Handle(const RSM2TopologyEvent& event) {
        Change change;
        change.status = event.status;
        // The event's last digit is the slot and those before it are the path to the parent. With
        // depthLess1 = 2 there are 3 digits: depth becomes 2, levels takes digits 0 and 1, and hop
        // is digit 2.
        const std::size_t digits = static_cast<std::size_t>(event.depthLess1) + 1;
        // A single digit names no parent and more than CONTEXT_LEVELS_SIZE would overrun levels.
        // Such a record is dropped, as a retry would give the same result.
        if (digits < 2 || digits > CONTEXT_LEVELS_SIZE) return Handled::Done;
        change.depth = static_cast<uint8_t>(digits - 1);
        std::memcpy(change.levels, event.digits, change.depth);
        change.hop = event.digits[change.depth];
        // hop counts from 1, while the slot arrays are indexed with hop - 1; 0 would index before
        // the array.
        if (change.hop < 1 || change.hop > CASCADE_SLOTS) return Handled::Done;
        return Dispatch(change);
    }

    Handled Handle(const RSM3TopologyEvent& event) {
        VX_LOG_DEBUG("RSM 3: Topology Change Event Received");
        // slot counts from 0 here, so the largest valid value is CASCADE_SLOTS - 1.
        if (event.slot >= CASCADE_SLOTS) return Handled::Done;
        Change change;
        change.rsm3 = true;
        change.status = event.status;
        // This event carries only a slot, so the path is fixed at one level, and slot 0 becomes
        // hop 1 to match the other event's numbering.
        change.depth = 1;
        change.levels[0] = 1;
        change.hop = static_cast<uint8_t>(event.slot + 1);
        return Dispatch(change);
    }

    Handled Dispatch(const Change& change) {
        if (change.status == CASCADE_SCANNER_CONNECTED) return Connected(change);
        // A disconnect needs no tunnel and so is never put back. Any other status falls through
        // and is dropped as Done.
        if (change.status == CASCADE_SCANNER_DISCONNECTED) Disconnected(change);
        return Handled::Done;
    }

    Handled Connected(const Change& change) {
        VX_LOG_INFO(
            "{}Processing Topology changed event. Event status = CASCADE_SCANNER_CONNECTED ",
            m_prefix);
        CHIDScanner& scanner = *m_scanner;
        const TransportProfile& profile = m_transport.Profile();
        // With a settle time of 0 the wait is skipped altogether. Otherwise running into the
        // timeout is the normal outcome, and the two events are what cut it short.
        if (profile.dwTopologySettleMs != 0) {
            // A cradle on its way off the bus gets no tunnel.
            const HANDLE waits[] = {m_exit, scanner.GetDevRemovedEvent()};
            const DWORD settled =
                WaitForMultipleObjects(2, waits, FALSE, profile.dwTopologySettleMs);
            if (settled == WAIT_OBJECT_0) return Handled::Stopping;
            if (settled == WAIT_OBJECT_0 + 1) {
                VX_LOG_INFO("{}Processing Topology changed event. Scanner removed ", m_prefix);
                return Handled::Done;
            }
            VX_LOG_INFO("{}Processing Topology wait for m_bIsTunneledForCommand", m_prefix);
        }
        const HANDLE tunnel = scanner.m_bIsTunneledForCommand;
        // Declared out here so that the lock, once taken, is held until this method returns,
        // across every exchange below.
        std::unique_lock<std::recursive_mutex> commandLock;
        // Busy comes back when the wait for the tunnel runs out or other users win it in each
        // round; the command lock is not held then. A null tunnel event is passed over and only
        // the lock is taken.
        const auto taken = m_transport.LockCommandAndTunnel(tunnel, m_exit, &commandLock);
        if (taken == CTransport::TunnelTake::Stopping) return Handled::Stopping;
        if (taken == CTransport::TunnelTake::Busy) {
            VX_LOG_WARN("{}Event m_bIsTunneledForCommand not signeled", m_prefix);
            return Handled::Busy;
        }
        if (profile.dwTopologySettleMs != 0)
            VX_LOG_INFO("{}Processing Topology got m_bIsTunneledForCommand proceeding", m_prefix);
        const uint64_t handle = scanner.DeviceHandleValue();
        int32_t rootType;
        {
            std::lock_guard tree(scanner.m_crsCascadedDevices);
            // The tree's own type is preferred; the profile's stands in while the tree still has
            // 0.
            rootType = scanner.m_DevInfo.nScannerType != 0 ? scanner.m_DevInfo.nScannerType
                                                           : m_transport.Profile().nScannerType;
            static constexpr vxlog::FunctionName kFunction(__PRETTY_FUNCTION__);
            const char* const function = kFunction.text;
            // Checked before any exchange, so a change whose parent is unknown costs no tunnel
            // setup. The tree lock ends with this block, since OpenTunnel talks to the device.
            if (!topology::PrepareParent(Shared(function, handle, rootType), change, false)) {
                VX_LOG_WARN("{}Topology change for a scanner not in the tree; dropped", m_prefix);
                FreeTunnel(tunnel);
                return Handled::Done;
            }
        }
        // A failed setup is not retried: the record is Done and only the tunnel event is given
        // back. The breakdown is done only for a tunnel that was really set up.
        if (OpenTunnel(change, handle)) {
            scanner.RefreshPacketSize();
            Update(change, handle, rootType);
            m_transport.SuperTunnelBreakDown(handle);
        }
        // Signalled while commandLock is still held: a waiter that wakes now gets the command lock
        // only after this method has returned.
        FreeTunnel(tunnel);
        return Handled::Done;
    }

    // Sets up the tunnel to the changed scanner: RSM 2 from the event's path, RSM 3.0 from
    // the context the cradle reports.
    bool OpenTunnel(const Change& change, uint64_t handle) {
        CommandResponse contextReply{};
        uint8_t context[CONTEXT_LEVELS_SIZE] = {};
        // Asked for both variants. RSM 3 builds the tunnel from the answer; RSM 2 uses it only as
        // a check that the cradle has a context and takes the path from the event.
        const int rc = m_transport.ReportCurrentContext(handle, &contextReply, context);
        uint8_t depth;
        uint8_t levels[CONTEXT_LEVELS_SIZE] = {};
        if (change.rsm3) {
            if (rc != 0) {
                VX_LOG_DEBUG("RSM 3: ReportCurrentContext failed");
                return false;
            }
            // A first level of 0 means no usable context, even though the call itself succeeded.
            if (context[0] == 0) {
                VX_LOG_DEBUG("RSM 3: ReportCurrentContext null context levels");
                return false;
            }
            depth = ResponseField<uint8_t>(&contextReply, CONTEXT_DEPTH_OFFSET);
            std::memcpy(levels, context, sizeof levels);
            VX_LOG_DEBUG(
                "RSM 3: *** SUPER TUNNEL SETUP **** NextHop = {} DesiredDepth = {} ContextAddress "
                "= [{}],[{}],[{}]",
                change.hop, depth + 1, levels[0], levels[1], levels[2]);
        } else {
            if (rc != 0 || context[0] == 0) {
                if (m_transport.Profile().bLogRsm2ContextFailure)
                    VX_LOG_DEBUG(rc != 0 ? "ReportCurrentContext failed"
                                         : "ReportCurrentContext failed with NULL context address");
                return false;
            }
            // Handle guarantees a depth of at least 1, so this cannot wrap. An event with 3 digits
            // has depth 2: both parent levels are copied and the depth passed on is 1.
            depth = static_cast<uint8_t>(change.depth - 1);
            std::memcpy(levels, change.levels, change.depth);
            VX_LOG_DEBUG(
                "*** SUPER TUNNEL SETUP **** NextHop = {} DesiredDepth = {} ContextLevels = "
                "[{}],[{}],[{}]",
                change.hop, depth, levels[0], levels[1], levels[2]);
        }
        CommandResponse setup{};
        // Any result other than 0 is a failure, and Connected then skips both the update and the
        // breakdown.
        if (m_transport.SetupTunnel(handle, change.hop, &depth, levels, &setup) != 0) {
            VX_LOG_DEBUG("{}*** SUPER TUNNEL SETUP **** FAILED", m_prefix);
            return false;
        }
        return true;
    }

    // The scanner now at the end of the tunnel takes its slot.
    void Update(const Change& change, uint64_t handle, int32_t rootType) {
        // Static, so the text outlives this call and the pointer kept in the worker stays valid.
        static constexpr vxlog::FunctionName kFunction(__PRETTY_FUNCTION__);
        const char* const function = kFunction.text;
        topology::Update(Shared(function, handle, rootType), change);
    }

    // This worker's side of the shared topology steps.
    // Its lines name the calling function.
    topology::Worker Shared(const char* function, uint64_t handle, int32_t rootType) {
        // The returned object refers to the scanner's own tree lock, and its callbacks capture the
        // transport by reference. Callers use it as a temporary within one call; it must not
        // outlive this worker.
        CHIDScanner& scanner = *m_scanner;
        CTransport& transport = m_transport;
        return topology::Worker{
            .root = scanner.m_DevInfo,
            .treeLock = scanner.m_crsCascadedDevices,
            .handle = handle,
            .function = function,
            .prefix = m_prefix,
            .populateScannerInfo =
                [&transport](PnPDeviceInfo* record) {
                    return transport.PopulateScannerInfo(record);
                },
            .findAndPopulateData =
                [&transport](PnPDeviceInfo* record, bool recursive, int level) {
                    return transport.FindAndPopulateData(record, recursive, level);
                },
            .postForTree =
                [&transport](bool detach, PnPDeviceInfo* node, PnPDeviceInfo* parent) {
                    return transport.PostTopologyChangeForTree(detach, node, parent);
                },
            .scannerType = rootType,
            .skipUnknownPresence = true,
            .requireRsmData = true,
            .resetSlot = false,
        };
    }

    // Works in two passes over the tree. The first finds out what is leaving and whether a
    // download is cut off; the second announces it. Between them the tree lock is free, because
    // stopping the download may take long.
    void Disconnected(const Change& change) {
        CHIDScanner& scanner = *m_scanner;
        DeviceIdentity target{};
        {
            // Copied and released before the tree lock is taken, so these two locks are never
            // nested here.
            std::lock_guard fw(scanner.m_mtxFW);
            target = scanner.m_FWDownloadTarget;
        }
        bool interrupted = false;
        std::string serial, model, parentSerial, parentModel;
        {
            std::lock_guard tree(scanner.m_crsCascadedDevices);
            PnPDeviceInfo* parent = ResolveParent(scanner.m_DevInfo, change, true);
            if (parent == nullptr) return;
            PnPDeviceInfo& slot = parent->pCascadedDevices[change.hop - 1];
            // An empty slot has nothing to announce, so a repeated disconnect ends here. RSM 2
            // also wants the parent to count at least one device.
            if (slot.bPresent != 1 || (!change.rsm3 && parent->nDeviceCount < 1)) return;
            // Searches from the slot downwards, so a download to a scanner behind the one
            // unplugged counts as interrupted too.
            interrupted =
                scanner.bTunneledFWUpdateInProgress.load() && target.SerialNumber[0] != '\0' &&
                FindInTree(slot, FieldText(target.SerialNumber), FieldText(target.ModelNumber)) !=
                    nullptr;
            // Copied into strings because the records may change once the lock is released, and
            // the log line is written after that.
            serial = FieldText(slot.SerialNumber);
            model = FieldText(slot.ModelNumber);
            parentSerial = FieldText(parent->SerialNumber);
            parentModel = FieldText(parent->ModelNumber);
        }
        if (interrupted) {
            VX_LOG_INFO(
                "{}Tunneled firmware update device removed. Stoping the firmware update thread",
                m_prefix);
            // The download ends before its next record; its thread breaks its tunnel down
            // and frees it.
            scanner.StopThread_FW(FirmwareStop::Removed);
            scanner.JoinThread_FW(kFirmwareStopMs);
        }
        static constexpr vxlog::FunctionName kFunction(__PRETTY_FUNCTION__);
        const char* const function = kFunction.text;
        topology::LogDisconnected(Shared(function, scanner.DeviceHandleValue(), 0), serial, model,
                                  parentSerial, parentModel);
        std::lock_guard tree(scanner.m_crsCascadedDevices);
        // Resolved afresh: the tree may have changed while the download was being stopped, so the
        // pointers of the first pass are not reused.
        PnPDeviceInfo* parent = ResolveParent(scanner.m_DevInfo, change, true);
        if (parent == nullptr) return;
        PnPDeviceInfo& slot = parent->pCascadedDevices[change.hop - 1];
        if (slot.bPresent != 1) return;
        PnPDeviceInfo* stopped = interrupted ? FindInTree(slot, FieldText(target.SerialNumber),
                                                          FieldText(target.ModelNumber))
                                             : nullptr;
        // Set just around the post, so the announcement carries the flag but the record does not
        // keep it.
        if (stopped != nullptr) stopped->bFWUpdateInterrupted = 1;
        m_transport.PostTopologyChangeForTree(true, &slot, parent);
        if (stopped != nullptr) stopped->bFWUpdateInterrupted = 0;
    }

    // Must stay the first member: members are initialized in declaration order, and the transport
    // and both events are read through it. It also keeps the scanner alive until the thread ends.
    std::shared_ptr<CHIDScanner> m_scanner;
    CTransport& m_transport;
    const bool m_rsm3;
    const char* const m_prefix;
    const HANDLE m_changed;
    const HANDLE m_exit;
};

DWORD TopologyThreadEntry(LPVOID parameter) {
    // Takes over the block allocated by the starter, which frees it itself only if no thread was
    // made.
    std::unique_ptr<TopologyStart> start(static_cast<TopologyStart*>(parameter));
    TopologyWorker worker(std::move(start->scanner), start->rsm3);
    // The scanner has moved to the worker, so the block is freed now and not kept for the thread's
    // lifetime.
    start.reset();
    return worker.Run();
}

}  // namespace

// ---- The scanner's side --------------------------------------------------------------------

int CHIDScanner::StartThreadProcTopologyChange(int rsmVersion,
                                               const std::shared_ptr<CHIDScanner>& self) {
    // Any value other than RSM_VERSION_3 selects the RSM 2 thread.
    const bool rsm3 = rsmVersion == RSM_VERSION_3;
    std::lock_guard lock(m_mtxTopology);
    HANDLE& thread = rsm3 ? m_hTopologyThreadRSM3 : m_hTopologyThread;
    if (thread != nullptr) {
        // A timeout means the thread has not ended, suspended or not, so a second start changes
        // nothing. The handle of a thread that has ended is closed and a new thread takes its
        // place.
        if (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) return 0;
        CloseHandle(thread);
        thread = nullptr;
    }
    // A stop sets both exit events even when only one thread exists. Left signalled, this one
    // would end the new thread at its first wait.
    ResetEvent(rsm3 ? m_hTopologyThreadExitEventRSM3 : m_hTopologyThreadExitEvent);
    auto* start = new TopologyStart{self, rsm3};
    // Held until ReleaseThreadProcTopologyChange (or the stop).
    thread = CreateThread(nullptr, 0, TopologyThreadEntry, start, CREATE_SUSPENDED, nullptr);
    if (thread == nullptr) {
        delete start;
        VX_LOG_ERROR("{}Topology change thread could not be started", rsm3 ? "RSM 3: " : "");
    }
    return 0;
}

bool CHIDScanner::IsTopologyThreadRunning(int rsmVersion) {
    std::lock_guard lock(m_mtxTopology);
    const HANDLE thread = rsmVersion == RSM_VERSION_3 ? m_hTopologyThreadRSM3 : m_hTopologyThread;
    // A thread made but not yet released also counts as running, since its handle is not signalled
    // until it ends.
    return thread != nullptr && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
}

void CHIDScanner::ReleaseThreadProcTopologyChange() {
    std::lock_guard lock(m_mtxTopology);
    // Resuming a thread that already runs has no effect, so this can be called again, as the stop
    // does.
    for (HANDLE thread : {m_hTopologyThread, m_hTopologyThreadRSM3})
        if (thread != nullptr) ResumeThread(thread);
}

void CHIDScanner::StopThreadProcTopologyChange() {
    // Both events are set before either join, so the two threads wind down side by side. Even so,
    // the joins may add up to twice kJoinMs.
    SetEvent(m_hTopologyThreadExitEvent);
    SetEvent(m_hTopologyThreadExitEventRSM3);
    // One never released sees its exit event at once.
    ReleaseThreadProcTopologyChange();
    for (HANDLE* slot : {&m_hTopologyThread, &m_hTopologyThreadRSM3}) {
        HANDLE thread;
        {
            // Only the copy is made under the lock. Waiting with it held would block the other
            // thread methods for up to kJoinMs.
            std::lock_guard lock(m_mtxTopology);
            thread = *slot;
        }
        // When the stop runs on the topology thread itself, a join would only wait for its own end
        // until the timeout.
        if (thread == nullptr || GetThreadId(thread) == GetCurrentThreadId()) continue;
        if (WaitForSingleObject(thread, kJoinMs) != WAIT_OBJECT_0) {
            // Left running with its handle: it holds the scanner and ends on its own.
            VX_LOG_DEBUG("Topology change thread is still active");
            continue;
        }
        VX_LOG_DEBUG("Topology change thread has exited.");
        std::lock_guard lock(m_mtxTopology);
        // The lock was free during the wait, so the handle is closed only if it is still the one
        // waited for; another call may have closed or replaced it.
        if (*slot == thread) {
            if (!CloseHandle(thread))
                VX_LOG_DEBUG(fmt::runtime(m_Transport.Profile().szTopologyCloseFailedLog),
                             GetLastError());
            *slot = nullptr;
        }
    }
}

// ---- The seam ----------------------------------------------------------------------------------

void CTopologyThreads::Start(CTransport& transport, const std::shared_ptr<CHIDScanner>& scanner) {
    uint8_t type, version;
    {
        // Both values are copied in one go and the tree lock is released before m_mtxAnnounce is
        // taken.
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        type = scanner->m_DevInfo.byDevType;
        version = scanner->m_DevInfo.byRSMVersion;
    }
    if (type != DEVTYPE_CRADLE) return;
    // A removed scanner starts nothing: its removal may have stopped its threads already;
    // nor does one of a transport being unloaded. Its stop takes this lock before it joins
    // the arrival and then these threads.
    std::lock_guard announce(scanner->m_mtxAnnounce);
    if (scanner->m_bRemoved || transport.Unloading()) return;
    // Without unsolicited events the RSM 2 thread is not started; the RSM 3 check below does not
    // depend on this and may still start its own.
    if (scanner->IsUnsolicitedEventsEnabled()) {
        VX_LOG_INFO("Device is supporting unsolicited events. Starting Topology change thread..");
        // The scanner is passed to its own method so that the thread can share ownership; a plain
        // this would not keep it alive.
        scanner->StartThreadProcTopologyChange(RSM_VERSION_2, scanner);
    } else {
        VX_LOG_INFO(
            "Device is not supporting unsolicited events. Topology change thread not started");
    }
    if (version == RSM_VERSION_3 && transport.Profile().bRsm3TopologyThread)
        scanner->StartThreadProcTopologyChange(RSM_VERSION_3, scanner);
}

void CTopologyThreads::Release(CHIDScanner& scanner) {
    scanner.ReleaseThreadProcTopologyChange();
}

void CTopologyThreads::Stop(CHIDScanner& scanner) {
    // Blocks the caller while the threads are joined, so it must not be called with a lock held
    // that a topology thread may need to finish its record.
    scanner.StopThreadProcTopologyChange();
}
