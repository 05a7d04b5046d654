// The reader thread of a scanner over a device object of the test's own, whose pending
// read ends when the test says: a refresh cancels the pending read and reads again, and
// a read that had already completed with data when the cancel came is handed on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Scanner.h"
#include "platform/base.h"
#include "platform/io.h"
#include "platform/kernel.h"

namespace {

constexpr auto kBound = std::chrono::seconds(30);

// A device whose reads stay pending; a cancel ends the pending one, as cancelled or, when
// data was set for it, as a read that had completed with that data before the cancel.
class PendingDevice final : public plat::IoObject {
public:
    BOOL read(void* buffer, DWORD size, DWORD*, OVERLAPPED* overlapped) override {
        if (overlapped == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::lock_guard lock(m_mutex);
        plat::begin_overlapped(overlapped);
        m_pending = overlapped;
        m_buffer = static_cast<uint8_t*>(buffer);
        m_size = size;
        ++m_reads;
        m_changed.notify_all();
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    BOOL write(const void*, DWORD, DWORD*, OVERLAPPED*) override {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::size_t cancel(const OVERLAPPED*, DWORD) override {
        std::lock_guard lock(m_mutex);
        if (m_pending == nullptr) return 0;
        if (m_onCancel.empty()) {
            plat::complete_overlapped(m_pending, ERROR_OPERATION_ABORTED, 0);
        } else {
            const DWORD bytes = std::min<DWORD>(m_size, static_cast<DWORD>(m_onCancel.size()));
            std::memcpy(m_buffer, m_onCancel.data(), bytes);
            m_onCancel.clear();
            plat::complete_overlapped(m_pending, 0, bytes);
        }
        m_pending = nullptr;
        return 1;
    }

    // The data the pending read is found to hold when it is cancelled next.
    void CompleteOnCancel(const std::string& data) {
        std::lock_guard lock(m_mutex);
        m_onCancel.assign(data.begin(), data.end());
    }
    // Waits (bounded) until count reads were started.
    bool WaitReads(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kBound, [&] { return m_reads >= count; });
    }
    int Reads() {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    OVERLAPPED* m_pending = nullptr;
    uint8_t* m_buffer = nullptr;
    DWORD m_size = 0;
    int m_reads = 0;
    std::vector<uint8_t> m_onCancel;
};

// A scanner that only reads: it keeps every chunk its reader hands on.
class ReadingScanner final : public CScanner {
public:
    int Open(bool) override { return 0; }
    int Close() override { return 0; }
    int SendCommand(RMDRequest, CommandResponse*) override { return -1; }
    int EnableScanning(bool) override { return 0; }
    int SendControlReport() override { return 0; }
    void ProcessData(const uint8_t* data, uint32_t length) override {
        std::lock_guard lock(m_mutex);
        m_chunks.emplace_back(reinterpret_cast<const char*>(data), length);
    }
    void SignalReadExit(uint32_t error) override {
        std::lock_guard lock(m_mutex);
        m_exitError = error;
    }
    bool FlushDIO() override { return true; }
    bool ProcessInterfaceCmd(const uint8_t*, uint16_t, uint8_t*, uint16_t*) override {
        return false;
    }

    std::vector<std::string> Chunks() {
        std::lock_guard lock(m_mutex);
        return m_chunks;
    }
    uint32_t ExitError() {
        std::lock_guard lock(m_mutex);
        return m_exitError;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_chunks;
    uint32_t m_exitError = 0;
};

class Reader : public ::testing::Test {
protected:
    void SetUp() override {
        handle = plat::make_handle(device);
        ASSERT_NE(handle, nullptr);
        scanner.SetDeviceHandle(handle);
        ASSERT_EQ(scanner.StartReaderThread(), 0);
        ASSERT_TRUE(device->WaitReads(1));
    }
    void TearDown() override {
        EXPECT_EQ(scanner.StopReaderThread(), 0u);
        CloseHandle(handle);
    }

    std::shared_ptr<PendingDevice> device = std::make_shared<PendingDevice>();
    HANDLE handle = nullptr;
    ReadingScanner scanner;
};

TEST_F(Reader, ARefreshCancelsThePendingReadAndReadsAgain) {
    ASSERT_TRUE(scanner.SetReadRefreshEvent());
    ASSERT_TRUE(device->WaitReads(2));
    EXPECT_TRUE(scanner.Chunks().empty());
    // The refresh was taken back: the new read stays pending.
    ASSERT_TRUE(scanner.SetReadRefreshEvent());
    ASSERT_TRUE(device->WaitReads(3));
    EXPECT_TRUE(scanner.Chunks().empty());
    EXPECT_EQ(scanner.ExitError(), 0u);
}

TEST_F(Reader, AReadThatCompletedBeforeTheRefreshCancelKeepsItsData) {
    device->CompleteOnCancel("LABEL-1");
    ASSERT_TRUE(scanner.SetReadRefreshEvent());
    // The chunk is handed on before the next read starts.
    ASSERT_TRUE(device->WaitReads(2));
    EXPECT_EQ(scanner.Chunks(), std::vector<std::string>{"LABEL-1"});
    // Then a refresh without data hands on nothing more.
    ASSERT_TRUE(scanner.SetReadRefreshEvent());
    ASSERT_TRUE(device->WaitReads(3));
    EXPECT_EQ(scanner.Chunks(), std::vector<std::string>{"LABEL-1"});
    EXPECT_EQ(device->Reads(), 3);
    EXPECT_EQ(scanner.ExitError(), 0u);
}

}  // namespace
