/*
 * Backs the tests with a message recorder, a log capture and a scanner over a socket pair. Posted
 * messages are pumped on the test's thread and their blocks copied before Release gives them up,
 * while log lines may come from other threads and are kept under a lock. ScannerTest passes the
 * host end to the scanner and the peer end to the simulated one; its teardown closes what was not
 * passed on, then compares the live counts with those taken at the start.
 */
#include "HalyardTestSupport.h"

#include <poll.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "HalyardGlobals.h"

namespace halyardtest {
namespace {

const char16_t kPlugInClass[] = u"HalyardTestPlugInWindow";

// Copies what the message's block holds, as the block goes at Release. Pointers inside the copied
// records still aim at the original memory, so afterwards use imageBytes, child and cascadeBytes
// instead. A wParam of 0 carries no block and leaves the defaults.
Posted Copy(const vxtest::PostedMessage& m) {
    Posted p;
    p.msg = m.message;
    p.wParam = m.wParam;
    p.lParam = m.lParam;
    if (m.message == WM_DECODE && m.wParam != 0) {
        p.decode = std::make_shared<DecodeDataRecord>(*m.Block<DecodeDataRecord>());
    } else if ((m.message == WM_IMAGE || m.message == WM_XFERSTATUS) && m.wParam != 0) {
        p.image = *m.Block<ImageEventRecord>();
        if (m.message == WM_IMAGE && p.image.pData != nullptr && p.image.nDataLength > 0) {
            p.imageBytes.assign(p.image.pData, p.image.pData + p.image.nDataLength);
        }
    }
    if (m.message == WM_DEVICE_NOTIFICATION && m.wParam != 0) {
        p.device = *m.Block<PnPDeviceInfo>();
        // The service frees the cascade's block with GlobalFree: one from elsewhere has no size.
        if (p.device.pCascadedDevices != nullptr)
            p.cascadeBytes = GlobalSize(p.device.pCascadedDevices);
        // As the service reads it: a topology change's one scanner is found by its pointer.
        if (p.device.bIsTopologyChange != 0 && p.device.nDeviceCount > 0 &&
            p.device.pCascadedDevices != nullptr)
            p.child = p.device.pCascadedDevices[0];
    } else if (m.message == WM_VX_BT_PAIRING && m.wParam != 0) {
        p.pairingType = m.Block<ParameterBarcodeData>()->dwType;
    } else if ((m.message == WM_FU_STARTED || m.message == WM_FU_PROGRESS ||
                m.message == WM_FU_END) &&
               m.wParam != 0) {
        p.firmware = *m.Block<NotificationRecord>();
    }
    return p;
}

}  // namespace

// ---- ServiceWindowRecorder ----------------------------------------------------------------

ServiceWindowRecorder::ServiceWindowRecorder() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &ServiceWindowRecorder::PlugInProc;
    wc.lpszClassName = kPlugInClass;
    RegisterClassExW(&wc);  // once per process; later calls find it registered
    plugIn_ = CreateWindowExW(0, kPlugInClass, u"plug-in", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                              nullptr);
    // Set after creation, so PlugInProc meets a null pointer for the messages sent while the
    // window is made and hands them to the default procedure.
    SetWindowLongPtrW(plugIn_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

ServiceWindowRecorder::~ServiceWindowRecorder() {
    // Queued messages are served while the pointer is still set; it is then cleared, so that what
    // DestroyWindow sends no longer reaches this object.
    service_.Pump();
    SetWindowLongPtrW(plugIn_, GWLP_USERDATA, 0);
    DestroyWindow(plugIn_);
}

LRESULT ServiceWindowRecorder::PlugInProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<ServiceWindowRecorder*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr && msg == WM_BT_DEVICE_DETACHED) {
        self->plugInPosts_.push_back({msg, wParam, lParam, nullptr, {}, {}});
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

bool ServiceWindowRecorder::WaitFor(UINT msg, std::size_t count,
                                    std::chrono::milliseconds timeout) {
    // These reports go to the plug-in's own window, so the recorded service messages are ignored
    // and its own list is counted. The wait still runs through service_, which serves the queue
    // that fills the list.
    if (msg == WM_BT_DEVICE_DETACHED) {
        return service_.WaitFor([&](const auto&) { return plugInPosts_.size() >= count; }, timeout);
    }
    return service_.WaitForCount(msg, count, timeout);
}

const std::vector<Posted>& ServiceWindowRecorder::Copies() {
    service_.Pump();
    const auto& all = service_.All();
    // copies_.size() is the index of the first message not yet copied: with 3 copied and 5
    // recorded, 3 and 4 are taken. This holds only while both lists are emptied together.
    for (std::size_t i = copies_.size(); i < all.size(); ++i) copies_.push_back(Copy(all[i]));
    return copies_;
}

std::vector<Posted> ServiceWindowRecorder::Of(UINT msg) {
    if (msg == WM_BT_DEVICE_DETACHED) {
        service_.Pump();
        return plugInPosts_;
    }
    std::vector<Posted> out;
    for (const Posted& p : Copies()) {
        if (p.msg == msg) out.push_back(p);
    }
    return out;
}

std::vector<Posted> ServiceWindowRecorder::All() {
    return Copies();
}

bool ServiceWindowRecorder::ServeUntil(const std::function<bool()>& done,
                                       std::chrono::milliseconds timeout) {
    return service_.WaitFor([&](const auto&) { return done(); }, timeout);
}

void ServiceWindowRecorder::Release() {
    // Serves late messages first so their blocks are released too. Clearing only service_ would
    // leave, say, 5 old copies, and the next 5 messages would never be copied. plugInPosts_ is
    // kept.
    service_.Pump();
    copies_.clear();
    service_.Clear();
}

// ---- LogCapture -------------------------------------------------------------------------

// Keeps every formatted line and wakes those who wait for one.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string Text() const {
        std::lock_guard lock(textLock_);
        return text_;
    }
    std::optional<spdlog::level::level_enum> LevelOf(const std::string& line) const {
        std::lock_guard lock(textLock_);
        for (const auto& [level, text] : lines_)
            if (text.find(line) != std::string::npos) return level;
        return std::nullopt;
    }
    template <class Pred>
    bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(textLock_);
        // pred runs with textLock_ held and must not call Text or LevelOf, which lock the same
        // non-recursive mutex. It is tested before the first wait, so lines logged earlier count.
        return changed_.wait_for(lock, timeout, [&] { return pred(text_); });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        {
            std::lock_guard lock(textLock_);
            text_.append(buf.data(), buf.size());
            lines_.emplace_back(msg.level, std::string(buf.data(), buf.size()));
        }
        changed_.notify_all();
    }
    void flush_() override {}

private:
    mutable std::mutex textLock_;
    mutable std::condition_variable changed_;
    std::string text_;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_;
};

namespace {
std::size_t CountIn(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    // Steps on by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}
}  // namespace

namespace {
// Forwards each line to the gate of the moment, outside its own lock (a gate may hold a line).
class GateSlot final : public spdlog::sinks::sink {
public:
    void Set(std::shared_ptr<spdlog::sinks::sink> gate) {
        std::lock_guard lock(lock_);
        gate_ = std::move(gate);
    }
    void log(const spdlog::details::log_msg& msg) override {
        // This copy keeps the gate alive while it logs, even if Set replaces it meanwhile. Calling
        // it under lock_ would make Set wait for as long as the gate holds a line.
        std::shared_ptr<spdlog::sinks::sink> gate;
        {
            std::lock_guard lock(lock_);
            gate = gate_;
        }
        if (gate) gate->log(msg);
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::mutex lock_;
    std::shared_ptr<spdlog::sinks::sink> gate_;
};

const std::shared_ptr<GateSlot>& TheGateSlot() {
    // One slot for the process, shared by the logger of each LogCapture, so a gate can change
    // without replacing the default logger.
    static const auto slot = std::make_shared<GateSlot>();
    return slot;
}
}  // namespace

void SetLogGate(std::shared_ptr<spdlog::sinks::sink> gate) {
    TheGateSlot()->Set(std::move(gate));
}

LogCapture::LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("halyard-test",
                                                   spdlog::sinks_init_list{sink_, TheGateSlot()});
    logger->set_level(spdlog::level::trace);
    logger->set_pattern("%! %v");
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
    // Puts back what the constructor found, so captures that overlap must end in reverse order.
    spdlog::set_default_logger(previous_);
}

std::string LogCapture::Text() const {
    return sink_->Text();
}

std::optional<spdlog::level::level_enum> LogCapture::LevelOf(const std::string& line) const {
    return sink_->LevelOf(line);
}

bool LogCapture::WaitFor(const std::string& line, std::size_t count,
                         std::chrono::milliseconds timeout) const {
    return sink_->WaitUntil([&](const std::string& text) { return CountIn(text, line) >= count; },
                            timeout);
}

std::size_t LogCapture::Count(const std::string& line) const {
    // Works on a snapshot, so logging goes on meanwhile. It counts as WaitFor does, so a test can
    // take this number and wait for one more.
    const std::string text = Text();
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

// ---- ScannerTest ------------------------------------------------------------------------

void ScannerTest::SetUp() {
    // Taken before the sockets and the scanner exist, so TearDown can expect the same numbers once
    // they are gone.
    handles_before_ = plat::live_handle_count();
    live_before_ = vxtest::Live();
    ghServiceWnd = window_.hwnd();
    gDWRegSSIWriteTimeout = 5000;
    SetUpPair();
}

void ScannerTest::SetUpPair() {
    ASSERT_TRUE(plat::winsock::make_stream_pair(&host_, &peer_));
}

void ScannerTest::TearDownPair() {
    if (scanner_) {
        // Off the list before it is freed, or gScannerList could keep a dangling pointer.
        gScannerList.Remove(scanner_.get());
        scanner_.reset();  // closes the socket it was given
    }
    // Still valid only if Scanner was not called for this pair; likewise peer_ is -1 once StartSim
    // has passed it on, so neither end is closed twice.
    if (host_ != INVALID_SOCKET) closesocket(host_);
    host_ = INVALID_SOCKET;
    sim_.reset();
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
}

void ScannerTest::TearDown() {
    TearDownPair();
    ghServiceWnd = nullptr;
    gDWRegSSIWriteTimeout = 0;
    plat::set_time_scale(1.0);
    // Must come before the checks: blocks of messages still queued or recorded would show up as
    // live.
    window_.Release();
    EXPECT_EQ(plat::live_handle_count(), handles_before_);
    EXPECT_EQ(vxtest::Live(), live_before_);
}

CSSIScanner& ScannerTest::Scanner() {
    if (!scanner_) {
        scanner_ = std::make_unique<CSSIScanner>("AABBCCDDEEFF", static_cast<uint64_t>(host_));
        host_ = INVALID_SOCKET;  // the scanner's from here on
    }
    return *scanner_;
}

PnPDeviceInfo& ScannerTest::AddChild(int slot, const char* serial) {
    CSSIScanner& s = Scanner();
    if (s.m_DevInfo.pCascadedDevices == nullptr) {
        s.m_DevInfo.pCascadedDevices =
            static_cast<PnPDeviceInfo*>(std::calloc(CASCADE_SLOTS, sizeof(PnPDeviceInfo)));
        s.m_DevInfo.bHasCascadedDevices = 1;
    }
    // slot runs from 1 to CASCADE_SLOTS, so slot 1 is index 0. The array starts zeroed, which
    // leaves the other slots not present.
    PnPDeviceInfo& child = s.m_DevInfo.pCascadedDevices[slot - 1];
    CopyFixedString(child.SerialNumber, serial);
    CopyFixedString(child.ModelNumber, "CORDLESS");
    CopyFixedString(child.GUID, "");
    child.byDevType = DEVTYPE_CORDLESS;
    child.hDevice = s.DeviceHandleValue();
    child.bPresent = 1;
    return child;
}

void ScannerTest::Receive(const Bytes& bytes) {
    Scanner().m_cbSsiBuff.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    Scanner().ExtractPacketsAndProcess();
}

Bytes ScannerTest::Drain(std::size_t min, std::chrono::milliseconds timeout) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint8_t buf[4096];
        const ssize_t n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            out.insert(out.end(), buf, buf + n);
            continue;
        }
        // Checked only once a read brings nothing more, so bytes beyond min are returned too. With
        // min 6 and 4 bytes read, it polls for what is left of the one deadline and at its end
        // returns the 4.
        if (out.size() >= min) return out;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return out;
        pollfd fd{peer_, POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()));
    }
}

ssisim::SsiScanner& ScannerTest::StartSim(std::vector<uint8_t> sharedKey) {
    sim_ = std::make_unique<ssisim::SsiScanner>(peer_, std::move(sharedKey));
    peer_ = -1;
    return *sim_;
}

Bytes Packet(Bytes withoutChecksum) {
    return ssisim::WithChecksum(std::move(withoutChecksum));
}

std::string Hex(const Bytes& bytes) {
    std::string out;
    for (uint8_t b : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", b);
        out += hex;
    }
    // Drops the last space, so bytes 5 and 160 give "05 A0"; pop_back on an empty string is
    // undefined.
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace halyardtest
