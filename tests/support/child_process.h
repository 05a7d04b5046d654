// Child processes of a test: another program of the build, a copy of the test process
// made by fork(), or this test program run again as a child that plays a role.
//
// A role is a body declared with VX_CHILD_ROLE (or VX_CHILD_ROLE_F with a fixture). It
// runs in a child started with child(name), as the only test case of that process and
// in the parent's machine root, so GoogleTest's assertions decide its exit code. Roles
// are registered with GoogleTest only in such a child: the program's list of tests
// never shows them.
//
// Every wait for a child is bounded: a child that does not end in time is killed and
// the test fails, so a failing test never hangs.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxtest {

// How long a test waits for a child by default.
inline constexpr std::chrono::milliseconds kChildBound{std::chrono::seconds(120)};

struct Spawn {
    std::string exe;                // path of the program
    std::vector<std::string> args;  // after the program's name
    std::vector<std::string> env;   // "NAME=value": set, replacing the parent's NAME
    bool pipe_in = false;           // the child's standard input comes from in()
    bool pipe_out = false;          // its standard output goes to out()
    bool pipe_err = false;          // its standard error goes to out()
};

// A copy of the calling process made by fork() once every other thread of the process
// waits (a bounded wait; none is made when they keep running); the copy runs body and
// ends with std::exit(body()).
struct Fork {
    std::function<int()> body;
};

// Path of the running program.
std::string self_exe();
// The value of the variable name in the environment process pid started with, or nullopt
// when it has none.
std::optional<std::string> environment_of(int pid, std::string_view name);
// The state letter of a thread of this process (its kernel id): 'S' while it waits, 'R'
// while it runs or is ready to; '?' when there is no such thread.
char thread_state(long tid);
// Another program with args, in the parent's environment.
Spawn program(std::string exe, std::vector<std::string> args = {});
// This test program as a child playing role, in the parent's machine root, with env set
// besides.
Spawn child(const std::string& role, std::vector<std::string> env = {});
// The role this process plays, or nullptr when it is not a child.
const char* child_role();

class Child {
public:
    // Starts the child; started() tells whether it could be (the test fails when not).
    explicit Child(const Spawn& spawn);
    explicit Child(const Fork& fork);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Closes the pipes; a child not yet waited for is killed and reaped.
    ~Child();

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Writes to the child's standard input; false when it can not take it all.
    bool write(std::string_view text);
    // Closes the child's standard input: it reads its end.
    void close_in();
    // Reads what the child writes until it closes its output or bound has passed.
    std::string read_all(std::chrono::milliseconds bound = kChildBound);
    // Reads what the child writes until text has appeared in it; false at the end of
    // its output or after timeout.
    bool read_until(std::string_view text, std::chrono::milliseconds timeout);
    // What read_until has read so far.
    const std::string& seen() const { return seen_; }

    // Waits for the child to end: its exit code, 128 + the signal that ended it, or -1
    // when it never started. A child still running after bound is killed, the test
    // fails, and the result is -1.
    int wait(std::chrono::milliseconds bound = kChildBound);
    // Ends the child as a crash would; its status as wait() gives it.
    int kill();

private:
    void started_as(pid_t pid);
    int reap();

    pid_t pid_ = -1;
    int pidfd_ = -1;  // readable once the child has ended
    int in_ = -1;
    int out_ = -1;
    std::string seen_;  // read by read_until so far
};

// Runs a child to its end with input on its standard input (when not empty) and its
// standard output and error collected.
struct Output {
    int code = -1;    // as Child::wait gives it
    std::string out;  // standard output and standard error together
};
Output run(Spawn spawn, std::string_view input = {});

namespace detail {
// Records a role: register puts its test case into GoogleTest.
bool add_child_role(const char* name, void (*register_case)());
}  // namespace detail

// Runs the role this process plays (the test main calls it in a child); the exit code.
int run_child_role();

}  // namespace vxtest

#define VX_CHILD_ROLE_F(fixture, name)                                                        \
    class VxChildRole_##name : public fixture {                                               \
    public:                                                                                   \
        void TestBody() override;                                                             \
    };                                                                                        \
    [[maybe_unused]] const bool vx_child_role_##name =                                        \
        ::vxtest::detail::add_child_role(#name, [] {                                          \
            ::testing::RegisterTest("ChildRole", #name, nullptr, nullptr, __FILE__, __LINE__, \
                                    []() -> fixture* { return new VxChildRole_##name; });     \
        });                                                                                   \
    void VxChildRole_##name::TestBody()

#define VX_CHILD_ROLE(name) VX_CHILD_ROLE_F(::testing::Test, name)
