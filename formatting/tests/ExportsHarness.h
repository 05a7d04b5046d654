// Calls the exports of Fenwick.so the way a host does: a writable script buffer and an
// 8192-byte data buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Fenwick.h"
#include "TestSupport.h"

namespace fenwick::test {

struct Outcome {
    std::string data;  // the caller's bytes after the call, up to the returned length
    LONG status = 0;
    bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{status " << o.status << ", \"" << o.data << "\"}";
}

inline bool Assign(const GUID& id, std::u16string text) {
    return Vosk_AssignScript(&id, text.data());
}

inline Outcome Execute(const GUID& id, std::string_view input, LONG codeType = 0,
                       LONG protocol = 0) {
    std::vector<BYTE> buffer(VOSK_FORMAT_CAPACITY, 0xEE);
    std::memcpy(buffer.data(), input.data(), input.size());
    const FormatResult r =
        Vosk_Execute(&id, buffer.data(), static_cast<LONG>(input.size()), codeType, protocol);
    EXPECT_EQ(r.data, buffer.data());
    EXPECT_EQ(r.reserved, 0u);
    if (r.status != FORMAT_STATUS_DONE) {
        EXPECT_EQ(r.length, static_cast<LONG>(input.size()));
        EXPECT_EQ(std::memcmp(buffer.data(), input.data(), input.size()), 0) << "bytes changed";
    }
    EXPECT_GE(r.length, 0);
    EXPECT_LE(r.length, VOSK_FORMAT_CAPACITY);
    return {std::string(reinterpret_cast<const char*>(buffer.data()),
                        static_cast<std::size_t>(r.length)),
            r.status};
}

// The action lines in one rule without criteria.
inline std::u16string ActionRule(std::initializer_list<std::string_view> actions) {
    std::u16string out = Script({"BEGIN_RULE", "BEGIN_ACTION"});
    for (auto a : actions) out += U16(a) + u"\r\n";
    return out + Script({"END_ACTION", "END_RULE"});
}

}  // namespace fenwick::test
