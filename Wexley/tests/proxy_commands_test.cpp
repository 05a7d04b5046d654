// The proxy's per-scanner commands: the exact request of each, the translation of the
// service's statuses, the checks of the beeper code, client texts that reach the service
// only as data, the firmware-update guard, and the log lines by level and switch.
#include <climits>
#include <functional>

#include "FwUpdateStatusMap.h"
#include "ScannerKey.h"
#include "notification.h"
#include "opcodes.h"
#include "proxy_test_support.h"
#include "status_codes.h"

namespace {

using namespace wexley_test;
using Strings = std::vector<std::string>;

// These stand at namespace scope, so the lambdas in the tables below can use them without a
// capture.
const _bstr_t kModel(u"M1");
const _bstr_t kSerial(u"S1");

// Each case starts with scanner M1/S1 known under id 7 and a mark behind the discovery's commands.
// The cases call the proxy, then compare its result, what the scripted service received and the
// lines logged.
class Commands : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        AddScanner({7, "M1", "S1"});
        Connect();
        _bstr_t id;
        ASSERT_TRUE(proxy->GetScannerID(kSerial, kModel, id));  // the discovery, done here
        ASSERT_EQ(id, u"7");
        // Set last, so that Sent() leaves out what the discovery sent.
        mark = Mark();
    }
    // The commands the service received since the mark.
    std::vector<std::pair<int32_t, std::u16string>> Sent() { return CommandsSince(mark); }
    // Asks the provider's own map, which the proxy and the event sink both write, and not the
    // service. The two can differ, as when the service has refused an update.
    bool UpdateInProgress() {
        return CFwUpdateStatusMap::GetInstance()->IsUpdateInProgress(MakeScannerKey(u"M1", u"S1"));
    }

    // The cases do not move it, so Sent() grows through a case and its indexes count from the
    // start of the case.
    std::size_t mark = 0;
};

// The argument must be a whole cmdArgs element, already escaped. Without it the request holds the
// scanner id alone, as for a reboot.
std::u16string Request(std::u16string_view cmdArgs = u"") {
    return u"<inArgs><scannerID>7</scannerID>" + std::u16string(cmdArgs) + u"</inArgs>";
}

// The list goes in as it is, so the caller writes it exactly as the proxy is expected to send it.
std::u16string XmlArgs(std::u16string_view list) {
    return u"<cmdArgs><arg-xml>" + std::u16string(list) + u"</arg-xml></cmdArgs>";
}

// A row runs one command and compares opcode, request text and result. The requests are compared
// character by character, so a change in the order or form of the elements shows up here.
TEST_F(Commands, EachCommandSendsItsExactRequest) {
    struct Case {
        const char* what;
        // A std::function, as some of the lambdas capture the attribute text and so have no common
        // pointer type.
        std::function<int32_t(CVellicorProxy&)> run;
        int32_t opcode;
        std::u16string request;
        int32_t result;
    };
    // The proxy reads a client's list and writes it anew. This one already has the form that the
    // proxy writes, so the same text can serve as input and as expected request.
    const std::u16string attribute =
        u"<attrib_list><attribute><id>1</id><datatype>F</datatype><value>True</value></attribute>"
        u"</attrib_list>";
    const Case cases[] = {
        {"abort", [](CVellicorProxy& p) { return p.AbortFirmwareUpdate(kModel, kSerial); },
         DEVICE_ABORT_UPDATE_FIRMWARE, Request(), 0},
        {"scan enable", [](CVellicorProxy& p) { return p.ScanEnable(kModel, kSerial, true); },
         DEVICE_SCAN_ENABLE, Request(), 0},
        {"scan disable", [](CVellicorProxy& p) { return p.ScanEnable(kModel, kSerial, false); },
         DEVICE_SCAN_DISABLE, Request(), 0},
        {"reboot", [](CVellicorProxy& p) { return p.RebootDevice(kModel, kSerial); },
         REBOOT_SCANNER, Request(), 0},
        {"beeper", [](CVellicorProxy& p) { return p.ControlBeeperLED(kModel, kSerial, 5); },
         RSM_ATTR_SET,
         Request(XmlArgs(u"<attrib_list><attribute><id>6000</id><datatype>X</datatype><value>5"
                         u"</value></attribute></attrib_list>")),
         0},
        {"set",
         [&](CVellicorProxy& p) { return p.SetAttributes(kModel, kSerial, _bstr_t(attribute)); },
         RSM_ATTR_SET, Request(XmlArgs(attribute)), 0},
        {"store",
         [&](CVellicorProxy& p) { return p.StoreAttributes(kModel, kSerial, _bstr_t(attribute)); },
         RSM_ATTR_STORE, Request(XmlArgs(attribute)), 0},
        {"store of a record without settings",
         [](CVellicorProxy& p) {
             // With nothing but model and serial set there is no setting to send, yet the store
             // still goes out. Its list holds a line break, unlike the list written for
             // SetAttributes.
             MOFProperties record;
             record.PartNumber = u"M1";
             record.SerialNumber = u"S1";
             // StoreMOFProperties answers true or false; this turns it into the 0 for success that
             // the other rows use.
             return p.StoreMOFProperties(record) ? 0 : 1;
         },
         RSM_ATTR_STORE, Request(XmlArgs(u"<attrib_list>\r\n</attrib_list>")), 0},
        {"firmware update",
         [](CVellicorProxy& p) {
             // The accepted update leaves the scanner marked as being updated for the rest of the
             // table. A second update row would get 118 and send nothing.
             return p.UpdateFirmware(kModel, kSerial, _bstr_t(u"C:\\fw\\a.dat"));
         },
         DEVICE_UPDATE_FIRMWARE,
         Request(u"<cmdArgs><arg-string>C:\\fw\\a.dat</arg-string><arg-int>2</arg-int></cmdArgs>"),
         0},
        {"start new firmware",
         [](CVellicorProxy& p) { return p.StartNewFirmware(kModel, kSerial); }, START_NEW_FIRMWARE,
         Request(), 0},
        // The service has no handler for the metadata file: 113 becomes 114.
        {"metadata file",
         [](CVellicorProxy& p) {
             return p.UpdateAttribMetaFile(kModel, kSerial, _bstr_t(u"/m.xml"));
         },
         UPDATE_ATTRIB_META_FILE, Request(u"<cmdArgs><arg-string>/m.xml</arg-string></cmdArgs>"),
         114},
        {"attribute read",
         [](CVellicorProxy& p) {
             _bstr_t list;
             return p.GetAttributes(kModel, kSerial, _bstr_t(u"<attrib_list>533,534</attrib_list>"),
                                    list);
         },
         RSM_ATTR_GET, Request(XmlArgs(u"<attrib_list>533,534</attrib_list>")), 0},
        {"read of all attributes",
         [](CVellicorProxy& p) {
             _bstr_t list;
             return p.GetAllAttributes(kModel, kSerial, list);
         },
         RSM_ATTR_GETALL, Request(), 0},
    };
    for (const Case& c : cases) {
        const std::size_t before = service->Commands().size();
        EXPECT_EQ(c.run(*proxy), c.result) << c.what;
        const auto commands = service->Commands();
        // Exactly one more command also means that the failed metadata row was not tried again. It
        // must hold before back() is read.
        ASSERT_EQ(commands.size(), before + 1) << c.what;
        EXPECT_EQ(commands.back().first, c.opcode) << c.what;
        EXPECT_EQ(U8(commands.back().second), U8(c.request)) << c.what;
        // Every request is one the service's reader takes.
        EXPECT_EQ(service->Read(c.opcode, c.request).status, 0) << c.what;
    }
    // Collected over the whole table: the commands that succeeded wrote nothing, and the one line
    // shows the service's 113, not the returned 114.
    EXPECT_EQ(NewMessages(),
              Strings{"ExecCommand UPDATE_ATTRIB_META_FILE failed scanner model: M1 serialnumber: "
                      "S1 Status = 113"});
}

// One table: what a command returns for each status the service answers.
TEST_F(Commands, StatusBecomesTheReturnValue) {
    // Several statuses share a result, such as 310, 311, 504 and 118, which all give 123. Statuses
    // without a translation, such as 10 or 116, come back unchanged.
    struct Case {
        HRESULT hr;
        LONG status;
        int32_t result;
    };
    // Success goes by the status as long as the call itself did not fail: S_FALSE with status 0
    // returns 0. A failed call returns -1 even when the status says 0.
    const Case cases[] = {
        {S_FALSE, 107, 114},
        {S_FALSE, 108, 112},
        {S_FALSE, 112, 112},
        {S_FALSE, 113, 114},
        {S_FALSE, 114, 114},
        {S_FALSE, 117, 124},
        {S_FALSE, 118, 123},
        {S_FALSE, 200, 104},
        {S_FALSE, 300, 114},
        {S_FALSE, 308, 114},
        {S_FALSE, 310, 123},
        {S_FALSE, 311, 123},
        {S_FALSE, 500, 109},
        {S_FALSE, 501, 108},
        {S_FALSE, 502, 106},
        {S_FALSE, 503, 118},
        {S_FALSE, 504, 123},
        {S_FALSE, 600, 110},
        {S_FALSE, 10, 10},
        {S_FALSE, 101, 101},
        {S_FALSE, 116, 116},
        {S_FALSE, 119, 119},
        {S_FALSE, 120, 120},
        {S_FALSE, 0, 0},
        {S_OK, 0, 0},
        // A call that failed: -1, whatever status it left.
        {RPC_E_TIMEOUT, -1, -1},
        {RPC_E_TIMEOUT, 0, -1},
    };
    for (const Case& c : cases) {
        // One answer is enough for a row, as these commands are not tried a second time.
        service->Script("ExecCommand", DEVICE_SCAN_ENABLE, {c.hr, c.status});
        NewMessages();
        EXPECT_EQ(proxy->ScanEnable(kModel, kSerial, true), c.result) << c.status;
        const auto lines = NewMessages();
        if (c.result == 0) {
            EXPECT_TRUE(lines.empty()) << c.status;
        } else {
            // The line shows the status before its translation, so 503 is logged as 503 although
            // the caller gets 118. For a failed call it shows -1 in place of the status left
            // behind.
            const int32_t shown = FAILED(c.hr) ? -1 : c.status;
            EXPECT_EQ(lines, Strings{"ExecCommand DEVICE_SCAN_ENABLE failed scanner model: M1 "
                                     "serialnumber: S1 Status = " +
                                     std::to_string(shown)})
                << c.status;
        }
    }
}

TEST_F(Commands, UnknownScannerSendsNothing) {
    // The serial is known and the model is not, so a lookup by serial alone would wrongly find
    // scanner 7.
    const _bstr_t other(u"M2");
    EXPECT_EQ(proxy->RebootDevice(other, kSerial), -1);
    EXPECT_EQ(proxy->ControlBeeperLED(other, kSerial, 2000000000), -1);
    EXPECT_EQ(proxy->UpdateFirmware(other, kSerial, _bstr_t(u"/fw.dat")), -1);
    // The scanner must be found before the update is entered; otherwise a scanner that does not
    // exist would stay marked as being updated.
    EXPECT_FALSE(
        CFwUpdateStatusMap::GetInstance()->IsUpdateInProgress(MakeScannerKey(u"M2", u"S1")));
    _bstr_t list(u"kept");
    EXPECT_EQ(proxy->GetAttributes(other, kSerial, _bstr_t(u"<attrib_list>1</attrib_list>"), list),
              -1);
    EXPECT_EQ(list, u"kept");
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(service->CountOf("GetScanners"), 1u);  // the map is not empty: no discovery
    EXPECT_TRUE(NewMessages().empty());
}

// The two key parts are kept apart: serial "S1" of model "M1" is not serial "S" of "1M1".
TEST_F(Commands, KeyPartsDoNotRunTogether) {
    _bstr_t id;
    // Joined without a separator, "S" and "1M1" give "S1M1", the same as "S1" and "M1", and so do
    // "S1M" and "1". Both lookups would then find scanner 7.
    EXPECT_FALSE(proxy->GetScannerID(_bstr_t(u"S"), _bstr_t(u"1M1"), id));
    EXPECT_FALSE(proxy->GetScannerID(_bstr_t(u"S1M"), _bstr_t(u"1"), id));
    // With both scanners in the map each pair must still find its own id, so storing the second
    // has not overwritten the first.
    StoreScannerId(_bstr_t(u"S"), _bstr_t(u"1M1"), _bstr_t(u"8"));
    EXPECT_TRUE(proxy->GetScannerID(kSerial, kModel, id));
    EXPECT_EQ(id, u"7");
    EXPECT_TRUE(proxy->GetScannerID(_bstr_t(u"S"), _bstr_t(u"1M1"), id));
    EXPECT_EQ(id, u"8");
}

// The code is checked, then sent as the value of attribute 6000; the service refuses what a
// byte cannot hold (308, or 300 for a sign) instead of cutting it.
TEST_F(Commands, BeeperCodes) {
    struct Case {
        int32_t code;
        int32_t result;
        const char16_t* sent;  // null: nothing sent
        const char* line;      // null: no line
    };
    // The rows stand at the limits of the proxy's check: -99999999 and 999999999 still go out, and
    // the next value on either side is refused with a line. The last two rows are refused without
    // one.
    const Case cases[] = {
        {0, 0, u"0", nullptr},
        {255, 0, u"255", nullptr},
        {256, 114, u"256", "Status = 308"},
        {999999999, 114, u"999999999", "Status = 308"},
        {-1, 114, u"-1", "Status = 300"},
        {-99999999, 114, u"-99999999", "Status = 300"},
        {1000000000, -1, nullptr, "beeperLEDCode value error1000000000"},
        {-100000000, -1, nullptr, "beeperLEDCode value error-100000000"},
        {1000000001, -1, nullptr, nullptr},
        {INT_MAX, -1, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const std::size_t before = service->Commands().size();
        NewMessages();
        EXPECT_EQ(proxy->ControlBeeperLED(kModel, kSerial, c.code), c.result) << c.code;
        const auto commands = service->Commands();
        if (c.sent) {
            ASSERT_EQ(commands.size(), before + 1) << c.code;
            // Cut to a byte, 256 would become 0 and 999999999 would become 255, both of them codes
            // the service accepts. Negative codes are left out here because they get another
            // status.
            if (c.code > 255) {  // refused by the service, not cut to its low byte
                EXPECT_EQ(service->Read(RSM_ATTR_SET, commands.back().second).status,
                          ERROR_XML_INVALID_ARG);
            }
            EXPECT_EQ(
                commands.back().second,
                Request(XmlArgs(u"<attrib_list><attribute><id>6000</id><datatype>X</datatype>"
                                u"<value>" +
                                std::u16string(c.sent) + u"</value></attribute></attrib_list>")))
                << c.code;
        } else {
            EXPECT_EQ(commands.size(), before) << c.code;
        }
        const auto lines = NewMessages();
        if (!c.line) {
            EXPECT_TRUE(lines.empty()) << c.code;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.code;
            // The code's text is looked for inside the line, since the other words around it
            // differ between the proxy's own refusal and a failed command.
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        }
    }
}

// A client's attribute list reaches the service as the attributes it holds, nothing more.
TEST_F(Commands, ClientAttributeListsAreReadAndWrittenAnew) {
    // Lists the proxy cannot read as attributes return -1 without a call. Lists that are well
    // formed but hold values out of range are sent, and the service's refusal comes back as 114.
    struct Case {
        const char* what;
        std::u16string list;
        int32_t result;  // -1: refused, nothing sent
        // What the service's reader finds in the request. Types F and B carry their value in the
        // number and leave the text empty: True becomes 1.
        std::vector<AttributeValue> read;
    };
    // In the first row a&amp;b&lt;c&#x22; must arrive as a&b<c". The white space between the
    // elements of the second row must leave no trace in what is read.
    const Case cases[] = {
        {"escaped text",
         u"<attrib_list><attribute><id>1</id><datatype>S</datatype><value>a&amp;b&lt;c&#x22;"
         u"</value></attribute></attrib_list>",
         0,
         {{1, 'S', u"a&b<c\""}}},
        {"white space and a line break between elements",
         u"<attrib_list>\r\n\t<attribute>\r\n\t\t<id>2</id>\r\n\t\t<datatype>F</datatype>\r\n\t\t"
         u"<value>True</value>\r\n\t</attribute>\r\n\t<attribute><id>3</id><datatype>B</datatype>"
         u"<value>9</value></attribute>\r\n</attrib_list>",
         0,
         {{2, 'F', u"", 1}, {3, 'B', u"", 9}}},
        {"no attribute", u"<attrib_list/>", 0, {}},
        {"markup after the list", u"<attrib_list></attrib_list></arg-xml><arg-string>x", -1, {}},
        {"a second scanner id",
         u"<attrib_list><attribute><id>1</id><datatype>F</datatype><value>1</value><scannerID>9"
         u"</scannerID></attribute></attrib_list>",
         -1,
         {}},
        {"an element inside a value",
         u"<attrib_list><attribute><id>1</id><datatype>S</datatype><value><b/></value></attribute>"
         u"</attrib_list>",
         -1,
         {}},
        {"children out of order",
         u"<attrib_list><attribute><datatype>F</datatype><id>1</id><value>1</value></attribute>"
         u"</attrib_list>",
         -1,
         {}},
        {"another document element", u"<inArgs/>", -1, {}},
        {"not XML", u"1=True", -1, {}},
        // The service refuses what it cannot hold, and says why.
        {"byte above 255",
         u"<attrib_list><attribute><id>1</id><datatype>B</datatype><value>300</value></attribute>"
         u"</attrib_list>",
         114,
         {}},
        {"attribute number above 65535",
         u"<attrib_list><attribute><id>70000</id><datatype>F</datatype><value>True</value>"
         u"</attribute></attrib_list>",
         114,
         {}},
    };
    for (const Case& c : cases) {
        // Set and store go through the same checks, so each list runs through both, with the
        // opcode as the difference.
        for (const bool store : {false, true}) {
            const std::size_t before = service->Commands().size();
            NewMessages();
            const int32_t result = store ? proxy->StoreAttributes(kModel, kSerial, _bstr_t(c.list))
                                         : proxy->SetAttributes(kModel, kSerial, _bstr_t(c.list));
            EXPECT_EQ(result, c.result) << c.what;
            const auto commands = service->Commands();
            if (c.result == -1) {
                EXPECT_EQ(commands.size(), before) << c.what;
                // The line quotes the list as the client gave it, not a rewritten form.
                EXPECT_EQ(NewMessages(), Strings{"Attribute list refused: " + U8(c.list)})
                    << c.what;
                continue;
            }
            ASSERT_EQ(commands.size(), before + 1) << c.what;
            EXPECT_EQ(commands.back().first, store ? RSM_ATTR_STORE : RSM_ATTR_SET);
            // The request is taken apart by the service's reader instead of being compared as
            // text, because the proxy may write the same values in another form than the client
            // did.
            const auto read = service->Read(commands.back().first, commands.back().second);
            if (c.result != 0) {
                EXPECT_EQ(read.status, ERROR_XML_INVALID_ARG) << c.what;
                continue;
            }
            // Must hold before the loop, which uses one index for both lists.
            ASSERT_EQ(read.attributes.size(), c.read.size()) << c.what;
            for (std::size_t i = 0; i < c.read.size(); ++i) {
                EXPECT_EQ(read.attributes[i].id, c.read[i].id) << c.what;
                EXPECT_EQ(read.attributes[i].text, c.read[i].text) << c.what;
                EXPECT_EQ(read.attributes[i].number, c.read[i].number) << c.what;
            }
        }
    }
}

TEST_F(Commands, StoredRecordIsTrimmedAndCarriesItsSettings) {
    // Model and serial come with white space around them. The store trims them before it looks up
    // the scanner, as " M1\t" is not a known model, and it writes the trimmed texts back into the
    // caller's record.
    MOFProperties record;
    record.PartNumber = u" M1\t";
    record.SerialNumber = u"\r\nS1 ";
    record.UPCA = 1;
    // Zero is a value to store, not a sign for "not set"; fields left untouched are not sent.
    record.Code39 = 0;
    record.BeeperVolume = 254;
    record.InCradle = 1;  // read only: never stored
    EXPECT_TRUE(proxy->StoreMOFProperties(record));
    EXPECT_EQ(record.PartNumber, u"M1");
    EXPECT_EQ(record.SerialNumber, u"S1");
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto read = service->Read(RSM_ATTR_STORE, sent[0].second);
    // Three settings were given and may be written; InCradle must not appear as a fourth.
    ASSERT_EQ(read.attributes.size(), 3u);
    EXPECT_EQ(read.attributes[0].id, 1);  // the order of the store
    EXPECT_EQ(read.attributes[0].number, 1);
    EXPECT_EQ(read.attributes[1].id, 0);
    EXPECT_EQ(read.attributes[1].number, 0);
    EXPECT_EQ(read.attributes[2].id, 140);
    EXPECT_EQ(read.attributes[2].number, 254);
    // A refused store is false.
    service->Script("ExecCommand", RSM_ATTR_STORE, {S_FALSE, ERROR_FW_UPDATE_INPROGRESS});
    EXPECT_FALSE(proxy->StoreMOFProperties(record));
}

TEST_F(Commands, FilePathsReachTheServiceAsGiven) {
    // Markup characters and quotes, blanks at both ends, an empty path, a path of 258 characters
    // and a line break: all must come back from the service's reader unchanged. An unescaped
    // carriage return would be lost in reading.
    const std::u16string paths[] = {u" C:\\Firmware\\a&b<c>'d\"e.DAT ", u"",
                                    std::u16string(258, u'p'), u"/fw/line\r\nbreak.dat"};
    for (const auto& path : paths) {
        ASSERT_EQ(proxy->UpdateFirmware(kModel, kSerial, _bstr_t(path)), 0) << U8(path);
        const auto sent = Sent().back();
        const auto read = service->Read(DEVICE_UPDATE_FIRMWARE, sent.second);
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(read.argString, path);
        EXPECT_EQ(read.argInt, 2);
        // The number follows the closed path element, so nothing in the path has swallowed it or
        // ended the element early.
        EXPECT_TRUE(sent.second.ends_with(u"</arg-string><arg-int>2</arg-int></cmdArgs></inArgs>"));
        // Ends the update in the provider's map by hand. Without this the next path would be
        // answered 118 and the ASSERT above would stop the case.
        CFwUpdateStatusMap::GetInstance()->RecordEvent(MakeScannerKey(u"M1", u"S1"),
                                                       SCANNER_UF_SESS_END, {});

        ASSERT_EQ(proxy->UpdateAttribMetaFile(kModel, kSerial, _bstr_t(path)), 114);
        const auto meta = Sent().back();
        EXPECT_EQ(service->Read(UPDATE_ATTRIB_META_FILE, meta.second).argString, path);
    }
    // Each path sends two commands, so indexes 2 and 3 belong to the second, empty path, and 3 is
    // its metadata command. An empty path is sent as an empty element and not left out.
    EXPECT_EQ(Sent()[3].second, Request(u"<cmdArgs><arg-string></arg-string></cmdArgs>"));
    // A path of MAX_PATH characters, or one XML cannot carry, is refused.
    const std::size_t before = Sent().size();
    // XML 1.0 has no way to hold the character 1, not even as a reference, so such a path cannot
    // be escaped and must be refused.
    for (const auto& path : {std::u16string(MAX_PATH, u'p'), std::u16string(u"a\x01.dat")}) {
        EXPECT_EQ(proxy->UpdateFirmware(kModel, kSerial, _bstr_t(path)), -1);
        EXPECT_EQ(proxy->UpdateAttribMetaFile(kModel, kSerial, _bstr_t(path)), -1);
    }
    EXPECT_EQ(Sent().size(), before);
    // A refused path must not mark the scanner as being updated, for no session would follow whose
    // end could clear the mark.
    EXPECT_FALSE(UpdateInProgress());
}

// While the provider knows an update of the scanner in progress, a second one is refused
// with 118, without a call; the session's end allows the next.
TEST_F(Commands, FirmwareUpdateGuard) {
    // A high level, so that the empty log after the refused update means that there was nothing to
    // write and not that the level held it back.
    Settings({{u"level", 99}});
    ASSERT_EQ(proxy->UpdateFirmware(kModel, kSerial, _bstr_t(u"/a.dat")), 0);
    EXPECT_TRUE(UpdateInProgress());
    NewMessages();
    const std::size_t sent = Sent().size();
    // The answer is the same 118 that the service's status 503 is translated to, but here it comes
    // from the provider's map without a call.
    EXPECT_EQ(proxy->UpdateFirmware(kModel, kSerial, _bstr_t(u"/b.dat")), 118);
    EXPECT_EQ(Sent().size(), sent);
    EXPECT_TRUE(NewMessages().empty());

    // The service reports the end of the session to the provider's sink.
    const Scanner scanner{7, "M1", "S1"};
    // Takes the real path of the event, from the service through the connected sink into the map.
    // The checks right after it rely on the event being handled before Fire returns.
    EXPECT_EQ(service->Fire(DISPID_SCANRMDEVENT, SCANNER_UF_SESS_END,
                            service->Documents().Firmware(scanner, SCANNER_UF_SESS_END, 0, 0, 0)),
              S_OK);
    EXPECT_FALSE(UpdateInProgress());
    // The entry outlives the session: it no longer blocks an update, but its last state can still
    // be read.
    EXPECT_EQ(CFwUpdateStatusMap::GetInstance()->GetStatus(MakeScannerKey(u"M1", u"S1")),
              u"Session Ended");
    EXPECT_EQ(proxy->UpdateFirmware(kModel, kSerial, _bstr_t(u"/b.dat")), 0);
    EXPECT_EQ(Sent().size(), sent + 1);
}

// An update that the service refuses keeps its entry open, as any other: the next one is
// answered 118 at once, even with a path that would be refused, and nothing is sent.
TEST_F(Commands, RefusedFirmwareUpdateKeepsItsEntry) {
    service->Script("ExecCommand", DEVICE_UPDATE_FIRMWARE, {S_FALSE, ERROR_COMMAND_FAILED});
    EXPECT_EQ(proxy->UpdateFirmware(kModel, kSerial, _bstr_t(u"/a.dat")), 124);
    EXPECT_EQ(NewMessages(), Strings{"ExecCommand DEVICE_UPDATE_FIRMWARE failed scanner model: M1 "
                                     "serialnumber: S1 Status = 117"});
    // The entry is made even though the service said no, in contrast to a path that the proxy
    // itself refuses, which leaves none.
    EXPECT_TRUE(UpdateInProgress());
    const std::size_t sent = Sent().size();
    EXPECT_EQ(proxy->UpdateFirmware(kModel, kSerial, _bstr_t(u"/a.dat")), 118);
    // The guard comes before the check of the path: this path alone would give -1, as in the case
    // above, but the open entry answers first.
    EXPECT_EQ(proxy->UpdateFirmware(kModel, kSerial, _bstr_t(std::u16string(MAX_PATH, u'p'))), 118);
    EXPECT_EQ(Sent().size(), sent);
    EXPECT_TRUE(NewMessages().empty());
}

TEST_F(Commands, AbortFirmwareUpdate) {
    ASSERT_EQ(proxy->UpdateFirmware(kModel, kSerial, _bstr_t(u"/a.dat")), 0);
    // No update runs at the service: 504 becomes 123, and the entry stays.
    service->Script("ExecCommand", DEVICE_ABORT_UPDATE_FIRMWARE,
                    {S_FALSE, ERROR_FW_UPDATE_NOT_INPROGRESS});
    NewMessages();
    // The abort failed, so the provider keeps its view that an update is running and goes on
    // refusing new ones.
    EXPECT_EQ(proxy->AbortFirmwareUpdate(kModel, kSerial), 123);
    EXPECT_EQ(NewMessages(), Strings{"ExecCommand DEVICE_ABORT_UPDATE_FIRMWARE failed scanner "
                                     "model: M1 serialnumber: S1 Status = 504"});
    EXPECT_TRUE(UpdateInProgress());
    // Accepted: the entry goes.
    EXPECT_EQ(proxy->AbortFirmwareUpdate(kModel, kSerial), 0);
    EXPECT_FALSE(UpdateInProgress());
    // An accepted abort removes the entry altogether, so there is no code to read and -1 comes
    // back. The end of a session, by contrast, leaves its status behind.
    EXPECT_EQ(CFwUpdateStatusMap::GetInstance()->GetStatusCode(MakeScannerKey(u"M1", u"S1")), -1);
}

// Each command has its own level from which it writes its request, and some also have a switch
// that works at level 0. The rows test the level just below and the one at which the line appears.
TEST_F(Commands, DataLinesFollowLevelAndSwitch) {
    struct Case {
        const char* what;
        // Names and values written before the command runs. They stay in force for the next rows,
        // so a row after a switch row must turn the switch off.
        std::vector<std::pair<const char16_t*, DWORD>> settings;
        std::function<void(CVellicorProxy&)> run;
        std::size_t lines;
    };
    auto reboot = [](CVellicorProxy& p) { p.RebootDevice(kModel, kSerial); };
    auto beeper = [](CVellicorProxy& p) { p.ControlBeeperLED(kModel, kSerial, 1); };
    // An empty list is accepted and sent, which is enough to bring out the request's line.
    auto set = [](CVellicorProxy& p) {
        p.SetAttributes(kModel, kSerial, _bstr_t(u"<attrib_list/>"));
    };
    auto store = [](CVellicorProxy& p) {
        p.StoreAttributes(kModel, kSerial, _bstr_t(u"<attrib_list/>"));
    };
    auto abort = [](CVellicorProxy& p) { p.AbortFirmwareUpdate(kModel, kSerial); };
    // The thresholds are 4 for abort, 6 for reboot, 30 for beeper and set, and 31 for store; at
    // level 30 a set is logged while a store is not.
    const Case cases[] = {
        {"reboot at 5", {{u"level", 5}}, reboot, 0},
        {"reboot at 6", {{u"level", 6}}, reboot, 1},
        {"reboot switch", {{u"level", 0}, {u"lgrbt", 1}}, reboot, 1},
        {"beeper at 29", {{u"level", 29}, {u"lgrbt", 0}}, beeper, 0},
        {"beeper at 30", {{u"level", 30}}, beeper, 1},
        {"set at 30", {{u"level", 30}}, set, 1},
        {"store at 30", {{u"level", 30}}, store, 0},
        {"store at 31", {{u"level", 31}}, store, 1},
        {"abort at 3", {{u"level", 3}}, abort, 0},
        {"abort at 4", {{u"level", 4}}, abort, 1},
        {"store switch", {{u"level", 0}, {u"lgstrattr", 1}}, store, 1},
    };
    for (const Case& c : cases) {
        Settings(c.settings);
        // Clears the log after the settings are applied, so that the count covers the command
        // alone.
        NewMessages();
        c.run(*proxy);
        EXPECT_EQ(NewMessages().size(), c.lines) << c.what;
    }
    // A failed command writes its request again after the Error record from level 1 on.
    Settings({{u"level", 0}, {u"lgstrattr", 0}});
    service->Script("ExecCommand", RSM_ATTR_SET, {S_FALSE, ERROR_COMMAND_FAILED});
    NewMessages();
    EXPECT_EQ(proxy->SetAttributes(kModel, kSerial, _bstr_t(u"<attrib_list/>")), 124);
    // Set writes "failed." with a full stop and store writes "failed" without one; both texts are
    // compared whole.
    EXPECT_EQ(NewMessages(), Strings{"ExecCommand RSM_ATTR_SET failed. scanner model: M1 "
                                     "serialnumber: S1 Status = 117"});
    Settings({{u"level", 1}});
    service->Script("ExecCommand", RSM_ATTR_STORE, {S_FALSE, ERROR_COMMAND_FAILED});
    NewMessages();
    EXPECT_EQ(proxy->StoreAttributes(kModel, kSerial, _bstr_t(u"<attrib_list/>")), 124);
    // The second line holds the request as it was sent: the client's <attrib_list/> shows up as an
    // opening and a closing tag because the proxy has written the list anew.
    EXPECT_EQ(NewMessages(),
              (Strings{"ExecCommand RSM_ATTR_STORE failed scanner model: M1 serialnumber: S1 "
                       "Status = 117",
                       "RSM_ATTR_STORE Input xml : " +
                           U8(Request(XmlArgs(u"<attrib_list></attrib_list>")))}));
}

}  // namespace
