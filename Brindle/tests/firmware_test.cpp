// Firmware download of a MERAK scanner through the real framework, on both channels of
// the data records: management reports on the HID interface, and the bulk OUT pipe of
// the imaging interface (download mode 2). The scanner answers each component start
// with its DL_START mark, which the download waits for; a DAT file with a record whose
// length does not match is refused before anything is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "brindle_fixture.h"
#include "ibmhid/dat_file.h"
#include "notification.h"
#include "platform/base.h"
#include "platform/text.h"
#include "window_messages.h"

namespace {

using namespace brindletest;
using vxtest::FirmwareNote;
namespace fs = std::filesystem;

using Note = FirmwareNote;
constexpr UINT STARTED = WM_FU_STARTED, PROGRESS = WM_FU_PROGRESS, END = WM_FU_END;

class Firmware : public MerakFixture {
protected:
    bool WithImaging() const override { return true; }

    std::string Write(const std::string& name, const Bytes& bytes) {
        const fs::path path = plat::machine_path("firmware") / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    int Start(const std::string& path, int32_t mode) {
        return Command(DEVICE_UPDATE_FIRMWARE, nullptr, [&](CommandRequest& r) {
            const std::u16string wide = plat::to_utf16(path);
            std::copy(wide.begin(), wide.end(), r.wszArgString);
            r.nArgInt = mode;
        });
    }
    // The notifications of the download once it has ended, without the paced progress.
    std::vector<Note> Finish() {
        EXPECT_TRUE(scanner_->JoinThread_FW(60000));
        window_.Pump();
        std::vector<Note> notes;
        for (const auto& m : window_.All()) {
            if (m.message != STARTED && m.message != PROGRESS && m.message != END) continue;
            const auto* r = m.Block<NotificationRecord>();
            if (r->wEventCode == SCANNER_UF_DL_PROGRESS && r->nStatus == 0) continue;
            notes.push_back({m.message, r->nCount, r->wEventCode, r->nComponent, r->nStatus});
        }
        return notes;
    }
    // Management reports that carried a flash record.
    std::size_t FlashReports() const {
        std::size_t n = 0;
        for (const Bytes& r : device_->Outputs(8))
            if (r[0] == 0x0D && (r[1] == 0x40 || r[1] == 0xC0) && r[4 + 2] == 0x64) ++n;
        return n;
    }
};

TEST_F(Firmware, BothChannelsDeliverEveryRecord) {
    sim::ibm::DatOptions options;
    options.records = 6;  // a component of six: start, four data records, end
    options.componentRecords = 6;
    const std::string path = Write("ok.dat", sim::ibm::DatFile(sim::ibm::DatRecords(options)));
    // name, download mode, records in HID reports, records on the bulk pipe
    const std::tuple<const char*, int32_t, std::size_t, std::size_t> cases[] = {
        {"HID reports", -1, 6, 0}, {"bulk pipe", 2, 2, 4}};
    for (const auto& [name, mode, hidRecords, bulkRecords] : cases) {
        SCOPED_TRACE(name);
        window_.Clear();
        device_->ClearOutputs();
        device_->Engine().Root()->firmware.installed.clear();
        const std::size_t bulkBefore = device_->BulkOut().size();
        ASSERT_EQ(Start(path, mode), 0);
        const std::vector<Note> expected = {
            {STARTED, 6, SCANNER_UF_SESS_START, 0, 0},
            {STARTED, 6, SCANNER_UF_DL_START, 0, 0},
            {END, 0, SCANNER_UF_DL_END, 1, 0},
            {END, 0, SCANNER_UF_SESS_END, 1, 0},
        };
        EXPECT_EQ(Finish(), expected);
        EXPECT_EQ(FlashReports(), hidRecords);
        EXPECT_EQ(device_->BulkOut().size() - bulkBefore, bulkRecords);
        EXPECT_EQ(
            device_->Engine().Root()->firmware.installed.count(sim::ibm::DatRelease(options, 0)),
            1u);
    }
}

// After each component start the download waits for the scanner's DL_START answer before
// it sends the component's data.
TEST_F(Firmware, TheComponentsDataWaitsForTheDlStartAnswer) {
    auto log = CaptureLog();
    sim::ibm::DatOptions options;
    options.records = 4;  // one component: start, two data records, end
    options.componentRecords = 4;
    const std::string path = Write("held.dat", sim::ibm::DatFile(sim::ibm::DatRecords(options)));
    device_->holdDlStartMark = true;
    ASSERT_EQ(Start(path, -1), 0);
    ASSERT_TRUE(log->WaitFor(
        "FU: MGMT_FLASH_RECORD and DL_START. Waiting on response from device before proceeding"));
    // Nothing of the component's data has gone while its start is unanswered.
    EXPECT_EQ(FlashReports(), 1u);
    EXPECT_EQ(log->Count("FU: Event signal received waiting on DL_START response packet"), 0u);
    device_->SendDlStartMark();
    const std::vector<Note> expected = {
        {STARTED, 4, SCANNER_UF_SESS_START, 0, 0},
        {STARTED, 4, SCANNER_UF_DL_START, 0, 0},
        {END, 0, SCANNER_UF_DL_END, 1, 0},
        {END, 0, SCANNER_UF_SESS_END, 1, 0},
    };
    EXPECT_EQ(Finish(), expected);
    EXPECT_EQ(log->Count("FU: Event signal received waiting on DL_START response packet"), 1u);
    EXPECT_EQ(FlashReports(), 4u);
    // The download's lines at their own levels, each record announced before it goes.
    const std::pair<const char*, spdlog::level::level_enum> levels[] = {
        {"FU: Firmware Update thread started for scanner S/N = S123 Model = MV4000-SR",
         spdlog::level::info},
        {"FU: Number of records = 4", spdlog::level::info},
        {"FU: Sending Command: Sub-Command Opcode: 100, Flash Opcode: 4", spdlog::level::info},
        {"FU: MGMT_FLASH_RECORD and DL_END", spdlog::level::info},
        {"FU: Firmware Update SUCCESS", spdlog::level::err},
    };
    const auto lines = log->Lines();
    for (const auto& [text, level] : levels) {
        SCOPED_TRACE(text);
        const auto at = std::find_if(lines.begin(), lines.end(),
                                     [&](const vxtest::Line& l) { return l.text == text; });
        ASSERT_NE(at, lines.end());
        EXPECT_EQ(at->level, level);
    }
    // Each of the four records goes as a raw flash packet that logs its steps at info level.
    auto infoLines = [&](std::string_view prefix) {
        return std::count_if(lines.begin(), lines.end(), [&](const vxtest::Line& l) {
            return l.level == spdlog::level::info && l.text.rfind(prefix, 0) == 0;
        });
    };
    EXPECT_EQ(infoLines("ExecRMDFlashExec: Starting"), 4);
    EXPECT_EQ(infoLines("ExecRMDFlashExec: Valid command length: "), 4);
    EXPECT_EQ(infoLines("ExecRMDFlashExec: Calling ProcessInterfaceCmd"), 4);
    EXPECT_EQ(infoLines("ExecRMDFlashExec: Returning: 0"), 4);
    EXPECT_EQ(infoLines("ExecRMDFlashExec: Failure calling ProcessInterfaceCmd: "), 0);
}

// A data record that cannot go on the bulk pipe (the imaging interface has left) fails the
// download: no record is taken as sent that did not reach the scanner.
TEST_F(Firmware, ABulkRecordThatCannotBeWrittenFailsTheDownload) {
    sim::ibm::DatOptions options;
    options.records = 6;  // a component of six: start, four data records, end
    options.componentRecords = 6;
    const std::string path = Write("gone.dat", sim::ibm::DatFile(sim::ibm::DatRecords(options)));
    device_->Imaging()->unplug();
    ASSERT_EQ(Start(path, 2), 0);
    // The start record goes in a HID report; the first data record is the one that fails.
    const std::vector<Note> expected = {
        {STARTED, 6, SCANNER_UF_SESS_START, 0, 0},
        {STARTED, 6, SCANNER_UF_DL_START, 0, 0},
        {PROGRESS, 0, SCANNER_UF_DL_ERROR, 0, ERROR_FW_UPDATE_FAILED_IN_SCN},
    };
    EXPECT_EQ(Finish(), expected);
    EXPECT_EQ(FlashReports(), 1u);
    EXPECT_TRUE(device_->BulkOut().empty());
    EXPECT_EQ(device_->Engine().Root()->firmware.installed.count(sim::ibm::DatRelease(options, 0)),
              0u);
}

TEST_F(Firmware, ARecordWhoseLengthDoesNotMatchIsRefusedBeforeAnythingIsSent) {
    const Bytes wrongLength =
        sim::ibm::DatFile({Bytes{10, 0, 0, 0, 0, 9, 0x64, 0, 5, 1, 2, 3, 4, 5}});
    ASSERT_EQ(Start(Write("bad.dat", wrongLength), 2), 0);
    EXPECT_EQ(Finish(), (std::vector<Note>{{STARTED, 0, SCANNER_UF_DL_ERROR, 0, 500}}));
    EXPECT_EQ(FlashReports(), 0u);
    EXPECT_TRUE(device_->BulkOut().empty());
}

}  // namespace
