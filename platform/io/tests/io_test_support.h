// Helpers shared by the io tests.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/io.h"

namespace iotest {

namespace fs = std::filesystem;

// A fresh, empty folder for the running test, under the test's own machine root.
inline fs::path scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path p = plat::machine_path("io-tests") /
                 (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// The Windows-style form of p.
inline std::u16string win(const fs::path& p) {
    return plat::to_win_path(p);
}

// Names for table cases: their index, or a description reduced to letters and digits.
struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        std::string name;
        if constexpr (requires { info.param.what; }) {
            for (const char* p = info.param.what; *p; ++p) {
                if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
            }
        }
        return name.empty() ? "case" + std::to_string(info.index) : name;
    }
};

// ASCII text as UTF-16.
inline std::u16string ascii16(std::string_view s) {
    return std::u16string(s.begin(), s.end());
}

inline void write_text(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace iotest
