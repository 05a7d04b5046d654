// Helpers shared by the Fenwick tests: script text, GUIDs and the event log.
#pragma once

#include <string>
#include <vector>

#include "platform/io.h"

namespace fenwick::test {

// UTF-16 from ASCII/Latin-1 text, one unit per byte.
inline std::u16string U16(std::string_view s) {
    std::u16string out;
    for (unsigned char c : s) out += static_cast<char16_t>(c);
    return out;
}

// Joins lines with CR LF, as a client writes a script.
inline std::u16string Script(std::initializer_list<std::string_view> lines) {
    std::u16string out;
    for (auto line : lines) out += U16(line) + u"\r\n";
    return out;
}

// UTF-8 of 16-bit text (ASCII and Latin-1 only, as the tests use it).
inline std::string Utf8(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

inline GUID MakeGuid(std::uint32_t n) {
    return GUID{n, 0x1234, 0x5678, {0x90, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67}};
}

struct Event {
    std::string source;
    int type = 0;
    int category = 0;
    unsigned id = 0;
    std::string text;  // the single string, UTF-8
};

// Every event-log entry written so far in this test's machine root.
inline std::vector<Event> ReadEvents() {
    std::vector<Event> events;
    for (const auto& r : plat::read_event_log()) {
        events.push_back({r.source, r.type, r.category, r.event_id,
                          r.strings.empty() ? std::string() : r.strings[0]});
    }
    return events;
}

inline constexpr const char* kAppLoaded = "\r\n\r\nAPPLICATION TARN SCRIPT LOADED SUCCESSFULLY.";
inline constexpr const char* kAppError = "\r\n\r\nAPPLICATION TARN SCRIPT ERROR DETECTED.";
inline constexpr const char* kKeLoaded =
    "\r\n\r\nKEYBOARD EMULATOR TARN SCRIPT LOADED SUCCESSFULLY.";
inline constexpr const char* kKeError = "\r\n\r\nKEYBOARD EMULATOR TARN SCRIPT ERROR DETECTED.";

}  // namespace fenwick::test
