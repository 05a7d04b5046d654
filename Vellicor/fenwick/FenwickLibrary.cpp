/*
 * Binds the formatting engine's exports at run time and runs its scripts under a deadline, so that
 * a hanging script cannot hold its caller for good. Execute checks the buffer, Run puts a copy of
 * it into a worker's slot, and Work calls the engine with the lock released. Callers and workers
 * share one State under one mutex, and a run that overstays goes on in the background, counted
 * against its owner. Until the engine is loaded, calls answer false or hand the data back
 * unformatted. A token bucket separately limits how often a request is allowed.
 */
#include "FenwickLibrary.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>
#include <vector>

#include "Logging.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "vx_log.h"

namespace {

std::u16string ProgramFolder() {
    return plat::to_utf16(GetProgramFolder()) + u"/";
}

template <class F>
F Bind(HMODULE module, const char* name) {
    return reinterpret_cast<F>(GetProcAddress(module, name));
}

}  // namespace

CFenwickLibrary::CFenwickLibrary() : CFenwickLibrary(ProgramFolder()) {}

CFenwickLibrary::CFenwickLibrary(std::u16string folder) : m_folder(std::move(folder)) {}

bool CFenwickLibrary::LoadLibraryAndBind() {
    // A failed load also uses up the once flag, so later calls return false without trying again.
    std::call_once(m_loaded, [this] {
        const std::u16string path = m_folder + u"Fenwick.dll";
        m_hModule = LoadLibraryW(path.c_str());
        if (m_hModule == nullptr) return;
        m_pfnExecute = Bind<PFN_Vosk_Execute>(m_hModule, "Vosk_Execute");
        m_pfnAssignScript = Bind<PFN_Vosk_AssignScript>(m_hModule, "Vosk_AssignScript");
        m_pfnIsRegistered = Bind<PFN_Vosk_IsRegistered>(m_hModule, "Vosk_IsRegistered");
        m_pfnSetTransmitObject =
            Bind<PFN_Vosk_SetTransmitObject>(m_hModule, "Vosk_SetTransmitObject");
        // True only with all four exports, yet the other methods test just the pointer they need,
        // so a partly bound library still serves some calls.
        m_bAllBound = m_pfnExecute != nullptr && m_pfnAssignScript != nullptr &&
                      m_pfnIsRegistered != nullptr && m_pfnSetTransmitObject != nullptr;
    });
    return m_bAllBound;
}

void CFenwickLibrary::Load() {
    LoadLibraryAndBind();
}

bool CFenwickLibrary::IsRegistered(const GUID* id) {
    return m_pfnIsRegistered != nullptr && id != nullptr && m_pfnIsRegistered(id);
}

bool CFenwickLibrary::AssignScript(const GUID* id, std::u16string_view script) {
    if (m_pfnAssignScript == nullptr || id == nullptr) return false;
    // The engine decodes the text in place.
    std::vector<WCHAR> text(script.begin(), script.end());
    text.push_back(u'\0');
    return m_pfnAssignScript(id, text.data());
}

FormatResult CFenwickLibrary::Execute(const GUID* id, uint8_t* data, int32_t length,
                                      int32_t capacity, int32_t codeType, int32_t protocol,
                                      uint64_t owner) {
    // The engine writes up to VOSK_FORMAT_CAPACITY bytes (or length, when larger): a
    // smaller buffer is not handed to it.
    if (m_pfnExecute == nullptr || id == nullptr || data == nullptr || length < 0 ||
        capacity < VOSK_FORMAT_CAPACITY || length > capacity)
        return {data, length, FORMAT_STATUS_NOT_FORMATTED, 0};
    return m_runner.Run(m_pfnExecute, owner, *id, data, length, capacity, codeType, protocol);
}

// ---- The runner --------------------------------------------------------------------------

struct CFormattingRunner::Job {
    GUID id{};
    uint64_t owner = 0;
    // The engine works on this copy, so a late run never writes into a buffer its caller has taken
    // back.
    std::vector<uint8_t> bytes;
    int32_t length = 0;
    int32_t codeType = 0;
    int32_t protocol = 0;
    PFN_Vosk_Execute execute = nullptr;
    FormatResult result{};
    bool done = false;
    bool late = false;  // its caller stopped waiting
};

struct CFormattingRunner::State {
    std::mutex lock;
    std::condition_variable work;             // a job for a worker, or the stop
    std::condition_variable done;             // a job done, or a worker gone
    std::vector<std::shared_ptr<Job>> slots;  // one per worker; null while idle
    std::vector<GUID> late;  // ids whose run went past its deadline and still goes on
    // Per owner: the workers running its jobs, and how many of those are late.
    std::map<uint64_t, std::size_t> busy;
    // Counts a subset of busy: a late run stays in both maps until the engine returns.
    std::map<uint64_t, std::size_t> lateOf;
    std::size_t workers = 0;
    bool stop = false;
};

CFormattingRunner::CFormattingRunner() : m_state(std::make_shared<State>()) {}

// The wait is bounded because a script may never return. A worker left behind holds its own
// reference to the state, which therefore outlives the runner.
CFormattingRunner::~CFormattingRunner() {
    std::unique_lock lock(m_state->lock);
    m_state->stop = true;
    m_state->work.notify_all();
    m_state->done.wait_for(lock, plat::scaled(std::chrono::milliseconds(kDeadlineMs)),
                           [&] { return m_state->workers == 0; });
}

void CFormattingRunner::Work(std::shared_ptr<State> state, std::size_t slot) {
    std::unique_lock lock(state->lock);
    while (true) {
        state->work.wait(lock, [&] { return state->stop || state->slots[slot] != nullptr; });
        // A job already in the slot is still run after a stop; the worker ends only once its slot
        // is empty.
        if (state->slots[slot] == nullptr) break;
        const std::shared_ptr<Job> job = state->slots[slot];
        lock.unlock();
        const FormatResult result =
            job->execute(&job->id, job->bytes.data(), job->length, job->codeType, job->protocol);
        lock.lock();
        job->result = result;
        job->done = true;
        if (job->late) {
            std::erase(state->late, job->id);
            if (--state->lateOf[job->owner] == 0) state->lateOf.erase(job->owner);
        }
        // Entries that reach zero are erased, so owners that have gone leave nothing behind.
        if (--state->busy[job->owner] == 0) state->busy.erase(job->owner);
        state->slots[slot] = nullptr;
        // Callers waiting for their job, callers waiting for a free worker and the destructor
        // share this condition, so all are woken.
        state->done.notify_all();
    }
    --state->workers;
    state->done.notify_all();
}

FormatResult CFormattingRunner::Run(PFN_Vosk_Execute execute, uint64_t owner, const GUID& id,
                                    uint8_t* data, int32_t length, int32_t capacity,
                                    int32_t codeType, int32_t protocol) {
    const FormatResult notRun{data, length, FORMAT_STATUS_NOT_RUN, 0};
    State& s = *m_state;
    // One deadline covers both waits: a call that spends a third of it waiting for a worker leaves
    // its script two thirds.
    const auto deadline =
        std::chrono::steady_clock::now() + plat::scaled(std::chrono::milliseconds(kDeadlineMs));
    std::unique_lock lock(s.lock);
    auto count = [](const std::map<uint64_t, std::size_t>& of, uint64_t key) {
        const auto it = of.find(key);
        return it != of.end() ? it->second : std::size_t{0};
    };
    if (s.stop || std::find(s.late.begin(), s.late.end(), id) != s.late.end()) return notRun;
    // The owner's workers are all taken by late runs: nothing frees one soon.
    if (count(s.lateOf, owner) >= kMaxWorkersPerOwner) return notRun;
    // Another run of the owner's (another of its clients) is still waited for: this one
    // waits for its worker, within its own deadline.
    if (!s.done.wait_until(lock, deadline,
                           [&] { return s.stop || count(s.busy, owner) < kMaxWorkersPerOwner; }) ||
        s.stop)
        return notRun;
    // An empty slot means an idle worker. Slots are not removed while their worker lives, so its
    // index stays valid.
    std::size_t slot = 0;
    while (slot < s.slots.size() && s.slots[slot] != nullptr) ++slot;
    if (slot == s.slots.size()) {
        s.slots.push_back(nullptr);
        try {
            std::thread(Work, m_state, slot).detach();
        } catch (const std::system_error&) {
            // Without this, a later job could land in a slot that no thread serves.
            s.slots.pop_back();
            return notRun;
        }
        ++s.workers;
    }
    auto job = std::make_shared<Job>();
    job->id = id;
    job->owner = owner;
    ++s.busy[owner];
    // The whole capacity is copied, not just length bytes, because the engine may write past the
    // input. The caller's buffer must be readable that far.
    job->bytes.assign(data, data + capacity);
    job->length = length;
    job->codeType = codeType;
    job->protocol = protocol;
    job->execute = execute;
    s.slots[slot] = job;
    // Each worker looks only at its own slot, so waking a single one could pick the wrong thread.
    s.work.notify_all();
    if (!s.done.wait_until(lock, deadline, [&] { return job->done; })) {
        // Set under the lock while done is still false, so the worker sees it on finishing and
        // takes back both late entries.
        job->late = true;
        s.late.push_back(id);
        ++s.lateOf[owner];
        VX_LOG_ERROR(
            "A formatting script ran past {} ms; its client's barcodes go out "
            "unformatted while it runs",
            kDeadlineMs);
        return notRun;
    }
    // Only a result that fits the caller's buffer reaches it.
    const FormatResult& r = job->result;
    if (r.status != FORMAT_STATUS_DONE) return {data, length, r.status, 0};
    // An oversized result is dropped whole, not cut: the caller keeps its original bytes and
    // length.
    if (r.length < 0 || r.length > capacity) return {data, length, FORMAT_STATUS_NOT_FORMATTED, 0};
    std::memcpy(data, job->bytes.data(), static_cast<std::size_t>(r.length));
    return {data, r.length, r.status, 0};
}

std::size_t CFormattingRunner::Workers() const {
    std::lock_guard lock(m_state->lock);
    return m_state->workers;
}

bool CFormattingRunner::WaitForLateRuns(DWORD timeoutMs) {
    std::unique_lock lock(m_state->lock);
    return m_state->done.wait_for(lock, plat::scaled(std::chrono::milliseconds(timeoutMs)),
                                  [&] { return m_state->late.empty(); });
}

bool CScriptAssignLimit::Allow() {
    return Allow(GetTickCount64());
}

bool CScriptAssignLimit::Allow(uint64_t nowMs) {
    std::lock_guard lock(m_lock);
    if (!m_bStarted) {
        m_bStarted = true;
        m_lastRefill = nowMs;
    }
    // A caller that read the clock earlier may get the lock later; the unsigned subtraction below
    // would then wrap.
    if (nowMs > m_lastRefill) {
        const uint64_t earned = (nowMs - m_lastRefill) / kRefillMs;
        if (earned > 0) {
            m_nTokens = static_cast<int>(std::min<uint64_t>(kBurst, m_nTokens + earned));
            // Advances by whole intervals only, so the remainder counts next time: after 2.5
            // intervals two tokens are earned and the half is kept. Time spent at the kBurst cap
            // is used up too, not saved.
            m_lastRefill += earned * kRefillMs;
        }
    }
    if (m_nTokens == 0) return false;
    --m_nTokens;
    return true;
}
