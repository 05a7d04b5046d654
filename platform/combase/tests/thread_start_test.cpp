// A server's connection for which no reader thread can be made is refused: its socket is
// closed, start gives nothing and the debug output says why. This program stands in for
// pthread_create, so that a case can make the thread starts of one of its threads fail.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "channel.h"
#include "platform/io.h"
#include "support/child_process.h"

namespace {

// Of the thread starts of this thread: how many go on before the refused ones begin, and
// how many are still to refuse.
thread_local int t_allowedStarts = 0;
thread_local int t_refusedStarts = 0;

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (t_allowedStarts > 0) {
        --t_allowedStarts;
    } else if (t_refusedStarts > 0) {
        --t_refusedStarts;
        return EAGAIN;
    }
    return next(thread, attr, start, arg);
}

namespace {

namespace chan = plat::com::chan;

// In a process of its own, where no connection was made before: the first connection
// starts the thread that watches idle connections, then the connection's reader, which
// is refused.
VX_CHILD_ROLE(ConnectionWithoutReader) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    t_allowedStarts = 1;
    t_refusedStarts = 1;
    const std::int32_t pid = ::getpid();  // names this case's line alone
    auto c = chan::Connection::start(fds[0], chan::Connection::Role::server,
                                     plat::com::CallerIdentity{4321, 4321, pid});
    const int left = t_refusedStarts;
    t_allowedStarts = t_refusedStarts = 0;
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(left, 0);  // the reader's start was the one refused
    // Its socket is closed already: the peer reads its end at once.
    pollfd p{fds[1], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 1);
    char byte;
    EXPECT_EQ(::recv(fds[1], &byte, 1, MSG_DONTWAIT), 0);
    ::close(fds[1]);
    const std::string line = "Channel: a connection of user 4321 (process " + std::to_string(pid) +
                             ") refused: no thread can be made for it";
    int found = 0;
    for (const std::string& l : plat::read_debug_output())
        if (l.find(line) != std::string::npos) ++found;
    EXPECT_EQ(found, 1) << line;
}

TEST(ThreadStart, AConnectionNoReaderCanBeMadeForIsRefusedWithALine) {
    const vxtest::Output out = vxtest::run(vxtest::child("ConnectionWithoutReader"));
    EXPECT_EQ(out.code, 0) << out.out;
}

}  // namespace
