// Helpers shared by the sources of the device bus (not part of any interface).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../backend.h"
#include "devices/devbus.h"

namespace plat::devbus {

// An entry file opened for reading; the descriptor is closed with the object.
class OpenEntry {
public:
    OpenEntry(int fd, Decoded decoded) : fd_(fd), decoded_(std::move(decoded)) {}
    OpenEntry(OpenEntry&& other) noexcept : fd_(other.fd_), decoded_(std::move(other.decoded_)) {
        other.fd_ = -1;
    }
    OpenEntry& operator=(OpenEntry&&) = delete;
    ~OpenEntry();

    const Decoded& decoded() const { return decoded_; }
    // Moves the decoded entry out; the file stays open.
    Decoded take() { return std::move(decoded_); }
    // True while a live simulator holds the entry.
    bool held() const;

private:
    int fd_;
    Decoded decoded_;
};

// Opens and decodes an entry file of the bus folder; nullopt when it is missing, too large
// or not a valid entry, or when its contents belong to another file name.
std::optional<OpenEntry> open_entry(const std::string& file);

// True for a name of the bus folder that may be an entry file.
bool is_entry_file(std::string_view name);

// The watch of the bus folder (watch.cpp); null with the last error set.
std::unique_ptr<devices::DeviceWatch> start_watch(devices::ChangeSink& sink);

// CMP_WaitNoPendingInstallEvents over the install marks (install.cpp).
DWORD wait_no_pending_installs(DWORD timeout_ms);

// A HID channel to the entry's simulator (hid_channel.cpp).
devices::Opened<devices::HidChannel> connect_hid(const BusEntry& entry, bool input);

// A pipe channel to the entry's simulator (pipe_channel.cpp).
devices::Opened<devices::TransferChannel> connect_pipes(const BusEntry& entry);

}  // namespace plat::devbus
