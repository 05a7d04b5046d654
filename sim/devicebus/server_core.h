// What the device servers (HID and WinUSB) share: the device's entry and listening
// channel on the bus, the host connections, and the one thread that serves them.
//
// The thread blocks in poll() on an eventfd, the listening socket and every connection.
// It accepts (a server may also take waiting connections, under the mutex) and alone
// closes descriptors: unplug from any thread shuts the connections
// down (the host sees the end at once), marks them dead and wakes the thread, which
// closes them, so a descriptor is never reused while another thread may still use it.
// The mutex guards the device, the listener and the connections (and what each server
// keeps beside them).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "devicebus/devicebus.h"

namespace sim::devicebus {

// Conn: a host connection, built from its descriptor, with members fd and dead.
template <class Conn>
struct ServerCore {
    ServerCore() {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~ServerCore() {
        for (auto& c : conns) ::close(c.fd);
        for (int fd : retired) ::close(fd);
        if (listener >= 0) ::close(listener);
        ::close(wake);
    }
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    // Wakes the thread.
    void signal() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }
    // With mutex held: the connection of fd, or null.
    Conn* find(int fd) {
        auto it = std::find_if(conns.begin(), conns.end(), [fd](auto& c) { return c.fd == fd; });
        return it == conns.end() ? nullptr : &*it;
    }

    // With mutex held: puts entry on the bus under a new channel, unless it is there.
    // Throws std::system_error when the channel can not be made.
    void plug_locked(const DeviceEntry& entry) {
        namespace bus = plat::devbus;
        if (device) return;
        std::string name = bus::new_channel_name();
        int fd = bus::listen_channel(name);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "device channel");
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);  // accepts until none waits
        try {
            device.emplace(entry, name);
        } catch (...) {
            ::close(fd);
            ::unlink((bus::folder() / name).c_str());
            throw;
        }
        channel = std::move(name);
        listener = fd;
        signal();
    }

    // With mutex held: takes the device off the bus first (a host that sees the end finds
    // it gone) and marks every connection dead, shutting down each one that spare(c) does
    // not keep open; false when it was not on the bus.
    template <class Spare>
    bool unplug_locked(Spare spare) {
        if (!device) return false;
        device.reset();
        ::unlink((plat::devbus::folder() / channel).c_str());
        retired.push_back(listener);
        listener = -1;
        for (auto& c : conns) {
            if (c.dead) continue;
            c.dead = true;
            if (!spare(c)) ::shutdown(c.fd, SHUT_RDWR);
        }
        signal();
        return true;
    }

    // The thread: until stopping, closes retired listeners and dead connections (dropped(c)
    // runs, with mutex held, for each before it closes), accepts new connections and calls
    // take_in(fd), without mutex, for each connection with something to read.
    template <class Dropped, class TakeIn>
    void serve(Dropped dropped, TakeIn take_in) {
        for (;;) {
            std::vector<pollfd> fds{{wake, POLLIN, 0}};
            int open_listener;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                for (int fd : retired) ::close(fd);
                retired.clear();
                std::erase_if(conns, [&](const Conn& c) {
                    if (c.dead) {
                        dropped(c);
                        ::close(c.fd);
                    }
                    return c.dead;
                });
                open_listener = listener;
                if (open_listener >= 0) fds.push_back({open_listener, POLLIN, 0});
                for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;  // the server can not wait any more; its device stays silent
            }
            if (fds[0].revents) {
                std::uint64_t value;
                [[maybe_unused]] auto n = ::read(wake, &value, sizeof value);
            }
            std::size_t first_conn = open_listener >= 0 ? 2 : 1;
            for (std::size_t i = first_conn; i < fds.size(); ++i) {
                if (fds[i].revents) take_in(fds[i].fd);
            }
            if (open_listener >= 0 && fds[1].revents) {
                // Under the mutex: a connection is never accepted and not yet listed, for
                // another thread that takes the waiting ones too. Unplugged meanwhile: the
                // ones still waiting go with the listener, and the host sees the device gone.
                std::lock_guard lock(mutex);
                while (listener == open_listener) {
                    int fd =
                        ::accept4(open_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    conns.push_back(Conn{fd});
                }
            }
        }
    }

    // Ends the thread (after the device was taken off the bus).
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        signal();
        if (thread.joinable()) thread.join();
    }

    int wake = -1;
    std::thread thread;

    mutable std::mutex mutex;  // everything below, and what the server keeps beside it
    std::optional<Device> device;
    std::string channel;
    int listener = -1;
    std::vector<Conn> conns;
    std::vector<int> retired;  // listeners for the thread to close
    bool stopping = false;
};

}  // namespace sim::devicebus
