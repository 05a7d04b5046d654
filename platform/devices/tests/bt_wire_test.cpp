// The Bluetooth wire of the device bus taken as outside input: pairing messages and the
// hello of an RFCOMM connection that do not parse are refused, and the next good one
// still goes through.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "devices/btbus.h"
#include "devices/devbus.h"
#include "devices_test_support.h"

namespace {

namespace bt = plat::btbus;
using Bytes = std::vector<std::uint8_t>;

TEST(BtWire, PairingMessagesThatDoNotParseAreRefused) {
    bt::AuthRequest r;
    r.address = 0x001122AABBCCull;
    r.class_of_device = 0x000500;
    r.method = 1;
    r.numeric = 123456;
    r.name = "";
    const Bytes good = bt::encode_request(r);
    // With an empty name this is the length of the fixed part, so dropping one byte leaves a
    // message too short for its fields.
    ASSERT_EQ(good.size(), 29u);
    auto parsed = bt::parse_request(good);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->address, r.address);
    EXPECT_EQ(parsed->numeric, 123456u);
    EXPECT_EQ(parsed->name, "");

    Bytes wide_address = good;
    // Byte 0 is the kind and the address follows, lowest byte first. Byte 7 thus holds bits 48 to
    // 55, which a 48-bit address must leave clear.
    wide_address[7] = 0x01;  // bit 48 set
    Bytes wrong_kind = good;
    wrong_kind[0] = 2;
    Bytes too_long = good;
    // One byte over the limit, so the size alone is reason enough to refuse it.
    too_long.resize(bt::kMaxAuthMessage + 1, 'x');
    const Bytes short_one(good.begin(), good.end() - 1);
    for (const Bytes& bad : {wide_address, wrong_kind, too_long, short_one})
        EXPECT_FALSE(bt::parse_request(bad));

    bt::AuthResponse a;
    a.method = 1;
    a.pin_length = 4;
    std::memcpy(a.pin, "7905", 4);
    const Bytes answer = bt::encode_response(a);
    ASSERT_TRUE(bt::parse_response(answer));
    Bytes long_pin = answer;
    // Byte 6 holds the PIN length. 17 is one more than the 16 bytes a PIN can have, and believing
    // it would mean reading past the field.
    long_pin[6] = 17;
    Bytes cut(answer.begin(), answer.end() - 1);
    EXPECT_FALSE(bt::parse_response(long_pin));
    EXPECT_FALSE(bt::parse_response(cut));
    // Names with a folder part are not accepted as auth sockets, whether they climb out of the
    // folder or go down into another.
    EXPECT_FALSE(bt::connect_auth_socket("../elsewhere.sock") >= 0);
    EXPECT_FALSE(bt::connect_auth_socket("btauth-1/x.sock") >= 0);
}

// A raw connection to a channel's socket that sends what it wants.
int raw_connect(std::uint64_t address, int channel) {
    // Builds the name by hand to get past connect_channel, which would send a proper hello. For
    // the host below and channel 1 it is rfcomm-0015831A2B3C-1.sock.
    const std::string path = (plat::devbus::folder() / ("rfcomm-" + bt::address_text(address) +
                                                        "-" + std::to_string(channel) + ".sock"))
                                 .string();
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return -1;
    // The extra byte copies the terminator as well.
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

TEST(BtWire, BadHellosAreDroppedAndTheNextConnectionIsTaken) {
    constexpr std::uint64_t kHost = 0x0015831A2B3Cull;
    // Asking for channel 0 lets take pick one; on a radio with none in use that is channel 1.
    auto channel = bt::Channel::take(kHost, 0);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->number(), 1);
    // Nothing is accepted until all the bad connections are made, so the queue must have room for
    // those three and the good one.
    ASSERT_TRUE(channel->listen(4));
    // The channel is owned: a second owner gets none.
    EXPECT_FALSE(bt::Channel::take(kHost, 1));
    EXPECT_EQ(errno, EADDRINUSE);

    const int wrong_magic = raw_connect(kHost, 1);
    ASSERT_GE(wrong_magic, 0);
    ASSERT_EQ(::write(wrong_magic, "XXXX\x01\0\0\0\x01\0\0\0\0\0\0\0", 16), 16);
    const int wide_address = raw_connect(kHost, 1);
    ASSERT_GE(wide_address, 0);
    // Right in length and in its first four bytes, so the refusal has to come from what follows
    // them.
    ASSERT_EQ(::write(wide_address, "VXRF\x01\0\0\0\0\0\0\0\0\0\x01\0", 16), 16);
    const int cut_short = raw_connect(kHost, 1);
    ASSERT_GE(cut_short, 0);
    // Closed after 4 of the 16 bytes, so the acceptor meets the end of the stream in the middle of
    // a hello.
    ASSERT_EQ(::write(cut_short, "VXRF", 4), 4);
    ::close(cut_short);

    int device = -1;
    // Runs on its own thread because the connecting side needs the answer that is given below.
    std::thread good([&] { device = bt::connect_channel(0x001122AABBCCull, kHost, 1, 30000); });
    bt::Incoming in;
    // A single call has to get past the three bad connections, which were queued first, and return
    // with the good one.
    ASSERT_EQ(bt::accept_incoming(channel->listen_fd(), -1, &in), 1);
    EXPECT_EQ(in.peer, 0x001122AABBCCull);
    // Sent before the join, as the connecting thread may still be waiting for it.
    ASSERT_TRUE(bt::answer(in.fd, true));
    good.join();
    EXPECT_GE(device, 0);
    // The dropped connections were closed by the acceptor.
    char c;
    // A read of 0 bytes is the end of the stream, which means the other end was closed and not
    // just left unanswered.
    EXPECT_EQ(::read(wrong_magic, &c, 1), 0);
    EXPECT_EQ(::read(wide_address, &c, 1), 0);
    for (int fd : {wrong_magic, wide_address, device, in.fd}) ::close(fd);
}

}  // namespace
