// WinUSB interfaces on the bus: enumeration by the device's own class, interface handles,
// settings, pipes and descriptors, transfers overlapped and blocking, cancelling in every
// way before a buffer is freed, and the device going.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "devicebus/hid_server.h"
#include "devicebus/pipe_server.h"
#include "devices_test_support.h"

namespace {

namespace bus = sim::devicebus;
using devtest::kLong;
using Bytes = std::vector<std::uint8_t>;

// The simulated device registers under this class and the listing tests enumerate by the same
// value, so changing it here changes both sides together.
constexpr GUID kClass{0x5326A50C, 0xC4CF, 0x4AC4, {0xB7, 0x9B, 0xBC, 0xCB, 0x19, 0x44, 0x58, 0xD0}};
// Bit 7 of a USB endpoint address gives the direction: 0x81 and 0x82 run towards the host, 0x03
// away from it. The wrong-direction checks below depend on this split.
constexpr UCHAR kImageIn = 0x81;
constexpr UCHAR kVideoIn = 0x82;
constexpr UCHAR kBulkOut = 0x03;

// Byte i is i * 7 + seed, cut to eight bits, so pattern(3, 3) is 3, 10, 17. As 7 is odd, the
// values repeat only after 256 bytes, and a shifted or dropped byte shows up in a comparison.
// Different seeds tell transfers apart.
Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return b;
}

// A WinUSB interface with three bulk pipes that records what the host writes.
class SimPipes {
public:
    SimPipes() : server_(bus::winusb_device(info()), handlers()) {}
    // A handler still waiting in the OUT callback returns only once hold_ is false. Releasing
    // here, before the members are destroyed, keeps a test that failed while holding from leaving
    // it there.
    ~SimPipes() { release_outs(); }

    // Static, so that a test can take this description, change it and start a server of its own.
    // The numbers come back in the checks: vendor 0x05E0 as vid_05e0 and interface 1 as mi_01 in
    // the path.
    static bus::WinUsbInfo info() {
        bus::WinUsbInfo i;
        i.vendor_id = 0x05E0;
        i.product_id = 0x1900;
        i.version = 0x0123;
        i.serial_number = "S/N:0042";
        i.product = "Imager";
        i.manufacturer = "Maker";
        i.interface_number = 1;
        i.interface_class = kClass;
        // The order counts: WinUsb_QueryPipe numbers the pipes by their place in this list,
        // starting at 0.
        i.pipes = {{kImageIn, 2, 512, 0}, {kVideoIn, 2, 512, 0}, {kBulkOut, 2, 512, 0}};
        return i;
    }

    bus::PipeDeviceServer& server() { return server_; }

    // Takes the oldest recorded transfer off the queue, so successive calls see the writes in
    // order of arrival. The wait is bounded: a write that never arrives gives nullopt and a failed
    // test, not a hang.
    std::optional<std::pair<UCHAR, Bytes>> next_out() {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(kLong), [&] { return !outs_.empty(); }))
            return std::nullopt;
        auto r = std::move(outs_.front());
        outs_.pop_front();
        return r;
    }
    // Waits until the device holds `n` reads of the host.
    bool reads_waiting(std::size_t n) {
        return server_.wait_reads_waiting(n, std::chrono::milliseconds(kLong));
    }
    // While held, the device takes one OUT transfer and then nothing more (its thread
    // waits) until released; held_out() waits (bounded) until it holds one.
    void hold_outs() {
        // Call it before the write that is to be held, since the callback looks at hold_ only when
        // a transfer arrives.
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    bool held_out() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(kLong), [&] { return holding_; });
    }
    void release_outs() {
        // Only hold_ is cleared here; the waiting callback wakes, sees it and clears holding_
        // itself. Transfers that come later find hold_ false and pass straight through.
        std::lock_guard lock(mutex_);
        hold_ = false;
        cv_.notify_all();
    }

private:
    bus::PipeDeviceServer::Handlers handlers() {
        bus::PipeDeviceServer::Handlers h;
        // Runs for each OUT transfer the device takes. The bytes are copied into outs_, so
        // next_out() does not depend on the span once the callback has returned.
        h.out = [this](std::uint8_t pipe, std::span<const std::uint8_t> data) {
            std::unique_lock lock(mutex_);
            // Recorded before the wait, so next_out() can already hand out a transfer that is
            // still being held.
            outs_.emplace_back(pipe, Bytes(data.begin(), data.end()));
            holding_ = hold_;
            // next_out() and held_out() wait on the same condition variable for different things,
            // so all waiters are woken and each checks its own condition.
            cv_.notify_all();
            // The wait gives up the mutex, which lets the test thread call next_out(), held_out()
            // and release_outs() meanwhile. It has no time limit: only release_outs() ends it.
            cv_.wait(lock, [&] { return !hold_; });
            holding_ = false;
        };
        return h;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool hold_ = false;
    bool holding_ = false;
    std::deque<std::pair<UCHAR, Bytes>> outs_;
    // Keep this member last. Its callback uses the mutex, the condition variable, the flags and
    // the queue, so they must be built before the server starts and outlive it on destruction.
    bus::PipeDeviceServer server_;
};

// The path SetupAPI lists for the class.
std::vector<std::string> listed_paths(const GUID& cls) {
    std::vector<std::string> out;
    HDEVINFO set =
        SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA d{};
    // SetupAPI checks cbSize to know the structure's version, so it has to be set before the first
    // enumeration call.
    d.cbSize = sizeof d;
    // The index grows until the enumeration call returns FALSE; with no device present the result
    // is an empty list.
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &d); ++i) {
        char buffer[1024];
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
        // This is the size of the fixed structure, not of the buffer, which is passed separately.
        // In a 64-bit build the ANSI form takes 8: four bytes of cbSize, one character and
        // padding.
        detail->cbSize = 8;
        EXPECT_TRUE(
            SetupDiGetDeviceInterfaceDetailA(set, &d, detail, sizeof buffer, nullptr, nullptr));
        out.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

// Owns both handles of an opened device, so a test that leaves early through an ASSERT still
// closes them. The interface handle goes before the file it was made from. A test that closes one
// by hand must reset the field, or the destructor would close it a second time.
struct Opened {
    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    ~Opened() {
        if (usb) WinUsb_Free(usb);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
};

// Returns void because the ASSERT macros need it, hence the result in `o` and
// ASSERT_NO_FATAL_FAILURE around the calls. The file is stored before WinUsb_Initialize, so it is
// closed even when that fails. WinUSB needs a file opened with FILE_FLAG_OVERLAPPED.
void open(const std::string& path, Opened& o) {
    o.file =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(o.file, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(WinUsb_Initialize(o.file, &o.usb)) << GetLastError();
}

class WinUsb : public devtest::FreshBus {};

TEST_F(WinUsb, ListedByItsClassWithSettingsPipesAndDescriptors) {
    SimPipes sim;
    auto paths = listed_paths(kClass);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(plat::devices::iequals_ascii(paths[0], sim.server().path()));
    // rfind with position 0 matches only at the start, so this is a prefix test; what follows the
    // last # is left open.
    EXPECT_EQ(paths[0].rfind("\\\\?\\usb#vid_05e0&pid_1900&mi_01#", 0), 0u) << paths[0];
    Opened o;
    ASSERT_NO_FATAL_FAILURE(open(paths[0], o));

    USB_INTERFACE_DESCRIPTOR d{};
    ASSERT_TRUE(WinUsb_QueryInterfaceSettings(o.usb, 0, &d));
    EXPECT_EQ(d.bLength, 9);
    EXPECT_EQ(d.bDescriptorType, USB_INTERFACE_DESCRIPTOR_TYPE);
    EXPECT_EQ(d.bInterfaceNumber, 1);
    EXPECT_EQ(d.bNumEndpoints, 3);
    // Setting 0 is the only one. ERROR_NO_MORE_ITEMS is how a caller counting upwards learns that
    // it has reached the end.
    EXPECT_FALSE(WinUsb_QueryInterfaceSettings(o.usb, 1, &d));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    const UCHAR ids[] = {kImageIn, kVideoIn, kBulkOut};
    for (UCHAR i = 0; i < 3; ++i) {
        WINUSB_PIPE_INFORMATION p{};
        ASSERT_TRUE(WinUsb_QueryPipe(o.usb, 0, i, &p));
        EXPECT_EQ(p.PipeType, UsbdPipeTypeBulk);
        EXPECT_EQ(p.PipeId, ids[i]);
        EXPECT_EQ(p.MaximumPacketSize, 512);
    }
    // Three pipes have the indexes 0 to 2, so 3 is the first one past the end.
    WINUSB_PIPE_INFORMATION p{};
    EXPECT_FALSE(WinUsb_QueryPipe(o.usb, 0, 3, &p));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    // `buffer` is the length told to the call; the memory behind it is 255 bytes in each case,
    // which leaves room to see a write past the stated length.
    struct Case {
        UCHAR type, index;
        ULONG buffer;
        Bytes expected;  // empty: the device stalls
    };
    // A string descriptor is a length byte, the type 3 and UTF-16 text, low byte first. The serial
    // number has 8 characters, so the length is 2 + 2 * 8 = 18.
    Bytes serial{18, 3};
    for (char c : std::string("S/N:0042"))
        serial.insert(serial.end(), {static_cast<uint8_t>(c), 0});
    // The second case asks for 6 of the 18 bytes and gets just those, with the length byte still
    // saying 18. Index 0 is the language list, 0x0409 stored as 09 04. In the device descriptor
    // 0x05E0 appears as E0 05, and the final 1, 2, 3, 1 are the three string indexes and the
    // number of configurations.
    const Case cases[] = {
        {USB_STRING_DESCRIPTOR_TYPE, 3, 255, serial},
        {USB_STRING_DESCRIPTOR_TYPE, 3, 6, Bytes(serial.begin(), serial.begin() + 6)},
        {USB_STRING_DESCRIPTOR_TYPE, 0, 255, {4, 3, 0x09, 0x04}},
        {USB_STRING_DESCRIPTOR_TYPE, 9, 255, {}},
        {USB_DEVICE_DESCRIPTOR_TYPE,
         0,
         255,
         {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xE0, 0x05, 0x00, 0x19, 0x23, 0x01, 1, 2, 3, 1}},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 255, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.type) * 100 + c.index);
        // The 0xEE filling shows where writing stopped: after the 6-byte read, buffer[6] must
        // still hold it. `got` starts at 77 so that the 0 expected on a stall must have been
        // written by the call.
        Bytes buffer(255, 0xEE);
        ULONG got = 77;
        // Any language id reads the one set of strings (discovery asks with language 3).
        BOOL ok = WinUsb_GetDescriptor(o.usb, c.type, c.index, 3, buffer.data(), c.buffer, &got);
        if (c.expected.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
            EXPECT_EQ(got, 0u);
            continue;
        }
        ASSERT_TRUE(ok) << GetLastError();
        ASSERT_EQ(got, c.expected.size());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + got), c.expected);
        EXPECT_EQ(buffer[got], 0xEE);
    }

    // The file handle carries no transfers of its own.
    Bytes b(8);
    DWORD n = 0;
    OVERLAPPED ov{};
    EXPECT_FALSE(ReadFile(o.file, b.data(), 8, &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

// A device without some of the strings names only those it has in its device
// descriptor, and stalls when asked for one it has not.
TEST_F(WinUsb, TheDeviceDescriptorNamesOnlyTheStringsTheDeviceHas) {
    bus::WinUsbInfo info = SimPipes::info();
    info.manufacturer.reset();
    info.serial_number.reset();
    // Empty handlers are enough, as this test reads descriptors and moves no pipe data.
    bus::PipeDeviceServer server(bus::winusb_device(info), bus::PipeDeviceServer::Handlers{});
    auto paths = listed_paths(kClass);
    ASSERT_EQ(paths.size(), 1u);
    Opened o;
    ASSERT_NO_FATAL_FAILURE(open(paths[0], o));
    Bytes d(255, 0xEE);
    ULONG got = 0;
    ASSERT_TRUE(WinUsb_GetDescriptor(o.usb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, d.data(), 255, &got));
    ASSERT_EQ(got, 18u);
    // The product keeps index 2 though it is the only string left: the numbers are fixed, and 0
    // marks a missing string.
    EXPECT_EQ((Bytes{d[14], d[15], d[16]}), (Bytes{0, 2, 0}));  // manufacturer, product, serial
    for (UCHAR index : {1, 3}) {
        EXPECT_FALSE(
            WinUsb_GetDescriptor(o.usb, USB_STRING_DESCRIPTOR_TYPE, index, 0, d.data(), 255, &got))
            << int(index);
        EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE) << int(index);
    }
    ASSERT_TRUE(WinUsb_GetDescriptor(o.usb, USB_STRING_DESCRIPTOR_TYPE, 2, 0, d.data(), 255, &got));
    // "Imager" has 6 characters: 2 + 2 * 6 = 14.
    Bytes product{14, 3};
    for (char c : std::string("Imager"))
        product.insert(product.end(), {static_cast<uint8_t>(c), 0});
    EXPECT_EQ(Bytes(d.begin(), d.begin() + got), product);
}

TEST_F(WinUsb, InterfaceHandlesOnlyForWinUsbDevices) {
    // A HID device on the same bus gives a file handle that is valid but has no pipes, so the
    // refusal comes from the kind of device and not from the handle.
    bus::HidDeviceServer hid(bus::hid_device(devtest::scanner("H1")), {});
    HANDLE f = CreateFileA(hid.path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // Starts non-null, so the check for nullptr proves that a failed call clears it.
    WINUSB_INTERFACE_HANDLE h = reinterpret_cast<WINUSB_INTERFACE_HANDLE>(1);
    EXPECT_FALSE(WinUsb_Initialize(f, &h));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(h, nullptr);
    CloseHandle(f);
    EXPECT_FALSE(WinUsb_Initialize(f, &h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // A freed interface handle is stale for good.
    SimPipes sim;
    Opened o;
    ASSERT_NO_FATAL_FAILURE(open(sim.server().path(), o));
    WINUSB_INTERFACE_HANDLE stale = o.usb;
    ASSERT_TRUE(WinUsb_Free(o.usb));
    // Already freed by hand; without the reset the destructor of `o` would free it again.
    o.usb = nullptr;
    EXPECT_FALSE(WinUsb_FlushPipe(stale, kImageIn));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WinUsb_Free(stale));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(WinUsb, ReadsTakeWhatTheDeviceSentInOrderAndWritesArriveWhole) {
    SimPipes sim;
    Opened o;
    ASSERT_NO_FATAL_FAILURE(open(sim.server().path(), o));
    // Manual-reset: a wait that succeeds leaves the event set. The operations below use it one
    // after another, never two at once.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    // A read waits for the device; a transfer longer than the read goes on in the next.
    Bytes image = pattern(25, 1);
    Bytes buffer(10);
    OVERLAPPED ov{};
    ov.hEvent = event;
    ULONG n = 0;
    // Nothing has been sent yet, so the read has to stay pending. Asking with bWait FALSE then
    // reports ERROR_IO_INCOMPLETE, while the later call with TRUE waits for the data.
    EXPECT_FALSE(WinUsb_ReadPipe(o.usb, kImageIn, buffer.data(), 10, &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD got = 0;
    EXPECT_FALSE(WinUsb_GetOverlappedResult(o.usb, &ov, &got, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    ASSERT_TRUE(sim.server().send_in(kImageIn, image));
    ASSERT_TRUE(WinUsb_GetOverlappedResult(o.usb, &ov, &got, TRUE));
    ASSERT_EQ(got, 10u);
    EXPECT_EQ(buffer, Bytes(image.begin(), image.begin() + 10));
    Bytes rest(100);
    ASSERT_TRUE(WinUsb_ReadPipe(o.usb, kImageIn, rest.data(), 100, &n, nullptr));  // blocking
    // 25 bytes sent less the 10 already taken. The read ends with the transfer and does not wait
    // to fill its 100 bytes.
    ASSERT_EQ(n, 15u);
    EXPECT_EQ(Bytes(rest.begin(), rest.begin() + 15), Bytes(image.begin() + 10, image.end()));

    // Pipes are apart: video data does not reach an image read.
    ASSERT_TRUE(sim.server().send_in(kVideoIn, pattern(40, 2)));
    ASSERT_TRUE(sim.server().send_in(kImageIn, pattern(30, 3)));
    ASSERT_TRUE(WinUsb_ReadPipe(o.usb, kImageIn, rest.data(), 100, &n, nullptr));
    EXPECT_EQ(Bytes(rest.begin(), rest.begin() + n), pattern(30, 3));
    ASSERT_TRUE(WinUsb_ReadPipe(o.usb, kVideoIn, rest.data(), 100, &n, nullptr));
    EXPECT_EQ(Bytes(rest.begin(), rest.begin() + n), pattern(40, 2));

    // Writes, short and longer than one message of the channel.
    for (std::size_t size : {std::size_t{6}, std::size_t{200000}}) {
        Bytes data = pattern(size, 4);
        OVERLAPPED w{};
        w.hEvent = event;
        BOOL ok = WinUsb_WritePipe(o.usb, kBulkOut, data.data(), static_cast<ULONG>(size), &n, &w);
        // An overlapped write may finish at once or stay pending. Both are accepted, and the byte
        // count is collected the same way afterwards.
        ASSERT_TRUE(ok || GetLastError() == ERROR_IO_PENDING);
        ASSERT_TRUE(WinUsb_GetOverlappedResult(o.usb, &w, &got, TRUE));
        EXPECT_EQ(got, size);
        auto out = sim.next_out();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->first, kBulkOut);
        EXPECT_EQ(out->second, data);
    }

    // Pipes of the wrong direction, or none: nothing is transferred.
    n = 77;
    EXPECT_FALSE(WinUsb_ReadPipe(o.usb, kBulkOut, rest.data(), 10, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(n, 0u);
    n = 77;
    EXPECT_FALSE(WinUsb_WritePipe(o.usb, kImageIn, rest.data(), 10, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(n, 0u);
    n = 77;
    // 0x85 has the IN direction bit but belongs to none of the three pipes.
    EXPECT_FALSE(WinUsb_ReadPipe(o.usb, 0x85, rest.data(), 10, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(n, 0u);
    CloseHandle(event);
}

// Writes made while the device takes nothing wait in order, and reach it once each, whole,
// when it takes them again.
TEST_F(WinUsb, WritesTheDeviceIsSlowToTakeArriveOnceWholeAndInOrder) {
    SimPipes sim;
    Opened o;
    ASSERT_NO_FATAL_FAILURE(open(sim.server().path(), o));
    sim.hold_outs();
    // Tiny and large writes alternate, so a small one that overtook a big one, or a big one
    // delivered in pieces, would break the comparison. Each has its own seed.
    const std::vector<Bytes> writes = {pattern(6, 1), pattern(1 << 20, 2), pattern(3, 3),
                                       pattern(70000, 4)};
    // Sized once and never grown: a pending transfer keeps using the address of its OVERLAPPED,
    // which a reallocation would move. The data in `writes` stays in place for the same reason.
    std::vector<OVERLAPPED> ov(writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        ov[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ULONG n = 0;
        BOOL ok = WinUsb_WritePipe(o.usb, kBulkOut, const_cast<UCHAR*>(writes[i].data()),
                                   static_cast<ULONG>(writes[i].size()), &n, &ov[i]);
        ASSERT_TRUE(ok || GetLastError() == ERROR_IO_PENDING) << i;
        // The device holds the first: what follows fills the socket and waits.
        if (i == 0) {
            ASSERT_TRUE(sim.held_out());
        }
    }
    sim.release_outs();
    for (std::size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        // The bounded wait comes first and the result is then asked for without waiting, so a lost
        // completion fails the test instead of blocking it.
        ASSERT_EQ(WaitForSingleObject(ov[i].hEvent, kLong), WAIT_OBJECT_0);
        DWORD got = 0;
        EXPECT_TRUE(WinUsb_GetOverlappedResult(o.usb, &ov[i], &got, FALSE));
        EXPECT_EQ(got, writes[i].size());
        auto out = sim.next_out();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->first, kBulkOut);
        // Compared inside EXPECT_TRUE so that a mismatch prints a size and not a megabyte of
        // bytes.
        EXPECT_TRUE(out->second == writes[i]) << out->second.size();
    }
    // Nothing more came before the next write.
    ULONG n = 0;
    ASSERT_TRUE(
        WinUsb_WritePipe(o.usb, kBulkOut, const_cast<UCHAR*>(writes[2].data()), 3, &n, nullptr));
    // The queue is first in, first out, so a transfer delivered twice would turn up here in place
    // of these three bytes.
    auto last = sim.next_out();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->second, writes[2]);
    for (OVERLAPPED& w : ov) CloseHandle(w.hEvent);
}

// Every way of cancelling a pending read ends it before the call returns, so its buffer
// can go at once; the device's later data is not lost to the next read.
enum class Cancel { abort_pipe, cancel_io_ex, cancel_io, free_interface, close_file };

class WinUsbCancel : public WinUsb, public testing::WithParamInterface<Cancel> {};

TEST_P(WinUsbCancel, APendingReadEndsBeforeTheCallReturns) {
    SimPipes sim;
    Opened o;
    ASSERT_NO_FATAL_FAILURE(open(sim.server().path(), o));
    // Both live on the heap so that they can be freed in the middle of the test, where a late
    // write would touch freed memory.
    auto buffer = std::make_unique<Bytes>(64, 0xAA);
    auto ov = std::make_unique<OVERLAPPED>();
    ov->hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ULONG n = 0;
    EXPECT_FALSE(WinUsb_ReadPipe(o.usb, kVideoIn, buffer->data(), 64, &n, ov.get()));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The cancel must meet a read that has reached the device, not one still on its way.
    ASSERT_TRUE(sim.reads_waiting(1));

    // False where the way of cancelling used up one of the two handles, so the follow-up read
    // needs a fresh pair.
    bool handle_stays = true;
    switch (GetParam()) {
        case Cancel::abort_pipe:
            ASSERT_TRUE(WinUsb_AbortPipe(o.usb, kVideoIn));
            break;
        case Cancel::cancel_io_ex:
            ASSERT_TRUE(CancelIoEx(o.file, ov.get()));
            break;
        case Cancel::cancel_io:
            // CancelIo reaches only operations started by the calling thread, which holds here as
            // the read was issued on this one.
            ASSERT_TRUE(CancelIo(o.file));
            break;
        case Cancel::free_interface:
            ASSERT_TRUE(WinUsb_Free(o.usb));
            // The file stays open in this case; only the transfers carrying this interface's
            // number are ended.
            o.usb = nullptr;
            handle_stays = false;
            break;
        case Cancel::close_file:
            ASSERT_TRUE(CloseHandle(o.file));
            // The interface handle is still open here and is freed later by the destructor of `o`,
            // after its file has gone.
            o.file = INVALID_HANDLE_VALUE;
            handle_stays = false;
            break;
    }
    // No waiting from here on: the status and the event, tested with timeout 0, must already be
    // final when the cancelling call returns.
    ASSERT_TRUE(HasOverlappedIoCompleted(ov.get()));
    EXPECT_EQ(WaitForSingleObject(ov->hEvent, 0), WAIT_OBJECT_0);
    DWORD got = 5;
    // The file handle may be closed by now, so the result is read from the OVERLAPPED alone.
    EXPECT_FALSE(GetOverlappedResult(nullptr, ov.get(), &got, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(got, 0u);
    CloseHandle(ov->hEvent);
    ov.reset();
    buffer.reset();  // nothing writes it any more (the sanitizer build would see it)

    // The device heard of the cancel; what it sends now waits for the next read.
    ASSERT_TRUE(sim.reads_waiting(0));
    ASSERT_TRUE(sim.server().send_in(kVideoIn, pattern(20, 9)));
    if (!handle_stays) {
        // After free_interface the first file is still open, so this second open relies on the
        // sharing mode that open() passes.
        Opened again;
        ASSERT_NO_FATAL_FAILURE(open(sim.server().path(), again));
        Bytes b(64);
        ASSERT_TRUE(WinUsb_ReadPipe(again.usb, kVideoIn, b.data(), 64, &n, nullptr));
        EXPECT_EQ(Bytes(b.begin(), b.begin() + n), pattern(20, 9));
        return;
    }
    Bytes b(64);
    ASSERT_TRUE(WinUsb_ReadPipe(o.usb, kVideoIn, b.data(), 64, &n, nullptr));
    EXPECT_EQ(Bytes(b.begin(), b.begin() + n), pattern(20, 9));
}

INSTANTIATE_TEST_SUITE_P(Ways, WinUsbCancel,
                         testing::Values(Cancel::abort_pipe, Cancel::cancel_io_ex,
                                         Cancel::cancel_io, Cancel::free_interface,
                                         Cancel::close_file));

TEST_F(WinUsb, TheDeviceGoingEndsPendingAndLaterTransfers) {
    auto sim = std::make_unique<SimPipes>();
    Opened o;
    ASSERT_NO_FATAL_FAILURE(open(sim->server().path(), o));
    Bytes buffer(64);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ULONG n = 0;
    EXPECT_FALSE(WinUsb_ReadPipe(o.usb, kImageIn, buffer.data(), 64, &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // A blocking read on another thread ends too.
    std::thread blocked([&] {
        Bytes b(64);
        // The thread uses its own buffer and count, so it shares no result variable with the main
        // thread.
        ULONG m = 0;
        EXPECT_FALSE(WinUsb_ReadPipe(o.usb, kVideoIn, b.data(), 64, &m, nullptr));
        // The last error is kept per thread, so it has to be checked here and not after the join.
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    });
    // Two reads: the overlapped one on the image pipe and the blocking one on the video pipe.
    // Unplugging earlier could let the thread start its read on a device already gone, which tests
    // something else.
    ASSERT_TRUE(sim->reads_waiting(2));
    sim->server().unplug();
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, kLong), WAIT_OBJECT_0);
    DWORD got = 0;
    EXPECT_FALSE(WinUsb_GetOverlappedResult(o.usb, &ov, &got, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    blocked.join();
    EXPECT_FALSE(WinUsb_ReadPipe(o.usb, kImageIn, buffer.data(), 64, &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    // A null result pointer is turned down before the device is looked at, so only the next call
    // shows the error for a missing device.
    EXPECT_FALSE(WinUsb_QueryPipe(o.usb, 0, 0, nullptr));
    WINUSB_PIPE_INFORMATION p{};
    EXPECT_FALSE(WinUsb_QueryPipe(o.usb, 0, 0, &p));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    CloseHandle(ov.hEvent);
}

}  // namespace
