// The scanners of a simulated cradle's management tree as its connection tells of them:
// which of them the host has read on it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ssisim/SsiScanner.h"

namespace {

using ssisim::Bytes;

constexpr int kLong = 30000;  // ms

// One management exchange of a host on a raw connection: the request in one packet, the
// data of the reply's packet (empty when none came within kLong).
Bytes Exchange(int host, const Bytes& request) {
    const Bytes packet = ssisim::Frame(0x80, 0x04, 0x00, request);
    if (::send(host, packet.data(), packet.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(packet.size()))
        return {};
    Bytes reply;
    auto read_n = [&](std::size_t n) {
        while (n > 0) {
            pollfd p{host, POLLIN, 0};
            if (::poll(&p, 1, kLong) != 1) return false;
            uint8_t buf[300];
            const ssize_t got = ::recv(host, buf, std::min(n, sizeof buf), 0);
            if (got <= 0) return false;
            reply.insert(reply.end(), buf, buf + got);
            n -= static_cast<std::size_t>(got);
        }
        return true;
    };
    if (!read_n(1) || !read_n(reply[0] + 1u) || reply.size() < 6) return {};
    return Bytes(reply.begin() + 4, reply.end() - 2);
}

std::shared_ptr<sim::ibm::Node> CordlessNode(const std::string& serial) {
    sim::ibm::Identity identity{serial, "CS-BT-1"};
    identity.deviceClass = sim::ibm::kClassCordless;
    return std::make_shared<sim::ibm::Node>(identity);
}

// A scanner that takes the slot of one the host read is not read by that: nothing of the
// host reached it yet. It is read once the host's read of its record was answered by it.
TEST(SsiScannerTree, AScannerInTheSlotOfOneTheHostReadIsNotReadYet) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const int host = ends[0];
    sim::ibm::Identity cradle{"CR0000001", "CR-BT-8"};
    cradle.deviceClass = sim::ibm::kClassCradle;
    ssisim::SsiScanner scanner(ends[1], {}, cradle);
    const Bytes setup{0x00, 0x07, 0x12, 0x00, 0x01, 0x00, 0x01};
    const Bytes record{0x00, 0x0A, 0x02, 0x00, 0x02, 0x15, 0x02, 0x16, 0x02, 0x17};
    const Bytes breakDown{0x00, 0x04, 0x13, 0x00};
    const Bytes context{0x00, 0x04, 0x11, 0x00};

    auto first = CordlessNode("CORD00001");
    const sim::ibm::Node* firstAt = first.get();
    scanner.WithEngine([&](sim::ibm::ManagementEngine& e) { e.Root()->slots[0] = first; });
    ASSERT_FALSE(Exchange(host, setup).empty());
    ASSERT_FALSE(Exchange(host, record).empty());
    ASSERT_FALSE(Exchange(host, breakDown).empty());
    EXPECT_TRUE(scanner.HostRead(firstAt));

    // It leaves, and another joins in its slot (where the first was in memory, often).
    scanner.WithEngine([&](sim::ibm::ManagementEngine& e) { e.Root()->slots[0].reset(); });
    first.reset();
    auto second = CordlessNode("CORD00002");
    scanner.WithEngine([&](sim::ibm::ManagementEngine& e) { e.Root()->slots[0] = second; });
    ASSERT_FALSE(Exchange(host, context).empty());
    EXPECT_FALSE(scanner.HostRead(second.get()));
    // A tunnel to it set up and broken down with no read between teaches the host nothing.
    ASSERT_FALSE(Exchange(host, setup).empty());
    ASSERT_FALSE(Exchange(host, breakDown).empty());
    EXPECT_FALSE(scanner.HostRead(second.get()));

    ASSERT_FALSE(Exchange(host, setup).empty());
    ASSERT_FALSE(Exchange(host, record).empty());
    ASSERT_FALSE(Exchange(host, breakDown).empty());
    EXPECT_TRUE(scanner.HostRead(second.get()));
    ::close(host);
}

// The host learns who a cordless scanner is from its record read: model, serial number
// and date of manufacture in one read, with nothing besides but firmware, class and
// management version, answered. Any other read of it, through a tunnel broken down after,
// leaves it unknown: the firmware version alone (the first read of a join, the scanner
// leaving before the record read), every attribute's number, a command's long read that
// names the record's attributes among others, a record read it answered with its error
// reply.
TEST(SsiScannerTree, OnlyTheRecordReadMakesACordlessScannerKnown) {
    const Bytes firmware{0x00, 0x06, 0x02, 0x00, 0x4E, 0x24};
    const Bytes record{0x00, 0x10, 0x02, 0x00, 0x02, 0x15, 0x02, 0x16,
                       0x02, 0x17, 0x4E, 0x24, 0x4E, 0x27, 0x4E, 0x2B};
    const Bytes core{0x00, 0x0A, 0x02, 0x00, 0x02, 0x15, 0x02, 0x16, 0x02, 0x17};
    const Bytes numbers{0x00, 0x06, 0x01, 0x00, 0x00, 0x00};
    const Bytes longRead{0x00, 0x10, 0x02, 0x00, 0x02, 0x15, 0x02, 0x17,
                         0x00, 0x01, 0x00, 0x02, 0x4E, 0x24, 0x02, 0x16};
    // Besides the host's requests: the scanner leaves its slot, or answers the next
    // request with its error reply.
    const Bytes leave{}, refuseNext{0xFF};
    struct Case {
        const char* what;
        std::vector<Bytes> steps;
        bool known;
    };
    const Case cases[] = {
        {"the record read", {record}, true},
        {"model, serial number and date of manufacture", {core}, true},
        {"the firmware read of a join", {firmware, record}, true},
        {"the firmware version, then a leave before the record read",
         {firmware, leave, record},
         false},
        {"the firmware version alone", {firmware}, false},
        {"every attribute's number", {numbers}, false},
        {"a command's long read", {longRead}, false},
        {"a record read answered with the error reply", {refuseNext, record}, false},
    };
    const Bytes setup{0x00, 0x07, 0x12, 0x00, 0x01, 0x00, 0x01};
    const Bytes breakDown{0x00, 0x04, 0x13, 0x00};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        const int host = ends[0];
        sim::ibm::Identity cradle{"CR0000001", "CR-BT-8"};
        cradle.deviceClass = sim::ibm::kClassCradle;
        ssisim::SsiScanner scanner(ends[1], {}, cradle);
        const auto joined = CordlessNode("CORD00001");
        scanner.WithEngine([&](sim::ibm::ManagementEngine& e) { e.Root()->slots[0] = joined; });
        ASSERT_FALSE(Exchange(host, setup).empty());
        bool refuse = false;
        for (const Bytes& step : c.steps) {
            if (step == leave) {
                scanner.WithEngine(
                    [&](sim::ibm::ManagementEngine& e) { e.Root()->slots[0].reset(); });
            } else if (step == refuseNext) {
                refuse = true;
            } else {
                scanner.WithEngine([&](sim::ibm::ManagementEngine& e) { e.errorReplies = refuse; });
                ASSERT_FALSE(Exchange(host, step).empty());
                scanner.WithEngine([&](sim::ibm::ManagementEngine& e) { e.errorReplies = false; });
                refuse = false;
            }
        }
        ASSERT_FALSE(Exchange(host, breakDown).empty());
        EXPECT_EQ(scanner.HostRead(joined.get()), c.known);
        ::close(host);
    }
}

}  // namespace
