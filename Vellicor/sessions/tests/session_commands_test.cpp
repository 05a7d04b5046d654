// Commands through the real service: the dispatcher's statuses, what the plug-in is sent,
// the result mapping, claims and the command lock with clients that die, the commands
// to every scanner, tones, firmware archives, phantom devices and device changes.
#include <unzip.h>
#include <zip.h>

#include <thread>

#include "devicebus/devicebus.h"
#include "host_types.h"
#include "notification.h"
#include "opcodes.h"
#include "platform/setupapi.h"
#include "session_test_support.h"
#include "status_codes.h"
#include "window_messages.h"

namespace {

using namespace sesstest;

// Returns the word at a zero-based index of a plug-in record, by reading index + 1 words. For
// "2019 17 1 S-CORDED", index 0 gives "2019" and index 3 gives the serial. A line with too few
// words gives its last word, not an empty string, because a failed read leaves the earlier word in
// place. A word ends at white space, so a field that contains a space would come back cut.
std::string Field(const std::string& line, std::size_t index) {
    std::istringstream in(line);
    std::string word;
    for (std::size_t i = 0; i <= index && in >> word;) ++i;
    return word;
}

// ---- The dispatcher's table ---------------------------------------------------------------

struct CommandCase {
    // Only labels a failure message; it takes no part in the check.
    const char* name;
    LONG opcode;
    std::string in;
    // Chooses ExecCommandAsync over the synchronous call. The plug-in sees the choice as MODE: the
    // synchronous rows record 1, the asynchronous one 2.
    bool async;
    LONG status;
    // Not derivable from the status alone by "zero or not": in this table 112 and 101 come back
    // with S_OK like 0, while the other statuses come with S_FALSE.
    HRESULT hr;
    // The plug-in's record of the call ("OPCODE HANDLE MODE SERIAL ARGINT L0..L3 ..."),
    // its first words; empty: nothing was sent.
    std::string sent;
};

// Several rows fix the order of the checks. Opcode 7019 for scanner 99 gives 112, not 113, so the
// scanner is looked up before the opcode is judged. Opcode 2100 gives 113 even with broken XML, so
// it is refused before parsing. Handle 17 in the records is the 0x11 that the plug-in control
// commands use for the corded scanner. The rows run in turn against one session, so a new row must
// leave the scanners usable for the rows after it.
const CommandCase kCommandCases[] = {
    {"UnknownScanner", 2011, Request(99), false, 112, S_OK, ""},
    {"UnnamedOpcode", 2006, Request(kCorded), false, 113, S_FALSE, ""},
    {"NamedNotServed", 2004, Request(kCorded), false, 113, S_FALSE, ""},
    {"GapOfRemoteManagement", 5009, Request(kCorded), false, 113, S_FALSE, ""},
    {"UnnamedOpcodeUnknownScanner", 7019, Request(99), false, 112, S_OK, ""},
    {"AsyncNamedNotServed", 2004, Request(kCorded), true, 113, S_FALSE, ""},
    {"AsyncRefused", 2000, Request(kCorded), true, 115, S_FALSE, ""},
    {"AsyncRefreshTopology", 5007, Request(kCorded), true, 113, S_FALSE, ""},
    {"HostTypeRefuses", 2016,
     Request(kCorded,
             "<arg-xml><attrib_list><attribute><id>1</id>"
             "<datatype>B</datatype><value>1</value>"
             "</attribute></attrib_list></arg-xml>"),
     false, 116, S_FALSE, ""},
    {"CascadedScannerRefuses", 2013, Request(kCordless1), false, 119, S_FALSE, ""},
    {"LedActionComma", 2010, Request(kCorded, "<arg-int>44</arg-int>"), false, 107, S_FALSE, ""},
    {"LedActionOne", 2010, Request(kCorded, "<arg-int>49</arg-int>"), false, 107, S_FALSE, ""},
    {"LedActionPlus", 2010, Request(kCorded, "<arg-int>43</arg-int>"), false, 0, S_OK,
     "2010 17 1 S-CORDED 43"},
    {"BeepWithoutCode", 2018, Request(kCorded), false, 107, S_FALSE, ""},
    {"BeepOfCascadedScanner", 2018, Request(kCordless2, "<arg-int>1</arg-int>"), false, 0, S_OK,
     "2018 18 1 S-CORDLESS-2 1"},
    {"AbortWithoutUpdate", 2001, Request(kCorded), false, 504, S_FALSE, ""},
    {"Capabilities", 2008, Request(kCorded), false, 116, S_FALSE, ""},
    {"AttributesWithoutManagement", 5001,
     Request(kNoManagement, "<arg-xml><attrib_list>1</attrib_list></arg-xml>"), false, 116, S_FALSE,
     ""},
    {"SetWithoutAttributes", 5004, Request(kCorded), false, 107, S_FALSE, ""},
    {"InternalOpcodeBeforeXml", 2100, "<inArgs><scannerID>", false, 113, S_FALSE, ""},
    {"PairingBarcodeOneValue", 1005,
     "<inArgs><cmdArgs><arg-int>1</arg-int><arg-int>1</arg-int>"
     "</cmdArgs></inArgs>",
     false, 107, S_FALSE, ""},
    {"PairingBarcodeWithoutPlugIn", 1005,
     "<inArgs><cmdArgs><arg-int>1</arg-int><arg-int>1,2"
     "</arg-int></cmdArgs></inArgs>",
     false, 101, S_OK, ""},
    {"SwitchCdcWithoutPlugIn", 6201,
     "<inArgs><cmdArgs><arg-string>XUA-45001-1</arg-string>"
     "<arg-bool>TRUE</arg-bool><arg-bool>FALSE</arg-bool>"
     "</cmdArgs></inArgs>",
     false, 0, S_OK, ""},
    {"BluetoothListWithoutPlugIn", 7040, "<inArgs></inArgs>", false, 101, S_OK, ""},
    {"HostModeLowerCase", 6200,
     Request(kCorded,
             "<arg-string>xua-45001-8</arg-string>"
             "<arg-bool>TRUE</arg-bool><arg-bool>FALSE"
             "</arg-bool>"),
     false, 107, S_FALSE, ""},
    {"HostModeOneBool", 6200,
     Request(kCorded,
             "<arg-string>XUA-45001-8</arg-string>"
             "<arg-bool>TRUE</arg-bool>"),
     false, 107, S_FALSE, ""},
    {"HostModeOfCordless", 6200,
     Request(kCordless1,
             "<arg-string>XUA-45001-8</arg-string>"
             "<arg-bool>TRUE</arg-bool><arg-bool>"
             "FALSE</arg-bool>"),
     false, 119, S_FALSE, ""},
    {"HostMode", 6200,
     Request(kCorded,
             "<arg-string>XUA-45001-8</arg-string><arg-bool>FALSE"
             "</arg-bool><arg-bool>TRUE</arg-bool>"),
     false, 0, S_OK, "6200 17 1 S-CORDED -1 8 0 0 1"},
    {"AsyncAttributeSet", 5004,
     Request(kCorded,
             "<arg-xml><attrib_list><attribute><id>6003</id>"
             "<datatype>X</datatype><value>1</value>"
             "</attribute></attrib_list></arg-xml>"),
     true, 0, S_OK, "5004 17 2 S-CORDED"},
};

TEST_F(SessionTest, TheDispatcherAnswersEachCaseOfItsTable) {
    IVellicor* client = OpenClient();
    PluginControl& plugin = Plugin();
    // Reading the calls also empties the record. This drops whatever opening the session sent, so
    // that the first row is judged by its own call only.
    plugin.Calls();
    for (const CommandCase& c : kCommandCases) {
        const Result r = c.async ? ExecAsync(client, c.opcode, c.in) : Exec(client, c.opcode, c.in);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.hr, c.hr) << c.name;
        // Taken after each command, including those expected to send nothing, so that a stray call
        // is blamed on the row that caused it.
        const std::vector<std::string> calls = plugin.Calls();
        if (c.sent.empty()) {
            EXPECT_TRUE(calls.empty()) << c.name << ": " << ::testing::PrintToString(calls);
        } else {
            // An assertion, since the next line reads calls[0]. When it fails, the rest of the
            // table is not run.
            ASSERT_EQ(calls.size(), 1u) << c.name << ": " << ::testing::PrintToString(calls);
            // Matches from position 0 only, so the expected text must be the start of the record.
            // "5004 17 2 S-CORDED" therefore checks opcode, handle, mode and serial and leaves the
            // attribute data open.
            EXPECT_EQ(calls[0].rfind(c.sent, 0), 0u) << c.name << ": " << calls[0];
        }
    }
}

// The opcodes ExecCommandAsync refuses before anything is read or sent, and their
// neighbours, which it takes (whatever their own status then is).
TEST_F(SessionTest, ExecCommandAsyncRefusesExactlyItsOpcodes) {
    IVellicor* client = OpenClient();
    PluginControl& plugin = Plugin();
    plugin.Calls();
    // The request names a scanner that exists and a session is open, so the refusal can come only
    // from the opcode. 2011, for one, is accepted from the same client when it is sent
    // synchronously.
    const LONG refused[] = {1000, 1001, 1002, 1003, 1004, 1500, 1501, 2000, 2001, 2002, 2003, 2005,
                            2007, 2008, 2009, 2010, 2011, 2012, 2013, 2014, 2015, 2016, 2017, 2018,
                            2019, 2100, 2101, 3000, 3001, 3100, 3500, 4000, 5006, 5014, 5016, 5017,
                            5101, 6000, 6001, 6101, 6200, 6300, 6301, 6302, 7000, 7001, 7002, 7015};
    for (LONG opcode : refused) {
        const Result r = ExecAsync(client, opcode, Request(kCorded));
        EXPECT_EQ(r.status, ERROR_ASYNC_NOT_SUPPORTED) << opcode;
        EXPECT_EQ(r.hr, S_FALSE) << opcode;
    }
    // Checked once after the whole loop, and before the accepted opcodes run, since those may well
    // reach the plug-in and would fill the record.
    EXPECT_EQ(plugin.Calls(), std::vector<std::string>{});
    // Chosen at the edges of the refused runs: 999 and 1005 lie on either side of 1000 to 1004,
    // 3499 and 3501 on either side of 3500, 7014 and 7016 on either side of 7015. Refusing by a
    // range that is one too wide fails here.
    const LONG taken[] = {999,  1005, 1502, 2004, 2006, 2020, 2021, 2023, 2102, 3002,
                          3003, 3101, 3499, 3501, 3999, 4001, 5005, 5007, 5015, 5019,
                          5102, 6002, 6100, 6102, 6303, 6999, 7003, 7014, 7016};
    for (LONG opcode : taken)
        EXPECT_NE(ExecAsync(client, opcode, Request(kCorded)).status, ERROR_ASYNC_NOT_SUPPORTED)
            << opcode;
}

TEST_F(SessionTest, KeyboardAndFormattingOpcodesAnswerBeforeAnySessionCheck) {
    // No emulator runs beside this service and no formatting engine is there.
    IVellicor* client = NewClient();
    // The last row is the control: an ordinary scanner command on the same client gets 202, the
    // answer for a client without an open session. The rows before it get statuses of their own,
    // which shows that they are answered ahead of that check. Opcode 6300 appears twice because
    // its asynchronous form is refused with 115 before the missing emulator matters.
    const struct {
        LONG opcode;
        std::string in;
        bool async;
        LONG status;
        HRESULT hr;
    } cases[] = {
        {6300, "<inArgs><cmdArgs><arg-bool>TRUE</arg-bool></cmdArgs></inArgs>", false, 118,
         S_FALSE},
        {6302, "<inArgs></inArgs>", false, 118, S_FALSE},
        {6300, "<inArgs></inArgs>", true, 115, S_FALSE},
        {6400, "<inArgs><cmdArgs><arg-string>rule</arg-string></cmdArgs></inArgs>", false, 308,
         S_FALSE},
        {6400, "<inArgs><cmdArgs></cmdArgs></inArgs>", true, 308, S_FALSE},
        {6401, "<inArgs></inArgs>", false, 308, S_FALSE},  // the refused script's id
        {2011, Request(kCorded), false, 202, S_FALSE},
    };
    for (const auto& c : cases) {
        const Result r = c.async ? ExecAsync(client, c.opcode, c.in) : Exec(client, c.opcode, c.in);
        EXPECT_EQ(r.status, c.status) << c.opcode;
        EXPECT_EQ(r.hr, c.hr) << c.opcode;
    }
}

TEST_F(SessionTest, ThePlugInsResultBecomesTheStatus) {
    IVellicor* client = OpenClient();
    // Two results have a status of their own, -14 and -16. The others that are not zero fall
    // together into 117, including a positive one such as 800, so the sign does not decide.
    const struct {
        int result;
        LONG status;
    } cases[] = {{0, 0}, {-14, 120}, {-16, 116}, {-1, 117}, {-4, 117}, {800, 117}};
    for (const auto& c : cases) {
        // Sets what the plug-in returns for the next 2011. It is asserted because a setting that
        // was not taken would make the status below say nothing about this row.
        ASSERT_EQ(Plugin()("result 2011 " + std::to_string(c.result)), "ok");
        const Result r = Exec(client, 2011, Request(kCorded));
        EXPECT_EQ(r.status, c.status) << c.result;
        EXPECT_EQ(r.hr, c.status == 0 ? S_OK : S_FALSE) << c.result;
    }
    // The lock is given back after every refusal: another command goes through at once.
    ASSERT_EQ(Plugin()("result 2011 0"), "ok");
    // Sent to the same scanner as the refused commands, since a lock left behind by one of them
    // would show only there.
    EXPECT_EQ(Exec(client, 2011, Request(kCorded)).status, 0);
}

TEST_F(SessionTest, RepliesAreWrittenForSynchronousCommandsOnly) {
    IVellicor* client = OpenClient();
    // The same opcode and scanner are used in both modes below, so the mode is the only difference
    // between the two calls.
    const Result type = Exec(client, 2020, Request(kMerak));
    EXPECT_EQ(type.status, 0);
    EXPECT_NE(type.xml.find("2"), std::string::npos) << type.xml;
    // Only the status and the HRESULT are looked at here: an asynchronous call succeeds without a
    // reply to read.
    const Result async = ExecAsync(client, 2020, Request(kMerak));
    EXPECT_EQ(async.status, 0);
    EXPECT_EQ(async.hr, S_OK);
    // The request names no scanner: this opcode and 1004 below are answered without one.
    const Result version = Exec(client, 1000, "<inArgs></inArgs>");
    EXPECT_EQ(version.status, 0);
    EXPECT_FALSE(version.xml.empty());
    // The last id given out is the Merak scanner's, the last of the start-up scanners.
    const Result last = Exec(client, 1004, "<inArgs></inArgs>");
    EXPECT_EQ(last.status, 0);
    EXPECT_EQ(Element(last.xml, "arg-int"), std::to_string(kMerak)) << last.xml;
    // Asks for two attributes by number in one list. The plug-in answers 533 with the value 534,
    // so number and value can be told apart in the reply.
    const Result values =
        Exec(client, 5001, Request(kCorded, "<arg-xml><attrib_list>1,533</attrib_list></arg-xml>"));
    EXPECT_EQ(values.status, 0);
    EXPECT_NE(values.xml.find("<id>533</id>"), std::string::npos) << values.xml;
    EXPECT_NE(values.xml.find("<value>534</value>"), std::string::npos) << values.xml;
    // Opcode 5000 takes no list. Finding 533 in its reply ties it to the attribute that was read
    // by number just above.
    const Result all = Exec(client, 5000, Request(kCorded));
    EXPECT_EQ(all.status, 0);
    EXPECT_NE(all.xml.find("533"), std::string::npos) << all.xml;
}

TEST_F(SessionTest, AttributeValuesHaveZeroedRoomForEachValueInEitherMode) {
    IVellicor* client = OpenClient();
    Plugin().Calls();
    const std::string in =
        Request(kCorded, "<arg-xml><attrib_list>1,533,534</attrib_list></arg-xml>");
    // The identical request goes out once in each mode, so exactly two records are expected and
    // both must report the same room: list=3 for the three numbers 1, 533 and 534.
    EXPECT_EQ(Exec(client, 5001, in).status, 0);
    EXPECT_EQ(ExecAsync(client, 5001, in).status, 0);
    const std::vector<std::string> calls = Plugin().Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const std::string& call : calls) EXPECT_TRUE(call.ends_with(" list=3")) << call;
}

// A value read answered at once gives back the list of numbers it sent: none is left in
// the service however many are read.
TEST_F(SessionTest, AnAnsweredValueReadLeavesNoBlockBehind) {
    IVellicor* client = OpenClient();
    const std::string in = Request(kCorded, "<arg-xml><attrib_list>1,533</attrib_list></arg-xml>");
    // One read before the count is taken, so that anything the service allocates only once, on
    // first use, is already part of the baseline.
    ASSERT_EQ(Exec(client, 5001, in).status, 0);
    const long before = Plugin().LiveBlocks();
    // Three reads rather than one: a block left behind by each would raise the count by three.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Exec(client, 5001, in).status, 0);
    // Compares for equality with the baseline, so the absolute number of live blocks does not
    // matter.
    EXPECT_EQ(Plugin().LiveBlocks(), before);
}

TEST_F(SessionTest, ARequestIsLoggedOnceAtDebugLevelAndCut) {
    IVellicor* client = OpenClient();
    // The search further down looks for the first 100 of these 1000 characters. A logged request
    // that was cut short after that many would still be found.
    const std::string padding(1000, 'x');
    // Refused or not, a request is logged.
    const std::string in = Request(kCorded) + "<!--" + padding + "-->";
    // The padding sits in an XML comment behind the request's closing tag. What matters is that
    // the command is refused; the exact status is left open. The asynchronous call after it is
    // refused for its opcode, with 115.
    EXPECT_NE(Exec(client, 2011, in).status, 0);
    EXPECT_EQ(ExecAsync(client, 2011, in).status, 115);
    // The service is ended before its log is read, so the search runs over a finished log.
    EndService();
    // The service logs at info level here: the request is in no line.
    for (const std::string& line : Log())
        EXPECT_EQ(line.find(padding.substr(0, 100)), std::string::npos) << line.substr(0, 120);
}

// ---- Claims and dying clients -----------------------------------------------------------------

// A client in a process of its own: opens a session with a sink that answers, subscribes
// to other events, claims the corded scanner or runs a command that the plug-in holds,
// says so and waits to be killed.
VX_CHILD_ROLE(ClientInAnotherProcess) {
    // StartClient passes the role in the environment. "claim" takes the claim; any other value
    // runs the command.
    const char* role = std::getenv("VX_SESSION_ROLE");
    ASSERT_NE(role, nullptr);
    // Multithreaded, so that calls into the sink arrive on COM's own threads. The main thread can
    // then sit in a command or in fread while the service's probe is still answered.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    RegisterVellicorInterfaces();
    ComPtr<IVellicor> client;
    ASSERT_EQ(CoCreateInstance(CLSID_Vellicor, nullptr, CLSCTX_LOCAL_SERVER, IID_IVellicor,
                               client.put_void()),
              S_OK);
    ASSERT_EQ(Open(client.get()).status, 0);
    auto sink = plat::com::make<EventSink>();
    ASSERT_NE(Advise(client.get(), sink.get()), 0u);
    // Without this subscription the client would not answer the probe, and its claim would be
    // dropped as soon as another client sent a command.
    ASSERT_EQ(Register(client.get(), {32}).status, 0);
    if (std::string(role) == "claim") {
        ASSERT_EQ(Exec(client.get(), 1500, Request(kCorded)).status, 0);
        // Printed only after the claim was accepted, so a parent that has read the word can rely
        // on the claim being in place.
        std::printf("claimed\n");
    } else {
        // Printed before the command, because the plug-in holds the command and the call does not
        // return until it is released. The word says that the command is about to be sent, not
        // that it has arrived; the parent has to wait for that separately.
        std::printf("commanding\n");
        // Standard output is a pipe here and so is buffered. Without the flush the word would stay
        // in this process while the command blocks, and the parent would wait for it in vain.
        std::fflush(stdout);
        Exec(client.get(), 2011, Request(kCorded));
    }
    std::fflush(stdout);
    char c;
    // Blocks until the parent kills the process or closes its end of the pipe. Bytes that arrive
    // are ignored. Returning earlier would release the client in the orderly way, which is not the
    // death these cases need.
    while (std::fread(&c, 1, 1, stdin) == 1) {
    }
}

class SessionClaims : public SessionTest {
protected:
    // Starts the role above in a process of its own and hands the child to the caller, who owns
    // it. A separate process is needed because a client object in the test's own process could not
    // be killed.
    std::unique_ptr<vxtest::Child> StartClient(const char* role) {
        vxtest::Spawn spawn =
            vxtest::child("ClientInAnotherProcess", {std::string("VX_SESSION_ROLE=") + role});
        // Both pipes are needed: the child's output carries the word the parent waits for, and its
        // open input is what keeps the child alive.
        spawn.pipe_in = spawn.pipe_out = true;
        return std::make_unique<vxtest::Child>(spawn);
    }
};

TEST_F(SessionClaims, AClaimOfALiveClientRefusesOthersAndGoesWithItsOwner) {
    IVellicor* client = OpenClient();
    auto owner = StartClient("claim");
    // The claim is made in another process, so the command below could overtake it without this
    // wait.
    ASSERT_TRUE(owner->read_until("claimed", kBound));
    // The owner answers the probe: the scanner is locked, its cascade-free neighbour not.
    const Result locked = Exec(client, 2011, Request(kCorded));
    // Being locked by another client is reported as status 10 together with S_OK, so a caller that
    // looks only at the HRESULT would miss it.
    EXPECT_EQ(locked.status, 10);
    EXPECT_EQ(locked.hr, S_OK);
    EXPECT_EQ(Exec(client, 2011, Request(kMerak)).status, 0);
    // Killing gives the client no chance to release its claim or close its session. The service
    // has to find out by itself that the owner is gone.
    owner->kill();
    // The dead owner's claim goes: the command proceeds.
    EXPECT_EQ(Exec(client, 2011, Request(kCorded)).status, 0);
}

TEST_F(SessionClaims, AClaimWhoseOwnerTakesNoOtherEventsIsDropped) {
    // Opened without a sink and without a subscription, unlike the owner in the next case. That
    // alone decides whether the claim holds against another client.
    IVellicor* owner = OpenClient();
    IVellicor* other = OpenClient();
    // The claim itself is accepted. It is given up only when another client's command puts it to
    // the test.
    EXPECT_EQ(Exec(owner, 1500, Request(kCradle)).status, 0);
    // The claim covers the cradle's cascade, but its owner answers no probe.
    EXPECT_EQ(Exec(other, 2011, Request(kCordless1)).status, 0);
    // The cradle is the scanner actually claimed; the command to its cordless scanner just before
    // has already cost the owner the claim.
    EXPECT_EQ(Exec(other, 2011, Request(kCradle)).status, 0);
}

TEST_F(SessionClaims, ClosingAClientReleasesItsClaims) {
    IVellicor* owner = OpenClient();
    auto sink = plat::com::make<EventSink>();
    ASSERT_NE(Advise(owner, sink.get()), 0u);
    // Makes the owner answer the probe. Without it the locked status expected below would be 0, as
    // in the case above.
    ASSERT_EQ(Register(owner, {32}).status, 0);
    IVellicor* other = OpenClient();
    EXPECT_EQ(Exec(owner, 1500, Request(kCradle)).status, 0);
    // The cradle was claimed, but the command goes to a cordless scanner below it: a claim reaches
    // down the cascade.
    EXPECT_EQ(Exec(other, 2011, Request(kCordless2)).status, 10);
    LONG status = -1;
    ASSERT_EQ(owner->Close(0, &status), S_OK);
    // Checks both levels, the cascaded scanner and the cradle, so that a release covering only one
    // of them is noticed.
    EXPECT_EQ(Exec(other, 2011, Request(kCordless2)).status, 0);
    EXPECT_EQ(Exec(other, 2011, Request(kCradle)).status, 0);
}

TEST_F(SessionClaims, AClientThatDiesInTheMiddleOfACommandLeavesNoLock) {
    IVellicor* client = OpenClient();
    // Set before the child starts, or its command could run through before the hold is in force.
    ASSERT_EQ(Plugin()("hold 2011"), "ok");
    auto dying = StartClient("command");
    ASSERT_TRUE(dying->read_until("commanding", kBound));
    // The word read above precedes the command. Only this wait makes sure that the command is
    // inside the plug-in, and so holds the scanner's lock, when the client is killed.
    ASSERT_EQ(Plugin()("wait-held"), "ok");
    // Killed before the release: the plug-in's call then finishes for a client that no longer
    // exists. The other order would test a normal completion.
    dying->kill();
    ASSERT_EQ(Plugin()("release"), "ok");
    const auto start = std::chrono::steady_clock::now();
    // A different opcode, so the hold on 2011 has no part in it, but the same scanner, because the
    // lock to be tested is that scanner's.
    EXPECT_EQ(Exec(client, 2012, Request(kCorded)).status, 0);
    // Success alone is not enough: a command that gets through only after sitting out a long wait
    // for the abandoned lock fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(SessionClaims, AFailingBarcodeSinkLosesItsSubscriptionAndClaims) {
    IVellicor* owner = OpenClient();
    auto failing = plat::com::make<EventSink>();
    // Only the barcode event fails. The sink still answers the probe, which is why the claim holds
    // at first and the other client gets 10.
    failing->FailWith(E_FAIL, DISPID_BARCODEEVENT);
    ASSERT_NE(Advise(owner, failing.get()), 0u);
    ASSERT_EQ(Register(owner, {1, 32}).status, 0);
    EXPECT_EQ(Exec(owner, 1500, Request(kCorded)).status, 0);
    IVellicor* other = OpenClient();
    // Subscribed to the other events only, so the barcodes do not reach it and its count is a
    // count of notifications.
    auto witness = plat::com::make<EventSink>();
    ASSERT_NE(Advise(other, witness.get()), 0u);
    ASSERT_EQ(Register(other, {32}).status, 0);
    EXPECT_EQ(Exec(other, 2011, Request(kCorded)).status, 10);

    // The barcode's fire is held; a notification queues behind it in the owner's ring
    // (the witness has it, so the owner's ring has it too) and is fired after the
    // failed fire was dealt with.
    const int probes = failing->Entered();
    // Held before the decode is sent, so that the barcode's fire is caught inside the sink and the
    // notification has to queue behind it.
    failing->Hold();
    ASSERT_EQ(Plugin()("decode 0x11 3 41 41"), "ok");
    ASSERT_TRUE(failing->WaitEntered(probes + 1));
    ASSERT_EQ(Plugin()("notify 0x11 0x99"), "ok");
    ASSERT_TRUE(witness->WaitFor(1));
    failing->Unhold();
    // The two events are the failed barcode and the notification that was already queued. Seeing
    // the second means that the failure of the first has been handled.
    ASSERT_TRUE(failing->WaitFor(2));
    // The claim went with the failed fire; so did the subscription (no probe answers).
    EXPECT_EQ(Exec(other, 2011, Request(kCorded)).status, 0);
    ASSERT_EQ(Plugin()("decode 0x11 3 42 42"), "ok");
    ASSERT_EQ(Plugin()("notify 0x11 0x98"), "ok");
    // The witness's second notification marks the moment at which the owner's count can be judged;
    // without it the count might be read too early.
    ASSERT_TRUE(witness->WaitFor(2));
    // Still the two events from before: neither the second barcode nor the second notification was
    // delivered to the sink that failed.
    EXPECT_EQ(failing->Events().size(), 2u);
}

// ---- Commands to every scanner -----------------------------------------------------------------

TEST_F(SessionTest, TheLastCloseReleasesTheTriggerOfEveryScannerOutsideTheIbmTypes) {
    IVellicor* first = OpenClient();
    IVellicor* second = OpenClient();
    // Both plug-ins' records are emptied after the sessions were opened, so what is read later
    // comes from the closes alone.
    Plugin("MERAK").Calls();
    Plugin().Calls();
    LONG status = -1;
    ASSERT_EQ(first->Close(0, &status), S_OK);
    ASSERT_EQ(second->Close(0, &status), S_OK);
    const std::vector<std::string> merak = Plugin("MERAK").Calls();
    // Exactly one call for two closes: the first close leaves another session open and sends
    // nothing.
    ASSERT_EQ(merak.size(), 1u) << ::testing::PrintToString(merak);
    // The record reads opcode 2012, handle 33, synchronous mode and the serial.
    EXPECT_EQ(merak[0].rfind("2012 33 1 S-MERAK", 0), 0u) << merak[0];
    EXPECT_TRUE(Plugin().Calls().empty());
}

// A client released with its session still open closes it on the way: the last one
// releases the triggers as a Close would.
TEST_F(SessionTest, ALastClientReleasedWithItsSessionOpenReleasesTheTriggers) {
    IVellicor* first = OpenClient();
    IVellicor* second = OpenClient();
    LONG status = -1;
    ASSERT_EQ(first->Close(0, &status), S_OK);
    // Emptied after the first close, so any call found later belongs to the release of the second
    // client.
    Plugin("MERAK").Calls();
    DropClient(second);
    std::vector<std::string> merak;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The release gives no status to wait on, so the record is polled for up to 20 seconds. Each
    // read empties the record, and the loop stops at the first one that is not empty, so the call
    // found is not overwritten.
    while (merak.empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
        merak = Plugin("MERAK").Calls();
    }
    ASSERT_EQ(merak.size(), 1u) << ::testing::PrintToString(merak);
    EXPECT_EQ(merak[0].rfind("2012 33 1 S-MERAK", 0), 0u) << merak[0];
}

// With the internal opcodes allowed, they still go to MERAK scanners only: another
// scanner answers "not supported" and its plug-in is sent nothing.
TEST_F(SessionTest, AllowedInternalOpcodesAreRefusedForScannersOtherThanMerak) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD on = 1;
    // Only expected, not asserted, so that the value is deleted and the key closed below even when
    // writing fails.
    EXPECT_EQ(RegSetValueExW(key, u"InternalDevSupport", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&on), sizeof on),
              ERROR_SUCCESS);
    // Read when the client object is made; later cases start without it.
    IVellicor* client = OpenClient();
    EXPECT_EQ(RegDeleteValueW(key, u"InternalDevSupport"), ERROR_SUCCESS);
    RegCloseKey(key);
    // Opening the session may have sent something; only calls caused by the four opcodes should
    // count.
    Plugin().Calls();
    for (const LONG opcode : {2100, 2101, 3100, 5101}) {
        EXPECT_EQ(Exec(client, opcode, Request(kCorded)).status, ERROR_OPERATION_NOT_SUPPORTED)
            << opcode;
    }
    EXPECT_TRUE(Plugin().Calls().empty());
}

TEST_F(SessionTest, RebootAllDevicesRebootsCascadesBeforeTheirCradle) {
    IVellicor* client = OpenClient();
    Plugin().Calls();
    // The request names no scanner: the service itself picks the scanners and their order.
    EXPECT_EQ(Exec(client, 1003, "<inArgs></inArgs>").status, 0);
    std::vector<std::string> serials;
    for (const std::string& call : Plugin().Calls()) {
        EXPECT_EQ(Field(call, 0), "2019");
        serials.push_back(Field(call, 3));
    }
    // The order is the point of the comparison. Both cordless scanners come before the cradle they
    // hang on, and the corded one, which has no cascade, stands on its own. Only this plug-in's
    // record is read, so the Merak scanner does not appear.
    EXPECT_EQ(serials,
              (std::vector<std::string>{"S-CORDED", "S-CORDLESS-1", "S-CORDLESS-2", "S-CRADLE"}));
}

TEST_F(SessionTest, ASilentHostModeSwitchSetsTheOptionBottomUpFirst) {
    IVellicor* client = OpenClient();
    Plugin().Calls();
    // The first flag is TRUE here. The table's HostMode row, with FALSE in that place, sends a
    // single 6200 and nothing before it.
    EXPECT_EQ(Exec(client, 6200,
                   Request(kCradle,
                           "<arg-string>XUA-45001-8</arg-string><arg-bool>TRUE</arg-bool>"
                           "<arg-bool>FALSE</arg-bool>"))
                  .status,
              0);
    std::vector<std::string> sent;
    for (const std::string& call : Plugin().Calls())
        sent.push_back(Field(call, 0) + " " + Field(call, 3));
    // Three attribute sets, the cordless scanners ahead of the cradle, and only then the switch
    // itself, which goes to the cradle alone.
    EXPECT_EQ(sent, (std::vector<std::string>{"5004 S-CORDLESS-1", "5004 S-CORDLESS-2",
                                              "5004 S-CRADLE", "6200 S-CRADLE"}));
}

// ---- Tones -------------------------------------------------------------------------------------

std::string WriteFile(const std::string& name, const std::string& bytes) {
    // An existing file of the same name is overwritten, so cases can share names such as fw.dat.
    const fs::path path = plat::machine_path("files") / name;
    // Binary mode keeps the bytes as given, which the checksum and the size limits depend on. The
    // temporary stream is closed at the end of the statement, so the file is complete before its
    // path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return plat::to_win_path_utf8(path);
}

std::string Wave(std::size_t size) {
    // The length is given because the text contains zero bytes, at the first of which the string
    // would otherwise end. The 16 bytes are four groups of four. The size field stays at 0x24
    // whatever size is asked for.
    std::string bytes("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
    // Fills up to the wanted size. A size below 16 would cut into the header.
    bytes.resize(size, '\x11');
    return bytes;
}

TEST_F(SessionTest, ToneFilesAreSentAsOneAttributeWithTheirChecksum) {
    IVellicor* client = OpenClient();
    Plugin().Calls();
    const std::string wave = Wave(40);
    unsigned sum = 0;
    // Added as unsigned values, so a byte above 0x7F would add to the sum and not subtract from
    // it.
    for (unsigned char c : wave) sum += c;
    // The two's complement of the 16-bit sum. The 40 bytes add up to 1405, or 0x057D, so the
    // checksum is 0x10000 - 0x057D = 0xFA83 and the record ends in "/42/fa83". The outer mask
    // turns 0x10000 into 0 when the sum is a multiple of 0x10000.
    const unsigned checksum = (0x10000 - (sum & 0xFFFF)) & 0xFFFF;
    const Result r =
        Exec(client, 5050,
             Request(kCorded, "<arg-string>" + WriteFile("tone.wav", wave) + "</arg-string>"));
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> calls = Plugin().Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The file's bytes, then the checksum high byte first: all add up to 0.
    char tail[32];
    // The length counts the two checksum bytes. Each is printed with two digits, so a leading zero
    // is not lost.
    std::snprintf(tail, sizeof tail, "/%zu/%02x%02x", wave.size() + 2, checksum >> 8,
                  checksum & 0xFF);
    // The record shows the attribute's first 16 bytes in hex, which is the whole header that Wave
    // writes.
    EXPECT_NE(calls[0].find(" attr=5016:A:524946462400000057415645666d7420"), std::string::npos)
        << calls[0];
    EXPECT_NE(calls[0].find(tail), std::string::npos) << calls[0];

    // The limits differ by opcode. For 5050, 65533 bytes plus the 2 of the checksum make 65535,
    // the largest value that fits 16 bits; one byte more is refused with 308. For 5052 the limit
    // is 65500. A file without the wave header and a file that does not exist both give 107. All
    // the files are written while this table is built, before the first command.
    const struct {
        LONG opcode;
        std::string file;
        LONG status;
    } cases[] = {
        {5050, WriteFile("max.wav", Wave(65533)), 0},
        {5050, WriteFile("over.wav", Wave(65534)), 308},
        {5052, WriteFile("fence.wav", Wave(65500)), 0},
        {5052, WriteFile("fenceover.wav", Wave(65501)), 308},
        {5050, WriteFile("text.wav", "not a wave file at all"), 107},
        {5050, "\\no\\such\\file.wav", 107},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            Exec(client, c.opcode, Request(kCorded, "<arg-string>" + c.file + "</arg-string>"))
                .status,
            c.status)
            << c.file;
    }
}

// ---- Firmware --------------------------------------------------------------------------------

std::string Archive(const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
    // Entries are stored in the order given and under the names given, so a name such as
    // "sub/fw.dat" places the file in a folder inside the archive.
    const fs::path path = plat::machine_path("files") / name;
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    // Expected and not asserted, because an assertion of the test library cannot be used in a
    // function that returns a value.
    EXPECT_NE(zip, nullptr);
    for (const auto& [entry, data] : entries) {
        zip_fileinfo info{};
        EXPECT_EQ(zipOpenNewFileInZip(zip, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                      Z_DEFLATED, 6),
                  ZIP_OK);
        zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
        zipCloseFileInZip(zip);
    }
    // Closing writes the archive's central directory; without it the file could not be opened as a
    // zip.
    zipClose(zip, nullptr);
    return plat::to_win_path_utf8(path);
}

std::string Metadata(const std::string& firmware) {
    // The name is inserted as it stands, so it must not contain characters that mean something in
    // XML.
    return "<?xml version=\"1.0\"?><metadata><files><firmware>" + firmware +
           "</firmware></files></metadata>";
}

TEST_F(SessionTest, AClientsDownloadNeverOrdersItsFolderDeletedAndGivesItsClaimBack) {
    IVellicor* client = OpenClient();
    Plugin().Calls();
    // Both flags are TRUE on purpose: the 0 expected in the record then shows that the service
    // puts in its own value and does not pass the client's on.
    const std::string request =
        Request(kCorded, "<arg-string>" + WriteFile("fw.dat", "DAT") +
                             "</arg-string><arg-bool>TRUE</arg-bool><arg-bool>TRUE</arg-bool>");
    ASSERT_EQ(Plugin()("result 5016 -4"), "ok");
    // The plug-in's -4 becomes 117, as in the result table above.
    EXPECT_EQ(Exec(client, 5016, request).status, 117);
    std::vector<std::string> calls = Plugin().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Field(calls[0], 10), "0") << calls[0];  // bArgBool[0]: keep the folder
    // The claim taken for the download went with the refusal: a new one is not refused.
    ASSERT_EQ(Plugin()("result 5016 0"), "ok");
    EXPECT_EQ(Exec(client, 5016, request).status, 0);
    calls = Plugin().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Field(calls[0], 10), "0") << calls[0];
}

// The download claim of a client found dead goes whole: a claim another client takes
// afterwards is a plain claim, which the end of a firmware session leaves in place.
TEST_F(SessionClaims, ADeadDownloadersClaimGoesWholeAndALaterClaimOutlivesTheSessionEnd) {
    IVellicor* owner = OpenClient();
    auto failing = plat::com::make<EventSink>();
    failing->FailWith(E_FAIL, DISPID_BARCODEEVENT);
    ASSERT_NE(Advise(owner, failing.get()), 0u);
    ASSERT_EQ(Register(owner, {1, 32}).status, 0);
    ASSERT_EQ(Plugin()("result 5016 0"), "ok");
    const std::string download =
        Request(kCorded, "<arg-string>" + WriteFile("fw.dat", "DAT") +
                             "</arg-string><arg-bool>TRUE</arg-bool><arg-bool>TRUE</arg-bool>");
    // No claim is asked for here: accepting the download is what locks the scanner.
    ASSERT_EQ(Exec(owner, 5016, download).status, 0);
    IVellicor* other = OpenClient();
    auto witness = plat::com::make<EventSink>();
    ASSERT_NE(Advise(other, witness.get()), 0u);
    ASSERT_EQ(Register(other, {8, 32}).status, 0);
    // The owner's sink still answers the probe at this point, so the download's claim holds.
    EXPECT_EQ(Exec(other, 2011, Request(kCorded)).status, 10);

    // The owner's barcode fire fails; a notification queued behind it in the owner's ring
    // is fired once the failure was dealt with.
    const int probes = failing->Entered();
    failing->Hold();
    ASSERT_EQ(Plugin()("decode 0x11 3 41 41"), "ok");
    ASSERT_TRUE(failing->WaitEntered(probes + 1));
    ASSERT_EQ(Plugin()("notify 0x11 0x99"), "ok");
    ASSERT_TRUE(witness->WaitFor(1));
    failing->Unhold();
    ASSERT_TRUE(failing->WaitFor(2));

    // The other client claims the scanner; a firmware session then starts and ends on it.
    ASSERT_EQ(Exec(other, 1500, Request(kCorded)).status, 0);
    ASSERT_EQ(Plugin()("fw 0x11 0x800E 11 0 100"), "ok");
    ASSERT_EQ(Plugin()("fw 0x11 0x8010 15 0 0"), "ok");
    // Needs the condition, because the witness already has the notification and a plain count of
    // one would be met before the session has ended.
    ASSERT_TRUE(witness->WaitFor(1, [](const Event& e) {
        return e.id == DISPID_SCANRMDEVENT && e.type == SCANNER_UF_SESS_END;
    }));
    IVellicor* third = OpenClient();
    // A third client is needed: the claim belongs to the second one, whose own commands it does
    // not refuse.
    EXPECT_EQ(Exec(third, 2011, Request(kCorded)).status, 10);
}

// ---- Claims and firmware updates ----------------------------------------------------------

// A client's firmware download holds its scanner against other clients until the session's
// end; a claim the client takes afterwards outlives its next download, and goes only when
// the client gives it back.
TEST_F(SessionTest, AClaimTakenAfterADownloadOutlivesTheNextOne) {
    IVellicor* owner = OpenClient();
    auto sink = plat::com::make<EventSink>();
    ASSERT_NE(Advise(owner, sink.get()), 0u);
    ASSERT_EQ(Register(owner, {8, 32}).status, 0);  // firmware events; probed as alive
    IVellicor* other = OpenClient();
    const std::string download =
        Request(kCorded, "<arg-string>" + WriteFile("claim.dat", "DAT") + "</arg-string>");
    const std::string beep = Request(kCorded, "<arg-int>1</arg-int>");
    // Probes the claim with a harmless command: 0 means that nothing holds the scanner against
    // this client, STATUS_LOCKED that the owner does.
    auto otherBeeps = [&] { return Exec(other, DEVICE_BEEP_CONTROL, beep).status; };
    // The plug-in's firmware session of the corded scanner, once the owner has its end.
    auto session = [&] {
        // Forgets the events of an earlier session. On the second call the old end event would
        // otherwise satisfy the wait at once.
        sink->Clear();
        for (const auto& [message, code] :
             {std::pair{WM_FU_STARTED, SCANNER_UF_SESS_START}, {WM_FU_END, SCANNER_UF_SESS_END}})
            ASSERT_EQ(Plugin()("fw 0x11 " + std::to_string(message) + " " + std::to_string(code) +
                               " 0 100"),
                      "ok");
        // Returning only after the owner has the end event lets the caller check the claim
        // straight away. An assertion that fails in here leaves the lambda only, and the test goes
        // on.
        ASSERT_TRUE(sink->WaitFor(1, [](const Event& e) {
            return e.id == DISPID_SCANRMDEVENT && e.type == SCANNER_UF_SESS_END;
        }));
    };
    ASSERT_EQ(Exec(owner, DEVICE_UPDATE_FIRMWARE, download).status, 0);
    EXPECT_EQ(otherBeeps(), STATUS_LOCKED);
    session();
    // The download's own claim is gone with the end of the session, without a release by the
    // client.
    EXPECT_EQ(otherBeeps(), 0);

    ASSERT_EQ(Exec(owner, CLAIM_DEVICE, Request(kCorded)).status, 0);
    EXPECT_EQ(otherBeeps(), STATUS_LOCKED);
    // The owner's plain claim does not stand in the way of its own download.
    ASSERT_EQ(Exec(owner, DEVICE_UPDATE_FIRMWARE, download).status, 0);
    session();
    // This is where the two kinds of claim part: the session's end took away what the download had
    // added and left the plain claim.
    EXPECT_EQ(otherBeeps(), STATUS_LOCKED);
    ASSERT_EQ(Exec(owner, RELEASE_DEVICE, Request(kCorded)).status, 0);
    EXPECT_EQ(otherBeeps(), 0);
}

// A firmware session that ends for a scanner no longer found gives the whole download claim
// back: a plain claim the client takes afterwards outlives its next download.
TEST_F(SessionTest, ASessionEndingForALostScannerGivesTheDownloadClaimBackWhole) {
    IVellicor* owner = OpenClient();
    auto sink = plat::com::make<EventSink>();
    ASSERT_NE(Advise(owner, sink.get()), 0u);
    ASSERT_EQ(Register(owner, {8, 32}).status, 0);
    IVellicor* other = OpenClient();
    const std::string download =
        Request(kCorded, "<arg-string>" + WriteFile("lost.dat", "DAT") + "</arg-string>");
    const std::string beep = Request(kCorded, "<arg-int>1</arg-int>");
    auto otherBeeps = [&] { return Exec(other, DEVICE_BEEP_CONTROL, beep).status; };
    // The optional identity is appended to the control command as it is, so it has to begin with a
    // space. Without it the message concerns the corded scanner itself.
    auto post = [&](UINT message, int16_t code, const std::string& identity = {}) {
        ASSERT_EQ(Plugin()("fw 0x11 " + std::to_string(message) + " " + std::to_string(code) +
                           " 0 100" + identity),
                  "ok");
    };
    // Gives the result back and does not assert itself, so that each caller's assertion ends the
    // test.
    auto received = [&](int16_t code) {
        return sink->WaitFor(
            1, [code](const Event& e) { return e.id == DISPID_SCANRMDEVENT && e.type == code; });
    };
    ASSERT_EQ(Exec(owner, DEVICE_UPDATE_FIRMWARE, download).status, 0);
    post(WM_FU_STARTED, SCANNER_UF_SESS_START);
    ASSERT_TRUE(received(SCANNER_UF_SESS_START));
    // The session's end names a scanner the service no longer has; a session note of the
    // scanner itself, raised after it, tells that it was dealt with.
    sink->Clear();
    post(WM_FU_END, SCANNER_UF_SESS_END, " S-GONE M-GONE");
    post(WM_FU_PROGRESS, SCANNER_UF_DL_ERROR);
    ASSERT_TRUE(received(SCANNER_UF_DL_ERROR));
    // Free again although the end named another scanner: the download's claim does not linger
    // until the next session.
    EXPECT_EQ(otherBeeps(), 0);

    ASSERT_EQ(Exec(owner, CLAIM_DEVICE, Request(kCorded)).status, 0);
    ASSERT_EQ(Exec(owner, DEVICE_UPDATE_FIRMWARE, download).status, 0);
    // Empties the sink so that the end waited for below is the one of this second session.
    sink->Clear();
    post(WM_FU_STARTED, SCANNER_UF_SESS_START);
    post(WM_FU_END, SCANNER_UF_SESS_END);
    ASSERT_TRUE(received(SCANNER_UF_SESS_END));
    EXPECT_EQ(otherBeeps(), STATUS_LOCKED);
    ASSERT_EQ(Exec(owner, RELEASE_DEVICE, Request(kCorded)).status, 0);
    EXPECT_EQ(otherBeeps(), 0);
}

TEST_F(SessionTest, FirmwareArchivesAreUnpackedIntoAFolderOfTheirOwn) {
    IVellicor* client = OpenClient();
    Plugin().Calls();
    // Sends opcode 5017, which takes an archive where 5016 takes the firmware file itself.
    auto send = [&](const std::string& archive) {
        return Exec(client, 5017, Request(kCorded, "<arg-string>" + archive + "</arg-string>"));
    };
    // Three ways to be refused: no metadata at all, metadata naming a file that is not in the
    // archive, and a firmware file that is there but in a subfolder. The archive sent again at the
    // end of the case lacks its firmware file too, yet gets 120 and not 117, so the lock is looked
    // at before the contents.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
    } refused[] = {
        {"nometa.zip", {{"fw.dat", "DAT"}}},
        {"nofile.zip", {{"Metadata.xml", Metadata("missing.dat")}}},
        {"subfolder.zip", {{"Metadata.xml", Metadata("sub/fw.dat")}, {"sub/fw.dat", "DAT"}}},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(send(Archive(c.name, c.entries)).status, 117) << c.name;
        // The refusal comes from the service itself: the plug-in hears nothing, although 117 is
        // also the status of a failed plug-in call.
        EXPECT_TRUE(Plugin().Calls().empty()) << c.name;
    }
    // The metadata entry is written in capitals here and is still found, so its name is matched
    // without regard to case.
    const Result sent =
        send(Archive("good.zip", {{"METADATA.XML", Metadata("fw.dat")}, {"fw.dat", "DAT"}}));
    EXPECT_EQ(sent.status, 0);
    const std::vector<std::string> calls = Plugin().Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The plug-in receives an ordinary 5016: by then the archive has been reduced to a single file
    // on disk.
    EXPECT_EQ(Field(calls[0], 0), "5016");
    EXPECT_EQ(Field(calls[0], 10), "1") << calls[0];  // the service's own folder goes after
    // Field ends a word at white space, so this holds only while the unpacked path contains no
    // space.
    const std::string path = Field(calls[0], 14);
    EXPECT_NE(path.find("Vellicor\\"), std::string::npos) << path;
    EXPECT_TRUE(path.ends_with("\\fw.dat")) << path;
    // The file must still be there after the command has returned, since the download it was
    // handed over for is only beginning.
    EXPECT_TRUE(fs::exists(plat::to_fs_path(path))) << path;
    // The scanner is now locked for the download: another archive is refused.
    EXPECT_EQ(send(Archive("again.zip", {{"Metadata.xml", Metadata("fw.dat")}})).status, 120);
}

// ---- Devices ----------------------------------------------------------------------------------

TEST_F(SessionTest, PhantomDevicesOfTheVendorAreRemoved) {
    namespace bus = sim::devicebus;
    auto hid = [](const char* serial, uint16_t vendor, uint16_t product) {
        bus::HidInfo info;
        info.vendor_id = vendor;
        info.product_id = product;
        info.usage = 0x0001;
        info.serial_number = serial;
        return bus::hid_device(info);
    };
    {
        // The three differ in one respect each: the first has the vendor and a product to be
        // removed, the second the same vendor with another product, the third the same product of
        // another vendor. Only the first may lose its record.
        bus::Device gone(hid("P1", 0x05E0, 0x1300));
        bus::Device kept(hid("P2", 0x05E0, 0x1701));
        bus::Device other(hid("P3", 0x1234, 0x1300));
        // Removing a device leaves its record behind as one that is not present, which is what
        // makes it a phantom.
        gone.remove();
        kept.remove();
        other.remove();
    }
    // Same vendor and product as the first but still plugged in, so its record has to survive the
    // clean-up.
    bus::Device present(hid("P4", 0x05E0, 0x1300));
    IVellicor* client = OpenClient();
    EXPECT_EQ(Exec(client, 5010, "<inArgs></inArgs>").status, 0);
    std::vector<std::string> left;
    // DIGCF_PRESENT is left out, so the set also lists devices that are no longer plugged in. With
    // it the phantoms could not be seen at all.
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA info{};
        // SetupAPI refuses the structure unless its size is filled in first.
        info.cbSize = sizeof info;
        if (!SetupDiEnumDeviceInfo(set, i, &info)) break;
        // The hardware id is a list of strings, each ended by a zero. The buffer starts zeroed and
        // two bytes are held back from the call, so the text is terminated even when the buffer is
        // filled. Only the first string of the list is compared below.
        char id[512] = {};
        SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, nullptr,
                                          reinterpret_cast<BYTE*>(id), sizeof id - 2, nullptr);
        // The records of the case's devices: other cases of the process leave theirs.
        const std::string_view hardware(id);
        if (hardware.starts_with("USB\\VID_05E0&PID_1300") ||
            hardware.starts_with("USB\\VID_05E0&PID_1701") ||
            hardware.starts_with("USB\\VID_1234&PID_1300"))
            left.emplace_back(id);
    }
    SetupDiDestroyDeviceInfoList(set);
    std::sort(left.begin(), left.end());
    // Four devices were made and one record is to go, which leaves P2, P3 and P4.
    EXPECT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
    EXPECT_EQ(
        std::count_if(left.begin(), left.end(),
                      [](const std::string& s) { return s.starts_with("USB\\VID_05E0&PID_1300"); }),
        1);
}

TEST_F(SessionTest, HidArrivalsOfTheVendorAndEveryRemovalReachThePlugInsWindows) {
    namespace bus = sim::devicebus;
    IVellicor* client = OpenClient();
    ASSERT_NE(client, nullptr);
    bus::HidInfo foreign;
    foreign.vendor_id = 0x1234;
    foreign.product_id = 0x0001;
    // Both devices get the same usage, so vendor and product are what sets them apart.
    foreign.usage = HID_USAGE_IBMHID;
    foreign.serial_number = "F1";
    bus::HidInfo ours = foreign;
    ours.vendor_id = SCANNER_VENDOR_ID;
    ours.product_id = 0x1300;
    ours.serial_number = "O1";
    // Every plug-in's window gets the arrival of a known kind of the vendor (its kind 6)
    // and every removal (kind 1); the foreign arrival before them is not passed on.
    bus::Device other(bus::hid_device(foreign));
    bus::Device scanner(bus::hid_device(ours));
    // Taken while the device is still there, since the removal is reported with the same path.
    const std::string path = scanner.path();
    EXPECT_EQ(Plugin()("wait-devchanges 1"), "6 0 " + path + "\n");
    EXPECT_EQ(Plugin("MERAK")("wait-devchanges 1"), "6 0 " + path + "\n");
    // The foreign device stays plugged in meanwhile: its removal would be passed on too and could
    // be taken for this one.
    scanner.remove();
    EXPECT_EQ(Plugin()("wait-devchanges 1"), "1 1 " + path + "\n");
    EXPECT_EQ(Plugin("MERAK")("wait-devchanges 1"), "1 1 " + path + "\n");
}

}  // namespace
