// The firmware update of a Bluetooth scanner through Halyard's firmware seam, against the
// simulated scanner's firmware engine: the outcome of a download by its file and the
// scanner's answers, the credit of the bulk channel, batching, and the one report an
// abort or a removal leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "HalyardFirmware.h"
#include "HalyardTestSupport.h"
#include "ibmhid/dat_file.h"
#include "platform/base.h"
#include "platform/combase.h"
#include "platform/comchannel.h"
#include "platform/winsock.h"
#include "ssisim/BulkChannel.h"

namespace halyardtest {
namespace {

constexpr char kDone[] = "FU: Firmware Update Process returns";

// One posting: message, event code, status.
using Report = std::tuple<UINT, int, int>;

class HalyardFirmware : public ScannerTest {
protected:
    void SetUp() override {
        ScannerTest::SetUp();
        sim = &StartSim();
        ASSERT_EQ(Scanner().Open(), 0);
        folder = plat::machine_path("firmware-test");
        std::filesystem::create_directories(folder);
    }
    // The flash-record exchanges (management packets of opcode 0x64) the scanner got
    // after its first `from` packets.
    std::size_t FlashExchangesSince(std::size_t from) {
        std::size_t flash = 0;
        const auto received = sim->Received();
        for (std::size_t i = from; i < received.size(); ++i)
            flash += received[i].size() > 6 && received[i][1] == 0x80 && received[i][6] == 0x64;
        return flash;
    }
    void TearDown() override {
        firmware.Stop(Scanner());
        bulk.reset();
        ScannerTest::TearDown();
    }

    std::string WriteDat(const sim::ibm::DatOptions& options) {
        const std::string path = (folder / "fw.dat").string();
        std::string error;
        EXPECT_TRUE(sim::ibm::WriteDatFile(path, options, &error)) << error;
        return path;
    }
    std::string WriteBytes(const Bytes& bytes) {
        const std::string path = (folder / "raw.dat").string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    int Command(int32_t opcode, const std::string& path = {}) {
        CommandRequest request{};
        request.nOpcode = opcode;
        for (std::size_t i = 0; i < path.size(); ++i)
            request.wszArgString[i] = static_cast<char16_t>(path[i]);
        CommandResponse reply{};
        bool keeps = true;
        const int rc = firmware.Command(Scanner(), request, &reply, &keeps);
        EXPECT_FALSE(keeps);  // nothing here is tunnelled
        return rc;
    }
    // Runs an update to its end: the reports it posted.
    std::vector<Report> Update(const std::string& path) {
        const std::size_t before = log_.Count(kDone);
        EXPECT_EQ(Command(DEVICE_UPDATE_FIRMWARE, path), 0);
        EXPECT_TRUE(log_.WaitFor(kDone, before + 1));
        return Reports();
    }
    std::vector<Report> Reports() {
        std::vector<Report> out;
        for (const Posted& p : window_.All())
            if (p.msg == WM_FU_STARTED || p.msg == WM_FU_PROGRESS || p.msg == WM_FU_END)
                out.emplace_back(p.msg, p.firmware.wEventCode, p.firmware.nStatus);
        return out;
    }
    static std::size_t Count(const std::vector<Report>& reports, int code, int status) {
        std::size_t n = 0;
        for (const auto& [msg, c, s] : reports) n += c == code && s == status ? 1 : 0;
        return n;
    }
    sim::ibm::FirmwareEngine& Engine() { return sim->Engine().Root()->firmware; }
    // Offers bulk transfer of n records a batch, on a channel this test serves.
    void OfferBulk(uint8_t n, bool pauses = true) {
        sim->SetBulk(n);
        sim->SetBulkPauses(pauses);
        CSSIScanner& s = Scanner();
        s.m_ScannerInitResp[0] = 43;
        s.m_ScannerInitResp[40] = n;
        SOCKET host = INVALID_SOCKET;
        int peer = -1;
        ASSERT_TRUE(plat::winsock::make_stream_pair(&host, &peer));
        if (s.m_BulkSocket != INVALID_SOCKET) closesocket(s.m_BulkSocket);
        s.m_BulkSocket = host;
        bulk = std::make_unique<ssisim::BulkChannel>(
            [this](const std::vector<Bytes>& packets, std::size_t bytes) {
                sim->TakeBulk(packets, bytes);
            });
        bulk->Serve(peer);
    }
    // The data bytes a file's data records carry (after their kind).
    static Bytes ImageOf(const sim::ibm::DatOptions& options) {
        Bytes image;
        for (const Bytes& record : sim::ibm::DatRecords(options))
            if (record[4 + 4] == 5) image.insert(image.end(), record.begin() + 9, record.end());
        return image;
    }

    ssisim::SsiScanner* sim = nullptr;
    std::filesystem::path folder;
    CHalyardFirmware firmware;
    std::unique_ptr<ssisim::BulkChannel> bulk;
};

const Report kSessStart{WM_FU_STARTED, SCANNER_UF_SESS_START, 0};
const Report kDlStart{WM_FU_STARTED, SCANNER_UF_DL_START, 0};
const Report kDlEnd{WM_FU_END, SCANNER_UF_DL_END, 0};
const Report kSessEnd{WM_FU_END, SCANNER_UF_SESS_END, 0};

// ---- Outcomes -------------------------------------------------------------------------------

TEST_F(HalyardFirmware, SuccessOverTheManagementChannel) {
    sim::ibm::DatOptions options;
    options.records = 9;
    options.componentRecords = 3;
    const auto reports = Update(WriteDat(options));
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports[0], kSessStart);
    EXPECT_EQ(reports[1], kDlStart);
    for (std::size_t i = 2; i + 2 < reports.size(); ++i)
        EXPECT_EQ(reports[i], Report(WM_FU_PROGRESS, SCANNER_UF_DL_PROGRESS, 0));
    EXPECT_EQ(reports[reports.size() - 2], kDlEnd);
    EXPECT_EQ(reports.back(), kSessEnd);
    EXPECT_EQ(Engine().image, ImageOf(options));
    EXPECT_EQ(Engine().installed.size(), 3u);
    EXPECT_TRUE(log_.Contains("FU: Firmware Update Process returns 0"));
    // The new firmware starts: the scanner, asked with a request of four bytes, reports the
    // last component's release.
    const std::size_t before = sim->Received().size();
    EXPECT_EQ(Command(START_NEW_FIRMWARE), 0);
    EXPECT_EQ(sim->Engine().Root()->attributes.at(20004).text, sim::ibm::DatRelease(options, 2));
    std::vector<std::string> asked;
    const auto received = sim->Received();
    for (std::size_t i = before; i < received.size(); ++i)
        if (received[i].size() > 6 && received[i][1] == 0x80 && received[i][6] == 0x65)
            asked.push_back(Hex(received[i]));
    EXPECT_EQ(asked, std::vector<std::string>{"08 80 04 00 00 04 65 00 FF 0B"});
}

// START_NEW_FIRMWARE succeeds only on the scanner's answer: one that does not answer fails
// it.
TEST_F(HalyardFirmware, StartNewFirmwareFailsWithoutTheScannersAnswer) {
    plat::set_time_scale(0.01);  // the reply waits that run out
    sim->WithEngine([](sim::ibm::ManagementEngine& e) { e.silent = true; });
    EXPECT_EQ(Command(START_NEW_FIRMWARE), TL_ERR_CMD_FAILED);
    sim->WithEngine([](sim::ibm::ManagementEngine& e) { e.silent = false; });
    plat::set_time_scale(1.0);
}

struct OutcomeCase {
    const char* name;
    int result;                    // of the download
    std::vector<Report> terminal;  // the last reports, in order
    bool started;                  // SESS_START was posted
};

TEST_F(HalyardFirmware, OutcomeTable) {
    sim::ibm::DatOptions options;
    options.records = 6;
    options.componentRecords = 3;
    const OutcomeCase cases[] = {
        {"missing file", 502, {{WM_FU_STARTED, SCANNER_UF_SESS_INFO, 502}}, false},
        {"a file the caller cannot read", 502, {{WM_FU_STARTED, SCANNER_UF_SESS_INFO, 502}}, false},
        {"bad checksum", 500, {{WM_FU_STARTED, SCANNER_UF_SESS_INFO, 500}}, false},
        {"length field differs", 500, {{WM_FU_STARTED, SCANNER_UF_SESS_INFO, 500}}, false},
        {"opcode not a flash record", 500, {{WM_FU_STARTED, SCANNER_UF_SESS_INFO, 500}}, false},
        {"refused record",
         501,
         {{WM_FU_PROGRESS, SCANNER_UF_SESS_INFO, 501},
          {WM_FU_END, SCANNER_UF_DL_END, 501},
          {WM_FU_END, SCANNER_UF_SESS_END, 501}},
         true},
        {"resident component", 0, {kDlEnd, kSessEnd}, true},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        window_.Release();
        Engine() = sim::ibm::FirmwareEngine{};
        const std::string name = c.name;
        std::string path = WriteDat(options);
        auto records = sim::ibm::DatRecords(options);
        // The command's caller: another user for the file it cannot read (only the
        // administrator can take another user's rights).
        std::optional<plat::com::CallScope> caller;
        if (name == "missing file") {
            path = (folder / "absent.dat").string();
        } else if (name == "a file the caller cannot read") {
            if (::geteuid() != 0) continue;
            for (std::filesystem::path p = folder; p != plat::machine_root().parent_path();
                 p = p.parent_path())
                ::chmod(p.c_str(), 0755);
            ::chmod(path.c_str(), 0600);
            caller.emplace(plat::com::CallerIdentity{65534, 65534, 0}, SecurityIdentification);
        } else if (name == "bad checksum") {
            Bytes file = sim::ibm::DatFile(records);
            file.back() ^= 0xFF;
            path = WriteBytes(file);
        } else if (name == "length field differs") {
            records[2][4 + 1] += 1;  // the packet's own length, one more than L
            path = WriteBytes(sim::ibm::DatFile(records));
        } else if (name == "opcode not a flash record") {
            records[1][4 + 2] = 0x01;
            path = WriteBytes(sim::ibm::DatFile(records));
        } else if (name == "refused record") {
            Engine().refuseRecord = 2;
        } else if (name == "resident component") {
            Engine().installed.insert(sim::ibm::DatRelease(options, 0));
        }
        const auto reports = Update(path);
        EXPECT_TRUE(log_.Contains(std::string(kDone) + " " + std::to_string(c.result)));
        ASSERT_GE(reports.size(), c.terminal.size());
        EXPECT_EQ(
            std::vector<Report>(reports.end() - static_cast<std::ptrdiff_t>(c.terminal.size()),
                                reports.end()),
            c.terminal);
        EXPECT_EQ(Count(reports, SCANNER_UF_SESS_START, 0), c.started ? 1u : 0u);
        if (!c.started) {
            EXPECT_EQ(Engine().received, 0u);  // nothing reached the scanner
        }
        if (name == "resident component") {
            EXPECT_EQ(Count(reports, SCANNER_UF_DL_PROGRESS, STATUS_FW_SWCOMP_RESIDENT), 1u);
            // The resident component's data was not sent again.
            EXPECT_EQ(Engine().image.size(), ImageOf(options).size() / 2);
        }
    }
}

// A reply with a status (or a reply byte 5 the download reads) ends the download before the
// next record as the scanner's failure, and is never sent again; a component start
// answered with byte 5 of 1 to 15 is passed over.
TEST_F(HalyardFirmware, ScannerAnswersTable) {
    struct Case {
        const char* name;
        uint32_t from, to;  // records (1-based) answered with status and byte5
        uint8_t status, byte5;
        std::size_t sent;  // flash packets on the wire
        int result;
        int32_t done, left;    // the counts of the error report and of DL_END, SESS_END
        std::size_t declined;  // components passed over
    };
    const Case cases[] = {
        {"status on record 2 only", 2, 2, 1, 0, 2, 501, 2, 4, 0},
        {"status from record 2 on", 2, 6, 1, 0, 2, 501, 2, 4, 0},
        {"byte 5 above 1 on a data record", 2, 2, 0, 2, 2, 501, 2, 4, 0},
        {"byte 5 of 1 on the last record", 6, 6, 0, 1, 6, 501, 6, 0, 0},
        {"component start answered 1", 1, 1, 0, 1, 5, 0, 0, 0, 1},
        {"component start answered 3", 1, 1, 0, 3, 5, 0, 0, 0, 1},
        {"component start answered 15", 1, 1, 0, 15, 5, 0, 0, 0, 1},
        {"component start answered 16", 1, 1, 0, 16, 1, 501, 1, 5, 0},
    };
    sim::ibm::DatOptions options;
    options.records = 6;
    options.componentRecords = 3;
    const std::string path = WriteDat(options);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window_.Release();
        auto sent = std::make_shared<std::atomic<uint32_t>>(0);
        sim->SetManagementHandler([c, sent](const Bytes& request) -> Bytes {
            if (request.size() < 3 || request[2] != 0x64) return {};
            const uint32_t n = ++*sent;
            const bool odd = n >= c.from && n <= c.to;
            return {
                0x00, 0x06, 0x64, odd ? c.status : uint8_t{0}, 0x00, odd ? c.byte5 : uint8_t{0}};
        });
        const std::size_t before = log_.Count(kDone);
        ASSERT_EQ(Command(DEVICE_UPDATE_FIRMWARE, path), 0);
        ASSERT_TRUE(log_.WaitFor(kDone, before + 1));
        EXPECT_TRUE(log_.Contains(std::string(kDone) + " " + std::to_string(c.result)));
        EXPECT_EQ(sent->load(), c.sent);
        std::vector<Posted> posted;
        for (const Posted& p : window_.All())
            if (p.msg == WM_FU_STARTED || p.msg == WM_FU_PROGRESS || p.msg == WM_FU_END)
                posted.push_back(p);
        ASSERT_GE(posted.size(), 3u);
        const auto reports = Reports();
        EXPECT_EQ(Count(reports, SCANNER_UF_DL_PROGRESS, STATUS_FW_SWCOMP_RESIDENT), c.declined);
        if (c.result == 0) {
            EXPECT_EQ(reports[reports.size() - 2], kDlEnd);
            EXPECT_EQ(reports.back(), kSessEnd);
            continue;
        }
        const Posted& error = posted[posted.size() - 3];
        const Posted& dlEnd = posted[posted.size() - 2];
        const Posted& sessEnd = posted.back();
        EXPECT_EQ(error.msg, WM_FU_PROGRESS);
        EXPECT_EQ(error.firmware.wEventCode, SCANNER_UF_SESS_INFO);
        EXPECT_EQ(error.firmware.nStatus, 501);
        EXPECT_EQ(error.firmware.nCount, c.done);
        for (const Posted* end : {&dlEnd, &sessEnd}) {
            EXPECT_EQ(end->msg, WM_FU_END);
            EXPECT_EQ(end->firmware.nStatus, 501);
            EXPECT_EQ(end->firmware.nCount, c.left);
        }
        EXPECT_EQ(dlEnd.firmware.wEventCode, SCANNER_UF_DL_END);
        EXPECT_EQ(sessEnd.firmware.wEventCode, SCANNER_UF_SESS_END);
    }
}

// ---- The bulk channel -----------------------------------------------------------------------

TEST_F(HalyardFirmware, SuccessOverTheBulkChannel) {
    OfferBulk(4);
    sim::ibm::DatOptions options;
    options.records = 24;
    options.componentRecords = 12;
    const std::size_t managementBefore = sim->Received().size();
    const auto reports = Update(WriteDat(options));
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports[0], kSessStart);
    EXPECT_EQ(reports.back(), kSessEnd);
    // The data records went over the bulk channel: only starts and ends were management
    // exchanges.
    EXPECT_EQ(FlashExchangesSince(managementBefore), 4u);
    EXPECT_TRUE(sim->WaitForBulkReceived(Scanner().m_bytesSentOverBulk, kBound));
    EXPECT_EQ(Scanner().m_bytesSentOverBulk, sim->BulkReceived());
    Bytes image;
    sim->WithEngine([&](sim::ibm::ManagementEngine& e) { image = e.Root()->firmware.image; });
    EXPECT_EQ(image, ImageOf(options));
}

// What the scanner's init reply offered stays offered whatever acknowledgement comes after
// it: after a NAK (whose last byte, 0x28, would make the init reply a short one) the data
// records still go over the bulk channel.
TEST_F(HalyardFirmware, ANakLeavesTheBulkOfferAsItIs) {
    OfferBulk(4);
    sim->SendPacket(0xD1, 0, {0x02});
    ASSERT_EQ(WaitForSingleObject(Scanner().m_hDIOAckNackEvent,
                                  static_cast<DWORD>(std::chrono::milliseconds(kBound).count())),
              WAIT_OBJECT_0);
    sim::ibm::DatOptions options;
    options.records = 24;
    options.componentRecords = 12;
    const std::size_t managementBefore = sim->Received().size();
    const auto reports = Update(WriteDat(options));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), kSessEnd);
    EXPECT_EQ(FlashExchangesSince(managementBefore), 4u);
    EXPECT_TRUE(sim->WaitForBulkReceived(Scanner().m_bytesSentOverBulk, kBound));
    EXPECT_GT(sim->BulkReceived(), 0u);
}

TEST_F(HalyardFirmware, DataRecordsLeftInTheBatchAtTheEndAreWritten) {
    OfferBulk(4);
    sim::ibm::DatOptions options;
    options.records = 6;  // a component of five, then a lone data record
    options.componentRecords = 5;
    const auto reports = Update(WriteDat(options));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), kSessEnd);
    // The last data record went out after the loop: its bytes reach the scanner.
    EXPECT_EQ(Scanner().m_bytesSentOverBulk, 4u * (4 + 1 + 64));
    EXPECT_TRUE(sim->WaitForBulkReceived(Scanner().m_bytesSentOverBulk, kBound));
    Bytes image;
    sim->WithEngine([&](sim::ibm::ManagementEngine& e) { image = e.Root()->firmware.image; });
    EXPECT_EQ(image, ImageOf(options));
}

// The reports of a download name the scanner the service named in its reply, or, when it
// named none, the scanner itself.
TEST_F(HalyardFirmware, ReportsNameTheScannerOfTheReplyOrThisOne) {
    sim::ibm::DatOptions options;
    options.records = 3;
    options.componentRecords = 3;
    const std::string path = WriteDat(options);
    std::string serial, model;
    {
        std::lock_guard lock(Scanner().m_crsCascadedDevices);
        serial = Scanner().m_DevInfo.SerialNumber;
        model = Scanner().m_DevInfo.ModelNumber;
    }
    ASSERT_FALSE(serial.empty());
    struct Case {
        const char* name;
        const char* replySerial;
        const char* replyModel;
        std::string serial, model;
    };
    const Case cases[] = {
        {"the reply names none", "", "", serial, model},
        {"the reply names a cascaded scanner", "C-1", "CR-1", "C-1", "CR-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window_.Release();
        CommandRequest request{};
        request.nOpcode = DEVICE_UPDATE_FIRMWARE;
        for (std::size_t i = 0; i < path.size(); ++i)
            request.wszArgString[i] = static_cast<char16_t>(path[i]);
        CommandResponse reply{};
        CopyFixedString(reply.Identity.SerialNumber, c.replySerial);
        CopyFixedString(reply.Identity.ModelNumber, c.replyModel);
        bool keeps = true;
        const std::size_t before = log_.Count(kDone);
        ASSERT_EQ(firmware.Command(Scanner(), request, &reply, &keeps), 0);
        ASSERT_TRUE(log_.WaitFor(kDone, before + 1));
        std::size_t reports = 0;
        for (const Posted& p : window_.All()) {
            if (p.msg != WM_FU_STARTED && p.msg != WM_FU_PROGRESS && p.msg != WM_FU_END) continue;
            ++reports;
            EXPECT_EQ(std::string(p.firmware.Identity.SerialNumber), c.serial);
            EXPECT_EQ(std::string(p.firmware.Identity.ModelNumber), c.model);
        }
        EXPECT_GE(reports, 4u);
    }
}

struct CreditCase {
    const char* name;
    int32_t credit;  // before the batch
    Bytes pause;     // a pause message stored before (empty: none)
    bool written;    // the batch went out
    int32_t creditAfter;
    std::size_t timeouts;  // waits for a pause message that timed out
};

TEST_F(HalyardFirmware, CreditTable) {
    OfferBulk(2, false);
    plat::set_time_scale(0.001);  // ten credit waits that time out take no time
    // One whole data record of 100 bytes.
    Bytes batch(100, 0x5A);
    batch[0] = 0x00;
    batch[1] = 100;
    batch[2] = 0x64;
    batch[3] = 0x00;
    batch[4] = 0x05;
    auto pause = [](uint32_t total, uint32_t available) {
        Bytes p{12, 0x79, 0, 0};
        for (uint32_t v : {total, available})
            for (int shift = 24; shift >= 0; shift -= 8)
                p.push_back(static_cast<uint8_t>(v >> shift));
        return p;
    };
    const CreditCase cases[] = {
        {"below the credit", 101, {}, true, 1, 0},
        {"equal to the credit, no pause", 100, {}, false, 100, 10},
        {"equal to the credit, a pause raises it", 100, pause(0, 300), true, 100, 0},
        {"negative credit from a pause", 50, pause(0, 0), false, -100, 9},
    };
    CSSIScanner& s = Scanner();
    for (const CreditCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        CBulkTransfer transfer(s, stop);
        EXPECT_EQ(transfer.RecordCount(), 2);
        s.m_canSendToHost = c.credit;
        s.m_bytesSentOverBulk = 100;
        ResetEvent(s.m_hBulkPauseRespEvent);
        if (!c.pause.empty()) {
            std::memcpy(s.m_BulkPauseResp, c.pause.data(), c.pause.size());
            SetEvent(s.m_hBulkPauseRespEvent);
        }
        EXPECT_EQ(transfer.SendBulkCommand(batch.data(), batch.size()), c.written);
        if (c.written) {
            EXPECT_EQ(s.m_bytesSentOverBulk, 200u);
        } else {
            EXPECT_EQ(s.m_bytesSentOverBulk, 100u);
        }
        EXPECT_EQ(s.m_canSendToHost, c.creditAfter);
        // Ten tries in all, each waiting for the scanner's word once.
        EXPECT_EQ(log.Count("Get Bulk Pause RESPONSE TIMED OUT"), c.timeouts);
        CloseHandle(stop);
    }
    plat::set_time_scale(1.0);
}

TEST_F(HalyardFirmware, FailedBulkWriteClosesTheSocketAndFailsTheBatch) {
    OfferBulk(2, false);
    plat::set_time_scale(0.001);
    CSSIScanner& s = Scanner();
    bulk.reset();  // the scanner's end of the bulk channel goes
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CBulkTransfer transfer(s, stop);
    const Bytes batch(64, 0x11);
    // The first write may still be taken by the buffers of the closed end.
    bool failed = false;
    for (int i = 0; i < 50 && !failed; ++i)
        failed = !transfer.SendBulkCommand(batch.data(), batch.size());
    EXPECT_TRUE(failed);
    EXPECT_EQ(s.m_BulkSocket, INVALID_SOCKET);
    EXPECT_TRUE(log_.Contains("send() call failed w/socket"));
    EXPECT_TRUE(log_.Contains("FU: FAILED TO WRITE TO BULK"));
    CloseHandle(stop);
    plat::set_time_scale(1.0);
}

TEST_F(HalyardFirmware, BatchesFollowTheRecordKinds) {
    OfferBulk(2);
    CSSIScanner& s = Scanner();
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CBulkTransfer transfer(s, stop);
    auto record = [](uint8_t kind, uint8_t fill) {
        return Bytes{0x00, 0x08, 0x64, 0x00, kind, 0x00, fill, fill};
    };
    using Step = CBulkTransfer::Step;
    const Bytes start = record(4, 0), data1 = record(5, 1), data2 = record(5, 2),
                data3 = record(5, 3), end = record(6, 0);
    EXPECT_EQ(transfer.Record(start.data(), start.size()), Step::Send);  // empty batch: no write
    EXPECT_EQ(s.m_bytesSentOverBulk, 0u);
    EXPECT_EQ(transfer.Record(data1.data(), data1.size()), Step::Taken);
    EXPECT_EQ(transfer.Record(data2.data(), data2.size()), Step::Taken);
    EXPECT_EQ(s.m_bytesSentOverBulk, 0u);  // a full batch waits for the next record
    EXPECT_EQ(transfer.Record(data3.data(), data3.size()), Step::Taken);
    EXPECT_EQ(s.m_bytesSentOverBulk, 16u);
    EXPECT_EQ(transfer.Record(end.data(), end.size()), Step::Send);  // pushes data3 out first
    EXPECT_EQ(s.m_bytesSentOverBulk, 24u);
    CloseHandle(stop);
}

TEST_F(HalyardFirmware, NoBulkWithoutTheOffer) {
    CSSIScanner& s = Scanner();
    for (const auto& [length, count] : {std::pair<uint8_t, uint8_t>{40, 5}, {43, 0}}) {
        s.m_ScannerInitResp[0] = length;
        s.m_ScannerInitResp[40] = count;
        CBulkTransfer transfer(s, nullptr);
        EXPECT_EQ(transfer.RecordCount(), 0);
        EXPECT_EQ(s.m_canSendToHost, 0);
        const Bytes data{0x00, 0x06, 0x64, 0x00, 0x05, 0x00};
        EXPECT_EQ(transfer.Record(data.data(), data.size()), CBulkTransfer::Step::Send);
    }
}

// ---- Stops ------------------------------------------------------------------------------------

struct StopCase {
    const char* name;
    bool bulk;     // the download waits for bulk credit when stopped
    bool removal;  // Stop (removal) rather than the abort command
};

TEST_F(HalyardFirmware, AbortReportTable) {
    const StopCase cases[] = {
        {"abort during management exchanges", false, false},
        {"abort during a credit wait", true, false},
        {"removal during management exchanges", false, true},
        {"removal during a credit wait", true, true},
    };
    sim::ibm::DatOptions options;
    // Long enough to be under way well past an abort's grace.
    options.records = 20000;
    options.componentRecords = 20000;
    options.dataBytes = 200;  // the starting credit holds a few batches
    const std::string path = WriteDat(options);
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        window_.Release();
        Engine() = sim::ibm::FirmwareEngine{};
        if (c.bulk) OfferBulk(2, false);  // no pause message: the credit runs out
        const std::size_t before = log_.Count(kDone);
        ASSERT_EQ(Command(DEVICE_UPDATE_FIRMWARE, path), 0);
        // Under way: its first progress report has come.
        ASSERT_TRUE(window_.WaitFor(WM_FU_PROGRESS, 1));
        if (c.removal)
            firmware.Stop(Scanner());
        else
            EXPECT_EQ(Command(DEVICE_ABORT_UPDATE_FIRMWARE), 0);
        EXPECT_FALSE(firmware.IsRunning(Scanner()));
        EXPECT_EQ(log_.Count(kDone), before + 1);  // ended, not left running
        const auto reports = Reports();
        EXPECT_EQ(Count(reports, SCANNER_UF_SESS_INFO, ERROR_FW_UPDATE_ABORTED),
                  c.removal ? 0u : 1u);
        EXPECT_EQ(Count(reports, SCANNER_UF_SESS_END, 0), 0u);
        EXPECT_EQ(Count(reports, SCANNER_UF_SESS_INFO, ERROR_FW_UPDATE_FAILED_IN_SCN), 0u);
        if (!c.removal) {
            EXPECT_EQ(std::get<0>(reports.back()), WM_FU_PROGRESS);
            EXPECT_EQ(std::get<2>(reports.back()), ERROR_FW_UPDATE_ABORTED);
        }
        if (!c.removal && !c.bulk) {
            // Seen before the next record: the report counts the records the scanner took,
            // in the component under way (the first).
            const Posted abort = window_.Of(WM_FU_PROGRESS).back();
            EXPECT_EQ(abort.firmware.nCount, static_cast<int32_t>(Engine().accepted));
            EXPECT_GT(abort.firmware.nCount, 0);
            EXPECT_LT(abort.firmware.nCount, 20000);
            EXPECT_EQ(abort.firmware.nComponent, 1);
            EXPECT_TRUE(log_.Contains("FU: Firmware Update Process returns 505"));
        }
        bulk.reset();
    }
    // An abort with no download posts nothing.
    window_.Release();
    EXPECT_EQ(Command(DEVICE_ABORT_UPDATE_FIRMWARE), 0);
    EXPECT_TRUE(Reports().empty());
}

// A download that still holds a record when the abort's grace has passed (the scanner
// does not answer it) ends on its stop event: FW_THREAD_STOPPED, and one abort report
// without a count or component, posted once the download has returned.
TEST_F(HalyardFirmware, AbortOfADownloadHoldingARecordEndsOnItsStopEvent) {
    sim::ibm::DatOptions options;
    options.records = 40;
    options.componentRecords = 40;
    const std::string path = WriteDat(options);
    auto held = std::make_shared<std::promise<void>>();
    auto flashRecords = std::make_shared<std::atomic<int>>(0);
    sim->SetManagementHandler([this, held, flashRecords](const Bytes& request) {
        // The third flash record goes unanswered.
        if (request.size() > 2 && request[2] == 0x64 && ++*flashRecords == 3) {
            held->set_value();
            return Bytes{};
        }
        return sim->Engine().Handle(request);
    });
    const std::size_t before = log_.Count(kDone);
    ASSERT_EQ(Command(DEVICE_UPDATE_FIRMWARE, path), 0);
    ASSERT_EQ(held->get_future().wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(Command(DEVICE_ABORT_UPDATE_FIRMWARE), 0);
    EXPECT_FALSE(firmware.IsRunning(Scanner()));
    EXPECT_EQ(log_.Count(kDone), before + 1);
    EXPECT_TRUE(log_.Contains("FU: Firmware Update Process returns 2"));
    EXPECT_EQ(log_.LevelOf("FU: returning FW_THREAD_STOPPED"), spdlog::level::debug);
    const auto aborts = window_.Of(WM_FU_PROGRESS);
    std::size_t count = 0;
    for (const Posted& p : aborts) {
        if (p.firmware.wEventCode != SCANNER_UF_SESS_INFO) continue;
        ++count;
        EXPECT_EQ(p.firmware.nStatus, ERROR_FW_UPDATE_ABORTED);
        EXPECT_EQ(p.firmware.nCount, 0);
        EXPECT_EQ(p.firmware.nComponent, 0);
    }
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(std::get<2>(Reports().back()), ERROR_FW_UPDATE_ABORTED);
    EXPECT_EQ(Count(Reports(), SCANNER_UF_SESS_END, 0), 0u);
    EXPECT_EQ(log_.LevelOf("FU: Posting ERROR_FW_UPDATE_ABORTED to Vellicor. Scanner S/N = "),
              spdlog::level::debug);
    sim->SetManagementHandler(nullptr);
}

// The scanner's removal event belongs to its attach thread and its action sequence: a
// download never takes it (it learns of a removal from the detach), so a signal that
// came during a download is still there for them.
TEST_F(HalyardFirmware, DownloadLeavesTheRemovalEventToTheOthers) {
    sim::ibm::DatOptions options;
    options.records = 9;
    options.componentRecords = 3;
    const std::string path = WriteDat(options);
    SetEvent(Scanner().m_hDevRemoved);
    const auto reports = Update(path);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), kSessEnd);
    EXPECT_EQ(WaitForSingleObject(Scanner().m_hDevRemoved, 0), WAIT_OBJECT_0);

    // The detach ends a running download at once, without a report.
    options.records = 400;
    options.componentRecords = 400;
    options.releasePrefix = "VXFW-NEXT-";  // not resident
    window_.Release();
    const std::size_t before = log_.Count(kDone);
    ASSERT_EQ(Command(DEVICE_UPDATE_FIRMWARE, WriteDat(options)), 0);
    ASSERT_TRUE(window_.WaitFor(WM_FU_PROGRESS, 1));
    firmware.Removed(Scanner());
    EXPECT_TRUE(log_.WaitFor(kDone, before + 1));
    EXPECT_TRUE(log_.Contains("FU: Firmware update stopped: the scanner S/N = "));
    EXPECT_TRUE(firmware.Stop(Scanner()));
    for (const auto& [msg, code, status] : Reports()) EXPECT_EQ(status, 0);
}

TEST_F(HalyardFirmware, SecondUpdateWhileOneRunsIsRefused) {
    OfferBulk(2, false);  // the first update comes to wait for credit
    sim::ibm::DatOptions options;
    options.records = 400;
    options.componentRecords = 400;
    options.dataBytes = 200;
    const std::string path = WriteDat(options);
    ASSERT_EQ(Command(DEVICE_UPDATE_FIRMWARE, path), 0);
    ASSERT_TRUE(window_.WaitFor(WM_FU_PROGRESS, 1));
    EXPECT_EQ(Command(DEVICE_UPDATE_FIRMWARE, path), TL_FAILURE);
    EXPECT_EQ(Command(DEVICE_ABORT_UPDATE_FIRMWARE), 0);
    EXPECT_EQ(Count(Reports(), SCANNER_UF_SESS_START, 0), 1u);
}

// A download that ended leaves nothing open once its plug-in part goes away.
TEST_F(HalyardFirmware, AnEndedDownloadLeavesNoHandleBehindItsOwner) {
    sim::ibm::DatOptions options;
    options.records = 3;
    const std::string path = WriteDat(options);
    const std::size_t baseline = plat::live_handle_count();
    {
        CHalyardFirmware own;
        CommandRequest request{};
        request.nOpcode = DEVICE_UPDATE_FIRMWARE;
        for (std::size_t i = 0; i < path.size(); ++i)
            request.wszArgString[i] = static_cast<char16_t>(path[i]);
        CommandResponse reply{};
        bool keeps = true;
        const std::size_t before = log_.Count(kDone);
        ASSERT_EQ(own.Command(Scanner(), request, &reply, &keeps), 0);
        ASSERT_TRUE(log_.WaitFor(kDone, before + 1));
        EXPECT_TRUE(log_.Contains("FU: Firmware Update Process returns 0"));
    }
    EXPECT_EQ(plat::live_handle_count(), baseline);
}

}  // namespace
}  // namespace halyardtest
