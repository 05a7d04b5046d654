// The whole path: the real Vellicor program with Quenby.so beside it, a hand-held scanner
// and a cradle with two cordless scanners played by vxsim programs, and this process as a
// client through COM. The scanners are listed, decodes typed on vxsim reach the client as
// barcode events, attribute reads answer the simulator's values (through the cradle's
// tunnel for a cordless scanner), unplug gives the detach event, and a command to a
// scanner unplugged under it answers with the removal.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scanner_session.h"
#include "status_codes.h"

namespace {

using namespace sesstest;

constexpr const char* kHandheld = "HH-E2E";
constexpr const char* kHandheldModel = "HH-E2E-MODEL";
constexpr const char* kCradle = "CR-E2E";
constexpr const char* kCradleModel = "CR-E2E-MODEL";
constexpr const char* kCordless0 = "CR-E2E-C0";
constexpr const char* kCordless1 = "CR-E2E-C1";
constexpr const char* kCordlessModel = "CS-3000";

class QuenbyEndToEnd : public ScannerSession {
protected:
    std::vector<std::vector<std::string>> Devices() const override {
        return {{"ibm-handheld", "--serial", kHandheld, "--model", kHandheldModel},
                {"ibm-cradle", "--cordless", "2", "--serial", kCradle, "--model", kCradleModel}};
    }
    vxtest::Child& Handheld() { return Sim(0); }
    vxtest::Child& Cradle() { return Sim(1); }

    // Gives the simulator a command and waits until it has taken it: it takes its input in
    // order, so once it has answered a later command it does not know, it has taken this one.
    bool Taken(vxtest::Child& sim, const std::string& command) {
        const std::string marker = "taken-" + std::to_string(++m_markers);
        return sim.write(command + "\n" + marker + "\n") &&
               sim.read_until("unknown command " + marker + " ", kBound);
    }

private:
    int m_markers = 0;
};

TEST_F(QuenbyEndToEnd, TheScannersAreListedWithTheCradlesCordlessScanners) {
    EXPECT_EQ(Elements(m_listed, "serialnumber"),
              (std::vector<std::string>{kHandheld, kCradle, kCordless0, kCordless1}))
        << m_listed;
    EXPECT_EQ(
        Elements(m_listed, "modelnumber"),
        (std::vector<std::string>{kHandheldModel, kCradleModel, kCordlessModel, kCordlessModel}))
        << m_listed;
    const Scanners listed = GetScanners(m_client);
    std::vector<LONG> ids;
    for (const char* serial : {kHandheld, kCradle, kCordless0, kCordless1})
        ids.push_back(Id(serial));
    EXPECT_EQ(listed.ids, ids);
    // The cordless scanners are inside the cradle's element.
    const std::size_t cradle = m_listed.find("<serialnumber>" + std::string(kCradle) + "<");
    const std::size_t cradleEnd = m_listed.find("</scanner>", m_listed.rfind(kCordless1));
    ASSERT_NE(cradle, std::string::npos);
    ASSERT_NE(cradleEnd, std::string::npos);
    const std::string inside = m_listed.substr(cradle, cradleEnd - cradle);
    EXPECT_EQ(Elements(inside, "serialnumber"),
              (std::vector<std::string>{kCradle, kCordless0, kCordless1}))
        << m_listed;
}

TEST_F(QuenbyEndToEnd, DecodesReachTheClientAsBarcodeEventsWithTheirBytes) {
    ExpectDecodes({
        {&Handheld(), "scan 3 hello end to end", kHandheld, "hello end to end", "3"},
        {&Handheld(), "scan 0x08 hex:41 00 42 FF", kHandheld, std::string("A\0B\xFF", 4), "8"},
        {&Cradle(), "cordless-scan 1 3 from slot one", kCordless1, "from slot one", "3"},
        {&Cradle(), "cordless-scan 0 11 hex:30 31 00", kCordless0, std::string("01\0", 3), "11"},
    });
}

TEST_F(QuenbyEndToEnd, AttributeReadsAnswerTheSimulatorsValues) {
    const struct {
        const char* serial;
        const char* model;
    } cases[] = {
        {kHandheld, kHandheldModel},
        {kCradle, kCradleModel},
        {kCordless0, kCordlessModel},  // through the cradle's tunnel
        {kCordless1, kCordlessModel},
    };
    for (const auto& c : cases) {
        const Result r = Exec(m_client, 5001,
                              Request(Id(c.serial),
                                      "<arg-xml><attrib_list>533,534</attrib_list>"
                                      "</arg-xml>"));
        EXPECT_EQ(r.hr, S_OK) << c.serial;
        ASSERT_EQ(r.status, 0) << c.serial << "\n" << r.xml;
        EXPECT_EQ(Elements(r.xml, "id"), (std::vector<std::string>{"533", "534"})) << r.xml;
        EXPECT_EQ(Elements(r.xml, "value"), (std::vector<std::string>{c.model, c.serial})) << r.xml;
    }
}

// The scanner settings have the types the management provider reads them as: BeeperVolume
// (140) is a byte, set to 2 and read back as 2, on the scanner on the cable and on a
// cordless one alike; BeeperFreq (145) a byte and Code128 (8) a switch.
TEST_F(QuenbyEndToEnd, SettingsAreOfTheProvidersTypes) {
    for (const char* serial : {kHandheld, kCordless1}) {
        SCOPED_TRACE(serial);
        const Result set =
            Exec(m_client, 5004,
                 Request(Id(serial),
                         "<arg-xml><attrib_list><attribute><id>140</id><datatype>B</datatype>"
                         "<value>2</value></attribute></attrib_list></arg-xml>"));
        ASSERT_EQ(set.status, 0) << set.xml;
        const Result get =
            Exec(m_client, 5001,
                 Request(Id(serial), "<arg-xml><attrib_list>140,145,8</attrib_list></arg-xml>"));
        ASSERT_EQ(get.status, 0) << get.xml;
        EXPECT_EQ(Elements(get.xml, "id"), (std::vector<std::string>{"140", "145", "8"}))
            << get.xml;
        EXPECT_EQ(Elements(get.xml, "datatype"), (std::vector<std::string>{"B", "B", "F"}))
            << get.xml;
        EXPECT_EQ(Elements(get.xml, "value").at(0), "2") << get.xml;
    }
}

// A list longer than one reply holds (the management provider's 56 numbers) answers what
// the same numbers answer asked a few at a time: a reply the scanner filled to its end
// is asked on, not taken as the whole answer.
TEST_F(QuenbyEndToEnd, ALongAttributeListIsAnsweredWhole) {
    const std::vector<int> numbers = {
        533,   534, 535, 536, 614, 616, 20011, 20007, 20004, 20009, 20006, 128, 518, 25000,
        25001, 136, 77,  145, 140, 1,   2,     12,    4,     3,     37,    38,  85,  8,
        14,    0,   13,  9,   10,  292, 293,   588,   587,   573,   15,    294, 227, 574,
        589,   89,  90,  291, 91,  92,  290,   78,    28,    29,    18,    19,  26,  27};
    auto list = [&](std::size_t from, std::size_t to) {
        std::string text;
        for (std::size_t i = from; i < to; ++i)
            text += (i > from ? "," : "") + std::to_string(numbers[i]);
        return "<arg-xml><attrib_list>" + text + "</attrib_list></arg-xml>";
    };
    for (const char* serial : {kHandheld, kCordless1}) {
        SCOPED_TRACE(serial);
        std::vector<std::string> ids, values;
        for (std::size_t at = 0; at < numbers.size(); at += 4) {
            const Result piece = Exec(
                m_client, 5001, Request(Id(serial), list(at, std::min(at + 4, numbers.size()))));
            ASSERT_EQ(piece.status, 0) << piece.xml;
            for (const std::string& id : Elements(piece.xml, "id")) ids.push_back(id);
            for (const std::string& value : Elements(piece.xml, "value")) values.push_back(value);
        }
        ASSERT_GT(ids.size(), 45u);
        const Result whole = Exec(m_client, 5001, Request(Id(serial), list(0, numbers.size())));
        ASSERT_EQ(whole.status, 0) << whole.xml;
        EXPECT_EQ(Elements(whole.xml, "id"), ids) << whole.xml;
        EXPECT_EQ(Elements(whole.xml, "value"), values) << whole.xml;
    }
}

TEST_F(QuenbyEndToEnd, UnplugGivesTheDetachEvent) {
    auto pnp = [](const Event& e) { return e.id == DISPID_PNPEVENT; };
    ASSERT_TRUE(Handheld().write("unplug\n"));
    ASSERT_TRUE(m_sink->WaitFor(1, pnp));
    std::vector<Event> events = m_sink->Events(DISPID_PNPEVENT);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 1) << events[0].xml;
    EXPECT_EQ(Element(events[0].xml, "status"), "0") << events[0].xml;
    EXPECT_EQ(Element(events[0].xml, "scannerID"), std::to_string(Id(kHandheld))) << events[0].xml;
    EXPECT_EQ(Element(events[0].xml, "serialnumber"), kHandheld) << events[0].xml;
    EXPECT_EQ(GetScanners(m_client).count, 3);
}

// The service's waits pass a hundred times slower: a command's wait for an answer that
// never comes (10 s) would last far beyond the test's bound, so only the scanner's removal
// can end it.
class QuenbySlowWaits : public QuenbyEndToEnd {
protected:
    void SetUp() override {
        setenv("PLATFORM_TIME_SCALE", "100", 1);
        QuenbyEndToEnd::SetUp();
        unsetenv("PLATFORM_TIME_SCALE");
    }
    bool DeviceLogsRead() const override { return true; }
};

// A command in flight when its scanner is unplugged answers as soon as the removal is
// known, with a failure; so does an asynchronous one that waited for the device behind it.
TEST_F(QuenbySlowWaits, ACommandToAScannerUnpluggedUnderItAnswersWithTheRemoval) {
    const int id = Id(kHandheld);
    ASSERT_TRUE(Taken(Handheld(), "silent"));
    // An attribute no earlier request asked for: its number (0x1234) marks the request in
    // what the scanner logs.
    const std::string attributes = "<arg-xml><attrib_list>4660</attrib_list></arg-xml>";
    std::promise<Result> answered;
    std::future<Result> answer = answered.get_future();
    std::thread command([&] { answered.set_value(Exec(m_client, 5001, Request(id, attributes))); });
    const bool asked = Handheld().read_until(" 12 34", kBound);
    if (asked) Handheld().write("unplug\n");
    const bool ended = answer.wait_for(kBound) == std::future_status::ready;
    if (!ended) kill(m_pid, SIGKILL);  // the call then fails at once, for the join
    command.join();
    ASSERT_TRUE(asked) << Handheld().seen();
    ASSERT_TRUE(ended) << "the command waited on after the removal";
    const Result r = answer.get();
    EXPECT_EQ(r.hr, S_FALSE);
    EXPECT_EQ(r.status, ERROR_COMMAND_FAILED) << r.xml;
    EXPECT_EQ(r.xml, "");
    ASSERT_TRUE(m_sink->WaitFor(1, [](const Event& e) { return e.id == DISPID_PNPEVENT; }));
}

// A download whose scanner stops answering ends as soon as the scanner is unplugged: the
// removal, which waits for the download to stop, posts the detach at once.
TEST_F(QuenbySlowWaits, ADownloadWhoseScannerIsUnpluggedEndsAtOnce) {
    const std::string dat = (plat::machine_path("e2e-fw") / "stalled.dat").string();
    ASSERT_EQ(vxtest::run(vxtest::program(Exe("vxsim"), {"make-dat", dat, "40"})).code, 0);
    ASSERT_TRUE(Taken(Handheld(), "stall"));
    const Result r =
        Exec(m_client, 5016, Request(Id(kHandheld), "<arg-string>" + dat + "</arg-string>"));
    ASSERT_EQ(r.status, 0) << r.xml;
    // A firmware record (opcode 0x64) is sent and waits for its answer.
    ASSERT_TRUE(Handheld().read_until(" 64 00 ", kBound)) << Handheld().seen();
    ASSERT_TRUE(Handheld().write("unplug\n"));
    ASSERT_TRUE(m_sink->WaitFor(1, [](const Event& e) { return e.id == DISPID_PNPEVENT; }));
    const std::vector<Event> events = m_sink->Events(DISPID_PNPEVENT);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 1);
    EXPECT_EQ(Element(events[0].xml, "serialnumber"), kHandheld) << events[0].xml;
    EXPECT_EQ(GetScanners(m_client).count, 3);
}

// The service's waits pass ten times slower, and the cradle reports its topology changes.
class QuenbyEventsSlowWaits : public QuenbySlowWaits {
protected:
    void SetUp() override {
        setenv("PLATFORM_TIME_SCALE", "10", 1);
        QuenbyEndToEnd::SetUp();
        unsetenv("PLATFORM_TIME_SCALE");
    }
    bool UnsolicitedEvents() const override { return true; }

    // Whether the service's log comes to hold the line within the bound (it is written
    // out every second).
    bool LogComesToHold(const std::string& line) const {
        return LogComesTo([&] { return LogCount(line) > 0; });
    }
    // Whether the service's log comes to hold count lines that hold text, within the bound.
    bool LogComesToHoldLinesWith(const std::string& text, std::size_t count) const {
        return LogComesTo([&] { return LinesWith(text) >= count; });
    }
    std::size_t LinesWith(const std::string& text) const {
        const std::vector<std::string> lines = Log();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }

    bool LogComesTo(const std::function<bool()>& holds) const {
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (!holds()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // Sends the hand-held scanner, which does not answer, a command on a thread of its own:
    // the command holds the command lock until EndSilentCommand. Whether the scanner was asked.
    bool StartSilentCommand() {
        m_answer = m_answered.get_future();
        m_command = std::thread([this] {
            m_answered.set_value(
                Exec(m_client, 5001,
                     Request(Id(kHandheld), "<arg-xml><attrib_list>4660</attrib_list></arg-xml>")));
        });
        return Handheld().read_until(" 12 34", kBound);
    }
    // Whether a cordless scanner that joins the cradle has its topology change taken in, which
    // then waits for the command lock.
    bool JoinWaitsForTheCommand() {
        return Cradle().write("join 2 CR-E2E-C2\n") &&
               LogComesToHold(
                   "info|Processing Topology changed event. Event status = "
                   "CASCADE_SCANNER_CONNECTED ");
    }
    // Unplugs the hand-held scanner, which ends the command, and joins its thread: the
    // command's answer, or none when it did not end within the bound.
    std::optional<Result> EndSilentCommand() {
        Handheld().write("unplug\n");
        const bool ended = m_answer.wait_for(kBound) == std::future_status::ready;
        if (!ended) kill(m_pid, SIGKILL);  // the call then fails at once, for the join
        m_command.join();
        if (!ended) return std::nullopt;
        return m_answer.get();
    }
    bool SilentCommandWaits() const {
        return m_answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    }
    // A detach (an attach) of the scanner with this serial number.
    static auto DetachOf(const char* serial) { return ChangeOf(1, serial); }
    static auto AttachOf(const char* serial) { return ChangeOf(0, serial); }
    static std::function<bool(const Event&)> ChangeOf(LONG type, const char* serial) {
        return [type, serial](const Event& e) {
            return e.id == DISPID_PNPEVENT && e.type == type &&
                   Element(e.xml, "serialnumber") == serial;
        };
    }

private:
    std::promise<Result> m_answered;
    std::future<Result> m_answer;
    std::thread m_command;
};

// A cradle unplugged while its topology thread waits for the command lock, which a command
// to a scanner that never answers holds: the window posts the cradle's detach and goes on
// (the handling bound fails the case otherwise); the thread is joined once the command
// ends.
TEST_F(QuenbyEventsSlowWaits, ACradleLeavesWhileItsTopologyChangeWaitsForACommand) {
    ASSERT_TRUE(Taken(Handheld(), "silent"));
    const bool asked = StartSilentCommand();
    bool waiting = false, detached = false;
    if (asked && (waiting = JoinWaitsForTheCommand()) && Cradle().write("unplug\n"))
        detached = m_sink->WaitFor(1, DetachOf(kCradle));
    // The command ends with its scanner's removal.
    const std::optional<Result> answer = EndSilentCommand();
    ASSERT_TRUE(asked) << Handheld().seen();
    ASSERT_TRUE(waiting) << "the cradle's topology change was not taken";
    EXPECT_TRUE(detached) << "the cradle's detach did not reach the client";
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, ERROR_COMMAND_FAILED);
}

// As above, and the cordless scanner that joined reads a label while its join waits for the
// command lock: the label waits for the join, and the cradle is unplugged. No client gets
// it: it is logged with its length, its place and the cradle before the cradle's detach.
TEST_F(QuenbyEventsSlowWaits,
       ALabelWaitingForAJoinWhenItsCradleIsUnpluggedIsLoggedBeforeTheDetach) {
    const std::string label = "read as the cradle goes";  // 23 bytes
    ASSERT_TRUE(Taken(Handheld(), "silent"));
    const bool asked = StartSilentCommand();
    bool waiting = false, held = false, detached = false;
    if (asked && (waiting = JoinWaitsForTheCommand())) {
        if (Taken(Cradle(), "cordless-scan 2 3 " + label))
            held = LogComesToHold("info|Decode data held until its scanner is announced");
        if (held && Cradle().write("unplug\n")) detached = m_sink->WaitFor(1, DetachOf(kCradle));
    }
    const bool ended = EndSilentCommand().has_value();
    ASSERT_TRUE(asked) << Handheld().seen();
    ASSERT_TRUE(waiting) << "the cradle's topology change was not taken";
    ASSERT_TRUE(held) << "the label was not held for the join";
    ASSERT_TRUE(detached) << "the cradle's detach did not reach the client";
    ASSERT_TRUE(ended);
    EndService();

    for (const Event& e : m_sink->Events(DISPID_BARCODEEVENT))
        EXPECT_NE(Element(e.xml, "datalabel"), HexLabel(label)) << e.xml;
    // The cradle's detach is the first after the label was held (the hand-held scanner's
    // comes later).
    const std::vector<std::string> lines = Log();
    const auto heldAt = std::find(lines.begin(), lines.end(),
                                  "info|Decode data held until its scanner is announced");
    ASSERT_NE(heldAt, lines.end());
    const auto detach = std::find(heldAt, lines.end(),
                                  "info|HandleDeviceInterfaceChange:ending WM_DEVICE_NOTIFICATION "
                                  ": SCANNER_DETTACHED message to Vellicor layer");
    const std::string dropped =
        std::string("Decode data of 23 bytes read at 3 behind the scanner S/N ") + kCradle +
        " is dropped: no scanner is known at its place";
    const auto isDropped = [&](const std::string& l) {
        return l.rfind("warning|", 0) == 0 && l.find(dropped) != std::string::npos;
    };
    EXPECT_EQ(std::count_if(heldAt, detach, isDropped), 1)
        << "the label was not logged before the cradle's detach";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), isDropped), 1);
}

// As above, with a second hand-held scanner on the bus.
class QuenbyEventsSlowWaitsTwoHandhelds : public QuenbyEventsSlowWaits {
protected:
    std::vector<std::vector<std::string>> Devices() const override {
        std::vector<std::vector<std::string>> devices = QuenbyEventsSlowWaits::Devices();
        devices.push_back({"ibm-handheld", "--serial", kSecond, "--model", kHandheldModel});
        return devices;
    }
    vxtest::Child& Second() { return Sim(2); }
    static constexpr const char* kSecond = "HH2-E2E";
};

// A cradle unplugged while its topology thread waits for the command lock, which a command
// to a scanner that never answers holds: its threads are joined once the command ends, and
// meanwhile another scanner's removal is taken in at once, its detach reaching the client
// while the command still waits.
TEST_F(QuenbyEventsSlowWaitsTwoHandhelds, AnotherRemovalDoesNotWaitForALeftCradlesThreads) {
    ASSERT_TRUE(Taken(Handheld(), "silent"));
    const bool asked = StartSilentCommand();
    bool waiting = false, detached = false, otherDetached = false, stillWaiting = false;
    if (asked && (waiting = JoinWaitsForTheCommand()) && Cradle().write("unplug\n"))
        detached = m_sink->WaitFor(1, DetachOf(kCradle));
    if (detached && Second().write("unplug\n")) {
        otherDetached = m_sink->WaitFor(1, DetachOf(kSecond));
        stillWaiting = SilentCommandWaits();
    }
    // The command ends with its scanner's removal.
    const std::optional<Result> answer = EndSilentCommand();
    ASSERT_TRUE(asked) << Handheld().seen();
    ASSERT_TRUE(waiting) << "the cradle's topology change was not taken";
    ASSERT_TRUE(detached) << "the cradle's detach did not reach the client";
    EXPECT_TRUE(otherDetached) << "the other scanner's removal waited for the cradle's threads";
    EXPECT_TRUE(stillWaiting) << "the command ended before the other scanner's removal";
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, ERROR_COMMAND_FAILED);
}

// A hand-held scanner plugged in again while a command to a scanner that never answers
// holds the command lock: its arrival waits for the lock, and it is unplugged before it was
// announced, so that its threads are joined once the command ends. Meanwhile another
// scanner's removal is taken in at once, its detach reaching the client while the command
// still waits; the scanner that left unannounced gets no detach.
TEST_F(QuenbyEventsSlowWaitsTwoHandhelds,
       AnotherRemovalDoesNotWaitForAnUnannouncedScannersThreads) {
    // The packet size query ending the open of an arrival: then come its exchanges, which
    // wait for the command lock.
    const std::string exchanging = "info|Quenby inData : 00 06 20 00 04 B0";
    const std::string unannounced = "removed before it was announced: no detach is posted";
    ASSERT_TRUE(Second().write("unplug\n"));
    ASSERT_TRUE(m_sink->WaitFor(1, DetachOf(kSecond)));
    ASSERT_TRUE(Taken(Handheld(), "silent"));
    const std::size_t arrivals = LinesWith(exchanging);
    const bool asked = StartSilentCommand();
    bool arrived = false, left = false, detached = false, stillWaiting = false;
    if (asked && Second().write("plug\n") &&
        (arrived = LogComesToHoldLinesWith(exchanging, arrivals + 1)) &&
        Second().write("unplug\n") && (left = LogComesToHoldLinesWith(unannounced, 1)) &&
        Cradle().write("unplug\n")) {
        detached = m_sink->WaitFor(1, DetachOf(kCradle));
        stillWaiting = SilentCommandWaits();
    }
    // The command ends with its scanner's removal.
    const std::optional<Result> answer = EndSilentCommand();
    ASSERT_TRUE(asked) << Handheld().seen();
    ASSERT_TRUE(arrived) << "the second scanner's arrival did not come to its exchanges";
    ASSERT_TRUE(left) << "the second scanner's removal was not taken as an unannounced one";
    EXPECT_TRUE(detached) << "the cradle's removal waited for the unannounced scanner's threads";
    EXPECT_TRUE(stillWaiting) << "the command ended before the cradle's removal";
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, ERROR_COMMAND_FAILED);
    EXPECT_EQ(m_sink->CountOf(DetachOf(kSecond)), 1u);
    EXPECT_EQ(m_sink->CountOf(AttachOf(kSecond)), 0u);
}

}  // namespace
