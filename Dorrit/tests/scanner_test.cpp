// The scanner object of the HID keyboard transport and its base: construction, the
// accessors, opening a device, the feature-report write, the removal event, and the
// identity by which the service knows a scanner.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "HIDScanner.h"
#include "Text.h"
#include "devicebus/hid_server.h"
#include "dorrit_test_support.h"
#include "platform/base.h"
#include "platform/kernel.h"

namespace {

using namespace dorrittest;
namespace bus = sim::devicebus;

TEST(Scanner, ConstructionFillsTheRecordAndBothSerialCopies) {
    auto log = CaptureLog(spdlog::level::debug);
    HANDLE given = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const std::string path(255, 'p');
    const std::string serial(254, 's');
    {
        CHIDScanner scanner(path.c_str(), 0x1200, 0x05E0, serial.c_str(), given);
        EXPECT_EQ(scanner.m_DevInfo.wVID, 0x05E0);
        EXPECT_EQ(scanner.m_DevInfo.wPID, 0x1200);
        EXPECT_EQ(scanner.GetVID(), 0x05E0);
        EXPECT_EQ(scanner.GetPID(), 0x1200);
        EXPECT_EQ(scanner.m_DevInfo.byInterface, 0);
        EXPECT_EQ(FieldText(scanner.m_DevInfo.SerialNumber), serial);
        EXPECT_EQ(FieldText(scanner.m_szSerialNumber), serial);
        EXPECT_EQ(FieldText(scanner.m_chDevicePath), path);
        EXPECT_TRUE(scanner.IsOpen());
        EXPECT_EQ(scanner.GetDevHandle(), given);
        // Its identity is a handle of its own, not the handle it was given.
        EXPECT_NE(scanner.CommandHandle(), 0u);
        EXPECT_NE(scanner.CommandHandle(), reinterpret_cast<uint64_t>(given));
        EXPECT_EQ(
            log->Lines(),
            (std::vector<Line>{
                {spdlog::level::debug, "CScanner::CScanner", "Scanner constructor called"},
                {spdlog::level::info, "CHIDScanner::CHIDScanner",
                 "CHIDScanner: Creating Scanner Object for Device " + serial + " Starting"},
                {spdlog::level::info, "CHIDScanner::CHIDScanner",
                 "CHIDScanner: m_DevInfo.SerialNumber = " + serial},
                {spdlog::level::info, "CHIDScanner::CHIDScanner",
                 "CHIDScanner: Creating Scanner Object for Device " + serial + " Completed"}}));
        scanner.SetDevHandle(nullptr);
    }
    // The scanner did not take the handle over.
    EXPECT_TRUE(CloseHandle(given));

    auto quiet = CaptureLog(spdlog::level::warn);
    CHIDScanner empty("p", 1, 2, "", nullptr);
    EXPECT_FALSE(empty.IsOpen());
    EXPECT_EQ(empty.GetDevHandle(), nullptr);
    EXPECT_EQ(FieldText(empty.m_szSerialNumber), "");
    EXPECT_TRUE(quiet->Lines().empty());
}

TEST(Scanner, AccessorsReachTheMembersThemselves) {
    CHIDScanner scanner("path", 0x1200, 0x05E0, "S1", nullptr);
    CScanner& base = scanner;
    EXPECT_EQ(base.GetDevicePath(), scanner.m_chDevicePath);
    EXPECT_EQ(base.GetSerialNumber(), scanner.m_DevInfo.SerialNumber);
    std::strcpy(scanner.m_DevInfo.SerialNumber, "CHANGED");
    EXPECT_STREQ(base.GetSerialNumber(), "CHANGED");
    EXPECT_STREQ(scanner.m_szSerialNumber, "S1");  // the registration's copy stays
    base.SetOpen(true);
    EXPECT_TRUE(base.IsOpen());
    base.SetOpen(false);
    EXPECT_FALSE(base.IsOpen());
    EXPECT_EQ(base.Close(), 0);
    EXPECT_FALSE(base.IsOpen());
}

TEST(Scanner, EveryScannerHasItsOwnIdentity) {
    std::vector<std::unique_ptr<CHIDScanner>> scanners;
    std::vector<uint64_t> identities;
    for (int i = 0; i < 4; ++i) {
        scanners.push_back(std::make_unique<CHIDScanner>("p", 1, 2, "S", nullptr));
        identities.push_back(scanners.back()->CommandHandle());
    }
    scanners.clear();
    // Not even a scanner made after others went gets one of theirs.
    CHIDScanner later("p", 1, 2, "S", nullptr);
    identities.push_back(later.CommandHandle());
    std::sort(identities.begin(), identities.end());
    EXPECT_EQ(std::adjacent_find(identities.begin(), identities.end()), identities.end());
    EXPECT_EQ(identities.front() == 0, false);
}

TEST(Scanner, OpenOfAMissingDeviceLeavesTheInvalidHandle) {
    auto log = CaptureLog(spdlog::level::debug);
    CHIDScanner scanner("\\\\?\\hid#vid_05e0&pid_1200#none#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                        0x1200, 0x05E0, "S2", nullptr);
    for (bool afterAttach : {false, true}) {
        log->Clear();
        EXPECT_EQ(scanner.Open(afterAttach), -1);
        EXPECT_EQ(scanner.GetDevHandle(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(log->Texts(), std::vector<std::string>{"Open starting"});
    }
    // A use of the device ends with no handle, whatever Open left.
    {
        DeviceUse use(scanner);
        EXPECT_EQ(use.Open(false), -1);
    }
    EXPECT_EQ(scanner.GetDevHandle(), nullptr);
}

TEST(Scanner, OpenAndFeatureReportOnADevice) {
    std::vector<std::vector<uint8_t>> written;
    std::mutex lock;
    bus::HidDeviceServer::Handlers h;
    h.set_feature = [&](std::span<const uint8_t> r) {
        std::lock_guard g(lock);
        written.emplace_back(r.begin(), r.end());
        return r.size() == 5;
    };
    bus::HidDeviceServer device(bus::hid_device(KeyboardInfo("FEATURE1")), h);
    auto log = CaptureLog(spdlog::level::info);
    CHIDScanner scanner(device.path().c_str(), 0x1200, 0x05E0, "FEATURE1", nullptr);
    log->Clear();
    {
        DeviceUse use(scanner);
        ASSERT_EQ(use.Open(false), 0);
        const HANDLE open = scanner.GetDevHandle();
        const std::string expected =
            fmt::format("Open CreateFile success. Handle = {}", fmt::ptr(open));
        EXPECT_EQ(log->Texts(), (std::vector<std::string>{"Open starting", expected}));
        EXPECT_EQ(expected.substr(0, 36), "Open CreateFile success. Handle = 0x");
        const uint8_t report[5] = {0x00, 0x80, 0x01, 0x00, 0x01};
        EXPECT_EQ(scanner.WriteFeatureReport(report, 5, open), 1);
        EXPECT_EQ(scanner.WriteFeatureReport(report, 4, open), 0);  // refused
        EXPECT_EQ(scanner.WriteFeatureReport(report, 5, INVALID_HANDLE_VALUE), 0);
    }
    EXPECT_EQ(scanner.GetDevHandle(), nullptr);
    std::lock_guard g(lock);
    // The invalid handle made no request.
    EXPECT_EQ(written.size(), 2u);
}

TEST(Scanner, OneRemovalSignalReleasesOneWait) {
    CHIDScanner scanner("p", 1, 2, "S3", nullptr);
    const HANDLE removed = scanner.GetDevRemovedEvent();
    EXPECT_EQ(WaitForSingleObject(removed, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(scanner.SignalDeviceRemoved());
    EXPECT_EQ(scanner.GetDevRemovedEvent(), removed);
    EXPECT_EQ(WaitForSingleObject(removed, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(removed, 0), WAIT_TIMEOUT);
}

TEST(Scanner, DestructionClosesOnlyItsOwnHandles) {
    auto log = CaptureLog(spdlog::level::debug);
    const std::size_t before = plat::live_handle_count();
    HANDLE given = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    {
        CHIDScanner scanner("p", 1, 2, "S4", given);
        EXPECT_EQ(plat::live_handle_count(), before + 3);  // given, removal event, identity
    }
    EXPECT_EQ(plat::live_handle_count(), before + 1);
    EXPECT_EQ(log->Count("Calling HID Scanner Destructor"), 1u);
    EXPECT_EQ(log->Count("Unable to close m_hDevRemoved. GetLastError = 6"), 0u);
    CloseHandle(given);
}

}  // namespace
