// Device-interface notifications. While any window of the process is registered, the
// backend's watch runs and its changes become arrival and removal messages to the
// registered windows.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "backend.h"
#include "platform/dbt.h"
#include "platform/kernel.h"
#include "platform/text.h"

using plat::fail;

namespace {

using plat::devices::Change;

// A window's registration; the handle table owns it, the notifier lists it.
class Registration : public plat::KernelObject {
public:
    Registration(HWND window, bool all_classes, const GUID& cls, bool wide)
        : window(window), all_classes(all_classes), interface_class(cls), wide(wide) {}
    void on_last_handle_closed() override;

    const HWND window;
    const bool all_classes;
    const GUID interface_class;
    const bool wide;  // _W records, else _A
    // Guarded by the notifier's lock: changes reach the registration once it is armed,
    // that is once the watcher has taken in every change made before it registered.
    std::uint64_t ticket = 0;
    bool armed = false;
    bool live = true;  // guarded by the notifier's delivery lock
};

class Notifier final : public plat::devices::ChangeSink {
public:
    static Notifier& instance() {
        static auto* n = new Notifier;  // never destroyed: the watcher may run at exit
        return *n;
    }
    // False with the last error set when the watcher can not start.
    bool add(const std::shared_ptr<Registration>& r);
    void remove(Registration* r);

    // Called by the watch's thread.
    std::uint64_t sync_point() override;
    void deliver(const plat::devices::DeviceWatch& from,
                 const std::vector<Change>& changes) override;
    void caught_up(std::uint64_t point) override;

private:
    std::mutex mutex_;  // regs_, run_, tickets_, Registration::ticket/armed
    std::condition_variable armed_;
    std::vector<std::shared_ptr<Registration>> regs_;
    std::unique_ptr<plat::devices::DeviceWatch> run_;
    std::uint64_t tickets_ = 0;
    std::mutex deliver_mutex_;  // held while messages go out; Registration::live
};

bool Notifier::add(const std::shared_ptr<Registration>& r) {
    std::unique_lock lock(mutex_);
    if (!run_) {
        auto run = plat::devices::backend().watch(*this);
        if (!run) return false;
        run_ = std::move(run);
        r->armed = true;
        regs_.push_back(r);
        return true;
    }
    r->ticket = ++tickets_;
    regs_.push_back(r);
    run_->request_sync();
    // The watcher answers at once; the bound only guards against a watcher that died.
    if (!armed_.wait_for(lock, std::chrono::seconds(10), [&] { return r->armed; })) r->armed = true;
    return true;
}

std::uint64_t Notifier::sync_point() {
    std::lock_guard lock(mutex_);
    return tickets_;
}

void Notifier::caught_up(std::uint64_t point) {
    {
        std::lock_guard lock(mutex_);
        for (auto& r : regs_) {
            if (r->ticket <= point) r->armed = true;
        }
    }
    armed_.notify_all();
}

void Notifier::remove(Registration* r) {
    {
        std::lock_guard deliver(deliver_mutex_);
        r->live = false;
    }
    std::unique_ptr<plat::devices::DeviceWatch> stopping;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(regs_, [r](const auto& p) { return p.get() == r; });
        if (regs_.empty()) stopping = std::move(run_);
    }
    stopping.reset();  // joins the watch's thread outside the lock
}

std::vector<std::uint8_t> make_record(const Change& c, bool wide) {
    constexpr std::size_t name_at = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    static_assert(name_at == offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name));
    std::u16string name16 = wide ? plat::to_utf16(c.path) : std::u16string();
    std::size_t name_bytes = wide ? (name16.size() + 1) * sizeof(WCHAR) : c.path.size() + 1;
    std::size_t size = name_at + name_bytes;
    std::vector<std::uint8_t> record(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)));
    DEV_BROADCAST_HDR hdr{static_cast<DWORD>(size), DBT_DEVTYP_DEVICEINTERFACE, 0};
    std::memcpy(record.data(), &hdr, sizeof hdr);
    std::memcpy(record.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid),
                &c.interface_class, sizeof(GUID));
    if (wide) {
        std::memcpy(record.data() + name_at, name16.c_str(), name_bytes);
    } else {
        std::memcpy(record.data() + name_at, c.path.c_str(), name_bytes);
    }
    return record;
}

void Notifier::deliver(const plat::devices::DeviceWatch& from, const std::vector<Change>& changes) {
    std::vector<std::shared_ptr<Registration>> regs;
    {
        std::lock_guard lock(mutex_);
        if (run_.get() != &from) return;  // a watch that is stopping
        for (auto& r : regs_) {
            if (r->armed) regs.push_back(r);
        }
    }
    std::lock_guard deliver(deliver_mutex_);
    for (auto& c : changes) {
        for (auto& r : regs) {
            if (!r->live || (!r->all_classes && r->interface_class != c.interface_class)) continue;
            auto record = make_record(c, r->wide);
            plat::send_notify_message(r->window, WM_DEVICECHANGE, c.code, record.data(),
                                      record.size());
        }
    }
}

void Registration::on_last_handle_closed() {
    Notifier::instance().remove(this);
}

HDEVNOTIFY register_notification(HANDLE recipient, LPVOID filter, DWORD flags, bool wide) {
    if (flags & ~(DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (flags & DEVICE_NOTIFY_SERVICE_HANDLE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HWND window = static_cast<HWND>(recipient);
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    DEV_BROADCAST_HDR hdr{};
    if (filter) std::memcpy(&hdr, filter, sizeof hdr);
    if (filter && hdr.dbch_devicetype == DBT_DEVTYP_HANDLE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (!filter || hdr.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        hdr.dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    GUID cls;
    std::memcpy(&cls,
                static_cast<const std::uint8_t*>(filter) +
                    offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid),
                sizeof cls);
    auto r = std::make_shared<Registration>(window, flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES,
                                            cls, wide);
    if (!Notifier::instance().add(r)) return nullptr;
    return plat::make_handle(r);
}

}  // namespace

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
    return register_notification(hRecipient, NotificationFilter, Flags, true);
}

HDEVNOTIFY RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
    return register_notification(hRecipient, NotificationFilter, Flags, false);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    if (!plat::object_as<Registration>(Handle) || !plat::close_handle(Handle))
        return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}
