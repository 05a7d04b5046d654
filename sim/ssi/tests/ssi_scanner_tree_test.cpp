// The scanners of a simulated cradle's management tree as its connection tells of them:
// which of them the host has read on it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ibmhid/reports.h"
#include "ssisim/SsiScanner.h"

namespace {

using ssisim::Bytes;

constexpr int kLong = 30000;  // ms

// The data of the next packet the host reads on a raw connection (empty when none came
// within kLong).
Bytes NextPacket(int host) {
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

// One management exchange of a host on a raw connection: the request in one packet, the
// data of the reply's packet.
Bytes Exchange(int host, const Bytes& request) {
    const Bytes packet = ssisim::Frame(0x80, 0x04, 0x00, request);
    if (::send(host, packet.data(), packet.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(packet.size()))
        return {};
    return NextPacket(host);
}

Bytes TopologyEvent(int slot, uint8_t status) {
    return sim::ibm::ReportCodec::TopologyEvent("1" + std::to_string(slot), status);
}

sim::ibm::Identity Cradle() {
    sim::ibm::Identity cradle{"CR0000001", "CR-BT-8"};
    cradle.deviceClass = sim::ibm::kClassCradle;
    return cradle;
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
    ssisim::SsiScanner scanner(ends[1], {}, Cradle());
    const Bytes walk{0x00, 0x04, 0x10, 0x00};
    const Bytes setup{0x00, 0x07, 0x12, 0x00, 0x01, 0x00, 0x01};
    const Bytes record{0x00, 0x0A, 0x02, 0x00, 0x02, 0x15, 0x02, 0x16, 0x02, 0x17};
    const Bytes breakDown{0x00, 0x04, 0x13, 0x00};
    const Bytes context{0x00, 0x04, 0x11, 0x00};

    auto first = CordlessNode("CORD00001");
    const sim::ibm::Node* firstAt = first.get();
    scanner.WithEngine([&](sim::ibm::ManagementEngine& e) { e.Root()->slots[0] = first; });
    ASSERT_FALSE(Exchange(host, walk).empty());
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
    ASSERT_FALSE(Exchange(host, walk).empty());
    ASSERT_FALSE(Exchange(host, setup).empty());
    ASSERT_FALSE(Exchange(host, breakDown).empty());
    EXPECT_FALSE(scanner.HostRead(second.get()));

    ASSERT_FALSE(Exchange(host, walk).empty());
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
    const Bytes walk{0x00, 0x04, 0x10, 0x00};
    const Bytes setup{0x00, 0x07, 0x12, 0x00, 0x01, 0x00, 0x01};
    const Bytes breakDown{0x00, 0x04, 0x13, 0x00};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        const int host = ends[0];
        ssisim::SsiScanner scanner(ends[1], {}, Cradle());
        const auto joined = CordlessNode("CORD00001");
        scanner.WithEngine([&](sim::ibm::ManagementEngine& e) { e.Root()->slots[0] = joined; });
        ASSERT_FALSE(Exchange(host, walk).empty());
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

// The host reads the scanners of a cradle with a walk of its slots (a next-hop request
// at the root, then a tunnel to each slot its answer named taken, up the slots): what the
// walk read counts once it reached its end, the tunnel to the last of them broken down. A
// walk cut short (the link dropping before the last slot answered) taught the host
// nothing, nor does a tunnel outside a walk. A join the host heard of it handles with a
// tunnel to the slot that reads the scanner's record; until it has handled every join it
// heard of in a slot, the leave before takes the slot's scanner out of its tree again,
// even after a walk read it.
TEST(SsiScannerTree, AWalkOfTheSlotsCountsOnceItReachedItsEnd) {
    // The steps: the host's "walk" (its next-hop request), "to N" (a tunnel to slot N),
    // "record" (the record read), "back N" (the tunnel broken down); the cradle's "join N"
    // and "leave N" (with a topology event), "gone N" (the scanner leaves, untold). The
    // scanners of slots 1 and 2 were there before the connection.
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        std::array<bool, 2> read;  // the host read the scanner last in slot 1, 2
    };
    const std::vector<std::string> both{"walk", "to 1",   "record", "back 1",
                                        "to 2", "record", "back 2"};
    auto then = [&](std::vector<std::string> first, const std::vector<std::string>& more) {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    };
    const std::vector<std::string> rejoined = then(then(both, {"leave 1", "join 1"}), both);
    const Case cases[] = {
        {"a walk of both slots", both, {true, true}},
        {"a walk cut short before the last slot answered",
         {"walk", "to 1", "record", "back 1", "to 2"},
         {false, false}},
        {"a walk cut short after the last slot's record read",
         {"walk", "to 1", "record", "back 1", "to 2", "record"},
         {false, false}},
        {"a walk whose last scanner left before its tunnel",
         {"walk", "to 1", "record", "back 1", "gone 2", "to 2"},
         {true, false}},
        {"a walk that read no record of slot 1",
         {"walk", "to 1", "back 1", "to 2", "record", "back 2"},
         {false, true}},
        {"a walk cut short, then a tunnel to the last slot",
         {"walk", "to 1", "record", "back 1", "to 2", "record", "to 2", "record", "back 2"},
         {false, false}},
        {"a tunnel to each slot outside a walk",
         {"to 1", "record", "back 1", "to 2", "record", "back 2"},
         {false, false}},
        {"a walk read a scanner whose join the host has yet to handle", rejoined, {false, true}},
        {"the host handled that join", then(rejoined, {"to 1", "record", "back 1"}), {true, true}},
        {"a tunnel to the joined scanner that read nothing",
         then(then(both, {"leave 1", "join 1", "to 1", "back 1"}), both),
         {false, true}},
        {"a join handled outside a walk",
         {"leave 1", "join 1", "to 1", "record", "back 1"},
         {true, false}},
        {"one of two joins handled",
         {"leave 1", "join 1", "leave 1", "join 1", "to 1", "record", "back 1"},
         {false, false}},
        {"both joins handled",
         {"leave 1", "join 1", "leave 1", "join 1", "to 1", "record", "back 1", "to 1", "record",
          "back 1"},
         {true, false}},
    };
    const Bytes walk{0x00, 0x04, 0x10, 0x00};
    const Bytes record{0x00, 0x10, 0x02, 0x00, 0x02, 0x15, 0x02, 0x16,
                       0x02, 0x17, 0x4E, 0x24, 0x4E, 0x27, 0x4E, 0x2B};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        const int host = ends[0];
        ssisim::SsiScanner scanner(ends[1], {}, Cradle());
        std::array<std::shared_ptr<sim::ibm::Node>, 2> last{CordlessNode("CORD00001"),
                                                            CordlessNode("CORD00002")};
        // Every scanner of the case, held so that no later one takes an earlier one's address.
        std::vector<std::shared_ptr<sim::ibm::Node>> made(last.begin(), last.end());
        scanner.WithEngine([&](sim::ibm::ManagementEngine& e) {
            e.Root()->slots[0] = last[0];
            e.Root()->slots[1] = last[1];
        });
        for (const std::string& step : c.steps) {
            SCOPED_TRACE(step);
            const std::string verb = step.substr(0, step.find(' '));
            const uint8_t slot = verb == "walk" || verb == "record"
                                     ? uint8_t{0}
                                     : static_cast<uint8_t>(std::stoi(step.substr(verb.size())));
            if (verb == "walk") {
                ASSERT_FALSE(Exchange(host, walk).empty());
            } else if (verb == "record") {
                ASSERT_FALSE(Exchange(host, record).empty());
            } else if (verb == "to") {
                ASSERT_FALSE(Exchange(host, {0x00, 0x07, 0x12, 0x00, slot, 0x00, 0x01}).empty());
            } else if (verb == "back") {
                ASSERT_FALSE(Exchange(host, {0x00, 0x07, 0x13, 0x00, 0x01, 0x01, slot}).empty());
            } else if (verb == "join") {
                last[slot - 1] = CordlessNode("CORD0000" + std::to_string(made.size() + 1));
                made.push_back(last[slot - 1]);
                scanner.WithEngine([&](sim::ibm::ManagementEngine& e) {
                    e.Root()->slots[slot - 1] = last[slot - 1];
                    scanner.JoinToTell(slot);
                });
                scanner.SendManagement(TopologyEvent(slot, 1));
                ASSERT_FALSE(NextPacket(host).empty());
            } else {
                ASSERT_TRUE(verb == "leave" || verb == "gone");
                scanner.WithEngine(
                    [&](sim::ibm::ManagementEngine& e) { e.Root()->slots[slot - 1].reset(); });
                if (verb == "leave") {
                    scanner.SendManagement(TopologyEvent(slot, 0));
                    ASSERT_FALSE(NextPacket(host).empty());
                }
            }
        }
        EXPECT_EQ(scanner.HostRead(last[0].get()), c.read[0]);
        EXPECT_EQ(scanner.HostRead(last[1].get()), c.read[1]);
        ::close(host);
    }
}

}  // namespace
