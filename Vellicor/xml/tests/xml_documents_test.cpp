// Every reply and event document of the XML writer, parsed back and compared as a tree,
// with the exact texts the replies fix.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Device.h"
#include "EventHandler.h"
#include "XMLProcessor.h"
#include "host_types.h"
#include "notification.h"
#include "opcodes.h"
#include "platform/base.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "status_codes.h"
#include "support/xml_tree.h"
#include "window_messages.h"

namespace {

// The tree of a document, or "not well-formed".
std::string Parsed(const std::string& text) {
    // The tree prints an element as name{attribute=value}, with child elements in parentheses and
    // text in square brackets, so an empty element reads name[]. The tests compare this string
    // whole, which fixes the order of the fields as well as their values, while the writer's white
    // space and escapes stay out of the expectations.
    return vxtest::xml_tree(text);
}

// ---- Devices and the registry --------------------------------------------------------

struct DeviceSpec {
    // Host type and scanner type describe the same kind of device in two forms, so a test that
    // overrides one normally overrides the other too. An empty host type stands for a cascaded
    // scanner that has no type of its own.
    const char* hostType = HOST_TYPE_IBMHID;
    int32_t scannerType = SCANNER_TYPES_IBMHID;
    uint16_t id = 1;
    uint8_t devType = DEVTYPE_DIRECT;
    const char* serial = "S1";
    const char* model = "M1";
    const char* guid = "G1";
    uint8_t rsmUnavailable = 0;
};

// Builds a device on the heap and hands the raw pointer to the caller, who must pass it on to Root
// or Child or hold it in a smart pointer. Date, firmware, VID and PID are the same for every
// device; the documents print the last two in decimal, so 0x05E0 appears as 1504 and 0x1900 as
// 6400.
Device* Make(const DeviceSpec& s) {
    auto* d = new Device;
    d->SetHostType(s.hostType);
    d->m_nScannerType = s.scannerType;
    d->m_wScannerID = s.id;
    d->m_byDevType = s.devType;
    d->SetSerialNumber(s.serial);
    d->SetModelNumber(s.model);
    d->SetGUID(s.guid);
    d->SetDoM("01JAN20");
    d->SetFirmware("FW1");
    d->m_wVID = 0x05E0;
    d->m_wPID = 0x1900;
    d->m_bRSMDataUnavailable = s.rsmUnavailable;
    return d;
}

// Returns the child rather than the parent, so that a deeper cascade can be built by passing the
// result in as the next parent.
Device* Child(Device* parent, Device* child) {
    parent->AddCascadedDevice(child);  // counts the children
    return child;
}

// The client side of the list and topology documents.
struct Client final : IXmlClient {
    // Host types that the client filters out, compared as whole strings. A test can fill this
    // after its devices are registered, because the filter is asked while a document is being
    // written.
    std::vector<std::string> excluded;
    int refreshes = 0;
    GUID script{};
    bool hasScript = false;
    // An empty type counts as excluded too. The cradle test still expects a nested scanner with an
    // empty type in its documents, so this answer must not drop scanners below a cradle.
    int IsScannerTypeExcluded(const std::string& type, uint8_t) override {
        for (auto& e : excluded)
            if (e == type) return 1;
        return type.empty() ? 1 : 0;
    }
    std::function<void(Device*)> onRefresh;
    int GetCascadScanners(Device* d) override {
        // Counted before the hook runs, since a hook may delete the device it is given; nothing
        // here touches the device afterwards.
        ++refreshes;
        if (onRefresh) onRefresh(d);
        return 0;
    }
    int settles = 0;
    std::function<void()> onSettle;  // the device changes posted before come in
    // Runs when a topology is asked for a scanner that is not refreshed. The hook stands for
    // changes that were already on their way and have to be in the registry before the document is
    // written.
    void SettleDeviceChanges() override {
        ++settles;
        if (onSettle) onSettle();
    }
    int refreshSettles = 0;
    std::function<void()> onRefreshSettle;  // what the refreshes posted comes in
    // The counterpart for a scanner whose cascade was refreshed. It has its own counter, so a test
    // can tell which of the two waits the topology code chose.
    void SettleRefreshedTopology() override {
        ++refreshSettles;
        if (onRefreshSettle) onRefreshSettle();
    }
    // A null pointer means that the client has no formatting script. Nothing in these tests sets
    // hasScript, so the documents here are written without one.
    const GUID* GetFormattingGuid() const override { return hasScript ? &script : nullptr; }
};

// Gives each test a fresh hub with an empty registry and a client whose counters start at zero.
// The counters run on through a test, so a second request is checked against the running total.
class Documents : public testing::Test {
protected:
    void SetUp() override {
        folder = plat::machine_path("program").string();
        hub = std::make_unique<CEventHandler>(folder);
    }
    // Gives a root to the registry (which deletes it).
    Device* Root(Device* d) {
        // The device list is shared state guarded by this lock; the tests take it for each change
        // they make to the list, including changes made from inside a client hook.
        std::lock_guard lock(hub->m_crsDeviceList);
        hub->m_lstDevices.push_back(d);
        return d;
    }
    std::string folder;
    std::unique_ptr<CEventHandler> hub;
    Client client;
};

// The identity group in the order of the topology and event documents: model, serial, GUID. The
// scanner list uses another order, with the serial number first and the model after the PID.
const char* const kIdentity = "modelnumber[M1] serialnumber[S1] GUID[G1]";

TEST_F(Documents, EmptyRegistry) {
    std::string text;
    int32_t ids[4] = {};
    int16_t count = 0;
    // Called without the list lock, unlike CreateOutXml_DeviceTopology below, for which the caller
    // holds it.
    ASSERT_EQ(hub->CreateOutXml_GetScanners(text, ids, &count, &client), 0);
    // Compared as raw text, since the tree would hide the XML declaration, the line break after it
    // and the missing white space inside the empty element.
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<scanners></scanners>");
    EXPECT_EQ(count, 0);
    std::lock_guard lock(hub->m_crsDeviceList);
    hub->CreateOutXml_DeviceTopology(text, &client);
    EXPECT_EQ(Parsed(text), "outArgs(arg-xml(scanners[]))");
}

// Builds cradle 1 with children 2 and 4, and scanner 3 below scanner 2. The list must flatten this
// depth first while the topology keeps the nesting. A scanner without a type is shown with its
// direct parent's own type: 2 and 4 take the cradle's, but 3 stays empty because the type stored
// in 2 is empty.
TEST_F(Documents, CradleTreeFlatInTheListNestedInTheTopology) {
    Device* cradle = Root(Make({.id = 1, .devType = DEVTYPE_CRADLE, .serial = "C", .guid = "GC"}));
    Device* first = Child(
        cradle,
        Make({.hostType = "", .id = 2, .devType = DEVTYPE_CORDLESS, .serial = "A", .guid = ""}));
    Child(first,
          Make({.hostType = "", .id = 3, .devType = DEVTYPE_CORDLESS, .serial = "A1", .guid = ""}));
    Child(cradle,
          Make({.hostType = "", .id = 4, .devType = DEVTYPE_CORDLESS, .serial = "B", .guid = ""}));
    std::string text;
    int32_t ids[8] = {};
    int16_t count = 0;
    ASSERT_EQ(hub->CreateOutXml_GetScanners(text, ids, &count, &client), 0);
    // One refresh for the whole cascade: the root cradle is read again, its children are not.
    EXPECT_EQ(client.refreshes, 1);
    EXPECT_EQ(count, 4);
    // Scanner 3 comes before 4 because everything below a child is written before the next child.
    // The id array follows the same order as the scanner elements, so a caller can match them by
    // position.
    EXPECT_EQ(std::vector<int32_t>(ids, ids + 4), (std::vector<int32_t>{1, 2, 3, 4}));
    // Cascaded scanners carry no VID or PID, and no GUID here since theirs is empty.
    const std::string child =
        "(scannerID[2] serialnumber[A] modelnumber[M1] DoM[01JAN20] firmware[FW1])";
    EXPECT_EQ(Parsed(text),
              "scanners(scanner{type=USBIBMHID}(scannerID[1] serialnumber[C] GUID[GC] "
              "VID[1504] PID[6400] modelnumber[M1] DoM[01JAN20] firmware[FW1]) "
              "scanner{type=USBIBMHID}" +
                  child +
                  " scanner{type=}(scannerID[3] serialnumber[A1] modelnumber[M1] DoM[01JAN20] "
                  "firmware[FW1]) "
                  "scanner{type=USBIBMHID}(scannerID[4] serialnumber[B] modelnumber[M1] "
                  "DoM[01JAN20] firmware[FW1]))");

    // The scanner is named by its id, not by a pointer, so the code has to look the device up in
    // the registry itself.
    hub->CreateOutXml_DeviceTopologyEx(text, &client, cradle->m_wScannerID);
    // The running total: one refresh came from the list above and one from this call.
    EXPECT_EQ(client.refreshes, 2);
    EXPECT_EQ(Parsed(text),
              "outArgs(arg-xml(scanners(scanner{type=USBIBMHID}(scannerID[1] modelnumber[M1] "
              "serialnumber[C] GUID[GC] VID[1504] PID[6400] DoM[01JAN20] firmware[FW1] "
              "scanner{type=USBIBMHID}(scannerID[2] serialnumber[A] modelnumber[M1] DoM[01JAN20] "
              "firmware[FW1] scanner{type=}(scannerID[3] serialnumber[A1] modelnumber[M1] "
              "DoM[01JAN20] firmware[FW1])) scanner{type=USBIBMHID}(scannerID[4] serialnumber[B] "
              "modelnumber[M1] DoM[01JAN20] firmware[FW1])))))");
}

// A cradle marked as having no management data is listed with its transport identity alone. Model,
// date and firmware are left out, and so is its child, which is why the count is 1 although two
// devices exist.
TEST_F(Documents, CradleWithoutManagementData) {
    Device* cradle = Root(Make({.id = 1, .devType = DEVTYPE_CRADLE, .rsmUnavailable = 1}));
    Child(cradle, Make({.id = 2, .devType = DEVTYPE_CORDLESS}));
    std::string text;
    int32_t ids[4] = {};
    int16_t count = 0;
    ASSERT_EQ(hub->CreateOutXml_GetScanners(text, ids, &count, &client), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(Parsed(text),
              "scanners(scanner{type=USBIBMHID}(scannerID[1] serialnumber[S1] GUID[G1] VID[1504] "
              "PID[6400]))");
    // With this flag set, the cradle's own model, date and firmware are written again. The child
    // stays out, so the flag covers the cradle's fields and not its cascade.
    cradle->m_bIdentityValid = 1;
    count = 0;
    ASSERT_EQ(hub->CreateOutXml_GetScanners(text, ids, &count, &client), 0);
    EXPECT_EQ(Parsed(text),
              "scanners(scanner{type=USBIBMHID}(scannerID[1] serialnumber[S1] GUID[G1] VID[1504] "
              "PID[6400] modelnumber[M1] DoM[01JAN20] firmware[FW1]))");
}

// Registers the table-top and the scale as two separate roots that share the GUID "TT". The
// topology nests the scale inside the table-top and omits its GUID, VID and PID, while the list
// keeps the two side by side and counts both.
TEST_F(Documents, TableTopWithScaleAndFilteredTypes) {
    Root(Make(
        {.hostType = HOST_TYPE_IBMTT, .scannerType = SCANNER_TYPES_IBMTT, .id = 1, .guid = "TT"}));
    Root(Make({.hostType = HOST_TYPE_IBMSCALE,
               .scannerType = SCANNER_TYPES_IBMSCALE,
               .id = 2,
               .serial = "SC",
               .guid = "TT"}));
    Root(Make({.hostType = HOST_TYPE_MERAK, .scannerType = SCANNER_TYPES_MERAK, .id = 3}));
    client.excluded = {HOST_TYPE_MERAK};
    std::string text;
    {
        // The plain topology call walks the list under its caller's lock. The inner block releases
        // it before CreateOutXml_GetScanners, which is called without the lock.
        std::lock_guard lock(hub->m_crsDeviceList);
        hub->CreateOutXml_DeviceTopology(text, &client);
    }
    // The replace call turns the GUID part of the shared identity text from G1 into TT; the first
    // match for G1 is the GUID value, so model and serial are untouched.
    EXPECT_EQ(Parsed(text),
              "outArgs(arg-xml(scanners(scanner{type=USBIBMTT}(scannerID[1] " +
                  std::string(kIdentity).replace(std::string(kIdentity).find("G1"), 2, "TT") +
                  " VID[1504] PID[6400] DoM[01JAN20] firmware[FW1] "
                  "scanner{type=USBIBMSCALE}(scannerID[2] serialnumber[SC] modelnumber[M1] "
                  "DoM[01JAN20] firmware[FW1])))))");
    int32_t ids[4] = {};
    int16_t count = 0;
    ASSERT_EQ(hub->CreateOutXml_GetScanners(text, ids, &count, &client), 0);
    // Two of the three roots: the filtered type gets neither an element nor an id nor a place in
    // the count.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(ids[1], 2);
}

// Without a GUID a scanner is identified by its connection: port and baud rate for serial, an
// address for Bluetooth or IP. These fields stand where GUID, VID and PID would be, in the list
// and in the events.
TEST_F(Documents, SerialBluetoothAndNetworkIdentities) {
    Device* serial = Root(Make({.hostType = HOST_TYPE_SSI,
                                .scannerType = SCANNER_TYPES_SSI,
                                .id = 5,
                                .devType = DEVTYPE_RS232,
                                .guid = ""}));
    // The flag is cleared by hand because Make passes even an empty GUID through SetGUID.
    serial->m_bHasGUID = 0;
    // Seven characters, one more than the event document keeps. The list prints COM1234 whole,
    // while the event further down prints COM123.
    serial->m_strPort = "COM1234";
    serial->m_nBaudRate = 9600;
    Device* bt = Root(Make(
        {.hostType = HOST_TYPE_SSI_BT, .scannerType = SCANNER_TYPES_SSI_BT, .id = 6, .guid = ""}));
    bt->m_bHasGUID = 0;
    bt->SetBTAddress("0011223344AA");
    Device* ip = Root(Make(
        {.hostType = HOST_TYPE_SSI_IP, .scannerType = SCANNER_TYPES_SSI_IP, .id = 7, .guid = ""}));
    ip->m_bHasGUID = 0;
    ip->SetIPAddress("10.0.0.7");
    std::string text;
    int32_t ids[4] = {};
    int16_t count = 0;
    ASSERT_EQ(hub->CreateOutXml_GetScanners(text, ids, &count, &client), 0);
    EXPECT_EQ(Parsed(text),
              "scanners(scanner{type=SSI}(scannerID[5] serialnumber[S1] port[COM1234] baud[9600] "
              "modelnumber[M1] DoM[01JAN20] firmware[FW1]) scanner{type=SSI_BT}(scannerID[6] "
              "serialnumber[S1] bluetoothAddress[0011223344AA] modelnumber[M1] DoM[01JAN20] "
              "firmware[FW1]) scanner{type=SSI_IP}(scannerID[7] serialnumber[S1] "
              "ipAddress[10.0.0.7] modelnumber[M1] DoM[01JAN20] firmware[FW1]))");
    // A serial root is refreshed like a cradle, since a cascade may hang below it; the Bluetooth
    // and IP roots, left at DEVTYPE_DIRECT, are not.
    EXPECT_EQ(client.refreshes, 1);  // the serial root
    EventDetail none{};
    // Calls made straight to the XML processor need a work block from the caller. The hub's own
    // functions take none, so this block belongs to the test and is freed at its end.
    HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, XML_DOCUMENT_BLOCK_SIZE);
    ASSERT_EQ(
        hub->m_XMLProcessor.CreateOutXml_Event(block, text, XML_EVENT_NOTIFICATION, serial, &none),
        0);
    EXPECT_EQ(Parsed(text),
              "outArgs(scannerID[5] arg-xml(modelnumber[M1] serialnumber[S1] port[COM123] "
              "baud[9600]))");
    // The same block and string serve a second document, so nothing of the longer first one may
    // remain in the result.
    ASSERT_EQ(hub->m_XMLProcessor.CreateOutXml_Event(block, text, XML_EVENT_VIDEO, bt, &none), 0);
    EXPECT_EQ(Parsed(text),
              "outArgs(scannerID[6] arg-xml(modelnumber[M1] serialnumber[S1] "
              "bluetoothAddress[0011223344AA]))");
    GlobalFree(block);
}

// One-value replies. The version and the last id belong to no scanner and carry no scannerID; the
// type and the cascade count are about one device and name it before arg-xml.
TEST_F(Documents, SmallReplies) {
    Device* scale = Root(Make({.hostType = HOST_TYPE_IBMSCALE, .scannerType = 10, .id = 8}));
    Device* hid = Root(Make({.id = 9, .devType = DEVTYPE_CRADLE}));
    Child(hid, Make({.id = 10, .devType = DEVTYPE_CORDLESS}));
    std::string text;
    hub->CreateOutXml_Version(text);
    EXPECT_EQ(Parsed(text), "outArgs(arg-xml(arg-string[01.02.00]))");
    // The stored value is written as it stands: 42 gives 42, with nothing subtracted for the id
    // that comes next.
    hub->m_nNextDeviceId = 42;
    hub->CreateOutXml_LastScannerId(text);
    EXPECT_EQ(Parsed(text), "outArgs(arg-xml(arg-int[42]))");
    hub->CreateOutXml_ScannerType(text, &client, scale);
    EXPECT_EQ(Parsed(text), "outArgs(scannerID[8] arg-xml(arg-int[0]))");
    hub->CreateOutXml_ScannerType(text, &client, hid);
    EXPECT_EQ(Parsed(text), "outArgs(scannerID[9] arg-xml(arg-int[6]))");
    // Counts what hangs below the device without the device itself, hence 1 for a cradle with one
    // scanner.
    hub->CreateOutXml_CascadedDeviceCount(text, &client, hid);
    EXPECT_EQ(Parsed(text), "outArgs(scannerID[9] arg-xml(arg-int[1]))");
}

// The XML side alone, made without the hub's device registry: the documents that list
// devices are not written, the others are.
struct RequestSide : CEventHandlerXml {};

TEST(DocumentsWithoutRegistry, ListNoDevices) {
    RequestSide xml;
    Client client;
    // Filled beforehand to show that a refused request empties the caller's string instead of
    // leaving an earlier document in it.
    std::string text = "left over";
    int32_t ids[4] = {};
    int16_t count = 0;
    // The nonzero result is how a caller tells a missing registry from an empty one, which returns
    // 0 and a document with an empty scanners element.
    EXPECT_EQ(xml.CreateOutXml_GetScanners(text, ids, &count, &client), 1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(count, 0);
    text = "left over";
    xml.CreateOutXml_DeviceTopology(text, &client);
    EXPECT_EQ(text, "");
    text = "left over";
    xml.CreateOutXml_LastScannerId(text);
    EXPECT_EQ(text, "");
    // The refusal comes before any call to the client, so no device is asked to read its cascade.
    EXPECT_EQ(client.refreshes, 0);
    xml.CreateOutXml_Version(text);
    EXPECT_EQ(Parsed(text), "outArgs(arg-xml(arg-string[01.02.00]))");
}

TEST_F(Documents, TopologyOfARemovedScanner) {
    // Never given to the registry, so its id finds nothing there. The unique_ptr owns it, as no
    // hub will delete it.
    std::unique_ptr<Device> gone(Make({.id = 30}));
    HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, XML_DOCUMENT_BLOCK_SIZE);
    std::string text = "old";
    // The processor reports an unknown id as an error and leaves the output string alone. The
    // hub's function below returns no status, so it empties the string to tell its caller that
    // there is no document.
    EXPECT_EQ(hub->m_XMLProcessor.CreateOutXml_GetDeviceTopology(block, text, gone->m_wScannerID,
                                                                 &client, hub.get()),
              ERROR_NULL_POINTER);
    EXPECT_EQ(text, "old");
    GlobalFree(block);
    hub->CreateOutXml_DeviceTopologyEx(text, &client, gone->m_wScannerID);
    EXPECT_EQ(text, "");
}

// The refresh can run for a while, and the cradle may be deleted meanwhile. A device pointer taken
// before the refresh must therefore not be used after it; the id has to be looked up again, and if
// it is gone the answer is an empty string. Scanner 3 stays registered so that the list itself is
// not empty.
TEST_F(Documents, TopologyOfACradleThatLeavesDuringItsRefresh) {
    Root(Make({.id = 3}));
    Device* cradle = Root(Make({.id = 4, .devType = DEVTYPE_CRADLE}));
    // Removes and deletes the device as a disconnect would, under the list lock that it takes for
    // itself.
    client.onRefresh = [&](Device* d) {
        std::lock_guard lock(hub->m_crsDeviceList);
        hub->m_lstDevices.remove(d);
        delete d;
    };
    std::string text = "old";
    hub->CreateOutXml_DeviceTopologyEx(text, &client, cradle->m_wScannerID);
    // Shows that the cradle was found and refreshed first, so the empty answer comes from its loss
    // and not from a failed first lookup.
    EXPECT_EQ(client.refreshes, 1);
    EXPECT_EQ(text, "");
}

// A Bluetooth cradle's cascade is read again for its topology, as a USB cradle's is, and
// the answer holds what the refresh found (here a cordless scanner that joined); a
// scanner with no cascade is not refreshed, and its answer holds the changes posted before.
TEST_F(Documents, TopologyOfABluetoothCradleHoldsWhatItsRefreshFound) {
    Device* cradle = Root(Make({.hostType = HOST_TYPE_SSI_BT,
                                .scannerType = SCANNER_TYPES_SSI_BT,
                                .id = 5,
                                .devType = DEVTYPE_RS232,
                                .serial = "BTC",
                                .guid = "GB"}));
    std::vector<Device*> refreshed;
    client.onRefresh = [&](Device* d) { refreshed.push_back(d); };
    // The new scanner is added here and not in the refresh hook, so it appears in the answer only
    // if the document is written after this wait.
    client.onRefreshSettle = [&] {
        std::lock_guard lock(hub->m_crsDeviceList);
        Child(cradle, Make({.hostType = HOST_TYPE_SSI_BT,
                            .scannerType = SCANNER_TYPES_SSI_BT,
                            .id = 6,
                            .devType = DEVTYPE_CORDLESS,
                            .serial = "JOINED",
                            .guid = ""}));
    };
    std::string text;
    hub->CreateOutXml_DeviceTopologyEx(text, &client, cradle->m_wScannerID);
    EXPECT_EQ(refreshed, std::vector<Device*>{cradle});
    EXPECT_EQ(client.refreshSettles, 1);
    // The two waits exclude each other: a refreshed scanner goes through SettleRefreshedTopology
    // and not through SettleDeviceChanges as well.
    EXPECT_EQ(client.settles, 0);
    EXPECT_NE(text.find("<serialnumber>JOINED</serialnumber>"), std::string::npos) << text;

    // Neither is a cradle whose firmware is being updated (which the refresh would skip).
    Device* direct = Root(Make({.id = 8, .devType = DEVTYPE_DIRECT, .serial = "DIRECT"}));
    Device* updating = Root(Make({.hostType = HOST_TYPE_SSI_BT,
                                  .scannerType = SCANNER_TYPES_SSI_BT,
                                  .id = 9,
                                  .devType = DEVTYPE_RS232,
                                  .serial = "UPDATING",
                                  .guid = "GU"}));
    // The device type would call for a refresh, as it did for the first cradle; this flag alone
    // moves the scanner to the path without one.
    updating->m_bIsFWUpdateInProgress = 1;
    for (Device* scanner : {direct, updating}) {
        // Both scanners pass through the same client, so the count is taken anew in each round and
        // one more wait is expected.
        const int settles = client.settles;
        // The hook captures the loop variable by reference, so it is set again in each round and
        // must not be called after the loop. It changes the firmware during the wait; finding
        // POSTED in the text proves that the device is read afterwards.
        client.onSettle = [&] {
            std::lock_guard lock(hub->m_crsDeviceList);
            scanner->SetFirmware("POSTED");
        };
        hub->CreateOutXml_DeviceTopologyEx(text, &client, scanner->m_wScannerID);
        // Still the one refresh of the first cradle: neither of these scanners may add to it.
        EXPECT_EQ(refreshed.size(), 1u) << scanner->m_strSerialNumber;
        EXPECT_EQ(client.refreshSettles, 1) << scanner->m_strSerialNumber;
        EXPECT_EQ(client.settles, settles + 1) << scanner->m_strSerialNumber;
        EXPECT_NE(text.find("<firmware>POSTED</firmware>"), std::string::npos) << text;
    }
}

// The serial number holds a two-byte and a three-byte UTF-8 character, and the model holds markup
// characters. The first must pass through byte for byte; the second must be escaped, or the
// document would not parse back to the same model.
TEST_F(Documents, NonAsciiTextReachesTheClientUnchanged) {
    Root(Make({.serial = "S\xC3\xA9\xE2\x82\xAC", .model = "M<&>"}));
    std::string text;
    int32_t ids[2] = {};
    int16_t count = 0;
    ASSERT_EQ(hub->CreateOutXml_GetScanners(text, ids, &count, &client), 0);
    EXPECT_NE(text.find("S\xC3\xA9\xE2\x82\xAC"), std::string::npos);
    EXPECT_EQ(Parsed(text),
              "scanners(scanner{type=USBIBMHID}(scannerID[1] serialnumber[S\xC3\xA9\xE2\x82\xAC] "
              "GUID[G1] VID[1504] PID[6400] modelnumber[M<&>] DoM[01JAN20] firmware[FW1]))");
    // Through the narrow code page to the client's BSTR.
    BSTR wide = plat::alloc_bstr(plat::to_utf16(text));
    // Looks for UTF-16 characters, so UTF-8 bytes widened one by one would not match: the accented
    // letter must be one unit, not two.
    EXPECT_NE(plat::bstr_view(wide).find(u"S\u00e9\u20ac"), std::u16string_view::npos);
    SysFreeString(wide);
}

// ---- Serial and Bluetooth lists ---------------------------------------------------------

TEST_F(Documents, SerialAndBluetoothLists) {
    ScannerListEntry entries[2] = {};
    entries[0].type = plat::alloc_bstr(u"SSI_BT");
    entries[0].com_port = plat::alloc_bstr(u"COM5");
    entries[0].friendly_name = plat::alloc_bstr(u"Scanner \u00e9<1>");
    entries[0].bluetoothAddress = plat::alloc_bstr(u"0011223344AA");
    entries[1].type = plat::alloc_bstr(u"SSI");
    entries[1].VID = plat::alloc_bstr(u"1504");
    std::string text;
    hub->CreateOutXml_BTScannerList(text, entries, 1);
    EXPECT_EQ(Parsed(text),
              "outArgs(arg-xml(scanners(scanner{type=SSI_BT}(com_port[COM5] friendly_name[Scanner "
              "\xC3\xA9<1>] bluetoothAddress[0011223344AA]))))");
    // Starts at the second entry, which has just a type and a VID. Its null strings come out as
    // empty elements, so a reader finds the same fields in every serial entry.
    hub->CreateOutXml_SerialScannerList(text, entries + 1, 1);
    EXPECT_EQ(Parsed(text),
              "outArgs(arg-xml(scanners(scanner{type=SSI}(com_port[] friendly_name[] "
              "modelnumber[] serialnumber[] GUID[] VID[1504] PID[]))))");
    // A null array wins over the count of 3 and gives an empty list, so the entries are not read.
    hub->CreateOutXml_SerialScannerList(text, nullptr, 3);
    EXPECT_EQ(Parsed(text), "outArgs(arg-xml(scanners[]))");
    // SysFreeString accepts null, so one loop over the fields used by either entry can release
    // both.
    for (auto& e : entries)
        for (BSTR s : {e.type, e.com_port, e.friendly_name, e.bluetoothAddress, e.VID})
            SysFreeString(s);
}

// A document that outgrows its block must fail as a whole and not be cut. The names alone take
// 5000 times 250, or 1,250,000 characters, before any markup is added.
TEST_F(Documents, ADocumentThatDoesNotFitFails) {
    std::u16string name(250, u'n');
    std::vector<ScannerListEntry> entries(5000);
    for (auto& e : entries) e.friendly_name = plat::alloc_bstr(name);
    HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, XML_DOCUMENT_BLOCK_SIZE);
    std::string text = "old";
    EXPECT_EQ(hub->m_XMLProcessor.CreateOutXml_BTScannerList(block, text, entries.data(),
                                                             static_cast<int32_t>(entries.size())),
              ERROR_XML_WRITE_FAIL);
    GlobalFree(block);
    // The same overflow through the hub: the error becomes an empty string and replaces the old
    // text.
    hub->CreateOutXml_BTScannerList(text, entries.data(), static_cast<int32_t>(entries.size()));
    EXPECT_EQ(text, "");
    // The counterpart that fits. 2800 names take 700,000 characters and the markup lifts the
    // document above a million, so large lists still have to come out complete and well-formed.
    hub->CreateOutXml_BTScannerList(text, entries.data(), 2800);
    EXPECT_GT(text.size(), 1000000u);
    EXPECT_NE(Parsed(text), "not well-formed");
    for (auto& e : entries) SysFreeString(e.friendly_name);
}

// ---- Event documents ---------------------------------------------------------------------

struct EventCase {
    const char* what;
    int32_t kind;
    // Filled by position. In the firmware rows the first number is the event code, the second a
    // count, progress or size, the third the status and the fourth the software component.
    EventDetail detail;
    // Includes its own brackets, since it is joined directly to arg-xml: parentheses when there
    // are child elements, or [] when the element is empty.
    const char* content;  // inside arg-xml, after the identity group where there is one
};

// GoogleTest finds this overload through the argument's namespace and uses it to show a parameter.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const EventCase& c, std::ostream* os) {
    *os << c.what;
}

class EventDocuments : public Documents, public testing::WithParamInterface<EventCase> {};

TEST_P(EventDocuments, Content) {
    const EventCase& c = GetParam();
    Device* d = Root(Make({.id = 12}));
    HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, XML_DOCUMENT_BLOCK_SIZE);
    std::string text;
    ASSERT_EQ(hub->m_XMLProcessor.CreateOutXml_Event(block, text, c.kind, d, &c.detail), 0);
    EXPECT_EQ(Parsed(text), std::string("outArgs(scannerID[12] arg-xml") + c.content + ")")
        << c.what;
    // Every event kind refuses a null device with -1, even the kinds that read nothing from the
    // detail.
    EXPECT_EQ(hub->m_XMLProcessor.CreateOutXml_Event(block, text, c.kind, nullptr, &c.detail), -1);
    GlobalFree(block);
}

// A macro and not the constant above, because the rows join it to their neighbours as adjacent
// string literals, which works with literals alone.
#define ID "modelnumber[M1] serialnumber[S1] GUID[G1]"
// Rows worth knowing before a change: session start writes status 0 although the detail says 7; an
// unknown firmware code gives an empty arg-xml without even the identity; and the fourth number
// picks the ISO/IEC 15434 channel, with 0x100 for usb_HID, 1 for usb_BULK, 3 for serial, and an
// empty channel element for 2.
INSTANTIATE_TEST_SUITE_P(
    Table, EventDocuments,
    testing::Values(
        EventCase{"session start reports status 0",
                  XML_EVENT_FIRMWARE,
                  {SCANNER_UF_SESS_START, 90, 7, 0},
                  "(sess_start(" ID " maxcount[90] status[0]))"},
        EventCase{"download start",
                  XML_EVENT_FIRMWARE,
                  {SCANNER_UF_DL_START, 0, 3, 2},
                  "(dl_start(" ID " software_component[2] status[3]))"},
        EventCase{"download progress",
                  XML_EVENT_FIRMWARE,
                  {SCANNER_UF_DL_PROGRESS, 40, 0, 2},
                  "(dl_progress(" ID " software_component[2] progress[40] status[0]))"},
        EventCase{"download end",
                  XML_EVENT_FIRMWARE,
                  {SCANNER_UF_DL_END, 1000, 0, 2},
                  "(dl_end(" ID " software_component[2] size[1000] status[0]))"},
        EventCase{"session end",
                  XML_EVENT_FIRMWARE,
                  {SCANNER_UF_SESS_END, 0, -5, 0},
                  "(sess_end(" ID " status[-5]))"},
        EventCase{"download error",
                  XML_EVENT_FIRMWARE,
                  {SCANNER_UF_DL_ERROR, 0, 501, 0},
                  "(sess_info(" ID " status[501]))"},
        EventCase{"other firmware code", XML_EVENT_FIRMWARE, {99, 0, 0, 0}, "[]"},
        EventCase{
            "firmware cut short", XML_EVENT_FW_NO_DEVICE, {}, "(sess_info(" ID " status[506]))"},
        EventCase{"video", XML_EVENT_VIDEO, {}, "(" ID ")"},
        EventCase{"notification", XML_EVENT_NOTIFICATION, {}, "(" ID ")"},
        EventCase{"image", XML_EVENT_IMAGE, {static_cast<int32_t>(WM_IMAGE), 5, 6, 0}, "(" ID ")"},
        EventCase{"transfer status",
                  XML_EVENT_IMAGE,
                  {static_cast<int32_t>(WM_XFERSTATUS), 100, 25, 0},
                  "(" ID " maxcount[100] progress[25])"},
        EventCase{"ISO/IEC 15434 over HID",
                  XML_EVENT_IMAGE,
                  {static_cast<int32_t>(WM_ISO15434), 0, 0, 0x100},
                  "(" ID " channel[usb_HID])"},
        EventCase{"ISO/IEC 15434 over bulk",
                  XML_EVENT_IMAGE,
                  {static_cast<int32_t>(WM_ISO15434), 0, 0, 1},
                  "(" ID " channel[usb_BULK])"},
        EventCase{"ISO/IEC 15434 over serial",
                  XML_EVENT_IMAGE,
                  {static_cast<int32_t>(WM_ISO15434), 0, 0, 3},
                  "(" ID " channel[serial])"},
        EventCase{"ISO/IEC 15434 on channel 2",
                  XML_EVENT_IMAGE,
                  {static_cast<int32_t>(WM_ISO15434), 0, 0, 2},
                  "(" ID " channel[])"}));

// The shape of an attach or detach event depends on its kind: a cradle with one scanner, a cradle
// with its whole cascade, or one device alone. The status element repeats the number passed in,
// after the scanners.
TEST_F(Documents, PlugAndPlay) {
    Device* cradle = Root(Make({.id = 1, .devType = DEVTYPE_CRADLE, .serial = "C"}));
    Device* inner = Child(cradle, Make({.id = 2, .devType = DEVTYPE_CRADLE, .serial = "K"}));
    Child(inner, Make({.id = 3, .devType = DEVTYPE_CORDLESS, .serial = "X"}));
    Device* second = Child(cradle, Make({.id = 4, .devType = DEVTYPE_CORDLESS, .serial = "Y"}));
    HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, XML_DOCUMENT_BLOCK_SIZE);
    std::string text;
    // Builds one expected scanner element. The rest argument goes in just before the closing
    // parenthesis, so nested scanners or a pnp mark need their own leading space. The result is a
    // new string, so the c_str() pointers passed in need to last just for the expression.
    auto scanner = [](int id, const char* serial, const char* rest) {
        return "scanner{type=USBIBMHID}(scannerID[" + std::to_string(id) +
               "] modelnumber[M1] serialnumber[" + serial + "] GUID[G1]" + rest + ")";
    };
    auto& xml = hub->m_XMLProcessor;
    // The pnp marks tell the two scanners apart: 0 on the cradle that was there already, 1 on the
    // scanner the event is about. The cradle's other child, K, is not mentioned.
    ASSERT_EQ(xml.CreateOutXml_PnP(block, text, PNP_CASCADED_ONLY, 1, cradle, second), 0);
    EXPECT_EQ(Parsed(text), "outArgs(arg-xml(scanners(" +
                                scanner(1, "C", (" pnp[0] " + scanner(4, "Y", " pnp[1]")).c_str()) +
                                ") status[1]))");
    // Writes the full cascade at every depth and without pnp marks, since the event is about all
    // of it.
    ASSERT_EQ(xml.CreateOutXml_PnP(block, text, PNP_CRADLE_WITH_CASCADED, 0, cradle, nullptr), 0);
    EXPECT_EQ(Parsed(text),
              "outArgs(arg-xml(scanners(" +
                  scanner(1, "C",
                          (" " + scanner(2, "K", (" " + scanner(3, "X", "")).c_str()) + " " +
                           scanner(4, "Y", ""))
                              .c_str()) +
                  ") status[0]))");
    // The scanner is written alone although it hangs below a cradle; this kind does not look up
    // its parent.
    ASSERT_EQ(xml.CreateOutXml_PnP(block, text, PNP_DIRECT_ONLY, 1, second, nullptr), 0);
    EXPECT_EQ(Parsed(text), "outArgs(arg-xml(scanners(" + scanner(4, "Y", "") + ") status[1]))");
    // An unknown kind is not an error: the result is 0 and the document has an empty scanner list
    // but still its status.
    ASSERT_EQ(xml.CreateOutXml_PnP(block, text, 9, 1, second, nullptr), 0);
    EXPECT_EQ(Parsed(text), "outArgs(arg-xml(scanners[] status[1]))");
    // Runs from the outermost cradle inwards. Each device on the path wraps the next one and has
    // pnp 0; the scanner passed separately goes innermost with pnp 1.
    Device* path[] = {cradle, inner};
    ASSERT_EQ(xml.CreateOutXml_PnPPath(block, text, path, 2, 1, inner->GetCascadedDevice(0)), 0);
    EXPECT_EQ(Parsed(text),
              "outArgs(arg-xml(scanners(" +
                  scanner(1, "C",
                          (" pnp[0] " +
                           scanner(2, "K", (" pnp[0] " + scanner(3, "X", " pnp[1]")).c_str()))
                              .c_str()) +
                  ") status[1]))");
    EXPECT_EQ(xml.CreateOutXml_PnP(block, text, PNP_DIRECT_ONLY, 1, nullptr, nullptr), -1);
    GlobalFree(block);
}

}  // namespace
