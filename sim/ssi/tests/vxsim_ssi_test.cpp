// vxsim ssi-bt and ssi-serial as programs, driven from their standard input while this
// process plays the host through the platform's calls.
#include <chrono>

#include "devices/btbus.h"
#include "platform/text.h"
#include "ssi_link_support.h"
#include "support/child_process.h"

namespace {

using namespace ssitest;
using namespace std::chrono_literals;
using vxtest::Child;
using vxtest::program;
using vxtest::run;

// Without VX_BIN_DIR the program is looked for in the working directory.
std::string Vxsim() {
    const char* bin = std::getenv("VX_BIN_DIR");
    return std::string(bin != nullptr ? bin : ".") + "/vxsim";
}

// Pipes all three standard streams, because the tests type commands into the running program and
// wait for the words it prints. OptionsAreChecked needs no such dialogue and uses a plain run.
vxtest::Spawn Interactive(std::vector<std::string> args) {
    vxtest::Spawn spawn = program(Vxsim(), std::move(args));
    spawn.pipe_in = spawn.pipe_out = spawn.pipe_err = true;
    return spawn;
}

class VxsimSsi : public testing::Test {
protected:
    // Winsock counts its startups, so each test's WSAStartup is paired with one WSACleanup in
    // TearDown.
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};

// Exit code 2 stands for a refused command line: a serial scanner with no port, ports just outside
// 1 to 255, an address of three bytes, and a port given to the Bluetooth kind.
TEST_F(VxsimSsi, OptionsAreChecked) {
    EXPECT_EQ(run(program(Vxsim(), {"ssi-serial"})).code, 2);
    EXPECT_EQ(run(program(Vxsim(), {"ssi-serial", "--port", "0"})).code, 2);
    EXPECT_EQ(run(program(Vxsim(), {"ssi-serial", "--port", "256"})).code, 2);
    EXPECT_EQ(run(program(Vxsim(), {"ssi-bt", "--address", "00:11:22"})).code, 2);
    EXPECT_EQ(run(program(Vxsim(), {"ssi-bt", "--port", "3"})).code, 2);
    const auto help = run(program(Vxsim(), {"--help"}));
    EXPECT_NE(help.out.find("ssi-bt"), std::string::npos);
    EXPECT_NE(help.out.find("command: radio off|on"), std::string::npos);
    EXPECT_NE(help.out.find("ssi-serial"), std::string::npos);
}

TEST_F(VxsimSsi, ABluetoothScannerConnectsScansAndFollowsItsCommands) {
    // The pairing is the machine root's: one an earlier run made would spare this run's.
    BLUETOOTH_ADDRESS paired{};
    paired.ullLong = 0x001122334455ull;
    // The result is not checked: having no pairing to remove is the usual case and suits the test
    // as well.
    BluetoothRemoveDevice(&paired);
    Host host;
    Child sim(Interactive({"ssi-bt", "--address", "00:11:22:33:44:55", "--serial", "BT0001"}));
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(sim.read_until("ready", 20s));
    // The radio came with the scanner; the host listens on it.
    host.start();
    SOCKADDR_BTH peer{};
    SOCKET c = host.accept_one(&peer);
    ASSERT_NE(c, INVALID_SOCKET) << WSAGetLastError();
    EXPECT_EQ(plat::btbus::address_text(peer.btAddr), "001122334455");
    // A pairing left from an earlier run would upset this count, hence the removal above.
    EXPECT_EQ(host.requests.load(), 1);
    ASSERT_TRUE(sim.read_until("connected", 20s));

    HANDLE h = reinterpret_cast<HANDLE>(c);
    ASSERT_TRUE(sim.write("scan 3 ABC\n"));
    EXPECT_EQ(read_packet(h), decode_abc());

    ASSERT_TRUE(sim.write("unplug\n"));
    // An empty packet is how the end of the link shows here. The host then closes its own end
    // before it accepts the next connection.
    EXPECT_TRUE(read_packet(h).empty());
    closesocket(c);
    ASSERT_TRUE(sim.write("plug\n"));
    c = host.accept_one(&peer);
    ASSERT_NE(c, INVALID_SOCKET);
    // The unary plus passes a copy: SOCKADDR_BTH is packed, and EXPECT_EQ takes its arguments by
    // reference, which GCC does not bind to a packed field.
    EXPECT_EQ(+peer.btAddr, 0x001122334455ull);

    ASSERT_TRUE(sim.write("radio off\n"));
    EXPECT_TRUE(read_packet(reinterpret_cast<HANDLE>(c)).empty());
    closesocket(c);
    // The dropped link alone does not tell that the radio is gone, so the program's own word is
    // awaited before the search for radios.
    ASSERT_TRUE(sim.read_until("radio off", 20s));
    BLUETOOTH_FIND_RADIO_PARAMS params{sizeof params};
    HANDLE radio = nullptr;
    EXPECT_EQ(BluetoothFindFirstRadio(&params, &radio), nullptr);
    ASSERT_TRUE(sim.write("radio on\n"));
    c = host.accept_one(&peer);
    ASSERT_NE(c, INVALID_SOCKET);
    closesocket(c);

    ASSERT_TRUE(sim.write("quit\n"));
    EXPECT_EQ(sim.wait(), 0);
}

TEST_F(VxsimSsi, ASerialScannerAnswersOnItsPort) {
    Child sim(Interactive({"ssi-serial", "--port", "7"}));
    ASSERT_TRUE(sim.read_until("ready", 20s));
    HANDLE h = CreateFileA("COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(sim.read_until("opened by the host", 20s));
    ASSERT_TRUE(write_all(h, kInitRequest));
    Bytes reply = read_packet(h);
    // Fatal on purpose: reply[1] would read past the end of an empty reply.
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(reply[1], 0x91);
    ASSERT_TRUE(sim.write("scan 3 ABC\n"));
    EXPECT_EQ(read_packet(h), decode_abc());
    ASSERT_TRUE(sim.write("unplug\n"));
    EXPECT_TRUE(read_packet(h).empty());
    CloseHandle(h);
    ASSERT_TRUE(sim.write("quit\n"));
    EXPECT_EQ(sim.wait(), 0);
}

}  // namespace
