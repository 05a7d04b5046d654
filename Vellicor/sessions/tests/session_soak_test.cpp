// The soak: the real Vellicor with Quenby.so beside it and three vxsim scanners (two
// hand-held ones and a cradle with a cordless scanner). Each round, clients in other
// processes connect, listen, claim and are killed while barcodes flow, and the cradle is
// unplugged and plugged back. The clients that live through it (this process's and a
// vxclient listening from the start) get every barcode, in order; the dead clients'
// claims go with them; at the end the service still answers, and once it has ended the
// MERAK test plug-in beside it (a probe here, with one scanner of its own) finds as many
// live GlobalAlloc blocks as at its start.
//
// VX_SOAK_ROUNDS sets the number of rounds (default 5); VX_SOAK_SECONDS, when set, runs
// rounds until that many seconds have passed (scripts/soak.sh).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "scanner_session.h"

namespace {

using namespace sesstest;
using vxtest::Child;

constexpr int kClaim = 1500;
constexpr int kRelease = 1501;
constexpr int kPerRound = 6;  // labels per scanner per round

const std::string kClaimed = "SOAKA";  // claimed by the dying clients, never scanned
const std::string kHandheld = "SOAKD";
const std::string kCradle = "SOAKC";
const std::string kCordless = "SOAKC-C0";

// A client that connects, listens to every group, claims the scanner VX_SOAK_CLAIM,
// says "claimed <status>" and waits to be killed.
VX_CHILD_ROLE(SoakDyingClient) {
    const char* scanner = std::getenv("VX_SOAK_CLAIM");
    ASSERT_NE(scanner, nullptr);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    RegisterVellicorInterfaces();
    ComPtr<IVellicor> client;
    ASSERT_EQ(CoCreateInstance(CLSID_Vellicor, nullptr, CLSCTX_LOCAL_SERVER, IID_IVellicor,
                               client.put_void()),
              S_OK);
    ASSERT_EQ(Open(client.get()).status, 0);
    auto sink = plat::com::make<EventSink>();
    ASSERT_NE(Advise(client.get(), sink.get()), 0u);
    ASSERT_EQ(Register(client.get(), {1, 2, 4, 8, 16, 32}).status, 0);
    std::printf("claimed %ld\n",
                static_cast<long>(Exec(client.get(), kClaim, Request(std::atoi(scanner))).status));
    std::fflush(stdout);
    char c;
    while (std::fread(&c, 1, 1, stdin) == 1) {
    }
}

class SessionSoak : public ScannerSession {
protected:
    std::vector<std::vector<std::string>> Devices() const override {
        return {{"ibm-handheld", "--serial", kClaimed},
                {"ibm-handheld", "--serial", kHandheld},
                {"ibm-cradle", "--serial", kCradle, "--cordless", "1"}};
    }
    std::vector<std::string> Plugins() const override {
        return {Exe("Quenby.so"), SOAK_PROBE_PLUGIN};
    }

    std::unique_ptr<Child> Start(vxtest::Spawn spawn) {
        spawn.pipe_in = spawn.pipe_out = spawn.pipe_err = true;
        auto child = std::make_unique<Child>(spawn);
        EXPECT_TRUE(child->started());
        return child;
    }
    std::unique_ptr<Child> Listener() {
        auto listener = Start(vxtest::program(Exe("vxclient"), {"listen"}));
        EXPECT_TRUE(listener->read_until("listening", kBound));
        return listener;
    }

    // The labels of one scanner's barcode events of this process's client, in order.
    std::vector<std::string> Labels(const std::string& serial, std::size_t count) {
        std::vector<std::string> labels;
        for (const Event& e : BarcodesOf(serial, count))
            labels.push_back(Element(e.xml, "datalabel"));
        return labels;
    }
    bool PnpOf(const std::string& serial, std::size_t count) {
        return m_sink->WaitFor(count, [&](const Event& e) {
            return e.id == DISPID_PNPEVENT &&
                   e.xml.find("<serialnumber>" + serial + "</serialnumber>") != std::string::npos;
        });
    }

    // One round; the labels sent to each scanner are added to sent.
    void Round(int round, std::map<std::string, std::vector<std::string>>* sent) {
        m_sink->Clear();
        auto dying = Start(
            vxtest::child("SoakDyingClient", {"VX_SOAK_CLAIM=" + std::to_string(Id(kClaimed))}));
        auto listening = Listener();
        // The claim of the last round's dead client went with it.
        ASSERT_TRUE(dying->read_until("claimed 0", kBound)) << "round " << round;

        std::map<std::string, std::vector<std::string>> labels;
        for (int i = 0; i < kPerRound; ++i) {
            const std::string tag = "R" + std::to_string(round) + "-" + std::to_string(i);
            labels[kHandheld].push_back(HexLabel("D" + tag));
            labels[kCordless].push_back(HexLabel("C" + tag));
            ASSERT_TRUE(Sim(1).write("scan 3 D" + tag + "\n"));
            ASSERT_TRUE(Sim(2).write("cordless-scan 0 3 C" + tag + "\n"));
            // Both die while barcodes flow.
            if (i == kPerRound / 2) {
                dying->kill();
                listening->kill();
            }
        }
        for (const std::string& serial : {kHandheld, kCordless}) {
            EXPECT_EQ(Labels(serial, kPerRound), labels[serial]) << serial << " round " << round;
            auto& all = (*sent)[serial];
            all.insert(all.end(), labels[serial].begin(), labels[serial].end());
        }
        // The survivor's output is read as it comes, so that it never blocks on it.
        for (const std::string& serial : {kHandheld, kCordless})
            ASSERT_TRUE(m_survivor->read_until(labels[serial].back() + "</datalabel>", kBound));

        ASSERT_TRUE(Sim(2).write("unplug\n"));
        ASSERT_TRUE(PnpOf(kCradle, 1)) << "round " << round;
        ASSERT_TRUE(Sim(2).write("plug\n"));
        // The cradle's attach names its cordless scanner too.
        ASSERT_TRUE(PnpOf(kCradle, 2)) << "round " << round;
        ASSERT_NO_FATAL_FAILURE(ReadList());
        ASSERT_GT(Id(kCordless), 0) << m_listed;
    }

    std::unique_ptr<Child> m_survivor;
};

// The barcode events of vxclient's output, each scanner's labels in order.
std::map<std::string, std::vector<std::string>> BarcodeLines(const std::string& output) {
    std::map<std::string, std::vector<std::string>> labels;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("BarcodeEvent ", 0) == 0)
            labels[Element(line, "serialnumber")].push_back(Element(line, "datalabel"));
    return labels;
}

TEST_F(SessionSoak, ClientsDieAndScannersComeAndGoWhileBarcodesFlow) {
    ASSERT_GT(Id(kClaimed), 0) << m_listed;
    ASSERT_GT(Id(kCordless), 0) << m_listed;
    m_survivor = Listener();

    int rounds = 5;
    if (const char* r = std::getenv("VX_SOAK_ROUNDS")) rounds = std::atoi(r);
    const char* seconds = std::getenv("VX_SOAK_SECONDS");
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::seconds(seconds != nullptr ? std::atol(seconds) : 0);
    std::map<std::string, std::vector<std::string>> sent;
    int done = 0;
    while (seconds != nullptr ? std::chrono::steady_clock::now() < until : done < rounds) {
        ASSERT_NO_FATAL_FAILURE(Round(done, &sent));
        ++done;
    }
    std::printf("soak: %d rounds, %zu barcodes per surviving client\n", done,
                sent[kHandheld].size() + sent[kCordless].size());

    // The service still answers: the list, and a claim no dead client holds any more.
    ASSERT_NO_FATAL_FAILURE(ReadList());
    EXPECT_GT(Id(kClaimed), 0);
    EXPECT_GT(Id(kHandheld), 0);
    EXPECT_GT(Id(kCordless), 0);
    EXPECT_EQ(Exec(m_client, kClaim, Request(Id(kClaimed))).status, 0);
    EXPECT_EQ(Exec(m_client, kRelease, Request(Id(kClaimed))).status, 0);

    // The listener from the start got every barcode in order.
    m_survivor->close_in();
    m_survivor->kill();
    const auto got = BarcodeLines(m_survivor->read_all());
    EXPECT_EQ(got.at(kHandheld), sent[kHandheld]);
    EXPECT_EQ(got.at(kCordless), sent[kCordless]);
    EndService();
    std::ifstream report(plat::machine_root() / "session_plugin_MERAK.blocks");
    std::size_t atInit = 0, atExit = 1;
    ASSERT_TRUE(report >> atInit >> atExit);
    EXPECT_EQ(atExit, atInit);
}

}  // namespace
