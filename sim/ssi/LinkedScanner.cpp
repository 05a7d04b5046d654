#include "ssisim/LinkedScanner.h"

#include <unistd.h>

#include <chrono>

#include "platform/base.h"

namespace ssisim {

namespace bus = sim::devicebus;
namespace bt = plat::btbus;

namespace {

constexpr auto kRetry = std::chrono::milliseconds(200);
// How long the run loop waits at once on a link or on being plugged; a new wait follows
// when nothing changed (every change wakes it before).
constexpr auto kIdleWait = std::chrono::seconds(5);
constexpr int kBulkChannel = 1;

const char* result_text(bus::PairResult r) {
    switch (r) {
        case bus::PairResult::paired:
            return "paired";
        case bus::PairResult::refused:
            return "refused";
        case bus::PairResult::no_answer:
            break;
    }
    return "no answer";
}

bool closed_by_host(SsiScanner& s) {
    return s.WaitForHostClose(std::chrono::milliseconds(0));
}

}  // namespace

// ---- Bluetooth -----------------------------------------------------------------------------
BtScanner::BtScanner(BtScannerOptions options) : options_(std::move(options)) {
    if (bt::radio_addresses().empty()) {
        radio_ =
            std::make_unique<bus::Device>(bus::bt_radio(options_.radioAddress, options_.radioName));
        ownsRadio_ = true;
    }
    inRange_ = std::make_unique<bus::Device>(
        bus::bt_remote(options_.address, options_.name, options_.classOfDevice));
    if (options_.bulkRecords != 0)
        bulk_ = std::make_unique<BulkChannel>(
            options_.address, kBulkChannel,
            [this](const std::vector<Bytes>& packets, std::size_t bytes) {
                WithScanner([&](SsiScanner& s) { s.TakeBulk(packets, bytes); });
            });
    plugged_ = true;
    connector_ = std::thread([this] { Run(); });
}

BtScanner::~BtScanner() {
    bulk_.reset();
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        DropLinkLocked();
        cv_.notify_all();
    }
    connector_.join();
    scanner_.reset();
    comPort_.reset();
    inRange_.reset();
    radio_.reset();
}

void BtScanner::Log(const std::string& line) {
    if (options_.log) options_.log(line);
}

void BtScanner::DropLinkLocked() {
    if (!scanner_) return;
    scanner_->Disconnect();
    scanner_.reset();
}

void BtScanner::Plug() {
    std::lock_guard lock(mu_);
    if (scanner_ && closed_by_host(*scanner_)) scanner_.reset();
    plugged_ = true;
    cv_.notify_all();
}

void BtScanner::Unplug() {
    std::lock_guard lock(mu_);
    plugged_ = false;
    if (scanner_) {
        DropLinkLocked();
        Log("disconnected");
    }
    cv_.notify_all();
}

bool BtScanner::Scan(uint8_t codeType, const Bytes& data, std::string* error) {
    std::lock_guard lock(mu_);
    if (!scanner_ || closed_by_host(*scanner_)) {
        *error = "not connected";
        return false;
    }
    scanner_->SendLabel(codeType, SsiScanner::BarcodeItem(std::string(data.begin(), data.end())));
    return true;
}

bool BtScanner::Radio(bool on, std::string* error) {
    std::lock_guard lock(mu_);
    if (!ownsRadio_) {
        *error = "the radio on the bus is not this simulator's";
        return false;
    }
    if (on && !radio_) {
        radio_ =
            std::make_unique<bus::Device>(bus::bt_radio(options_.radioAddress, options_.radioName));
        Log("radio on");
    } else if (!on && radio_) {
        // The link goes with the radio.
        if (scanner_) {
            DropLinkLocked();
            Log("disconnected");
        }
        radio_.reset();
        Log("radio off");
    }
    cv_.notify_all();
    return true;
}

bool BtScanner::WaitConnected(DWORD timeoutMs) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, plat::scaled(std::chrono::milliseconds(timeoutMs)),
                        [&] { return scanner_ != nullptr; });
}

bool BtScanner::WithScanner(const std::function<void(SsiScanner&)>& fn) {
    std::lock_guard lock(mu_);
    if (!scanner_) return false;
    fn(*scanner_);
    return true;
}

bool BtScanner::TryConnect() {
    if (bt::radio_addresses().empty()) return false;
    if (!bt::is_paired(options_.address)) {
        const std::string port = port_.value_or(bus::free_com_port());
        auto result = bus::pair(options_.address, options_.name, options_.classOfDevice,
                                options_.pairing, port);
        Log(std::string("pairing: ") + result_text(result));
        if (result == bus::PairResult::paired && !comPort_) {
            port_ = port;
            auto node = std::make_unique<bus::Device>(
                bus::bt_serial_port(options_.address, port, options_.serviceName));
            std::lock_guard lock(mu_);
            comPort_ = std::move(node);
        }
    }
    const int fd = bus::connect_to_host(options_.address, bus::kSerialPortService);
    if (fd < 0) return false;
    // It answers the host only once taken up: made ready before, the host could read it
    // without a change that found no connection to pass to.
    auto scanner = std::make_shared<SsiScanner>(fd, std::vector<uint8_t>{}, options_.identity,
                                                /*reading=*/false);
    scanner->SetBulk(options_.bulkRecords, options_.bulkWindow);
    std::lock_guard lock(mu_);
    // Unplugged, or the radio went, meanwhile: the new connection goes unused.
    if (stopping_ || !plugged_ || scanner_ || (ownsRadio_ && !radio_)) return true;
    if (options_.configure) options_.configure(*scanner);
    scanner->SetReading(true);
    scanner_ = std::move(scanner);
    Log("connected");
    cv_.notify_all();
    return true;
}

void BtScanner::Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        if (plugged_ && !scanner_) {
            lock.unlock();
            const bool connected = TryConnect();
            lock.lock();
            if (!connected) cv_.wait_for(lock, kRetry, [&] { return stopping_ || !plugged_; });
            continue;
        }
        if (scanner_) {
            // Connected: the link ends when the host closes it or this side drops it (its
            // reader sees either); a link the host closed is connected again.
            std::shared_ptr<SsiScanner> link = scanner_;
            lock.unlock();
            const bool ended = link->WaitForHostClose(kIdleWait);
            lock.lock();
            if (ended && scanner_ == link) {
                scanner_.reset();
                Log("disconnected by the host");
            }
            link.reset();
            continue;
        }
        cv_.wait_for(lock, kIdleWait, [&] { return stopping_ || plugged_; });
    }
}

// ---- Serial port ---------------------------------------------------------------------------
SerialScanner::SerialScanner(int port, sim::ibm::Identity identity, LinkLog log)
    : port_(port), identity_(std::move(identity)), log_(std::move(log)) {
    Plug();
}

SerialScanner::~SerialScanner() {
    Unplug();
}

void SerialScanner::Plug() {
    if (server_) return;
    server_ = bus::StreamServer::serial(bus::serial_port("COM" + std::to_string(port_)),
                                        [this](int fd) { Connected(fd); });
}

void SerialScanner::Unplug() {
    server_.reset();  // the host's connection goes with it
    std::lock_guard lock(mu_);
    scanner_.reset();
}

void SerialScanner::Connected(int fd) {
    auto scanner = std::make_unique<SsiScanner>(fd, std::vector<uint8_t>{}, identity_);
    std::lock_guard lock(mu_);
    scanner_ = std::move(scanner);  // the one before was left by its host
    if (log_) log_("opened by the host");
    cv_.notify_all();
}

bool SerialScanner::Scan(uint8_t codeType, const Bytes& data, std::string* error) {
    std::lock_guard lock(mu_);
    if (!scanner_ || closed_by_host(*scanner_)) {
        *error = "the port is not open";
        return false;
    }
    scanner_->SendLabel(codeType, SsiScanner::BarcodeItem(std::string(data.begin(), data.end())));
    return true;
}

bool SerialScanner::WaitConnected(DWORD timeoutMs) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, plat::scaled(std::chrono::milliseconds(timeoutMs)),
                        [&] { return scanner_ != nullptr && !closed_by_host(*scanner_); });
}

bool SerialScanner::WithScanner(const std::function<void(SsiScanner&)>& fn) {
    std::lock_guard lock(mu_);
    if (!scanner_) return false;
    fn(*scanner_);
    return true;
}

}  // namespace ssisim
