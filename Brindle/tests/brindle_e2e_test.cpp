// The whole path: the real Vellicor program with Brindle.so beside it, a MERAK imager
// played by vxsim merak in its own process, and two clients of this process through COM.
// Barcodes, an image with its format, video frames to both clients that take video, an
// ISO/IEC 15434 record as BinaryDataEvent, a firmware update with its progress, the
// scanner unplugged while it streams video, and bursts of frames, images and records
// while one client is slow.
#include <cctype>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "merak/reports.h"
#include "notification.h"
#include "session_test_support.h"

namespace {

using namespace sesstest;
using vxtest::Child;

constexpr const char* kSerial = "MRK-E2E-0001";
constexpr std::size_t kImageBytes = 48 * 1024;  // vxsim merak's image size
constexpr std::size_t kFrameBytes = 320 * 240 / 8;

struct Listener {
    IVellicor* client = nullptr;
    ComPtr<EventSink> sink = plat::com::make<EventSink>();
};

class BrindleEndToEnd : public SessionTest {
protected:
    void SetUp() override {
        vxtest::Spawn spawn =
            vxtest::program(Exe("vxsim"), {"merak", "--serial", kSerial, "--model", "MV4000-SR",
                                           "--fps", "30", "--video-size", "320x240"});
        spawn.pipe_in = spawn.pipe_out = spawn.pipe_err = true;
        m_sim = std::make_unique<Child>(spawn);
        ASSERT_TRUE(m_sim->started());
        ASSERT_TRUE(m_sim->read_until("ready", kBound));
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        for (Listener* l : {&m_one, &m_two}) {
            l->client = OpenClient();
            ASSERT_NE(l->client, nullptr);
            ASSERT_NE(Advise(l->client, l->sink.get()), 0u);
            ASSERT_EQ(Register(l->client, {1, 2, 4, 8, 16, 32}).status, 0);
        }
        const Scanners listed = GetScanners(m_one.client);
        ASSERT_EQ(listed.count, 1) << listed.xml;
        m_listed = listed.xml;
        m_id = std::stoi(Element(m_listed, "scannerID"));
    }
    void TearDown() override {
        SessionTest::TearDown();
        if (m_sim) {
            m_sim->write("quit\n");
            EXPECT_EQ(m_sim->wait(), 0);
        }
    }
    static auto Is(DISPID id) {
        return [id](const Event& e) { return e.id == id; };
    }
    void BothGet(DISPID id, std::size_t count = 1) {
        for (Listener* l : {&m_one, &m_two}) ASSERT_TRUE(l->sink->WaitFor(count, Is(id))) << id;
    }

    std::unique_ptr<Child> m_sim;
    Listener m_one, m_two;
    std::string m_listed;
    int m_id = -1;
};

TEST_F(BrindleEndToEnd, ListedBarcodesImagesAndIsoRecords) {
    EXPECT_NE(m_listed.find("type=\"MERAK\""), std::string::npos) << m_listed;
    EXPECT_EQ(Element(m_listed, "serialnumber"), kSerial) << m_listed;
    EXPECT_EQ(Element(m_listed, "modelnumber"), "MV4000-SR") << m_listed;

    ASSERT_TRUE(m_sim->write("scan 3 e2e barcode\n"));
    ASSERT_NO_FATAL_FAILURE(BothGet(DISPID_BARCODEEVENT));
    const Event barcode = m_one.sink->Events(DISPID_BARCODEEVENT)[0];
    EXPECT_NE(barcode.xml.find(kSerial), std::string::npos) << barcode.xml;

    ASSERT_TRUE(m_sim->write("image jpeg\n"));
    ASSERT_NO_FATAL_FAILURE(BothGet(DISPID_IMAGEEVENT));
    for (Listener* l : {&m_one, &m_two}) {
        const Event image = l->sink->Events(DISPID_IMAGEEVENT)[0];
        EXPECT_EQ(image.format, 1);  // JPEG
        ASSERT_GT(image.size, 4);
        EXPECT_EQ(image.bytes[0], 0xFF);
        EXPECT_EQ(image.bytes[1], 0xD8);
    }

    ASSERT_TRUE(m_sim->write("iso15434 [)>06PART1\n"));
    ASSERT_NO_FATAL_FAILURE(BothGet(DISPID_BINARYDATAEVENT));
    const Event iso = m_two.sink->Events(DISPID_BINARYDATAEVENT)[0];
    EXPECT_EQ(iso.format, 0xB5);
    EXPECT_EQ(std::string(iso.bytes.begin(), iso.bytes.end()), "[)>06PART1");
}

// Parameters set through the service reach the scanner and read back: the numbers and the
// items travel in the fields the service fills for these opcodes.
TEST_F(BrindleEndToEnd, ParametersSetAndReadBack) {
    struct Case {
        LONG setOpcode;
        int number;
        int value;
    };
    for (const Case c : {Case{2016, 5, 1}, Case{2016, 7, 300}, Case{2017, 5, 42}}) {
        SCOPED_TRACE(c.setOpcode);
        const std::string item = "<attribute><id>" + std::to_string(c.number) +
                                 "</id><datatype>W</datatype><value>" + std::to_string(c.value) +
                                 "</value></attribute>";
        const Result set =
            Exec(m_one.client, c.setOpcode,
                 Request(m_id, "<arg-xml><attrib_list>" + item + "</attrib_list></arg-xml>"));
        ASSERT_EQ(set.status, 0) << set.xml;
        const Result get = Exec(m_one.client, 2007,
                                Request(m_id, "<arg-xml><attrib_list>" + std::to_string(c.number) +
                                                  ",3</attrib_list></arg-xml>"));
        ASSERT_EQ(get.status, 0) << get.xml;
        const std::string expected = "<param_list><parameter><param_id>" +
                                     std::to_string(c.number) + "</param_id><param_value>" +
                                     std::to_string(c.value) +
                                     "</param_value></parameter><parameter><param_id>3</"
                                     "param_id><param_value>7</param_value></parameter></"
                                     "param_list>";
        std::string compact = get.xml;
        std::erase_if(compact,
                      [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); });
        EXPECT_NE(compact.find(expected), std::string::npos) << get.xml;
    }
}

// The parameter items of one request, as a set's attribute list.
std::string ParameterItems(const std::vector<std::pair<int, std::string>>& items,
                           const char* type = "W") {
    std::string list;
    for (const auto& [number, value] : items)
        list += "<attribute><id>" + std::to_string(number) + "</id><datatype>" + type +
                "</datatype><value>" + value + "</value></attribute>";
    return "<arg-xml><attrib_list>" + list + "</attrib_list></arg-xml>";
}

// The number/value pairs of a parameter read's reply.
std::vector<std::pair<int, int>> ParameterPairs(const std::string& xml) {
    const std::vector<std::string> ids = Elements(xml, "param_id");
    const std::vector<std::string> values = Elements(xml, "param_value");
    std::vector<std::pair<int, int>> pairs;
    for (std::size_t i = 0; i < ids.size() && i < values.size(); ++i)
        pairs.emplace_back(std::stoi(ids[i]), std::stoi(values[i]));
    return pairs;
}

// Several items of one set each reach their parameter; a read of up to 14 numbers answers
// every one of them; a value that is no 16-bit number refuses the set and changes nothing.
TEST_F(BrindleEndToEnd, ParameterSetsAndReadsAreWholeOrRefused) {
    std::vector<std::pair<int, std::string>> items;
    std::vector<std::pair<int, int>> expected;
    std::string numbers;
    for (int p = 1; p <= 14; ++p) {
        if (p <= 7) items.emplace_back(100 + p, std::to_string(1000 + 11 * p));
        expected.emplace_back(100 + p, p <= 7 ? 1000 + 11 * p : 0);
        numbers += (p > 1 ? "," : "") + std::to_string(100 + p);
    }
    const Result set = Exec(m_one.client, 2016, Request(m_id, ParameterItems(items)));
    ASSERT_EQ(set.status, 0) << set.xml;
    for (const std::size_t asked :
         {std::size_t{2}, std::size_t{7}, std::size_t{8}, std::size_t{14}}) {
        SCOPED_TRACE(asked);
        std::string list;
        for (std::size_t i = 0; i < asked; ++i)
            list += (i > 0 ? "," : "") + std::to_string(expected[i].first);
        const Result get =
            Exec(m_one.client, 2007,
                 Request(m_id, "<arg-xml><attrib_list>" + list + "</attrib_list></arg-xml>"));
        ASSERT_EQ(get.status, 0) << get.xml;
        const std::vector<std::pair<int, int>> answered(expected.begin(), expected.begin() + asked);
        EXPECT_EQ(ParameterPairs(get.xml), answered) << get.xml;
    }

    struct Bad {
        const char* what;
        std::string request;
    };
    const Bad bad[] = {
        {"a text", ParameterItems({{101, "abc"}}, "S")},
        {"beyond 16 bits", ParameterItems({{101, "70000"}}, "D")},
        {"the second item a text", ParameterItems({{102, "5"}, {101, "abc"}}, "S")},
        {"a fraction", ParameterItems({{101, "1.5"}})},
        {"a fraction as text", ParameterItems({{101, "1.5"}}, "S")},
        {"a space before", ParameterItems({{101, " 12"}})},
        {"a space after", ParameterItems({{101, "12 "}}, "S")},
        {"one beyond 16 bits", ParameterItems({{101, "65536"}}, "D")},
        {"one below 16 bits", ParameterItems({{101, "-32769"}}, "I")},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        const Result refused = Exec(m_one.client, 2016, Request(m_id, b.request));
        EXPECT_NE(refused.status, 0) << refused.xml;
        const Result get =
            Exec(m_one.client, 2007,
                 Request(m_id, "<arg-xml><attrib_list>101,102</attrib_list></arg-xml>"));
        ASSERT_EQ(get.status, 0) << get.xml;
        EXPECT_EQ(ParameterPairs(get.xml),
                  (std::vector<std::pair<int, int>>{expected[0], expected[1]}))
            << get.xml;
    }
    // Both ends of the 16 bits are taken (a read gives the words signed).
    const Result ends = Exec(m_one.client, 2016,
                             Request(m_id, ParameterItems({{101, "65535"}, {102, "-32768"}}, "S")));
    ASSERT_EQ(ends.status, 0) << ends.xml;
    const Result get = Exec(m_one.client, 2007,
                            Request(m_id, "<arg-xml><attrib_list>101,102</attrib_list></arg-xml>"));
    ASSERT_EQ(get.status, 0) << get.xml;
    EXPECT_EQ(ParameterPairs(get.xml), (std::vector<std::pair<int, int>>{{101, -1}, {102, -32768}}))
        << get.xml;
}

TEST_F(BrindleEndToEnd, VideoFramesReachBothClientsThatTakeVideo) {
    ASSERT_TRUE(m_sim->write("video on\n"));
    ASSERT_NO_FATAL_FAILURE(BothGet(DISPID_VIDEOEVENT, 3));
    ASSERT_TRUE(m_sim->write("video off\n"));
    for (Listener* l : {&m_one, &m_two}) {
        const auto frames = l->sink->Events(DISPID_VIDEOEVENT);
        ASSERT_GE(frames.size(), 3u);
        for (const Event& f : frames) {
            ASSERT_GT(f.size, 4);
            EXPECT_EQ(static_cast<std::size_t>(f.size), f.bytes.size());
            EXPECT_EQ(f.bytes[0], 0xFF);
            EXPECT_EQ(f.bytes[1], 0xD8);
            EXPECT_EQ(f.bytes[f.bytes.size() - 2], 0xFF);  // a whole JPEG frame
            EXPECT_EQ(f.bytes.back(), 0xD9);
        }
    }
}

// A client whose sink takes its time falls behind on its own event ring while the scanner
// sends bursts of video frames, images and ISO/IEC 15434 records, so it is fired each long
// after the plug-in has gone on to the next ones. Every frame,
// image and record either client gets is the one the scanner sent, byte for byte, in the
// order sent; no image or record is lost.
TEST_F(BrindleEndToEnd, BurstsWhileAClientIsSlowArriveAsSent) {
    constexpr std::size_t kBurst = 20;
    m_one.sink->SlowBy(std::chrono::milliseconds(60));

    // Frames: the scanner streams while the slow client gets its first kBurst.
    ASSERT_TRUE(m_sim->write("video on\n"));
    ASSERT_NO_FATAL_FAILURE(BothGet(DISPID_VIDEOEVENT, kBurst));
    ASSERT_TRUE(m_sim->write("video off\n"));
    // Frames the scanner dropped because the plug-in did not read them in time.
    ASSERT_TRUE(m_sim->read_until(" dropped\n", kBound));
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(m_sim->seen(), counts,
                                  std::regex("video off; ([0-9]+) frames sent, ([0-9]+) dropped")))
        << m_sim->seen();
    const int64_t dropped = std::stoll(counts[2].str());
    // The scanner numbers its frames from 0; a frame's first bytes tell its number.
    std::map<std::vector<uint8_t>, uint32_t> numbers;
    for (uint32_t n = 0; n < 4096; ++n) {
        const auto head = sim::merak::SyntheticImage(sim::merak::ImageKind::Jpeg, 64, n);
        numbers.emplace(std::vector<uint8_t>(head.begin() + 20, head.begin() + 36), n);
    }
    for (Listener* l : {&m_one, &m_two}) {
        SCOPED_TRACE(l == &m_one ? "slow client" : "other client");
        const auto frames = l->sink->Events(DISPID_VIDEOEVENT);
        ASSERT_GE(frames.size(), kBurst);
        // Frames that reach the service before the scanner's video-mode notification has
        // made these clients its video clients go to no one: counting starts at the first.
        int64_t last = -1;
        int64_t missing = 0;  // frames sent between these, never received
        std::string gaps;
        for (std::size_t i = 0; i < kBurst; ++i) {
            const Event& f = frames[i];
            ASSERT_EQ(f.bytes.size(), kFrameBytes) << "frame " << i;
            const auto found =
                numbers.find(std::vector<uint8_t>(f.bytes.begin() + 20, f.bytes.begin() + 36));
            ASSERT_NE(found, numbers.end()) << "frame " << i << " is none the scanner sent";
            const auto number = static_cast<int64_t>(found->second);
            EXPECT_GT(number, last) << "frame " << i;
            if (i > 0 && number != last + 1) {
                missing += number - last - 1;
                gaps += " " + std::to_string(last + 1) + "-" + std::to_string(number - 1);
            }
            last = number;
            EXPECT_EQ(f.bytes, sim::merak::SyntheticImage(sim::merak::ImageKind::Jpeg, kFrameBytes,
                                                          found->second))
                << "frame " << i;
        }
        EXPECT_LE(missing, dropped) << "frames never received:" << gaps;
    }

    // Images and records, each image preceded by its transfer status.
    for (std::size_t i = 1; i <= kBurst; ++i) {
        ASSERT_TRUE(m_sim->write("image jpeg\n"));
        ASSERT_TRUE(m_sim->write("iso15434 [)>06RECORD" + std::to_string(i) + "\n"));
    }
    auto image = [](const Event& e) { return e.id == DISPID_IMAGEEVENT && e.type == 1; };
    for (Listener* l : {&m_one, &m_two}) {
        SCOPED_TRACE(l == &m_one ? "slow client" : "other client");
        ASSERT_TRUE(l->sink->WaitFor(kBurst, image))
            << l->sink->Events(DISPID_IMAGEEVENT).size() << " image events";
        ASSERT_TRUE(l->sink->WaitFor(kBurst, Is(DISPID_BINARYDATAEVENT)))
            << l->sink->Events(DISPID_BINARYDATAEVENT).size() << " records";
        std::vector<Event> images;
        for (const Event& e : l->sink->Events(DISPID_IMAGEEVENT))
            if (image(e)) images.push_back(e);
        ASSERT_EQ(images.size(), kBurst);
        for (std::size_t i = 0; i < kBurst; ++i) {
            EXPECT_EQ(images[i].format, 1) << "image " << i;
            // The scanner numbers its images from 1.
            EXPECT_TRUE(images[i].bytes == sim::merak::SyntheticImage(sim::merak::ImageKind::Jpeg,
                                                                      kImageBytes,
                                                                      static_cast<uint32_t>(i + 1)))
                << "image " << i << " is not the one sent (" << images[i].bytes.size() << " bytes)";
        }
        const auto records = l->sink->Events(DISPID_BINARYDATAEVENT);
        ASSERT_EQ(records.size(), kBurst);
        for (std::size_t i = 0; i < kBurst; ++i)
            EXPECT_EQ(std::string(records[i].bytes.begin(), records[i].bytes.end()),
                      "[)>06RECORD" + std::to_string(i + 1));
    }
}

TEST_F(BrindleEndToEnd, FirmwareUpdateWithProgress) {
    const std::string dat = (plat::machine_path("e2e-fw") / "fw.dat").string();
    ASSERT_EQ(vxtest::run(vxtest::program(Exe("vxsim"), {"make-dat", dat, "40"})).code, 0);
    const Result r =
        Exec(m_one.client, 5016, Request(m_id, "<arg-string>" + dat + "</arg-string>"));
    ASSERT_EQ(r.status, 0) << r.xml;
    auto ended = [](const Event& e) {
        return e.id == DISPID_SCANRMDEVENT &&
               (e.type == SCANNER_UF_SESS_END || e.type == SCANNER_UF_DL_ERROR);
    };
    ASSERT_TRUE(m_one.sink->WaitFor(1, ended));
    std::vector<LONG> types;
    for (const Event& e : m_one.sink->Events(DISPID_SCANRMDEVENT)) types.push_back(e.type);
    ASSERT_GE(types.size(), 5u);
    EXPECT_EQ(types[0], SCANNER_UF_SESS_START);
    EXPECT_EQ(types[1], SCANNER_UF_DL_START);
    for (std::size_t i = 2; i + 2 < types.size(); ++i) EXPECT_EQ(types[i], SCANNER_UF_DL_PROGRESS);
    EXPECT_EQ(types[types.size() - 2], SCANNER_UF_DL_END);
    EXPECT_EQ(types.back(), SCANNER_UF_SESS_END);
}

TEST_F(BrindleEndToEnd, UnplugDuringVideo) {
    ASSERT_TRUE(m_sim->write("video on\n"));
    ASSERT_NO_FATAL_FAILURE(BothGet(DISPID_VIDEOEVENT));
    ASSERT_TRUE(m_sim->write("unplug\n"));
    auto detach = [](const Event& e) { return e.id == DISPID_PNPEVENT && e.type == 1; };
    for (Listener* l : {&m_one, &m_two}) EXPECT_TRUE(l->sink->WaitFor(1, detach));
    EXPECT_EQ(GetScanners(m_one.client).count, 0);
    // The service lives on and takes the scanner back.
    ASSERT_TRUE(m_sim->write("video off\n"));
    ASSERT_TRUE(m_sim->write("plug\n"));
    auto attach = [](const Event& e) { return e.id == DISPID_PNPEVENT && e.type == 0; };
    EXPECT_TRUE(m_one.sink->WaitFor(1, attach));
    m_one.sink->Clear();
    ASSERT_TRUE(m_sim->write("scan 3 after the unplug\n"));
    EXPECT_TRUE(m_one.sink->WaitFor(1, Is(DISPID_BARCODEEVENT)));
}

}  // namespace
