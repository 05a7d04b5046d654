// Child processes of a test: this test program run again in the parent's machine root
// (one test selected, playing a role named by an environment variable), or another
// program of the build, with pipes to its standard streams where a test talks to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vxtest {

struct Spawn {
    std::string exe;                // path of the program
    std::vector<std::string> args;  // after the program's name
    std::vector<std::string> env;   // "NAME=value": set, replacing the parent's NAME
    bool pipe_in = false;           // the child's standard input comes from in()
    bool pipe_out = false;          // its standard output goes to out()
    bool pipe_err = false;          // its standard error goes to out()
};

// Path of the running program.
std::string self_exe();
// Another program with args, in the parent's environment.
Spawn program(std::string exe, std::vector<std::string> args = {});
// This test program with only `test` selected, in the parent's machine root, with env
// set besides.
Spawn rerun(const std::string& test, std::vector<std::string> env = {});

class Child {
public:
    // Starts the child; started() tells whether it could be.
    explicit Child(const Spawn& spawn);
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
    // Reads what the child writes until it closes its output.
    std::string read_all();
    // Reads what the child writes until text has appeared in it; false at the end of
    // its output or after timeout.
    bool read_until(std::string_view text, std::chrono::milliseconds timeout);

    // Waits for the child to end: its exit code, 128 + the signal that ended it, or -1
    // when it never started.
    int wait();
    // Ends the child as a crash would; its status as wait() gives it.
    int kill();

private:
    pid_t pid_ = -1;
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

}  // namespace vxtest
