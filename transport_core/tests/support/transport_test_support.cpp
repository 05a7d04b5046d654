#include "transport_test_support.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/hid.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/setupapi.h"
#include "posted_blocks.h"
#include "window_messages.h"

namespace vxtest {

namespace {

const char16_t kClassName[] = u"VxTestServiceWindow";

// A plug-in message is recorded only while the window's user data points to its ServiceWindow.
// During creation and after the destructor has cleared the pointer, everything goes to the default
// procedure.
LRESULT CALLBACK ServiceWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (IsPluginMessage(message)) {
        if (ServiceWindow* window = ServiceWindow::FromHandle(hwnd)) {
            window->Record(message, wParam, lParam);
            return 0;
        }
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

// The range includes both its ends. WM_VX_DEVICE_CHANGE is left out because it travels the other
// way, from the service to the plug-in's window.
bool IsPluginMessage(UINT message) {
    return message == WM_SCANNER_BOOTUP ||
           (message >= WM_DECODE && message <= WM_VX_BT_PAIRING && message != WM_VX_DEVICE_CHANGE);
}

ServiceWindow::ServiceWindow() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ServiceWindowProc;
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);  // once per process; later calls find it registered
    m_hwnd = CreateWindowExW(0, kClassName, u"service", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                             nullptr);
    SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

// The order matters: Pump first records what is still queued, so that Clear can release those
// blocks too. The user data is zeroed before DestroyWindow, so messages sent during destruction
// cannot reach this object.
ServiceWindow::~ServiceWindow() {
    Pump();
    Clear();
    if (m_hwnd != nullptr) {
        SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hwnd);
    }
}

ServiceWindow* ServiceWindow::FromHandle(HWND hwnd) {
    return reinterpret_cast<ServiceWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

void ServiceWindow::Record(UINT message, WPARAM wParam, LPARAM lParam) {
    // GlobalSize gives 0 for a handle that is no live block. The message is recorded all the same;
    // only the counter tells the test.
    if (wParam != 0 && IsServiceOwnedBlock(static_cast<int32_t>(message)) &&
        GlobalSize(reinterpret_cast<HGLOBAL>(wParam)) == 0)
        ++m_freedBeforeTaken;
    m_messages.push_back({message, wParam, lParam});
}

void ServiceWindow::Pump() {
    // The null window filter takes messages for every window of the calling thread, so a plug-in's
    // child window is served as well. It must run on the thread that created the windows.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

bool ServiceWindow::WaitFor(const std::function<bool(const std::vector<PostedMessage>&)>& pred,
                            std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Pump();
        // The predicate is tested before the clock, so a timeout of 0 still pumps and tests once.
        if (pred(m_messages)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
    }
}

// Counts everything recorded since the last Clear, including messages that came before this call,
// and is satisfied by more than `count`.
bool ServiceWindow::WaitForCount(UINT message, std::size_t count,
                                 std::chrono::milliseconds timeout) {
    return WaitFor(
        [&](const std::vector<PostedMessage>& all) {
            return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](auto& m) {
                       return m.message == message;
                   })) >= count;
        },
        timeout);
}

// The copies share their block pointers with the record, so they must not be used after Clear.
std::vector<PostedMessage> ServiceWindow::Of(UINT message) const {
    std::vector<PostedMessage> out;
    for (const auto& m : m_messages)
        if (m.message == message) out.push_back(m);
    return out;
}

// The message id selects how its block is released. The freed-before-taken counter is not reset
// here.
void ServiceWindow::Clear() {
    for (const auto& m : m_messages)
        ReleaseEventBlock(static_cast<int32_t>(m.message), reinterpret_cast<void*>(m.wParam));
    m_messages.clear();
}

EngineScanner::EngineScanner(CTransport& transport, std::shared_ptr<sim::ibm::Node> root,
                             const std::string& usbSerial)
    : CHIDScanner(transport, ("\\\\?\\hid#vid_05e0&pid_1300#engine#" + usbSerial).c_str(), 0x1300,
                  0x05E0, usbSerial.c_str(), nullptr),
      engine(std::move(root)) {
    // A live handle of its own gives the scanner a device handle no other object has.
    m_identity = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetDeviceHandle(m_identity);
    m_DevInfo.byInterface = 1;  // no HID file handle: the transport does not close it
    m_RMDProtocol.Bind(this);
}

// The handle is taken out of the scanner before it is closed, so the base destructor, which runs
// later, does not find a closed handle.
EngineScanner::~EngineScanner() {
    m_RMDProtocol.Unbind();
    SetDeviceHandle(nullptr);
    CloseHandle(m_identity);
}

// On entry *replyLength is the capacity of reply, on return the bytes written; a longer answer is
// cut to fit. An empty answer is a failed exchange and leaves both untouched.
bool EngineScanner::ProcessInterfaceCmd(const uint8_t* packet, uint16_t length, uint8_t* reply,
                                        uint16_t* replyLength) {
    Bytes request(packet, packet + length);
    Bytes answer;
    {
        // Held during both callbacks, so neither may call Requests, ClearRequests or Edit: the
        // mutex is not recursive. A callback that blocks also holds up other threads' exchanges.
        std::lock_guard lock(m_lock);
        m_requests.push_back(request);
        if (onRequest) onRequest(request);
        std::optional<Bytes> scripted;
        if (script) scripted = script(request);
        // A script that returns nullopt leaves the request to the engine; one that returns empty
        // bytes makes the exchange fail without asking it.
        answer = scripted ? *scripted : engine.Handle(request);
    }
    if (answer.empty()) return false;
    const std::size_t n = std::min<std::size_t>(answer.size(), *replyLength);
    std::memcpy(reply, answer.data(), n);
    *replyLength = static_cast<uint16_t>(n);
    // An answer whose third byte is 0x50 is an error record. It is copied to reply even when the
    // result is false.
    return errorRecordIsAReply || !(answer.size() > 2 && answer[2] == 0x50);
}

std::vector<Bytes> EngineScanner::Requests() const {
    std::lock_guard lock(m_lock);
    return m_requests;
}

void EngineScanner::ClearRequests() {
    std::lock_guard lock(m_lock);
    m_requests.clear();
}

void EngineScanner::Edit(const std::function<void()>& change) {
    std::lock_guard lock(m_lock);
    change();
}

std::shared_ptr<sim::ibm::Node> MakeNode(const std::string& serial, const std::string& model,
                                         const std::string& deviceClass,
                                         const std::string& rsmVersion) {
    sim::ibm::Identity identity;
    identity.serial = serial;
    identity.model = model;
    identity.deviceClass = deviceClass;
    identity.rsmVersion = rsmVersion;
    return std::make_shared<sim::ibm::Node>(identity);
}

LiveCounts Live() {
    return {plat::bstr_stats().live, plat::safearray_stats().live,
            plat::global_alloc_stats().live_blocks};
}

// Skips whatever is no hex digit and drops an unpaired last digit: "00 04 11" gives three bytes,
// "123" only 0x12. A "0x" prefix would shift the pairs, as its 0 counts as a digit.
Bytes HexBytes(const char* text) {
    Bytes out;
    std::string digits;
    for (const char* p = text; *p; ++p)
        if (std::isxdigit(static_cast<unsigned char>(*p))) digits += *p;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string VendorInterfacePath(const GUID* interfaceClass, const char* vendorText) {
    GUID hid{};
    HidD_GetHidGuid(&hid);
    const GUID* cls = interfaceClass != nullptr ? interfaceClass : &hid;
    HDEVINFO set =
        SetupDiGetClassDevsA(cls, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    std::string path;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; path.empty() && SetupDiEnumDeviceInterfaces(set, nullptr, cls, i, &data);
         ++i) {
        DWORD needed = 0;
        // The first call only asks for the size, as the path's length varies; cbSize below is that
        // of the fixed structure, not of the buffer.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
        std::vector<uint8_t> buffer(needed);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr) &&
            std::string(detail->DevicePath).find(vendorText) != std::string::npos)
            path = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

std::ostream& operator<<(std::ostream& out, const FirmwareNote& n) {
    // Only the message id is in hex; std::dec restores decimal for the other fields and for
    // whatever the stream prints next.
    return out << "{" << std::hex << n.message << std::dec << " n=" << n.count << " code=" << n.code
               << " k=" << n.component << " s=" << n.status << "}";
}

}  // namespace vxtest
