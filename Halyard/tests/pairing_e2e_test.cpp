// The pairing barcode end to end: the real Vellicor program with Halyard.so beside it, the
// computer's radio put on the bus by vxsim's Bluetooth scanner, and this process as a
// client through COM. GET_PAIRING_BARCODE writes the BMP file into the client's folder
// and the same picture arrives as the ParameterBarcode event, which zbar reads.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "session_test_support.h"

namespace {

using namespace sesstest;
namespace fs = std::filesystem;

std::string PairingRequest(const std::string& ints, const std::string& folder) {
    return "<inArgs><cmdArgs><arg-int>0</arg-int><arg-int>" + ints + "</arg-int>" +
           (folder.empty() ? "" : "<arg-string>" + folder + "</arg-string>") +
           "</cmdArgs></inArgs>";
}

class PairingEndToEnd : public SessionTest {
protected:
    void SetUp() override {
        vxtest::Spawn spawn = vxtest::program(Exe("vxsim"), {"ssi-bt"});
        spawn.pipe_in = spawn.pipe_out = spawn.pipe_err = true;
        m_sim = std::make_unique<vxtest::Child>(spawn);
        ASSERT_TRUE(m_sim->started());
        ASSERT_TRUE(m_sim->read_until("ready", kBound));
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        m_client = OpenClient();
        ASSERT_NE(m_client, nullptr);
        ASSERT_NE(Advise(m_client, m_sink.get()), 0u);
        ASSERT_EQ(Register(m_client, {32}).status, 0);  // other events
    }

    void TearDown() override {
        SessionTest::TearDown();
        if (m_sim) {
            m_sim->write("quit\n");
            EXPECT_EQ(m_sim->wait(), 0);
        }
    }

    std::unique_ptr<vxtest::Child> m_sim;
    IVellicor* m_client = nullptr;
    ComPtr<EventSink> m_sink = plat::com::make<EventSink>();
};

TEST_F(PairingEndToEnd, TheBarcodeArrivesAsFileAndEventAndDecodes) {
    const fs::path folder = fs::path(std::getenv("TMPDIR")) / "pairing";
    fs::create_directory(folder);
    const Result r = Exec(m_client, 1005, PairingRequest("1,0,1", folder.string()));
    ASSERT_EQ(r.status, 0) << r.xml;

    auto pairing = [](const Event& e) { return e.id == DISPID_PARAMETERBARCODE; };
    ASSERT_TRUE(m_sink->WaitFor(1, pairing));
    const std::vector<Event> events = m_sink->Events(DISPID_PARAMETERBARCODE);
    ASSERT_EQ(events.size(), 1u);
    const Event& e = events[0];
    EXPECT_EQ(e.type, 1);    // the pairing picture
    EXPECT_EQ(e.format, 3);  // BMP
    EXPECT_EQ(e.xml, "");
    // Size 1: 209 x 100 pixels.
    ASSERT_EQ(e.size, 54 + 4 * 209 * 100);

    // The file in the client's folder, named after the simulator's radio, holds the same.
    const fs::path file = folder / "VXHOST.BMP";
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> written{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(written, e.bytes);

    const fs::path received = folder / "received.bmp";
    std::ofstream(received, std::ios::binary)
        .write(reinterpret_cast<const char*>(e.bytes.data()),
               static_cast<std::streamsize>(e.bytes.size()));
    auto spawn = vxtest::program(ZBARIMG, {"-q", "--raw", received.string()});
    spawn.pipe_out = true;
    vxtest::Child zbar(spawn);
    ASSERT_TRUE(zbar.started());
    const std::string text = zbar.read_all();
    EXPECT_EQ(zbar.wait(), 0);
    EXPECT_EQ(text, "B0015831A2B3C\n");  // FNC3 is the reader's, not text
}

TEST_F(PairingEndToEnd, AProtocolOutsideTheListIsRefusedWithoutAnEvent) {
    const Result r = Exec(m_client, 1005, PairingRequest("16,1", ""));
    EXPECT_EQ(r.status, 107) << r.xml;
    const Result ok = Exec(m_client, 1005, PairingRequest("12,2", ""));
    EXPECT_EQ(ok.status, 0) << ok.xml;
    auto pairing = [](const Event& e) { return e.id == DISPID_PARAMETERBARCODE; };
    ASSERT_TRUE(m_sink->WaitFor(1, pairing));
    EXPECT_EQ(m_sink->Events(DISPID_PARAMETERBARCODE).size(), 1u);
}

}  // namespace
