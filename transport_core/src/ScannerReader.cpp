// The reader thread of CScanner (see the note at the top of Scanner.h).
#include <algorithm>
#include <memory>

#include "Scanner.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/trace.h"
#include "platform/user.h"
#include "vx_log.h"

namespace {

// The event of one overlapped read, closed on every way out.
struct ReadEvent {
    HANDLE handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~ReadEvent() {
        if (handle != nullptr) CloseHandle(handle);
    }
};

enum class ReadOutcome { Data, Again, Lost, End };

}  // namespace

void CScanner::LogReaderStart() const {
    VX_LOG_DEBUG("ReaderProc started for {}", GetDevicePath());
}

void CScanner::ReaderProc() {
    LogReaderStart();
    // What it read is handled within the handling bound: it never waits on a command.
    plat::watch_handling("a scanner's reader thread");
    ReadLoop();
    plat::unwatch_handling();
}

void CScanner::ReadLoop() {
    const std::size_t size = std::max<std::size_t>(GetRespPacketSize(), READER_BUFFER_SIZE);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]());
    ReadEvent event;
    if (!buffer || event.handle == nullptr || m_hDevHandle == nullptr) return;

    // Sorts the result of a finished read.
    auto outcome = [&](BOOL ok, DWORD done) {
        if (ok) return done > 0 ? ReadOutcome::Data : ReadOutcome::Again;
        const DWORD error = GetLastError();
        if (error == ERROR_OPERATION_ABORTED) return ReadOutcome::Again;
        if (error == ERROR_INVALID_HANDLE || error == ERROR_DEVICE_NOT_CONNECTED) {
            SignalReadExit(error);
            return ReadOutcome::Lost;
        }
        // Any other error ends the reader too: exchanges waiting for a reply must learn
        // it now rather than at their time-outs.
        VX_LOG_ERROR("ReaderProc: read of {} failed with error {}; the reader ends",
                     GetDevicePath(), error);
        SignalReadExit(error);
        return ReadOutcome::End;
    };
    // Cancels the pending read and waits for it to complete, so that its buffer and
    // OVERLAPPED may be reused or freed. True, with done set, when the read had already
    // completed with data.
    auto cancel = [&](OVERLAPPED& ov, DWORD& done) {
        CancelIo(m_hDevHandle);
        done = 0;
        return GetOverlappedResult(m_hDevHandle, &ov, &done, TRUE) != FALSE && done > 0;
    };

    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = event.handle;
        DWORD done = 0;
        ReadOutcome result;
        if (ReadFile(m_hDevHandle, buffer.get(), READER_BUFFER_SIZE, nullptr, &ov)) {
            GetOverlappedResult(m_hDevHandle, &ov, &done, FALSE);
            result = outcome(TRUE, done);
        } else if (GetLastError() != ERROR_IO_PENDING) {
            result = outcome(FALSE, 0);
        } else {
            const HANDLE waits[] = {m_hExitReadThread, event.handle, m_hReadRefEvnt};
            const DWORD which = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
            if (which == WAIT_OBJECT_0 + 1) {
                const BOOL ok = GetOverlappedResult(m_hDevHandle, &ov, &done, FALSE);
                result = outcome(ok, done);
            } else if (which == WAIT_OBJECT_0 + 2) {
                // A read that completed before the cancel reached it keeps its data.
                const bool data = cancel(ov, done);
                ResetEvent(m_hReadRefEvnt);
                if (!data) continue;
                result = ReadOutcome::Data;
            } else {
                // The exit event, or a wait that failed: stop without leaving the read
                // pending.
                cancel(ov, done);
                return;
            }
        }
        switch (result) {
            case ReadOutcome::Data:
                if (plat::trace::on()) {
                    plat::trace::set_current(plat::trace::hash(buffer.get(), done));
                    plat::trace::mark(plat::trace::Point::plugin_read, plat::trace::current());
                }
                {
                    const plat::HandlingTimer timer("the data it read");
                    ProcessData(buffer.get(), done);
                }
                break;
            case ReadOutcome::Again:
                break;
            case ReadOutcome::Lost:
            case ReadOutcome::End:
                return;
        }
        if (WaitForSingleObject(m_hExitReadThread, 0) == WAIT_OBJECT_0) return;
    }
}
