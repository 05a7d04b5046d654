// Console control events from the signals that stand for them.
//
// SIGINT stands for CTRL_C_EVENT and SIGTERM for CTRL_CLOSE_EVENT. While a handler is
// registered (or Ctrl-C is ignored) both signals are caught by a handler that only
// writes the signal's number into a pipe; a dispatcher thread of the layer reads the
// pipe and calls the registered handlers, the last added first, until one returns
// TRUE. When none does, the signal's default action follows and the process ends, as
// the platform's default handler ends it. With no handler left, the signals get their
// default action back. The dispatcher runs until the process ends.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/kernel.h"

namespace {

// The pipe's write end for the signal handler; -1 before the dispatcher starts.
std::atomic<int> g_signal_pipe{-1};

void on_signal(int signal) {
    const int saved = errno;
    const int fd = g_signal_pipe.load();
    const auto byte = static_cast<unsigned char>(signal);
    if (fd >= 0) {
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// A handler being removed while the dispatcher calls it is waited for this long.
constexpr auto kRemoveBound = std::chrono::seconds(10);

class ConsoleControl {
public:
    static ConsoleControl& get() {
        static auto* c = new ConsoleControl;  // its thread runs until the process ends
        return *c;
    }

    BOOL set(PHANDLER_ROUTINE handler, BOOL add) {
        std::unique_lock lock(mutex_);
        if (!start()) return plat::fail(ERROR_NOT_ENOUGH_MEMORY);
        if (!handler) {
            ignore_ctrl_c_ = add != FALSE;
        } else if (add) {
            handlers_.push_back(handler);
        } else {
            auto it = std::find(handlers_.rbegin(), handlers_.rend(), handler);
            if (it == handlers_.rend()) return plat::fail(ERROR_INVALID_PARAMETER);
            handlers_.erase(std::next(it).base());
            // The caller may free what the handler uses once this returns.
            if (std::this_thread::get_id() != thread_id_)
                idle_.wait_for(lock, kRemoveBound, [&] { return calling_ != handler; });
        }
        catch_signals(!handlers_.empty() || ignore_ctrl_c_);
        return TRUE;
    }

private:
    // Starts the dispatcher once; false when the pipe or thread can not be made.
    bool start() {
        if (g_signal_pipe.load() >= 0) return true;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        try {
            std::thread t([this, fd = fds[0]] { run(fd); });
            thread_id_ = t.get_id();
            t.detach();
        } catch (const std::system_error&) {
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
        g_signal_pipe = fds[1];
        return true;
    }

    void catch_signals(bool on) {
        struct sigaction action {};
        action.sa_handler = on ? &on_signal : SIG_DFL;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }

    void run(int fd) {
        for (;;) {
            unsigned char signal = 0;
            const ssize_t n = ::read(fd, &signal, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            dispatch(signal);
        }
    }

    void dispatch(int signal) {
        const DWORD type = signal == SIGINT ? CTRL_C_EVENT : CTRL_CLOSE_EVENT;
        std::unique_lock lock(mutex_);
        if (type == CTRL_C_EVENT && ignore_ctrl_c_) return;
        // Called without the lock, so that a handler may add or remove handlers; one
        // removed meanwhile is not called any more.
        for (std::size_t i = handlers_.size(); i-- > 0;) {
            if (i >= handlers_.size()) continue;
            PHANDLER_ROUTINE handler = handlers_[i];
            calling_ = handler;
            lock.unlock();
            const BOOL handled = handler(type);
            lock.lock();
            calling_ = nullptr;
            idle_.notify_all();
            if (handled) return;
        }
        catch_signals(false);
        ::raise(signal);
    }

    std::mutex mutex_;              // guards everything below; not held while a handler runs
    std::condition_variable idle_;  // calling_ went back to null
    std::vector<PHANDLER_ROUTINE> handlers_;
    PHANDLER_ROUTINE calling_ = nullptr;
    bool ignore_ctrl_c_ = false;
    std::thread::id thread_id_;
};

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
    return ConsoleControl::get().set(HandlerRoutine, Add);
}
