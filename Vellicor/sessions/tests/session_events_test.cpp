// Events of the real service: what the test plug-in posts reaches the clients that
// registered for it, in their types, through their rings or directly, and every block the
// plug-in hands over is freed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "notification.h"
#include "opcodes.h"
#include "parameter_barcode.h"
#include "platform/user.h"
#include "pnp_device_info.h"
#include "session_test_support.h"
#include "status_codes.h"
#include "window_messages.h"

namespace {

using namespace sesstest;

// A client of its own with a sink and the given event groups.
struct Listener {
    IVellicor* client = nullptr;
    ComPtr<EventSink> sink = plat::com::make<EventSink>();
};

class SessionEvents : public SessionTest {
protected:
    Listener Listen(const std::vector<int>& groups, const std::vector<SHORT>& types = {1}) {
        Listener l;
        l.client = OpenClient(types);
        EXPECT_NE(Advise(l.client, l.sink.get()), 0u);
        EXPECT_EQ(Register(l.client, groups).status, 0);
        return l;
    }
};

bool WaitForKind(Listener& l, DISPID id, std::size_t n) {
    return l.sink->WaitFor(n, [id](const Event& e) { return e.id == id; });
}

TEST_F(SessionEvents, EventRegistrationAnswersEachStatusOfItsTable) {
    IVellicor* client = OpenClient();
    const struct {
        LONG opcode;
        const char* count;
        const char* groups;
        LONG status;
    } cases[] = {
        {1001, "2", "1,32", 0},   {1001, "2", "1,1", 110}, {1001, "2", "1,3", 111},
        {1001, "3", "1,32", 104}, {1001, "7", "1,2", 109}, {1001, "0", "1", 109},
        {1002, "1", "32", 0},     {1002, "1", "32", 0},    {1001, "6", "1,2,4,8,16,32", 0},
    };
    for (const auto& c : cases) {
        const Result r =
            Exec(client, c.opcode,
                 std::string("<inArgs><cmdArgs><arg-int>") + c.count + "</arg-int><arg-int>" +
                     c.groups + "</arg-int></cmdArgs></inArgs>");
        EXPECT_EQ(r.status, c.status) << c.opcode << " " << c.count << " " << c.groups;
        EXPECT_EQ(r.hr, c.status == 0 ? S_OK : S_FALSE);
    }
    EXPECT_EQ(ExecAsync(client, 1001, "<inArgs></inArgs>").status, 115);
}

TEST_F(SessionEvents, TheBarcodeEventIsWrittenByteForByte) {
    Listener l = Listen({1});
    ASSERT_EQ(Plugin()("decode 0x11 3 414243 0241424303"), "ok");
    ASSERT_TRUE(l.sink->WaitFor(1));
    const std::vector<Event> events = l.sink->Events(DISPID_BARCODEEVENT);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 1);
    EXPECT_EQ(events[0].xml,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
              "<outArgs>\r\n"
              "\t<scannerID>1</scannerID>\r\n"
              "\t<arg-xml>\r\n"
              "\t\t<scandata>\r\n"
              "\t\t\t<modelnumber>MODEL-C</modelnumber>\r\n"
              "\t\t\t<serialnumber>S-CORDED</serialnumber>\r\n"
              "\t\t\t<GUID>GUID-CORDED</GUID>\r\n"
              "\t\t\t<datatype>3</datatype>\r\n"
              "\t\t\t<datalabel>0x41 0x42 0x43</datalabel>\r\n"
              "\t\t\t<rawdata>0x02 0x41 0x42 0x43 0x03</rawdata>\r\n"
              "\t\t</scandata>\r\n"
              "\t</arg-xml>\r\n"
              "</outArgs>\r\n");
}

// A plug-in posts a scanner's decode right after its attach; the attach becomes the list's
// on the plug-and-play thread, here still busy with detaches before it (the detach of a
// direct scanner pauses that thread), while the barcode thread already has the decode.
TEST_F(SessionEvents, ABarcodeRightBehindItsScannersAttachReachesTheClient) {
    Listener l = Listen({1, 16});
    constexpr int kBefore = 6;
    for (int i = 0; i < kBefore; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(
            Plugin()("attach 0x4" + n + " S-BEFORE-" + n + " M-BEFORE GUID-BEFORE-" + n + " 1"),
            "ok");
    }
    ASSERT_TRUE(l.sink->WaitFor(kBefore, [](const Event& e) { return e.id == DISPID_PNPEVENT; }));
    for (int i = 0; i < kBefore; ++i) ASSERT_EQ(Plugin()("detach 0x4" + std::to_string(i)), "ok");
    ASSERT_EQ(Plugin()("attach 0x38 S-BEHIND M-BEHIND GUID-BEHIND"), "ok");
    ASSERT_EQ(Plugin()("decode 0x38 3 424548494e44 -"), "ok");
    ASSERT_TRUE(l.sink->WaitFor(1, [](const Event& e) { return e.id == DISPID_BARCODEEVENT; }));
    const Event barcode = l.sink->Events(DISPID_BARCODEEVENT)[0];
    EXPECT_EQ(Element(barcode.xml, "serialnumber"), "S-BEHIND") << barcode.xml;
    EXPECT_EQ(Element(barcode.xml, "datalabel"), "0x42 0x45 0x48 0x49 0x4E 0x44") << barcode.xml;
}

// A cordless scanner that arrives as a scanner of its own leaves its cradle first: the
// clients are told of its detach from the cradle, with the status of a plain detach, and
// the cradle's plug-in is told to let it go.
TEST_F(SessionEvents, ACordlessScannerArrivingDirectlyLeavesItsCradleFirst) {
    Listener l = Listen({16});
    Plugin().Calls();
    ASSERT_EQ(Plugin()("attach 0x31 S-CORDLESS-1 CL-1 GUID-MOVED"), "ok");
    ASSERT_TRUE(l.sink->WaitFor(2, [](const Event& e) { return e.id == DISPID_PNPEVENT; }));
    const std::vector<Event> events = l.sink->Events(DISPID_PNPEVENT);
    ASSERT_EQ(events.size(), 2u);
    const std::string& detach = events[0].xml;
    EXPECT_EQ(events[0].type, SCANNER_DETTACHED);
    EXPECT_EQ(Element(detach, "status"), "0") << detach;
    const std::size_t cradle = detach.find("<serialnumber>S-CRADLE</serialnumber>");
    const std::size_t cordless = detach.find("<serialnumber>S-CORDLESS-1</serialnumber>");
    ASSERT_NE(cradle, std::string::npos) << detach;
    ASSERT_NE(cordless, std::string::npos) << detach;
    EXPECT_LT(cradle, cordless) << detach;
    EXPECT_EQ(events[1].type, SCANNER_ATTACHED);
    EXPECT_NE(events[1].xml.find("<serialnumber>S-CORDLESS-1</serialnumber>"), std::string::npos)
        << events[1].xml;
    const std::vector<std::string> calls = Plugin().Calls();
    ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0].rfind("9000 18 ", 0), 0u) << calls[0];
    EXPECT_TRUE(calls[0].ends_with(" detach=S-CORDLESS-1")) << calls[0];
}

// The plug-in told to let the cordless scanner go is the one of the cradle's own host type:
// a cradle listed as "USBOPOS" has none here, and the "USBIBMHID" plug-in is not told.
TEST_F(SessionEvents, ACordlessScannerLeavingAnOposCradleIsLetGoByNoOtherPlugIn) {
    Listener l = Listen({16});
    ASSERT_EQ(Plugin()("attach 0x36 S-OPCRADLE CR-OP GUID-OPCRADLE 2 0 13"), "ok");
    ASSERT_EQ(Plugin()("attach-child 0x36 S-OPCORDLESS CL-OP"), "ok");
    ASSERT_TRUE(WaitForKind(l, DISPID_PNPEVENT, 2));
    Plugin().Calls();
    ASSERT_EQ(Plugin()("attach 0x37 S-OPCORDLESS CL-OP GUID-OPMOVED"), "ok");
    ASSERT_TRUE(WaitForKind(l, DISPID_PNPEVENT, 4));
    const std::vector<Event> events = l.sink->Events(DISPID_PNPEVENT);
    EXPECT_EQ(events[2].type, SCANNER_DETTACHED);
    EXPECT_NE(events[2].xml.find("<serialnumber>S-OPCRADLE</serialnumber>"), std::string::npos)
        << events[2].xml;
    EXPECT_EQ(events[3].type, SCANNER_ATTACHED);
    for (const std::string& call : Plugin().Calls()) EXPECT_NE(call.rfind("9000 ", 0), 0u) << call;
}

// Decodes a plug-in posted before its scanner's detach reach the client, however far
// behind the barcode thread is when the plug-and-play thread takes the detach.
TEST_F(SessionEvents, BarcodesPostedBeforeTheirScannersDetachReachTheClient) {
    Listener l = Listen({1, 16});
    ASSERT_EQ(Plugin()("attach 0x39 S-LEAVING M-LEAVING GUID-LEAVING 1"), "ok");
    ASSERT_TRUE(l.sink->WaitFor(1, [](const Event& e) { return e.id == DISPID_PNPEVENT; }));
    constexpr std::size_t kBurst = 300;
    ASSERT_EQ(Plugin()("burst 0x39 " + std::to_string(kBurst)), "ok");
    ASSERT_EQ(Plugin()("detach 0x39"), "ok");
    ASSERT_TRUE(l.sink->WaitFor(2, [](const Event& e) { return e.id == DISPID_PNPEVENT; }));
    EXPECT_TRUE(
        l.sink->WaitFor(kBurst, [](const Event& e) { return e.id == DISPID_BARCODEEVENT; }));
    EXPECT_EQ(l.sink->Events(DISPID_BARCODEEVENT).size(), kBurst);
}

// Two clients whose sinks hang on the firmware events of a cradle's update, while the cradle
// is removed and a new scanner attaches and reads a label: each client that listens gets
// the attach, then the barcode, while the hung ones still hang; they get both once their
// sinks return. No sink holds the hub's threads, and a barcode waits only for its own
// scanner's device changes.
TEST_F(SessionEvents, HungSinksOfAFirmwareUpdateHoldUpNoOtherClientsAttachOrBarcode) {
    Listener free[2] = {Listen({1, 8, 16}), Listen({1, 16})};
    Listener hung[2] = {Listen({1, 8, 16}), Listen({1, 8, 16})};  // newer: served first
    for (Listener& h : hung) h.sink->Hold();
    // The cradle's update starts (WM_FU_STARTED, SCANNER_UF_SESS_START): its first event
    // is taken by each hung sink, which does not return.
    ASSERT_EQ(Plugin()("fw 0x12 0x800E 11 0 100"), "ok");
    for (Listener& h : hung) ASSERT_TRUE(h.sink->WaitEntered(1));
    // The cradle leaves in the middle of it: its firmware clients are told the update
    // ended with it.
    ASSERT_EQ(Plugin()("detach 0x12"), "ok");
    ASSERT_EQ(Plugin()("attach 0x70 S-NEW M-NEW GUID-NEW"), "ok");
    ASSERT_EQ(Plugin()("decode 0x70 3 4e4557 -"), "ok");
    auto ofNew = [](DISPID id) {
        return [id](const Event& e) {
            return e.id == id &&
                   e.xml.find("<serialnumber>S-NEW</serialnumber>") != std::string::npos;
        };
    };
    // The new scanner's attach, then its barcode, in that order, for each listening client.
    auto expectAttachThenBarcode = [&](Listener& l) {
        ASSERT_TRUE(l.sink->WaitFor(1, ofNew(DISPID_BARCODEEVENT)));
        const std::vector<Event> events = l.sink->Events();
        std::size_t attach = events.size(), barcode = events.size();
        for (std::size_t i = events.size(); i-- > 0;) {
            if (ofNew(DISPID_PNPEVENT)(events[i]) && events[i].type == 0) attach = i;
            if (ofNew(DISPID_BARCODEEVENT)(events[i])) barcode = i;
        }
        ASSERT_LT(attach, barcode);
        EXPECT_EQ(Element(events[barcode].xml, "datalabel"), "0x4E 0x45 0x57");
    };
    for (Listener& l : free) {
        SCOPED_TRACE("a client that listens");
        expectAttachThenBarcode(l);
    }
    EXPECT_TRUE(free[0].sink->WaitFor(1, [](const Event& e) {
        return e.id == DISPID_SCANRMDEVENT && e.type == 16;  // SCANNER_UF_DL_ERROR
    }));
    // Still hung meanwhile: each sink was called once.
    for (Listener& h : hung) EXPECT_EQ(h.sink->Entered(), 1);
    for (Listener& h : hung) {
        SCOPED_TRACE("a client that hung");
        h.sink->Unhold();
        expectAttachThenBarcode(h);
    }
}

// A scanner that leaves with no update running, on each way a scanner leaves, gives the
// firmware clients nothing: only an update cut short is their news.
TEST_F(SessionEvents, AScannerLeavingWithoutAnUpdateGivesNoFirmwareEvent) {
    Listener l = Listen({8, 16});
    ASSERT_EQ(Plugin()("detach 0x11"), "ok");
    ASSERT_EQ(Plugin()("detach-child 0x12 S-CORDLESS-1 CL-1"), "ok");
    ASSERT_EQ(Plugin()("detach 0x12"), "ok");
    // Events of one client come in order: once this attach is in, nothing of the leaves
    // is still on its way.
    ASSERT_EQ(Plugin()("attach 0x38 S-LAST M-LAST GUID-LAST 1"), "ok");
    ASSERT_TRUE(l.sink->WaitFor(1, [](const Event& e) {
        return e.id == DISPID_PNPEVENT && e.xml.find("S-LAST") != std::string::npos;
    }));
    const std::vector<Event> events = l.sink->Events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const Event& e) { return e.id == DISPID_PNPEVENT; }),
              4);
    EXPECT_TRUE(l.sink->Events(DISPID_SCANRMDEVENT).empty());
}

// The pause after a direct scanner's removal is taken with the device list free: the window
// takes the list's lock for every decode. The service's time runs ten times slower, so that
// each pause (500 ms) lasts past the window's handling bound.
TEST_F(SessionEvents, TheWindowTakesDecodesWhileDirectScannersAreRemoved) {
    setenv("PLATFORM_TIME_SCALE", "10", 1);
    Listener l = Listen({1, 16});
    unsetenv("PLATFORM_TIME_SCALE");
    ASSERT_EQ(Plugin()("attach 0x50 S-STAYS M-STAYS GUID-STAYS 1"), "ok");
    constexpr int kLeaving = 4;
    for (int i = 0; i < kLeaving; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(Plugin()("attach 0x6" + n + " S-GOES-" + n + " M-GOES GUID-GOES-" + n + " 1"),
                  "ok");
    }
    auto isPnp = [](const Event& e) { return e.id == DISPID_PNPEVENT; };
    ASSERT_TRUE(l.sink->WaitFor(1 + kLeaving, isPnp));
    for (int i = 0; i < kLeaving; ++i) {
        ASSERT_EQ(Plugin()("detach 0x6" + std::to_string(i)), "ok");
        ASSERT_EQ(Plugin()("decode 0x50 3 4" + std::to_string(i) + " -"), "ok");
    }
    EXPECT_TRUE(
        l.sink->WaitFor(kLeaving, [](const Event& e) { return e.id == DISPID_BARCODEEVENT; }));
    EXPECT_TRUE(l.sink->WaitFor(1 + 2 * kLeaving, isPnp));
}

// A barcode waits only for its own scanner's device changes: one read while other scanners'
// detaches are still being taken (each pauses the plug-and-play thread, here 1 s) reaches
// the client before the last of them.
TEST_F(SessionEvents, ABarcodeDoesNotWaitForOtherScannersDeviceChanges) {
    setenv("PLATFORM_TIME_SCALE", "20", 1);
    Listener l = Listen({1, 16});
    unsetenv("PLATFORM_TIME_SCALE");
    ASSERT_EQ(Plugin()("attach 0x51 S-READS M-READS GUID-READS 1"), "ok");
    constexpr int kLeaving = 3;
    for (int i = 0; i < kLeaving; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(Plugin()("attach 0x8" + n + " S-LEFT-" + n + " M-LEFT GUID-LEFT-" + n + " 1"),
                  "ok");
    }
    auto isPnp = [](const Event& e) { return e.id == DISPID_PNPEVENT; };
    ASSERT_TRUE(l.sink->WaitFor(1 + kLeaving, isPnp));
    for (int i = 0; i < kLeaving; ++i) ASSERT_EQ(Plugin()("detach 0x8" + std::to_string(i)), "ok");
    ASSERT_EQ(Plugin()("decode 0x51 3 52 -"), "ok");
    ASSERT_TRUE(l.sink->WaitFor(1 + 2 * kLeaving, isPnp));
    const std::vector<Event> events = l.sink->Events();
    std::size_t barcode = events.size(), lastDetach = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].id == DISPID_BARCODEEVENT) barcode = std::min(barcode, i);
        if (isPnp(events[i]) && events[i].type == 1) lastDetach = i;
    }
    ASSERT_LT(barcode, events.size());
    EXPECT_LT(barcode, lastDetach);
}

// A barcode whose scanner is not listed is dropped with a line naming it, never silently;
// the next one of a listed scanner still goes out.
TEST_F(SessionEvents, ABarcodeOfAScannerThatIsNotListedIsLogged) {
    Listener l = Listen({1});
    ASSERT_EQ(Plugin()("decode 0x99 3 414243 -"), "ok");
    ASSERT_EQ(Plugin()("decode 0x11 3 44 -"), "ok");
    ASSERT_TRUE(l.sink->WaitFor(1));
    EndService();
    EXPECT_EQ(l.sink->Events(DISPID_BARCODEEVENT).size(), 1u);
    EXPECT_EQ(LogCount("error|RaiseBarcodeEvent : a barcode of 3 bytes from device handle 0x99 "
                       "(S/N = ) names no listed scanner; it is dropped"),
              1u);
}

// An ISO/IEC 15434 record the plug-in posts right after its scanner's attach, and just
// before its detach, reaches the client once, credited to that scanner: the service raises
// it after the attach and before the detach, though it raises these records on a thread of
// its own.
TEST_F(SessionEvents, AnIsoRecordBetweenItsScannersAttachAndDetachArrives) {
    Listener l = Listen({2, 16});
    constexpr int kScanners = 24;
    auto handle = [](int i) { return std::to_string(0x300 + i); };
    for (int i = 0; i < kScanners; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(Plugin()("attach " + handle(i) + " S-ISO-" + n + " M-ISO GUID-ISO-" + n + " 1"),
                  "ok");
        char data[8];
        std::snprintf(data, sizeof data, "49%02x", i);
        ASSERT_EQ(Plugin()("iso " + handle(i) + " " + data), "ok");
        ASSERT_EQ(Plugin()("detach " + handle(i)), "ok");
    }
    auto isIso = [](const Event& e) { return e.id == DISPID_BINARYDATAEVENT; };
    EXPECT_TRUE(l.sink->WaitFor(kScanners, isIso));
    ASSERT_TRUE(
        l.sink->WaitFor(2 * kScanners, [](const Event& e) { return e.id == DISPID_PNPEVENT; }));
    EndService();
    std::vector<int> seen(kScanners, 0);
    for (const Event& e : l.sink->Events(DISPID_BINARYDATAEVENT)) {
        ASSERT_EQ(e.bytes.size(), 2u);
        ASSERT_EQ(e.bytes[0], 'I');
        const int i = e.bytes[1];
        ASSERT_LT(i, kScanners);
        ++seen[static_cast<std::size_t>(i)];
        EXPECT_EQ(Element(e.xml, "serialnumber"), "S-ISO-" + std::to_string(i));
    }
    EXPECT_EQ(seen, std::vector<int>(kScanners, 1));
    EXPECT_EQ(LogCount("error|Cannot find the device that ISO/IEC 15434 event received"), 0u);
}

// An ISO/IEC 15434 record whose scanner is not listed is dropped with a line naming its
// length and handle; the next one of a listed scanner still goes out.
TEST_F(SessionEvents, AnIsoRecordOfAScannerThatIsNotListedIsLogged) {
    Listener l = Listen({2});
    ASSERT_EQ(Plugin()("iso 0x99 414243"), "ok");
    ASSERT_EQ(Plugin()("iso 0x11 44"), "ok");
    ASSERT_TRUE(l.sink->WaitFor(1));
    EndService();
    EXPECT_EQ(l.sink->Events(DISPID_BINARYDATAEVENT).size(), 1u);
    EXPECT_EQ(LogCount("error|RaiseISO15434Event : an ISO/IEC 15434 record of 3 bytes from device "
                       "handle 0x99 (S/N = ) names no listed scanner; it is dropped"),
              1u);
}

// At the service's exit each hub thread ends after the event it raises, whatever its
// queue still holds: here the detaches of 240 direct scanners (each pauses the
// plug-and-play thread 10 ms, 2.4 s in all) against the 1 s bound of the exit.
TEST_F(SessionEvents, AtExitTheHubsThreadsEndWithoutDrainingTheirQueues) {
    setenv("PLATFORM_TIME_SCALE", "0.2", 1);
    Listener l = Listen({16});
    unsetenv("PLATFORM_TIME_SCALE");
    constexpr int kScanners = 240;
    auto handle = [](int i) { return std::to_string(0x1000 + i); };
    for (int i = 0; i < kScanners; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(
            Plugin()("attach " + handle(i) + " S-MANY-" + n + " M-MANY GUID-MANY-" + n + " 1"),
            "ok");
    }
    ASSERT_TRUE(l.sink->WaitFor(kScanners));
    for (int i = 0; i < kScanners; ++i) ASSERT_EQ(Plugin()("detach " + handle(i)), "ok");
    const pid_t service = m_pid;
    m_clients.clear();
    m_controls.clear();
    EXPECT_TRUE(WaitProcessEnd(service, std::chrono::seconds(30))) << "the service still runs";
    EndService();
    std::size_t left = 0;
    for (const std::string& line : Log())
        left += line.starts_with("error|StopEventThreads: the thread of event kind ");
    EXPECT_EQ(left, 0u);
}

TEST_F(SessionEvents, VxclientPrintsEachEventOnOneLine) {
    IVellicor* keeper = OpenClient();  // keeps the service running
    ASSERT_NE(keeper, nullptr);
    vxtest::Spawn spawn = vxtest::program(Exe("vxclient"), {"listen", "--count", "2"});
    spawn.pipe_out = spawn.pipe_err = true;
    vxtest::Child listener(spawn);
    ASSERT_TRUE(listener.read_until("listening", kBound));
    ASSERT_EQ(Plugin()("decode 0x11 3 414243 0241424303"), "ok");
    ASSERT_EQ(Plugin("MERAK")("image 0x21 4"), "ok");
    const std::string out = listener.read_all();
    EXPECT_EQ(listener.wait(), 0);
    EXPECT_NE(out.find("BarcodeEvent 1 <?xml version=\"1.0\" encoding=\"UTF-8\"?><outArgs>"
                       "<scannerID>1</scannerID><arg-xml><scandata><modelnumber>MODEL-C"
                       "</modelnumber><serialnumber>S-CORDED</serialnumber><GUID>GUID-CORDED"
                       "</GUID><datatype>3</datatype><datalabel>0x41 0x42 0x43</datalabel>"
                       "<rawdata>0x02 0x41 0x42 0x43 0x03</rawdata></scandata></arg-xml>"
                       "</outArgs>\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ImageEvent 1 4 <?xml"), std::string::npos) << out;
}

TEST_F(SessionEvents, EventsReachOnlyClientsWhoseTypesAdmitTheScanner) {
    Listener merak = Listen({1}, {2});
    Listener ibm = Listen({1}, {6});
    ASSERT_EQ(Plugin()("decode 0x11 3 41 41"), "ok");
    ASSERT_EQ(Plugin("MERAK")("decode 0x21 3 42 42"), "ok");
    ASSERT_TRUE(merak.sink->WaitFor(1));
    ASSERT_TRUE(ibm.sink->WaitFor(1));
    // Each ring keeps the order of its events: a client that had been given the other
    // scanner's barcode would have it before this one.
    ASSERT_EQ(merak.sink->Events().size(), 1u);
    EXPECT_EQ(Element(merak.sink->Events()[0].xml, "serialnumber"), "S-MERAK");
    ASSERT_EQ(ibm.sink->Events().size(), 1u);
    EXPECT_EQ(Element(ibm.sink->Events()[0].xml, "serialnumber"), "S-CORDED");
}

TEST_F(SessionEvents, UnregisteredGroupsAreNoLongerDelivered) {
    Listener l = Listen({1});
    Listener witness = Listen({1});
    ASSERT_EQ(Plugin()("decode 0x11 3 31 31"), "ok");
    ASSERT_TRUE(l.sink->WaitFor(1));
    EXPECT_EQ(Exec(l.client, 1002,
                   "<inArgs><cmdArgs><arg-int>1</arg-int><arg-int>1</arg-int>"
                   "</cmdArgs></inArgs>")
                  .status,
              0);
    ASSERT_EQ(Plugin()("decode 0x11 3 32 32"), "ok");
    ASSERT_TRUE(witness.sink->WaitFor(2));
    EXPECT_EQ(Register(l.client, {1}).status, 0);
    ASSERT_EQ(Plugin()("decode 0x11 3 33 33"), "ok");
    ASSERT_TRUE(l.sink->WaitFor(2));
    std::vector<std::string> labels;
    for (const Event& e : l.sink->Events()) labels.push_back(Element(e.xml, "datalabel"));
    EXPECT_EQ(labels, (std::vector<std::string>{"0x31", "0x33"}));
}

TEST_F(SessionEvents, NotificationsAreMappedAndConfigurationBarcodesBecomeOne) {
    Listener l = Listen({1, 32});
    ASSERT_EQ(Plugin()("notify 0x11 0x99"), "ok");
    ASSERT_EQ(Plugin()("notify 0x11 0"), "ok");  // not passed on
    ASSERT_EQ(Plugin()("notify 0x11 3"), "ok");
    ASSERT_TRUE(
        l.sink->WaitFor(2, [](const Event& e) { return e.id == DISPID_SCANNERNOTIFICATIONEVENT; }));
    std::vector<LONG> types;
    for (const Event& e : l.sink->Events(DISPID_SCANNERNOTIFICATIONEVENT)) {
        types.push_back(e.type);
        EXPECT_EQ(Element(e.xml, "scannerID"), "1");
    }
    EXPECT_EQ(types, (std::vector<LONG>{13, 4}));

    // "QRX:001" of code type 3 is a configuration barcode: a notification, not a barcode.
    ASSERT_EQ(Plugin()("decode 0x11 3 5152583a303031 -"), "ok");
    ASSERT_TRUE(
        l.sink->WaitFor(3, [](const Event& e) { return e.id == DISPID_SCANNERNOTIFICATIONEVENT; }));
    EXPECT_EQ(l.sink->Events(DISPID_SCANNERNOTIFICATIONEVENT).back().type, 1001);
    ASSERT_EQ(Plugin()("decode 0x11 1 5152583a303031 -"), "ok");  // code type 1: a barcode
    ASSERT_TRUE(l.sink->WaitFor(1, [](const Event& e) { return e.id == DISPID_BARCODEEVENT; }));
    EndService();
    EXPECT_EQ(LogCount("error|Unwanted notification received notification type = 0"), 1u);
}

// Each code a scanner reports becomes its own notification type, in the order they came.
TEST_F(SessionEvents, EachNotificationCodeBecomesItsOwnType) {
    Listener l = Listen({32});
    const struct {
        const char* code;
        LONG type;
    } cases[] = {{"1", 5},   {"3", 4},   {"7", 7},     {"8", 9},    {"10", 6},
                 {"15", 8},  {"16", 1},  {"17", 2},    {"18", 3},   {"32", 10},
                 {"33", 11}, {"34", 12}, {"0x99", 13}, {"0x98", 14}};
    std::vector<LONG> expected;
    for (const auto& c : cases) {
        ASSERT_EQ(Plugin()(std::string("notify 0x11 ") + c.code), "ok") << c.code;
        expected.push_back(c.type);
    }
    ASSERT_TRUE(l.sink->WaitFor(
        std::size(cases), [](const Event& e) { return e.id == DISPID_SCANNERNOTIFICATIONEVENT; }));
    std::vector<LONG> types;
    for (const Event& e : l.sink->Events(DISPID_SCANNERNOTIFICATIONEVENT)) types.push_back(e.type);
    EXPECT_EQ(types, expected);
}

TEST_F(SessionEvents, ScannersAttachDetachAndKeepTheirIdsWhenTheyReturn) {
    Listener l = Listen({16});
    auto pnp = [&](std::size_t n) {
        return l.sink->WaitFor(n, [](const Event& e) { return e.id == DISPID_PNPEVENT; });
    };
    ASSERT_EQ(Plugin()("attach 0x30 S-NEW M-NEW GUID-NEW"), "ok");
    ASSERT_TRUE(pnp(1));
    ASSERT_EQ(Plugin()("detach 0x30"), "ok");
    ASSERT_TRUE(pnp(2));
    ASSERT_EQ(Plugin()("attach 0x30 S-NEW M-NEW GUID-NEW"), "ok");
    ASSERT_TRUE(pnp(3));
    // A cordless scanner joins the cradle, leaves and comes back.
    ASSERT_EQ(Plugin()("attach-child 0x12 S-CORDLESS-3 CL-1"), "ok");
    ASSERT_TRUE(pnp(4));
    ASSERT_EQ(Plugin()("detach-child 0x12 S-CORDLESS-3 CL-1"), "ok");
    ASSERT_TRUE(pnp(5));
    ASSERT_EQ(Plugin()("attach-child 0x12 S-CORDLESS-3 CL-1"), "ok");
    ASSERT_TRUE(pnp(6));

    const std::vector<Event> events = l.sink->Events(DISPID_PNPEVENT);
    const struct {
        LONG type;
        const char* status;
        const char* id;
    } expected[] = {{0, "1", "7"}, {1, "0", "7"}, {0, "1", "7"},
                    {0, "1", "8"}, {1, "0", "8"}, {0, "1", "8"}};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(events[i].type, expected[i].type) << i;
        EXPECT_EQ(Element(events[i].xml, "status"), expected[i].status) << i;
        EXPECT_NE(events[i].xml.find(std::string("<scannerID>") + expected[i].id),
                  std::string::npos)
            << events[i].xml;
    }
    // The cordless scanner's document names the cradle (already present) around it.
    const std::string& child = events[3].xml;
    EXPECT_LT(child.find("<serialnumber>S-CRADLE"), child.find("<serialnumber>S-CORDLESS-3"));
    EXPECT_EQ(
        GetScanners(l.client).ids,
        (std::vector<LONG>{kCorded, kCradle, kCordless1, kCordless2, 8, kNoManagement, kMerak, 7}));
}

// A scanner that leaves while the plug-in answers its command: the plug-in filled the
// reply, but the scanner's record is gone by the time it would be written.
TEST_F(SessionEvents, ACommandWhoseScannerLeavesMidCommandFails) {
    Listener l = Listen({16});
    const struct {
        const char* plugin;
        const char* handle;
        int scanner;
        LONG opcode;
        const char* args;
    } cases[] = {
        {"USBIBMHID", "0x11", kCorded, 5001, "<arg-xml><attrib_list>1,533</attrib_list></arg-xml>"},
        {"MERAK", "0x21", kMerak, 5000, ""},
    };
    std::size_t departures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plugin);
        ASSERT_EQ(Plugin(c.plugin)("hold " + std::to_string(c.opcode)), "ok");
        Result answer;
        std::thread command([&] { answer = Exec(l.client, c.opcode, Request(c.scanner, c.args)); });
        const bool held = Plugin(c.plugin)("wait-held") == "ok";
        if (held) {
            EXPECT_EQ(Plugin(c.plugin)(std::string("detach ") + c.handle), "ok");
            EXPECT_TRUE(WaitForKind(l, DISPID_PNPEVENT, ++departures));
        }
        EXPECT_EQ(Plugin(c.plugin)("release"), "ok");
        command.join();
        ASSERT_TRUE(held);
        EXPECT_EQ(answer.status, 112);
        EXPECT_EQ(answer.hr, S_FALSE);
        EXPECT_EQ(answer.xml, "");
    }
}

// The scanner list refreshes the cradles' cascades first: what a refresh posts is in
// the list it answers, and a listener is told of it as well.
TEST_F(SessionEvents, TheScannerListShowsWhatItsRefreshFound) {
    Listener l = Listen({16});
    const struct {
        const char* change;
        const char* serial;
        bool listed;
    } cases[] = {
        {"attach-child 0x12 S-CORDLESS-7 CL-1", "S-CORDLESS-7", true},
        {"detach-child 0x12 S-CORDLESS-1 CL-1", "S-CORDLESS-1", false},
        {"attach-child 0x12 S-CORDLESS-1 CL-1", "S-CORDLESS-1", true},
    };
    std::size_t changes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        ASSERT_EQ(Plugin()(std::string("on-refresh ") + c.change), "ok");
        const Scanners list = GetScanners(l.client);
        EXPECT_EQ(list.status, 0);
        EXPECT_EQ(list.xml.find(std::string("<serialnumber>") + c.serial) != std::string::npos,
                  c.listed)
            << list.xml;
        EXPECT_EQ(static_cast<std::size_t>(list.count), c.listed ? 7u : 6u);
        ASSERT_TRUE(WaitForKind(l, DISPID_PNPEVENT, ++changes));
    }
    // Each list waited only until what its refresh posted was in, never to its bound.
    EndService();
    for (const std::string& line : Log())
        EXPECT_FALSE(line.starts_with("error|The device changes posted before marker")) << line;
}

// The scanner list's refresh of a cradle's cascade is an exchange with the scanner: the
// window takes a barcode meanwhile, and the barcode reaches its client before the list
// is answered.
TEST_F(SessionEvents, ABarcodeIsDeliveredWhileTheScannerListRefreshesACascade) {
    Listener l = Listen({1});
    ASSERT_EQ(Plugin()("hold 5007"), "ok");
    Scanners list;
    std::thread reader([&] { list = GetScanners(l.client); });
    const bool held = Plugin()("wait-held") == "ok";
    EXPECT_TRUE(held);
    EXPECT_EQ(Plugin()("decode 0x11 3 41 41"), "ok");
    EXPECT_TRUE(l.sink->WaitFor(1));
    EXPECT_EQ(Plugin()("release"), "ok");
    reader.join();
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.count, 6);
}

// Commands that send to several scanners note them under the device list's lock and send
// after it: the window takes a barcode while a scanner's answer is awaited.
TEST_F(SessionEvents, CommandsToSeveralScannersSendWithTheDeviceListFree) {
    const struct {
        const char* what;
        LONG opcode;
        std::string in;
        const char* held;  // the opcode each scanner is sent
    } cases[] = {
        {"reboot of every scanner", 1003, "<inArgs></inArgs>", "2019"},
        {"silent host-mode switch", 6200,
         Request(kCradle,
                 "<arg-string>XUA-45001-8</arg-string><arg-bool>TRUE</arg-bool><arg-bool>FALSE"
                 "</arg-bool>"),
         "5004"},
    };
    Listener l = Listen({1});
    std::size_t barcodes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Plugin()(std::string("hold ") + c.held), "ok");
        Result result;
        std::thread command([&] { result = Exec(l.client, c.opcode, c.in); });
        const bool held = Plugin()("wait-held") == "ok";
        EXPECT_TRUE(held);
        EXPECT_EQ(Plugin()("decode 0x11 3 41 -"), "ok");
        EXPECT_TRUE(l.sink->WaitFor(++barcodes));
        EXPECT_EQ(Plugin()("release"), "ok");
        command.join();
        EXPECT_EQ(result.status, 0);
    }
}

// The last client's close releases the triggers of the scanners that have them, an
// exchange with each: the window takes its next messages meanwhile, a decode among them.
TEST_F(SessionEvents, TheWindowGoesOnWhileTheLastClosesTriggerReleaseWaits) {
    IVellicor* client = OpenClient();
    ASSERT_EQ(Plugin("MERAK")("hold 2012"), "ok");
    LONG status = -1;
    std::thread closing([&] { client->Close(0, &status); });
    const bool held = Plugin("MERAK")("wait-held") == "ok";
    EXPECT_TRUE(held);
    EXPECT_EQ(Plugin()("decode 0x11 3 41 41"), "ok");
    EXPECT_EQ(Plugin()("stall-window 0"), "ok");
    EXPECT_EQ(Plugin()("wait-stalled 1"), "ok");  // the window got past the decode
    EXPECT_EQ(Plugin("MERAK")("release"), "ok");
    closing.join();
    EXPECT_EQ(status, 0);
}

TEST_F(SessionEvents, ADirectScannerIsListedWhateverItsTopologyFlagSays) {
    Listener l = Listen({16});
    ASSERT_EQ(Plugin()("attach 0x33 S-TOPO M-TOPO GUID-TOPO 1 1"), "ok");
    ASSERT_TRUE(WaitForKind(l, DISPID_PNPEVENT, 1));
    const Event arrival = l.sink->Events(DISPID_PNPEVENT)[0];
    EXPECT_EQ(arrival.type, 0);
    EXPECT_EQ(Element(arrival.xml, "serialnumber"), "S-TOPO");
    EXPECT_EQ(GetScanners(l.client).ids.size(), 7u);
}

TEST_F(SessionEvents, ACascadeBlockIsTakenByItsArrayWhateverItsFlagSays) {
    Listener l = Listen({16});
    ASSERT_EQ(Plugin()("attach-child 0x12 S-CORDLESS-5 CL-1 0"), "ok");
    ASSERT_TRUE(WaitForKind(l, DISPID_PNPEVENT, 1));
    ASSERT_EQ(Plugin()("detach-child 0x12 S-CORDLESS-5 CL-1 0"), "ok");
    ASSERT_TRUE(WaitForKind(l, DISPID_PNPEVENT, 2));
    const std::vector<Event> events = l.sink->Events(DISPID_PNPEVENT);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(events[i].type, i) << i;
        EXPECT_NE(events[i].xml.find("<serialnumber>S-CORDLESS-5"), std::string::npos)
            << events[i].xml;
    }
    // Both blocks were freed with their arrays.
    EndService();
    std::ifstream report(plat::machine_root() / "session_plugin_USBIBMHID.blocks");
    std::size_t atInit = 0, atExit = 1;
    ASSERT_TRUE(report >> atInit >> atExit);
    EXPECT_EQ(atExit, atInit);
}

TEST_F(SessionEvents, ClientsOfIbmHandHeldScannersAlsoGetThoseInOposMode) {
    Listener pnp = Listen({16});
    Listener ibm = Listen({1}, {6});
    Listener opos = Listen({1}, {13});
    ASSERT_EQ(Plugin()("attach 0x34 S-OPOS M-OPOS GUID-OPOS 1 0 13"), "ok");
    ASSERT_TRUE(WaitForKind(pnp, DISPID_PNPEVENT, 1));
    // The hand-held scanner's barcode first: a client of OPOS scanners that were given
    // it would have it before the other.
    ASSERT_EQ(Plugin()("decode 0x11 3 49"), "ok");
    ASSERT_EQ(Plugin()("decode 0x34 3 4F"), "ok");
    ASSERT_TRUE(ibm.sink->WaitFor(2));
    ASSERT_TRUE(opos.sink->WaitFor(1));
    const std::vector<Event> both = ibm.sink->Events();
    EXPECT_EQ(Element(both[0].xml, "serialnumber"), "S-CORDED");
    EXPECT_EQ(Element(both[1].xml, "serialnumber"), "S-OPOS");
    EXPECT_EQ(Element(opos.sink->Events()[0].xml, "serialnumber"), "S-OPOS");
    // Its commands go to the hand-held scanners' plug-in.
    const std::vector<LONG> ids = GetScanners(pnp.client).ids;
    ASSERT_EQ(ids.size(), 7u);
    Plugin().Calls();
    EXPECT_EQ(Exec(pnp.client, 2011, Request(ids[6])).status, 0);
    const std::vector<std::string> calls = Plugin().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("2011 52 1 S-OPOS", 0), 0u) << calls[0];
}

// With a plug-in of its own for scanners in OPOS mode beside the others.
class SessionEventsWithOpos : public SessionEvents {
protected:
    std::vector<std::string> Plugins() const override {
        std::vector<std::string> plugins = SessionEvents::Plugins();
        plugins.push_back(OPOS_PLUGIN);
        return plugins;
    }
};

TEST_F(SessionEventsWithOpos, CommandsOfAnOposScannerGoToThePlugInOfThatName) {
    Listener pnp = Listen({16});
    ASSERT_EQ(Plugin()("attach 0x34 S-OPOS M-OPOS GUID-OPOS 1 0 13"), "ok");
    ASSERT_TRUE(WaitForKind(pnp, DISPID_PNPEVENT, 1));
    const std::vector<LONG> ids = GetScanners(pnp.client).ids;
    ASSERT_EQ(ids.size(), 7u);
    Plugin().Calls();
    Plugin("USBOPOS").Calls();
    EXPECT_EQ(Exec(pnp.client, 2011, Request(ids[6])).status, 0);
    const std::vector<std::string> calls = Plugin("USBOPOS").Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("2011 52 1 S-OPOS", 0), 0u) << calls[0];
    EXPECT_TRUE(Plugin().Calls().empty());
}

TEST_F(SessionEvents, ADuplicateRetiresTheListedScannerFirst) {
    Listener l = Listen({16});
    // The corded scanner comes again on another handle, with its GUID.
    ASSERT_EQ(Plugin()("attach 0x35 S-CORDED MODEL-C GUID-CORDED 1"), "ok");
    ASSERT_TRUE(WaitForKind(l, DISPID_PNPEVENT, 2));
    // A cordless scanner of the cradle comes directly, with its serial number and model.
    Plugin().Calls();
    ASSERT_EQ(Plugin()("attach 0x36 S-CORDLESS-1 CL-1 GUID-CL1 1"), "ok");
    ASSERT_TRUE(WaitForKind(l, DISPID_PNPEVENT, 4));
    const std::vector<Event> events = l.sink->Events(DISPID_PNPEVENT);
    const struct {
        LONG type;
        int id;
        const char* serial;
    } expected[] = {{1, kCorded, "S-CORDED"},
                    {0, kCorded, "S-CORDED"},
                    {1, kCordless1, "S-CORDLESS-1"},
                    {0, kCordless1, "S-CORDLESS-1"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].type, expected[i].type) << i;
        EXPECT_NE(events[i].xml.find("<scannerID>" + std::to_string(expected[i].id)),
                  std::string::npos)
            << events[i].xml;
        EXPECT_NE(events[i].xml.find(std::string("<serialnumber>") + expected[i].serial),
                  std::string::npos)
            << events[i].xml;
    }
    // The cradle's plug-in marks the cordless scanner absent in its own tree.
    const std::vector<std::string> calls = Plugin().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("9000 18 ", 0), 0u) << calls[0];
    EXPECT_TRUE(calls[0].ends_with(" detach=S-CORDLESS-1")) << calls[0];
    EXPECT_EQ(GetScanners(l.client).ids,
              (std::vector<LONG>{kCradle, kCordless2, kNoManagement, kMerak, kCorded, kCordless1}));
}

TEST_F(SessionEvents, AVideoModeReportMovesTheClientsThatDidNotChooseTheirSource) {
    Listener watcher = Listen({16, 32});
    Listener follower = Listen({4});
    Listener pinned = Listen({4});
    ASSERT_EQ(Plugin("MERAK")("attach 0x22 S-MERAK-2 MK-1 GUID-MERAK-2 1"), "ok");
    ASSERT_TRUE(WaitForKind(watcher, DISPID_PNPEVENT, 1));
    EXPECT_EQ(Exec(pinned.client, 4000, Request(kMerak)).status, 0);
    // Round n: a video-mode report of the new scanner, then a frame of each scanner, of
    // which each client gets the one of its source.
    auto round = [&](std::size_t n, const std::string& first, const std::string& second) {
        ASSERT_EQ(Plugin("MERAK")("notify 0x22 18"), "ok");
        ASSERT_TRUE(WaitForKind(watcher, DISPID_SCANNERNOTIFICATIONEVENT, n));
        EXPECT_EQ(watcher.sink->Events(DISPID_SCANNERNOTIFICATIONEVENT)[n - 1].type, 3);
        ASSERT_EQ(Plugin("MERAK")("video " + first), "ok");
        ASSERT_EQ(Plugin("MERAK")("video " + second), "ok");
        ASSERT_TRUE(WaitForKind(follower, DISPID_VIDEOEVENT, n));
        ASSERT_TRUE(WaitForKind(pinned, DISPID_VIDEOEVENT, n));
    };
    // The first report moves the client that chose nothing; the one that chose keeps
    // its scanner.
    ASSERT_NO_FATAL_FAILURE(round(1, "0x22 8", "0x21 9"));
    EXPECT_EQ(follower.sink->Events(DISPID_VIDEOEVENT)[0].size, 8);
    EXPECT_EQ(pinned.sink->Events(DISPID_VIDEOEVENT)[0].size, 9);
    // The second one moves it too.
    ASSERT_NO_FATAL_FAILURE(round(2, "0x21 10", "0x22 11"));
    EXPECT_EQ(follower.sink->Events(DISPID_VIDEOEVENT)[1].size, 11);
    EXPECT_EQ(pinned.sink->Events(DISPID_VIDEOEVENT)[1].size, 11);
}

// A client of images and of video that chose its source: the report's pass over the image
// clients ends its choice, and the pass over the video clients then moves it.
TEST_F(SessionEvents, AVideoModeReportMovesAClientOfImagesAndVideoThatChoseItsSource) {
    Listener watcher = Listen({16, 32});
    Listener both = Listen({2, 4});
    ASSERT_EQ(Plugin("MERAK")("attach 0x22 S-MERAK-2 MK-1 GUID-MERAK-2 1"), "ok");
    ASSERT_TRUE(WaitForKind(watcher, DISPID_PNPEVENT, 1));
    EXPECT_EQ(Exec(both.client, 4000, Request(kMerak)).status, 0);
    ASSERT_EQ(Plugin("MERAK")("notify 0x22 18"), "ok");
    ASSERT_TRUE(WaitForKind(watcher, DISPID_SCANNERNOTIFICATIONEVENT, 1));
    // A frame of the scanner it chose, then one of the scanner that reported: it gets the
    // second only.
    ASSERT_EQ(Plugin("MERAK")("video 0x21 9"), "ok");
    ASSERT_EQ(Plugin("MERAK")("video 0x22 8"), "ok");
    ASSERT_TRUE(WaitForKind(both, DISPID_VIDEOEVENT, 1));
    EXPECT_EQ(both.sink->Events(DISPID_VIDEOEVENT)[0].size, 8);
}

TEST_F(SessionEvents, ImagesAndTransferStatusReachImageClients) {
    Listener l = Listen({2});
    ASSERT_EQ(Plugin("MERAK")("image 0x21 16"), "ok");
    ASSERT_TRUE(l.sink->WaitFor(1));
    ASSERT_EQ(Plugin("MERAK")("xfer 0x21 100"), "ok");
    ASSERT_TRUE(l.sink->WaitFor(2));
    const std::vector<Event> events = l.sink->Events(DISPID_IMAGEEVENT);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, 1);
    EXPECT_EQ(events[0].size, 16);
    EXPECT_EQ(events[0].lbound, 0);  // the client indexes the bytes from 0
    std::vector<uint8_t> bytes(16);
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(events[0].bytes, bytes);
    EXPECT_EQ(Element(events[0].xml, "scannerID"), "6");
    EXPECT_EQ(events[1].type, 2);
    EXPECT_EQ(events[1].size, 0);
    // The two counts are the record's first two words: its length and its status word.
    EXPECT_EQ(Element(events[1].xml, "maxcount"), "100");
    EXPECT_EQ(Element(events[1].xml, "progress"), "3");
}

TEST_F(SessionEvents, AVideoFrameReachesTheClientThatHoldsTheVideoDevice) {
    Listener holder = Listen({4});
    Listener other = Listen({4});  // newer: fired first, were it chosen
    EXPECT_EQ(Exec(holder.client, 4000, Request(kMerak)).status, 0);
    ASSERT_EQ(Plugin("MERAK")("video 0x21 32"), "ok");
    ASSERT_TRUE(holder.sink->WaitFor(1));
    const std::vector<Event> frames = holder.sink->Events(DISPID_VIDEOEVENT);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, 1);
    EXPECT_EQ(frames[0].size, 32);
    EXPECT_EQ(frames[0].lbound, 0);  // the client indexes the bytes from 0
    EXPECT_EQ(frames[0].bytes.front(), 0xA0);
    EXPECT_EQ(frames[0].bytes.back(), 0xA0 + 31);
    EXPECT_EQ(frames[0].xml, " ");
    EXPECT_TRUE(other.sink->Events().empty());
    // A frame marked with device type 0 is dropped; the next one arrives.
    ASSERT_EQ(Plugin("MERAK")("video 0x21 8 0"), "ok");
    ASSERT_EQ(Plugin("MERAK")("video 0x21 9"), "ok");
    ASSERT_TRUE(holder.sink->WaitFor(2));
    EXPECT_EQ(holder.sink->Events(DISPID_VIDEOEVENT).back().size, 9);
}

// A frame of a cordless scanner goes to the client that holds its cradle's device, when
// the cradle has that scanner; one of a scanner the cradle does not have is dropped.
TEST_F(SessionEvents, AVideoFrameOfACordlessScannerReachesTheClientThatHoldsItsCradle) {
    Listener holder = Listen({4, 16});
    ASSERT_EQ(Plugin("MERAK")("attach 0x22 S-MCRADLE MCR-1 GUID-MCRADLE 2"), "ok");
    ASSERT_EQ(Plugin("MERAK")("attach-child 0x22 S-MCORDLESS MCL-1"), "ok");
    ASSERT_TRUE(WaitForKind(holder, DISPID_PNPEVENT, 2));
    const std::string cradle = Element(holder.sink->Events(DISPID_PNPEVENT)[0].xml, "scannerID");
    ASSERT_FALSE(cradle.empty());
    EXPECT_EQ(Exec(holder.client, 4000, Request(std::stoi(cradle))).status, 0);
    ASSERT_EQ(Plugin("MERAK")("video 0x22 12 3 S-MCORDLESS MCL-1"), "ok");
    ASSERT_EQ(Plugin("MERAK")("video 0x22 5 3 S-ELSEWHERE MCL-1"), "ok");
    ASSERT_EQ(Plugin("MERAK")("video 0x22 7 2"), "ok");
    ASSERT_TRUE(WaitForKind(holder, DISPID_VIDEOEVENT, 2));
    std::vector<LONG> sizes;
    for (const Event& e : holder.sink->Events(DISPID_VIDEOEVENT)) sizes.push_back(e.size);
    EXPECT_EQ(sizes, (std::vector<LONG>{12, 7}));
}

TEST_F(SessionEvents, ACommandResponseReachesClientsOfOtherEvents) {
    Listener l = Listen({32});
    ASSERT_EQ(Plugin()("rsm 0x11 534 7"), "ok");
    ASSERT_TRUE(l.sink->WaitFor(1));
    const std::vector<Event> events = l.sink->Events(DISPID_COMMANDRESPONSEEVENT);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 0);
    EXPECT_NE(events[0].xml.find("534"), std::string::npos) << events[0].xml;
    EXPECT_EQ(Element(events[0].xml, "opcode"), "5001");
}

TEST_F(SessionEvents, ABlockedSinkFillsOnlyItsOwnRingAndKeepsTheOrder) {
    // The held call must not reach the service's sink-call bound, however slowly the
    // steps below run: its waits pass six times slower, which makes the bound a minute.
    setenv("PLATFORM_TIME_SCALE", "6", 1);
    Listener blocked = Listen({1});
    Listener free = Listen({1});
    unsetenv("PLATFORM_TIME_SCALE");
    blocked.sink->Hold();
    ASSERT_EQ(Plugin()("decode 0x11 3 46 46"), "ok");  // taken out of the ring, held
    ASSERT_TRUE(blocked.sink->WaitEntered(1));
    // 4,999 fill the ring but one place; the last finds fewer than two and is dropped.
    ASSERT_EQ(Plugin()("burst 0x11 5000"), "ok");
    // The other client is not held up.
    ASSERT_TRUE(free.sink->WaitFor(5001));
    blocked.sink->Unhold();
    ASSERT_TRUE(blocked.sink->WaitFor(5000));
    const std::vector<Event> events = blocked.sink->Events();
    ASSERT_EQ(events.size(), 5000u);
    EXPECT_EQ(Element(events[0].xml, "datalabel"), "0x46");
    for (std::size_t i = 1; i < events.size(); ++i) {
        char label[32];
        std::snprintf(label, sizeof label, "B%06zu", i - 1);
        std::string hex;
        for (const char* c = label; *c != '\0'; ++c) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "%s0x%02X", hex.empty() ? "" : " ",
                          static_cast<unsigned char>(*c));
            hex += byte;
        }
        ASSERT_EQ(Element(events[i].xml, "datalabel"), hex) << i;
    }
    EndService();
    std::size_t dropped = 0;
    for (const std::string& line : Log())
        dropped +=
            line.starts_with("error|0x") && line.ends_with(" Clients circular buffer has no space");
    EXPECT_EQ(dropped, 1u);
}

// Every client of a burst gets each barcode once, in order, with the same document,
// whatever another client's sink does with the text it was handed (its [in, out] text
// comes back into the service in place of the one it was given).
TEST_F(SessionEvents, EachClientGetsEveryBarcodeInOrderWithTheSameDocument) {
    constexpr std::size_t kBurst = 2000;
    Listener rewriter = Listen({1});
    Listener first = Listen({1});
    Listener second = Listen({1});
    rewriter.sink->RewriteText(true);
    ASSERT_EQ(Plugin()("burst 0x11 " + std::to_string(kBurst)), "ok");
    for (Listener* l : {&rewriter, &first, &second}) ASSERT_TRUE(l->sink->WaitFor(kBurst));
    const std::vector<Event> reference = first.sink->Events(DISPID_BARCODEEVENT);
    ASSERT_EQ(reference.size(), kBurst);
    for (std::size_t i = 0; i < kBurst; ++i) {
        char label[32];
        std::snprintf(label, sizeof label, "B%06zu", i);
        std::string hex;
        for (const char* c = label; *c != '\0'; ++c) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "%s0x%02X", hex.empty() ? "" : " ",
                          static_cast<unsigned char>(*c));
            hex += byte;
        }
        ASSERT_EQ(Element(reference[i].xml, "datalabel"), hex) << i;
    }
    for (Listener* l : {&rewriter, &second}) {
        const std::vector<Event> events = l->sink->Events(DISPID_BARCODEEVENT);
        ASSERT_EQ(events.size(), kBurst);
        for (std::size_t i = 0; i < kBurst; ++i) ASSERT_EQ(events[i].xml, reference[i].xml) << i;
    }
    // The service lives on and each client still gets the next one as it came.
    ASSERT_EQ(Plugin()("decode 0x11 3 414243"), "ok");
    for (Listener* l : {&rewriter, &first, &second}) {
        ASSERT_TRUE(l->sink->WaitFor(kBurst + 1));
        EXPECT_EQ(Element(l->sink->Events(DISPID_BARCODEEVENT).back().xml, "datalabel"),
                  "0x41 0x42 0x43");
    }
}

// The filter's line names the chosen clients as the lines of their rings do: each one's
// address in lower-case hex, a blank after each.
TEST_F(SessionEvents, TheFilterLineNamesTheClientsItChose) {
    Listener a = Listen({1});
    Listener b = Listen({1});
    ASSERT_EQ(Plugin()("decode 0x11 3 414243"), "ok");
    ASSERT_TRUE(a.sink->WaitFor(1));
    ASSERT_TRUE(b.sink->WaitFor(1));
    EndService();
    std::string filtered;
    std::string pushed;
    const std::string filter = "info|FilterClientsByTypeEx Type = ";
    const std::string push = "error|Add BARCODE event to 0x";
    for (const std::string& line : Log()) {
        if (line.starts_with(filter) && line.find("Total = 2, ") != std::string::npos)
            filtered = line.substr(line.find("Clients = ") + 10);
        if (line.starts_with(push))
            pushed += line.substr(push.size(), line.find(' ', push.size()) - push.size()) + " ";
    }
    EXPECT_FALSE(filtered.empty());
    EXPECT_EQ(filtered, pushed + " ");  // the line's own blank after the list
    EXPECT_EQ(filtered.find_first_not_of("0123456789abcdef "), std::string::npos) << filtered;
}

TEST_F(SessionEvents, ASinkThatDoesNotReturnHoldsUpOnlyItsOwnClient) {
    Listener other = Listen({1, 2});
    Listener hung = Listen({2});  // newer: fired first
    hung.sink->Hold();
    ASSERT_EQ(Plugin("MERAK")("image 0x21 4"), "ok");
    ASSERT_TRUE(hung.sink->WaitEntered(1));
    // While the hung sink's call waits, the other client gets the images and barcodes: the
    // hub's image thread only fills the clients' rings.
    ASSERT_EQ(Plugin("MERAK")("image 0x21 5"), "ok");
    ASSERT_EQ(Plugin()("decode 0x11 3 41 41"), "ok");
    ASSERT_TRUE(other.sink->WaitFor(1, [](const Event& e) { return e.id == DISPID_BARCODEEVENT; }));
    EXPECT_TRUE(other.sink->WaitFor(2, [](const Event& e) { return e.id == DISPID_IMAGEEVENT; }));
    EXPECT_EQ(hung.sink->Entered(), 1);
    hung.sink->Unhold();
    // The hung client gets its second image once its sink returns.
    EXPECT_TRUE(hung.sink->WaitFor(2, [](const Event& e) { return e.id == DISPID_IMAGEEVENT; }));
}

TEST_F(SessionEvents, ASinkCallIsBoundedAndAHungClientLosesItsEvents) {
    // The service's waits, its sink calls' bound among them, pass ten times faster (a
    // healthy client's call under a loaded sanitizer build still fits in the 1 s bound).
    setenv("PLATFORM_TIME_SCALE", "0.1", 1);
    Listener other = Listen({2});
    Listener hung = Listen({2});
    unsetenv("PLATFORM_TIME_SCALE");
    hung.sink->Hold();
    ASSERT_EQ(Plugin("MERAK")("image 0x21 4"), "ok");
    ASSERT_TRUE(hung.sink->WaitEntered(1));
    // The other client gets the images while the hung sink's call waits.
    ASSERT_TRUE(other.sink->WaitFor(1));
    ASSERT_EQ(Plugin("MERAK")("image 0x21 5"), "ok");
    ASSERT_TRUE(other.sink->WaitFor(2));
    // The call to the hung sink times out and the client is given up; the image already in
    // its ring is still fired to it, after the failed call.
    ASSERT_TRUE(hung.sink->WaitEntered(2));
    // Given up: it is not sent the next one.
    ASSERT_EQ(Plugin("MERAK")("image 0x21 6"), "ok");
    ASSERT_TRUE(other.sink->WaitFor(3));
    EXPECT_EQ(hung.sink->Entered(), 2);
    hung.sink->Unhold();
}

TEST_F(SessionEvents, AReleasedClientWhoseSinkHangsNeverKeepsTheService) {
    // The service's sink-call bound passes five times faster: 2 s.
    setenv("PLATFORM_TIME_SCALE", "0.2", 1);
    Listener hung = Listen({1});
    unsetenv("PLATFORM_TIME_SCALE");
    hung.sink->Hold();
    ASSERT_EQ(Plugin()("decode 0x11 3 41 41"), "ok");
    ASSERT_TRUE(hung.sink->WaitEntered(1));
    // Twelve more barcodes queue in the client's ring behind the held one.
    ASSERT_EQ(Plugin()("burst 0x11 12"), "ok");
    // Every client goes while the sink still hangs: the service ends without waiting
    // for the ring to be fired.
    const pid_t service = m_pid;
    m_clients.clear();
    m_controls.clear();
    const bool ended = WaitProcessEnd(service, std::chrono::seconds(30));
    hung.sink->Unhold();
    EXPECT_TRUE(ended) << "the service still runs";
    EndService();
    // The object went after the held fire, not left to a thread firing the ring.
    for (const std::string& line : Log())
        EXPECT_EQ(line.find("has not ended; the object is left to it"), std::string::npos) << line;
}

// A client object that goes while its sink is inside a call is fired nothing more: the
// barcodes its ring still holds go with it, and the call in hand is the last it gets.
TEST_F(SessionEvents, AReleasedClientIsFiredNoneOfWhatItsRingStillHolds) {
    Listener witness = Listen({1});
    Listener leaving = Listen({1});
    leaving.sink->Hold();
    ASSERT_EQ(Plugin()("decode 0x11 3 41 41"), "ok");
    ASSERT_TRUE(leaving.sink->WaitEntered(1));
    constexpr std::size_t kQueued = 12;
    ASSERT_EQ(Plugin()("burst 0x11 " + std::to_string(kQueued)), "ok");
    // Each barcode is pushed to every client's ring before the next is taken: once the
    // witness has them all, the leaving client's ring holds them behind the held one.
    ASSERT_TRUE(witness.sink->WaitFor(1 + kQueued,
                                      [](const Event& e) { return e.id == DISPID_BARCODEEVENT; }));
    DropClient(leaving.client);
    // The held call ends at the service's sink-call bound; the service ends with its
    // clients gone.
    EndService();
    EXPECT_EQ(leaving.sink->Entered(), 1);
    leaving.sink->Unhold();
}

// The service's window thread is watched: a message it took longer than the bound over
// is logged as a warning naming the message and its window, and recorded, which fails the
// case (the record is given back here, once checked).
TEST_F(SessionEvents, AWindowMessageHandledPastTheBoundIsLoggedAndRecorded) {
    const fs::path record = plat::slow_handling_path();
    std::error_code ec;
    const std::uintmax_t before = fs::exists(record) ? fs::file_size(record) : 0;
    OpenClient();
    ASSERT_EQ(Plugin()("stall-window 50"), "ok");  // within the bound
    ASSERT_EQ(Plugin()("stall-window 400"), "ok");
    ASSERT_EQ(Plugin()("wait-stalled 2"), "ok");
    EndService();
    std::vector<std::string> added;
    {
        std::ifstream in(record);
        in.seekg(static_cast<std::streamoff>(before));
        for (std::string line; std::getline(in, line);) added.push_back(line);
    }
    fs::resize_file(record, before, ec);
    ASSERT_EQ(added.size(), 1u) << ::testing::PrintToString(added);
    const std::string expected =
        "Slow handling on the service's window thread: message 0x8100 of window ";
    EXPECT_EQ(added[0].rfind(expected, 0), 0u) << added[0];
    EXPECT_NE(added[0].find("(class VxSessionPluginUSBIBMHID) took "), std::string::npos)
        << added[0];
    EXPECT_EQ(LogCount("warning|" + added[0]), 1u);
}

TEST_F(SessionEvents, EveryBlockThePlugInPostsIsFreed) {
    Listener l = Listen({1, 2, 4, 8, 16, 32});
    ASSERT_EQ(Plugin()("decode 0x11 3 41 41 2"), "ok");  // status not 3: dropped
    ASSERT_EQ(Plugin()("decode 0x11 3 41 41"), "ok");
    ASSERT_EQ(Plugin()("notify 0x11 0"), "ok");     // not passed on
    ASSERT_EQ(Plugin()("notify 0x99 0x98"), "ok");  // no such scanner
    ASSERT_EQ(Plugin()("decode 0x11 3 5152583a303031 -"), "ok");
    ASSERT_EQ(Plugin()("notify 0x11 0x98"), "ok");
    ASSERT_EQ(Plugin()("rsm 0x11 1 2"), "ok");
    ASSERT_EQ(Plugin()("attach 0x31 S-X M-X GUID-X"), "ok");
    ASSERT_EQ(Plugin()("attach-child 0x12 S-CORDLESS-9 CL-1"), "ok");
    ASSERT_EQ(Plugin()("detach-child 0x12 S-CORDLESS-9 CL-1"), "ok");
    ASSERT_EQ(Plugin()("detach 0x31"), "ok");
    ASSERT_EQ(Plugin()("detach 0x12"), "ok");  // a cradle with its cascade
    ASSERT_TRUE(l.sink->WaitFor(1, [](const Event& e) { return e.id == DISPID_BARCODEEVENT; }));
    ASSERT_TRUE(
        l.sink->WaitFor(2, [](const Event& e) { return e.id == DISPID_SCANNERNOTIFICATIONEVENT; }));
    ASSERT_TRUE(
        l.sink->WaitFor(1, [](const Event& e) { return e.id == DISPID_COMMANDRESPONSEEVENT; }));
    ASSERT_TRUE(l.sink->WaitFor(5, [](const Event& e) { return e.id == DISPID_PNPEVENT; }));
    EndService();
    for (const char* plugin : {"USBIBMHID", "MERAK"}) {
        std::ifstream report(plat::machine_root() /
                             (std::string("session_plugin_") + plugin + ".blocks"));
        std::size_t atInit = 0, atExit = 1;
        ASSERT_TRUE(report >> atInit >> atExit) << plugin;
        EXPECT_EQ(atExit, atInit) << plugin;
    }
}

// A firmware update holds its scanner from its session's start until the session ends or
// a status stops it: meanwhile its attributes are not read; after it they are read again.
TEST_F(SessionEvents, AFirmwareUpdateHoldsItsScannerUntilItsSessionEndsOrAStatusStopsIt) {
    Listener l = Listen({8});
    // The status of reading the corded scanner's attributes: ERROR_FW_UPDATE_INPROGRESS while
    // an update holds it.
    auto readStatus = [&] { return Exec(l.client, RSM_ATTR_GETALL, Request(kCorded)).status; };
    // The firmware message of the corded scanner, once its client has it.
    auto post = [&](UINT message, int16_t code, int32_t status) {
        l.sink->Clear();
        ASSERT_EQ(Plugin()("fw 0x11 " + std::to_string(message) + " " + std::to_string(code) + " " +
                           std::to_string(status) + " 100"),
                  "ok");
        ASSERT_TRUE(l.sink->WaitFor(
            1, [code](const Event& e) { return e.id == DISPID_SCANRMDEVENT && e.type == code; }));
    };
    const struct {
        const char* name;
        UINT message;
        int16_t code;
        int32_t status;
        bool ends;
    } cases[] = {
        {"the session's end", WM_FU_END, SCANNER_UF_SESS_END, 0, true},
        {"a status that stops it", WM_FU_PROGRESS, SCANNER_UF_DL_ERROR, ERROR_FW_UPDATE_ABORTED,
         true},
        {"a status that is news only", WM_FU_PROGRESS, SCANNER_UF_DL_ERROR, 0, false},
    };
    EXPECT_EQ(readStatus(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        post(WM_FU_STARTED, SCANNER_UF_SESS_START, 0);
        EXPECT_EQ(readStatus(), ERROR_FW_UPDATE_INPROGRESS);
        post(c.message, c.code, c.status);
        EXPECT_EQ(readStatus(), c.ends ? 0 : ERROR_FW_UPDATE_INPROGRESS);
        if (c.ends) continue;
        post(WM_FU_END, SCANNER_UF_SESS_END, 0);
        EXPECT_EQ(readStatus(), 0);
    }
}

// A pairing barcode reaches each client of the other events with its bitmap's bytes; the
// service keeps no copy of them once the clients have it.
TEST_F(SessionEvents, APairingBarcodeReachesItsClientsAndLeavesNoArrayBehind) {
    Listener l = Listen({32});
    const std::string before = Plugin()("safearrays");
    constexpr std::size_t kBarcodes = 3;
    for (std::size_t i = 0; i < kBarcodes; ++i) ASSERT_EQ(Plugin()("pairing 0x11 16"), "ok");
    ASSERT_TRUE(
        l.sink->WaitFor(kBarcodes, [](const Event& e) { return e.id == DISPID_PARAMETERBARCODE; }));
    std::vector<uint8_t> bitmap(16);
    for (std::size_t i = 0; i < bitmap.size(); ++i) bitmap[i] = static_cast<uint8_t>(i);
    for (const Event& e : l.sink->Events(DISPID_PARAMETERBARCODE)) {
        EXPECT_EQ(e.type, PAIRING_BARCODE_BITMAP);
        EXPECT_EQ(e.bytes, bitmap);
    }
    // The ring's copy of the last one goes once its sink call has returned.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string now = Plugin()("safearrays");
    while (now != before && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
        now = Plugin()("safearrays");
    }
    EXPECT_EQ(now, before);
}

// A pairing barcode longer than its record may hold reaches no client and is logged; the
// next one arrives.
TEST_F(SessionEvents, APairingBarcodeLongerThanItsRecordHoldsIsDroppedAndLogged) {
    Listener l = Listen({32});
    const std::string tooLong = std::to_string(PARAMETER_BARCODE_DATA_SIZE + 1);
    ASSERT_EQ(Plugin()("pairing 0x11 " + tooLong), "ok");
    ASSERT_EQ(Plugin()("pairing 0x11 4"), "ok");
    ASSERT_TRUE(WaitForKind(l, DISPID_PARAMETERBARCODE, 1));
    EndService();
    const std::vector<Event> events = l.sink->Events(DISPID_PARAMETERBARCODE);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].size, 4);
    std::size_t logged = 0;
    for (const std::string& line : Log())
        logged +=
            line.find("data length " + tooLong + " does not fit the record") != std::string::npos;
    EXPECT_EQ(logged, 1u);
}

// Each plug-and-play document says whether its scanner came (status 1, event type 0) or
// went (status 0, event type 1), for a direct scanner and for a cradle alike; a cordless
// scanner's leave names the same cradle path as its join.
TEST_F(SessionEvents, APlugAndPlayDocumentSaysWhetherItsScannerCameOrWent) {
    Listener l = Listen({16});
    const struct {
        const char* name;
        const char* handle;
        const char* devType;
    } roots[] = {{"a direct scanner", "0x41", "1"}, {"a cradle", "0x42", "2"}};
    std::size_t seen = 0;
    for (const auto& r : roots) {
        SCOPED_TRACE(r.name);
        const std::string serial = std::string("S-CAME-") + r.devType;
        ASSERT_EQ(Plugin()(std::string("attach ") + r.handle + " " + serial + " M-CAME GUID-" +
                           serial + " " + r.devType),
                  "ok");
        ASSERT_EQ(Plugin()(std::string("detach ") + r.handle), "ok");
        seen += 2;
        ASSERT_TRUE(WaitForKind(l, DISPID_PNPEVENT, seen));
        const std::vector<Event> events = l.sink->Events(DISPID_PNPEVENT);
        ASSERT_EQ(events.size(), seen);
        for (std::size_t i = 0; i < 2; ++i) {
            const Event& e = events[seen - 2 + i];
            EXPECT_EQ(e.type, static_cast<LONG>(i));
            EXPECT_EQ(Element(e.xml, "status"), i == 0 ? "1" : "0") << e.xml;
            EXPECT_EQ(Element(e.xml, "serialnumber"), serial) << e.xml;
        }
    }
    ASSERT_EQ(Plugin()("attach-child 0x12 S-CORDLESS-7 CL-1"), "ok");
    ASSERT_EQ(Plugin()("detach-child 0x12 S-CORDLESS-7 CL-1"), "ok");
    seen += 2;
    ASSERT_TRUE(WaitForKind(l, DISPID_PNPEVENT, seen));
    const std::vector<Event> events = l.sink->Events(DISPID_PNPEVENT);
    ASSERT_EQ(events.size(), seen);
    const Event& join = events[seen - 2];
    const Event& leave = events[seen - 1];
    EXPECT_EQ(join.type, 0);
    EXPECT_EQ(leave.type, 1);
    std::string left = join.xml;
    const std::string came = "<status>1</status>";
    const std::size_t at = left.find(came);
    ASSERT_NE(at, std::string::npos) << join.xml;
    left.replace(at, came.size(), "<status>0</status>");
    EXPECT_EQ(leave.xml, left);
}

// A video frame a plug-in posts to the window reaches each video client with its bytes and
// its scanner's document.
TEST_F(SessionEvents, AVideoFramePostedToTheWindowReachesTheVideoClients) {
    Listener l = Listen({4});
    ASSERT_EQ(Plugin()("videoimage 0x11 3"), "ok");
    ASSERT_TRUE(WaitForKind(l, DISPID_VIDEOEVENT, 1));
    const Event frame = l.sink->Events(DISPID_VIDEOEVENT)[0];
    EXPECT_EQ(frame.bytes, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2}));
    EXPECT_EQ(Element(frame.xml, "serialnumber"), "S-CORDED") << frame.xml;
}

// The service's log with the thread of each line.
class SessionEventsByThread : public SessionEvents {
protected:
    std::string LogConfig() const override {
        std::string config = SessionEvents::LogConfig();
        const std::string plain = "%l|%v";
        config.replace(config.find(plain), plain.size(), "%t|%l|%v");
        return config;
    }
};

// A client's thread logs each event it takes from its ring, at info level and on that
// thread, in order: received (R), read from the ring (T), done with the ring (C), sending
// (S); after the last it finds the ring empty (E).
TEST_F(SessionEventsByThread, AClientThreadLogsEachEventItTakesInOrder) {
    Listener l = Listen({1});
    constexpr std::size_t kBarcodes = 5;
    for (std::size_t i = 0; i < kBarcodes; ++i)
        ASSERT_EQ(Plugin()("decode 0x11 3 414243 0241424303"), "ok");
    ASSERT_TRUE(l.sink->WaitFor(kBarcodes));
    EndService();
    const std::pair<const char*, char> kinds[] = {
        {"has received an event. Waiting for accessing Circular buffer", 'R'},
        {"has read a event from Circular buffer and take a copy", 'T'},
        {"has completed accessing Circular buffer", 'C'},
        {"is sending bar code event", 'S'},
        {"Circular buffer is empty", 'E'},
    };
    std::map<std::string, std::string> byThread;  // the kinds of each thread's lines
    for (const std::string& line : Log()) {
        if (line.find("ThreadProc_ClientEvent of ") == std::string::npos) continue;
        for (const auto& [text, kind] : kinds) {
            if (line.find(text) == std::string::npos) continue;
            const std::size_t bar = line.find('|');
            EXPECT_EQ(line.substr(bar + 1, 5), "info|") << line;
            byThread[line.substr(0, bar)] += kind;
        }
    }
    std::vector<std::string> sending;
    for (const auto& [thread, kindsOfLines] : byThread) {
        if (kindsOfLines.find('S') != std::string::npos) sending.push_back(kindsOfLines);
    }
    ASSERT_EQ(sending.size(), 1u);
    const std::string& seen = sending[0];
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 'S'), static_cast<std::ptrdiff_t>(kBarcodes))
        << seen;
    EXPECT_TRUE(std::regex_match(seen, std::regex("(RTCSE?)+"))) << seen;
    EXPECT_EQ(seen.back(), 'E') << seen;
}

}  // namespace

namespace {

using namespace sesstest;

// The object's own _IVellicorEvents: names without regard to case, checked and converted
// arguments, and the call fires the event to the object's sinks.
TEST_F(SessionTest, TheObjectsEventInterfaceChecksItsArguments) {
    IVellicor* client = OpenClient();
    auto sink = plat::com::make<EventSink>();
    sink->RecordProbes(true);
    ASSERT_NE(Advise(client, sink.get()), 0u);
    ComPtr<IDispatch> events;
    ASSERT_EQ(client->QueryInterface(DIID_IVellicorEvents, events.put_void()), S_OK);

    const char16_t* names[] = {u"barcodeevent"};
    DISPID id = 0;
    EXPECT_EQ(events->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(names), 1, 0, &id), S_OK);
    EXPECT_EQ(id, DISPID_BARCODEEVENT);
    const char16_t* unknown[] = {u"NoSuchEvent"};
    EXPECT_EQ(events->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(unknown), 1, 0, &id),
              DISP_E_UNKNOWNNAME);

    auto invoke = [&](DISPID member, std::vector<VARIANT> args, UINT* argErr) {
        DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr =
            events->Invoke(member, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, argErr);
        for (VARIANT& v : args) VariantClear(&v);
        return hr;
    };
    auto number = [](VARTYPE vt, LONG value) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        v.lVal = value;
        return v;
    };
    auto text = [](const char* s) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = Bstr(s);
        return v;
    };
    UINT argErr = 99;
    // IOEvent(type, data): the VT_I4 type is converted; the call reaches the sink.
    EXPECT_EQ(invoke(DISPID_IOEVENT, {number(VT_UI1, 9), number(VT_I4, 5)}, &argErr), S_OK);
    ASSERT_TRUE(sink->WaitFor(1));
    EXPECT_EQ(sink->Events()[0].id, DISPID_IOEVENT);
    EXPECT_EQ(sink->Events()[0].type, 5);
    EXPECT_EQ(sink->Events()[0].data, 9);
    EXPECT_EQ(invoke(DISPID_IOEVENT, {number(VT_UI1, 9), text("abc")}, &argErr),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 1u);
    EXPECT_EQ(invoke(DISPID_IOEVENT, {number(VT_UI1, 9)}, &argErr), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(invoke(11, {number(VT_UI1, 9), number(VT_I2, 1)}, &argErr), DISP_E_MEMBERNOTFOUND);

    auto info = ComPtr<IVellicor>(client).as<IProvideClassInfo2>();
    ASSERT_TRUE(info);
    GUID source{};
    EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
    EXPECT_EQ(source, DIID_IVellicorEvents);
}

// Each event of the object's own _IVellicorEvents reaches the sinks with the arguments it
// was given, each in its place.
TEST_F(SessionTest, EveryEventOfTheObjectsInterfaceFiresItsOwnArguments) {
    IVellicor* client = OpenClient();
    auto sink = plat::com::make<EventSink>();
    sink->RecordProbes(true);
    ASSERT_NE(Advise(client, sink.get()), 0u);
    ComPtr<IDispatch> events;
    ASSERT_EQ(client->QueryInterface(DIID_IVellicorEvents, events.put_void()), S_OK);

    const uint8_t bytes[] = {0x11, 0x22, 0x33};
    for (const VellicorEventDesc& desc : kVellicorEvents) {
        SCOPED_TRACE(plat::to_utf8(desc.name));
        const LONG type = 100 + desc.id;
        const LONG format = 20 + desc.id;
        const std::string text = "text of event " + std::to_string(desc.id);
        BSTR textArg = Bstr(text);
        SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, sizeof bytes);
        ASSERT_NE(array, nullptr);
        std::memcpy(array->pvData, bytes, sizeof bytes);
        VARIANT data;
        VariantInit(&data);
        data.vt = VT_ARRAY | VT_UI1;
        data.parray = array;
        // In declaration order; they go last first.
        std::vector<VARIANT> args(desc.argCount);
        for (UINT i = 0; i < desc.argCount; ++i) {
            VARIANT& v = args[desc.argCount - 1 - i];
            VariantInit(&v);
            v.vt = desc.types[i];
            switch (desc.types[i]) {
                case VT_I2:
                    v.iVal = static_cast<SHORT>(i == 0 ? type : format);
                    break;
                case VT_I4:
                    v.lVal = sizeof bytes;
                    break;
                case VT_UI1:
                    v.bVal = 7;
                    break;
                case VT_BYREF | VT_BSTR:
                    v.pbstrVal = &textArg;
                    break;
                case VT_BYREF | VT_VARIANT:
                    v.pvarVal = &data;
                    break;
                default:
                    ADD_FAILURE() << "type " << desc.types[i];
            }
        }
        DISPPARAMS params{args.data(), nullptr, desc.argCount, 0};
        EXPECT_EQ(events->Invoke(desc.id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr,
                                 nullptr),
                  S_OK);
        const bool withText = desc.types[desc.argCount - 1] == (VT_BYREF | VT_BSTR);
        const bool withData = desc.argCount >= 4;
        const bool withFormat = desc.argCount == 5;
        EXPECT_TRUE(sink->WaitForRecent([&](const Event& e) {
            return e.id == desc.id && e.type == type && (!withText || e.xml == text) &&
                   (!withData || (e.size == static_cast<LONG>(sizeof bytes) &&
                                  e.bytes == std::vector<uint8_t>(bytes, bytes + sizeof bytes))) &&
                   (!withFormat || e.format == format) &&
                   (desc.id != DISPID_IOEVENT || e.data == 7);
        }));
        VariantClear(&data);
        SysFreeString(textArg);
    }
}

// The record of a scanner that is not listed logs first that its device was not found, then
// what is dropped: two lines, in that order, each once.
TEST_F(SessionEvents, AnUnlistedIsoRecordLogsItsMissingDeviceBeforeItsDrop) {
    Listener l = Listen({2});
    ASSERT_EQ(Plugin()("iso 0x98 41424344"), "ok");
    ASSERT_EQ(Plugin()("iso 0x11 44"), "ok");
    ASSERT_TRUE(l.sink->WaitFor(1));
    EndService();
    const std::string missing = "error|Cannot find the device that ISO/IEC 15434 event received";
    const std::string dropped =
        "error|RaiseISO15434Event : an ISO/IEC 15434 record of 4 bytes from device handle 0x98 "
        "(S/N = ) names no listed scanner; it is dropped";
    EXPECT_EQ(LogCount(missing), 1u);
    EXPECT_EQ(LogCount(dropped), 1u);
    const std::vector<std::string> lines = Log();
    const auto first = std::find(lines.begin(), lines.end(), missing);
    ASSERT_NE(first, lines.end());
    EXPECT_NE(std::find(first, lines.end(), dropped), lines.end());
}

// A command waiting for the command lock, which a command to a scanner that has not
// answered holds, leaves the device list free: the window takes a barcode meanwhile, and the
// waiting command goes on once the first one has ended.
TEST_F(SessionEvents, ACommandWaitingForTheCommandLockLeavesTheDeviceListFree) {
    Listener l = Listen({1});
    const std::string waiting = "info|ExecCommand_SynAsyn: ***Waiting for m_h_CommandLock";
    // The count of waiting lines once the service's log (written out every second) holds a
    // line that starts with prefix after more than `after` of them; -1 when it does not
    // come within the bound.
    auto waitingOnceLogged = [&](const std::string& prefix, long after) {
        const auto end = std::chrono::steady_clock::now() + kBound;
        for (;;) {
            long count = 0;
            bool found = false;
            for (const std::string& line : Log()) {
                count += line == waiting;
                found = found || (count > after && line.rfind(prefix, 0) == 0);
            }
            if (found) return count;
            if (std::chrono::steady_clock::now() > end) return -1L;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    ASSERT_EQ(Plugin()("hold 5001"), "ok");
    Result first;
    std::thread holding([&] {
        first = Exec(l.client, 5001,
                     Request(kCorded, "<arg-xml><attrib_list>1,533</attrib_list></arg-xml>"));
    });
    const bool held = Plugin()("wait-held") == "ok";
    // Every waiting line before the held command's send is out once that line is.
    const long before = held ? waitingOnceLogged("info|Sending Command to the ScannerID " +
                                                     std::to_string(kCorded) + " through",
                                                 0)
                             : -1;
    std::future<Result> second;
    long queued = -1;
    if (before > 0) {
        second =
            std::async(std::launch::async, [&] { return Exec(l.client, 5000, Request(kMerak)); });
        queued = waitingOnceLogged(waiting, before);
    }
    bool delivered = false, stillWaiting = false;
    if (queued > before) {
        EXPECT_EQ(Plugin()("decode 0x11 3 41 41"), "ok");
        delivered = l.sink->WaitFor(1);
        stillWaiting = second.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    }
    EXPECT_EQ(Plugin()("release"), "ok");
    holding.join();
    const Result after = second.valid() ? second.get() : Result{};
    ASSERT_TRUE(held);
    ASSERT_GT(before, 0) << "the held command's send was not logged";
    ASSERT_GT(queued, before) << "the second command did not wait for the command lock";
    EXPECT_TRUE(delivered) << "the barcode waited for the command lock's wait";
    EXPECT_TRUE(stillWaiting) << "the second command ended before the barcode came";
    EXPECT_EQ(first.status, 0) << first.xml;
    EXPECT_EQ(after.status, 0) << after.xml;
}

// Each kind of event goes through each client's ring: a client whose sink does not return
// on one holds up no other client of that kind, which gets the next one meanwhile; the hung
// client gets it once its sink returns. Video frames come posted to the window and through
// the capture's completion port.
TEST_F(SessionEvents, ASinkThatDoesNotReturnHoldsUpNoOtherClientOfItsKind) {
    const struct {
        const char* name;
        int group;
        const char* post;  // what the plug-in posts, twice
        DISPID id;
        const char* plugin = "USBIBMHID";
        bool captures = false;  // each client takes the MERAK scanner's video
    } cases[] = {
        {"notification", 32, "notify 0x11 3", DISPID_SCANNERNOTIFICATIONEVENT},
        {"parameter barcode", 32, "pairing 0x11 4", DISPID_PARAMETERBARCODE},
        {"command response", 32, "rsm 0x11 534 7", DISPID_COMMANDRESPONSEEVENT},
        {"ISO/IEC 15434 data", 2, "iso 0x11 44", DISPID_BINARYDATAEVENT},
        {"video frame", 4, "videoimage 0x11 3", DISPID_VIDEOEVENT},
        {"video frame of a capture", 4, "video 0x21 8", DISPID_VIDEOEVENT, "MERAK", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener other = Listen({c.group});
        Listener hung = Listen({c.group});  // newer: fired first
        auto ofKind = [&c](const Event& e) { return e.id == c.id; };
        if (c.captures) {
            for (Listener* l : {&other, &hung})
                ASSERT_EQ(Exec(l->client, 4000, Request(kMerak)).status, 0);
        }
        hung.sink->Hold();
        ASSERT_EQ(Plugin(c.plugin)(c.post), "ok");
        const bool entered = hung.sink->WaitEntered(1);
        if (entered) {
            EXPECT_EQ(Plugin(c.plugin)(c.post), "ok");
        }
        const bool served = entered && other.sink->WaitFor(2, ofKind);
        const int calls = hung.sink->Entered();
        hung.sink->Unhold();
        ASSERT_TRUE(entered);
        EXPECT_TRUE(served) << "the other client waited for the hung one";
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(hung.sink->WaitFor(2, ofKind));
    }
}

}  // namespace
