#include "HalyardTestSupport.h"

#include <poll.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include "HalyardGlobals.h"

namespace halyardtest {
namespace {

constexpr UINT kStop = WM_APP + 0x77;
thread_local ServiceWindowRecorder* t_recorder = nullptr;

}  // namespace

// ---- ServiceWindowRecorder --------------------------------------------------------------

ServiceWindowRecorder::ServiceWindowRecorder() {
    std::promise<HWND> made;
    auto ready = made.get_future();
    thread_ = std::thread([this, &made] {
        t_recorder = this;
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &ServiceWindowRecorder::WindowProc;
        wc.lpszClassName = u"HalyardTestServiceWindow";
        RegisterClassExW(&wc);
        HWND hwnd = CreateWindowExW(0, u"HalyardTestServiceWindow", u"", WS_OVERLAPPED, 0, 0, 0, 0,
                                    nullptr, nullptr, nullptr, nullptr);
        thread_id_ = GetCurrentThreadId();
        made.set_value(hwnd);
        MSG msg{};
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    hwnd_ = ready.get();
}

ServiceWindowRecorder::~ServiceWindowRecorder() {
    // Posted after everything else: the window handles what came before, then goes.
    PostMessageW(hwnd_, kStop, 0, 0);
    thread_.join();
}

LRESULT ServiceWindowRecorder::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kStop) {
        DestroyWindow(hwnd);
        PostQuitMessage(0);
        return 0;
    }
    if (msg >= WM_APP && t_recorder != nullptr) {
        t_recorder->Record(msg, wParam, lParam);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void ServiceWindowRecorder::Record(UINT msg, WPARAM wParam, LPARAM lParam) {
    Posted p;
    p.msg = msg;
    p.wParam = wParam;
    p.lParam = lParam;
    if (msg == WM_DECODE && wParam != 0) {
        p.decode = std::make_shared<DecodeDataRecord>(*reinterpret_cast<DecodeDataRecord*>(wParam));
        GlobalFree(reinterpret_cast<HGLOBAL>(wParam));
    } else if ((msg == WM_IMAGE || msg == WM_XFERSTATUS) && wParam != 0) {
        p.image = *reinterpret_cast<const ImageEventRecord*>(wParam);
        if (msg == WM_IMAGE && p.image.pData != nullptr && p.image.nDataLength > 0) {
            p.imageBytes.assign(p.image.pData, p.image.pData + p.image.nDataLength);
        }
    }
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(p));
    cv_.notify_all();
}

bool ServiceWindowRecorder::WaitFor(UINT msg, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const Posted& p : posted_) n += p.msg == msg ? 1 : 0;
        return n >= count;
    });
}

std::vector<Posted> ServiceWindowRecorder::Of(UINT msg) const {
    std::lock_guard lock(mu_);
    std::vector<Posted> out;
    for (const Posted& p : posted_) {
        if (p.msg == msg) out.push_back(p);
    }
    return out;
}

std::vector<Posted> ServiceWindowRecorder::All() const {
    std::lock_guard lock(mu_);
    return posted_;
}

// ---- LogCapture -------------------------------------------------------------------------

LogCapture::LogCapture() : out_(std::make_shared<std::ostringstream>()) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(
        "halyard-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_));
    logger->set_level(spdlog::level::trace);
    logger->set_pattern("%! %v");
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
    spdlog::set_default_logger(previous_);
}

std::string LogCapture::Text() const {
    spdlog::default_logger()->flush();
    return out_->str();
}

std::size_t LogCapture::Count(const std::string& line) const {
    const std::string text = Text();
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

// ---- ScannerTest ------------------------------------------------------------------------

void ScannerTest::SetUp() {
    handles_before_ = plat::live_handle_count();
    ghServiceWnd = window_.hwnd();
    gDWRegSSIWriteTimeout = 5000;
    SetUpPair();
}

void ScannerTest::SetUpPair() {
    ASSERT_TRUE(plat::winsock::make_stream_pair(&host_, &peer_));
}

void ScannerTest::TearDownPair() {
    if (scanner_) {
        gScannerList.Remove(scanner_.get());
        scanner_.reset();  // closes the socket it was given
    }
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
    EXPECT_EQ(plat::live_handle_count(), handles_before_);
}

CSSIScanner& ScannerTest::Scanner() {
    if (!scanner_) {
        scanner_ = std::make_unique<CSSIScanner>("AABBCCDDEEFF", host_);
        host_ = INVALID_SOCKET;  // the scanner's from here on
    }
    return *scanner_;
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
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace halyardtest
