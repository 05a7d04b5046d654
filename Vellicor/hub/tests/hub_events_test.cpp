// The hub's event queues, threads, command lock and client container.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventHandler.h"
#include "command_blocks.h"
#include "decode_data.h"
#include "device_identity.h"
#include "host_types.h"
#include "hub_test_support.h"
#include "image_records.h"
#include "notification.h"
#include "parameter_barcode.h"
#include "platform/base.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/user.h"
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
struct RecordingRaisers final : IEventRaisers {
    void Raise(CEventHandler*, uint16_t kind, const EventQueueNode& node) override {
        ReleaseEventBlock(node.nMessage, node.pBlock);
        std::lock_guard lock(g_lock);
        g_raised.push_back({kind, node.nMessage, node.hDevice, node.nParam1, node.nParam2});
        g_changed.notify_all();
    }
} g_recorders;

// A hub whose raisers record into a fresh g_raised.
std::unique_ptr<CEventHandler> RecordingHub() {
    {
        std::lock_guard lock(g_lock);
        g_raised.clear();
    }
    VellicorSeams seams;
    seams.raisers = &g_recorders;
    return hubtest::MakeHub(hubtest::MakeFolder("program"), seams);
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
        // Image records come with their data in the block.
        hub->AddEventToQueue(POS_EVT_IMG, WM_IMAGE, NewPostedRecord<ImageDataRecord>(64), 5);
        hub->AddEventToQueue(POS_EVT_ISO15434, WM_ISO15434, NewPostedRecord<ImageDataRecord>(9), 5);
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
    hubtest::Log().Clear();
    hub->StartThreads();
    for (uint16_t kind = 0; kind < POS_EVT_COUNT; ++kind) EXPECT_TRUE(hub->IsThreadStarted(kind));
    // The barcode thread runs raised where the process may raise it; else the refusal
    // is logged and it keeps its priority.
    const int barcode = GetThreadPriority(hub->m_hThread[POS_EVT_BAR]);
    if (hubtest::Log().Has(spdlog::level::debug, "SetThreadPriority SUCCEEDED")) {
        EXPECT_EQ(barcode, THREAD_PRIORITY_HIGHEST);
    } else {
        EXPECT_TRUE(hubtest::Log().Has(spdlog::level::debug,
                                       "SetThreadPriority FAILED with GetLastError : 1314"));
        EXPECT_EQ(barcode, THREAD_PRIORITY_NORMAL);
    }

    // Nothing to queue: no node, and the kind's data event stays clear.
    hub->AddEventToQueue(POS_EVT_BAR, 0, nullptr, 0);
    EXPECT_EQ(WaitForSingleObject(hub->m_hThreadDataEvent[POS_EVT_BAR], 0),
              static_cast<DWORD>(WAIT_TIMEOUT));

    void* image = Block(sizeof(ImageDataRecord), 640, 480);
    void* video = Block(sizeof(ImageDataRecord), 1000, 2);
    void* iso = Block(sizeof(ImageDataRecord), 17, 3);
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

// The image raisers own their records: whichever way a raise ends (a record whose status
// is not delivered data, a scanner that is not listed), its block, with the data behind
// the record, is freed.
TEST(HubEvents, ImageRecordsAreFreedByTheirRaisersWhateverBecomesOfThem) {
    struct Case {
        const char* name;
        UINT message;
        int32_t status;
    };
    const Case cases[] = {
        {"image", WM_IMAGE, IMAGE_STATUS_VALID},
        {"image not delivered", WM_IMAGE, IMAGE_STATUS_UNDELIVERED},
        {"transfer status", WM_XFERSTATUS, IMAGE_STATUS_VALID},
        {"ISO/IEC 15434 record", WM_ISO15434, IMAGE_STATUS_VALID},
        {"ISO/IEC 15434 record not delivered", WM_ISO15434, IMAGE_STATUS_UNDELIVERED},
        {"video image", WM_VIDEOIMAGE, IMAGE_STATUS_VALID},
    };
    auto hub = hubtest::MakeHub();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t baseline = LiveBlocks();
        auto* record = NewPostedRecord<ImageDataRecord>(100);
        record->nDataLength = 100;
        record->nStatus = c.status;
        const auto message = static_cast<int32_t>(c.message);
        switch (c.message) {
            case WM_ISO15434:
                hub->RaiseISO15434Event(message, record, 0x51, 100, c.status);
                break;
            case WM_VIDEOIMAGE:
                hub->RaiseVideoEvent(message, record, 0x51, 100);
                break;
            default:
                hub->RaiseImageEvent(message, record, 0x51, 100, c.status);
                break;
        }
        EXPECT_EQ(LiveBlocks(), baseline);
    }
}

// A block shorter than a record is dropped before any field of the record behind its end
// is read (its scanner's identity is looked up only in a whole record).
TEST(HubEvents, ARecordShorterThanItsTypeIsDroppedUnread) {
    auto hub = hubtest::MakeHub();
    for (const UINT message : {WM_IMAGE, WM_ISO15434}) {
        SCOPED_TRACE(message);
        hubtest::Log().Clear();
        const std::size_t baseline = LiveBlocks();
        void* block = Block(offsetof(ImageDataRecord, Identity), 0, IMAGE_STATUS_VALID);
        const auto posted = static_cast<int32_t>(message);
        if (message == WM_ISO15434)
            hub->RaiseISO15434Event(posted, block, 0x51, 0, IMAGE_STATUS_VALID);
        else
            hub->RaiseImageEvent(posted, block, 0x51, 0, IMAGE_STATUS_VALID);
        EXPECT_TRUE(hubtest::Log().Contains("Buffer size is not good or NULL"));
        EXPECT_FALSE(hubtest::Log().Contains("Cannot find the device"));
        EXPECT_EQ(LiveBlocks(), baseline);
    }
}

VARIANT StringValue(std::u16string_view text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = plat::alloc_bstr(text);
    return v;
}

// The block of an asynchronous command's answer, and of a capabilities record.
struct ResponseCase {
    const char* name;
    UINT message;
    int32_t replyCode;
    enum Below { None, Numbers, Values, Inline, Foreign } below;
};

// What a response carries is read by its reply code: lists and values of the attribute
// replies are released with the block; bytes of any other reply, or of a capabilities
// record, are never taken for a list, even when they happen to name a live block.
TEST(HubEvents, CommandResponsesReleaseWhatTheirReplyCodeSays) {
    const ResponseCase cases[] = {
        {"all attribute numbers", WM_RSM, REPLY_ALL_ATTRIBUTE_NUMBERS, ResponseCase::Numbers},
        {"attribute values", WM_RSM, REPLY_ATTRIBUTE_VALUES, ResponseCase::Values},
        {"next attribute", WM_RSM, REPLY_NEXT_ATTRIBUTE, ResponseCase::Inline},
        {"set or store", WM_RSM, 0, ResponseCase::Foreign},
        {"management error", WM_RSM, MGMT_ERROR, ResponseCase::Foreign},
        {"capabilities", WM_CAPABILITIES, REPLY_ATTRIBUTE_VALUES, ResponseCase::Foreign},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t blocks = LiveBlocks();
        const auto strings = plat::bstr_stats().live;
        auto* response = static_cast<CommandResponse*>(Block(sizeof(CommandResponse)));
        response->nReplyCode = c.replyCode;
        response->nLength = 1;
        void* foreign = nullptr;
        switch (c.below) {
            case ResponseCase::Numbers: {
                auto* numbers = static_cast<uint16_t*>(GlobalAlloc(GMEM_ZEROINIT, 4));
                numbers[0] = 1;
                numbers[1] = 2;
                response->SetListCount(2);
                response->SetListPointer(numbers);
                break;
            }
            case ResponseCase::Values: {
                auto* entries = static_cast<AttributeEntry*>(
                    GlobalAlloc(GMEM_ZEROINIT, 2 * sizeof(AttributeEntry)));
                entries[0].cType = 'S';
                entries[0].vValue = StringValue(u"first");
                entries[1].cType = 'S';
                entries[1].vValue = StringValue(u"second");
                response->SetListCount(2);
                response->SetListPointer(entries);
                break;
            }
            case ResponseCase::Inline: {
                AttributeEntry entry{};
                entry.wAttribNum = 20;
                entry.cType = 'S';
                entry.vValue = StringValue(u"inline value");
                response->SetInlineEntry(entry);
                break;
            }
            case ResponseCase::Foreign:
            case ResponseCase::None:
                // A block the test owns, whose address lies where a list would.
                foreign = GlobalAlloc(GMEM_ZEROINIT, 16);
                response->SetListPointer(foreign);
                break;
        }
        ReleaseEventBlock(static_cast<int32_t>(c.message), response);
        if (foreign != nullptr) {
            EXPECT_EQ(GlobalSize(foreign), 16u);  // still the test's
            GlobalFree(foreign);
        }
        EXPECT_EQ(LiveBlocks(), blocks);
        EXPECT_EQ(plat::bstr_stats().live, strings);
    }
}

// A kind whose thread can no longer wait is stopped: what was queued and what comes
// later is released, nothing waits for a thread that is gone.
TEST(HubEvents, AKindWhoseWaitFailsIsStoppedAndItsEventsReleased) {
    const std::size_t baseline = LiveBlocks();
    auto hub = RecordingHub();
    hub->StartThreads();
    const uint16_t kind = POS_EVT_NOTIFICATION;
    hub->AddEventToQueue(kind, WM_EVENT, Block(sizeof(NotificationRecord)), 1);
    ASSERT_TRUE(WaitForRaised(1));  // the thread is serving

    // The hub's handle of the kind's data event is closed, a second handle keeps the
    // event: a wait the thread is in goes on, its next one fails.
    HANDLE events = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), hub->m_hThreadDataEvent[kind],
                                GetCurrentProcess(), &events, 0, FALSE, DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(CloseHandle(hub->m_hThreadDataEvent[kind]));
    // Raised when the thread was still waiting, else released when the kind stopped.
    hub->AddEventToQueue(kind, WM_EVENT, Block(sizeof(NotificationRecord)), 2);
    ASSERT_TRUE(SetEvent(events));
    ASSERT_EQ(WaitForSingleObject(hub->m_hThread[kind], 20000), WAIT_OBJECT_0);
    CloseHandle(events);

    EXPECT_FALSE(hub->IsThreadStarted(kind));
    EXPECT_TRUE(hubtest::Log().Contains("ThreadEvtProcess: waiting for events of kind 6 failed"));
    EXPECT_EQ(LiveBlocks(), baseline);
    // Later events of the kind are released at once; other kinds are still raised.
    hub->AddEventToQueue(kind, WM_EVENT, Block(sizeof(NotificationRecord)), 3);
    EXPECT_EQ(LiveBlocks(), baseline);
    hub->AddEventToQueue(POS_EVT_BAR, WM_DECODE, Block(sizeof(DecodeDataRecord)), 4);
    const Raised barcode{POS_EVT_BAR, WM_DECODE, 4, 0, 0};
    {
        std::unique_lock lock(g_lock);
        ASSERT_TRUE(g_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::find(g_raised.begin(), g_raised.end(), barcode) != g_raised.end();
        }));
        for (const Raised& raised : g_raised)
            EXPECT_TRUE(raised == barcode || (raised.kind == kind && raised.handle <= 2));
    }
    EXPECT_EQ(LiveBlocks(), baseline);
    // A client registering later does not start the kind again, nor logs that it did.
    const std::size_t starts = hubtest::Log().Sites("Started Notification Thread").size();
    hub->StartThreads();
    EXPECT_FALSE(hub->IsThreadStarted(kind));
    EXPECT_EQ(hubtest::Log().Sites("Started Notification Thread").size(), starts);
}

// The thread start lines name the functions that start the threads.
TEST(HubEvents, ThreadStartLinesNameTheStartingFunction) {
    hubtest::Log().Clear();
    auto hub = RecordingHub();
    hub->StartThreads();
    hub->StartThreads();  // nothing more to start
    const std::vector<std::string> lines = hubtest::Log().Sites("Started ");
    ASSERT_EQ(lines.size(), POS_EVT_COUNT);
    EXPECT_EQ(lines[0].rfind("CEventHandler::StartThread_PnP|Started PnP Thread. ThreadID = ", 0),
              0u);
    const char* const names[] = {"RMD",
                                 "Video",
                                 "Image",
                                 "Barcode",
                                 "CMD Response",
                                 "Notification",
                                 "POS_EVT_ISO15434",
                                 "ProgramingBarcode"};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string start = std::string("CEventHandler::StartThreads|Started ") +
                                  names[i - 1] + " Thread. ThreadID = ";
        EXPECT_EQ(lines[i].rfind(start, 0), 0u) << lines[i];
    }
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

// Raises as RecordingRaisers does, but the events of one kind and handle wait until the
// test lets them go.
struct GatedRaisers final : IEventRaisers {
    void Raise(CEventHandler* hub, uint16_t kind, const EventQueueNode& node) override {
        if (kind == gatedKind && node.hDevice == gated) {
            std::unique_lock lock(g_lock);
            g_changed.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
        }
        g_recorders.Raise(hub, kind, node);
    }
    uint16_t gatedKind = POS_EVT_PNP;
    uint64_t gated = 0;
    bool open = false;  // guarded by g_lock
};

// Each kind of scanner data that keeps its place behind its scanner's device changes.
struct DataCase {
    const char* name;
    uint16_t kind;
    int32_t message;
    const char* waiting;  // the start of its waiting line
    void* (*block)();
};
const DataCase kDataCases[] = {
    {"barcode", POS_EVT_BAR, static_cast<int32_t>(WM_DECODE), "A barcode event",
     [] { return Block(sizeof(DecodeDataRecord)); }},
    {"ISO/IEC 15434 record", POS_EVT_ISO15434, static_cast<int32_t>(WM_ISO15434),
     "An ISO/IEC 15434 event",
     [] {
         auto* record = NewPostedRecord<ImageDataRecord>(8);
         record->nDataLength = 8;
         record->nStatus = IMAGE_STATUS_VALID;
         return static_cast<void*>(record);
     }},
};

// Shortens the hub's waits for the case (the waiting lines come every 0.1 s).
struct ShortWaits {
    const double before = plat::time_scale();
    ShortWaits() { plat::set_time_scale(0.01); }
    ~ShortWaits() { plat::set_time_scale(before); }
};

// A hub raising through gate into a fresh g_raised, its threads started.
std::unique_ptr<CEventHandler> GatedHub(IEventRaisers& gate) {
    {
        std::lock_guard lock(g_lock);
        g_raised.clear();
    }
    VellicorSeams seams;
    seams.raisers = &gate;
    auto hub = hubtest::MakeHub(hubtest::MakeFolder("program"), seams);
    hub->StartThreads();
    return hub;
}

void OpenGate(GatedRaisers& gate) {
    std::lock_guard lock(g_lock);
    gate.open = true;
    g_changed.notify_all();
}

// Scanner data wait for the device changes of their own scanner queued before them, however
// long they take (reported every 10 s, here 0.1 s, and never given up); data of another
// scanner queued behind them do not wait for them.
TEST(HubEvents, ABarcodeWaitsForItsOwnScannersChangesOnlyAndIsNeverGivenUp) {
    const ShortWaits scale;
    for (const DataCase& c : kDataCases) {
        SCOPED_TRACE(c.name);
        hubtest::Log().Clear();
        GatedRaisers gate;
        gate.gated = 0xA;
        auto hub = GatedHub(gate);
        hub->AddEventToQueue(POS_EVT_PNP, WM_DEVICE_NOTIFICATION, PnPBlock(SCANNER_ATTACHED), 0xA);
        hub->AddEventToQueue(c.kind, c.message, c.block(), 0xA);
        hub->AddEventToQueue(c.kind, c.message, c.block(), 0xB);
        EXPECT_TRUE(WaitForRaised(1));  // 0xB's, queued behind 0xA's, while 0xA's change is held
        EXPECT_TRUE(hubtest::Log().WaitContains(
            std::string(c.waiting) +
                " of device handle 0xa still waits for the events queued before it",
            std::chrono::seconds(60)));
        {
            std::lock_guard lock(g_lock);
            EXPECT_EQ(g_raised.size(), 1u);
        }
        OpenGate(gate);
        ASSERT_TRUE(WaitForRaised(3));
        hub.reset();
        std::lock_guard lock(g_lock);
        ASSERT_EQ(g_raised.size(), 3u);
        EXPECT_EQ(g_raised[0].kind, c.kind);
        EXPECT_EQ(g_raised[0].handle, 0xBu);
        EXPECT_EQ(g_raised[1].kind, POS_EVT_PNP);
        EXPECT_EQ(g_raised[2].kind, c.kind);
        EXPECT_EQ(g_raised[2].handle, 0xAu);
    }
}

// A scanner's device change waits for its data queued before it, however long they take:
// a record being raised when its scanner's detach comes is out before the detach.
TEST(HubEvents, AScannersChangeWaitsForItsDataQueuedBeforeIt) {
    const ShortWaits scale;
    for (const DataCase& c : kDataCases) {
        SCOPED_TRACE(c.name);
        hubtest::Log().Clear();
        GatedRaisers gate;
        gate.gatedKind = c.kind;
        gate.gated = 0xA;
        auto hub = GatedHub(gate);
        hub->AddEventToQueue(POS_EVT_PNP, WM_DEVICE_NOTIFICATION, PnPBlock(SCANNER_ATTACHED), 0xA);
        hub->AddEventToQueue(c.kind, c.message, c.block(), 0xA);
        hub->AddEventToQueue(POS_EVT_PNP, WM_DEVICE_NOTIFICATION, PnPBlock(SCANNER_DETTACHED), 0xA);
        hub->AddEventToQueue(POS_EVT_PNP, WM_DEVICE_NOTIFICATION, PnPBlock(SCANNER_ATTACHED), 0xB);
        EXPECT_TRUE(WaitForRaised(1));  // 0xA's attach
        EXPECT_TRUE(hubtest::Log().WaitContains(
            "A plug-and-play event of device handle 0xa still waits for the events queued "
            "before it",
            std::chrono::seconds(60)));
        {
            std::lock_guard lock(g_lock);
            EXPECT_EQ(g_raised.size(), 1u);
        }
        OpenGate(gate);
        ASSERT_TRUE(WaitForRaised(4));
        hub.reset();
        std::lock_guard lock(g_lock);
        ASSERT_EQ(g_raised.size(), 4u);
        EXPECT_EQ(g_raised[0], (Raised{POS_EVT_PNP, static_cast<int32_t>(WM_DEVICE_NOTIFICATION),
                                       0xA, 0, SCANNER_ATTACHED}));
        EXPECT_EQ(g_raised[1].kind, c.kind);
        EXPECT_EQ(g_raised[1].handle, 0xAu);
        EXPECT_EQ(g_raised[2].param2, SCANNER_DETTACHED);
        EXPECT_EQ(g_raised[3].handle, 0xBu);
    }
}

// A plug-and-play event of handle 1 attaches its scanner; one of no handle is dropped and
// its block freed.
TEST(HubEvents, APlugAndPlayEventOfTheFirstHandleAttachesAndOneOfNoHandleIsDropped) {
    const std::size_t baseline = LiveBlocks();
    {
        auto hub = hubtest::MakeHub(hubtest::MakeFolder("program"), VellicorSeams{});
        for (const uint64_t handle : {uint64_t{0}, uint64_t{1}, uint64_t{2}}) {
            PnPDeviceInfo* info = PnPBlock(SCANNER_ATTACHED);
            info->byDevType = DEVTYPE_DIRECT;
            info->nScannerType = SCANNER_TYPES_IBMHID;
            hub->RaisePNPEvent(WM_DEVICE_NOTIFICATION, info, handle, 0, SCANNER_ATTACHED);
        }
        std::vector<uint64_t> handles;
        {
            std::lock_guard devices(hub->m_crsDeviceList);
            for (const Device* device : hub->m_lstDevices) handles.push_back(device->m_hDevice);
        }
        std::sort(handles.begin(), handles.end());
        EXPECT_EQ(handles, (std::vector<uint64_t>{1, 2}));
    }
    EXPECT_EQ(LiveBlocks(), baseline);
}

// ---- Settling the device list ---------------------------------------------------------

CEventHandler* g_settling = nullptr;  // the hub the settle window hands its markers to
int g_markers = 0;                    // markers it handed on, guarded by g_lock

LRESULT SettleWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_VX_SETTLE_DEVICES) {
        g_settling->QueueSettleMarker(static_cast<uint64_t>(wParam));
        std::lock_guard lock(g_lock);
        ++g_markers;
        g_changed.notify_all();
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The service's window, on a thread of its own, as the hub's markers reach it.
class SettleWindow {
public:
    explicit SettleWindow(CEventHandler& hub) {
        g_settling = &hub;
        std::promise<HWND> made;
        std::future<HWND> window = made.get_future();
        m_thread = std::thread([&made] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = &SettleWindowProc;
            wc.lpszClassName = u"HubSettleWindow";
            RegisterClassExW(&wc);
            made.set_value(CreateWindowExW(0, u"HubSettleWindow", u"", WS_OVERLAPPED, 0, 0, 0, 0,
                                           nullptr, nullptr, nullptr, nullptr));
            MSG msg{};
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        });
        m_hwnd = window.get();
        m_threadId = GetWindowThreadProcessId(m_hwnd, nullptr);
    }
    ~SettleWindow() {
        PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
        m_thread.join();
        g_settling = nullptr;
    }
    HWND Handle() const { return m_hwnd; }

private:
    std::thread m_thread;
    HWND m_hwnd = nullptr;
    DWORD m_threadId = 0;
};

// Restores the process's time scale at the end of a case.
struct TimeScale {
    explicit TimeScale(double factor) { plat::set_time_scale(factor); }
    ~TimeScale() { plat::set_time_scale(1.0); }
};

// A settle marker is settled once the changes before it are raised, and it counts in
// the order of events: a barcode queued after it is raised at once, not after the wait
// for earlier plug-and-play events.
TEST(HubEvents, ASettleMarkerSettlesInItsTurnAndHoldsNoBarcodeBack) {
    const TimeScale slow(100.0);  // each wait of the hub 100 times its length, were it waited out
    auto hub = RecordingHub();
    hub->StartThreads();
    SettleWindow window(*hub);
    hub->m_hWnd = window.Handle();
    hub->AddEventToQueue(POS_EVT_PNP, WM_DEVICE_NOTIFICATION, PnPBlock(SCANNER_ATTACHED), 1);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(hub->SettleDeviceChanges(300));  // 30 s at this scale
        {
            std::lock_guard lock(g_lock);
            ASSERT_GE(g_raised.size(), 1u + round);  // the change before the marker
        }
        hub->AddEventToQueue(POS_EVT_BAR, WM_DECODE, Block(sizeof(DecodeDataRecord)),
                             static_cast<uint64_t>(2 + round));
        if (!WaitForRaised(2 + round)) {
            // A plug-and-play event raised after it lets the barcode go, so the case ends.
            hub->AddEventToQueue(POS_EVT_PNP, WM_DEVICE_NOTIFICATION, PnPBlock(SCANNER_ATTACHED),
                                 99);
            ADD_FAILURE() << "the barcode waited behind the marker";
            break;
        }
    }
    hub->m_hWnd = nullptr;
}

// A marker the plug-and-play thread had not taken when the hub stopped is settled by the
// stop: the caller waiting on it returns at once, not at the end of its bound.
TEST(HubEvents, AMarkerLeftQueuedAtAStopIsSettledByTheStop) {
    const TimeScale slow(100.0);  // the settle bound below is 30 s at this scale
    GatedRaisers gate;
    gate.gated = 0xA;
    {
        std::lock_guard lock(g_lock);
        g_raised.clear();
        g_markers = 0;
    }
    VellicorSeams seams;
    seams.raisers = &gate;
    auto hub = hubtest::MakeHub(hubtest::MakeFolder("program"), seams);
    SettleWindow window(*hub);
    hub->m_hWnd = window.Handle();
    // Held in its raise, so that the marker queued behind it waits in the queue.
    hub->AddEventToQueue(POS_EVT_PNP, WM_DEVICE_NOTIFICATION, PnPBlock(SCANNER_ATTACHED), 0xA);
    auto settled = std::async(std::launch::async, [&] { return hub->SettleDeviceChanges(300); });
    {
        std::unique_lock lock(g_lock);
        ASSERT_TRUE(
            g_changed.wait_for(lock, std::chrono::seconds(20), [] { return g_markers > 0; }));
    }
    std::thread stopper([&] { hub->StopEventThreads(INFINITE); });
    EXPECT_EQ(WaitForSingleObject(hub->m_hThreadExitEvent[POS_EVT_PNP], 20000), WAIT_OBJECT_0);
    {
        std::lock_guard lock(g_lock);
        gate.open = true;
        g_changed.notify_all();
    }
    stopper.join();
    EXPECT_TRUE(settled.get());
    hub->m_hWnd = nullptr;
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

// The client objects' forced close: removes the registration, as the client object does.
struct ClosingSessions final : IClientSessions {
    HRESULT CreateVellicorObject(REFIID, void**) override { return E_NOTIMPL; }
    void ForcedClose(CVellicor* client) override {
        ++forcedCloses;
        std::lock_guard lock(hub->m_crsClientList);  // re-entered: the caller holds it
        hub->m_ClientList.Remove(client);
    }
    CEventHandler* hub = nullptr;
    int forcedCloses = 0;
};

TEST(HubEvents, ClientListClosesARepeatedRegistrationAndMirrorsItsNodes) {
    ClosingSessions sessions;
    VellicorSeams seams;
    seams.sessions = &sessions;
    auto hub = hubtest::MakeHub(hubtest::MakeFolder("program"), seams);
    sessions.hub = hub.get();
    auto* first = reinterpret_cast<CVellicor*>(0x1000);
    auto* second = reinterpret_cast<CVellicor*>(0x2000);

    std::lock_guard lock(hub->m_crsClientList);
    CClientList& list = hub->m_ClientList;
    EXPECT_FALSE(list.Add(nullptr));
    EXPECT_TRUE(list.Add(first));
    EXPECT_TRUE(list.Add(second));
    EXPECT_TRUE(list.Add(first));  // closes the earlier registration first
    EXPECT_EQ(sessions.forcedCloses, 1);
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
}

TEST(HubEvents, WithoutClientObjectsARepeatedRegistrationIsReplaced) {
    auto hub = hubtest::MakeHub();
    auto* client = reinterpret_cast<CVellicor*>(0x1000);
    std::lock_guard lock(hub->m_crsClientList);
    EXPECT_TRUE(hub->m_ClientList.Add(client));
    EXPECT_TRUE(hub->m_ClientList.Add(client));
    EXPECT_EQ(hub->m_ClientList.GetCount(), 1);
    EXPECT_EQ(hub->m_ClientList.GetHead()->pClient, client);
    EXPECT_EQ(g_ClientList.GetCount(), 1);
}

// ---- A scanner leaving a cascade ------------------------------------------------------

// The serial numbers of the cordless scanners of the root of this handle, in their places.
std::vector<std::string> ChildrenOf(CEventHandler& hub, uint64_t handle) {
    std::vector<std::string> serials;
    std::lock_guard devices(hub.m_crsDeviceList);
    for (const Device* root : hub.m_lstDevices) {
        if (root->m_hDevice != handle) continue;
        for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i)
            if (const Device* child = root->GetCascadedDevice(i))
                serials.emplace_back(child->m_szSerialNumber);
    }
    return serials;
}

std::vector<std::string> ParkedSerials(CEventHandler& hub) {
    std::vector<std::string> serials;
    std::lock_guard devices(hub.m_crsDeviceList);
    for (const Device* parked : hub.m_lstBackup) serials.emplace_back(parked->m_szSerialNumber);
    return serials;
}

// A leave names its scanner by serial and model: only a scanner of the cradle with both
// is taken out and parked; a leave of one the cradle does not hold changes nothing, and
// the cradle's later changes are served as before. A scanner that leaves in the middle of
// the cradle's firmware update ends the update and the update's hold on the cradle.
TEST(HubEvents, ACascadeLeaveTakesOutOnlyTheScannerItNames) {
    struct Case {
        const char* name;
        std::string_view serial;
        std::string_view model;
        std::vector<std::string> children;  // after the leave
        std::vector<std::string> parked;
        bool interrupted = false;  // the leave cuts an update short
    };
    const Case cases[] = {
        {"a scanner of the cradle", "CL-2", "CORDLESS", {"CL-1", "CL-3"}, {"CL-2"}},
        {"the last place", "CL-3", "CORDLESS", {"CL-1", "CL-2"}, {"CL-3"}},
        {"one in the middle of an update", "CL-1", "CORDLESS", {"CL-2", "CL-3"}, {"CL-1"}, true},
        {"a serial the cradle does not hold", "CL-9", "CORDLESS", {"CL-1", "CL-2", "CL-3"}, {}},
        {"a serial of the cradle under another model",
         "CL-2",
         "OTHER",
         {"CL-1", "CL-2", "CL-3"},
         {}},
    };
    constexpr uint64_t kHandle = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t baseline = LiveBlocks();
        {
            auto hub = hubtest::MakeHub(hubtest::MakeFolder("program"), VellicorSeams{});
            PnPDeviceInfo* arrival = PnPBlock(SCANNER_ATTACHED);
            *arrival = hubtest::Record(
                {.serial = "CRADLE", .model = "CR", .guid = "GUID-CRADLE", .handle = kHandle});
            arrival->nEventType = SCANNER_ATTACHED;
            auto* slots = static_cast<PnPDeviceInfo*>(Block(CASCADE_SLOTS * sizeof(PnPDeviceInfo)));
            for (int i = 0; i < 3; ++i)
                slots[i] = hubtest::Record({.devType = DEVTYPE_DIRECT,
                                            .serial = "CL-" + std::to_string(i + 1),
                                            .model = "CORDLESS",
                                            .handle = kHandle});
            arrival->nDeviceCount = 3;
            arrival->bHasCascadedDevices = 1;
            arrival->pCascadedDevices = slots;
            hub->RaisePNPEvent(WM_DEVICE_NOTIFICATION, arrival, kHandle, 0, SCANNER_ATTACHED);
            ASSERT_EQ(ChildrenOf(*hub, kHandle),
                      (std::vector<std::string>{"CL-1", "CL-2", "CL-3"}));
            Device* cradle = nullptr;
            {
                // An update of the cradle runs and holds it.
                std::lock_guard devices(hub->m_crsDeviceList);
                cradle = hub->m_lstDevices.front();
                cradle->SetFWUpdateInProgress(1);
                cradle->SetLocked(1);
                cradle->SetFWUpdateLocked(1);
            }

            PnPDeviceInfo* leave = PnPBlock(SCANNER_DETTACHED);
            *leave = hubtest::Record({.serial = "CRADLE", .model = "CR", .handle = kHandle});
            leave->nEventType = SCANNER_DETTACHED;
            leave->bIsTopologyChange = 1;
            leave->nDeviceCount = 1;
            auto* slot = static_cast<PnPDeviceInfo*>(Block(sizeof(PnPDeviceInfo)));
            *slot = hubtest::Record({.devType = DEVTYPE_DIRECT,
                                     .serial = c.serial,
                                     .model = c.model,
                                     .handle = kHandle});
            slot->bFWUpdateInterrupted = c.interrupted ? 1 : 0;
            leave->bHasCascadedDevices = 1;
            leave->pCascadedDevices = slot;
            hub->RaisePNPEvent(WM_DEVICE_NOTIFICATION, leave, kHandle, 0, SCANNER_DETTACHED);
            EXPECT_EQ(ChildrenOf(*hub, kHandle), c.children);
            EXPECT_EQ(ParkedSerials(*hub), c.parked);
            {
                std::lock_guard devices(hub->m_crsDeviceList);
                const uint8_t running = c.interrupted ? 0 : 1;
                EXPECT_EQ(cradle->m_bIsFWUpdateInProgress, running);
                EXPECT_EQ(cradle->m_bIsLocked, running);
                EXPECT_EQ(cradle->m_bIsFWUpdateLocked, running);
            }

            // The cradle's own removal still parks it with what it holds.
            PnPDeviceInfo* removal = PnPBlock(SCANNER_DETTACHED);
            *removal = hubtest::Record({.serial = "CRADLE", .model = "CR", .handle = kHandle});
            removal->nEventType = SCANNER_DETTACHED;
            hub->RaisePNPEvent(WM_DEVICE_NOTIFICATION, removal, kHandle, 0, SCANNER_DETTACHED);
            EXPECT_TRUE(ChildrenOf(*hub, kHandle).empty());
            EXPECT_EQ(ParkedSerials(*hub).size(), 4u);
        }
        EXPECT_EQ(LiveBlocks(), baseline);
    }
}

// True once the kind's data event is reset (by end): its thread found its queue empty and
// waits for the next event instead of looking again and again.
bool DataEventReset(CEventHandler& hub, uint16_t kind, std::chrono::steady_clock::time_point end) {
    while (WaitForSingleObject(hub.m_hThreadDataEvent[kind], 0) == WAIT_OBJECT_0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// A kind's thread that has raised everything queued rests on its reset data event, also
// when a device change woke the scanner-data threads with nothing queued for them.
TEST(HubEvents, AThreadWithAnEmptyQueueRestsOnItsResetEvent) {
    auto hub = RecordingHub();
    hub->StartThreads();
    hub->AddEventToQueue(POS_EVT_BAR, WM_DECODE, Block(sizeof(DecodeDataRecord)), 0xA);
    hub->AddEventToQueue(POS_EVT_PNP, WM_DEVICE_NOTIFICATION, PnPBlock(SCANNER_ATTACHED), 0xA);
    hub->AddEventToQueue(POS_EVT_BAR, WM_DECODE, Block(sizeof(DecodeDataRecord)), 0xA);
    // Two more changes of other handles wake the data threads with nothing queued: once
    // the second is raised, the first one's wake-up has been given.
    hub->AddEventToQueue(POS_EVT_PNP, WM_DEVICE_NOTIFICATION, PnPBlock(SCANNER_ATTACHED), 0xB);
    hub->AddEventToQueue(POS_EVT_PNP, WM_DEVICE_NOTIFICATION, PnPBlock(SCANNER_ATTACHED), 0xC);
    ASSERT_TRUE(WaitForRaised(5));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (uint16_t kind = 0; kind < POS_EVT_COUNT; ++kind) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(DataEventReset(*hub, kind, end));
    }
}

// A hub whose threads and registry watch ran leaves no handle open when it goes, also
// after its watch was stopped on its own and started again.
TEST(HubEvents, AHubLeavesNoHandleOpen) {
    const std::size_t baseline = plat::live_handle_count();
    {
        auto hub = RecordingHub();
        hub->StartThreads();
        hub->StartThread_RefreshLogConfig();
        hub->StopThread_RefreshLogConfig();
        hub->StartThread_RefreshLogConfig();
        hub->AddEventToQueue(POS_EVT_PNP, WM_DEVICE_NOTIFICATION, PnPBlock(SCANNER_ATTACHED), 1);
        ASSERT_TRUE(WaitForRaised(1));
    }
    EXPECT_EQ(plat::live_handle_count(), baseline);
}

// A device change still waiting for its scanner's data when the hub stops is not raised:
// its block is freed with it.
TEST(HubEvents, AChangeWaitingAtAStopIsFreedAndNotRaised) {
    const ShortWaits scale;
    const std::size_t baseline = LiveBlocks();
    hubtest::Log().Clear();
    GatedRaisers gate;
    gate.gatedKind = POS_EVT_BAR;
    gate.gated = 0xA;
    auto hub = GatedHub(gate);
    hub->AddEventToQueue(POS_EVT_BAR, WM_DECODE, Block(sizeof(DecodeDataRecord)), 0xA);
    hub->AddEventToQueue(POS_EVT_PNP, WM_DEVICE_NOTIFICATION, PnPBlock(SCANNER_DETTACHED), 0xA);
    EXPECT_TRUE(hubtest::Log().WaitContains(
        "A plug-and-play event of device handle 0xa still waits for the events queued before it",
        std::chrono::seconds(60)));
    // The barcode goes only once the change's thread has ended: a waiting change that
    // finds the barcode thread ended goes.
    HANDLE changes = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), hub->m_hThread[POS_EVT_PNP],
                                GetCurrentProcess(), &changes, 0, FALSE, DUPLICATE_SAME_ACCESS));
    std::thread stopper([&] { hub->StopEventThreads(INFINITE); });
    EXPECT_EQ(WaitForSingleObject(changes, 20000), WAIT_OBJECT_0);
    CloseHandle(changes);
    OpenGate(gate);
    stopper.join();
    {
        std::lock_guard lock(g_lock);
        std::string kinds;
        for (const auto& r : g_raised)
            kinds += std::to_string(r.kind) + "/" + std::to_string(r.message) + " ";
        ASSERT_EQ(g_raised.size(), 1u) << kinds;
        EXPECT_EQ(g_raised[0].kind, POS_EVT_BAR);
    }
    hub.reset();
    EXPECT_EQ(LiveBlocks(), baseline);
}

// A change waiting for its scanner's data goes once the data's thread has ended on a failed
// wait: the data set aside there are released, never raised, and nothing else would raise
// them.
TEST(HubEvents, AChangeWaitingForDataOfAFailedThreadGoes) {
    const ShortWaits scale;
    const std::size_t baseline = LiveBlocks();
    hubtest::Log().Clear();
    // The gate holds the first change while the barcode thread is made to fail: a hold of
    // the test's own, not timed as the hub's handling.
    struct UntimedGate final : IEventRaisers {
        void Raise(CEventHandler* hub, uint16_t kind, const EventQueueNode& node) override {
            const plat::UntimedHandling held;
            inner.Raise(hub, kind, node);
        }
        GatedRaisers inner;
    } untimed;
    GatedRaisers& gate = untimed.inner;
    gate.gated = 0xA;
    {
        std::lock_guard lock(g_lock);
        g_raised.clear();
    }
    VellicorSeams seams;
    seams.raisers = &untimed;
    auto hub = hubtest::MakeHub(hubtest::MakeFolder("program"), seams);
    hub->StartThreads();
    hub->AddEventToQueue(POS_EVT_PNP, WM_DEVICE_NOTIFICATION, PnPBlock(SCANNER_ATTACHED), 0xA);
    hub->AddEventToQueue(POS_EVT_BAR, WM_DECODE, Block(sizeof(DecodeDataRecord)), 0xA);
    EXPECT_TRUE(hubtest::Log().WaitContains(
        "A barcode event of device handle 0xa still waits for the events queued before it",
        std::chrono::seconds(60)));
    hub->AddEventToQueue(POS_EVT_PNP, WM_DEVICE_NOTIFICATION, PnPBlock(SCANNER_DETTACHED), 0xA);
    // The barcode thread's next wait fails: it ends, releasing what it set aside.
    HANDLE events = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), hub->m_hThreadDataEvent[POS_EVT_BAR],
                                GetCurrentProcess(), &events, 0, FALSE, DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(CloseHandle(hub->m_hThreadDataEvent[POS_EVT_BAR]));
    ASSERT_TRUE(SetEvent(events));
    EXPECT_EQ(WaitForSingleObject(hub->m_hThread[POS_EVT_BAR], 20000), WAIT_OBJECT_0);
    CloseHandle(events);
    OpenGate(gate);
    EXPECT_TRUE(WaitForRaised(2));
    {
        std::lock_guard lock(g_lock);
        ASSERT_EQ(g_raised.size(), 2u);
        EXPECT_EQ(g_raised[0].param2, SCANNER_ATTACHED);
        EXPECT_EQ(g_raised[1].param2, SCANNER_DETTACHED);
    }
    hub.reset();
    EXPECT_EQ(LiveBlocks(), baseline);
}

// A hub that goes takes its clients' nodes out of the mirror with them.
TEST(HubEvents, AHubGoingTakesItsClientsOutOfTheMirror) {
    const int before = g_ClientList.GetCount();
    {
        auto hub = hubtest::MakeHub();
        std::lock_guard lock(hub->m_crsClientList);
        EXPECT_TRUE(hub->m_ClientList.Add(reinterpret_cast<CVellicor*>(0x1000)));
        EXPECT_TRUE(hub->m_ClientList.Add(reinterpret_cast<CVellicor*>(0x2000)));
        EXPECT_EQ(g_ClientList.GetCount(), before + 2);
    }
    EXPECT_EQ(g_ClientList.GetCount(), before);
}

// At the service's exit each kind's thread ends after the event it is raising: what its
// queue still holds is released, never raised, however much there is.
TEST(HubEvents, AStopEndsEachThreadAfterTheEventItIsRaising) {
    struct Case {
        const char* name;
        uint16_t kind;
        UINT message;
        void* (*block)();
    };
    const Case cases[] = {
        {"device change", POS_EVT_PNP, WM_DEVICE_NOTIFICATION,
         [] { return static_cast<void*>(PnPBlock(SCANNER_ATTACHED)); }},
        {"firmware progress", POS_EVT_RMD, WM_FU_PROGRESS,
         [] { return Block(sizeof(NotificationRecord)); }},
        {"video frame", POS_EVT_VDO, WM_VIDEOIMAGE, [] { return Block(sizeof(ImageDataRecord)); }},
        {"image", POS_EVT_IMG, WM_IMAGE, [] { return Block(sizeof(ImageDataRecord)); }},
        {"barcode", POS_EVT_BAR, WM_DECODE, [] { return Block(sizeof(DecodeDataRecord)); }},
        {"command response", POS_EVT_CMD, WM_RSM, [] { return Block(sizeof(CommandResponse)); }},
        {"notification", POS_EVT_NOTIFICATION, WM_EVENT,
         [] { return Block(sizeof(NotificationRecord)); }},
        {"ISO/IEC 15434 record", POS_EVT_ISO15434, WM_ISO15434,
         [] { return Block(sizeof(ImageDataRecord)); }},
        {"parameter barcode", POS_EVT_PROG_BAR, WM_VX_BT_PAIRING,
         [] { return Block(sizeof(ParameterBarcodeData)); }},
    };
    // Holds the gated event in its raise, a hold of the test's own, and tells when it came.
    struct HeldRaise final : IEventRaisers {
        void Raise(CEventHandler* hub, uint16_t kind, const EventQueueNode& node) override {
            const plat::UntimedHandling held;
            if (kind == inner.gatedKind && node.hDevice == inner.gated) {
                std::lock_guard lock(g_lock);
                entered = true;
                g_changed.notify_all();
            }
            inner.Raise(hub, kind, node);
        }
        GatedRaisers inner;
        bool entered = false;  // guarded by g_lock
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t baseline = LiveBlocks();
        HeldRaise held;
        held.inner.gatedKind = c.kind;
        held.inner.gated = 0xA;
        auto hub = GatedHub(held);
        const auto message = static_cast<int32_t>(c.message);
        hub->AddEventToQueue(c.kind, message, c.block(), 0xA);
        for (uint64_t handle = 0xB; handle < 0xF; ++handle)
            hub->AddEventToQueue(c.kind, message, c.block(), handle);
        {
            std::unique_lock lock(g_lock);
            ASSERT_TRUE(
                g_changed.wait_for(lock, std::chrono::seconds(20), [&] { return held.entered; }));
        }
        std::thread stopper([&] { hub->StopEventThreads(INFINITE); });
        EXPECT_EQ(WaitForSingleObject(hub->m_hThreadExitEvent[c.kind], 20000), WAIT_OBJECT_0);
        OpenGate(held.inner);
        stopper.join();
        {
            std::lock_guard lock(g_lock);
            std::string handles;
            for (const Raised& r : g_raised) handles += std::to_string(r.handle) + " ";
            EXPECT_EQ(handles, "10 ");  // 0xA's only
            for (const Raised& r : g_raised) EXPECT_EQ(r.message, message);
        }
        hub.reset();
        EXPECT_EQ(LiveBlocks(), baseline);
    }
}

}  // namespace
