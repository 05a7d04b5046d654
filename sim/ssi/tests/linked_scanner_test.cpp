// The SSI scanners of vxsim's ssi-bt and ssi-serial kinds, driven as a host drives them:
// through the platform's Bluetooth, socket and serial-port calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <regex>
#include <string>

#include "platform/bluetooth.h"
#include "platform/comm.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/setupapi.h"
#include "platform/text.h"
#include "platform/ws2bth.h"
#include "ssi_link_support.h"
#include "ssisim/LinkedScanner.h"

namespace {

using namespace ssitest;

class LinkedScanner : public testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        for (auto& d : plat::btbus::paired_devices()) plat::btbus::remove_pairing(d.address);
    }
    void TearDown() override { WSACleanup(); }
};

// The host's next connection, within kLong; INVALID_SOCKET (and the listener closed, which
// ends the accept) when none came.
SOCKET accept_within(Host& host, SOCKADDR_BTH* peer) {
    auto accepted = std::async(std::launch::async, [&] { return host.accept_one(peer); });
    if (accepted.wait_for(std::chrono::milliseconds(kLong)) == std::future_status::ready)
        return accepted.get();
    closesocket(host.listener);
    host.listener = INVALID_SOCKET;
    const SOCKET late = accepted.get();
    if (late != INVALID_SOCKET) closesocket(late);
    return INVALID_SOCKET;
}

std::string property(HDEVINFO set, SP_DEVINFO_DATA* d, const DEVPROPKEY& key) {
    WCHAR buf[256] = {};
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(set, d, &key, &type, reinterpret_cast<BYTE*>(buf), sizeof buf,
                                   nullptr, 0))
        return {};
    return plat::to_utf8(std::u16string(buf));
}

TEST_F(LinkedScanner, ABluetoothScannerPairsConnectsScansAndReconnects) {
    ssisim::BtScannerOptions options;
    auto radio_first = std::make_unique<sim::devicebus::Device>(
        sim::devicebus::bt_radio(0x0015831A2B3Cull, "VXHOST"));
    Host host;
    host.start();
    ssisim::BtScanner scanner(options);

    SOCKADDR_BTH peer{};
    SOCKET c = accept_within(host, &peer);
    ASSERT_NE(c, INVALID_SOCKET) << WSAGetLastError();
    EXPECT_EQ(plat::btbus::address_text(peer.btAddr), "001122AABBCC");
    EXPECT_EQ(host.requests.load(), 1);
    EXPECT_TRUE(plat::btbus::is_paired(options.address));
    ASSERT_TRUE(scanner.WaitConnected(kLong));

    // The paired scanner's COM port, as the Ports class shows it.
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
    EXPECT_EQ(property(set, &d, DEVPKEY_Device_BusReportedDeviceDesc), "SSI Scanner Serial");
    // The port is the first one no device entry holds: a port an earlier scanner had is
    // kept by its entry, no longer present, after that scanner went.
    const std::string friendly = property(set, &d, DEVPKEY_Device_FriendlyName);
    EXPECT_TRUE(std::regex_match(
        friendly, std::regex(R"(Standard Serial over Bluetooth link \(COM[0-9]+\))")))
        << friendly;
    SetupDiDestroyDeviceInfoList(set);

    const HANDLE h = reinterpret_cast<HANDLE>(c);
    ASSERT_TRUE(write_all(h, kInitRequest));
    Bytes reply = read_packet(h);
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(reply[1], 0x91);
    std::string error;
    ASSERT_TRUE(scanner.Scan(3, Bytes{'A', 'B', 'C'}, &error)) << error;
    EXPECT_EQ(read_packet(h), decode_abc());

    // unplug: the connection ends; plug: the paired scanner comes back without pairing.
    scanner.Unplug();
    EXPECT_TRUE(read_packet(h).empty());
    closesocket(c);
    EXPECT_FALSE(scanner.Scan(3, Bytes{'A'}, &error));
    scanner.Plug();
    c = accept_within(host, &peer);
    ASSERT_NE(c, INVALID_SOCKET);
    EXPECT_EQ(host.requests.load(), 1);

    // Closed by the host: the scanner notices and connects again by itself.
    closesocket(c);
    c = accept_within(host, &peer);
    ASSERT_NE(c, INVALID_SOCKET);
    EXPECT_EQ(+peer.btAddr, scanner.Address());
    ASSERT_TRUE(scanner.WaitConnected(kLong));
    ASSERT_TRUE(write_all(reinterpret_cast<HANDLE>(c), kInitRequest));
    reply = read_packet(reinterpret_cast<HANDLE>(c));
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(reply[1], 0x91);
    ASSERT_TRUE(scanner.Scan(3, Bytes{'A', 'B', 'C'}, &error)) << error;
    EXPECT_EQ(read_packet(reinterpret_cast<HANDLE>(c)), decode_abc());
    EXPECT_EQ(host.requests.load(), 1);

    // Unpaired by the host: plug pairs again.
    scanner.Unplug();
    EXPECT_TRUE(read_packet(reinterpret_cast<HANDLE>(c)).empty());
    closesocket(c);
    BLUETOOTH_ADDRESS address{};
    address.ullLong = options.address;
    ASSERT_EQ(BluetoothRemoveDevice(&address), ERROR_SUCCESS);
    scanner.Plug();
    c = accept_within(host, &peer);
    ASSERT_NE(c, INVALID_SOCKET);
    EXPECT_EQ(host.requests.load(), 2);
    closesocket(c);
}

TEST_F(LinkedScanner, TheRadioItBringsGoesOffAndOn) {
    ssisim::BtScanner scanner(ssisim::BtScannerOptions{});
    ASSERT_EQ(plat::btbus::radio_addresses().size(), 1u);
    Host host;
    host.start();
    SOCKADDR_BTH peer{};
    SOCKET c = accept_within(host, &peer);
    ASSERT_NE(c, INVALID_SOCKET);
    ASSERT_TRUE(scanner.WaitConnected(kLong));

    std::string error;
    ASSERT_TRUE(scanner.Radio(false, &error)) << error;
    EXPECT_TRUE(plat::btbus::radio_addresses().empty());
    EXPECT_TRUE(read_packet(reinterpret_cast<HANDLE>(c)).empty());  // the link went
    closesocket(c);
    ASSERT_TRUE(scanner.Radio(true, &error));
    c = accept_within(host, &peer);
    ASSERT_NE(c, INVALID_SOCKET);
    EXPECT_EQ(+peer.btAddr, scanner.Address());
    closesocket(c);

    // Another simulator's radio is not its to switch.
    ssisim::BtScannerOptions second;
    second.address = 0x0011220000AAull;
    ssisim::BtScanner other(second);
    EXPECT_FALSE(other.Radio(false, &error));
    EXPECT_EQ(error, "the radio on the bus is not this simulator's");
}

TEST_F(LinkedScanner, ASerialScannerAnswersOnItsPort) {
    ssisim::SerialScanner scanner(12, {"S2345678901", "SSI-RS-9"}, nullptr);
    HANDLE h = CreateFileA("\\\\.\\COM12", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(scanner.WaitConnected(kLong));
    ASSERT_TRUE(write_all(h, kInitRequest));
    Bytes reply = read_packet(h);
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(reply[1], 0x91);
    std::string error;
    ASSERT_TRUE(scanner.Scan(3, Bytes{'A', 'B', 'C'}, &error)) << error;
    EXPECT_EQ(read_packet(h), decode_abc());
    scanner.Unplug();
    char buf[4];
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    CloseHandle(h);
    EXPECT_EQ(CreateFileA("COM12", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    scanner.Plug();
    h = CreateFileA("COM12", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

// A label too long for one packet goes as a multi-packet transfer: the first packet
// announces decode data of the whole size and carries the code type, the later ones carry
// the rest, and every packet's length byte holds its length.
TEST_F(LinkedScanner, ALongLabelGoesAsAMultiPacketTransfer) {
    ssisim::SerialScanner scanner(13, {"S3456789012", "SSI-RS-9"}, nullptr);
    HANDLE h = CreateFileA("\\\\.\\COM13", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(scanner.WaitConnected(kLong));
    std::string label(3000, 'x');
    for (std::size_t i = 0; i < label.size(); ++i) label[i] = static_cast<char>('A' + i % 26);
    std::string error;
    ASSERT_TRUE(scanner.Scan(3, Bytes(label.begin(), label.end()), &error)) << error;
    const Bytes item = ssisim::SsiScanner::BarcodeItem(label);
    Bytes payload;
    uint32_t size = 0;
    for (std::size_t n = 0; payload.size() < 1 + item.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes p = read_packet(h);
        ASSERT_EQ(p.size(), p.empty() ? 1u : p[0] + 2u);
        EXPECT_EQ(ssisim::WithChecksum(Bytes(p.begin(), p.end() - 2)), p);
        EXPECT_EQ(p[1], 0x73);
        EXPECT_EQ(p[4], n);
        if (n == 0) {
            EXPECT_EQ(p[5], 0xF3);
            size = static_cast<uint32_t>(p[6] << 24 | p[7] << 16 | p[8] << 8 | p[9]);
            payload.insert(payload.end(), p.begin() + 10, p.end() - 2);
        } else {
            payload.insert(payload.end(), p.begin() + 5, p.end() - 2);
        }
    }
    EXPECT_EQ(size, 1 + item.size());
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(payload[0], 3);
    EXPECT_EQ(Bytes(payload.begin() + 1, payload.end()), item);
    CloseHandle(h);
}

// A new connection's scanner is made ready once, as the connection is taken up, and reads
// nothing of the host before: the host never reads it without a change made meanwhile (one
// that found no connection to pass to).
TEST_F(LinkedScanner, ANewConnectionAnswersItsHostOnlyOnceMadeReady) {
    constexpr uint16_t kAttribute = 964;
    std::atomic<int> madeReady{0};
    std::atomic<bool> readingWhenMadeReady{false};
    ssisim::BtScannerOptions options;
    options.configure = [&](ssisim::SsiScanner& s) {
        ++madeReady;
        readingWhenMadeReady = s.Reading();
        s.WithEngine([&](sim::ibm::ManagementEngine& engine) {
            engine.Root()->attributes[kAttribute].number = 2;
        });
    };
    auto radio = std::make_unique<sim::devicebus::Device>(
        sim::devicebus::bt_radio(0x0015831A2B3Cull, "VXHOST"));
    Host host;
    host.start();
    ssisim::BtScanner scanner(options);
    SOCKADDR_BTH peer{};
    const SOCKET c = accept_within(host, &peer);
    ASSERT_NE(c, INVALID_SOCKET) << WSAGetLastError();
    ASSERT_TRUE(scanner.WaitConnected(kLong));
    EXPECT_EQ(madeReady.load(), 1);
    EXPECT_FALSE(readingWhenMadeReady.load());
    int64_t value = 0;
    bool reading = false;
    ASSERT_TRUE(scanner.WithScanner([&](ssisim::SsiScanner& s) {
        reading = s.Reading();
        s.WithEngine([&](sim::ibm::ManagementEngine& engine) {
            value = engine.Root()->attributes[kAttribute].number;
        });
    }));
    EXPECT_TRUE(reading);
    EXPECT_EQ(value, 2);
    scanner.Unplug();
    closesocket(c);
}

}  // namespace
