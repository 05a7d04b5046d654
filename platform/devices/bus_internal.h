// Helpers shared by the sources of the devices area (not part of the public interface).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/devbus.h"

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

// ASCII case-insensitive equality (paths and instance ids).
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace plat::devbus
