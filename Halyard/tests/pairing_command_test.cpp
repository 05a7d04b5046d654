// GET_PAIRING_BARCODE inside the plug-in: the bars drawn, the BMP file and the record
// posted to the service, the folder rules, and an outside decoder reading the picture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "HalyardGlobals.h"
#include "HalyardSeams.h"
#include "HalyardTestSupport.h"
#include "PairingBitmap.h"
#include "PairingCommand.h"
#include "devicebus/bluetooth.h"
#include "devicebus/devicebus.h"
#include "platform/comchannel.h"
#include "platform/gdi.h"
#include "platform/text.h"
#include "status_codes.h"
#include "support/child_process.h"
#include "window_messages.h"

namespace halyardtest {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kRadio = 0x001122334455ULL;

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class T>
T At(const std::string& bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The columns of one pixel row of a 32-bit bottom-up BMP image that are black, as runs
// "first-last".
std::string BlackRuns(const std::string& image, int row) {
    const int32_t width = At<int32_t>(image, 18), height = At<int32_t>(image, 22);
    const std::size_t start = 54 + static_cast<std::size_t>(height - 1 - row) * width * 4;
    std::string out;
    int first = -1;
    for (int x = 0; x <= width; ++x) {
        const bool black = x < width && image[start + x * 4] == 0;
        if (black && first < 0) first = x;
        if (!black && first >= 0) {
            out += (out.empty() ? "" : " ") + std::to_string(first) + "-" + std::to_string(x - 1);
            first = -1;
        }
    }
    return out;
}

// What zbarimg reads in the image file: its text lines.
std::string Decode(const fs::path& image) {
    auto spawn = vxtest::program(ZBARIMG, {"-q", "--raw", image.string()});
    spawn.pipe_out = true;
    vxtest::Child zbar(spawn);
    if (!zbar.started()) return "(zbarimg did not start)";
    std::string text = zbar.read_all();
    zbar.wait();
    return text;
}

// A canvas of cx x cy white pixels, as the command prepares it.
struct Canvas {
    Canvas(int cx, int cy)
        : dc(CreateCompatibleDC(nullptr)), bitmap(CreateCompatibleBitmap(dc, cx, cy)) {
        SelectObject(dc, bitmap);
    }
    ~Canvas() {
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
    std::string Runs(int row, int cx) const {
        std::string out;
        int first = -1;
        for (int x = 0; x <= cx; ++x) {
            const bool black = x < cx && plat::bitmap_pixel(bitmap, x, row) == 0;
            if (black && first < 0) first = x;
            if (!black && first >= 0) {
                out +=
                    (out.empty() ? "" : " ") + std::to_string(first) + "-" + std::to_string(x - 1);
                first = -1;
            }
        }
        return out;
    }
    HDC dc;
    HBITMAP bitmap;
};

TEST(DrawBarcode, BarsOfStartBAndStop) {
    struct Case {
        std::vector<uint16_t> words;
        int32_t count, x, barHeight;
        uint16_t module;
        std::string runs;  // rows 10 to barHeight + 8
    };
    const Case cases[] = {
        {{0x0C41, 0x1029}, 2, 20, 180, 2, "20-23 26-27 32-33 42-45 52-57 60-61 64-67"},
        {{0x0C41}, 1, 20, 180, 2, "20-23 26-27 32-33 42-43"},
        {{0xFC41, 0x1029}, 2, 20, 180, 2, "20-23 26-27 32-33 42-45 52-57 60-61 64-67"},
        {{}, 0, 20, 180, 2, "20-21"},
        {{0x0C41, 0x1029}, 2, 20, 180, 0, ""},
        {{0x0C41, 0x1029}, 2, 5, 60, 1, "5-6 8-8 11-11 16-17 21-23 25-25 27-28"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " words, module " << c.module);
        LogCapture log;
        Canvas canvas(100, 200);
        EXPECT_TRUE(DrawBarcode(canvas.dc, c.words.data(), c.x, c.count, c.barHeight, c.module));
        EXPECT_EQ(canvas.Runs(9, 100), "");
        EXPECT_EQ(canvas.Runs(10, 100), c.runs);
        EXPECT_EQ(canvas.Runs(c.barHeight + 8, 100), c.runs);
        EXPECT_EQ(canvas.Runs(c.barHeight + 9, 100), "");
        EXPECT_EQ(log.Count("DrawBarcode:: Processing = "), static_cast<std::size_t>(c.count));
        EXPECT_TRUE(log.Contains("DrawBarcode:: Started. Count = " + std::to_string(c.count)));
    }
    // A bar height of 1 paints nothing.
    Canvas canvas(100, 20);
    const uint16_t words[] = {0x0C41, 0x1029};
    DrawBarcode(canvas.dc, words, 20, 2, 1, 2);
    for (int row = 0; row < 20; ++row) EXPECT_EQ(canvas.Runs(row, 100), "") << row;
}

// The command against a radio on the bus, with the service's window recorded.
class PairingCommand : public ::testing::Test {
protected:
    void SetUp() override {
        live_before_ = vxtest::Live();
        gdi_before_ = plat::gdi_object_count();
        radio_.emplace(sim::devicebus::bt_radio(kRadio, "PC1"));
        ghServiceWnd = window_.hwnd();
        // The default folder is in the service's private temporary folder.
        tmp_ = plat::to_fs_path(plat::private_temp_path());
        // The tests of this process share its temporary folder.
        fs::remove_all(tmp_ / "Vellicor");
    }
    void TearDown() override {
        ghServiceWnd = nullptr;
        radio_.reset();
        window_.Release();
        EXPECT_EQ(plat::gdi_object_count(), gdi_before_);
        EXPECT_EQ(vxtest::Live(), live_before_);
    }

    // The command through the plug-in's seam with the integer arguments and folder given.
    int32_t Run(const std::vector<int32_t>& ints, const std::u16string& folder = u"") {
        auto request = std::make_unique<CommandRequest>();
        std::memset(request.get(), 0, sizeof *request);
        request->nOpcode = 1005;
        request->nArgInt = static_cast<int32_t>(ints.size());
        std::fill(std::begin(request->nArgIntList), std::end(request->nArgIntList), -1);
        std::copy(ints.begin(), ints.end(), request->nArgIntList);
        std::copy(folder.begin(), folder.end(), request->wszArgString);
        int32_t status = 12345;
        EXPECT_NE(gHalyardSeams.pairing, nullptr);
        const bool done = gHalyardSeams.pairing->ProcessGetPairingBarcode(*request, &status);
        EXPECT_EQ(done, status == STATUS_SUCCESS);
        return status;
    }
    // The records posted so far, each as the bytes the service would hand out.
    std::vector<std::string> Records() {
        std::vector<std::string> out;
        for (const Posted& p : window_.Of(WM_VX_BT_PAIRING)) {
            const auto* record = reinterpret_cast<const ParameterBarcodeData*>(p.wParam);
            EXPECT_EQ(record->RecordType(), PAIRING_BARCODE_BITMAP);
            EXPECT_EQ(p.lParam, 0);
            out.emplace_back(reinterpret_cast<const char*>(record->Data),
                             static_cast<std::size_t>(record->nDataLength));
        }
        return out;
    }
    fs::path DefaultFile() const { return tmp_ / "Vellicor" / "PC1.BMP"; }

    ServiceWindowRecorder window_;
    LogCapture log_;
    std::optional<sim::devicebus::Device> radio_;
    fs::path tmp_;
    vxtest::LiveCounts live_before_{};
    std::size_t gdi_before_ = 0;
};

TEST_F(PairingCommand, DefaultFolderAndSizeGiveTheFileAndTheSameRecord) {
    ASSERT_EQ(Run({1, 0}), STATUS_SUCCESS);
    const std::string file = Read(DefaultFile());
    // 418 x 200 pixels: 17 words, module width 2.
    ASSERT_EQ(file.size(), 54u + 4 * 418 * 200);
    const unsigned char header[54] = {'B', 'M', 0x76, 0x1A, 0x05, 0x00, 0, 0, 0,   0, 54, 0,
                                      0,   0,  // file header
                                      40,  0,   0,    0,    0xA2, 0x01, 0, 0, 200, 0, 0,  0,
                                      1,   0,   32,   0,  // size, W, H, planes, bpp
                                      0,   0,   0,    0,    0,    0,    0, 0, 0,   0, 0,  0,
                                      0,   0,   0,    0,    0,    0,    0, 0, 0,   0, 0,  0};
    EXPECT_EQ(file.substr(0, 54), std::string(reinterpret_cast<const char*>(header), 54));
    const std::vector<std::string> records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], file);
    // Ten white rows on top, eleven below; white pixels are FF FF FF 00.
    EXPECT_EQ(BlackRuns(file, 9), "");
    EXPECT_EQ(BlackRuns(file, 189), "");
    EXPECT_EQ(file.substr(54, 4), std::string("\xFF\xFF\xFF\x00", 4));
    // Start B at column 20 (ten modules of two pixels), then FNC3 (1 1 4 3 1 1) at 42.
    const std::string runs = BlackRuns(file, 10);
    EXPECT_EQ(runs.substr(0, 36), "20-23 26-27 32-33 42-43 46-53 60-61 ") << runs;
    EXPECT_EQ(BlackRuns(file, 188), runs);
    EXPECT_TRUE(log_.Contains("ProcessGetPairingBarcode:: Path = is empty"));
    EXPECT_TRUE(
        log_.Contains("ProcessGetPairingBarcode:: Size 2 selected. iWidth = 600 iHight = 200"));
    EXPECT_TRUE(log_.Contains("ProcessGetPairingBarcode:: BMP path is "));
    EXPECT_TRUE(log_.Contains("Vellicor\\PC1.BMP"));
    EXPECT_EQ(Decode(DefaultFile()), "B001122334455\n");
}

TEST_F(PairingCommand, SizesOfTheCanvas) {
    struct Case {
        std::vector<int32_t> ints;
        int32_t width, height;
        const char* sizeLine;
    };
    const Case cases[] = {
        {{12, 1, 1}, 275, 100, "Size 1 selected. iWidth = 300 iHight = 100"},
        {{3, 0, 3}, 968, 400, "Size 3 selected. iWidth = 1200 iHight = 400"},
        {{1, 0, 5, 7}, 418, 200, "Size 2 selected. iWidth = 600 iHight = 200"},
        {{1, 0, 1, 1000, 300}, 836, 300, "Size 1 selected. iWidth = 300 iHight = 100"},
        {{1, 0, 3, 1000, 300, 9}, 836, 400, "Size 3 selected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizeLine);
        LogCapture log;
        ASSERT_EQ(Run(c.ints), STATUS_SUCCESS);
        const std::string file = Read(DefaultFile());
        EXPECT_EQ(At<int32_t>(file, 18), c.width);
        EXPECT_EQ(At<int32_t>(file, 22), c.height);
        EXPECT_EQ(At<uint32_t>(file, 2), 54u + 4u * c.width * c.height);
        EXPECT_TRUE(log.Contains(c.sizeLine)) << log.Text();
        window_.Release();
    }
    // A custom canvas the record carries, and the next module width, which it does not.
    EXPECT_EQ(Run({1, 0, 2, 1639, 400}), STATUS_SUCCESS);
    EXPECT_EQ(At<int32_t>(Read(DefaultFile()), 18), 1463);    // 7 x 209
    EXPECT_EQ(Run({1, 0, 2, 1672, 400}), ERROR_INVALID_ARG);  // 8 x 209 = 1672 columns
}

TEST_F(PairingCommand, RefusedArgumentsMakeNothing) {
    struct Case {
        std::vector<int32_t> ints;
        int32_t status;
    };
    const Case cases[] = {
        {{0, 0}, ERROR_INVALID_ARG},
        {{4, 0}, ERROR_INVALID_ARG},
        {{11, 0}, ERROR_INVALID_ARG},
        {{16, 1}, ERROR_INVALID_ARG},
        {{18, 1}, ERROR_INVALID_ARG},
        {{24, 0}, ERROR_INVALID_ARG},
        {{1, 0, 2, 208, 300}, ERROR_INVALID_ARG},  // module width 0: no bar
        {{1, 0, 2, 1000, 21}, ERROR_INVALID_ARG},  // bars of no row
        {{1, 0, 2, 999999, 999999}, ERROR_INVALID_ARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ints[0]);
        EXPECT_EQ(Run(c.ints), c.status);
    }
    EXPECT_TRUE(log_.Contains("ProcessGetPairingBarcode::Input is Not valid"));
    EXPECT_FALSE(fs::exists(DefaultFile()));
    EXPECT_TRUE(window_.Of(WM_VX_BT_PAIRING).empty());
}

TEST_F(PairingCommand, NoRadioFailsAfterTheFolderIsMade) {
    radio_.reset();
    EXPECT_EQ(Run({1, 0}), ERROR_REQUEST_FAILED);
    EXPECT_TRUE(fs::is_directory(tmp_ / "Vellicor"));
    EXPECT_FALSE(fs::exists(DefaultFile()));
    EXPECT_TRUE(window_.Of(WM_VX_BT_PAIRING).empty());
    EXPECT_TRUE(
        log_.Contains("ProcessGetPairingBarcode::Blue-tooth adapter not found in the system."));
    EXPECT_FALSE(log_.Contains("selected. iWidth"));
}

TEST_F(PairingCommand, AClientsFolderIsUsedWhereTheClientCouldWrite) {
    const fs::path shared = std::getenv("TMPDIR");
    const fs::path open = shared / "open";
    fs::remove_all(open);
    fs::create_directory(open);
    // Without a trailing separator the file lies inside the folder; an existing folder is
    // used as it is.
    EXPECT_EQ(Run({1, 0}, plat::to_win_path(open)), STATUS_SUCCESS);
    EXPECT_TRUE(log_.Contains("ProcessGetPairingBarcode:: Unable to create folder path"));
    EXPECT_EQ(Records().size(), 1u);
    EXPECT_EQ(Read(open / "PC1.BMP"), Records()[0]);
    window_.Release();
    // A new last component is made; missing parents are not.
    EXPECT_EQ(Run({1, 0}, plat::to_win_path(open / "made") + u"\\"), STATUS_SUCCESS);
    EXPECT_TRUE(fs::exists(open / "made" / "PC1.BMP"));
    window_.Release();
    EXPECT_EQ(Run({1, 0}, plat::to_win_path(open / "no" / "such")), ERROR_INVALID_ARG);
    EXPECT_FALSE(fs::exists(open / "no"));

    // A client of another user only where everyone may write.
    ::chmod(std::getenv("PLATFORM_ROOT"), 0755);
    ::chmod(shared.c_str(), 0755);
    ::chmod(open.c_str(), 0755);
    const plat::com::CallerIdentity stranger{54321, 54321, 0};
    {
        plat::com::CallScope call(stranger, 3);
        EXPECT_EQ(Run({1, 0}, plat::to_win_path(open / "theirs")), ERROR_INVALID_ARG);
        EXPECT_FALSE(fs::exists(open / "theirs"));
        fs::remove(open / "PC1.BMP");
        ::chmod(open.c_str(), 0777);
        // A link planted where the file goes is never written through.
        std::ofstream(shared / "target") << "keep";
        fs::create_symlink(shared / "target", open / "PC1.BMP");
        EXPECT_EQ(Run({1, 0}, plat::to_win_path(open)), ERROR_REQUEST_FAILED);
        EXPECT_EQ(Read(shared / "target"), "keep");
        fs::remove(open / "PC1.BMP");
        EXPECT_EQ(Run({1, 0}, plat::to_win_path(open)), STATUS_SUCCESS);
        // Written with the client's rights: the file is the client's.
        struct stat st {};
        ASSERT_EQ(::lstat((open / "PC1.BMP").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, stranger.uid);
    }
    EXPECT_TRUE(fs::is_regular_file(open / "PC1.BMP"));
    EXPECT_EQ(Records().size(), 2u);
}

// A radio name too long for the path limit is cut so that the file's whole path stays
// within it; the folder is kept whole.
TEST_F(PairingCommand, ALongRadioNameIsCutToThePathLimit) {
    radio_.reset();
    radio_.emplace(sim::devicebus::bt_radio(kRadio, std::string(200, 'R')));
    const fs::path folder = fs::path(std::getenv("TMPDIR")) / std::string(60, 'f');
    fs::remove_all(folder);
    fs::create_directory(folder);
    const std::u16string winFolder = plat::to_win_path(folder);
    ASSERT_EQ(Run({1, 0}, winFolder), STATUS_SUCCESS);
    // The folder with its separator, the name and ".BMP": MAX_PATH less the terminator.
    const std::size_t kept = MAX_PATH - 1 - 4 - (winFolder.size() + 1);
    ASSERT_LT(kept, 200u);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{std::string(kept, 'R') + ".BMP"});
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_TRUE(Read(folder / (std::string(kept, 'R') + ".BMP")) == Records()[0]);
    fs::remove_all(folder);
}

TEST(PairingFileName, TheRadioNameBecomesAPlainFileName) {
    struct Case {
        const char16_t* name;
        const char* file;
    };
    const Case cases[] = {
        {u"PC1", "PC1"},
        {u"My host (2)", "My host (2)"},
        {u"../../etc/passwd", "_.._etc_passwd"},
        {u"a\\b:c*d", "a_b_c_d"},
        {u"..", "Bluetooth"},
        {u"", "Bluetooth"},
        {u" .name. ", "name"},
        {u"caf\u00E9", "caf_"},
    };
    for (const Case& c : cases) EXPECT_EQ(PairingFileName(c.name), c.file) << c.file;
}

TEST_F(PairingCommand, SaveWritesHeaderRowsAndRecord) {
    Canvas canvas(25, 10);
    HBRUSH black = CreateSolidBrush(0);
    const RECT bottomLeft{0, 9, 1, 10};
    FillRect(canvas.dc, &bottomLeft, black);
    DeleteObject(black);
    const fs::path path = tmp_ / "small.BMP";
    std::ofstream(path) << std::string(10000, 'x');
    const SavedPairingBitmap saved =
        SaveMemDCToBitmap(canvas.dc, canvas.bitmap, path.string().c_str());
    EXPECT_TRUE(saved.written);
    EXPECT_TRUE(saved.posted);
    EXPECT_EQ(saved.size, 54 + 1000);
    const std::string file = Read(path);
    ASSERT_EQ(file.size(), 1054u);
    EXPECT_EQ(At<uint32_t>(file, 2), 1054u);
    EXPECT_EQ(At<uint32_t>(file, 10), 54u);
    // Rows of 100 bytes; the first row in the file is the bottom one.
    EXPECT_EQ(file.substr(54, 8), std::string("\0\0\0\0\xFF\xFF\xFF\0", 8));
    EXPECT_EQ(file.substr(154, 4), std::string("\xFF\xFF\xFF\0", 4));
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records()[0], file);
    // A folder that is not there: no file, the record all the same.
    const SavedPairingBitmap missing =
        SaveMemDCToBitmap(canvas.dc, canvas.bitmap, (tmp_ / "none" / "x.BMP").string().c_str());
    EXPECT_FALSE(missing.written);
    EXPECT_TRUE(missing.posted);
    EXPECT_EQ(Records().size(), 2u);
    // Nor is a file written through a link that appeared at the path.
    std::ofstream(tmp_ / "target") << "keep";
    fs::remove(tmp_ / "link.BMP");  // left by a run that stopped half-way
    fs::create_symlink(tmp_ / "target", tmp_ / "link.BMP");
    EXPECT_FALSE(
        SaveMemDCToBitmap(canvas.dc, canvas.bitmap, (tmp_ / "link.BMP").string().c_str()).written);
    EXPECT_EQ(Read(tmp_ / "target"), "keep");
    for (const char* name : {"small.BMP", "target", "link.BMP"}) fs::remove(tmp_ / name);
}

TEST_F(PairingCommand, TheRecordHoldsAtMost655986Pixels) {
    // Canvases that fit, the last one filling the record to its end.
    struct Fit {
        int width, height;
    };
    for (const Fit fit : {Fit{1639, 400}, Fit{109331, 6}}) {
        Canvas fits(fit.width, fit.height);
        const SavedPairingBitmap saved = SaveMemDCToBitmap(fits.dc, fits.bitmap, nullptr);
        EXPECT_EQ(saved.size, 54 + 4 * fit.width * fit.height) << fit.width;
        EXPECT_TRUE(saved.posted) << fit.width;
        EXPECT_FALSE(saved.written) << fit.width;
    }
    Canvas over(1640, 400);
    const SavedPairingBitmap saved = SaveMemDCToBitmap(over.dc, over.bitmap, nullptr);
    EXPECT_EQ(saved.size, 0);
    EXPECT_FALSE(saved.posted);
    ASSERT_EQ(Records().size(), 2u);
    EXPECT_EQ(Records()[0].size(), 54u + 4 * 1639 * 400);
    EXPECT_EQ(Records()[1].size(), 54u + 4 * 655986);
}

}  // namespace
}  // namespace halyardtest
