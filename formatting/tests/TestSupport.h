// Helpers shared by the Fenwick tests: script text, GUIDs and the event log.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "Platform.h"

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
#if FENWICK_PLATFORM_STANDIN
    std::ifstream in(plat::machine_root() / "fenwick-events.log");
    std::string line;
    while (std::getline(in, line)) {
        Event e;
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (int i = 0; i < 4; ++i) {
            std::size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        e.source = fields[0];
        e.type = std::stoi(fields[1]);
        e.category = std::stoi(fields[2]);
        e.id = static_cast<unsigned>(std::stoul(fields[3]));
        for (std::size_t i = start; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() &&
                (line[i + 1] == 'r' || line[i + 1] == 'n')) {
                e.text += line[i + 1] == 'r' ? '\r' : '\n';
                ++i;
            } else {
                e.text += line[i];
            }
        }
        events.push_back(e);
    }
#else
    for (const auto& r : plat::read_event_log()) {
        events.push_back({r.source, r.type, r.category, r.event_id,
                          r.strings.empty() ? std::string() : r.strings[0]});
    }
#endif
    return events;
}

inline constexpr const char* kAppLoaded = "\r\n\r\nAPPLICATION TARN SCRIPT LOADED SUCCESSFULLY.";
inline constexpr const char* kAppError = "\r\n\r\nAPPLICATION TARN SCRIPT ERROR DETECTED.";
inline constexpr const char* kKeLoaded =
    "\r\n\r\nKEYBOARD EMULATOR TARN SCRIPT LOADED SUCCESSFULLY.";
inline constexpr const char* kKeError = "\r\n\r\nKEYBOARD EMULATOR TARN SCRIPT ERROR DETECTED.";

}  // namespace fenwick::test
