// Test support of the transport framework and its plug-ins:
// - ServiceWindow: a window on the test thread that stands for the service's hidden
//   window. It records every message posted to it, owns the posted blocks (released
//   as the service releases them) and pumps the thread's queue, so that a plug-in's
//   child window created on this thread is served too.
// - EngineScanner: a HID scanner object whose management exchanges go straight to a
//   simulated scanner's management engine instead of HID reports, for tests of the
//   protocol, the command entry and the cascades without a device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "HIDScanner.h"
#include "Transport.h"
#include "ibmhid/management.h"
#include "platform/user.h"

namespace vxtest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

struct PostedMessage {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    template <class T>
    T* Block() const {
        return reinterpret_cast<T*>(wParam);
    }
};

class ServiceWindow {
public:
    ServiceWindow();
    ~ServiceWindow();
    ServiceWindow(const ServiceWindow&) = delete;
    ServiceWindow& operator=(const ServiceWindow&) = delete;

    HWND Handle() const { return m_hwnd; }
    // Serves the thread's queue until pred holds for the recorded messages, at most
    // `timeout` (scaled by nothing: generous bounds); true when it holds.
    bool WaitFor(const std::function<bool(const std::vector<PostedMessage>&)>& pred,
                 std::chrono::milliseconds timeout = 20s);
    // Waits for `count` messages of this id.
    bool WaitForCount(UINT message, std::size_t count, std::chrono::milliseconds timeout = 20s);
    // Serves what is queued now, without waiting.
    void Pump();
    // The recorded messages of this id (still owned by the window).
    std::vector<PostedMessage> Of(UINT message) const;
    const std::vector<PostedMessage>& All() const { return m_messages; }
    // Releases every recorded block as the service would, and forgets the messages.
    void Clear();
    // Messages whose block was no live block when the window took it (freed by the poster).
    std::size_t FreedBeforeTaken() const { return m_freedBeforeTaken; }

    static ServiceWindow* FromHandle(HWND hwnd);
    void Record(UINT message, WPARAM wParam, LPARAM lParam);

private:
    HWND m_hwnd = nullptr;
    std::vector<PostedMessage> m_messages;
    std::size_t m_freedBeforeTaken = 0;
};

// The messages the plug-ins post, as the service window records them.
bool IsPluginMessage(UINT message);

// A scanner of a cascade whose management packets go to a simulated engine.
class EngineScanner : public CHIDScanner {
public:
    EngineScanner(CTransport& transport, std::shared_ptr<sim::ibm::Node> root,
                  const std::string& usbSerial);
    ~EngineScanner() override;

    bool FlushDIO() override { return true; }
    bool ProcessInterfaceCmd(const uint8_t* packet, uint16_t length, uint8_t* reply,
                             uint16_t* replyLength) override;

    // What the host sent, in order.
    std::vector<Bytes> Requests() const;
    void ClearRequests();
    // Changes the simulated tree under the scanner's lock, between two exchanges of the
    // transport's threads (a topology thread may be asking the engine meanwhile).
    void Edit(const std::function<void()>& change);

    sim::ibm::ManagementEngine engine;
    // Called with every request before the engine answers (under the scanner's lock).
    std::function<void(const Bytes&)> onRequest;
    // Replaces the engine's answer when set.
    std::function<std::optional<Bytes>(const Bytes&)> script;
    // An error record is a failed exchange, as the HID reports give it; when set it is a
    // reply like any other, as a scanner on a serial link gives it.
    bool errorRecordIsAReply = false;

private:
    mutable std::mutex m_lock;
    std::vector<Bytes> m_requests;
    HANDLE m_identity = nullptr;
};

// A node of a cascade.
std::shared_ptr<sim::ibm::Node> MakeNode(const std::string& serial, const std::string& model,
                                         const std::string& deviceClass,
                                         const std::string& rsmVersion = "2.0");

// A firmware download's notification as the service window receives it.
struct FirmwareNote {
    UINT message;
    int32_t count;
    int16_t code;
    int32_t component;
    int32_t status;
    bool operator==(const FirmwareNote&) const = default;
};
std::ostream& operator<<(std::ostream& out, const FirmwareNote& n);

// Live BSTRs, arrays and allocator blocks, for checks that nothing leaks.
struct LiveCounts {
    std::int64_t bstrs;
    std::int64_t arrays;
    std::size_t blocks;
    bool operator==(const LiveCounts&) const = default;
};
LiveCounts Live();

Bytes HexBytes(const char* text);

// The interface path of the first present interface of the class whose path holds the
// vendor text (the one HID scanner of the vendor on the bus, by default); empty if none.
std::string VendorInterfacePath(const GUID* interfaceClass = nullptr,
                                const char* vendorText = "vid_05e0");
inline std::string VendorHidPath() {
    return VendorInterfacePath();
}

}  // namespace vxtest
