// Cascaded scanners: the tree read from a cradle, tunnels to cordless scanners (RSM
// 2.0 super tunnels and RSM 3.0 tunnels by slot), one user of a cradle's tunnel at a
// time, the refresh that posts the differences, and scanners that report depths and
// hop counts their buffers cannot hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "IbmProfiles.h"
#include "RMDProtocol.h"
#include "platform/base.h"
#include "platform/kernel.h"
#include "transport_fixture.h"
#include "window_messages.h"

namespace {

using namespace vxtest;
using sim::ibm::kClassCordless;
using sim::ibm::kClassCradle;

// Builds simulated cradles as node trees and takes copies of the transport's own record of them,
// so a test can compare what is plugged in with what was read.
class Cascade : public TransportFixture {
protected:
    // A cradle with cordless scanners in the given slots (0-based).
    static std::shared_ptr<sim::ibm::Node> Cradle(const std::string& serial,
                                                  std::initializer_list<int> cordless,
                                                  const std::string& rsm = "2.0") {
        // Serial numbers follow the 0-based slot: Cradle("T", {3}) puts a scanner "T-C3" into
        // slots[3]. The protocol counts hops from 1, so the same scanner is hop 4 there.
        auto cradle = MakeNode(serial, "CR-" + serial, kClassCradle, rsm);
        for (int slot : cordless)
            cradle->slots[slot] =
                MakeNode(serial + "-C" + std::to_string(slot), "CS-MODEL", kClassCordless, rsm);
        return cradle;
    }
    // Gives the checks a steady snapshot of the tree, since the live record may change under a
    // refresh. The tests pass the copy to ClearCascadedDevices when they are done with it.
    PnPDeviceInfo Tree(const EngineScanner& scanner) {
        PnPDeviceInfo copy{};
        // The scanner comes in as const, but taking the lock changes it, hence the cast.
        std::lock_guard lock(const_cast<EngineScanner&>(scanner).m_crsCascadedDevices);
        CopyDevice(&copy, &scanner.m_DevInfo, false);
        return copy;
    }
};

TEST_F(Cascade, TreeOfACradleIsReadThroughTunnels) {
    struct Case {
        const char* what;
        std::shared_ptr<sim::ibm::Node> root;
        bool hasCascade;
        std::vector<int> present;  // slots of the root
        int count;
    };
    auto empty = Cradle("E1", {});
    // A hop list of length zero differs from empty slots: the record is then expected to have no
    // cascade at all, and the slot loop below is skipped for this case.
    empty->hops = 0;
    auto secondOnly = Cradle("H2", {1});
    auto chained = Cradle("R1", {1});
    chained->slots[0] = Cradle("R1-K", {2});
    const Case cases[] = {
        {"a cradle with an empty hop list", empty, false, {}, 0},
        {"hop 2 only", secondOnly, true, {1}, 1},
        {"a chained cradle in slot 0", chained, true, {0, 1}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto scanner = AddRoot(c.root, std::string("USB-") + c.what);
        PnPDeviceInfo tree = Tree(*scanner);
        EXPECT_EQ(tree.byDevType, DEVTYPE_CRADLE);
        EXPECT_EQ(FieldText(tree.SerialNumber), c.root->Serial());
        EXPECT_EQ(tree.bHasCascadedDevices != 0, c.hasCascade);
        // The count covers the root's own slots. In the chained case these hold R1-K and R1-C1,
        // which makes 2; R1-K-C2 sits one level down and is not added.
        EXPECT_EQ(tree.nDeviceCount, c.count);
        EXPECT_EQ(scanner->engine.Context(), Bytes{1});  // every tunnel broken down again
        EXPECT_NE(scanner->m_bIsTunneledForCommand, nullptr);
        // A wait of zero succeeds only if the event is set, the sign that no one holds the tunnel
        // after the read.
        EXPECT_EQ(WaitForSingleObject(scanner->m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
        for (std::size_t slot = 0; c.hasCascade && slot < CASCADE_SLOTS; ++slot) {
            const PnPDeviceInfo& s = tree.pCascadedDevices[slot];
            const bool expected = std::find(c.present.begin(), c.present.end(),
                                            static_cast<int>(slot)) != c.present.end();
            EXPECT_EQ(s.bPresent == 1, expected) << "slot " << slot;
            if (!expected) continue;
            EXPECT_EQ(FieldText(s.SerialNumber), c.root->slots[slot]->Serial());
            // A scanner behind the cradle is recorded with an empty GUID and the root's device
            // handle, the handle that commands to it are sent with.
            EXPECT_EQ(s.GUID[0], '\0');
            EXPECT_EQ(s.hDevice, scanner->DeviceHandleValue());
            EXPECT_EQ(s.nScannerType, 6);
            EXPECT_EQ(s.byDevType,
                      c.root->slots[slot]->IsCordless() ? DEVTYPE_CORDLESS : DEVTYPE_CRADLE);
        }
        // Compares the pointers, so only the third case is followed one level further down.
        if (c.root == chained) {
            const PnPDeviceInfo& inner = tree.pCascadedDevices[0];
            ASSERT_TRUE(inner.bHasCascadedDevices);
            EXPECT_EQ(inner.pCascadedDevices[2].bPresent, 1);
            EXPECT_EQ(FieldText(inner.pCascadedDevices[2].SerialNumber), "R1-K-C2");
        }
        ClearCascadedDevices(&tree);
    }
}

TEST_F(Cascade, CordlessScannerWithoutIdentityIsLeftOut) {
    auto root = Cradle("F1", {0, 1});
    // The node stays in slot 0 but loses its model (533) and serial number (534) along with four
    // more attributes, so the tunnel reaches a scanner that cannot say what it is.
    root->slots[0]->attributes.erase(533);
    root->slots[0]->attributes.erase(534);
    root->slots[0]->attributes.erase(535);
    root->slots[0]->attributes.erase(20004);
    root->slots[0]->attributes.erase(20007);
    root->slots[0]->attributes.erase(20011);
    auto scanner = AddRoot(root);
    PnPDeviceInfo tree = Tree(*scanner);
    ASSERT_TRUE(tree.bHasCascadedDevices);
    EXPECT_EQ(tree.pCascadedDevices[0].bPresent, 0);
    // The nameless scanner in slot 0 does not end the read: slot 1 is still listed, and the count
    // of 1 leaves slot 0 out.
    EXPECT_EQ(tree.pCascadedDevices[1].bPresent, 1);
    EXPECT_EQ(tree.nDeviceCount, 1);
    ClearCascadedDevices(&tree);
}

class LoggedCascade : public Cascade {
protected:
    void SetUp() override {
        // The capture starts before the base set-up, so what that logs is caught as well; the test
        // clears the log before each case.
        log = CaptureLog();
        Cascade::SetUp();
    }
    std::shared_ptr<LogCapture> log;
};

// Each hop the cradle reports is logged with its status, the last slot too, and no more.
TEST_F(LoggedCascade, EveryReportedHopIsLoggedOnce) {
    // One short list and one that fills the hop buffer: the second would expose a loop that stops
    // before the last entry or runs past it.
    for (const uint8_t hops : {uint8_t{3}, static_cast<uint8_t>(HOP_BUFFER_SIZE)}) {
        SCOPED_TRACE(static_cast<int>(hops));
        log->Clear();
        auto cradle = Cradle("HL" + std::to_string(hops), {1});
        cradle->hops = hops;
        AddRoot(cradle, "USB-HL" + std::to_string(hops));
        std::vector<std::string> lines;
        for (const std::string& text : log->Texts())
            if (text.rfind("Hop # ", 0) == 0) lines.push_back(text);
        // Hops are numbered from 1 and the one scanner is in slot index 1, so hop 2 alone has
        // status 1. For 3 hops the lines end in 0, 1, 0.
        std::vector<std::string> expected;
        for (int n = 1; n <= hops; ++n)
            expected.push_back("Hop # " + std::to_string(n) + " status = " + (n == 2 ? "1" : "0"));
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(log->Count("Number of hop entries = " + std::to_string(hops)), 1u);
    }
}

// A path reaches a scanner as deep as a context holds (the root, the cradles on the way and
// the hop) and no deeper; each cradle on the way is named by its slot.
TEST(TunnelPaths, ReachAsDeepAsAContextHoldsAndNoDeeper) {
    // A chain of cradles, each in slot 2 of the one above, a scanner in slot 4 of each.
    std::vector<std::array<PnPDeviceInfo, CASCADE_SLOTS>> slots(MAX_CASCADE_LEVELS + 1);
    PnPDeviceInfo root{};
    PnPDeviceInfo* node = &root;
    for (std::size_t level = 0; level < slots.size(); ++level) {
        slots[level] = {};
        node->bHasCascadedDevices = 1;
        // Points into the vector, which gets its full size at the start and does not grow, so the
        // links between the levels stay valid.
        node->pCascadedDevices = slots[level].data();
        PnPDeviceInfo& scanner = slots[level][3];
        scanner.bPresent = 1;
        CopyFixedString(scanner.SerialNumber, "S" + std::to_string(level + 1));
        PnPDeviceInfo& cradle = slots[level][1];
        cradle.bPresent = 1;
        CopyFixedString(cradle.SerialNumber, "K" + std::to_string(level + 1));
        // The cradle at index 1 becomes the parent of the next level. The last one is left without
        // a cascade, which ends the chain.
        node = &cradle;
    }
    for (int depth = 1; depth <= MAX_CASCADE_LEVELS + 1; ++depth) {
        SCOPED_TRACE(depth);
        TunnelPath path;
        const int rc = GetTunnelPath(root, ("s" + std::to_string(depth)).c_str(), &path);
        // The tree has one level more than a path can hold. The deepest scanner therefore exists,
        // and the -1 comes from its depth and not from a name that is missing.
        if (depth > MAX_CASCADE_LEVELS) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        // Array indexes become 1-based hops: the scanner at index 3 is hop 4, each cradle at index
        // 1 is a 2 in the path. The depth counts the cradles below the root, so for S3 it is 2 and
        // the path is 2, 2.
        EXPECT_EQ(path.hop, 4);
        EXPECT_EQ(path.depth, depth - 1);
        for (int i = 0; i < depth - 1; ++i) EXPECT_EQ(path.path[i], 2) << i;
        EXPECT_EQ(FieldText(path.found.SerialNumber), "S" + std::to_string(depth));
    }
}

TEST_F(Cascade, PathToAScannerTwoLevelsDown) {
    auto root = Cradle("P1", {});
    root->slots[0] = Cradle("P1-K", {2});
    auto scanner = AddRoot(root);
    TunnelPath path;
    {
        // GetTunnelPath walks the live record here, not a copy, so the cascade lock is held around
        // the calls.
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        ASSERT_EQ(GetTunnelPath(scanner->m_DevInfo, "p1-k-c2", &path), 0);  // any letter case
        // This failure is placed between two hits on purpose of order: the last call fills the
        // path again, so the checks below do not rest on what a failed search leaves in it.
        EXPECT_EQ(GetTunnelPath(scanner->m_DevInfo, "nobody", &path), -1);
        ASSERT_EQ(GetTunnelPath(scanner->m_DevInfo, "P1-K-C2", &path), 0);
    }
    // Slot index 2 gives hop 3. One cradle lies on the way, in slot index 0, so the depth is 1 and
    // the path holds a single 1.
    EXPECT_EQ(path.hop, 3);
    EXPECT_EQ(path.depth, 1);
    EXPECT_EQ(path.path[0], 1);
    EXPECT_EQ(FieldText(path.found.SerialNumber), "P1-K-C2");

    // The super tunnel goes up in one request with the context [1, 1].
    auto request = Request(RSM_ATTR_GET, "P1-K-C2");
    int16_t numbers[] = {533};
    request->pArgList = numbers;
    request->wArgListCount = 1;
    AttributeEntry items[1] = {};
    CommandResponse response{};
    response.SetListPointer(items);
    response.SetListCount(1);
    ASSERT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), request.get(), &response), 0);
    const auto setups = OfOpcode(scanner->Requests(), 0x12);
    ASSERT_EQ(setups.size(), 1u);
    // The first two bytes are the length, 8, and the third is the opcode. Byte 4 is the hop, 3 for
    // slot index 2, and the last two bytes are the context: the root, then the chained cradle's
    // slot.
    EXPECT_EQ(setups[0], HexBytes("00 08 12 00 03 01 01 01"));
    EXPECT_EQ(FieldText(response.Identity.SerialNumber), "P1-K-C2");
    EXPECT_EQ(BytesFromBstr(items[0].vValue.bstrVal), "CS-MODEL");
    EXPECT_EQ(scanner->engine.Context(), Bytes{1});
    // The reply's string belongs to the caller, and VariantClear frees it.
    VariantClear(&items[0].vValue);
}

TEST_F(Cascade, CommandToACordlessScannerTunnelsAndBreaksDown) {
    for (const char* rsm : {"2.0", "3.0"}) {
        SCOPED_TRACE(rsm);
        auto scanner = AddRoot(Cradle(std::string("T") + rsm, {0, 3}, rsm), std::string("U") + rsm);
        const std::string target = std::string("T") + rsm + "-C3";
        auto request = Request(RSM_ATTR_GET, target);
        int16_t numbers[] = {534};
        request->pArgList = numbers;
        request->wArgListCount = 1;
        AttributeEntry items[1] = {};
        CommandResponse response{};
        response.SetListPointer(items);
        response.SetListCount(1);
        ASSERT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), request.get(), &response),
                  0);
        // The whole life of a tunnel in order: ask for the context (11), set the tunnel up (12),
        // read the attribute (02), ask for the context again (11), break the tunnel down (13) and
        // ask for the packet sizes (20). Both protocol versions must give the same sequence.
        EXPECT_EQ(Opcodes(scanner->Requests()), (Bytes{0x11, 0x12, 0x02, 0x11, 0x13, 0x20}));
        EXPECT_EQ(FieldText(response.Identity.SerialNumber), target);
        EXPECT_EQ(response.Identity.byDevType, DEVTYPE_CORDLESS);
        EXPECT_EQ(BytesFromBstr(items[0].vValue.bstrVal), target);
        EXPECT_EQ(WaitForSingleObject(scanner->m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
        EXPECT_EQ(scanner->engine.Context(), Bytes{1});
        // The same entry receives the reply of the direct command below, so its string is freed
        // first.
        VariantClear(&items[0].vValue);

        // The root's own serial number in another letter case is no tunnel.
        scanner->ClearRequests();
        // For the root "T2.0" this is "t2.0". A comparison that minded the letter case would take
        // it for some other scanner and look for it in the cascade.
        std::string own = std::string("t") + rsm;
        auto direct = Request(RSM_ATTR_GET, own);
        direct->pArgList = numbers;
        direct->wArgListCount = 1;
        CommandResponse directResponse{};
        directResponse.SetListPointer(items);
        directResponse.SetListCount(1);
        ASSERT_EQ(
            transport->SendCommand(scanner->DeviceHandleValue(), direct.get(), &directResponse), 0);
        // A tunnel would show as 11 and 12 before the read and 13 after it; a lone 02 means that
        // the request went straight to the root.
        EXPECT_EQ(Opcodes(scanner->Requests()), (Bytes{0x02}));
        VariantClear(&items[0].vValue);
    }
}

// The packet-size query is an exchange like any other: while another thread holds the
// device, it waits for it and, past the wait, sends nothing.
TEST_F(Cascade, PacketSizeQueryWaitsForTheDevice) {
    auto scanner = AddRoot(Cradle("PS1", {}));
    // First the query with nobody in the way: it succeeds and sends a single request, 20. Without
    // this the empty list at the end would prove little.
    ASSERT_TRUE(scanner->RefreshPacketSize());
    EXPECT_EQ(Opcodes(scanner->Requests()), Bytes{0x20});
    scanner->ClearRequests();
    // Shortens the waits to a hundredth, so that the query runs into its time limit quickly.
    plat::set_time_scale(0.01);
    ASSERT_EQ(WaitForSingleObject(scanner->m_hDevAccessMutex, 0), WAIT_OBJECT_0);
    bool refreshed = true;
    // The query needs a thread of its own: a Win32 mutex lets its owner take it again, so a call
    // from this thread would not wait at all.
    std::thread other([&] { refreshed = scanner->RefreshPacketSize(); });
    // Joined while the mutex is still held, so the query can end only by giving up and not by
    // getting the device late.
    other.join();
    ReleaseMutex(scanner->m_hDevAccessMutex);
    plat::set_time_scale(1.0);
    EXPECT_FALSE(refreshed);
    EXPECT_TRUE(scanner->Requests().empty());
}

// Every wait for the device ends with the device's removal, not after its whole bound:
// while another thread holds the device, a command, the packet-size query, the enable and
// the control report each end with a failure once the removal is known, sending nothing.
TEST_F(Cascade, AWaitForTheDeviceEndsWithItsRemoval) {
    auto scanner = AddRoot(Cradle("RM1", {}));
    scanner->ClearRequests();
    // Each entry pairs an exchange with the result expected of it. The packet-size query returns a
    // bool, which is turned into 0 or -1 so that it fits the same table.
    const struct {
        const char* name;
        std::function<int()> exchange;
        int failure;
    } cases[] = {
        {"command",
         [&] {
             CommandResponse response{};
             return scanner->SendCommand(RMDRequest{}, &response);
         },
         TL_ERR_DEVICE_REMOVED},
        {"packet-size query", [&] { return scanner->RefreshPacketSize() ? 0 : -1; }, -1},
        {"enable", [&] { return scanner->EnableScanning(true); }, TL_ERR_DEVICE_REMOVED},
        {"control report", [&] { return scanner->SendControlReport(); }, TL_ERR_DEVICE_REMOVED},
    };
    plat::set_time_scale(100.0);  // each wait 1,000 s, were it waited out
    ASSERT_EQ(WaitForSingleObject(scanner->m_hDevAccessMutex, 0), WAIT_OBJECT_0);
    std::vector<std::future<int>> results;
    std::vector<std::thread> threads;
    for (const auto& c : cases) {
        // The task passes the result to a future, which can be waited for with a bound. Joining
        // the thread straight away would sit through the whole stretched wait if the removal did
        // not end it.
        auto task = std::make_shared<std::packaged_task<int()>>(c.exchange);
        results.push_back(task->get_future());
        threads.emplace_back([task] { (*task)(); });
    }
    // Nothing makes sure that the threads have reached their waits by now. One that comes later
    // must fail in the same way, so either order has to pass.
    scanner->SignalDeviceRemoved();
    // One deadline serves all the results. At 60 s it lies far below the 1,000 s of a stretched
    // wait, so an exchange that ends in time was ended by the removal.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Noted before the mutex is released, since after that a thread that was still waiting would
    // get the device and finish too.
    std::vector<bool> ended;
    for (auto& result : results)
        ended.push_back(result.wait_until(bound) == std::future_status::ready);
    ReleaseMutex(scanner->m_hDevAccessMutex);  // frees a wait that went on, for the join
    for (auto& thread : threads) thread.join();
    plat::set_time_scale(1.0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(ended[i]) << cases[i].name << " waited on after the removal";
        EXPECT_EQ(results[i].get(), cases[i].failure) << cases[i].name;
    }
    EXPECT_TRUE(scanner->Requests().empty());
}

TEST_F(Cascade, BusyTunnelTimesOutWithNothingSent) {
    plat::set_time_scale(0.01);
    auto scanner = AddRoot(Cradle("B1", {0}));
    ResetEvent(scanner->m_bIsTunneledForCommand);  // another user holds the tunnel
    // The cradle's own serial number is tried as well: a direct command also has to wait for the
    // tunnel, because an open tunnel would carry it to the scanner at the far end.
    for (const char* target : {"B1-C0", "B1"}) {
        auto request = Request(DEVICE_BEEP_CONTROL, target);
        request->nArgInt = 1;
        CommandResponse response{};
        EXPECT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), request.get(), &response),
                  TL_ERR_TIMEOUT);
    }
    EXPECT_TRUE(scanner->Requests().empty());
    auto refresh = Request(REFRESH_TOPOLOGY, "B1");
    CommandResponse response{};
    // The refresh meets the same busy tunnel but reports it as a failed command, where the
    // commands above report a timeout.
    EXPECT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), refresh.get(), &response),
              TL_ERR_CMD_FAILED);
    plat::set_time_scale(1.0);
}

TEST_F(Cascade, OneTunnelAtATimeAmongCommandsAndTheWorker) {
    auto scanner = AddRoot(Cradle("M1", {0, 1, 2, 3}));
    // Atomic because the requests come from the four command threads as well as from the worker.
    std::atomic<int> violations{0};
    // Byte 2 of a request is its opcode. A context of more than one entry means that a tunnel is
    // open, since the root alone is the single entry 1.
    scanner->onRequest = [&](const Bytes& request) {
        // A set-up while a tunnel is open would reach the wrong scanner.
        if (request.size() > 2 && request[2] == 0x12 && scanner->engine.Context().size() > 1)
            ++violations;
    };
    const uint64_t handle = scanner->DeviceHandleValue();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // The offset spreads the threads over the slots: in the first round they address
                // C0, C1, C2 and C3, in the next C1, C2, C3 and C0. Each command thus competes
                // with others for a different scanner.
                const std::string target = "M1-C" + std::to_string((t + i) % 4);
                // The mode alternates, so five of each thread's ten commands go each way. Four
                // threads make 20 queued commands, the number of answers awaited below.
                auto request = Request(DEVICE_BEEP_CONTROL, target, (i % 2) ? 1 : 2);
                request->nArgInt = 0x31;
                CommandResponse response{};
                if (transport->SendCommand(handle, request.get(), &response) != 0) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    // For a queued command a zero return says only that it was accepted; whether it was carried
    // out shows in the answers and requests counted next.
    EXPECT_EQ(failures.load(), 0);
    // The worker answers the queued half; each beep is one ATTR_SET of 6000.
    ASSERT_TRUE(window.WaitForCount(WM_RSM, 20));
    EXPECT_EQ(violations.load(), 0);
    // Four threads with ten beeps each, sent at once or queued, give 40; fewer would mean a beep
    // lost, more a beep sent twice.
    EXPECT_EQ(OfOpcode(scanner->Requests(), 0x05).size(), 40u);
    EXPECT_EQ(scanner->engine.Context(), Bytes{1});
    for (const auto& m : window.Of(WM_RSM)) {
        const std::string serial(FieldText(m.Block<CommandResponse>()->Identity.SerialNumber));
        // Searching from position 0 backwards is a test for the prefix, so an answer that named
        // the cradle, "M1", would fail here.
        EXPECT_EQ(serial.rfind("M1-C", 0), 0u) << serial;
    }
}

TEST_F(Cascade, TunnelToAScannerWithoutIdentityIsBrokenDownBeforeTheCradleIsFreed) {
    auto scanner = AddRoot(Cradle("E1", {0}));
    {
        // The plug-in's record of the cordless scanner lost its identity.
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        // Only the record changes. The simulated scanner behind it keeps its attributes, so the
        // tunnel itself can still be set up.
        PnPDeviceInfo& slot = scanner->m_DevInfo.pCascadedDevices[0];
        slot.SerialNumber[0] = '\0';
        slot.ModelNumber[0] = '\0';
    }
    const uint64_t handle = scanner->DeviceHandleValue();
    // The empty target is the same text as the serial number blanked above.
    auto sync = Request(DEVICE_BEEP_CONTROL, "");
    sync->nArgInt = 1;
    CommandResponse response{};
    // The command fails, yet the context checked next must be the root's alone: the failure path
    // has to take the tunnel down too, or the next command would go to the cordless scanner.
    EXPECT_EQ(transport->SendCommand(handle, sync.get(), &response), TL_FAILURE);
    EXPECT_EQ(scanner->engine.Context(), Bytes{1});
    auto queued = Request(DEVICE_BEEP_CONTROL, "", CMD_MODE_ASYNC);
    queued->nArgInt = 1;
    ASSERT_EQ(transport->SendCommand(handle, queued.get(), &response), 0);
    // A command for the root after it is answered: the worker has passed the first.
    auto root = Request(DEVICE_BEEP_CONTROL, "E1", CMD_MODE_ASYNC);
    root->nArgInt = 1;
    ASSERT_EQ(transport->SendCommand(handle, root.get(), &response), 0);
    // One answer is awaited for two queued commands, and the check below finds that the first to
    // arrive names the root. The command that failed has posted none before it.
    ASSERT_TRUE(window.WaitForCount(WM_RSM, 1));
    EXPECT_EQ(FieldText(window.Of(WM_RSM)[0].Block<CommandResponse>()->Identity.SerialNumber),
              "E1");
    EXPECT_EQ(scanner->engine.Context(), Bytes{1});
    // Opcode 05 carries the beep. Neither command for the nameless scanner got as far as sending
    // one.
    EXPECT_EQ(OfOpcode(scanner->Requests(), 0x05).size(), 1u);  // only the root's beep
    EXPECT_EQ(WaitForSingleObject(scanner->m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
}

TEST_F(Cascade, ScannersThatReportTooMuchAreBounded) {
    auto root = Cradle("Z1", {0});
    auto scanner = AddRoot(root);
    // A context deeper than the buffers hold makes the tunnel fail.
    scanner->script = [](const Bytes& r) -> std::optional<Bytes> {
        // The script sees each request first: it answers the context query (11) itself and leaves
        // the others to the simulation by returning nullopt. The reply is 13 bytes long, as its
        // length 0D says: five of header and eight context entries.
        if (r[2] == 0x11) return HexBytes("00 0D 11 00 07 01 01 01 01 01 01 01 01");
        return std::nullopt;
    };
    auto request = Request(DEVICE_BEEP_CONTROL, "Z1-C0");
    request->nArgInt = 1;
    CommandResponse response{};
    EXPECT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), request.get(), &response),
              TL_FAILURE);
    // The tunnel must be free again although its set-up failed, or later commands to this cradle
    // would time out.
    EXPECT_EQ(WaitForSingleObject(scanner->m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(OfOpcode(scanner->Requests(), 0x05).empty());

    // A break-down that never reaches depth 0 stops after a bounded number of rounds.
    scanner->ClearRequests();
    scanner->script = [](const Bytes& r) -> std::optional<Bytes> {
        // The query and the break-down below both keep answering with the same two-entry context,
        // so the tunnel looks open however often it is broken down.
        if (r[2] == 0x11) return HexBytes("00 07 11 00 01 01 01");
        if (r[2] == 0x13) return HexBytes("00 07 13 00 01 01 01");
        return std::nullopt;
    };
    // The call gives up with -4 once 7 break-downs have brought no change. Without a bound, a
    // scanner that answers like this would hold the caller forever.
    EXPECT_EQ(transport->SequentialTunnelBreakDown(scanner->DeviceHandleValue()), -4);
    EXPECT_EQ(OfOpcode(scanner->Requests(), 0x13).size(), 7u);

    // A break-down the scanner refuses is not sent again: its failure is the answer.
    scanner->ClearRequests();
    scanner->script = [](const Bytes& r) -> std::optional<Bytes> {
        if (r[2] == 0x11) return HexBytes("00 07 11 00 01 01 01");
        // Byte 3 is the status, 1 here where the replies above have 0. The frame is four bytes
        // long and has no context.
        if (r[2] == 0x13) return HexBytes("00 04 13 01");
        return std::nullopt;
    };
    const int refused = transport->SequentialTunnelBreakDown(scanner->DeviceHandleValue());
    // The test asks for a failure but not for a certain code; the count below is what tells a
    // refusal from the bounded rounds above.
    EXPECT_NE(refused, 0);
    EXPECT_EQ(OfOpcode(scanner->Requests(), 0x13).size(), 1u);
}

// A tunnel set-up answered in its own form but with a non-zero status reaches no scanner:
// the refresh reads nothing through it, and the scanner of that slot leaves.
TEST_F(Cascade, AHopWhoseTunnelTheCradleRefusesIsLeftOut) {
    auto scanner = AddRoot(Cradle("RF1", {0, 1}));
    scanner->script = [](const Bytes& r) -> std::optional<Bytes> {
        // In a set-up request byte 4 is the hop, so this refuses hop 1, which is slot 0, and lets
        // hop 2 through. The script comes after AddRoot, so the tree already lists both scanners
        // when the refresh starts.
        if (r.size() > 4 && r[2] == 0x12 && r[4] == 1) return HexBytes("00 06 12 01 00 01");
        return std::nullopt;
    };
    auto refresh = Request(REFRESH_TOPOLOGY, "RF1");
    CommandResponse response{};
    ASSERT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), refresh.get(), &response), 0);
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    // Collects what is still on its way, so that a second notification would be seen by the size
    // check below.
    window.Pump();
    const auto posted = window.Of(WM_DEVICE_NOTIFICATION);
    ASSERT_EQ(posted.size(), 1u);
    const auto* block = posted[0].Block<PnPDeviceInfo>();
    EXPECT_EQ(block->nEventType, SCANNER_DETTACHED);
    ASSERT_TRUE(block->bHasCascadedDevices);
    // The notification carries the cradle's record with the scanner that left as its entry 0.
    EXPECT_EQ(FieldText(block->pCascadedDevices[0].SerialNumber), "RF1-C0");
    PnPDeviceInfo tree = Tree(*scanner);
    EXPECT_EQ(tree.pCascadedDevices[0].bPresent, 0);
    EXPECT_EQ(tree.pCascadedDevices[1].bPresent, 1);
    EXPECT_EQ(FieldText(tree.pCascadedDevices[1].SerialNumber), "RF1-C1");
    EXPECT_EQ(tree.nDeviceCount, 1);
    ClearCascadedDevices(&tree);
    EXPECT_EQ(scanner->engine.Context(), Bytes{1});
}

TEST_F(Cascade, RefreshPostsDetachesBeforeAttaches) {
    auto root = Cradle("R9", {0});
    root->slots[1] = Cradle("R9-K", {4});
    auto scanner = AddRoot(root);
    // Slot 0 gets another scanner; the chained cradle in slot 1 leaves; a scanner and a
    // cradle with a scanner of its own come into the empty slots 2 and 3.
    root->slots[0] = MakeNode("R9-NEW", "CS-MODEL", kClassCordless);
    // The chained cradle takes its own scanner, R9-K-C4, with it, so this one change must lead to
    // two detaches.
    root->slots[1].reset();
    root->slots[2] = MakeNode("R9-J", "CS-MODEL", kClassCordless);
    root->slots[3] = Cradle("R9-L", {5});
    auto refresh = Request(REFRESH_TOPOLOGY, "R9");
    CommandResponse response{};
    ASSERT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), refresh.get(), &response), 0);
    // Three scanners leave (R9-C0, R9-K-C4 and R9-K) and four come (R9-NEW, R9-J, R9-L and
    // R9-L-C5), which makes 7.
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 7));
    struct Expect {
        int32_t event;
        const char* parent;
        const char* child;
    };
    // The order lets a receiver keep a valid tree at each step: what hangs on a leaving cradle
    // goes before the cradle, and a new cradle comes before its scanners. Slot 0 shows why
    // detaches lead: R9-C0 has to be gone before R9-NEW takes its place.
    const Expect expected[] = {
        {SCANNER_DETTACHED, "R9", "R9-C0"},    {SCANNER_DETTACHED, "R9-K", "R9-K-C4"},
        {SCANNER_DETTACHED, "R9", "R9-K"},     {SCANNER_ATTACHED, "R9", "R9-NEW"},
        {SCANNER_ATTACHED, "R9", "R9-J"},      {SCANNER_ATTACHED, "R9", "R9-L"},
        {SCANNER_ATTACHED, "R9-L", "R9-L-C5"},
    };
    const auto posted = window.Of(WM_DEVICE_NOTIFICATION);
    ASSERT_EQ(posted.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto* block = posted[i].Block<PnPDeviceInfo>();
        EXPECT_EQ(block->nEventType, expected[i].event) << i;
        EXPECT_EQ(block->bIsTopologyChange, 1);
        EXPECT_EQ(block->nDeviceCount, 1);
        EXPECT_EQ(block->byDevType, DEVTYPE_CRADLE);
        EXPECT_EQ(FieldText(block->SerialNumber), expected[i].parent) << i;
        ASSERT_TRUE(block->bHasCascadedDevices);
        // The child is in entry 0 whatever its real slot is: R9-J sits in slot 2 and R9-L-C5 in
        // slot 5. The slot can therefore not be read from the position in the message.
        EXPECT_EQ(FieldText(block->pCascadedDevices[0].SerialNumber), expected[i].child) << i;
        EXPECT_EQ(block->pCascadedDevices[0].GUID[0], '\0');
        // The message carries the root's handle even where the parent is a chained cradle, such as
        // R9-K or R9-L.
        EXPECT_EQ(static_cast<uint64_t>(posted[i].lParam), scanner->DeviceHandleValue());
    }
    PnPDeviceInfo tree = Tree(*scanner);
    EXPECT_EQ(FieldText(tree.pCascadedDevices[0].SerialNumber), "R9-NEW");
    EXPECT_EQ(tree.pCascadedDevices[1].bPresent, 0);
    EXPECT_EQ(FieldText(tree.pCascadedDevices[2].SerialNumber), "R9-J");
    EXPECT_EQ(tree.pCascadedDevices[2].bPresent, 1);
    ASSERT_TRUE(tree.pCascadedDevices[3].bHasCascadedDevices);
    EXPECT_EQ(FieldText(tree.pCascadedDevices[3].pCascadedDevices[5].SerialNumber), "R9-L-C5");
    // Each cradle counts the scanners in its own slots, the first slot's included.
    EXPECT_EQ(tree.nDeviceCount, 3);
    EXPECT_EQ(tree.pCascadedDevices[3].nDeviceCount, 1);
    ClearCascadedDevices(&tree);

    // A refresh that finds nothing new posts nothing; a scanner that is no cradle is refused.
    window.Clear();
    ASSERT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), refresh.get(), &response), 0);
    // Without the pump a notification that was still queued would go unnoticed, and the check for
    // an empty list would pass wrongly.
    window.Pump();
    EXPECT_TRUE(window.Of(WM_DEVICE_NOTIFICATION).empty());
    // A scanner without management data has no tunnel event and no cascade to refresh.
    auto bare = MakeNode("D1", "HANDHELD", sim::ibm::kClassHandheld);
    // These are the six attributes that were taken from the cordless scanner in the identity test
    // above; here the scanner on the cable itself lacks them.
    for (uint16_t a : {533, 534, 535, 20004, 20007, 20011}) bare->attributes.erase(a);
    auto plain = AddRoot(bare, "USB-D1");
    EXPECT_EQ(plain->m_bIsTunneledForCommand, nullptr);
    EXPECT_EQ(transport->SendCommand(plain->DeviceHandleValue(), refresh.get(), &response),
              TL_ERR_CMD_FAILED);
}

// A request of the refresh the cradle leaves unanswered (its link going) leaves places
// unread that may hold scanners: those keep what the tree had, what was read is taken in,
// and the refresh fails.
TEST_F(Cascade, ARefreshCutShortKeepsWhatItDidNotRead) {
    struct Case {
        const char* what;
        uint8_t opcode;  // of the request left unanswered
        int nth;         // which of the refresh's requests of that opcode, from 1
        bool joinRead;   // the read reached the scanner that joined
    };
    // In the first case the root's hops stay unknown, so the new scanner in slot 2 is not found.
    // In the second the root's own slots are read and only the inside of the chained cradle is
    // missing. In the third slot 0 fails, but the read goes on to the later slots and finds the
    // newcomer.
    const Case cases[] = {
        {"the root's next-hop request", 0x10, 1, false},
        {"the chained cradle's next-hop request", 0x10, 2, true},
        {"the tunnel to the root's first slot", 0x12, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The position in the table gives the cradles the serial numbers U0, U1 and U2, so the
        // cases do not share a name within the one transport.
        const std::string serial = std::string("U") + std::to_string(&c - cases);
        auto root = Cradle(serial, {0});
        root->slots[1] = Cradle(serial + "-K", {3});
        auto scanner = AddRoot(root, "USB-" + serial);
        // A scanner joins that a whole read would find.
        scanner->Edit(
            [&] { root->slots[2] = MakeNode(serial + "-J", "CS-MODEL", kClassCordless); });
        // The scanner keeps its own copy of the script, so the counter is shared: the script
        // raises it and the check after the command reads the same number.
        auto seen = std::make_shared<int>(0);
        scanner->script = [c, seen](const Bytes& r) -> std::optional<Bytes> {
            // Empty bytes stand for no answer, while nullopt lets the simulation reply. The
            // counter moves only when the opcode matches, and just the nth such request is
            // dropped; those after it are answered again.
            if (r.size() > 2 && r[2] == c.opcode && ++*seen == c.nth) return Bytes{};
            return std::nullopt;
        };
        window.Clear();
        auto refresh = Request(REFRESH_TOPOLOGY, serial);
        CommandResponse response{};
        EXPECT_NE(transport->SendCommand(scanner->DeviceHandleValue(), refresh.get(), &response),
                  0);
        // Shows that the request to be dropped was really sent. Otherwise the refresh could have
        // failed for some other reason and the case would prove nothing.
        EXPECT_GE(*seen, c.nth);
        window.Pump();
        const auto posted = window.Of(WM_DEVICE_NOTIFICATION);
        // At most the attach of the newcomer is posted. A detach would raise the number and mean
        // that a place left unread was taken for an empty one.
        EXPECT_EQ(posted.size(), c.joinRead ? 1u : 0u);
        if (c.joinRead && posted.size() == 1) {
            const auto* block = posted[0].Block<PnPDeviceInfo>();
            EXPECT_EQ(block->nEventType, SCANNER_ATTACHED);
            EXPECT_TRUE(block->bHasCascadedDevices);
            if (block->bHasCascadedDevices) {
                EXPECT_EQ(FieldText(block->pCascadedDevices[0].SerialNumber), serial + "-J");
            }
        }
        scanner->script = nullptr;
        PnPDeviceInfo tree = Tree(*scanner);
        // Adds a failure and goes on to the next case, which an ASSERT would not do; the checks
        // below need the cascade array to be there.
        if (!tree.bHasCascadedDevices) {
            ADD_FAILURE() << "the cradle's scanners are gone from the tree";
            continue;
        }
        // Slot 0 keeps its scanner in each case, also in the third, where the tunnel to exactly
        // this slot got no answer.
        EXPECT_EQ(tree.pCascadedDevices[0].bPresent, 1);
        EXPECT_EQ(FieldText(tree.pCascadedDevices[0].SerialNumber), serial + "-C0");
        EXPECT_EQ(tree.pCascadedDevices[2].bPresent == 1, c.joinRead);
        const PnPDeviceInfo& chained = tree.pCascadedDevices[1];
        EXPECT_EQ(FieldText(chained.SerialNumber), serial + "-K");
        EXPECT_TRUE(chained.bHasCascadedDevices);
        if (chained.bHasCascadedDevices) {
            EXPECT_EQ(chained.pCascadedDevices[3].bPresent, 1);
            EXPECT_EQ(FieldText(chained.pCascadedDevices[3].SerialNumber), serial + "-K-C3");
        }
        ClearCascadedDevices(&tree);
    }

    // A cradle that reported no hops before takes in what a read cut short found.
    auto bare = Cradle("UB", {});
    // With no hops the record starts without an array of slots, so the refresh cannot merge into
    // one that exists, as it could in the cases above.
    bare->hops = 0;
    auto scanner = AddRoot(bare, "USB-UB");
    scanner->Edit([&] {
        bare->hops = 8;
        bare->slots[0] = MakeNode("UB-J", "CS-MODEL", kClassCordless);
        bare->slots[1] = MakeNode("UB-L", "CS-MODEL", kClassCordless);
    });
    auto tunnels = std::make_shared<int>(0);
    scanner->script = [tunnels](const Bytes& r) -> std::optional<Bytes> {
        // The first tunnel, to UB-J in slot 0, is answered and the second, to UB-L in slot 1, is
        // not. One attach is therefore expected although two scanners joined.
        if (r.size() > 2 && r[2] == 0x12 && ++*tunnels == 2) return Bytes{};
        return std::nullopt;
    };
    window.Clear();
    auto refresh = Request(REFRESH_TOPOLOGY, "UB");
    CommandResponse response{};
    EXPECT_NE(transport->SendCommand(scanner->DeviceHandleValue(), refresh.get(), &response), 0);
    window.Pump();
    const auto posted = window.Of(WM_DEVICE_NOTIFICATION);
    EXPECT_EQ(posted.size(), 1u);
    if (posted.size() == 1) {
        const auto* block = posted[0].Block<PnPDeviceInfo>();
        EXPECT_EQ(block->nEventType, SCANNER_ATTACHED);
        EXPECT_TRUE(block->bHasCascadedDevices);
        if (block->bHasCascadedDevices) {
            EXPECT_EQ(FieldText(block->pCascadedDevices[0].SerialNumber), "UB-J");
        }
    }
    scanner->script = nullptr;
}

TEST_F(Cascade, EmulatedDetachMarksOnlyTheNamedScanner) {
    auto scanner = AddRoot(Cradle("N1", {0, 1}));
    CommandResponse response{};
    // This request works the other way round: its own target stays empty, and the scanner to be
    // marked is named in the Identity of the response block.
    auto detach = Request(DETACHE_DEVICE_RESPONSE, "");
    CopyFixedString(response.Identity.SerialNumber, "nobody");
    EXPECT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), detach.get(), &response), 0);
    // Differs from "N1-C1" in letter case only and must still find it. The unknown name before it
    // changed nothing and was answered with 0 too.
    CopyFixedString(response.Identity.SerialNumber, "n1-c1");
    EXPECT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), detach.get(), &response), 0);
    EXPECT_EQ(transport->SendCommand(12345, detach.get(), &response), 0);  // unknown handle
    PnPDeviceInfo tree = Tree(*scanner);
    EXPECT_EQ(tree.pCascadedDevices[0].bPresent, 1);
    EXPECT_EQ(tree.pCascadedDevices[1].bPresent, 0);
    ClearCascadedDevices(&tree);
    // The detach is a change in the record alone: nothing is sent to the cradle and, as the last
    // check shows, nothing is posted to the window.
    EXPECT_TRUE(scanner->Requests().empty());
    window.Pump();
    EXPECT_TRUE(window.All().empty());
}

TEST_F(Cascade, CableConfigurationOfACordlessScannerWithABluetoothName) {
    auto scanner = AddRoot(Cradle("W1", {0}));
    // Makes sure of the precondition: without attribute 607 on the simulated scanner the test
    // would pass through a different case.
    ASSERT_TRUE(scanner->engine.Root()->slots[0]->attributes.count(607));
    AttributeEntry item{};
    CAttribute(135, 'A', 0, CAttribute::ElementType{'B'}).ToEntry(&item);
    auto request = Request(RSM_ATTR_SET, "W1-C0");
    request->pArgList = &item;
    request->wArgListCount = 1;
    CommandResponse response{};
    // The command reports success although no attribute set (05) reaches the scanner, so a caller
    // cannot tell from the result that nothing was written.
    EXPECT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), request.get(), &response), 0);
    EXPECT_TRUE(OfOpcode(scanner->Requests(), 0x05).empty());
    EXPECT_EQ(scanner->engine.Context(), Bytes{1});
    VariantClear(&item.vValue);
}

TEST_F(Cascade, QueuedCommandsTunnelInTheWorker) {
    auto scanner = AddRoot(Cradle("Q1", {2}));
    const uint64_t handle = scanner->DeviceHandleValue();
    for (const char* target : {"Q1-C2", "Q1"}) {
        auto request = Request(RSM_ATTR_GET, target, CMD_MODE_ASYNC);
        // A queued command is carried out after SendCommand has returned, so its list cannot be a
        // local array as in the tests that wait for the reply.
        auto* numbers = static_cast<int16_t*>(GlobalAlloc(GPTR, sizeof(int16_t)));
        numbers[0] = 534;
        request->pArgList = numbers;  // the plug-in takes it over
        request->wArgListCount = 1;
        CommandResponse response{};
        ASSERT_EQ(transport->SendCommand(handle, request.get(), &response), 0);
        // The third character tells the targets apart: "Q1-C2" has a dash there and waits for one
        // answer, "Q1" ends there and waits for two. The first command is thus answered before the
        // second is queued, which fixes the order of the requests checked below.
        ASSERT_TRUE(window.WaitForCount(WM_RSM, target[2] == '-' ? 1 : 2));
    }
    const auto posted = window.Of(WM_RSM);
    const char* expected[] = {"Q1-C2", "Q1"};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* reply = posted[i].Block<CommandResponse>();
        EXPECT_EQ(FieldText(reply->Identity.SerialNumber), expected[i]);
        ASSERT_EQ(reply->ListCount(), 1);
        EXPECT_EQ(BytesFromBstr(reply->ListPointer<AttributeEntry>()[0].vValue.bstrVal),
                  expected[i]);
    }
    // The break-down asks for the packet sizes again; the root's command is not followed
    // by a break-down.
    EXPECT_EQ(Opcodes(scanner->Requests()), (Bytes{0x11, 0x12, 0x02, 0x11, 0x13, 0x20, 0x02}));
}

// The command succeeds as the scanner's status says; accepted or refused, the tunnel goes.
TEST_F(Cascade, StartingNewFirmwareBreaksTheTunnelDown) {
    auto scanner = AddRoot(Cradle("SF1", {0}));
    struct Case {
        uint8_t status;  // of the scanner's reply to the start
        int rc;
    };
    for (const Case c : {Case{0, TL_SUCCESS}, Case{1, TL_ERR_CMD_FAILED}}) {
        SCOPED_TRACE(static_cast<int>(c.status));
        scanner->ClearRequests();
        // Holds the case by reference, which is valid because each pass installs a new script and
        // the last one is removed after the loop.
        scanner->script = [&c](const Bytes& r) -> std::optional<Bytes> {
            if (r.size() > 2 && r[2] == 0x65) return Bytes{0x00, 0x04, 0x65, c.status};
            return std::nullopt;
        };
        auto request = Request(START_NEW_FIRMWARE, "SF1");
        CommandResponse response{};
        EXPECT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), request.get(), &response),
                  c.rc);
        const auto ops = Opcodes(scanner->Requests());
        // The context query is looked for from the start command onwards, so one that was sent
        // earlier would not count as part of the break-down.
        const auto start = std::find(ops.begin(), ops.end(), 0x65);
        ASSERT_NE(start, ops.end());
        EXPECT_NE(std::find(start, ops.end(), 0x11), ops.end());  // the context is asked for
        EXPECT_EQ(scanner->engine.Context(), Bytes{1});
        EXPECT_EQ(WaitForSingleObject(scanner->m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
        // The wait above would use up the signal of an auto-reset event; setting it again leaves
        // the tunnel free for the next pass in either case.
        SetEvent(scanner->m_bIsTunneledForCommand);
    }
    scanner->script = nullptr;
}

// The scanner a command addresses through a tunnel becomes the cradle's current target
// (which its firmware events name), through either kind of tunnel, in every transport.
struct TargetRule {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // or underscores.
    const char* name;
    const TransportProfile* profile;
};

class CurrentTarget : public Cascade, public testing::WithParamInterface<TargetRule> {
protected:
    // Replaces the fixture's profile with that of the parameter, so the same test body runs
    // against a different transport.
    const TransportProfile& Profile() const override { return *GetParam().profile; }
};

TEST_P(CurrentTarget, FollowsEveryTunnel) {
    for (const char* rsm : {"2.0", "3.0"}) {
        SCOPED_TRACE(rsm);
        const std::string cradle = std::string("CT") + rsm;
        auto scanner = AddRoot(Cradle(cradle, {2}, rsm), "U-" + cradle);
        // A direct command makes the cradle itself the current target.
        CommandResponse direct{};
        // The request is a temporary that lives until the end of the full expression, which is
        // long enough for a call that returns with its reply.
        ASSERT_EQ(transport->SendCommand(scanner->DeviceHandleValue(),
                                         Request(SET_ACTION, cradle).get(), &direct),
                  0);
        // Puts the target into a known state first, so the check after the tunnelled command can
        // pass only if that command changed it.
        ASSERT_EQ(FieldText(scanner->m_FWTarget.SerialNumber), cradle);
        CommandResponse tunnelled{};
        ASSERT_EQ(transport->SendCommand(scanner->DeviceHandleValue(),
                                         Request(SET_ACTION, cradle + "-C2").get(), &tunnelled),
                  0);
        EXPECT_EQ(FieldText(tunnelled.Identity.SerialNumber), cradle + "-C2");
        // The target is the cordless scanner and stays so after the command has ended. The model
        // and device type are checked as well, since a changed serial number alone would leave a
        // mixed record.
        EXPECT_EQ(FieldText(scanner->m_FWTarget.SerialNumber), cradle + "-C2");
        EXPECT_EQ(FieldText(scanner->m_FWTarget.ModelNumber), "CS-MODEL");
        EXPECT_EQ(scanner->m_FWTarget.byDevType, DEVTYPE_CORDLESS);
    }
}

// Runs the test once for each profile, and the generator turns the rule's name into the suffix, as
// in FollowsEveryTunnel/HandHeld.
INSTANTIATE_TEST_SUITE_P(Transports, CurrentTarget,
                         testing::Values(TargetRule{"HandHeld", &kIbmHandheldProfile},
                                         TargetRule{"TableTop", &kIbmTableTopProfile}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
