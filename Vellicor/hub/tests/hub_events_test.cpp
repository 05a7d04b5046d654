// The hub's event queues, threads, command lock and client container.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "EventHandler.h"
#include "decode_data.h"
#include "hub_test_support.h"
#include "notification.h"
#include "parameter_barcode.h"
#include "platform/kernel.h"
#include "window_messages.h"

namespace {

struct Raised {
    uint16_t kind;
    int32_t message;
    uint64_t handle;
    int32_t param1;
    int32_t param2;
    bool operator==(const Raised&) const = default;
};

std::mutex g_lock;
std::condition_variable g_changed;
std::vector<Raised> g_raised;

// Records each event, then releases its block as the kind's raiser would.
template <uint16_t Kind>
void RecordingRaiser(CEventHandler*, int32_t message, void* block, uint64_t handle, int32_t p1,
                     int32_t p2) {
    ReleaseEventBlock(message, block);
    std::lock_guard lock(g_lock);
    g_raised.push_back({Kind, message, handle, p1, p2});
    g_changed.notify_all();
}

template <uint16_t... Kinds>
void InstallRecorders(CEventHandler& hub, std::integer_sequence<uint16_t, Kinds...>) {
    (hub.SetEventRaiser(Kinds, &RecordingRaiser<Kinds>), ...);
}

// A hub whose raisers record into a fresh g_raised.
std::unique_ptr<CEventHandler> RecordingHub() {
    {
        std::lock_guard lock(g_lock);
        g_raised.clear();
    }
    auto hub = hubtest::MakeHub();
    InstallRecorders(*hub, std::make_integer_sequence<uint16_t, POS_EVT_COUNT>{});
    return hub;
}

bool WaitForRaised(std::size_t count) {
    std::unique_lock lock(g_lock);
    return g_changed.wait_for(lock, std::chrono::seconds(20),
                              [&] { return g_raised.size() >= count; });
}

// A posted block as a plug-in makes it, with its first two int32 set.
void* Block(std::size_t size, int32_t first = 0, int32_t second = 0) {
    void* block = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size);
    std::memcpy(block, &first, sizeof first);
    std::memcpy(static_cast<char*>(block) + 4, &second, sizeof second);
    return block;
}

PnPDeviceInfo* PnPBlock(int32_t eventType) {
    auto* info = static_cast<PnPDeviceInfo*>(Block(sizeof(PnPDeviceInfo)));
    info->nEventType = eventType;
    return info;
}

std::size_t LiveBlocks() {
    return plat::global_alloc_stats().live_blocks;
}

TEST(HubEvents, BeforeTheFirstClientOnlyPlugAndPlayIsQueuedAndNothingLeaks) {
    const std::size_t baseline = LiveBlocks();
    {
        auto hub = RecordingHub();
        EXPECT_TRUE(hub->IsThreadStarted(POS_EVT_PNP));
        for (uint16_t kind = POS_EVT_RMD; kind < POS_EVT_COUNT; ++kind) {
            EXPECT_FALSE(hub->IsThreadStarted(kind));
        }

        // Service-owned blocks of kinds without a thread are freed at once.
        hub->AddEventToQueue(POS_EVT_BAR, WM_DECODE, Block(sizeof(DecodeDataRecord)), 5);
        hub->AddEventToQueue(POS_EVT_NOTIFICATION, WM_EVENT, Block(sizeof(NotificationRecord)), 5);
        hub->AddEventToQueue(POS_EVT_PROG_BAR, WM_VX_BT_PAIRING, Block(64), 5);
        // A kept record stays the plug-in's.
        alignas(8) uint8_t image[64] = {};
        hub->AddEventToQueue(POS_EVT_IMG, WM_IMAGE, image, 5);
        EXPECT_EQ(LiveBlocks(), baseline);

        // A cradle arrival with its GlobalAlloc'd cascade, one level deeper too.
        PnPDeviceInfo* arrival = PnPBlock(SCANNER_ATTACHED);
        auto* cascade = static_cast<PnPDeviceInfo*>(Block(CASCADE_SLOTS * sizeof(PnPDeviceInfo)));
        auto* deeper = static_cast<PnPDeviceInfo*>(Block(sizeof(PnPDeviceInfo)));
        cascade[2].bPresent = 1;
        cascade[2].bHasCascadedDevices = 1;
        cascade[2].pCascadedDevices = deeper;
        arrival->bHasCascadedDevices = 1;
        arrival->pCascadedDevices = cascade;
        hub->AddEventToQueue(POS_EVT_PNP, WM_DEVICE_NOTIFICATION, arrival, 0x77);
        ASSERT_TRUE(WaitForRaised(1));
        EXPECT_EQ(g_raised,
                  (std::vector<Raised>{{POS_EVT_PNP, WM_DEVICE_NOTIFICATION, 0x77, 0, 0}}));
        EXPECT_EQ(LiveBlocks(), baseline);
    }
    EXPECT_EQ(LiveBlocks(), baseline);
}

// A plug-in's cascade arrays may be shared between slots or point back to themselves:
// each is still freed once, and none is read after it was freed.
TEST(HubEvents, CascadeArraysSharedOrCyclicAreFreedOnce) {
    const std::size_t baseline = LiveBlocks();
    PnPDeviceInfo* arrival = PnPBlock(SCANNER_ATTACHED);
    auto* cradle = static_cast<PnPDeviceInfo*>(Block(CASCADE_SLOTS * sizeof(PnPDeviceInfo)));
    auto* shared = static_cast<PnPDeviceInfo*>(Block(sizeof(PnPDeviceInfo)));
    arrival->bHasCascadedDevices = 1;
    arrival->pCascadedDevices = cradle;
    for (std::size_t slot : {1, 2}) {  // back to the array they are in
        cradle[slot].bHasCascadedDevices = 1;
        cradle[slot].pCascadedDevices = cradle;
    }
    for (std::size_t slot : {3, 6}) {  // one array below two slots
        cradle[slot].bHasCascadedDevices = 1;
        cradle[slot].pCascadedDevices = shared;
    }
    shared->bHasCascadedDevices = 1;
    shared->pCascadedDevices = arrival;  // even up to the block itself
    ReleaseEventBlock(WM_DEVICE_NOTIFICATION, arrival);
    EXPECT_EQ(LiveBlocks(), baseline);
}

TEST(HubEvents, EveryKindCarriesItsParametersOnceStarted) {
    const std::size_t baseline = LiveBlocks();
    auto hub = RecordingHub();
    hub->StartThreads();
    for (uint16_t kind = 0; kind < POS_EVT_COUNT; ++kind) EXPECT_TRUE(hub->IsThreadStarted(kind));
    EXPECT_EQ(GetThreadPriority(hub->m_hThread[POS_EVT_BAR]), THREAD_PRIORITY_HIGHEST);

    // Nothing to queue: no node, and the kind's data event stays clear.
    hub->AddEventToQueue(POS_EVT_BAR, 0, nullptr, 0);
    EXPECT_EQ(WaitForSingleObject(hub->m_hThreadDataEvent[POS_EVT_BAR], 0),
              static_cast<DWORD>(WAIT_TIMEOUT));

    alignas(8) int32_t image[4] = {640, 480, 0, 0};
    alignas(8) int32_t video[4] = {1000, 2, 0, 0};
    alignas(8) int32_t iso[4] = {17, 3, 0, 0};
    struct Case {
        uint16_t kind;
        UINT message;
        void* block;
        Raised expected;
    };
    const Case cases[] = {
        {POS_EVT_PNP,
         WM_DEVICE_NOTIFICATION,
         PnPBlock(SCANNER_DETTACHED),
         {POS_EVT_PNP, WM_DEVICE_NOTIFICATION, 1, 0, SCANNER_DETTACHED}},
        {POS_EVT_RMD,
         WM_FU_PROGRESS,
         Block(sizeof(NotificationRecord), 9, 9),
         {POS_EVT_RMD, WM_FU_PROGRESS, 2, 0, 0}},
        {POS_EVT_VDO, WM_VIDEOIMAGE, video, {POS_EVT_VDO, WM_VIDEOIMAGE, 3, 1000, 2}},
        {POS_EVT_IMG, WM_IMAGE, image, {POS_EVT_IMG, WM_IMAGE, 4, 640, 480}},
        {POS_EVT_BAR,
         WM_DECODE,
         Block(sizeof(DecodeDataRecord), 5, 5),
         {POS_EVT_BAR, WM_DECODE, 5, 0, 0}},
        {POS_EVT_CMD, WM_RSM, Block(sizeof(CommandResponse), 7, 8), {POS_EVT_CMD, WM_RSM, 6, 0, 0}},
        {POS_EVT_CMD,
         WM_CAPABILITIES,
         Block(sizeof(CommandResponse), 7, 8),
         {POS_EVT_CMD, WM_CAPABILITIES, 7, 7, 8}},
        {POS_EVT_NOTIFICATION,
         WM_EVENT,
         Block(sizeof(NotificationRecord), 3, 3),
         {POS_EVT_NOTIFICATION, WM_EVENT, 8, 0, 0}},
        {POS_EVT_ISO15434, WM_ISO15434, iso, {POS_EVT_ISO15434, WM_ISO15434, 9, 17, 3}},
        {POS_EVT_PROG_BAR,
         WM_VX_BT_PAIRING,
         Block(sizeof(ParameterBarcodeData), 1, 0),
         {POS_EVT_PROG_BAR, WM_VX_BT_PAIRING, 10, 1, 0}},
        // A message whose block is missing is queued without reading it.
        {POS_EVT_BAR, WM_DECODE, nullptr, {POS_EVT_BAR, WM_DECODE, 11, 0, 0}},
    };
    for (const Case& c : cases) {
        hub->AddEventToQueue(c.kind, static_cast<int32_t>(c.message), c.block, c.expected.handle);
    }
    ASSERT_TRUE(WaitForRaised(std::size(cases)));
    std::lock_guard lock(g_lock);
    for (const Case& c : cases) {
        EXPECT_NE(std::find(g_raised.begin(), g_raised.end(), c.expected), g_raised.end())
            << "kind " << c.kind << " message " << std::hex << c.message;
    }
    EXPECT_EQ(LiveBlocks(), baseline);
}

TEST(HubEvents, EventsOfOneKindAreRaisedInOrder) {
    auto hub = RecordingHub();
    constexpr int kEvents = 200;
    std::thread producer([&] {
        for (int i = 0; i < kEvents; ++i) {
            hub->AddEventToQueue(POS_EVT_PNP, WM_DEVICE_NOTIFICATION, PnPBlock(SCANNER_ATTACHED),
                                 static_cast<uint64_t>(i + 1));
        }
    });
    producer.join();
    ASSERT_TRUE(WaitForRaised(kEvents));
    std::lock_guard lock(g_lock);
    for (int i = 0; i < kEvents; ++i)
        EXPECT_EQ(g_raised[static_cast<std::size_t>(i)].handle, static_cast<uint64_t>(i + 1));
}

TEST(HubEvents, CommandLockIsAnAutoResetEventAnyThreadMayRelease) {
    auto hub = hubtest::MakeHub();
    EXPECT_EQ(WaitForSingleObject(hub->m_h_CommandLock, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(hub->m_h_CommandLock, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    std::thread([&] { SetEvent(hub->m_h_CommandLock); }).join();
    EXPECT_EQ(WaitForSingleObject(hub->m_h_CommandLock, 0), WAIT_OBJECT_0);
}

// StartThreads runs under the client-list lock, which comes after every queue lock: it
// takes no queue lock, so a raiser that holds its queue lock and waits for the client
// list cannot deadlock with it.
TEST(HubEvents, StartThreadsTakesNoQueueLock) {
    auto hub = hubtest::MakeHub();
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;
    bool started = false;
    bool heldTooLong = false;
    std::thread holder([&] {
        std::lock_guard queue(hub->m_crsEventQueue[POS_EVT_BAR]);
        std::unique_lock guard(lock);
        holding = true;
        changed.notify_all();
        heldTooLong = !changed.wait_for(guard, std::chrono::seconds(20), [&] { return started; });
    });
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return holding; });
    }
    {
        std::lock_guard clients(hub->m_crsClientList);
        hub->StartThreads();
    }
    {
        std::lock_guard guard(lock);
        started = true;
        changed.notify_all();
    }
    holder.join();
    EXPECT_FALSE(heldTooLong);
    for (uint16_t kind = 0; kind < POS_EVT_COUNT; ++kind) EXPECT_TRUE(hub->IsThreadStarted(kind));
}

int g_forcedCloses = 0;
CEventHandler* g_hub = nullptr;

void ForcedClose(CVellicor* client) {
    ++g_forcedCloses;
    std::lock_guard lock(g_hub->m_crsClientList);  // re-entered: the caller holds it
    g_hub->m_ClientList.Remove(client);
}

TEST(HubEvents, ClientListClosesARepeatedRegistrationAndMirrorsItsNodes) {
    auto hub = hubtest::MakeHub();
    g_hub = hub.get();
    g_forcedCloses = 0;
    CClientList::SetForcedClose(&ForcedClose);
    auto* first = reinterpret_cast<CVellicor*>(0x1000);
    auto* second = reinterpret_cast<CVellicor*>(0x2000);

    std::lock_guard lock(hub->m_crsClientList);
    CClientList& list = hub->m_ClientList;
    EXPECT_FALSE(list.Add(nullptr));
    EXPECT_TRUE(list.Add(first));
    EXPECT_TRUE(list.Add(second));
    EXPECT_TRUE(list.Add(first));  // closes the earlier registration first
    EXPECT_EQ(g_forcedCloses, 1);
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.GetHead()->pClient, first);  // newest first
    EXPECT_EQ(list.GetHead()->nEventMask, 0);
    EXPECT_EQ(g_ClientList.GetCount(), 2);

    EXPECT_TRUE(list.Remove(reinterpret_cast<CVellicor*>(0x3000)));
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_TRUE(list.Remove(second));
    EXPECT_EQ(list.Find(second), nullptr);
    EXPECT_EQ(g_ClientList.GetCount(), 1);
    EXPECT_EQ(g_ClientList.GetAt(0), list.Find(first));
    EXPECT_EQ(g_ClientList.GetAt(1), nullptr);
    EXPECT_EQ(g_ClientList.GetAt(-1), nullptr);
    CClientList::SetForcedClose(nullptr);
}

}  // namespace
