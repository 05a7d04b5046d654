// The beeps the service asks of a scanner whose barcode the keyboard emulator could not
// take (emulation is on, the emulator does not run). The window only queues them: a
// thread of its own sends each to the scanner's plug-in, one at a time, each followed by a
// 50 ms pause, so that the window never waits on a scanner's answer. A scanner whose beep
// still waits gets no second one queued, and at most kMaxWaiting wait in all.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "command_blocks.h"

class CommLib;

class CEmulatorBeeper {
public:
    CEmulatorBeeper() = default;
    CEmulatorBeeper(const CEmulatorBeeper&) = delete;
    CEmulatorBeeper& operator=(const CEmulatorBeeper&) = delete;
    // Ends the thread after the beep it is sending; what still waits is not sent.
    ~CEmulatorBeeper();

    // Queues the request (DEVICE_BEEP_CONTROL) for device hDevice of lib; false when that
    // scanner's beep already waits or the queue is full.
    bool Queue(CommLib& lib, uint64_t hDevice, const CommandRequest& request);

    static constexpr std::size_t kMaxWaiting = 16;

private:
    struct Beep {
        CommLib* lib;
        uint64_t hDevice;
        std::unique_ptr<CommandRequest> request;
    };
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Beep> m_waiting;
    bool m_bStop = false;
    std::thread m_thread;  // started with the first beep
};
