/*
 * Matches device names by plain byte tests, folding only A to Z, and reads port numbers from them.
 */
#include "devices/node.h"

namespace plat::devices {

bool iequals_ascii(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

int com_port_number(std::string_view name) {
    if (name.size() < 4 || name.size() > 6 || !iequals_ascii(name.substr(0, 3), "com")) return 0;
    int n = 0;
    for (char c : name.substr(3)) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    // COM0 and COM07 fail on the leading zero, COM256 on the range; three digits keep n below
    // 1000.
    if (name[3] == '0' || n > 255) return 0;
    return n;
}

}  // namespace plat::devices
