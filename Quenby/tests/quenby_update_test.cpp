// Quenby.so through the plug-in interface against simulated scanners and cradles on the
// device bus: the tunnelled firmware update of a cordless scanner with nobody else in the
// cradle's tunnel meanwhile, cordless scanners joining and leaving a cradle in event mode,
// OPOS scanners recognised by their cable configuration, and a host-mode switch after
// which the scanner leaves the bus and comes back in its new mode; an unload while a
// cradle is still being taken in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "basic_usb_device.h"
#include "decode_data.h"
#include "global_config.h"
#include "host_types.h"
#include "ibmhid/dat_file.h"
#include "ibmhid/scanner.h"
#include "notification.h"
#include "opcodes.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/user.h"
#include "plugin_fixture.h"
#include "transport_test_support.h"
#include "window_messages.h"

namespace {

using namespace vxtest;
using sim::ibm::SimulatedScanner;

std::shared_ptr<sim::ibm::Node> Cordless(const std::string& serial, const std::string& rsm) {
    return MakeNode(serial, "CS-3000", sim::ibm::kClassCordless, rsm);
}

// The host's packets as the simulated scanner logs them, in order; a packet can be held
// in the scanner (its answer waits) until the test lets it go.
class Wire {
public:
    SimulatedScanner::Log Log() {
        return [this](const std::string& line) {
            std::unique_lock lock(m_mutex);
            m_lines.push_back(line);
            m_cv.notify_all();
            if (m_hold.empty() || line.find(m_hold) == std::string::npos) return;
            m_held = true;
            m_cv.notify_all();
            m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_hold.empty(); });
        };
    }
    // The next packet whose log line contains text waits for Release.
    void Hold(const std::string& text) {
        std::lock_guard lock(m_mutex);
        m_hold = text;
        m_held = false;
    }
    bool WaitHeld() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_held; });
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        m_hold.clear();
        m_cv.notify_all();
    }
    // The opcodes of the host's packets ("host: packet 00 06 20 ..."), in order.
    std::vector<uint8_t> Opcodes() {
        std::lock_guard lock(m_mutex);
        std::vector<uint8_t> out;
        for (const auto& l : m_lines)
            if (l.rfind("host: packet ", 0) == 0 && l.size() >= 21)
                out.push_back(static_cast<uint8_t>(std::stoi(l.substr(19, 2), nullptr, 16)));
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
    std::string m_hold;
    bool m_held = false;
};

// The threads of the process now.
std::set<long> Tasks() {
    std::set<long> tasks;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        tasks.insert(std::stol(task.path().filename().string()));
    return tasks;
}

// True when every thread not in `before` ends within the bound. A thread's descriptor
// becomes readable when it has ended, so no thread is polled.
bool LaterThreadsEnd(const std::set<long>& before) {
    constexpr unsigned kThreadDescriptor = O_EXCL;  // the descriptor of a thread, not a process
    for (const long tid : Tasks()) {
        if (before.count(tid) != 0) continue;
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, tid, kThreadDescriptor));
        if (fd < 0) {
            if (errno == ESRCH) continue;  // ended meanwhile
            ADD_FAILURE() << "no descriptor for thread " << tid << ": " << std::strerror(errno);
            return false;
        }
        pollfd ended{fd, POLLIN, 0};
        const int ready = poll(&ended, 1, 30000);
        close(fd);
        if (ready != 1) {
            std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
            std::string name;
            std::getline(comm, name);
            ADD_FAILURE() << "thread " << tid << " (" << name << ") still runs";
            return false;
        }
    }
    return true;
}

class QuenbyUpdate : public PluginFixture {
protected:
    QuenbyUpdate() : PluginFixture("Quenby", 1) {}

    // The position of the first recorded message that satisfies pred, or -1.
    template <class Pred>
    int IndexOf(Pred pred) {
        const auto& all = window.All();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (pred(all[i])) return static_cast<int>(i);
        return -1;
    }
    static bool IsTopology(const PostedMessage& m, int32_t event, const std::string& child) {
        if (m.message != WM_DEVICE_NOTIFICATION) return false;
        const auto* b = m.Block<PnPDeviceInfo>();
        return b->bIsTopologyChange == 1 && b->nEventType == event &&
               b->pCascadedDevices != nullptr &&
               FieldText(b->pCascadedDevices[0].SerialNumber) == child;
    }
};

TEST_F(QuenbyUpdate, TunnelledUpdateOfACordlessScannerRunsToTheEndAlone) {
    Wire wire;
    auto root = CradleWith("Q-TUN", 2);
    SimulatedScanner cradle(root, {}, wire.Log());
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    const uint64_t handle = records[0].hDevice;

    sim::ibm::DatOptions options;
    options.records = 40;
    options.componentRecords = 20;
    const auto path = plat::machine_path("fw") / "q-tun.dat";
    {
        const Bytes file = sim::ibm::DatFile(sim::ibm::DatRecords(options));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
    }
    // The download's first record waits in the cradle while the others try the tunnel.
    wire.Hold(" 64 00 04");
    auto update = Request(UPDATE_FIRMWARE_TUNNELED, "Q-TUN-C0");
    const std::u16string wide = plat::to_utf16(path.string());
    std::copy(wide.begin(), wide.end(), update->wszArgString);
    CommandResponse response{};
    ASSERT_EQ(plugin.SendCommand(handle, update.get(), &response), 0);
    ASSERT_TRUE(wire.WaitHeld());
    // A queued read of the other cordless scanner, and a scanner joining the cradle.
    auto* list = static_cast<int16_t*>(GlobalAlloc(GPTR, sizeof(int16_t)));
    list[0] = 534;
    auto queued = Request(RSM_ATTR_GET, "Q-TUN-C1", CMD_MODE_ASYNC);
    queued->pArgList = list;
    queued->wArgListCount = 1;
    CommandResponse none{};
    ASSERT_EQ(plugin.SendCommand(handle, queued.get(), &none), 0);
    std::string error;
    ASSERT_TRUE(cradle.Join(5, Cordless("Q-TUN-J", "2.0"), &error)) << error;
    wire.Release();

    ASSERT_TRUE(window.WaitFor([&](const auto&) {
        return IndexOf([](const PostedMessage& m) {
                   return m.message == WM_FU_END &&
                          m.Block<NotificationRecord>()->wEventCode == SCANNER_UF_SESS_END;
               }) >= 0 &&
               IndexOf([](const PostedMessage& m) { return m.message == WM_RSM; }) >= 0 &&
               IndexOf([](const PostedMessage& m) {
                   return IsTopology(m, SCANNER_ATTACHED, "Q-TUN-J");
               }) >= 0;
    }));
    const int end = IndexOf([](const PostedMessage& m) {
        return m.message == WM_FU_END &&
               m.Block<NotificationRecord>()->wEventCode == SCANNER_UF_SESS_END;
    });
    const auto& endRecord = *window.All()[end].Block<NotificationRecord>();
    EXPECT_EQ(endRecord.nStatus, 0);
    EXPECT_EQ(FieldText(endRecord.Identity.SerialNumber), "Q-TUN-C0");
    // The others had their turn after the download.
    EXPECT_GT(IndexOf([](const PostedMessage& m) { return m.message == WM_RSM; }), end);
    EXPECT_GT(
        IndexOf([](const PostedMessage& m) { return IsTopology(m, SCANNER_ATTACHED, "Q-TUN-J"); }),
        end);
    const auto* rsm = window.Of(WM_RSM).front().Block<CommandResponse>();
    EXPECT_EQ(FieldText(rsm->Identity.SerialNumber), "Q-TUN-C1");
    // Every record reached the target; no tunnel was opened or broken down between them.
    cradle.WithEngine([&](sim::ibm::ManagementEngine&) {
        EXPECT_EQ(root->slots[0]->firmware.accepted, 40u);
        EXPECT_EQ(root->slots[1]->firmware.received, 0u);
        EXPECT_EQ(root->firmware.received, 0u);
    });
    const auto ops = wire.Opcodes();
    const auto first = std::find(ops.begin(), ops.end(), 0x64);
    const auto last = std::find(ops.rbegin(), ops.rend(), 0x64).base();
    ASSERT_NE(first, ops.end());
    EXPECT_EQ(std::count(first, last, 0x12), 0);
    EXPECT_EQ(std::count(first, last, 0x13), 0);
    EXPECT_EQ(std::count(first, last, 0x64), 40);
}

TEST_F(QuenbyUpdate, CordlessScannersJoiningAndLeavingAreAnnounced) {
    ASSERT_TRUE(Init().empty());
    for (const char* rsm : {"2.0", "3.0"}) {
        SCOPED_TRACE(rsm);
        const std::string serial = std::string("Q-TOP-") + rsm[0];
        SimulatedScanner cradle(CradleWith(serial, 1, rsm), {});
        window.Clear();
        DeviceChange(6, SCANNER_ATTACHED, cradle.Path());
        ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
        std::string error;
        ASSERT_TRUE(cradle.Join(3, Cordless(serial + "-N", rsm), &error)) << error;
        ASSERT_TRUE(cradle.Leave(0, &error)) << error;
        ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 3));
        EXPECT_TRUE(
            IsTopology(window.Of(WM_DEVICE_NOTIFICATION)[1], SCANNER_ATTACHED, serial + "-N"));
        EXPECT_TRUE(
            IsTopology(window.Of(WM_DEVICE_NOTIFICATION)[2], SCANNER_DETTACHED, serial + "-C0"));
        cradle.Unplug();
        DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, cradle.Path());
        ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 4));
    }
}

TEST_F(QuenbyUpdate, OposScannersAreReportedWithTheirOwnType) {
    auto opos = CradleWith("Q-OPOS", 1);
    Bytes xua(80, 0);
    const uint8_t entry[] = {1, 0, 'X', 'U', 'A', 0, 0x0D, 8};
    std::copy(std::begin(entry), std::end(entry), xua.begin());
    opos->attributes.at(135).bytes = xua;
    auto plain = MakeNode("Q-PLAIN", "HH-1000", sim::ibm::kClassHandheld);
    xua[7] = 1;
    plain->attributes.at(135).bytes = xua;
    SimulatedScanner first(opos, {});
    SimulatedScanner second(plain, {});
    const auto records = Init();
    ASSERT_EQ(records.size(), 2u);
    for (const PnPDeviceInfo& r : records) {
        const bool isOpos = FieldText(r.SerialNumber) == "Q-OPOS";
        SCOPED_TRACE(std::string(FieldText(r.SerialNumber)));
        EXPECT_EQ(r.nScannerType, isOpos ? SCANNER_TYPES_OPOS : SCANNER_TYPES_IBMHID);
        if (isOpos) {
            ASSERT_TRUE(r.bHasCascadedDevices);
            EXPECT_EQ(r.pCascadedDevices[0].nScannerType, SCANNER_TYPES_OPOS);
        }
    }
    // Supervisor mode is off again on both.
    for (auto* node : {opos.get(), plain.get()}) EXPECT_EQ(node->attributes.at(20010).number, 0);
    // An arrival is recognised the same way.
    SimulatedScanner third(CradleWith("Q-OPOS-2", 0), {});
    third.WithEngine([&](sim::ibm::ManagementEngine& e) {
        xua[7] = 8;
        e.Root()->attributes.at(135).bytes = xua;
    });
    DeviceChange(6, SCANNER_ATTACHED, third.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
    EXPECT_EQ(window.Of(WM_DEVICE_NOTIFICATION)[0].Block<PnPDeviceInfo>()->nScannerType,
              SCANNER_TYPES_OPOS);
}

// The cable configuration is read in supervisor mode, which is off again after the read,
// whether the read gave a buffer or failed; neither scanner is an OPOS one.
TEST_F(QuenbyUpdate, TheCableConfigurationIsReadInSupervisorModeOffAgainAfterwards) {
    ASSERT_TRUE(Init().empty());
    struct Case {
        const char* serial;
        bool readable;
    };
    for (const Case& c : {Case{"Q-CABLE", true}, Case{"Q-NOCABLE", false}}) {
        SCOPED_TRACE(c.serial);
        window.Clear();
        auto node = MakeNode(c.serial, "HH-1000", sim::ibm::kClassHandheld);
        if (!c.readable) node->attributes.erase(135);
        Wire wire;
        wire.Hold(" 02 00 00 87");
        SimulatedScanner scanner(node, {}, wire.Log());
        DeviceChange(6, SCANNER_ATTACHED, scanner.Path());
        window.Pump();
        ASSERT_TRUE(wire.WaitHeld());
        EXPECT_EQ(node->attributes.at(20010).number, 1);
        wire.Release();
        ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
        const auto* attach = window.Of(WM_DEVICE_NOTIFICATION)[0].Block<PnPDeviceInfo>();
        EXPECT_EQ(attach->nEventType, SCANNER_ATTACHED);
        EXPECT_EQ(attach->nScannerType, SCANNER_TYPES_IBMHID);
        EXPECT_EQ(node->attributes.at(20010).number, 0);
        DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, scanner.Path());
        ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 2));
    }
}

TEST_F(QuenbyUpdate, HostModeSwitchMakesTheScannerLeaveAndComeBack) {
    std::mutex lock;
    std::condition_variable cv;
    int switched = -1;
    sim::ibm::ScannerOptions options;
    options.onHostModeSwitch = [&](uint8_t mode) {
        std::lock_guard guard(lock);
        switched = mode;
        cv.notify_all();
    };
    SimulatedScanner scanner(MakeNode("Q-HM", "HH-1000", sim::ibm::kClassHandheld), options);
    const auto records = Init();
    ASSERT_EQ(records.size(), 1u);
    const uint64_t handle = records[0].hDevice;
    auto request = Request(DEVICE_SWITCH_HOST_MODE, "Q-HM");
    request->nArgIntList[HOST_MODE_ARG_CODE] = 8;
    request->nArgIntList[HOST_MODE_ARG_PERMANENT] = 1;
    CommandResponse response{};
    ASSERT_EQ(plugin.SendCommand(handle, request.get(), &response), 0);
    // The scanner is leaving: commands reach it no more.
    auto again = Request(DEVICE_SWITCH_HOST_MODE, "Q-HM");
    EXPECT_EQ(plugin.SendCommand(handle, again.get(), &response), TL_FAILURE);
    {
        std::unique_lock wait(lock);
        ASSERT_TRUE(cv.wait_for(wait, std::chrono::seconds(30), [&] { return switched >= 0; }));
    }
    EXPECT_EQ(switched, 8);
    EXPECT_FALSE(scanner.Plugged());
    DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, scanner.Path());
    // It comes back in the OPOS host mode: a new arrival of another scanner type.
    scanner.Plug();
    DeviceChange(6, SCANNER_ATTACHED, scanner.Path());
    ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 2));
    const auto notes = window.Of(WM_DEVICE_NOTIFICATION);
    EXPECT_EQ(notes[0].Block<PnPDeviceInfo>()->nEventType, SCANNER_DETTACHED);
    EXPECT_EQ(static_cast<uint64_t>(notes[0].lParam), handle);
    const auto* back = notes[1].Block<PnPDeviceInfo>();
    EXPECT_EQ(back->nEventType, SCANNER_ATTACHED);
    EXPECT_EQ(FieldText(back->SerialNumber), "Q-HM");
    EXPECT_EQ(back->nScannerType, SCANNER_TYPES_OPOS);
    EXPECT_NE(static_cast<uint64_t>(notes[1].lParam), handle);
}

// A label read while the host is still taking its scanner in (the arrival, before the
// attach; a cordless scanner's join, before the topology change) is posted after the
// announcement, under the identity announced: the service would drop a decode of a
// scanner it does not know, or credit it to the cradle.
TEST_F(QuenbyUpdate, DecodesReadWhileTheHostTakesAScannerInFollowItsAnnouncement) {
    ASSERT_TRUE(Init().empty());
    const std::string label = "read while taken in";
    const Bytes bytes(label.begin(), label.end());
    auto decodeOf = [&](const std::string& serial) {
        return [&, serial](const PostedMessage& m) {
            if (m.message != WM_DECODE) return false;
            const auto* r = m.Block<DecodeDataRecord>();
            return std::string(reinterpret_cast<const char*>(r->Data), r->nDataLength) == label &&
                   FieldText(r->Identity.SerialNumber) == serial;
        };
    };
    struct Case {
        const char* name;
        const char* rsm;
        bool join;  // a cordless scanner's join, else the cradle's arrival
    };
    const Case cases[] = {
        {"arrival", "2.0", false}, {"join, RSM 2", "2.0", true}, {"join, RSM 3.0", "3.0", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string serial = "Q-HOLD-" + std::to_string(n++);
        const std::string joined = serial + "-N";
        // The label is read as the scanner takes the host's report that starts with
        // `when` (before its answer goes): the arrival's enable, the topology thread's
        // first packet after the join.
        std::mutex lock;
        std::string when = c.join ? "" : "host: enable scanning";
        SimulatedScanner* device = nullptr;
        std::string scanned;
        SimulatedScanner cradle(CradleWith(serial, 1, c.rsm), {}, [&](const std::string& line) {
            std::lock_guard guard(lock);
            if (when.empty() || line.rfind(when, 0) != 0 || device == nullptr) return;
            when.clear();
            std::string error;
            const bool sent = c.join ? device->ScanCordless(3, 0x03, bytes, &error)
                                     : device->Scan(0x03, bytes, &error);
            scanned = sent ? "sent" : error;
        });
        {
            std::lock_guard guard(lock);
            device = &cradle;
        }
        window.Clear();
        DeviceChange(6, SCANNER_ATTACHED, cradle.Path());
        if (c.join) {
            ASSERT_TRUE(window.WaitForCount(WM_DEVICE_NOTIFICATION, 1));
            {
                std::lock_guard guard(lock);
                when = "host: packet";
            }
            std::string error;
            ASSERT_TRUE(cradle.Join(3, Cordless(joined, c.rsm), &error)) << error;
        }
        const std::string reader = c.join ? joined : serial;
        auto announcement = [&](const PostedMessage& m) {
            return c.join ? IsTopology(m, SCANNER_ATTACHED, joined)
                          : m.message == WM_DEVICE_NOTIFICATION;
        };
        EXPECT_TRUE(window.WaitFor([&](const std::vector<PostedMessage>& all) {
            return std::any_of(all.begin(), all.end(), announcement) &&
                   std::any_of(all.begin(), all.end(), decodeOf(reader));
        })) << "no decode credited to "
            << reader;
        {
            std::lock_guard guard(lock);
            EXPECT_EQ(scanned, "sent");
        }
        const int decode = IndexOf(decodeOf(reader));
        EXPECT_GT(decode, IndexOf(announcement));
        if (decode >= 0) {
            EXPECT_EQ(
                FieldText(window.All()[decode].Block<DecodeDataRecord>()->Identity.ModelNumber),
                c.join ? "CS-3000" : "CR-5000");
        }
        cradle.Unplug();
        DeviceChange(USB_DEVICE_KIND_REMOVAL, SCANNER_DETTACHED, cradle.Path());
        ASSERT_TRUE(window.WaitFor([](const std::vector<PostedMessage>& all) {
            return std::any_of(all.begin(), all.end(), [](const PostedMessage& m) {
                return m.message == WM_DEVICE_NOTIFICATION &&
                       m.Block<PnPDeviceInfo>()->nEventType == SCANNER_DETTACHED &&
                       m.Block<PnPDeviceInfo>()->bIsTopologyChange == 0;
            });
        }));
    }
}

// The plug-in unloaded while a cradle's arrival waits for the cradle's answer: the
// arrival ends with the unload, and no thread of the plug-in outlives it. A thread the
// arrival would start during the unload (the cradle's topology thread) could never be
// joined there and would run on in code that is gone.
TEST(QuenbyUnload, AnUnloadDuringAnArrivalLeavesNoThreadBehind) {
    ServiceWindow window;
    // A sanitizer's runtime starts a thread of its own at the first thread made: it is there
    // before the count.
    std::thread([] {}).join();
    const std::set<long> before = Tasks();
    Wire wire;
    {
        std::optional<SimulatedScanner> cradle;
        auto plugin = std::make_unique<Plugin>("Quenby");
        ASSERT_NE(plugin->module, nullptr);
        const CVXConfigurator config;
        plugin->SetGlobalConfigs(1, 0, reinterpret_cast<const uint8_t*>(&config));
        PnPDeviceInfo records[MAX_INIT_DEVICES];
        uint64_t count = 7;
        ASSERT_EQ(plugin->Init(window.Handle(), records, &count, nullptr, 0, 0), 0);
        ASSERT_EQ(count, 0u);
        // The cradle's answer to the read of its cable configuration, the arrival's last
        // exchange before the attach, waits until the plug-in is gone.
        wire.Hold(" 02 00 00 87");
        cradle.emplace(CradleWith("Q-UNL", 1), sim::ibm::ScannerOptions{}, wire.Log());
        HWND child = nullptr;
        EnumChildWindows(
            window.Handle(),
            [](HWND hwnd, LPARAM found) {
                *reinterpret_cast<HWND*>(found) = hwnd;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&child));
        ASSERT_NE(child, nullptr);
        auto* block = static_cast<BasicUSBDevice*>(GlobalAlloc(GPTR, sizeof(BasicUSBDevice)));
        block->sDeviceKind = 6;
        block->sEvent = SCANNER_ATTACHED;
        std::strncpy(block->szDevicePath, cradle->Path().c_str(), sizeof block->szDevicePath - 1);
        ASSERT_TRUE(PostMessageW(child, WM_VX_DEVICE_CHANGE, 0, reinterpret_cast<LPARAM>(block)));
        window.Pump();
        EXPECT_TRUE(wire.WaitHeld());
        plugin.reset();
        wire.Release();
    }
    window.Pump();
    window.Clear();
    EXPECT_TRUE(LaterThreadsEnd(before));
}

}  // namespace
