// The conservation run: every simulated kind at once, through the real Vellicor program
// with the real plug-ins, while several clients listen and send commands.
//
// Each scanner has a driver thread that runs rounds: labels of 1 to 9,000 bytes at random
// moments before, during and after one event of its kind (an unplug and a plug, a link
// drop and a reconnect, a cordless scanner leaving its cradle and joining it again, a
// host-mode switch). The simulator tells whether the host took each label: every report
// of it reached a handle the host had open, every fragment was acknowledged, or the host
// acknowledged the packets; a label the host could not take is written down as such and
// not counted. At the end every scanner is back, and every client must have received each
// label the host took exactly once, with the bytes the size rule gives (up to 8,192 whole,
// a longer one cut to its first 8,192), credited to the scanner that read it (serial,
// model, the id the list gives it); a label that was not taken may arrive at most once;
// nothing else may arrive; every list gives a scanner the same id all through the run.
// Meanwhile command clients read attributes: an answer of 0 must hold every attribute
// asked for, and a command to a scanner that was away for the whole call must fail.
//
// Besides: the MERAK scanners read ISO/IEC 15434 records too (the imager in its HID reports
// and on its image pipe, the cradle its own and its cordless scanners'), which must reach
// every client once, whole, credited to their readers; half the plugs (and links back) come
// with a label read in the same moment, the first the scanner can read; a Bluetooth link in
// four comes back without answering the host's init and drops before it; a fourth listener's
// sink hangs for 1 to 5 s at a time, and it must still get everything (unless a hang
// outlasted its ring); a client asks the cradles for their topology (5008) and reads their
// cordless scanners' attributes while they leave and join. Every barcode and record must
// come while its client has the scanner attached.
//
// The run is seeded and set by the environment; the line it starts with and the result of a
// failed run give the settings that replay it:
// - VX_CONSERVATION_SEED: the seed of the choices (random by default);
// - VX_CONSERVATION_SECONDS: the length of the workload. The default is the build's
//   VX_CONSERVATION_DEFAULT_SECONDS (tests/conservation/CMakeLists.txt): 50 in the normal
//   build, about a minute with the end; 20 in the sanitizer builds, whose service, plug-ins
//   and simulators run several times slower, so that the case stays well within their
//   test timeout and the handling bound is not passed only by being slow;
// - VX_CONSERVATION_KINDS: the kinds to drive, separated by commas (default every kind:
//   ibm-handheld, tabletop, ibm-cradle, tabletop-cradle, merak, merak-cradle,
//   merak-cradle-rsm3 (a MERAK cradle of management version 3.0), ssi-bt, ssi-bt-cradle,
//   hidkb);
// - VX_CONSERVATION_EVENTS=0: labels without the events; VX_CONSERVATION_COMMANDS=0:
//   without the command clients; VX_CONSERVATION_RECORDS=0: without the ISO/IEC 15434
//   records; VX_CONSERVATION_PLUG_READS=0: without the labels read as a scanner is
//   plugged; VX_CONSERVATION_SILENT_INIT=0: without the Bluetooth links that drop before
//   their init reply;
//   VX_CONSERVATION_HANG=0: without the hanging listener;
//   VX_CONSERVATION_CRADLE_COMMANDS=0: without the cradles' command client;
// - VX_CONSERVATION_PROGRESS: the seconds between progress lines (default 10);
//   VX_CONSERVATION_TRACE: a file that takes the simulators' trace lines (and, beside it,
//   the service's log). Without it, the service's log of a failed run is kept in the
//   working folder, as conservation-failed-<seed>.Vellicor.log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hidkb/scanner.h"
#include "ibmhid/dat_file.h"
#include "ibmhid/scanner.h"
#include "merak/scanner.h"
#include "opcodes.h"
#include "session_test_support.h"
#include "ssisim/LinkedScanner.h"
#include "ssisim/SsiCradle.h"

namespace {

using namespace sesstest;
using Clock = std::chrono::steady_clock;
using Rng = std::mt19937_64;
using Bytes = std::vector<uint8_t>;

// What a barcode event holds of a label at most.
constexpr std::size_t kRecordBytes = 8192;
constexpr uint8_t kCodeType = 3;
// Attribute numbers the management provider reads, but the model and the serial: a long
// read asks for the model, some of these, the serial.
constexpr uint16_t kProviderAttributes[] = {
    535, 536, 614, 616, 20011, 20007, 20004, 20009, 20006, 128, 518, 25000, 25001, 136,
    77,  145, 140, 1,   2,     12,    4,     3,     37,    38,  85,  8,     14,    0,
    13,  9,   10,  292, 293,   588,   587,   573,   15,    294, 227, 574,   589,   89,
    90,  291, 91,  92,  290,   78,    28,    29,    18,    19,  26,  27};

// The model, a random run of the provider's other numbers (longer than one reply holds, of
// a random length, so that some replies come out filled to their last bytes), the serial.
std::string LongAttributeList(Rng& rng) {
    const std::size_t n = std::size(kProviderAttributes);
    const std::size_t count = std::uniform_int_distribution<std::size_t>(20, n)(rng);
    const std::size_t from = std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    std::string list = "533";
    for (std::size_t i = 0; i < count; ++i)
        list += "," + std::to_string(kProviderAttributes[(from + i) % n]);
    return list + ",534";
}

// The bound of the waits of the run's end.
constexpr auto kSettleBound = std::chrono::seconds(120);

// ---- Settings --------------------------------------------------------------------------

struct Settings {
    uint64_t seed = 0;
    std::chrono::seconds length{30};
    std::chrono::seconds progress{10};
    std::string trace;
    std::set<std::string> kinds;  // empty: every kind
    bool events = true;           // false: labels and commands only
    bool commands = true;         // false: no command clients
    bool records = true;          // false: no ISO/IEC 15434 records
    bool plugReads = true;        // false: no labels read as the scanner is plugged
    bool hang = true;             // false: no listener whose sink hangs at times
    bool silentInit = true;       // false: no Bluetooth links that drop before their init reply
    bool cradleCommands = true;   // false: no client sending commands to the cradles
};

long EnvNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtol(text, nullptr, 10);
}

Settings ReadSettings() {
    Settings s;
    const char* seed = std::getenv("VX_CONSERVATION_SEED");
    s.seed = seed != nullptr && *seed != '\0' ? std::strtoull(seed, nullptr, 10)
                                              : std::random_device{}();
    s.length = std::chrono::seconds(
        std::max(5L, EnvNumber("VX_CONSERVATION_SECONDS", VX_CONSERVATION_DEFAULT_SECONDS)));
    s.progress = std::chrono::seconds(std::max(1L, EnvNumber("VX_CONSERVATION_PROGRESS", 10)));
    if (const char* trace = std::getenv("VX_CONSERVATION_TRACE")) s.trace = trace;
    s.events = EnvNumber("VX_CONSERVATION_EVENTS", 1) != 0;
    s.commands = EnvNumber("VX_CONSERVATION_COMMANDS", 1) != 0;
    s.records = EnvNumber("VX_CONSERVATION_RECORDS", 1) != 0;
    s.plugReads = EnvNumber("VX_CONSERVATION_PLUG_READS", 1) != 0;
    s.hang = EnvNumber("VX_CONSERVATION_HANG", 1) != 0;
    s.silentInit = EnvNumber("VX_CONSERVATION_SILENT_INIT", 1) != 0;
    s.cradleCommands = EnvNumber("VX_CONSERVATION_CRADLE_COMMANDS", 1) != 0;
    if (const char* kinds = std::getenv("VX_CONSERVATION_KINDS")) {
        std::istringstream list(kinds);
        for (std::string kind; std::getline(list, kind, ',');)
            if (!kind.empty()) s.kinds.insert(kind);
    }
    return s;
}

// The environment that replays the run of settings (its seed, length and choices).
std::string Replay(const Settings& s) {
    std::ostringstream out;
    out << "VX_CONSERVATION_SEED=" << s.seed << " VX_CONSERVATION_SECONDS=" << s.length.count();
    if (!s.kinds.empty()) {
        out << " VX_CONSERVATION_KINDS=";
        const char* comma = "";
        for (const std::string& kind : s.kinds) out << std::exchange(comma, ",") << kind;
    }
    if (!s.events) out << " VX_CONSERVATION_EVENTS=0";
    if (!s.commands) out << " VX_CONSERVATION_COMMANDS=0";
    if (!s.records) out << " VX_CONSERVATION_RECORDS=0";
    if (!s.plugReads) out << " VX_CONSERVATION_PLUG_READS=0";
    if (!s.hang) out << " VX_CONSERVATION_HANG=0";
    if (!s.silentInit) out << " VX_CONSERVATION_SILENT_INIT=0";
    if (!s.cradleCommands) out << " VX_CONSERVATION_CRADLE_COMMANDS=0";
    return out.str();
}

// ---- The simulators' trace -----------------------------------------------------------

class Trace {
public:
    explicit Trace(const std::string& path) {
        if (!path.empty()) m_out.open(path, std::ios::app);
    }
    std::function<void(const std::string&)> For(const std::string& who) {
        return [this, who](const std::string& line) { Write(who, line); };
    }
    void Write(const std::string& who, const std::string& line) {
        std::lock_guard lock(m_mutex);
        if (m_out.is_open()) m_out << who << ": " << line << '\n';
    }

private:
    std::mutex m_mutex;
    std::ofstream m_out;
};

// ---- Labels ------------------------------------------------------------------------------

struct Label {
    std::string kind;
    std::string serial;
    std::string bytes;    // as read
    bool taken = false;   // the host took it
    std::string moment;   // what its scanner was going through
    double at = 0;        // seconds into the run
    bool record = false;  // an ISO/IEC 15434 record, not a label
};

// The bytes a client gets of a label.
std::string Delivered(const std::string& bytes) {
    return bytes.substr(0, kRecordBytes);
}

// What a client gets of it, as the check files it: a barcode's label data (hex text), or
// a record's bytes whole, marked as one.
std::string Received(const Label& l) {
    return l.record ? "ISO " + l.bytes : HexLabel(Delivered(l.bytes));
}

class Ledger {
public:
    void Add(Label label) {
        std::lock_guard lock(m_mutex);
        m_labels.push_back(std::move(label));
    }
    std::vector<Label> All() {
        std::lock_guard lock(m_mutex);
        return m_labels;
    }

private:
    std::mutex m_mutex;
    std::vector<Label> m_labels;
};

// A label of 1 to 9,000 bytes; the lengths around the record's limit come often. Long
// enough, it starts with its number, so that a lost one is easy to find in a trace.
std::string MakeLabel(Rng& rng, uint64_t number) {
    static constexpr std::size_t kEdges[] = {8187, 8188, 8189, 8191, 8192, 8193, 9000};
    std::size_t length = 0;
    switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
        case 0:
        case 1:
        case 2:
            length = std::uniform_int_distribution<std::size_t>(1, 16)(rng);
            break;
        case 3:
        case 4:
        case 5:
            length = std::uniform_int_distribution<std::size_t>(17, 600)(rng);
            break;
        case 6:
        case 7:
            length = std::uniform_int_distribution<std::size_t>(601, 8186)(rng);
            break;
        case 8:
            length = kEdges[std::uniform_int_distribution<std::size_t>(0, 6)(rng)];
            break;
        default:
            length = std::uniform_int_distribution<std::size_t>(8187, 9000)(rng);
            break;
    }
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-+./";
    std::string label = length >= 12 ? "#" + std::to_string(number) + ":" : "";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    while (label.size() < length) label += kAlphabet[pick(rng)];
    return label;
}

// An ISO/IEC 15434 record of 12 to 3,000 bytes: its envelope's header, its number, a run of
// data elements.
std::string MakeRecord(Rng& rng, uint64_t number) {
    const std::size_t length = std::uniform_int_distribution<std::size_t>(12, 3000)(rng);
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string record =
        "[)>\x1e"
        "06\x1d#" +
        std::to_string(number) + ":";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    while (record.size() + 2 < length) record += kAlphabet[pick(rng)];
    return record + "\x1e\x04";
}

// The head of a label for a trace line: its first bytes, its number when it has one.
std::string TraceHead(const Bytes& data) {
    return std::string(data.begin(), data.begin() + std::min<std::size_t>(data.size(), 8));
}

// ---- Who is there, for the command check ---------------------------------------------------

// Per serial: whether the scanner is away, and a count of its changes, so that a command
// can tell that its scanner was away for the whole call.
class Presence {
public:
    struct Mark {
        uint64_t changes = 0;
        bool away = false;
    };
    void Set(const std::string& serial, bool away) {
        std::lock_guard lock(m_mutex);
        Mark& m = m_marks[serial];
        ++m.changes;
        m.away = away;
    }
    Mark Get(const std::string& serial) {
        std::lock_guard lock(m_mutex);
        return m_marks[serial];
    }

private:
    std::mutex m_mutex;
    std::map<std::string, Mark> m_marks;
};

// ---- The run's shared state ---------------------------------------------------------------

struct RunState {
    Settings settings;
    Clock::time_point start = Clock::now();
    Clock::time_point end;
    Ledger ledger;
    Presence presence;
    Trace trace;
    std::atomic<uint64_t> labels{0};  // numbers given to labels
    std::atomic<uint64_t> read{0};    // labels a scanner read
    std::atomic<uint64_t> taken{0};   // of them, those the host took
    std::atomic<uint64_t> rounds{0};
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> silentLinks{0};  // Bluetooth links dropped before their init reply
    // A firmware file the IBM scanners take (empty: none).
    std::string firmware;
    // Sends a command as the run's control client: a host-mode switch or a download.
    std::function<Result(LONG opcode, const std::string& serial, const std::string& args)> exec;
    // Called before the scanner with serial leaves, it gives a wait that reads the list once
    // an arrival of that scanner came after the call (bounded).
    std::function<std::function<void()>(const std::string& serial)> relist;
    // Waits (bounded) until a listener has been told of count arrivals of the scanner
    // with serial (plug-and-play attach events); false when it was not.
    std::function<bool(const std::string& serial, std::size_t count)> awaitArrivals;
    // The arrivals of serial a listener has been told of so far.
    std::function<std::size_t(const std::string& serial)> arrivals;
    // Waits (bounded) until a listener has received a barcode of these bytes (as read),
    // credited to any scanner; false when it did not.
    std::function<bool(const std::string& bytes)> awaitBarcode;

    explicit RunState(Settings s) : settings(std::move(s)), trace(settings.trace) {
        end = start + settings.length;
    }
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start).count(); }
    bool Over() const { return stopped || Clock::now() >= end; }
    // The workload ends before its time: the service has ended.
    std::atomic<bool> stopped{false};
};

// A pause between actions: the workload's rhythm, not a wait for anything.
void Pause(Rng& rng, int maxMs) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, maxMs)(rng)));
}

// ---- Driven scanners --------------------------------------------------------------------

// One simulated device of a kind and the scanners it reads under (a cradle's cordless
// ones), driven by one thread.
class Driven {
public:
    struct Scanner {
        std::string serial;
        std::string model;
        bool managed = true;  // takes attribute commands
    };

    Driven(std::string kind, RunState& run) : m_kind(std::move(kind)), m_run(run) {}
    virtual ~Driven() = default;
    const std::string& Kind() const { return m_kind; }
    virtual std::vector<Scanner> Scanners() const = 0;
    // Whether a scanner of the device takes attribute commands now.
    virtual bool Managed(const std::string&) const { return true; }
    // One round: labels around one event of the kind.
    virtual void Round(Rng& rng) = 0;
    // A round without the event: a few labels.
    void Calm(Rng& rng) {
        Labels(rng, 3, [&] { Label(rng, "calm"); });
    }
    // Everything back: plugged, linked, every cordless scanner in its slot.
    virtual void Restore() = 0;

protected:
    // Reads one label on a scanner of the device, at moment of the round.
    virtual void Label(Rng& rng, const std::string& moment) = 0;
    // Reads a label on scanner serial: scan() reads it and tells whether the host took it
    // (false when the scanner could not read it at all: nothing is written down).
    void Read(Rng& rng, const std::string& serial, const std::string& moment,
              const std::function<std::optional<bool>(const Bytes&)>& scan) {
        const std::string text = NextLabel(rng);
        const std::optional<bool> taken = scan(Bytes(text.begin(), text.end()));
        if (!taken) return;
        ++m_reads;
        ++m_run.read;
        m_run.taken += *taken;
        m_run.ledger.Add({m_kind, serial, text, *taken, moment, m_run.Seconds()});
    }
    // A few labels, each after a random pause.
    void Labels(Rng& rng, int most, const std::function<void()>& one) {
        const int count = std::uniform_int_distribution<int>(0, most)(rng);
        for (int i = 0; i < count; ++i) {
            Pause(rng, 40);
            one();
        }
    }

    // Half the times the scanner is plugged (or its link is back): a label read in the
    // same moment, the first the scanner reads once it can (a scanner that reads only
    // once the host enabled it, as soon as it did), while the host is still taking it in.
    void AsPlugged(Rng& rng) {
        if (!m_run.settings.plugReads || !std::bernoulli_distribution(0.5)(rng)) return;
        const std::size_t reads = m_reads;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        m_again.emplace();
        while (m_reads == reads && Clock::now() < deadline && !m_run.Over()) {
            Label(rng, "read as plugged");
            std::this_thread::yield();
        }
        m_again.reset();
    }
    // A new label, or while AsPlugged tries, the one it tries again.
    std::string NextLabel(Rng& rng) {
        if (!m_again) return MakeLabel(rng, ++m_run.labels);
        if (m_again->empty()) *m_again = MakeLabel(rng, ++m_run.labels);
        return *m_again;
    }
    std::optional<std::string> m_again;

    std::string m_kind;
    RunState& m_run;
    std::size_t m_reads = 0;  // labels the device's scanners read
};

// A device whose scanners are a tree of management nodes: the scanner, or a cradle with
// cordless scanners in its slots.
class NodeDriven : public Driven {
public:
    using Driven::Driven;

    std::vector<Scanner> Scanners() const override {
        std::vector<Scanner> out{{m_root->Serial(), m_root->attributes.at(533).text}};
        for (const auto& c : m_cordless)
            if (c) out.push_back({c->Serial(), c->attributes.at(533).text});
        return out;
    }

protected:
    static constexpr std::size_t kSlots = 2;  // of a cradle
    std::shared_ptr<sim::ibm::Node> m_root;
    std::array<std::shared_ptr<sim::ibm::Node>, kSlots> m_cordless;
};

// An IBM hand-held or table-top scanner, or one of their cradles with cordless scanners.
class IbmDriven final : public NodeDriven {
public:
    IbmDriven(std::string kind, RunState& run, const std::string& serial, bool tableTop,
              bool cradle)
        : NodeDriven(std::move(kind), run), m_cradle(cradle), m_tableTop(tableTop) {
        sim::ibm::Identity identity;
        identity.serial = serial;
        identity.model =
            cradle ? (tableTop ? "TC-5000" : "CR-5000") : (tableTop ? "TT-7000" : "HH-1000");
        identity.deviceClass = cradle ? sim::ibm::kClassCradle : sim::ibm::kClassHandheld;
        m_root = std::make_shared<sim::ibm::Node>(identity);
        if (cradle) {
            for (std::size_t slot = 0; slot < kSlots; ++slot) {
                m_cordless[slot] = Cordless(serial, slot);
                m_root->slots[slot] = m_cordless[slot];
            }
        }
        sim::ibm::ScannerOptions options;
        // A host-mode switch takes it off the bus; it comes back (in the new mode) here, so
        // that the round knows when the switch is over.
        options.onHostModeSwitch = [this](uint8_t) {
            m_sim->Plug();
            std::lock_guard lock(m_switchMutex);
            ++m_switches;
            m_switchCv.notify_all();
        };
        // It reads once the host has enabled it: what it would send before reaches no
        // reader (the host flushes its queue when it opens the device).
        options.readsOnlyWhenEnabled = true;
        if (tableTop) {
            options.usage = sim::ibm::kUsageTableTop;
            options.longPiece = 237;
            options.outputReportLength = 241;
        }
        m_sim =
            std::make_unique<sim::ibm::SimulatedScanner>(m_root, options, run.trace.For(Kind()));
    }

    void Round(Rng& rng) override {
        const std::string serial = m_root->Serial();
        std::vector<int> events{0};                         // 0 unplug and plug
        if (m_cradle) events.push_back(1);                  // 1 a cordless scanner leaves, joins
        if (!m_cradle && !m_tableTop) events.push_back(2);  // 2 a host-mode switch
        if (!m_cradle && !m_run.firmware.empty()) events.push_back(3);  // 3 a download
        const int event =
            events[std::uniform_int_distribution<std::size_t>(0, events.size() - 1)(rng)];
        auto labels = [&](const std::string& moment) {
            Labels(rng, 3, [&] { Label(rng, moment); });
        };
        if (m_arrivals.empty())
            for (const Scanner& s : Scanners()) m_arrivals[s.serial] = m_run.arrivals(s.serial);
        labels("before");
        // The host announces a scanner only once its arrival is over; one that leaves
        // before takes along what it read meanwhile (the host never told of it). So the
        // scanners go only once every arrival so far was announced: the labels read while
        // the host was still taking a scanner in (just plugged, just joined) count.
        AwaitArrivals();
        if (event == 0) {
            AwaitTaken();
            Settle();
            m_sim->Unplug();
            m_run.presence.Set(serial, true);
            labels("unplugged");
            Pause(rng, 200);
            m_run.presence.Set(serial, false);
            m_sim->Plug();
            ArrivedAgain();
            AsPlugged(rng);
            labels("just plugged");
        } else if (event == 1) {
            const std::size_t slot = std::uniform_int_distribution<std::size_t>(0, kSlots - 1)(rng);
            std::string error;
            AwaitTaken();
            Settle(slot);
            if (m_sim->Leave(slot, &error)) {
                m_run.presence.Set(m_cordless[slot]->Serial(), true);
                labels("a cordless scanner left");
                Pause(rng, 200);
                m_run.presence.Set(m_cordless[slot]->Serial(), false);
                m_sim->Join(slot, m_cordless[slot], &error);
                ++m_arrivals[m_cordless[slot]->Serial()];
                labels("a cordless scanner joined");
            }
        } else if (event == 3) {
            // Runs on the plug-in's firmware thread while labels come (and maybe into the
            // next round's unplug).
            const Result r = m_run.exec(DEVICE_UPDATE_FIRMWARE, serial,
                                        "<arg-string>" + m_run.firmware + "</arg-string>");
            labels(r.status == 0 ? "downloading firmware" : "download refused");
        } else {
            std::size_t switches = 0;
            {
                std::lock_guard lock(m_switchMutex);
                switches = m_switches;
            }
            // To the other mode it speaks (OPOS, IBM hand-held): it leaves the bus and comes
            // back in that mode.
            const bool toOpos = m_hostMode == sim::ibm::kHostModeIbmHandheld;
            const Result r =
                m_run.exec(DEVICE_SWITCH_HOST_MODE, serial,
                           std::string("<arg-string>XUA-45001-") + (toOpos ? "8" : "1") +
                               "</arg-string><arg-bool>FALSE"
                               "</arg-bool><arg-bool>TRUE</arg-bool>");
            labels(r.status == 0 ? "switching host mode" : "host-mode switch refused");
            if (r.status == 0) {
                m_hostMode = toOpos ? sim::ibm::kHostModeOpos : sim::ibm::kHostModeIbmHandheld;
                std::unique_lock lock(m_switchMutex);
                if (!m_switchCv.wait_for(lock, kSettleBound,
                                         [&] { return m_switches != switches; }))
                    ADD_FAILURE() << Kind() << ": a host-mode switch answered 0 did not happen";
                else
                    ArrivedAgain();
            }
        }
        labels("after");
        ++m_run.events;
    }

    void Restore() override {
        AwaitTaken();
        Settle();
        m_sim->Plug();
        std::string error;
        for (std::size_t slot = 0; slot < kSlots; ++slot)
            if (m_cordless[slot] && !m_root->slots[slot]) {
                m_run.presence.Set(m_cordless[slot]->Serial(), false);
                m_sim->Join(slot, m_cordless[slot], &error);
            }
        m_run.presence.Set(m_root->Serial(), false);
    }

private:
    // The scanner is back on the bus (plugged, or back from a host-mode switch): one more
    // arrival of it and of the cordless scanners in its slots to be announced.
    void ArrivedAgain() {
        ++m_arrivals[m_root->Serial()];
        for (const auto& c : m_root->slots)
            if (c) ++m_arrivals[c->Serial()];
    }
    void AwaitArrivals() {
        for (const auto& [serial, count] : m_arrivals)
            if (!m_run.awaitArrivals(serial, count))
                ADD_FAILURE() << Kind() << ": " << serial << " came " << count
                              << " times; a listener was told of " << m_run.arrivals(serial);
    }
    // A report that reached the host's buffer but not yet its reader leaves with the
    // device (a removal ends the buffer): the scanner goes only once the labels the host
    // took have reached a listener.
    void AwaitTaken() {
        for (const auto& [serial, bytes] : m_lastTaken)
            if (!m_run.awaitBarcode(bytes))
                m_run.trace.Write(Kind(), serial + " label " +
                                              TraceHead(Bytes(bytes.begin(), bytes.end())) +
                                              " did not arrive before the unplug");
        m_lastTaken.clear();
    }

    static std::shared_ptr<sim::ibm::Node> Cordless(const std::string& cradle, std::size_t slot) {
        sim::ibm::Identity child;
        child.serial = cradle + "-C" + std::to_string(slot);
        child.model = "CS-3000";
        child.deviceClass = sim::ibm::kClassCordless;
        return std::make_shared<sim::ibm::Node>(child);
    }

    // A label of the scanner itself, or of a cordless scanner of the cradle.
    void Label(Rng& rng, const std::string& moment) override {
        const std::optional<std::size_t> slot =
            m_cradle ? std::optional<std::size_t>(
                           std::uniform_int_distribution<std::size_t>(0, kSlots - 1)(rng))
                     : std::nullopt;
        const std::string serial = slot ? m_cordless[*slot]->Serial() : m_root->Serial();
        if (slot && !m_sim->SlotHeard(*slot)) {
            UnnamedLabel(rng, *slot, moment);
            return;
        }
        Read(rng, serial, moment, [&](const Bytes& data) -> std::optional<bool> {
            const std::size_t unreached = m_sim->ReportsUnreached();
            std::string error;
            const bool read = slot ? m_sim->ScanCordless(*slot, kCodeType, data, &error)
                                   : m_sim->Scan(kCodeType, data, &error);
            const bool reached = m_sim->ReportsUnreached() == unreached;
            m_run.trace.Write(
                Kind(), serial + " label of " + std::to_string(data.size()) + " bytes " +
                            std::string(data.begin(),
                                        data.begin() + std::min<std::size_t>(data.size(), 8)) +
                            (read ? (reached ? ": taken" : ": unreached") : ": " + error));
            if (!read) return std::nullopt;
            if (reached) m_lastTaken[serial] = std::string(data.begin(), data.end());
            return reached;
        });
    }

    // A label of a cordless scanner the host has not read since it joined (or since the
    // cradle's power-up): the host names it only if it reads that scanner before it posts
    // the label; else it credits it to no one (it logs it). Settled when the scanner or the
    // cradle leaves.
    struct Unsettled {
        std::string serial, text, moment;
        double at = 0;
        std::size_t slot = 0;
    };
    void UnnamedLabel(Rng& rng, std::size_t slot, const std::string& moment) {
        const std::string serial = m_cordless[slot]->Serial();
        const std::string text = NextLabel(rng);
        const double at = m_run.Seconds();
        const std::size_t unreached = m_sim->ReportsUnreached();
        std::string error;
        const bool read =
            m_sim->ScanCordless(slot, kCodeType, Bytes(text.begin(), text.end()), &error);
        const bool reached = m_sim->ReportsUnreached() == unreached;
        m_run.trace.Write(Kind(),
                          serial + " label of " + std::to_string(text.size()) + " bytes " +
                              text.substr(0, 8) + ", its sender not read" +
                              (read ? (reached ? ": taken" : ": unreached") : ": " + error));
        if (!read) return;
        ++m_reads;
        const Unsettled label{serial, text, moment, at, slot};
        if (!reached) {
            Record(label, false);
            return;
        }
        m_lastTaken[serial] = text;
        m_unsettled.push_back(label);
    }
    void Record(const Unsettled& l, bool taken) {
        ++m_run.read;
        m_run.taken += taken;
        m_run.ledger.Add({m_kind, l.serial, l.text, taken, l.moment, l.at});
    }
    // Before the cradle (no slot) or the scanner in slot leaves: a label whose sender the
    // host has read by now is its own; another may arrive once, as its own.
    void Settle(std::optional<std::size_t> slot = std::nullopt) {
        std::vector<Unsettled> left;
        for (const Unsettled& u : m_unsettled) {
            if (slot && u.slot != *slot) {
                left.push_back(u);
                continue;
            }
            const bool heard = m_sim->SlotHeard(u.slot);
            m_run.trace.Write(Kind(), u.serial + " settle " + u.text.substr(0, 8) + " heard " +
                                          std::to_string(heard));
            if (heard)
                Record(u, true);
            else
                Record({u.serial, u.text, u.moment + ", sender not read", u.at, u.slot}, false);
        }
        m_unsettled = std::move(left);
    }
    std::vector<Unsettled> m_unsettled;

    const bool m_cradle;
    const bool m_tableTop;
    // By serial: the arrivals of the scanner the host is to announce (set at the first
    // round from what the listener had been told).
    std::map<std::string, std::size_t> m_arrivals;
    std::mutex m_switchMutex;
    std::condition_variable m_switchCv;
    std::size_t m_switches = 0;  // host-mode switches the scanner came back from
    uint8_t m_hostMode = sim::ibm::kHostModeIbmHandheld;
    // By serial: the last label the host took since the last unplug.
    std::map<std::string, std::string> m_lastTaken;
    // Last, so that it goes first: its switch thread uses the members above.
    std::unique_ptr<sim::ibm::SimulatedScanner> m_sim;
};

// A MERAK imager, or a MERAK cradle with cordless scanners.
class MerakDriven final : public NodeDriven {
public:
    // rsm: the management version of the scanner and of its cordless scanners.
    MerakDriven(std::string kind, RunState& run, const std::string& serial, bool cradle,
                const char* rsm = "2.0")
        : NodeDriven(std::move(kind), run), m_cradle(cradle) {
        sim::ibm::Identity identity;
        identity.serial = serial;
        identity.rsmVersion = rsm;
        identity.model = cradle ? "MR-5000" : "MK-4470";
        identity.deviceClass = cradle ? sim::ibm::kClassCradle : sim::ibm::kClassHandheld;
        m_root = std::make_shared<sim::ibm::Node>(identity);
        if (cradle) {
            for (std::size_t slot = 0; slot < kSlots; ++slot) {
                sim::ibm::Identity child;
                child.serial = serial + "-C" + std::to_string(slot);
                child.model = "MC-3300";
                child.rsmVersion = rsm;
                child.deviceClass = sim::ibm::kClassCordless;
                m_cordless[slot] = std::make_shared<sim::ibm::Node>(child);
                m_root->slots[slot] = m_cordless[slot];
            }
        }
        sim::merak::ScannerOptions options;
        options.winusb = !cradle;
        m_sim =
            std::make_unique<sim::merak::SimulatedScanner>(m_root, options, run.trace.For(Kind()));
    }

    void Round(Rng& rng) override {
        const std::string serial = m_root->Serial();
        const int event = m_cradle ? std::uniform_int_distribution<int>(0, 1)(rng) : 0;
        auto labels = [&](const std::string& moment) {
            Labels(rng, 3, [&] { Label(rng, moment); });
        };
        if (!m_arrivals) m_arrivals = m_run.arrivals(serial);
        labels("before");
        if (event == 0) {
            // The host announces the scanner once its arrival is over, and holds what it
            // read until then; one that leaves before takes that along (the host never told
            // of it). So it leaves only once its every arrival was announced.
            if (!m_run.awaitArrivals(serial, *m_arrivals))
                ADD_FAILURE() << Kind() << ": " << serial << " came " << *m_arrivals
                              << " times; a listener was told of " << m_run.arrivals(serial);
            Settle();
            m_run.trace.Write(Kind(), serial + " unplugged");
            m_sim->Unplug();
            m_run.presence.Set(serial, true);
            labels("unplugged");
            Pause(rng, 200);
            m_run.presence.Set(serial, false);
            Plug();
            AsPlugged(rng);
            labels("just plugged");
        } else {
            const std::size_t slot = std::uniform_int_distribution<std::size_t>(0, kSlots - 1)(rng);
            Settle(static_cast<int>(slot));
            std::string error;
            m_run.trace.Write(Kind(), m_cordless[slot]->Serial() + " leaves");
            if (m_sim->Leave(slot, &error)) {
                m_run.presence.Set(m_cordless[slot]->Serial(), true);
                labels("a cordless scanner left");
                Pause(rng, 200);
                m_run.presence.Set(m_cordless[slot]->Serial(), false);
                Join(slot);
                labels("a cordless scanner joined");
            }
        }
        labels("after");
        ++m_run.events;
    }

    void Restore() override {
        Plug();
        for (std::size_t slot = 0; slot < kSlots; ++slot)
            if (m_cordless[slot] && !m_root->slots[slot]) {
                m_run.presence.Set(m_cordless[slot]->Serial(), false);
                Join(slot);
            }
        m_run.presence.Set(m_root->Serial(), false);
        // Nothing unplugs it now: the host sets the connection up. (A cordless scanner it
        // has not walked to since it joined stays unnamed.)
        const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kSettleBound);
        if (!m_sim->WaitSetUp(m_sim->Connection(), bound))
            ADD_FAILURE() << Kind() << ": the host did not set the scanner up";
        Settle();
    }

private:
    // A label the host acknowledged before it could name its sender: on a connection it
    // had not set up yet, or from a cordless scanner it had heard join but not read yet.
    // The host took it if it set that connection (and that scanner) up before either
    // ended.
    struct Unsettled {
        std::string serial, text, moment;
        double at = 0;
        uint64_t connection = 0;
        int slot = -1;  // the cordless scanner not read yet, or -1
        bool record = false;
    };

    void Plug() {
        if (!m_sim->Plugged() && m_arrivals) ++*m_arrivals;
        m_sim->Plug();
        // The host reads every cordless scanner of the new connection on arrival.
        m_heard.fill(true);
    }

    // The host heard of the join when it acknowledged the topology event.
    void Join(std::size_t slot) {
        std::string error;
        const std::size_t unreached = m_sim->ReportsUnreached();
        m_run.trace.Write(Kind(), m_cordless[slot]->Serial() + " joins");
        if (!m_sim->Join(slot, m_cordless[slot], &error)) return;
        m_heard[slot] =
            m_sim->ReportsUnreached() == unreached && m_sim->WaitManagementAcknowledged(kAckBound);
    }

    // The connection on which the host took the label, 0 when it did not take it, nothing
    // when the scanner could not read it. Taken: every fragment was acknowledged (a
    // direct decode's, each before the next went; a cordless scanner's decode-data
    // events', every one that reached the host, none missing).
    // What is read: a label or a record, and how a record goes.
    struct ReadAs {
        bool record = false;
        bool own = false;   // the cradle's own (a cordless scanner's otherwise)
        bool pipe = false;  // on the image pipe
    };

    // A record goes as an own decode of code type 0xB5 (own: of the scanner or the cradle
    // itself), on the image pipe (pipe), or as a cordless scanner's decode-data event of
    // code type 0x69; taken off the pipe: the host read it all on this connection.
    std::optional<uint64_t> Scan(std::size_t slot, const Bytes& data, const ReadAs& kind) {
        const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kSettleBound);
        std::string error;
        if (kind.pipe) {
            if (!m_sim->Plugged()) return std::nullopt;
            const uint64_t connection = m_sim->Connection();
            if (!m_sim->Iso15434(data, &error)) return std::nullopt;
            const bool drained =
                m_sim->WaitPipeDrained(sim::merak::kImagePipe, std::chrono::milliseconds(0));
            return drained && m_sim->Plugged() && m_sim->Connection() == connection ? connection
                                                                                    : 0;
        }
        if (!m_cradle || kind.own) {
            const std::size_t givenUp = m_sim->DecodesGivenUp();
            if (!m_sim->Scan(kind.record ? sim::merak::kIso15434 : kCodeType, data, &error))
                return std::nullopt;
            if (!m_sim->WaitDecodesSent(bound)) {
                ADD_FAILURE() << Kind() << ": a decode neither went nor was given up";
                return 0;
            }
            return m_sim->DecodesGivenUp() == givenUp ? m_sim->Connection() : 0;
        }
        const std::size_t unreached = m_sim->ReportsUnreached();
        if (!m_sim->ScanCordless(slot, kind.record ? sim::merak::kIso15434Alt : kCodeType, data,
                                 &error))
            return std::nullopt;
        if (m_sim->ReportsUnreached() != unreached) return 0;
        return m_sim->WaitManagementAcknowledged(kAckBound) ? m_sim->Connection() : 0;
    }

    void Label(Rng& rng, const std::string& moment) override {
        // One read in five is an ISO/IEC 15434 record: on the imager on its image pipe or in
        // its HID reports, on the cradle its own or a cordless scanner's.
        ReadAs kind;
        kind.record = m_run.settings.records && std::uniform_int_distribution<int>(0, 4)(rng) == 0;
        if (kind.record) {
            const bool either = std::bernoulli_distribution(0.5)(rng);
            kind.own = !m_cradle || either;
            kind.pipe = !m_cradle && either;
        }
        const bool cordless = m_cradle && !kind.own;
        const std::size_t slot =
            cordless ? std::uniform_int_distribution<std::size_t>(0, kSlots - 1)(rng) : 0;
        const std::string serial = cordless ? m_cordless[slot]->Serial() : m_root->Serial();
        const std::string text = kind.record ? MakeRecord(rng, ++m_run.labels) : NextLabel(rng);
        const double at = m_run.Seconds();
        const bool named = !cordless || m_sim->SlotKnown(slot);
        const std::optional<uint64_t> connection =
            Scan(slot, Bytes(text.begin(), text.end()), kind);
        if (!connection) return;
        ++m_reads;
        Unsettled label{serial, text, moment, at, *connection, named ? -1 : static_cast<int>(slot)};
        label.record = kind.record;
        m_run.trace.Write(
            Kind(), serial + (kind.record ? " record " : " label ") + text.substr(0, 12) + " " +
                        moment + (named ? " named" : " unnamed") + " connection " +
                        std::to_string(*connection) + " heard " + std::to_string(m_heard[slot]) +
                        " set up " + std::to_string(m_sim->SetUp(*connection)));
        if (*connection == 0) {
            Record(label, false);
        } else if (!named && !m_heard[slot]) {
            Unnamed(label);
        } else if (!named || !m_sim->SetUp(*connection)) {
            m_unsettled.push_back(label);
        } else {
            Record(label, true);
        }
    }

    void Record(const Unsettled& l, bool taken) {
        ++m_run.read;
        m_run.taken += taken;
        m_run.ledger.Add({m_kind, l.serial, l.text, taken, l.moment, l.at, l.record});
    }

    // A cordless scanner's label that the host could not name: it credits it to that
    // scanner, or to no one (it logs it); not counted as taken.
    void Unnamed(const Unsettled& l) {
        ++m_run.read;
        m_run.ledger.Add(
            {m_kind, l.serial, l.text, false, l.moment + ", sender not read", l.at, l.record});
    }

    // Before a connection ends (slot -2) or a cordless scanner leaves: whether the host set
    // up what the labels waited for.
    void Settle(int slot = -2) {
        std::vector<Unsettled> left;
        for (const Unsettled& u : m_unsettled) {
            if (slot != -2 && u.slot != slot) {
                left.push_back(u);
                continue;
            }
            const bool known = u.slot < 0 || m_sim->SlotKnown(static_cast<std::size_t>(u.slot));
            m_run.trace.Write(Kind(), u.serial + " settle " + u.text.substr(0, 8) + " known " +
                                          std::to_string(known) + " set up " +
                                          std::to_string(m_sim->SetUp(u.connection)));
            if (!known)
                Unnamed(u);
            else
                Record(u, m_sim->SetUp(u.connection));
        }
        m_unsettled = std::move(left);
    }

    // How long the host may take to acknowledge what reached it.
    static constexpr std::chrono::milliseconds kAckBound{10000};
    std::vector<Unsettled> m_unsettled;
    // Per slot: the host heard of the scanner's last join (or its connection is new).
    std::array<bool, kSlots> m_heard{true, true};
    // The arrivals of the scanner the host is to announce (set at the first round from
    // what the listener had been told).
    std::optional<std::size_t> m_arrivals;
    const bool m_cradle;
    std::unique_ptr<sim::merak::SimulatedScanner> m_sim;
};

// A Bluetooth SSI scanner, or a Bluetooth cradle with cordless scanners (slots 1 and 2).
class SsiDriven final : public Driven {
public:
    SsiDriven(std::string kind, RunState& run, const std::string& serial, bool cradle,
              uint64_t address)
        : Driven(std::move(kind), run) {
        ssisim::BtScannerOptions options;
        options.address = address;
        options.identity = {serial, cradle ? "CR-BT-8" : "SSI-BT-9"};
        options.log = run.trace.For(Kind());
        // A link made while the round wants it silent never answers the host's init.
        options.configure = [this](ssisim::SsiScanner& s) { s.SetInitAnswer(!m_silentInit); };
        m_serial = serial;
        m_model = options.identity.model;
        if (cradle) {
            options.name = "SSI Cradle";
            m_cradle = std::make_unique<ssisim::SsiCradle>(std::move(options));
            for (int slot = 1; slot <= kSlots; ++slot)
                m_cordless.push_back({serial + "-C" + std::to_string(slot), "CS-BT-1"});
        } else {
            m_scanner = std::make_unique<ssisim::BtScanner>(std::move(options));
        }
        m_joined.assign(kSlots, false);
    }

    // The cradle's cordless scanners join once its link is up.
    void JoinAll() {
        if (!m_cradle) return;
        Link().WaitConnected(kBoundMs);
        for (int slot = 1; slot <= kSlots; ++slot) Join(slot);
    }

    std::vector<Scanner> Scanners() const override {
        std::vector<Scanner> out{{m_serial, m_model}};
        for (const auto& c : m_cordless) out.push_back(c);
        return out;
    }

    void Round(Rng& rng) override {
        const int event = m_cradle ? std::uniform_int_distribution<int>(0, 1)(rng) : 0;
        auto labels = [&](const std::string& moment) {
            Labels(rng, 3, [&] { Label(rng, moment); });
        };
        labels("before");
        std::function<void()> relisted;
        if (event == 0) {
            // The link drops and comes back, and the round ends once the cradle is back and
            // listed again, as the other kinds wait for their arrivals.
            SettleHeld();
            if (m_cradle && m_run.relist) relisted = m_run.relist(m_serial);
            Link().Unplug();
            m_run.presence.Set(m_serial, true);
            labels("link dropped");
            Pause(rng, 200);
            m_run.presence.Set(m_serial, false);
            // One link in four comes back without answering the host's init, and drops
            // before it: the host never ends its arrival on it. Then it comes back whole.
            m_silentInit = m_run.settings.silentInit && std::bernoulli_distribution(0.25)(rng);
            Link().Plug();
            AsPlugged(rng);
            labels(m_silentInit ? "reconnecting, init unanswered" : "reconnecting");
            if (m_silentInit) {
                Link().WaitConnected(kBoundMs);
                labels("reconnecting, init unanswered");
                SettleHeld();
                bool answered = true;
                Link().WithScanner([&](ssisim::SsiScanner& s) { answered = s.InitAnswered(); });
                m_run.silentLinks += !answered;
                Link().Unplug();
                labels("link dropped before its init reply");
                m_silentInit = false;
                Link().Plug();
                AsPlugged(rng);
                labels("reconnecting");
            }
        } else {
            const int slot = std::uniform_int_distribution<int>(1, kSlots)(rng);
            std::string error;
            // A leave the host is not told of (the link is down) still empties the slot.
            if (m_joined[slot - 1]) {
                m_cradle->Leave(slot, &error);
                m_joined[slot - 1] = false;
                m_run.presence.Set(m_cordless[slot - 1].serial, true);
                labels("a cordless scanner left");
                Pause(rng, 200);
                Join(slot);
                labels("a cordless scanner joined");
            }
        }
        labels("after");
        if (relisted) relisted();
        ++m_run.events;
    }

    void Restore() override {
        // The link of the moment stays: its arrival ends, the host reads every scanner that
        // joined, and what it holds is taken, but what a link replaced meanwhile or closed
        // by the host (a connection it refused) carried, and a cordless scanner's label
        // whose reader left before the host read it.
        Link().WithScanner([&](ssisim::SsiScanner& s) {
            const bool same =
                s.Id() == m_heldLink && !s.WaitForHostClose(std::chrono::milliseconds(0));
            for (HeldLabel& held : m_held) {
                const bool there = held.node != nullptr && m_joined[held.slot - 1] &&
                                   m_nodes[held.slot - 1] == held.node;
                const bool read = held.node == nullptr || there || s.HostRead(held.node.get());
                Record(std::move(held.label), same && read);
            }
            m_held.clear();
        });
        for (HeldLabel& held : m_held) Record(std::move(held.label), false);
        m_held.clear();
        Link().Plug();
        m_run.presence.Set(m_serial, false);
        if (!m_cradle) return;
        Link().WaitConnected(kBoundMs);
        for (int slot = 1; slot <= kSlots; ++slot)
            if (!m_joined[slot - 1]) Join(slot);
    }

private:
    static constexpr int kSlots = 2;
    static constexpr uint8_t kAck = 0xD0;
    static constexpr uint8_t kNak = 0xD1;
    static constexpr uint8_t kMultiPacketAck = 0x74;

    ssisim::BtScanner& Link() { return m_cradle ? m_cradle->Link() : *m_scanner; }

    void Join(int slot) {
        std::string error;
        m_run.presence.Set(m_cordless[slot - 1].serial, false);
        // A join the host is not told of (the link is down) is read with the cascade.
        // Told with a topology event only once the host switched them on.
        ssisim::SsiCradle::Change change;
        m_cradle->Join(slot, ssisim::SsiCradle::Cordless(m_cordless[slot - 1].serial, "CS-BT-1"),
                       &error, &change);
        m_joined[slot - 1] = true;
        m_joinedOn[slot - 1] = change.link;
        m_joinTold[slot - 1] = change.told;
        m_nodes[slot - 1] = m_cradle->Slot(slot);
    }

    // What the link of the moment tells of a label: whether the host acknowledged it,
    // and whether the host's arrival exchange on that link was over. Links are told
    // apart by their ids (a later one may be made where an earlier one was).
    struct Carried {
        bool acknowledged = false;
        bool arrived = false;
        uint64_t link = 0;
    };

    // Acknowledged: the host acknowledged the label's packets on the link it was sent on
    // (a label in one packet with an ACK, one of a multi-packet transfer with an ACK of
    // each packet); a NAK, a link that went or no answer within the bound: not. With acks
    // 0 (a cordless scanner's decode in management packets, which the host does not
    // acknowledge) the label was acknowledged when its link carried it whole. A link the
    // host closed acknowledges nothing more.
    std::optional<Carried> Taken(std::size_t acks, uint8_t ack,
                                 const std::function<bool(std::string*)>& scan) {
        uint64_t link = 0;
        std::size_t before = 0;
        Link().WithScanner([&](ssisim::SsiScanner& s) {
            link = s.Id();
            before = s.Received().size();
        });
        std::string error;
        if (!scan(&error)) return std::nullopt;
        Carried carried{false, false, link};
        const auto arrived = [&](ssisim::SsiScanner& s) { carried.arrived = s.InitAnswered(); };
        if (acks == 0) {
            bool same = false;
            Link().WithScanner([&](ssisim::SsiScanner& s) {
                same = s.Id() == link;
                if (same) arrived(s);
            });
            carried.acknowledged = same;
            return carried;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            bool same = false, refused = false;
            std::size_t seen = 0;
            Link().WithScanner([&](ssisim::SsiScanner& s) {
                if (s.Id() != link) return;
                same = true;
                // Read before the packets: what came before the close counts.
                const bool closed = s.WaitForHostClose(std::chrono::milliseconds(0));
                const std::vector<Bytes> received = s.Received();
                for (std::size_t i = before; i < received.size(); ++i) {
                    if (received[i].size() < 2) continue;
                    seen += received[i][1] == ack;
                    refused = refused || received[i][1] == kNak;
                }
                refused = refused || (closed && seen < acks);
                if (seen >= acks) arrived(s);
                if (seen < acks && !refused)
                    s.WaitForPackets(received.size() + 1, std::chrono::milliseconds(100));
            });
            if (!same || refused) return carried;
            if (seen >= acks) {
                carried.acknowledged = true;
                return carried;
            }
            if (Clock::now() >= deadline) return carried;
        }
    }

    // A label whose fate its link's end decides. One acknowledged before the host's
    // arrival exchange on the link was over: the host holds it back until it announces
    // the scanner, which it does once its scanner-init request is answered; a link that
    // drops before that takes it along. One of a cordless scanner (node, in slot) that
    // joined on this link, or read before the arrival was over: the host knows who read
    // it only once it has read that scanner on this link; one whose reader left or whose
    // link dropped before that is credited to no one (the host logs it).
    struct HeldLabel {
        ::Label label;
        bool beforeArrival = false;
        std::shared_ptr<const sim::ibm::Node> node;
        int slot = 0;
    };
    void Hold(HeldLabel held, uint64_t link) {
        if (!m_held.empty() && m_heldLink != link) SettleHeld();
        m_heldLink = link;
        m_held.push_back(std::move(held));
    }
    // Before the link of the held labels drops (a link replaced meanwhile is not asked:
    // its labels count as not taken, which allows them to arrive once).
    void SettleHeld() {
        Link().WithScanner([&](ssisim::SsiScanner& s) {
            const bool same = s.Id() == m_heldLink;
            for (HeldLabel& held : m_held) {
                const bool taken = same && (!held.beforeArrival || s.InitAnswered()) &&
                                   (held.node == nullptr || s.HostRead(held.node.get()));
                Record(std::move(held.label), taken);
            }
            m_held.clear();
        });
        for (HeldLabel& held : m_held) Record(std::move(held.label), false);
        m_held.clear();
    }
    void Record(::Label label, bool taken) {
        label.taken = taken;
        m_run.taken += taken;
        m_run.ledger.Add(std::move(label));
    }

    void Label(Rng& rng, const std::string& moment) override {
        const int slot = m_cradle ? std::uniform_int_distribution<int>(0, kSlots)(rng) : 0;
        const std::string serial = slot == 0 ? m_serial : m_cordless[slot - 1].serial;
        const std::string text = NextLabel(rng);
        // A scanner that joined on this link without a topology event: the host learns of
        // it only when it reads the cascade again, and credits a label that comes before
        // that to no one.
        bool untold = false;
        if (slot != 0 && !m_joinTold[slot - 1]) {
            Link().WithScanner([&](ssisim::SsiScanner& s) {
                untold = s.Id() == m_joinedOn[slot - 1] && !s.HostRead(m_nodes[slot - 1].get());
            });
        }
        const std::optional<Carried> carried = Carry(slot, Bytes(text.begin(), text.end()));
        if (!carried) return;
        ++m_reads;
        ++m_run.read;
        HeldLabel held{{m_kind, serial, text, false, moment, m_run.Seconds()},
                       carried->acknowledged && !carried->arrived,
                       nullptr,
                       slot};
        if (untold) {
            Record(std::move(held.label), false);
            return;
        }
        if (slot != 0 && (held.beforeArrival || m_joinedOn[slot - 1] == carried->link))
            held.node = m_nodes[slot - 1];
        if (carried->acknowledged && (held.beforeArrival || held.node != nullptr)) {
            Hold(std::move(held), carried->link);
        } else {
            Record(std::move(held.label), carried->acknowledged);
        }
    }

    // Sends data as read by the scanner in slot (0: the link's own).
    std::optional<Carried> Carry(int slot, const Bytes& data) {
        if (slot != 0) {
            return Taken(0, kAck,
                         [&](std::string* e) { return m_cradle->Scan(slot, kCodeType, data, e); });
        }
        // The item (01, two length bytes, the bytes) after the code type: in one packet,
        // or in chunks of a multi-packet transfer.
        const std::size_t item = data.size() + 3;
        const bool single = 1 + item <= ssisim::kMaxPacketData;
        const std::size_t chunks =
            single ? 1 : (item + ssisim::kMultiPacketChunk - 1) / ssisim::kMultiPacketChunk;
        return Taken(chunks, single ? kAck : kMultiPacketAck, [&](std::string* e) {
            return m_cradle ? m_cradle->Scan(0, kCodeType, data, e)
                            : m_scanner->Scan(kCodeType, data, e);
        });
    }

    std::vector<HeldLabel> m_held;
    uint64_t m_heldLink = 0;
    std::atomic<bool> m_silentInit{false};  // links made now do not answer the host's init
    // Per slot: the link its scanner joined on (0: joined while the link was down) and
    // the scanner.
    std::vector<uint64_t> m_joinedOn = std::vector<uint64_t>(2);
    // Per slot: whether the host was told of the join with a topology event.
    std::vector<bool> m_joinTold = std::vector<bool>(2);
    std::vector<std::shared_ptr<const sim::ibm::Node>> m_nodes =
        std::vector<std::shared_ptr<const sim::ibm::Node>>(2);
    std::string m_serial;
    std::string m_model;
    std::vector<Scanner> m_cordless;
    std::vector<bool> m_joined;
    std::unique_ptr<ssisim::SsiCradle> m_cradle;
    std::unique_ptr<ssisim::BtScanner> m_scanner;
};

// A scanner in HID keyboard mode: its labels are typed, never a decode, until the host
// switches it to IBM hand-held mode, in which it reads labels as that scanner does.
class KeyboardDriven final : public Driven {
public:
    KeyboardDriven(std::string kind, RunState& run, const std::string& serial)
        : Driven(std::move(kind), run), m_serial(serial) {
        sim::hidkb::KeyboardOptions options;
        options.serial = serial;
        // The IBM hand-held scanner it becomes reads as the IBM kinds' do: once enabled.
        options.readsOnlyWhenEnabled = true;
        m_model = options.model;
        m_sim = std::make_unique<sim::hidkb::KeyboardScanner>(options, run.trace.For(Kind()));
    }

    std::vector<Scanner> Scanners() const override { return {{Serial(), m_model}}; }
    bool Managed(const std::string&) const override { return m_sim->Mode() != "keyboard"; }

    void Round(Rng& rng) override {
        auto labels = [&](const std::string& moment) {
            Labels(rng, 3, [&] { Label(rng, moment); });
        };
        if (!m_arrivals) m_arrivals = m_run.arrivals(Serial());
        labels("before");
        if (m_sim->Mode() == "keyboard") {
            const Result r = m_run.exec(DEVICE_SWITCH_HOST_MODE, Serial(),
                                        "<arg-string>XUA-45001-1</arg-string><arg-bool>FALSE"
                                        "</arg-bool><arg-bool>TRUE</arg-bool>");
            // Answered 0, the keyboard has left and the hand-held scanner has come.
            if (r.status == 0) ++*m_arrivals;
            labels(r.status == 0 ? "switching to IBM hand-held mode" : "switch refused");
        } else {
            // As with the IBM kinds: the host announces the hand-held scanner once its
            // arrival is over, and one that leaves before takes along what it read
            // meanwhile; so it leaves only once its every arrival was announced.
            if (!m_run.awaitArrivals(Serial(), *m_arrivals))
                ADD_FAILURE() << Kind() << ": " << Serial() << " came " << *m_arrivals
                              << " times; a listener was told of " << m_run.arrivals(Serial());
            // What reached the host's buffer but not its reader would leave with the device.
            if (m_lastTaken && !m_run.awaitBarcode(*m_lastTaken))
                m_run.trace.Write(Kind(),
                                  Serial() + " label " +
                                      TraceHead(Bytes(m_lastTaken->begin(), m_lastTaken->end())) +
                                      " did not arrive before the unplug");
            m_lastTaken.reset();
            m_sim->Unplug();
            m_run.presence.Set(Serial(), true);
            labels("unplugged");
            Pause(rng, 200);
            m_run.presence.Set(Serial(), false);
            m_sim->Plug();
            ++*m_arrivals;
            AsPlugged(rng);
            labels("just plugged");
        }
        labels("after");
        ++m_run.events;
    }

    void Restore() override {
        m_sim->Plug();
        m_run.presence.Set(Serial(), false);
    }

    std::string Serial() const { return m_serial; }

private:
    void Label(Rng& rng, const std::string& moment) override {
        Read(rng, Serial(), moment, [&](const Bytes& data) -> std::optional<bool> {
            const std::size_t unreached = m_sim->ReportsUnreached();
            std::string error;
            // In keyboard mode it types the label: no decode, nothing to count.
            const bool read = m_sim->Scan(kCodeType, data, &error);
            const bool reached = m_sim->ReportsUnreached() == unreached;
            m_run.trace.Write(Kind(),
                              Serial() + " label of " + std::to_string(data.size()) + " bytes " +
                                  TraceHead(data) +
                                  (read ? (reached ? ": taken" : ": unreached") : ": " + error));
            if (!read) return std::nullopt;
            if (reached) m_lastTaken = std::string(data.begin(), data.end());
            return reached;
        });
    }

    std::string m_serial;
    std::string m_model;
    // The arrivals of the scanner the host is to announce (set at the first round from what
    // the listener had been told).
    std::optional<std::size_t> m_arrivals;
    std::optional<std::string> m_lastTaken;  // the last label the host took since the unplug
    std::unique_ptr<sim::hidkb::KeyboardScanner> m_sim;
};

// ---- Clients --------------------------------------------------------------------------------

// The texts of every <tag> element, in order. Plain searching: the threads of the run read
// documents at once, and std::regex shares a locale cache between them.
std::vector<std::string> Texts(const std::string& xml, const std::string& tag) {
    std::vector<std::string> out;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    for (std::size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
        const std::size_t end = xml.find(close, at + open.size());
        if (end == std::string::npos) break;
        out.push_back(xml.substr(at + open.size(), end - at - open.size()));
        at = end + close.size();
    }
    return out;
}

// The ids the service lists, by serial; kept from every list read.
class Ids {
public:
    void Take(const std::string& xml) {
        const std::vector<std::string> ids = Texts(xml, "scannerID");
        const std::vector<std::string> serials = Texts(xml, "serialnumber");
        if (ids.size() != serials.size()) return;
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            m_ids[serials[i]] = std::stoi(ids[i]);
            m_every[serials[i]].insert(std::stoi(ids[i]));
        }
    }
    // Every id a list gave the scanner with serial.
    std::set<int> Every(const std::string& serial) {
        std::lock_guard lock(m_mutex);
        return m_every[serial];
    }
    int Of(const std::string& serial) {
        std::lock_guard lock(m_mutex);
        const auto it = m_ids.find(serial);
        return it != m_ids.end() ? it->second : -1;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, int> m_ids;
    std::map<std::string, std::set<int>> m_every;
};

struct CommandTally {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> succeeded{0};
    std::atomic<uint64_t> away{0};  // to a scanner away for the whole call
    // Of them, those of the cradles' client, and of its answers of 0 the topologies and
    // the reads.
    std::atomic<uint64_t> cradleSent{0}, topologies{0}, cradleReads{0};
    std::mutex mutex;
    std::vector<std::string> faults;
    std::map<LONG, uint64_t> statuses;  // of the commands to a scanner that was there
    void Status(LONG status) {
        std::lock_guard lock(mutex);
        ++statuses[status];
    }
    void Fault(const std::string& text) {
        std::lock_guard lock(mutex);
        if (faults.size() < 20) faults.push_back(text);
    }
};

// ---- The test ----------------------------------------------------------------------------

class Conservation : public SessionTest {
protected:
    // The listeners; with the hang on, one more, whose sink hangs at times (the last).
    static constexpr int kListeners = 3;
    // The places of a client's ring of events (a barcode takes two): a client that hangs
    // while more than these were raised may lose what did not fit.
    static constexpr std::size_t kRingPlaces = 5000;

    void TearDown() override {
        m_listeners.clear();
        m_sinks.clear();
        EndService();
        // The service's log goes beside the trace, whose run it tells of; without a trace,
        // that of a failed run is kept in the working folder.
        std::string keep = m_trace;
        if (keep.empty() && HasFailure() && m_run) {
            keep = (fs::current_path() /
                    ("conservation-failed-" + std::to_string(m_run->settings.seed)))
                       .string();
            std::cout << "conservation: the service's log is kept as " << keep << ".Vellicor.log"
                      << std::endl;
        }
        if (!keep.empty()) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(m_bin, error)) {
                const std::string name = entry.path().filename().string();
                if (name.starts_with("Vellicor") && name.find(".log") != std::string::npos)
                    fs::copy_file(entry.path(), keep + "." + name,
                                  fs::copy_options::overwrite_existing, error);
            }
        }
        SessionTest::TearDown();
        m_devices.clear();
        m_run.reset();
    }

    // Keeps the device when its kind is among those of the run.
    void Add(const Settings& settings, std::unique_ptr<Driven> device) {
        if (settings.kinds.empty() || settings.kinds.count(device->Kind()) != 0)
            m_devices.push_back(std::move(device));
    }

    std::vector<Driven::Scanner> AllScanners() const {
        std::vector<Driven::Scanner> all;
        for (const auto& d : m_devices)
            for (const auto& s : d->Scanners()) all.push_back(s);
        return all;
    }

    // Reads the list until every serial of serials is in it (waiting on plug-and-play
    // events in between); the serials still missing after the bound, or once no event
    // came for a whole bound.
    std::vector<std::string> WaitListed(const std::vector<std::string>& serials) {
        const auto deadline = Clock::now() + kSettleBound;
        bool quiet = false;
        auto pnp = [](const Event& e) { return e.id == DISPID_PNPEVENT; };
        for (;;) {
            const std::size_t events = m_sinks[0]->CountOf(pnp);
            const Scanners listed = GetScanners(m_listeners[0]);
            m_ids.Take(listed.xml);
            m_lastList = listed.xml;
            std::vector<std::string> missing;
            for (const std::string& s : serials)
                if (listed.xml.find("<serialnumber>" + s + "</serialnumber>") == std::string::npos)
                    missing.push_back(s);
            if (missing.empty() || quiet || Clock::now() >= deadline || ServiceGone())
                return missing;
            // The next arrival (or departure) before the list is read again.
            quiet = !m_sinks[0]->WaitFor(events + 1, pnp);
        }
    }

    // The service has ended (crashed, or stopped by a sanitizer): nothing more will come.
    bool ServiceGone() { return m_pid != 0 && WaitProcessEnd(m_pid, std::chrono::milliseconds(0)); }

    std::vector<std::unique_ptr<Driven>> m_devices;
    std::vector<IVellicor*> m_listeners;
    std::vector<ComPtr<EventSink>> m_sinks;
    Ids m_ids;
    std::string m_lastList;
    std::string m_trace;
    std::unique_ptr<RunState> m_run;
};

// Whether a plug-and-play event tells of a change of the scanner with serial. It names
// every scanner that came or went: all of a plain one, those marked <pnp>1</pnp> of one
// along a path (a cordless scanner below its cradle).
bool Changes(const Event& e, const std::string& serial) {
    if (e.id != DISPID_PNPEVENT) return false;
    const std::size_t at = e.xml.find("<serialnumber>" + serial + "</serialnumber>");
    if (at == std::string::npos) return false;
    if (e.xml.find("<pnp>") == std::string::npos) return true;
    const std::size_t mark = e.xml.find("<pnp>", at);
    return mark != std::string::npos && e.xml.compare(mark, 12, "<pnp>1</pnp>") == 0 &&
           mark < e.xml.find("<serialnumber>", at + 1);
}

// The bytes of what a client got, from its text as Received files it.
std::size_t ReceivedBytes(const std::string& text) {
    return text.starts_with("ISO ") ? text.size() - 4 : (text.size() + 1) / 5;
}

// A short run is part of the test command; scripts/soak.sh runs it long.
TEST_F(Conservation, EveryLabelTakenReachesEveryClientOnceAndEverySuccessIsWhole) {
    // The devices use the run's state until they go (in TearDown): it lives as long.
    m_run = std::make_unique<RunState>(ReadSettings());
    RunState& run = *m_run;
    const std::string replay = Replay(run.settings);
    std::cout << "conservation: seed " << run.settings.seed << ", " << run.settings.length.count()
              << " s of workload; " << replay << " replays it" << std::endl;
    RecordProperty("seed", std::to_string(run.settings.seed));
    RecordProperty("replay", replay);
    m_trace = run.settings.trace;
    SCOPED_TRACE("replay with " + replay);

    {
        const fs::path folder = plat::machine_path("conservation");
        fs::create_directories(folder);
        sim::ibm::DatOptions dat;
        dat.records = 60;
        std::string error;
        ASSERT_TRUE(sim::ibm::WriteDatFile((folder / "fw.dat").string(), dat, &error)) << error;
        run.firmware = (folder / "fw.dat").string();
    }
    Add(run.settings, std::make_unique<IbmDriven>("ibm-handheld", run, "CV-HH1", false, false));
    Add(run.settings, std::make_unique<IbmDriven>("tabletop", run, "CV-TT1", true, false));
    Add(run.settings, std::make_unique<IbmDriven>("ibm-cradle", run, "CV-CR1", false, true));
    Add(run.settings, std::make_unique<IbmDriven>("tabletop-cradle", run, "CV-TC1", true, true));
    Add(run.settings, std::make_unique<MerakDriven>("merak", run, "CV-MK1", false));
    Add(run.settings, std::make_unique<MerakDriven>("merak-cradle", run, "CV-MC1", true));
    Add(run.settings,
        std::make_unique<MerakDriven>("merak-cradle-rsm3", run, "CV-MC3", true, "3.0"));
    Add(run.settings,
        std::make_unique<SsiDriven>("ssi-bt", run, "CV-BT1", false, 0x001122AABB01ull));
    Add(run.settings,
        std::make_unique<SsiDriven>("ssi-bt-cradle", run, "CV-BC1", true, 0x001122AABB02ull));
    Add(run.settings, std::make_unique<KeyboardDriven>("hidkb", run, "KB-CONS1"));
    ASSERT_NO_FATAL_FAILURE(EnableUnsolicitedEvents());

    // The listeners: each subscribed to barcodes and plug-and-play events.
    const int listeners = kListeners + (run.settings.hang ? 1 : 0);
    for (int i = 0; i < listeners; ++i) {
        IVellicor* client = OpenClient();
        ASSERT_NE(client, nullptr);
        m_sinks.push_back(plat::com::make<EventSink>());
        ASSERT_NE(Advise(client, m_sinks.back().get()), 0u);
        // Barcodes, images (ISO/IEC 15434 records among them) and plug-and-play events.
        ASSERT_EQ(Register(client, {1, 2, 16}).status, 0);
        m_listeners.push_back(client);
    }
    for (auto& d : m_devices)
        if (auto* ssi = dynamic_cast<SsiDriven*>(d.get())) ssi->JoinAll();
    std::vector<std::string> serials;
    for (const auto& s : AllScanners()) serials.push_back(s.serial);
    ASSERT_EQ(WaitListed(serials), std::vector<std::string>{}) << m_lastList;
    // The clients that send commands (two of them) and the run's control client.
    IVellicor* control = OpenClient();
    ASSERT_NE(control, nullptr);
    run.exec = [&](LONG opcode, const std::string& serial, const std::string& args) {
        const int id = m_ids.Of(serial);
        if (id < 0) return Result{};
        return Exec(control, opcode, Request(id, args));
    };
    run.relist = [&](const std::string& serial) -> std::function<void()> {
        auto arrival = [serial](const Event& e) {
            return e.id == DISPID_PNPEVENT &&
                   e.xml.find("<serialnumber>" + serial + "</serialnumber>") != std::string::npos &&
                   e.xml.find("<status>1</status>") != std::string::npos;
        };
        const std::size_t arrivals = m_sinks[2]->CountOf(arrival);
        return [this, arrival, arrivals] {
            if (!m_sinks[2]->WaitFor(arrivals + 1, arrival)) return;
            const Scanners listed = GetScanners(m_listeners[2]);
            if (listed.status == 0) m_ids.Take(listed.xml);
        };
    };
    auto arrivalOf = [](const std::string& serial) {
        return [serial](const Event& e) { return e.type == 0 && Changes(e, serial); };
    };
    run.arrivals = [&](const std::string& serial) {
        return m_sinks[0]->CountOf(arrivalOf(serial));
    };
    // The label was read a moment ago: its event, if it came, is among the latest.
    run.awaitBarcode = [&](const std::string& bytes) {
        const std::string label = HexLabel(Delivered(bytes));
        return m_sinks[0]->WaitForRecent([&](const Event& e) {
            return e.id == DISPID_BARCODEEVENT && Element(e.xml, "datalabel") == label;
        });
    };
    run.awaitArrivals = [&](const std::string& serial, std::size_t count) {
        return !run.stopped && m_sinks[0]->WaitFor(count, arrivalOf(serial));
    };
    std::vector<IVellicor*> commanders;
    for (int i = 0; i < 2; ++i) {
        commanders.push_back(OpenClient());
        ASSERT_NE(commanders.back(), nullptr);
    }
    run.start = Clock::now();
    run.end = run.start + run.settings.length;

    // ---- The workload ----
    Rng seeds(run.settings.seed);
    std::vector<std::thread> threads;
    for (auto& d : m_devices) {
        threads.emplace_back([&run, device = d.get(), seed = seeds()] {
            Rng rng(seed);
            while (!run.Over()) {
                if (run.settings.events) {
                    device->Round(rng);
                } else {
                    device->Calm(rng);
                }
                ++run.rounds;
            }
        });
    }
    CommandTally tally;
    const std::vector<Driven::Scanner> scanners = AllScanners();
    auto KindOf = [&](const std::string& serial) {
        for (const auto& d : m_devices)
            for (const auto& s : d->Scanners())
                if (s.serial == serial) return d->Kind();
        return std::string();
    };
    auto managing = [&](const std::string& serial) {
        for (const auto& d : m_devices)
            for (const auto& s : d->Scanners())
                if (s.serial == serial) return d->Managed(serial);
        return false;
    };
    for (IVellicor* client : commanders) {
        threads.emplace_back([&, client, seed = seeds()] {
            Rng rng(seed);
            while (run.settings.commands && !run.Over()) {
                Pause(rng, 30);
                const auto& s = scanners[std::uniform_int_distribution<std::size_t>(
                    0, scanners.size() - 1)(rng)];
                const int id = m_ids.Of(s.serial);
                if (id < 0 || !managing(s.serial)) continue;
                // Half the reads of a USB scanner ask for a list longer than one reply holds
                // (the management provider's settings between the model and the serial): a
                // 0 must then still carry the serial at its end.
                const bool usb =
                    KindOf(s.serial).rfind("ssi", 0) != 0 && KindOf(s.serial) != "hidkb";
                const bool longList = usb && std::bernoulli_distribution(0.5)(rng);
                const Presence::Mark before = run.presence.Get(s.serial);
                const Result r =
                    Exec(client, RSM_ATTR_GET,
                         Request(id, std::string("<arg-xml><attrib_list>") +
                                         (longList ? LongAttributeList(rng) : "533,534") +
                                         "</attrib_list></arg-xml>"));
                const Presence::Mark after = run.presence.Get(s.serial);
                ++tally.sent;
                const bool awayThroughout =
                    before.away && after.away && before.changes == after.changes;
                tally.away += awayThroughout;
                if (!awayThroughout) tally.Status(r.status);
                if (r.status == 0) {
                    ++tally.succeeded;
                    std::vector<std::string> ids = Texts(r.xml, "id");
                    // Of a long list, the model and the serial, first and last.
                    if (longList && ids.size() >= 2) ids = {ids.front(), ids.back()};
                    if (ids != std::vector<std::string>{"533", "534"})
                        tally.Fault("5001 to " + s.serial + " answered 0 with " +
                                    std::to_string(ids.size()) + " of 2 attributes at " +
                                    std::to_string(run.Seconds()) + " s: " + r.xml.substr(0, 300));
                    if (awayThroughout)
                        tally.Fault("5001 to " + s.serial +
                                    " answered 0 while the scanner was away, at " +
                                    std::to_string(run.Seconds()) + " s");
                }
            }
        });
    }
    // The hanging listener: its sink hangs (each call waits) for 1 to 5 s at a time while
    // the others listen. Per hang, the ring places of what the first listener received
    // meanwhile (a barcode two, another event one).
    std::atomic<std::size_t> hangs{0}, mostHeld{0};
    if (run.settings.hang) {
        threads.emplace_back([&, sink = m_sinks.back().get(), seed = seeds()] {
            Rng rng(seed);
            while (!run.Over()) {
                Pause(rng, 3000);
                if (run.Over()) break;
                const std::size_t from = m_sinks[0]->EventsFrom(0).size();
                sink->Hold();
                ++hangs;
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 5000)(rng)));
                std::size_t places = 0;
                for (const Event& e : m_sinks[0]->EventsFrom(from))
                    places += e.id == DISPID_BARCODEEVENT ? 2 : 1;
                sink->Unhold();
                mostHeld = std::max<std::size_t>(mostHeld, places);
            }
        });
    }
    // A client that sends commands to the cradles and their cordless scanners while they
    // leave and join: the topology of a cradle (5008), which refreshes its cascade, and
    // attribute reads of a cordless scanner (long ones on USB). A topology answered 0
    // names the cradle and none but its own scanners, none that was away for the whole
    // call; a read answered 0 holds the model and the serial of the scanner asked.
    std::vector<std::vector<Driven::Scanner>> cradles;  // per cradle: it, its cordless ones
    for (const auto& d : m_devices)
        if (d->Kind().find("cradle") != std::string::npos) cradles.push_back(d->Scanners());
    IVellicor* cradleClient = nullptr;
    if (run.settings.commands && run.settings.cradleCommands && !cradles.empty()) {
        cradleClient = OpenClient();
        ASSERT_NE(cradleClient, nullptr);
    }
    if (cradleClient != nullptr) {
        threads.emplace_back([&, client = cradleClient, seed = seeds()] {
            Rng rng(seed);
            std::set<std::string> all;
            for (const auto& d : m_devices)
                for (const auto& s : d->Scanners()) all.insert(s.serial);
            while (!run.Over()) {
                Pause(rng, 30);
                const auto& cradle =
                    cradles[std::uniform_int_distribution<std::size_t>(0, cradles.size() - 1)(rng)];
                const std::size_t pick =
                    std::uniform_int_distribution<std::size_t>(0, cradle.size() - 1)(rng);
                const Driven::Scanner& s = cradle[pick];
                const int id = m_ids.Of(s.serial);
                if (id < 0) continue;
                const bool usb = KindOf(s.serial).rfind("ssi", 0) != 0;
                const bool topology = pick == 0 || std::bernoulli_distribution(0.3)(rng);
                const std::string target = topology ? cradle[0].serial : s.serial;
                const int targetId = m_ids.Of(target);
                if (targetId < 0) continue;
                std::map<std::string, Presence::Mark> before;
                for (const auto& c : cradle) before[c.serial] = run.presence.Get(c.serial);
                const Result r =
                    topology ? Exec(client, GET_DEVICE_TOPOLOGY_EX, Request(targetId))
                             : Exec(client, RSM_ATTR_GET,
                                    Request(id, std::string("<arg-xml><attrib_list>") +
                                                    (usb ? LongAttributeList(rng) : "533,534") +
                                                    "</attrib_list></arg-xml>"));
                ++tally.sent;
                ++tally.cradleSent;
                if (r.status != 0) continue;
                ++tally.succeeded;
                const std::string at = " at " + std::to_string(run.Seconds()) + " s: ";
                if (topology) {
                    ++tally.topologies;
                    const std::vector<std::string> named = Texts(r.xml, "serialnumber");
                    const std::set<std::string> names(named.begin(), named.end());
                    if (names.count(target) == 0)
                        tally.Fault("5008 to " + target + " answered 0 without the cradle" + at +
                                    r.xml.substr(0, 300));
                    // The cradle itself is named from what the host knows of it: a link that
                    // dropped an instant before the call may not have reached the host yet.
                    for (const auto& c : cradle) {
                        if (c.serial == target) continue;
                        const Presence::Mark after = run.presence.Get(c.serial);
                        const Presence::Mark& was = before[c.serial];
                        if (names.count(c.serial) != 0 && was.away && after.away &&
                            was.changes == after.changes)
                            tally.Fault("5008 to " + target + " answered 0 naming " + c.serial +
                                        ", away for the whole call" + at);
                    }
                    for (const std::string& n : names) {
                        const bool own = std::any_of(cradle.begin(), cradle.end(),
                                                     [&](const auto& c) { return c.serial == n; });
                        if (!own)
                            tally.Fault("5008 to " + target + " answered 0 naming " + n +
                                        (all.count(n) != 0 ? ", of another device"
                                                           : ", no scanner of the run") +
                                        at);
                    }
                    continue;
                }
                ++tally.cradleReads;
                const std::vector<std::string> ids = Texts(r.xml, "id");
                const std::vector<std::string> values = Texts(r.xml, "value");
                if (ids.size() < 2 || ids.size() != values.size() || ids.front() != "533" ||
                    ids.back() != "534" || values.front() != s.model || values.back() != s.serial)
                    tally.Fault("5001 to " + s.serial + " (" + s.model +
                                ") answered 0 without its own model and serial" + at +
                                r.xml.substr(0, 300));
            }
        });
    }
    // A lister: lists read while things change.
    threads.emplace_back([&, client = m_listeners[1], seed = seeds()] {
        Rng rng(seed);
        while (!run.Over()) {
            Pause(rng, 300);
            const Scanners listed = GetScanners(client);
            if (listed.status == 0) m_ids.Take(listed.xml);
        }
    });
    // Progress, at its interval.
    {
        auto next = run.start + run.settings.progress;
        while (!run.Over()) {
            // Until the next line, or the service's end, which stops the workload: nothing
            // would come of it.
            const auto until = std::min(next, run.end);
            bool ended = false;
            if (m_pid != 0)
                ended = WaitProcessEnd(
                    m_pid, std::max(std::chrono::milliseconds(0),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - Clock::now())));
            else
                std::this_thread::sleep_until(until);
            if (ended) {
                std::cout << "conservation: the service ended at "
                          << static_cast<int>(run.Seconds()) << " s; the workload stops"
                          << std::endl;
                run.stopped = true;
                break;
            }
            if (Clock::now() < next) continue;
            next += run.settings.progress;
            std::cout << "conservation: " << static_cast<int>(run.Seconds()) << " s, " << run.rounds
                      << " rounds, " << run.events << " events, " << run.read << " labels read ("
                      << run.taken << " taken by the host), " << tally.sent << " commands"
                      << std::endl;
        }
    }
    for (auto& t : threads) t.join();

    // ---- Every scanner back, every label delivered ----
    EXPECT_FALSE(ServiceGone()) << "the service ended during the run";
    for (auto& d : m_devices) d->Restore();
    const std::vector<std::string> unlisted = WaitListed(serials);
    for (const std::string& serial : unlisted)
        std::cout << "conservation: " << serial << " is back but not listed" << std::endl;
    EXPECT_EQ(unlisted, std::vector<std::string>{}) << m_lastList;
    std::map<std::string, std::string> models;
    for (const auto& s : AllScanners()) models[s.serial] = s.model;

    const std::vector<Label> labels = run.ledger.All();
    // Per scanner and label as a client gets it (hex text): how many were taken, how many
    // were not.
    using Key = std::pair<std::string, std::string>;
    struct Count {
        std::size_t taken = 0;
        std::size_t untaken = 0;
    };
    std::map<Key, Count> expected;
    // By label as a client gets it: the scanners that read it ("kind serial"); short labels
    // are often read by several.
    std::map<std::string, std::set<std::string>> readers;
    std::size_t taken = 0;
    for (const Label& l : labels) {
        Count& e = expected[{l.serial, Received(l)}];
        (l.taken ? e.taken : e.untaken) += 1;
        taken += l.taken;
        readers[Received(l)].insert(l.kind + " " + l.serial);
    }
    std::cout << "conservation: " << run.rounds << " rounds, " << run.events << " events, "
              << labels.size() << " labels read, " << taken << " taken by the host, " << tally.sent
              << " commands (" << tally.succeeded << " answered 0, " << tally.away
              << " to a scanner away); the cradles' client sent " << tally.cradleSent << " ("
              << tally.topologies << " topologies and " << tally.cradleReads << " reads answered 0)"
              << std::endl;
    {
        std::lock_guard lock(tally.mutex);
        std::cout << "conservation: the statuses of commands to a scanner not away throughout:";
        for (const auto& [status, n] : tally.statuses) std::cout << " " << status << " x" << n;
        std::cout << std::endl;
    }

    // What a client received, by scanner and label; each event is read once.
    std::vector<std::map<Key, std::size_t>> barcodes(m_sinks.size());
    std::vector<std::size_t> read(m_sinks.size(), 0);
    auto received = [&](std::size_t c) {
        for (const Event& e : m_sinks[c]->EventsFrom(read[c])) {
            ++read[c];
            if (e.id == DISPID_BARCODEEVENT)
                ++barcodes[c][{Element(e.xml, "serialnumber"), Element(e.xml, "datalabel")}];
            else if (e.id == DISPID_BINARYDATAEVENT)
                ++barcodes[c][{Element(e.xml, "serialnumber"),
                               "ISO " + std::string(e.bytes.begin(), e.bytes.end())}];
        }
        return barcodes[c];
    };
    // Waits until every client has every label taken; a client whose events stop for a
    // whole bound has all it will get, and so have the others (they had that time too).
    const auto deadline = Clock::now() + kSettleBound;
    auto isBarcode = [](const Event& e) {
        return e.id == DISPID_BARCODEEVENT || e.id == DISPID_BINARYDATAEVENT;
    };
    bool quiet = false;
    for (std::size_t c = 0; c < m_sinks.size() && !quiet; ++c) {
        for (;;) {
            const std::size_t events = m_sinks[c]->CountOf(isBarcode);
            const std::map<Key, std::size_t> got = received(c);
            bool complete = true;
            for (const auto& [key, count] : expected) {
                const auto it = got.find(key);
                complete = complete && (it != got.end() ? it->second : 0) >= count.taken;
            }
            if (complete || Clock::now() >= deadline || ServiceGone()) break;
            if (!m_sinks[c]->WaitFor(events + 1, isBarcode)) {
                quiet = true;
                break;
            }
        }
    }

    // The faults, by kind: labels taken and lost, doubled, changed or misfiled.
    struct Tally {
        std::size_t taken = 0, records = 0, asPlugged = 0, lost = 0, lostLong = 0, lostEdge = 0;
        std::map<std::string, std::size_t> lostWhen;
    };
    std::map<std::string, Tally> byKind;
    std::map<std::string, std::vector<std::string>> details;  // by what went wrong
    // The hanging listener gets everything as the others do, unless a hang of it outlasted
    // its ring: then it may lose what did not fit (never get anything twice or changed).
    const bool ringOverrun = mostHeld * 2 >= kRingPlaces;
    std::cout << "conservation: " << run.silentLinks
              << " Bluetooth links dropped before their init reply" << std::endl;
    if (run.settings.hang)
        std::cout << "conservation: client " << m_sinks.size() << "'s sink hung " << hangs
                  << " times, while at most " << mostHeld << " ring places were raised"
                  << (ringOverrun ? ": it may have lost some" : "") << std::endl;
    std::size_t overrunLost = 0;
    for (std::size_t c = 0; c < m_sinks.size(); ++c) {
        const std::string client = "client " + std::to_string(c + 1);
        const bool mayLose = run.settings.hang && c + 1 == m_sinks.size() && ringOverrun;
        std::map<Key, std::size_t> got = received(c);
        std::map<Key, std::size_t> seen;  // labels of the ledger met so far, by key
        for (const Label& l : labels) {
            const Key key{l.serial, Received(l)};
            const Count& counts = expected[key];
            const std::size_t arrived = got.count(key) != 0 ? got[key] : 0;
            // Of the labels with the same bytes, the first ones are taken as the ones that
            // arrived.
            const std::size_t rank = seen[key]++;
            if (c == 0 && l.taken) ++byKind[l.kind].taken;
            if (c == 0 && l.taken && l.record) ++byKind[l.kind].records;
            if (c == 0 && l.taken && l.moment.starts_with("read as plugged"))
                ++byKind[l.kind].asPlugged;
            if (l.taken && rank < counts.taken && arrived <= rank && mayLose) {
                ++overrunLost;
            } else if (l.taken && rank < counts.taken && arrived <= rank) {
                Tally& t = byKind[l.kind];
                ++t.lost;
                t.lostLong += l.bytes.size() > kRecordBytes;
                t.lostEdge += l.bytes.size() > 8188 && l.bytes.size() <= kRecordBytes;
                ++t.lostWhen[l.moment];
                details["lost"].push_back(client + ": " + l.kind + " " + l.serial + " lost " +
                                          (l.record ? "a record of " : "a label of ") +
                                          std::to_string(l.bytes.size()) + " bytes (" +
                                          l.bytes.substr(0, 10) + "...) read at " +
                                          std::to_string(l.at) + " s, " + l.moment);
            }
            if (rank == 0 && arrived > counts.taken + counts.untaken)
                details["doubled"].push_back(
                    client + ": " + l.kind + " " + l.serial + ": a label of " +
                    std::to_string(l.bytes.size()) + " bytes arrived " + std::to_string(arrived) +
                    " times, read " + std::to_string(counts.taken + counts.untaken));
        }
        for (const auto& [key, count] : got) {
            if (expected.count(key) != 0) continue;
            // Bytes another scanner read: credited to the wrong one.
            const auto reader = readers.find(key.second);
            if (reader != readers.end()) {
                std::string who;
                for (const std::string& r : reader->second) who += (who.empty() ? "" : ", ") + r;
                details["credited to another scanner"].push_back(
                    client + ": " + who + " read a label of " +
                    std::to_string(ReceivedBytes(key.second)) + " bytes; it arrived credited to " +
                    key.first);
                continue;
            }
            details["changed"].push_back(
                client + ": a barcode of " + key.first + " that no scanner read, " +
                std::to_string(ReceivedBytes(key.second)) + " bytes, " + std::to_string(count) +
                " times: " + key.second.substr(0, 50));
        }
        // Each event names its scanner as the list does (model and id), and comes while the
        // client has it attached: after its attach, before its detach (a scanner there
        // before the client listened counts as attached).
        std::set<std::string> detached;
        for (const Event& e : m_sinks[c]->Events()) {
            if (e.id == DISPID_PNPEVENT) {
                for (const auto& [serial, model] : models)
                    if (Changes(e, serial)) {
                        if (e.type == 0)
                            detached.erase(serial);
                        else
                            detached.insert(serial);
                    }
                continue;
            }
            if (e.id != DISPID_BARCODEEVENT && e.id != DISPID_BINARYDATAEVENT) continue;
            if (detached.count(Element(e.xml, "serialnumber")) != 0)
                details["outside its scanner's attach"].push_back(
                    client + ": " +
                    (e.id == DISPID_BARCODEEVENT
                         ? "a barcode of " +
                               std::to_string(ReceivedBytes(Element(e.xml, "datalabel")))
                         : "a record of " + std::to_string(e.bytes.size())) +
                    " bytes of " + Element(e.xml, "serialnumber") +
                    " came after its detach, before its attach");
            const std::string serial = Element(e.xml, "serialnumber");
            const auto model = models.find(serial);
            const std::string id = Element(e.xml, "scannerID");
            const std::set<int> listed = m_ids.Every(serial);
            if (model == models.end() || Element(e.xml, "modelnumber") != model->second ||
                id.empty() || id.find_first_not_of("0123456789") != std::string::npos ||
                listed.count(std::stoi(id)) == 0)
                details["naming its scanner wrongly"].push_back(
                    client + ": an event of " + serial + " names model " +
                    Element(e.xml, "modelnumber") + " and id " + id + "; the list gives " +
                    (model != models.end() ? model->second : "no such scanner") + " and id " +
                    std::to_string(m_ids.Of(serial)) + " (of " + std::to_string(listed.size()) +
                    " it gave)");
        }
    }
    // A scanner that comes back keeps its id: every list gave it the same one.
    for (const auto& [serial, model] : models) {
        const std::set<int> ids = m_ids.Every(serial);
        if (ids.size() > 1) {
            std::string listed;
            for (int id : ids) listed += (listed.empty() ? "" : ", ") + std::to_string(id);
            details["listed under several ids"].push_back(serial + ": " + listed);
        }
    }
    for (const auto& [kind, t] : byKind) {
        std::ostringstream line;
        line << "conservation: " << kind << ": " << t.taken << " labels taken";
        if (t.records > 0) line << " (" << t.records << " of them ISO/IEC 15434 records)";
        if (t.asPlugged > 0) line << " (" << t.asPlugged << " read as plugged)";
        line << ", " << t.lost << " lost over " << m_sinks.size() << " clients";
        if (t.lost > 0) {
            line << " (" << t.lostLong << " longer than 8192 bytes, " << t.lostEdge
                 << " of 8189 to 8192;";
            for (const auto& [moment, n] : t.lostWhen) line << " " << moment << ": " << n << ";";
            line << ")";
        }
        std::cout << line.str() << std::endl;
    }
    {
        std::lock_guard lock(tally.mutex);
        if (!tally.faults.empty()) details["commands"] = tally.faults;
    }
    if (overrunLost > 0)
        std::cout << "conservation: the hanging client lost " << overrunLost
                  << " labels while its ring was full" << std::endl;
    constexpr std::size_t kShown = 15;
    std::size_t faults = 0;
    std::string first;  // the first fault of each kind, for the failure's own message
    for (const auto& [what, lines] : details) {
        faults += lines.size();
        std::cout << "conservation: " << lines.size() << " " << what << ", the first:" << std::endl;
        for (std::size_t i = 0; i < std::min(lines.size(), kShown); ++i)
            std::cout << "conservation:   " << lines[i] << std::endl;
        if (!lines.empty()) first += "\n  " + what + ": " + lines.front();
    }
    EXPECT_EQ(faults, 0u) << "replay with " << replay << first;
    if (HasFailure())
        std::cout << "conservation: seed " << run.settings.seed << ": FAILED; replay with "
                  << replay << std::endl;
    else
        std::cout << "conservation: seed " << run.settings.seed << ": passed" << std::endl;
}

}  // namespace
