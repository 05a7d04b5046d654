// The firmware update of a Bluetooth scanner. The download itself is the framework's
// (RunDatDownload): the DAT file checked, the records sent with retries, resident
// components skipped, progress and one terminal notification. What Halyard adds is the
// bulk channel: a scanner whose init reply offered a bulk record count N > 0 takes the
// component data records in batches of up to N packets, written back to back on its
// second RFCOMM connection (the bulk socket) with no reply per record; every other record
// first pushes the batch out and then goes the management way after a 50 ms pause.
//
// Credit. The host may write a batch only while its length is below the credit, which
// starts at N * 1000 bytes, drops by each batch written, and is recomputed from each
// SSI_BT_BULK_PAUSE the scanner sends (CSSIScanner::WaitForBulkPauseResponse). A batch
// gets ten attempts; each one that finds too little credit, or whose write fails (the
// bulk socket is then closed for good), waits up to 10 s for a pause message. A batch
// not written after ten attempts fails the update with 501.
//
// Threads. One download per scanner at a time, on a thread of its own (a second update
// while one runs is refused). An abort sets the download's abort flag, which the download
// tests before each record and which ends its pauses: it then reports the abort with the
// records done. A download that has not ended 300 ms later (a record or a credit wait in
// hand) gets its stop event too, which every credit wait watches: it ends with
// FW_THREAD_STOPPED and its thread reports the abort without a count. The abort waits
// (bounded) for that report. The scanner's detach marks the download removed and signals
// its stop event, and its release joins the thread; no report follows (the detach tells
// the service). The download never waits on the scanner's m_hDevRemoved: that event
// resets when a wait takes it, and it is the attach thread's and the action sequence's. A tunnelled
// update owns the scanner's m_bIsTunneledForCommand and its tunnel until its thread breaks the
// tunnel down through the scanner's own exchanges and sets the event again. The runs are kept under
// m_mtxRuns, which is taken after the plug-in's command lock and never held across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "HalyardSeams.h"
#include "platform/kernel.h"

class CSSIScanner;

// The bulk step of one download: the batch, the credit and the writes on the bulk socket.
class CBulkTransfer {
public:
    // Derives N from the scanner's stored init reply and resets the credit.
    CBulkTransfer(CSSIScanner& scanner, HANDLE stop);
    enum class Step { Send, Taken, Failed };
    // One record's packet (a valid flash record of length bytes).
    Step Record(const uint8_t* packet, std::size_t length);
    // Writes what the batch still holds: false when it cannot.
    bool Flush();
    uint8_t RecordCount() const { return m_N; }

    // One batch with up to ten credit waits.
    bool SendBulkCommand(const uint8_t* batch, std::size_t length);
    // One send() of the buffer on the bulk socket; a failed send closes it.
    bool WriteBulkData(const uint8_t* data, std::size_t length);

private:
    CSSIScanner& m_Scanner;
    const HANDLE m_Stop;
    uint8_t m_N = 0;
    std::vector<uint8_t> m_Batch;  // up to N whole packets, back to back
    std::size_t m_Records = 0;
};

class CHalyardFirmware final : public IHalyardFirmware {
public:
    CHalyardFirmware() = default;
    ~CHalyardFirmware();
    CHalyardFirmware(const CHalyardFirmware&) = delete;
    CHalyardFirmware& operator=(const CHalyardFirmware&) = delete;

    int Command(CSSIScanner& scanner, const CommandRequest& request, CommandResponse* reply,
                bool* keepsEvent) override;
    void Removed(CSSIScanner& scanner) override;
    bool Stop(CSSIScanner& scanner) override;

    // True while a download of scanner runs.
    bool IsRunning(CSSIScanner& scanner);

    struct Run;

private:
    int StartUpdate(CSSIScanner& scanner, const CommandRequest& request,
                    const CommandResponse& reply, bool* keepsEvent);
    int Abort(CSSIScanner& scanner);

    std::mutex m_mtxRuns;
    std::map<CSSIScanner*, std::shared_ptr<Run>> m_Runs;
};
