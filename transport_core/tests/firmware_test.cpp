// Firmware download: the CRC-16/USB of DAT files, the checks of their records, the
// notifications of every outcome in order, the skip of resident components, retries,
// the abort, one download per scanner, downloads that keep a cradle's tunnel, and the
// clean-up of the folder of an unpacked archive.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>

#include "FirmwareDownload.h"
#include "basic_usb_device.h"
#include "ibmhid/dat_file.h"
#include "notification.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "support/log_capture.h"
#include "support/log_gate.h"
#include "transport_fixture.h"
#include "window_messages.h"

namespace {

using namespace vxtest;
namespace fs = std::filesystem;

TEST(Crc16, CheckValueAndSteps) {
    struct Case {
        std::string text;
        uint16_t crc;
    };
    const Case cases[] = {{"123456789", 0xB4C8}, {"", 0x0000}, {"A", 0x8F80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto* p = reinterpret_cast<const uint8_t*>(c.text.data());
        EXPECT_EQ(ComputeCrc16(p, p + c.text.size()), c.crc);
        uint16_t crc = CRC16_INITIAL;
        for (uint8_t byte : c.text) crc = Crc16Update(crc, byte);
        EXPECT_EQ(Crc16Final(crc), c.crc);
    }
}

// A flash-record packet of L bytes: [L BE16, opcode, 0, kind, then bytes].
Bytes Packet(std::size_t length, uint8_t kind, uint8_t opcode = 0x64, int lengthField = -1) {
    Bytes p(length, 0x11);
    const std::size_t field = lengthField >= 0 ? static_cast<std::size_t>(lengthField) : length;
    p[0] = static_cast<uint8_t>(field >> 8);
    p[1] = static_cast<uint8_t>(field);
    p[2] = opcode;
    p[3] = 0;
    if (length > 4) p[4] = kind;
    return p;
}

TEST(DatRecord, OnlyRecordsTheDownloadCanSendPass) {
    struct Case {
        const char* what;
        Bytes packet;
        std::size_t maxPacket;
        bool valid;
    };
    const Case cases[] = {
        {"a data record", Packet(40, 5), 240, true},
        {"a component start with its release text", Packet(20, 4), 240, true},
        {"a component end of five bytes", Packet(5, 6), 240, true},
        {"a record as long as a request", Packet(240, 5), 240, true},
        {"a record one byte longer than a request", Packet(241, 5), 240, false},
        {"L = 255 in a larger request", Packet(255, 5), 512, true},
        {"a record whose data a request's payload just holds", Packet(261, 5), 512, true},
        {"a record whose data no request's payload holds", Packet(262, 5), 512, false},
        {"a length field that is not L", Packet(40, 5, 0x64, 39), 240, false},
        {"a length field beyond L", Packet(40, 5, 0x64, 400), 512, false},
        {"another opcode (ATTR_SET)", Packet(40, 5, 0x05), 240, false},
        {"no kind byte", Packet(4, 0), 240, false},
        {"a component start without DV, HC and SC", Packet(11, 4), 240, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(IsDatRecordValid(c.packet.data(), c.packet.size(), c.maxPacket), c.valid);
    }
    Bytes start = Packet(16, 4);
    std::memcpy(start.data() + 12, "R1\0X", 4);
    EXPECT_EQ(DatReleaseText(start.data(), start.size()), "R1");
    std::memcpy(start.data() + 12, "ABCD", 4);  // no NUL: the text ends with the packet
    EXPECT_EQ(DatReleaseText(start.data(), start.size()), "ABCD");
}

std::string ServiceFolder() {
    return plat::private_temp_path() + "Vellicor";
}

TEST(FirmwareFolder, OnlyTheServicesOwnUnpackedFolderIsDeleted) {
    const std::string base = ServiceFolder();
    struct Case {
        std::string path;
        std::string folder;
        bool service;
    };
    const Case cases[] = {
        {base + "\\1A2B-3C\\fw.dat", base + "\\1A2B-3C", true},
        {base + "/1A2B-3C/fw.dat", base + "/1A2B-3C", true},
        {base + "\\1A2B-3C/fw.dat", base + "\\1A2B-3C", true},
        {base + "\\fw.dat", base, false},
        {base + "\\a\\b\\fw.dat", base + "\\a\\b", false},
        {base + "\\a\\..\\fw.dat", base + "\\a\\..", false},
        {"fw.dat", "", false},
        {"\\fw.dat", "", false},
        {"/fw.dat", "", false},
        {"\\tmp\\other\\fw.dat", "\\tmp\\other", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FolderOfPath(c.path), c.folder);
        EXPECT_EQ(IsServiceFirmwareFolder(FolderOfPath(c.path)), c.service);
    }
    EXPECT_FALSE(DeleteDirectory(""));
    EXPECT_FALSE(DeleteDirectory("\\"));
    EXPECT_FALSE(DeleteDirectory("/"));
}

TEST(FirmwareFolder, DeleteDirectoryRemovesItsFilesThenItself) {
    static int run = 0;
    const std::string folder = ServiceFolder() + "\\DEL-" + std::to_string(run++);
    CreateDirectoryA(ServiceFolder().c_str(), nullptr);
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    for (const char* name : {"a.dat", "Metadata.xml"}) {
        std::ofstream(plat::to_fs_path(folder + "\\" + name)) << "x";
    }
    const std::string readOnly = folder + "\\b.dat";
    std::ofstream(plat::to_fs_path(readOnly)) << "x";
    ASSERT_TRUE(SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(DeleteDirectory(folder.c_str()));
    EXPECT_FALSE(fs::exists(plat::to_fs_path(folder)));
    EXPECT_TRUE(fs::exists(plat::to_fs_path(ServiceFolder())));
}

// ---- Downloads through the command entry ---------------------------------------------------

using Note = FirmwareNote;
constexpr UINT STARTED = WM_FU_STARTED, PROGRESS = WM_FU_PROGRESS, END = WM_FU_END;

class Firmware : public TransportFixture {
protected:
    Firmware() { seams.firmware = &updater; }
    void SetUp() override {
        TransportFixture::SetUp();
        // The plug-in's waits keep their full bounds: a reply, a join or a download's end
        // is waited for as long as the service would, however loaded the machine. The
        // pauses between records and retries take their real time.
        plat::set_time_scale(1.0);
        folder = plat::machine_path("firmware-files");
    }
    void TearDown() override {
        plat::set_time_scale(1.0);
        TransportFixture::TearDown();
    }

    std::string Write(const std::string& name, const Bytes& bytes) {
        const fs::path path = folder / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    static Bytes Dat(std::size_t records, std::size_t perComponent = 500) {
        sim::ibm::DatOptions options;
        options.records = records;
        options.componentRecords = perComponent;
        return sim::ibm::DatFile(sim::ibm::DatRecords(options));
    }

    // A download command of the service for target (the scanner itself when empty).
    int Start(EngineScanner& scanner, const std::string& path,
              int32_t opcode = DEVICE_UPDATE_FIRMWARE, std::string target = "",
              bool deleteFolder = false) {
        if (target.empty()) target = FieldText(scanner.m_DevInfo.SerialNumber);
        auto request = Request(opcode, target);
        const std::u16string wide = plat::to_utf16(path);
        std::copy(wide.begin(), wide.end(), request->wszArgString);
        request->bArgBool[0] = deleteFolder ? 1 : 0;
        CommandResponse response{};
        return transport->SendCommand(scanner.DeviceHandleValue(), request.get(), &response);
    }
    int Abort(EngineScanner& scanner) {
        auto request = Request(DEVICE_ABORT_UPDATE_FIRMWARE, "");
        CommandResponse response{};
        return transport->SendCommand(scanner.DeviceHandleValue(), request.get(), &response);
    }
    // The notifications of a download that ended.
    std::vector<Note> Finish(EngineScanner& scanner) {
        EXPECT_TRUE(scanner.JoinThread_FW(60000));
        window.Pump();
        std::vector<Note> notes;
        for (const auto& m : window.All()) {
            if (m.message != STARTED && m.message != PROGRESS && m.message != END) continue;
            const auto* r = m.Block<NotificationRecord>();
            EXPECT_EQ(m.lParam, static_cast<LPARAM>(scanner.DeviceHandleValue()));
            notes.push_back({m.message, r->nCount, r->wEventCode, r->nComponent, r->nStatus});
        }
        return notes;
    }
    // Without the paced progress messages (code 13, status 0), whose number depends on
    // time: those are checked apart.
    static std::vector<Note> Outcome(const std::vector<Note>& notes) {
        std::vector<Note> out;
        for (const Note& n : notes)
            if (!(n.code == SCANNER_UF_DL_PROGRESS && n.status == 0)) out.push_back(n);
        return out;
    }
    static std::vector<Note> Paced(const std::vector<Note>& notes) {
        std::vector<Note> out;
        for (const Note& n : notes)
            if (n.code == SCANNER_UF_DL_PROGRESS && n.status == 0) out.push_back(n);
        return out;
    }
    static std::vector<Bytes> Flashed(const EngineScanner& scanner) {
        return OfOpcode(scanner.Requests(), 0x64);
    }
    // The packets of a DAT file's records.
    static std::vector<Bytes> Packets(const std::vector<Bytes>& records) {
        std::vector<Bytes> out;
        for (const Bytes& r : records) out.emplace_back(r.begin() + 4, r.end());
        return out;
    }

    // Holds the flash records in the scanner (an exchange in progress) until the test
    // opens the gate, the download is asked to stop or the scanner leaves. The scanner's
    // lock is held meanwhile: Requests() waits for the gate.
    void Gate(EngineScanner& scanner) {
        m_gateOpen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        scanner.onRequest = [this, &scanner](const Bytes& r) {
            if (r.size() <= 2 || r[2] != 0x64) return;
            {
                std::lock_guard guard(m_gateLock);
                m_flashed = true;
            }
            m_gateCv.notify_all();
            HANDLE stop;
            {
                std::lock_guard fw(scanner.m_mtxFW);
                stop = scanner.m_hFWAbortEvent;
            }
            const HANDLE waits[] = {m_gateOpen, stop, scanner.GetDevRemovedEvent()};
            // A minute of real time whatever the test's time scale: the gate must
            // hold until the test acts, however slowly it runs.
            WaitForMultipleObjects(3, waits, FALSE, static_cast<DWORD>(60000 / plat::time_scale()));
        };
    }
    bool WaitForFlash() {
        std::unique_lock wait(m_gateLock);
        return m_gateCv.wait_for(wait, std::chrono::seconds(30), [this] { return m_flashed; });
    }
    void OpenGate() { SetEvent(m_gateOpen); }
    ~Firmware() override {
        if (m_gateOpen != nullptr) CloseHandle(m_gateOpen);
    }

    CFirmwareUpdater updater;
    fs::path folder;

private:
    HANDLE m_gateOpen = nullptr;
    std::mutex m_gateLock;
    std::condition_variable m_gateCv;
    bool m_flashed = false;
};

TEST_F(Firmware, SuccessSendsEveryRecordUnchangedAndEndsWithBothEnds) {
    auto log = CaptureLog();
    auto scanner = AddRoot(MakeNode("FW-1", "HH-1000", sim::ibm::kClassHandheld), "USB-FW-1");
    sim::ibm::DatOptions options;
    options.records = 3;
    const auto records = sim::ibm::DatRecords(options);
    ASSERT_EQ(Start(*scanner, Write("ok.dat", sim::ibm::DatFile(records))), 0);
    const auto notes = Finish(*scanner);
    const std::vector<Note> expected = {
        {STARTED, 3, SCANNER_UF_SESS_START, 0, 0},
        {STARTED, 3, SCANNER_UF_DL_START, 0, 0},
        {END, 0, SCANNER_UF_DL_END, 1, 0},
        {END, 0, SCANNER_UF_SESS_END, 1, 0},
    };
    EXPECT_EQ(Outcome(notes), expected);
    const auto paced = Paced(notes);
    ASSERT_FALSE(paced.empty());
    EXPECT_EQ(paced.back(), (Note{PROGRESS, 3, SCANNER_UF_DL_PROGRESS, 1, 0}));
    EXPECT_EQ(Flashed(*scanner), Packets(records));
    EXPECT_EQ(scanner->engine.Root()->firmware.installed.count(sim::ibm::DatRelease(options, 0)),
              1u);
    // The notifications name the scanner the download addressed.
    window.Pump();
    const auto* first = window.Of(STARTED).front().Block<NotificationRecord>();
    EXPECT_EQ(FieldText(first->Identity.SerialNumber), "FW-1");
    EXPECT_EQ(FieldText(first->Identity.ModelNumber), "HH-1000");
    // Of a short download, only the last record's count is logged.
    std::vector<std::string> counted;
    for (const std::string& text : log->Texts())
        if (text.starts_with("FU: Completed download of record")) counted.push_back(text);
    EXPECT_EQ(counted,
              std::vector<std::string>{"FU: Completed download of record: 3 out of 3 to device"});
}

TEST_F(Firmware, UnusableFilesAreRefusedBeforeAnythingReachesTheScanner) {
    Bytes badChecksum = Dat(3);
    badChecksum.back() ^= 0x01;
    Bytes wrongLength = sim::ibm::DatFile({Bytes{10, 0, 0, 0, 0, 9, 0x64, 0, 5, 1, 2, 3, 4, 5}});
    Bytes tooLong = sim::ibm::DatFile({[] {
        Bytes r(4 + 250, 0);
        r[0] = 250;
        r[5] = 250;
        r[6] = 0x64;
        r[8] = 5;
        return r;
    }()});
    Bytes notFlash = sim::ibm::DatFile({Bytes{6, 0, 0, 0, 0, 6, 0x05, 0, 5, 1}});
    Bytes runsIntoChecksum = Dat(2);
    runsIntoChecksum.insert(runsIntoChecksum.end() - 2, {20, 0, 0, 0});
    {
        const uint16_t crc = ComputeCrc16(runsIntoChecksum.data(),
                                          runsIntoChecksum.data() + runsIntoChecksum.size() - 2);
        runsIntoChecksum[runsIntoChecksum.size() - 2] = static_cast<uint8_t>(crc);
        runsIntoChecksum[runsIntoChecksum.size() - 1] = static_cast<uint8_t>(crc >> 8);
    }
    struct Case {
        const char* what;
        std::string path;
        int32_t status;
    };
    const Case cases[] = {
        {"a checksum that does not match", Write("crc.dat", badChecksum),
         ERROR_FW_DATFILE_CHKSUM_ERROR},
        {"a file that is not there", (folder / "missing.dat").string(),
         ERROR_FW_READ_FAILED_DATFILE},
        {"a header and no records", Write("empty.dat", sim::ibm::DatFile({})),
         ERROR_FW_INVALID_DATFILE},
        {"a length field that is not L", Write("length.dat", wrongLength),
         ERROR_FW_INVALID_DATFILE},
        {"a record longer than a request", Write("long.dat", tooLong), ERROR_FW_INVALID_DATFILE},
        {"a packet that is no flash record", Write("set.dat", notFlash), ERROR_FW_INVALID_DATFILE},
        {"a record that runs into the checksum", Write("tail.dat", runsIntoChecksum),
         ERROR_FW_INVALID_DATFILE},
        {"a path longer than a file path may be", std::string(300, 'a'),
         ERROR_FW_READ_FAILED_DATFILE},
    };
    auto scanner = AddRoot(MakeNode("FW-2", "HH-1000", sim::ibm::kClassHandheld), "USB-FW-2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window.Clear();
        scanner->ClearRequests();
        const int rc = Start(*scanner, c.path);
        if (c.path.size() > 255) {
            EXPECT_EQ(rc, TL_ERR_BAD_ARG);  // refused before a download starts
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(Finish(*scanner),
                  (std::vector<Note>{{STARTED, 0, SCANNER_UF_DL_ERROR, 0, c.status}}));
        EXPECT_TRUE(Flashed(*scanner).empty());
    }
}

TEST_F(Firmware, ResidentComponentIsSkippedButItsEndIsSent) {
    auto root = MakeNode("FW-3", "HH-1000", sim::ibm::kClassHandheld);
    sim::ibm::DatOptions options;
    options.records = 7;
    options.componentRecords = 4;  // start, 2 data, end; then start, data, end
    root->firmware.installed.insert(sim::ibm::DatRelease(options, 0));
    auto scanner = AddRoot(root, "USB-FW-3");
    const auto records = sim::ibm::DatRecords(options);
    ASSERT_EQ(Start(*scanner, Write("resident.dat", sim::ibm::DatFile(records))), 0);
    const auto notes = Finish(*scanner);
    const std::vector<Note> expected = {
        {STARTED, 7, SCANNER_UF_SESS_START, 0, 0},
        {STARTED, 7, SCANNER_UF_DL_START, 0, 0},
        {PROGRESS, 1, SCANNER_UF_DL_PROGRESS, 1, STATUS_FW_SWCOMP_RESIDENT},
        {END, 0, SCANNER_UF_DL_END, 2, 0},
        {END, 0, SCANNER_UF_SESS_END, 2, 0},
    };
    EXPECT_EQ(Outcome(notes), expected);
    ASSERT_FALSE(Paced(notes).empty());
    EXPECT_EQ(Paced(notes).back().count, 7);
    const auto packets = Packets(records);
    EXPECT_EQ(Flashed(*scanner),
              (std::vector<Bytes>{packets[0], packets[3], packets[4], packets[5], packets[6]}));
}

TEST_F(Firmware, ScannerFailuresAndRefusals) {
    struct Case {
        const char* what;
        uint32_t failRecord, refuseRecord;
        std::size_t attempts;  // flash packets on the wire
        std::vector<Note> outcome;
    };
    const Case cases[] = {
        {"a record that fails 11 times",
         2,
         0,
         1 + 11,
         {{STARTED, 3, SCANNER_UF_SESS_START, 0, 0},
          {STARTED, 3, SCANNER_UF_DL_START, 0, 0},
          {PROGRESS, 0, SCANNER_UF_DL_ERROR, 0, ERROR_FW_UPDATE_FAILED_IN_SCN}}},
        {"a record the scanner refuses",
         0,
         2,
         2,
         {{STARTED, 3, SCANNER_UF_SESS_START, 0, 0},
          {STARTED, 3, SCANNER_UF_DL_START, 0, 0},
          {PROGRESS, 2, SCANNER_UF_DL_ERROR, 0, ERROR_FW_UPDATE_FAILED_IN_SCN},
          {END, 1, SCANNER_UF_DL_END, 1, ERROR_FW_UPDATE_FAILED_IN_SCN},
          {END, 1, SCANNER_UF_SESS_END, 1, ERROR_FW_UPDATE_FAILED_IN_SCN}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window.Clear();
        auto root = MakeNode("FW-F" + std::to_string(n), "HH-1000", sim::ibm::kClassHandheld);
        root->firmware.failRecord = c.failRecord;
        root->firmware.refuseRecord = c.refuseRecord;
        auto scanner = AddRoot(root, "USB-FW-F" + std::to_string(n++));
        ASSERT_EQ(Start(*scanner, Write("f.dat", Dat(3))), 0);
        EXPECT_EQ(Outcome(Finish(*scanner)), c.outcome);
        EXPECT_EQ(Flashed(*scanner).size(), c.attempts);
    }
}

TEST_F(Firmware, AbortEndsWithExactlyOneNotificationAndOneDownloadRunsAtATime) {
    auto scanner = AddRoot(MakeNode("FW-4", "HH-1000", sim::ibm::kClassHandheld), "USB-FW-4");
    EXPECT_EQ(Abort(*scanner), 0);  // nothing to abort: nothing posted
    Gate(*scanner);
    const std::string path = Write("abort.dat", Dat(3));
    ASSERT_EQ(Start(*scanner, path), 0);
    ASSERT_TRUE(WaitForFlash());
    // The first one still runs and holds the scanner's tunnel: a second start is refused.
    EXPECT_EQ(Start(*scanner, path), TL_ERR_TIMEOUT);
    EXPECT_EQ(Abort(*scanner), 0);
    const std::vector<Note> expected = {
        {STARTED, 3, SCANNER_UF_SESS_START, 0, 0},
        {STARTED, 3, SCANNER_UF_DL_START, 0, 0},
        {PROGRESS, 1, SCANNER_UF_DL_ERROR, 1, ERROR_FW_UPDATE_ABORTED},
    };
    EXPECT_EQ(Finish(*scanner), expected);
    // A new download may start once the old one has ended.
    OpenGate();
    window.Clear();
    ASSERT_EQ(Start(*scanner, path), 0);
    EXPECT_EQ(Outcome(Finish(*scanner)).back(), (Note{END, 0, SCANNER_UF_SESS_END, 1, 0}));
}

TEST_F(Firmware, RemovalStopsTheDownloadWithoutANotification) {
    auto scanner = AddRoot(MakeNode("FW-5", "HH-1000", sim::ibm::kClassHandheld), "USB-FW-5");
    Gate(*scanner);
    ASSERT_EQ(Start(*scanner, Write("removed.dat", Dat(3))), 0);
    ASSERT_TRUE(WaitForFlash());
    scanner->SignalDeviceRemoved();
    updater.Stop(*scanner);
    EXPECT_FALSE(scanner->IsFirmwareThreadRunning());
    const auto notes = Finish(*scanner);
    const std::vector<Note> expected = {
        {STARTED, 3, SCANNER_UF_SESS_START, 0, 0},
        {STARTED, 3, SCANNER_UF_DL_START, 0, 0},
    };
    EXPECT_EQ(Outcome(notes), expected);
}

// The removal of a scanner that is being updated says so and stops the download before
// it posts the detach.
TEST_F(Firmware, RemovalDuringADownloadSaysItStopsTheDownload) {
    auto log = CaptureLog();
    auto scanner = AddRoot(MakeNode("FW-6", "HH-1000", sim::ibm::kClassHandheld), "USB-FW-6");
    Gate(*scanner);
    ASSERT_EQ(Start(*scanner, Write("gone.dat", Dat(3))), 0);
    ASSERT_TRUE(WaitForFlash());
    auto* block = static_cast<BasicUSBDevice*>(GlobalAlloc(GPTR, sizeof(BasicUSBDevice)));
    ASSERT_NE(block, nullptr);
    const std::string path = scanner->GetDevicePath();
    std::memcpy(block->szDevicePath, path.data(),
                std::min(sizeof block->szDevicePath - 1, path.size()));
    transport->HandleDeviceInterfaceChange(SCANNER_DETTACHED, block);  // frees the block
    // The detach is posted and the download joined off the window thread.
    ASSERT_TRUE(transport->WaitRemovalsEnded(30000));
    EXPECT_FALSE(scanner->IsFirmwareThreadRunning());
    const std::string stopping =
        "HandleDeviceInterfaceChange:Device removed while firmware update is in progress. "
        "Terminating fw update thread. ";
    const std::string posted =
        "HandleDeviceInterfaceChange:ending WM_DEVICE_NOTIFICATION : SCANNER_DETTACHED message "
        "to Vellicor layer";
    std::vector<std::string> removal;
    for (const Line& line : log->Lines()) {
        if (line.text != stopping && line.text != posted) continue;
        EXPECT_EQ(line.level, spdlog::level::info);
        removal.push_back(line.text);
    }
    EXPECT_EQ(removal, (std::vector<std::string>{stopping, posted}));
}

// A download that has posted its end only has its tail left: a new download of the same
// scanner waits for that tail instead of being refused. The tail is held here at its
// line about the folder it keeps.
TEST_F(Firmware, ANewDownloadWaitsForTheTailOfOneThatEnded) {
    auto gate = std::make_shared<GateSink>("is not one the service unpacked; it stays");
    auto logger = std::make_shared<spdlog::logger>("gate", gate);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    auto scanner = AddRoot(MakeNode("FW-8", "HH-1000", sim::ibm::kClassHandheld), "USB-FW-8");
    const std::string path = Write("tail.dat", Dat(2));
    ASSERT_EQ(Start(*scanner, path, DEVICE_UPDATE_FIRMWARE, "", true), 0);
    ASSERT_TRUE(gate->WaitHeld());
    window.Pump();
    ASSERT_TRUE(window.WaitFor([](const std::vector<PostedMessage>& all) {
        for (const auto& m : all)
            if (m.message == END &&
                m.Block<NotificationRecord>()->wEventCode == SCANNER_UF_SESS_END)
                return true;
        return false;
    }));
    // The tail goes on once the new request waits for it.
    std::thread release([&] {
        EXPECT_TRUE(
            gate->WaitCount("FU: Waiting for the last firmware update of USB-FW-8 to end", 1));
        gate->Open();
    });
    const int second = Start(*scanner, path);
    release.join();
    EXPECT_EQ(second, 0);
    EXPECT_EQ(Outcome(Finish(*scanner)).back(), (Note{END, 0, SCANNER_UF_SESS_END, 1, 0}));
}

TEST_F(Firmware, TheServicesUnpackedFolderGoesWhateverTheOutcome) {
    auto scanner = AddRoot(MakeNode("FW-6", "HH-1000", sim::ibm::kClassHandheld), "USB-FW-6");
    CreateDirectoryA(ServiceFolder().c_str(), nullptr);
    struct Case {
        const char* what;
        Bytes file;
        bool serviceFolder;
        bool deleteFlag;
        bool gone;
    };
    Bytes bad = Dat(3);
    bad.back() ^= 0xFF;
    const Case cases[] = {
        {"success, service folder", Dat(3), true, true, true},
        {"bad checksum, service folder", bad, true, true, true},
        {"no delete flag", Dat(3), true, false, false},
        {"a folder the service did not make", Dat(3), false, true, false},
    };
    static int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "UNPACKED-" + std::to_string(n++);
        const std::string dir =
            c.serviceFolder ? ServiceFolder() + "\\" + name : plat::to_win_path_utf8(folder / name);
        ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
        const std::string path = dir + "\\fw.dat";
        std::ofstream out(plat::to_fs_path(path), std::ios::binary);
        out.write(reinterpret_cast<const char*>(c.file.data()),
                  static_cast<std::streamsize>(c.file.size()));
        out.close();
        ASSERT_EQ(Start(*scanner, path, DEVICE_UPDATE_FIRMWARE, "", c.deleteFlag), 0);
        Finish(*scanner);
        EXPECT_EQ(!fs::exists(plat::to_fs_path(dir)), c.gone);
        window.Clear();
    }
}

// A cradle with cordless scanners in slots 0 and 1.
std::shared_ptr<sim::ibm::Node> Cradle(const std::string& serial) {
    auto cradle = MakeNode(serial, "CR-5000", sim::ibm::kClassCradle);
    for (int slot = 0; slot < 2; ++slot)
        cradle->slots[slot] =
            MakeNode(serial + "-C" + std::to_string(slot), "CS-3000", sim::ibm::kClassCordless);
    return cradle;
}

TEST_F(Firmware, TunnelledDownloadOwnsTheCradlesTunnelToTheEnd) {
    auto root = Cradle("FW-7");
    auto target = root->slots[0];
    auto scanner = AddRoot(root, "USB-FW-7");
    Gate(*scanner);
    ASSERT_EQ(Start(*scanner, Write("tunnel.dat", Dat(4)), UPDATE_FIRMWARE_TUNNELED, "FW-7-C0"), 0);
    ASSERT_TRUE(WaitForFlash());
    // Nobody else opens a tunnel through the cradle while the download runs.
    std::vector<int16_t> numbers{534};
    AttributeEntry item{};
    auto get = Request(RSM_ATTR_GET, "FW-7-C1");
    get->pArgList = numbers.data();
    get->wArgListCount = 1;
    CommandResponse reply{};
    reply.SetListPointer(&item);
    reply.SetListCount(1);
    EXPECT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), get.get(), &reply),
              TL_ERR_TIMEOUT);
    VariantClear(&item.vValue);
    OpenGate();  // the download goes on to its end
    const auto notes = Finish(*scanner);
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), (Note{END, 0, SCANNER_UF_SESS_END, 1, 0}));
    const auto* record = window.Of(END).back().Block<NotificationRecord>();
    EXPECT_EQ(FieldText(record->Identity.SerialNumber), "FW-7-C0");
    EXPECT_EQ(target->firmware.accepted, 4u);
    EXPECT_EQ(root->firmware.received, 0u);
    EXPECT_EQ(root->slots[1]->firmware.received, 0u);
    // One tunnel, set up before the first record and broken down after the last.
    const auto ops = Opcodes(scanner->Requests());
    const auto first = std::find(ops.begin(), ops.end(), 0x64);
    const auto last = std::find(ops.rbegin(), ops.rend(), 0x64).base();
    EXPECT_EQ(std::count(ops.begin(), first, 0x12), 1);
    EXPECT_EQ(std::count(first, last, 0x12), 0);
    EXPECT_EQ(std::count(first, last, 0x13), 0);
    EXPECT_GE(std::count(last, ops.end(), 0x13), 1);
    EXPECT_EQ(scanner->engine.Context(), Bytes{1});
    EXPECT_EQ(WaitForSingleObject(scanner->m_bIsTunneledForCommand, 0), WAIT_OBJECT_0);
    // The cradle's tunnel is free again for the others.
    reply = CommandResponse{};
    reply.SetListPointer(&item);
    reply.SetListCount(1);
    EXPECT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), get.get(), &reply), 0);
    VariantClear(&item.vValue);
}

TEST_F(Firmware, DownloadToACradleKeepsItsTunnelBetweenRecords) {
    auto scanner = AddRoot(Cradle("FW-8"), "USB-FW-8");
    Gate(*scanner);
    ASSERT_EQ(Start(*scanner, Write("cradle.dat", Dat(3))), 0);
    ASSERT_TRUE(WaitForFlash());
    std::vector<int16_t> numbers{534};
    AttributeEntry item{};
    auto get = Request(RSM_ATTR_GET, "FW-8-C1");
    get->pArgList = numbers.data();
    get->wArgListCount = 1;
    CommandResponse reply{};
    reply.SetListPointer(&item);
    reply.SetListCount(1);
    EXPECT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), get.get(), &reply),
              TL_ERR_TIMEOUT);
    EXPECT_EQ(Abort(*scanner), 0);
    EXPECT_EQ(Outcome(Finish(*scanner)).back().status, ERROR_FW_UPDATE_ABORTED);
    // No tunnel was set up for the refused command while the download held the cradle.
    EXPECT_TRUE(OfOpcode(scanner->Requests(), 0x12).empty());
    reply = CommandResponse{};
    reply.SetListPointer(&item);
    reply.SetListCount(1);
    EXPECT_EQ(transport->SendCommand(scanner->DeviceHandleValue(), get.get(), &reply), 0);
    VariantClear(&item.vValue);
}

TEST_F(Firmware, CommandsDuringADownloadToACradleAreAnsweredAtOnce) {
    auto scanner = AddRoot(Cradle("FW-9"), "USB-FW-9");
    auto other = AddRoot(MakeNode("FW-10", "HH-1000", sim::ibm::kClassHandheld), "USB-FW-10");
    Gate(*scanner);
    ASSERT_EQ(Start(*scanner, Write("busy.dat", Dat(3))), 0);
    ASSERT_TRUE(WaitForFlash());
    // Every wait of the plug-in is long now: a command that waited for the busy cradle
    // would not be answered within the bound below.
    plat::set_time_scale(10.0);
    auto commands = std::async(std::launch::async, [&] {
        std::vector<int> results;
        for (const auto& [target, device] :
             {std::pair{"FW-9-C1", scanner}, std::pair{"FW-9", scanner},
              std::pair{"FW-10", other}}) {
            auto beep = Request(DEVICE_BEEP_CONTROL, target);
            beep->nArgInt = 1;
            CommandResponse response{};
            results.push_back(
                transport->SendCommand(device->DeviceHandleValue(), beep.get(), &response));
        }
        return results;
    });
    const bool answered = commands.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    plat::set_time_scale(1.0);
    OpenGate();  // the download goes on to its end and frees the cradle
    EXPECT_TRUE(answered);
    EXPECT_EQ(commands.get(), (std::vector<int>{TL_ERR_TIMEOUT, TL_ERR_TIMEOUT, 0}));
    EXPECT_EQ(Outcome(Finish(*scanner)).back(), (Note{END, 0, SCANNER_UF_SESS_END, 1, 0}));
    EXPECT_TRUE(OfOpcode(scanner->Requests(), 0x12).empty());
    EXPECT_EQ(OfOpcode(other->Requests(), 0x05).size(), 1u);
}

}  // namespace
