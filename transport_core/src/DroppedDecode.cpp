#include "DroppedDecode.h"

#include "vx_log.h"

std::string DroppedDecodeScanner(std::string_view serial, std::string_view address) {
    if (!serial.empty()) return "S/N " + std::string(serial);
    return "at " + std::string(address);
}

void LogDroppedDecode(const char* function, std::size_t bytes, const std::vector<uint8_t>& slots,
                      const std::string& scanner, std::string_view why) {
    if (slots.empty()) {
        VX_LOG_NAMED(function, spdlog::level::warn,
                     "Decode data of {} bytes of the scanner {} is dropped: {}", bytes, scanner,
                     why);
        return;
    }
    std::string place;
    for (const uint8_t slot : slots) {
        if (!place.empty()) place += '/';
        place += static_cast<char>('1' + slot);
    }
    VX_LOG_NAMED(function, spdlog::level::warn,
                 "Decode data of {} bytes read at {} behind the scanner {} is dropped: {}", bytes,
                 place, scanner, why);
}
