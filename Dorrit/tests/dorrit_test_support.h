// Test support of Dorrit's tests: the log capture, and HID keyboard-mode devices on the
// bus.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devicebus/devicebus.h"
#include "support/log_capture.h"

namespace dorrittest {

using namespace std::chrono_literals;

using vxtest::CaptureLog;
using vxtest::Line;
using vxtest::LogCapture;

// The HID collection of a scanner in keyboard mode: the vendor's, product 0x1200, the
// keyboard usage.
inline sim::devicebus::HidInfo KeyboardInfo(const std::string& serial) {
    sim::devicebus::HidInfo info;
    info.vendor_id = 0x05E0;
    info.product_id = 0x1200;
    info.usage_page = 0x0001;
    info.usage = 0x0006;
    info.input_report_length = 9;
    info.output_report_length = 2;
    info.feature_report_length = 10;
    info.serial_number = serial;
    return info;
}

}  // namespace dorrittest
