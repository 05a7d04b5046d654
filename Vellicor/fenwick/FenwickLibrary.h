// The binding of the formatting engine Fenwick: the library beside the program, loaded
// once at start-up by its full path, and its four entry points, each used only when it
// was found. Without the library, or without an entry point, the calls that need it
// fail as an engine that refuses: no script is assigned or registered, and barcode data
// goes out unformatted.
//
// A client's script runs for each barcode the client receives, and the engine lets a
// script work on up to a megabyte: a script can take seconds. So the scripts run on the
// runner's worker threads, and the caller waits for one at most
// CFormattingRunner::kDeadlineMs; a script that takes longer leaves that barcode (and
// the client's next ones, while it still runs) unformatted (FORMAT_STATUS_NOT_RUN).
// The caller is the client's own event thread, so the wait holds no other client's
// barcode.
//
// Also the bound on how often one client may assign a script: each assignment is
// compiled and written to the event log by the engine.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Fenwick.h"
#include "VellicorSeams.h"

// Runs the engine's Vosk_Execute on worker threads with a deadline for the caller. Each
// run works on a copy of the data; the caller's buffer receives the result only when
// the run ended in time. A script still running past its deadline keeps its worker;
// while it does, runs of the same id are refused at once. Each run has an owner (the
// user of the client's connection: all the client objects one user makes), and an owner
// holds at most kMaxWorkersPerOwner workers, late or waited for: a run of an owner whose
// workers are all late is refused at once, one whose workers are busy otherwise waits for
// one within its deadline. There is no shared bound: one owner's runs never refuse or
// delay another's. An idle worker takes the next run. A run that is not started or ends
// late answers FORMAT_STATUS_NOT_RUN.
class CFormattingRunner {
public:
    static constexpr DWORD kDeadlineMs = 500;
    static constexpr std::size_t kMaxWorkersPerOwner = 2;

    CFormattingRunner();
    // Waits a little for the workers; those still inside the engine are left to end on
    // their own (they hold nothing of this object).
    ~CFormattingRunner();
    CFormattingRunner(const CFormattingRunner&) = delete;
    CFormattingRunner& operator=(const CFormattingRunner&) = delete;

    // Runs execute for owner on a copy of the length bytes at data (a buffer of capacity
    // bytes).
    FormatResult Run(PFN_Vosk_Execute execute, uint64_t owner, const GUID& id, uint8_t* data,
                     int32_t length, int32_t capacity, int32_t codeType, int32_t protocol);
    // The worker threads there are (idle ones among them).
    std::size_t Workers() const;
    // Waits (at most timeoutMs) until no run goes on past its deadline; true then.
    bool WaitForLateRuns(DWORD timeoutMs);

private:
    struct Job;
    struct State;
    static void Work(std::shared_ptr<State> state, std::size_t slot);
    std::shared_ptr<State> m_state;
};

class CFenwickLibrary final : public IFormattingEngine {
public:
    // folder: where "Fenwick.dll" is, with its trailing separator (default: the running
    // program's folder).
    CFenwickLibrary();
    explicit CFenwickLibrary(std::u16string folder);
    // Leaves the library loaded: the hub's event threads, which call it, run until the
    // process ends.
    ~CFenwickLibrary() = default;
    CFenwickLibrary(const CFenwickLibrary&) = delete;
    CFenwickLibrary& operator=(const CFenwickLibrary&) = delete;

    // Loads the library and binds the entry points; true when the library and all four
    // were found. Loads once.
    bool LoadLibraryAndBind();

    void Load() override;
    bool IsRegistered(const GUID* id) override;
    bool AssignScript(const GUID* id, std::u16string_view script) override;
    FormatResult Execute(const GUID* id, uint8_t* data, int32_t length, int32_t capacity,
                         int32_t codeType, int32_t protocol, uint64_t owner) override;

    bool IsLoaded() const { return m_hModule != nullptr; }
    CFormattingRunner& Runner() { return m_runner; }

private:
    const std::u16string m_folder;
    std::once_flag m_loaded;
    bool m_bAllBound = false;
    HMODULE m_hModule = nullptr;
    PFN_Vosk_Execute m_pfnExecute = nullptr;
    PFN_Vosk_AssignScript m_pfnAssignScript = nullptr;
    PFN_Vosk_IsRegistered m_pfnIsRegistered = nullptr;
    PFN_Vosk_SetTransmitObject m_pfnSetTransmitObject = nullptr;
    CFormattingRunner m_runner;
};

// How often one client may assign a formatting script: a burst of kBurst, then one
// every kRefillMs. Thread-safe.
class CScriptAssignLimit {
public:
    static constexpr int kBurst = 10;
    static constexpr uint64_t kRefillMs = 6000;

    // True (and counted) when another assignment is allowed now (at nowMs, a reading
    // of GetTickCount64).
    bool Allow();
    bool Allow(uint64_t nowMs);

private:
    std::mutex m_lock;
    int m_nTokens = kBurst;
    bool m_bStarted = false;
    uint64_t m_lastRefill = 0;  // the time of the last refill
};
