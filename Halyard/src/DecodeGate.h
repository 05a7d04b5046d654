// The gate every complete decode of a Bluetooth scanner goes through, whatever its kind
// (SSI_DECODE_DATA, a multi-packet transfer, encrypted or plain, or a decode event of a
// scanner cascaded behind it): it is held, made to wait, posted or logged, by one rule
// (DecodeGate::Decide, DecodeGate.cpp) over state kept under one lock.
//
// The scanner's life as the service sees it moves the gate on: the attach thread reads
// the scanner's identity (IdentityRead), gets its init reply (InitReplied), announces it
// (Announce) or gives it up (Refuse), and lets the held decodes go (Ready); the reader
// counts each topology change it queues (QueueChange) and the topology thread each one it
// has taken in (ChangeHandled); the removal ends it (Depart).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "HIDScanner.h"
#include "decode_data.h"

class CSSIScanner;

class DecodeGate {
public:
    // Who read a decode: the scanner itself, or, for a decode that came as a management
    // event, the scanner at these hops ('1'..'8') below it (none: the scanner itself).
    struct Sender {
        bool event = false;
        uint8_t hopCount = 0;
        uint8_t hops[sizeof(RSM2TopologyEvent::digits)] = {};
    };
    // Decodes held at most before the announcement, and as many waiting for topology
    // changes: a cradle's arrival, its cascade read through tunnels beside the commands
    // of the moment, takes seconds, while its cordless scanners go on reading.
    static constexpr std::size_t kMaxHeld = 256;

    explicit DecodeGate(CSSIScanner& scanner) : m_Scanner(scanner) {}
    // What it still holds is freed, each with a log line.
    ~DecodeGate();
    DecodeGate(const DecodeGate&) = delete;
    DecodeGate& operator=(const DecodeGate&) = delete;

    // A complete decode of from (rec is the gate's from here on): false when it was not
    // taken (freed, with a log line), so that the scanner is not told it was.
    bool Deliver(DecodeDataRecord* rec, const Sender& from);

    // The attach thread has the scanner's identity (its serial number) in m_DevInfo.
    void IdentityRead();
    // The scanner answered the SSI_SCANNER_INIT request: nothing more is asked of it
    // before its announcement.
    void InitReplied();
    // Posts the attach notification through post, unless the scanner has left, or its
    // link ended (linkEnded) before its init reply came: false then, and its departure
    // decides.
    bool Announce(const std::function<void()>& post, bool linkEnded);
    // The scanner will not be announced though it stays connected: what it holds is
    // logged and freed, and its later decodes are refused.
    void Refuse();
    // The held decodes go (oldest first, each under its reader as the tree holds it now);
    // later ones go at once. A scanner not announced yet counts as announced from here.
    void Ready();
    // Before the tree of an announced scanner changes (a change or a refresh): the
    // decodes still held for the pause after the announcement go first.
    void ReleaseHeld();
    bool HasHeld();

    // Whether the scanner's topology changes are taken in (its topology thread runs);
    // off, none is pending any more.
    void FollowTopology(bool on);
    // One change counted and queued (by push) in one step, so that the topology thread
    // never handles a change not counted yet. push returns true when it dropped the
    // oldest queued change to make room (that one is never handled).
    void QueueChange(const std::function<bool()>& push);
    // One queued change taken in (the tree updated, the service told).
    void ChangeHandled();

    // The scanner has left. An announced scanner's decodes go (or are logged) before the detach
    // notification (posted through detach), nothing after it. One not announced is
    // announced first (through announce) when its init reply came, or when its identity
    // was read and it holds decodes; else its decodes are logged and no detach goes out.
    void Depart(const std::function<void()>& announce, const std::function<void()>& detach);

private:
    enum class Stage { kArriving, kAnnounced, kRefused, kLeaving, kGone };
    enum class Verdict { kHold, kWait, kPost, kRefuse };
    struct Held {
        DecodeDataRecord* rec;
        Sender from;
    };

    Verdict Decide(const Held& decode, const std::deque<Held>& waiting) const;
    // Acts on the verdict for decode (held: it was held or waited before).
    void Apply(Verdict verdict, const Held& decode, bool held);
    // Posts decode under its reader as the tree holds it now; one whose place the tree
    // lacks is logged and freed.
    void Post(const Held& decode, bool held);
    // Decides again for every decode of queue, in order; those that still wait stay.
    void Reconsider(std::deque<Held>* queue);
    void Log(const Held& decode, std::string_view why) const;
    std::string Name() const;

    CSSIScanner& m_Scanner;
    mutable std::mutex m_Lock;  // everything below
    Stage m_Stage = Stage::kArriving;
    bool m_Ready = false;
    bool m_IdentityRead = false;
    bool m_InitReplied = false;
    bool m_Following = false;
    uint32_t m_ChangesPending = 0;
    std::deque<Held> m_Held;     // until the announcement (and its pause)
    std::deque<Held> m_Waiting;  // for the changes that may name their reader
};
