// Child processes of the demo and the whole-stack benchmark: a program of the build run
// in a process group of its own (a Ctrl-C at the terminal reaches only the parent), with
// its standard input and output on pipes. Every wait is bounded and waits on the child's
// pidfd; a child still running when its owner goes is killed and reaped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace vxdemo {

// How long a process may take to end once asked to.
inline constexpr std::chrono::milliseconds kEndBound{std::chrono::seconds(20)};

inline int PidFd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A program of the build run as a child, in a process group of its own, with its
// standard input and output on pipes; its standard error goes to a file, to the output
// pipe when none is named, or to a pipe of its own (Err) when errPipe is set.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& errFile, bool errPipe = false) {
        int in[2], out[2], errs[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0 || (errPipe && ::pipe2(errs, O_CLOEXEC) != 0)) {
            for (int fd : {in[0], in[1], out[0], out[1]})
                if (fd >= 0) ::close(fd);
            return;
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int err = errPipe           ? errs[1]
                        : errFile.empty() ? -1
                                          : ::open(errFile.c_str(),
                                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            // The demo takes its signals from a descriptor with them blocked; its programs
            // take theirs as programs do.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err >= 0 ? err : out[1], 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        if (err >= 0) ::close(err);
        m_in = in[1];
        m_out = out[0];
        m_err = errs[0];
        if (pid < 0) return;
        m_pid = pid;
        m_pidfd = PidFd(pid);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        Stop(SIGKILL);
        if (m_in >= 0) ::close(m_in);
        if (m_out >= 0) ::close(m_out);
        if (m_err >= 0) ::close(m_err);
        if (m_pidfd >= 0) ::close(m_pidfd);
    }

    bool Started() const { return m_pid > 0 && m_pidfd >= 0; }
    int Out() const { return m_out; }
    int Err() const { return m_err; }
    pid_t Pid() const { return m_pid; }

    bool Write(const std::string& line) {
        const std::string text = line + "\n";
        return m_in >= 0 &&
               ::write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void CloseIn() {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
    }

    // Reads what is there; the complete lines, and whether the output has ended.
    bool ReadLines(std::vector<std::string>* lines) { return Read(m_out, m_partial, lines); }
    // The same of the error pipe.
    bool ReadErrLines(std::vector<std::string>* lines) { return Read(m_err, m_errPartial, lines); }

    // Waits up to bound for the child to end; its exit code (128 + signal), or -1
    // when it is still running.
    int Wait(std::chrono::milliseconds bound) {
        if (m_pid <= 0) return m_status;
        pollfd p{m_pidfd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return -1;
        int status = 0;
        if (::waitpid(m_pid, &status, 0) != m_pid) return -1;
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }
    // Sends signal and waits for the end.
    int Stop(int signal) {
        if (m_pid <= 0) return m_status;
        ::kill(m_pid, signal);
        const int code = Wait(kEndBound);
        if (code >= 0 || signal == SIGKILL) return code;
        ::kill(m_pid, SIGKILL);
        Wait(kEndBound);
        return -1;  // it did not end on the signal
    }

private:
    static bool Read(int fd, std::string& partial, std::vector<std::string>* lines) {
        char buffer[4096];
        const ssize_t n = fd >= 0 ? ::read(fd, buffer, sizeof buffer) : 0;
        if (n <= 0) return false;
        partial.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
            lines->push_back(partial.substr(0, end));
            partial.erase(0, end + 1);
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    int m_status = -1;
    std::string m_partial, m_errPartial;
};

}  // namespace vxdemo
