#include "DecodeGate.h"

#include <cstring>
#include <vector>

#include "DroppedDecode.h"
#include "SSIScanner.h"
#include "Text.h"
#include "platform/kernel.h"
#include "vx_log.h"

namespace {

constexpr const char* kProcessData = "CSSIScanner::ProcessData";

bool SamePlace(const DecodeGate::Sender& a, const DecodeGate::Sender& b) {
    return a.event == b.event && a.hopCount == b.hopCount &&
           std::memcmp(a.hops, b.hops, a.hopCount) == 0;
}

// The hops ('1'..'8') as slots below the scanner.
std::vector<uint8_t> SlotsOf(const DecodeGate::Sender& from) {
    std::vector<uint8_t> slots;
    for (uint8_t k = 0; k < from.hopCount; ++k)
        slots.push_back(static_cast<uint8_t>(from.hops[k] - '1'));
    return slots;
}

}  // namespace

// The rule. The service knows a scanner only once it has been announced, and the
// scanners behind it only with it and through its tree:
//  - before the announcement, and in the pause after it, a decode is held, in the order
//    completed;
//  - once the scanner is ready, a decode of the scanner itself goes at once; a decode
//    event goes under its reader as the tree holds it, unless no scanner is at its place
//    while changes of the tree are pending (its reader may be the one that just joined):
//    it then waits for them, and so does a later decode of the same place; a decode of a
//    scanner the tree holds waits for no other's;
//  - with every change in, or at the departure (no change comes any more), a decode
//    whose place the tree lacks names no scanner: it is logged and dropped, never
//    credited to one on its way (its reader may have left before the tree was read);
//  - after the departure, or for a scanner given up, nothing is taken.
DecodeGate::Verdict DecodeGate::Decide(const Held& decode, const std::deque<Held>& waiting) const {
    switch (m_Stage) {
        case Stage::kGone:
        case Stage::kRefused:
            return Verdict::kRefuse;
        case Stage::kArriving:
            return Verdict::kHold;
        case Stage::kAnnounced:
            if (!m_Ready) return Verdict::kHold;
            break;
        case Stage::kLeaving:
            break;
    }
    if (!decode.from.event || m_Stage == Stage::kLeaving) return Verdict::kPost;
    bool known = true;
    m_Scanner.ResolveSender(decode.from, &known);
    if (!known && m_Following && m_ChangesPending > 0) return Verdict::kWait;
    for (const Held& earlier : waiting) {
        if (SamePlace(earlier.from, decode.from)) return Verdict::kWait;
    }
    return Verdict::kPost;
}

void DecodeGate::Apply(Verdict verdict, const Held& decode, bool held) {
    switch (verdict) {
        case Verdict::kHold:
            m_Held.push_back(decode);
            return;
        case Verdict::kWait:
            if (m_Waiting.size() >= kMaxHeld) {
                // The oldest goes as the tree holds it now.
                const Held oldest = m_Waiting.front();
                m_Waiting.pop_front();
                Post(oldest, true);
            }
            m_Waiting.push_back(decode);
            return;
        case Verdict::kPost:
            Post(decode, held);
            return;
        case Verdict::kRefuse:
            Log(decode, m_Stage == Stage::kRefused ? "it is not announced" : "it has left");
            break;
    }
    GlobalFree(decode.rec);
}

void DecodeGate::Post(const Held& decode, bool held) {
    if (m_Scanner.PostAsReadBy(decode.rec, decode.from, held)) return;
    Log(decode, kNoScannerAtPlace);
    GlobalFree(decode.rec);
}

void DecodeGate::Reconsider(std::deque<Held>* queue) {
    std::deque<Held> pending;
    pending.swap(*queue);
    std::deque<Held> still;
    for (const Held& decode : pending) {
        const Verdict verdict = Decide(decode, still);
        if (verdict == Verdict::kWait)
            still.push_back(decode);
        else if (verdict == Verdict::kHold)
            queue->push_back(decode);
        else
            Apply(verdict, decode, true);
    }
    for (const Held& decode : still) m_Waiting.push_back(decode);
}

void DecodeGate::Log(const Held& decode, std::string_view why) const {
    LogDroppedDecode(kProcessData, decode.rec->nDataLength, SlotsOf(decode.from), Name(), why);
}

std::string DecodeGate::Name() const {
    std::string serial;
    if (m_IdentityRead) {
        std::lock_guard tree(m_Scanner.m_crsCascadedDevices);
        serial = FieldText(m_Scanner.m_DevInfo.SerialNumber);
    }
    return DroppedDecodeScanner(serial, m_Scanner.GetDevicePath());
}

DecodeGate::~DecodeGate() {
    std::lock_guard lock(m_Lock);
    m_Stage = Stage::kGone;
    for (const Held& decode : m_Held) Apply(Verdict::kRefuse, decode, true);
    for (const Held& decode : m_Waiting) Apply(Verdict::kRefuse, decode, true);
    m_Held.clear();
    m_Waiting.clear();
}

bool DecodeGate::Deliver(DecodeDataRecord* rec, const Sender& from) {
    std::lock_guard lock(m_Lock);
    const Held decode{rec, from};
    const Verdict verdict = Decide(decode, m_Waiting);
    if (verdict == Verdict::kHold && m_Held.size() >= kMaxHeld) {
        VX_LOG_AT(kProcessData, spdlog::level::err,
                  "{} decodes wait for the scanner to be announced. This one of {} bytes is "
                  "refused",
                  m_Held.size(), rec->nDataLength);
        GlobalFree(rec);
        return false;
    }
    Apply(verdict, decode, false);
    return verdict != Verdict::kRefuse;
}

void DecodeGate::IdentityRead() {
    std::lock_guard lock(m_Lock);
    m_IdentityRead = true;
}

void DecodeGate::InitReplied() {
    std::lock_guard lock(m_Lock);
    m_InitReplied = true;
}

bool DecodeGate::Announce(const std::function<void()>& post, bool linkEnded) {
    std::lock_guard lock(m_Lock);
    if (m_Stage == Stage::kAnnounced) return true;
    if (m_Stage != Stage::kArriving) return false;
    if (linkEnded && !m_InitReplied) return false;
    post();
    m_Stage = Stage::kAnnounced;
    return true;
}

void DecodeGate::Refuse() {
    std::lock_guard lock(m_Lock);
    if (m_Stage != Stage::kArriving) return;
    m_Stage = Stage::kRefused;
    Reconsider(&m_Held);
}

void DecodeGate::Ready() {
    std::lock_guard lock(m_Lock);
    if (m_Stage == Stage::kArriving) m_Stage = Stage::kAnnounced;
    if (m_Stage != Stage::kAnnounced) return;
    m_Ready = true;
    Reconsider(&m_Held);
}

void DecodeGate::ReleaseHeld() {
    std::lock_guard lock(m_Lock);
    if (m_Stage != Stage::kAnnounced || m_Ready) return;
    m_Ready = true;
    Reconsider(&m_Held);
}

bool DecodeGate::HasHeld() {
    std::lock_guard lock(m_Lock);
    return !m_Held.empty();
}

void DecodeGate::FollowTopology(bool on) {
    std::lock_guard lock(m_Lock);
    m_Following = on;
    if (on) return;
    m_ChangesPending = 0;
    Reconsider(&m_Waiting);
}

void DecodeGate::QueueChange(const std::function<bool()>& push) {
    std::lock_guard lock(m_Lock);
    ++m_ChangesPending;
    if (push() && m_ChangesPending > 0) --m_ChangesPending;
}

void DecodeGate::ChangeHandled() {
    std::lock_guard lock(m_Lock);
    if (m_ChangesPending > 0) --m_ChangesPending;
    Reconsider(&m_Waiting);
}

void DecodeGate::Depart(const std::function<void()>& announce,
                        const std::function<void()>& detach) {
    std::lock_guard lock(m_Lock);
    if (m_Stage == Stage::kArriving && (m_InitReplied || (m_IdentityRead && !m_Held.empty()))) {
        // Nothing was left to ask of it, or the host took its labels under a name it read:
        // announced, so that they reach the service as its own.
        announce();
        m_Stage = Stage::kAnnounced;
    }
    const bool announced = m_Stage == Stage::kAnnounced;
    m_Stage = announced ? Stage::kLeaving : Stage::kGone;
    m_Ready = true;
    Reconsider(&m_Held);
    Reconsider(&m_Waiting);
    if (announced) detach();
    m_Stage = Stage::kGone;
}
