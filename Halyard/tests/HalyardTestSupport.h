// What the Halyard tests share: a recording stand-in for the service's window, a log
// capture, and a scanner object over one end of a socket pair.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "SSIScanner.h"
#include "decode_data.h"
#include "image_records.h"
#include "notification.h"
#include "parameter_barcode.h"
#include "platform/user.h"
#include "pnp_device_info.h"
#include "ssisim/SsiScanner.h"
#include "transport_test_support.h"

namespace halyardtest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
inline constexpr auto kBound = 10s;  // generous bound for what must come

// One message that reached the service window, with copies of what its block holds.
struct Posted {
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::shared_ptr<DecodeDataRecord> decode;  // WM_DECODE
    ImageEventRecord image{};                  // WM_IMAGE, WM_XFERSTATUS (kept by the plug-in)
    Bytes imageBytes;
    PnPDeviceInfo device{};         // WM_DEVICE_NOTIFICATION
    PnPDeviceInfo child{};          // its one cascaded record, for a topology change
    std::size_t cascadeBytes = 0;   // the size of the block its cascade is in (0: none)
    uint32_t pairingType = 0;       // WM_VX_BT_PAIRING
    NotificationRecord firmware{};  // WM_FU_STARTED, WM_FU_PROGRESS, WM_FU_END
};

// The service's hidden window of the framework's tests (on the test thread, which it
// serves while it waits), seen through copies of the blocks, and beside it the
// plug-in's own window, which receives the reader's end report.
class ServiceWindowRecorder {
public:
    ServiceWindowRecorder();
    ~ServiceWindowRecorder();
    HWND hwnd() const { return service_.Handle(); }
    HWND plugInWindow() const { return plugIn_; }
    bool WaitFor(UINT msg, std::size_t count, std::chrono::milliseconds timeout = kBound);
    std::vector<Posted> Of(UINT msg);
    std::vector<Posted> All();
    // Serves what is queued and releases the blocks as the service would.
    void Release();
    // Serves the thread's queue until done() holds; false after timeout.
    bool ServeUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kBound);

private:
    static LRESULT PlugInProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    // Copies of the messages recorded so far, taken once each.
    const std::vector<Posted>& Copies();
    vxtest::ServiceWindow service_;
    std::vector<Posted> copies_;
    HWND plugIn_ = nullptr;
    std::vector<Posted> plugInPosts_;
};

// Log lines "<function> <text>" of the default logger while it lives.
class CaptureSink;
// The sink a capture's logger also writes to while a test sets one (a gate on a line): it
// comes and goes while the plug-in's threads log, where the process's default logger may
// change only while none runs. nullptr: none.
void SetLogGate(std::shared_ptr<spdlog::sinks::sink> gate);

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string Text() const;
    bool Contains(const std::string& line) const { return Text().find(line) != std::string::npos; }
    std::size_t Count(const std::string& line) const;
    // The level of the first line that holds line; nullopt when none does.
    std::optional<spdlog::level::level_enum> LevelOf(const std::string& line) const;
    // Waits until line has been logged at least count times; false after timeout.
    bool WaitFor(const std::string& line, std::size_t count,
                 std::chrono::milliseconds timeout = kBound) const;

private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

// A scanner object on one end of a socket pair; the other end is read here (Drain)
// or served by a simulated scanner (StartSim). The service window is recorded.
// A management read of one attribute number, its value into item (cleared at the end).
struct OneAttributeGet {
    explicit OneAttributeGet(int16_t attribute) : number(attribute) {
        request.nCommand = ATTR_GET;
        request.wLength = 6;
        request.wCount = 1;
        request.pData = &number;
        reply.SetListPointer(&item);
        reply.SetListCount(1);
    }
    OneAttributeGet(const OneAttributeGet&) = delete;
    OneAttributeGet& operator=(const OneAttributeGet&) = delete;
    ~OneAttributeGet() { VariantClear(&item.vValue); }

    int16_t number;
    AttributeEntry item{};
    RMDRequest request{};
    CommandResponse reply{};
};

class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A fresh socket pair (SetUp makes the first); the scanner, the simulated scanner and
    // the pair go with TearDownPair.
    void SetUpPair();
    void TearDownPair();

    // The scanner (made on first use).
    CSSIScanner& Scanner();
    // Hands the bytes to the receive stream as one received chunk.
    void Receive(const Bytes& bytes);
    // Gives the scanner's root a children array with one cordless scanner in slot
    // (1-based).
    PnPDeviceInfo& AddChild(int slot, const char* serial);
    // What the host wrote to the peer since the last call, waiting up to timeout for at
    // least min bytes.
    Bytes Drain(std::size_t min = 0, std::chrono::milliseconds timeout = 2s);
    // Serves the peer end with a simulated scanner from here on.
    ssisim::SsiScanner& StartSim(std::vector<uint8_t> sharedKey = {});

    ServiceWindowRecorder window_;
    LogCapture log_;
    SOCKET host_ = INVALID_SOCKET;
    int peer_ = -1;
    std::unique_ptr<CSSIScanner> scanner_;
    std::unique_ptr<ssisim::SsiScanner> sim_;
    std::size_t handles_before_ = 0;
    vxtest::LiveCounts live_before_{};
};

// Packet bytes with their checksum.
Bytes Packet(Bytes withoutChecksum);
std::string Hex(const Bytes& bytes);

}  // namespace halyardtest
