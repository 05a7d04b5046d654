// The three providers as the WMI host drives them, from registration to unload, against
// the scripted service: instances of two scanners, retrieval by path, an update, every
// method, discovery events of a cradle with cordless scanners and the firmware-update
// events of a whole download.
#include "EventProviders.h"
#include "ModuleLock.h"
#include "notification.h"
#include "opcodes.h"
#include "provider_support.h"

namespace {

using namespace wexley_test;

// The first field is the service's number for the scanner. Clients name a scanner by model and
// serial number instead, so the update below has to turn M2 and S2 back into 8.
const Scanner kFirst{7, "M1", "S1"};
const Scanner kSecond{8, "M2", "S2"};

// The scanners are added to the scripted service before a test registers any provider, so the
// first enumeration already finds both.
class Host : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        AddScanner(kFirst);
        AddScanner(kSecond);
        // The second scanner's model also reports EAN8, whose value it does not give.
        auto supported = SupportedNumbers();
        // Number 4 joins the supported list but gets no entry in the values, so EAN8 has to read
        // as null for M2 just as it does for M1, whose model lacks it.
        supported.push_back(4);
        service->SetScannerData(kSecond.id, {supported, InstanceValues(u"M2", u"S2")});
    }
};

TEST_F(Host, WholeLifeCycle) {
    // Checked before registration, so that the S_FALSE below can only come from the providers.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    RegisterAll();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // WMI holds the providers
    InitializeAll();
    EXPECT_TRUE(service->SessionOpen());
    // Three providers are initialised, yet the service sees one registration for events and one
    // sink, because they share a single connection.
    EXPECT_EQ(service->CountOf("ExecCommand", REGISTER_FOR_EVENTS), 1u);
    EXPECT_EQ(service->SinkCount(), 1u);

    // ---- Enumeration: both scanners, in key order, with their properties ----------------
    auto sink = plat::com::make<RecordingSink>();
    // The enumeration has to deliver before it returns: the sink is read right after it, without
    // the waiting that the event sinks need further down.
    ASSERT_EQ(instances->CreateInstanceEnumAsync(Text16(u"Tessel_BarcodeScanner"), 0, nullptr,
                                                 sink.get()),
              WBEM_S_NO_ERROR);
    auto objects = sink->Objects();
    ASSERT_EQ(objects.size(), 2u);
    // Exactly one final status is allowed, however many objects were delivered.
    EXPECT_EQ(sink->Statuses(), (std::vector<std::pair<LONG, HRESULT>>{{0, WBEM_S_NO_ERROR}}));
    struct Expected {
        const char16_t* property;
        std::u16string text;
    };
    for (std::size_t i = 0; i < 2; ++i) {
        IWbemClassObject* o = objects[i].get();
        const std::u16string model = i == 0 ? u"M1" : u"M2", serial = i == 0 ? u"S1" : u"S2";
        // Text gives "null" for a property that is not set, which keeps DateOfService apart from
        // LastDecodeData, which is set but empty.
        for (const Expected& e : std::initializer_list<Expected>{
                 {u"PartNumber", model},
                 {u"Name", model},
                 {u"Description", model},
                 {u"Caption", model},
                 {u"SerialNumber", serial},
                 {u"Status", u"OK"},
                 {u"DateOfManufacture", u"01JAN20"},
                 {u"FirmwareVersion", u"FW1"},
                 {u"CombinedFirmwareVersion", u"CF1"},
                 {u"DateOfService", u"null"},  // not supported
                 {u"MiddlewareDriverVersion", u"2.0"},
                 {u"LastDecodeData", u""},
                 {u"FirmwareUpdateStatus", u""},
             })
            EXPECT_EQ(Text(o, e.property), e.text) << U8(e.property);
        // Flag has three answers: 1 for true, 0 for false and -1 for null. UPCE is therefore known
        // to be off, while EAN8 is not known at all.
        EXPECT_EQ(Flag(o, u"UPCA"), 1);
        EXPECT_EQ(Flag(o, u"UPCE"), 0);
        EXPECT_EQ(Flag(o, u"EAN8"), -1);  // not supported, or not read: null
        EXPECT_EQ(Number(o, u"BeeperFreq"), 2);
        EXPECT_EQ(Number(o, u"BeeperVolume"), 1);
        EXPECT_EQ(Number(o, u"InCradle"), 0);
        EXPECT_EQ(Number(o, u"TotalDecodes"), 0);
        // Number answers -999 for null. Zero would not do, since 0 is a real status code, the one
        // expected once the update has ended.
        EXPECT_EQ(Number(o, u"FirmwareUpdateStatusCode"), -999);  // no update: null
    }

    // ---- Retrieval by path ------------------------------------------------------------
    const std::u16string path = ScannerPath(u"M2", u"S2");
    // A new sink for the call, so that the objects and statuses counted below are its own and not
    // those of the enumeration.
    sink = plat::com::make<RecordingSink>();
    ASSERT_EQ(instances->GetObjectAsync(Text16(path), 0, nullptr, sink.get()), WBEM_S_NO_ERROR);
    objects = sink->Objects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(Text(objects[0].get(), u"SerialNumber"), u"S2");
    EXPECT_EQ(sink->Statuses().size(), 1u);

    // ---- Update: the settable properties the client left set are stored ----------------
    ComPtr<IWbemClassObject> changed = objects[0];
    // The variant is reused without VariantClear, which is fine while it holds only a boolean or a
    // byte; a string would have to be freed.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = VARIANT_FALSE;
    ASSERT_EQ(changed->Put(u"UPCA", 0, &v, 0), WBEM_S_NO_ERROR);
    v.vt = VT_UI1;
    v.bVal = 3;
    ASSERT_EQ(changed->Put(u"BeeperVolume", 0, &v, 0), WBEM_S_NO_ERROR);
    // Taken just before the call, so that CommandsSince leaves out the commands sent by the
    // earlier reads.
    std::size_t mark = Mark();
    sink = plat::com::make<RecordingSink>();
    ASSERT_EQ(instances->PutInstanceAsync(changed.get(), 0, nullptr, sink.get()), WBEM_S_NO_ERROR);
    EXPECT_EQ(sink->Statuses().size(), 1u);
    auto commands = CommandsSince(mark);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].first, RSM_ATTR_STORE);
    const auto stored = service->Read(RSM_ATTR_STORE, commands[0].second);
    // The path keys M2 and S2 were resolved to the service's number 8.
    EXPECT_EQ(stored.scannerId, 8);
    // The pairs are attribute number and value: 1 is UPCA, 2 UPCE, 145 BeeperFreq and 140
    // BeeperVolume. EAN8, number 4, is null in the instance and so is not among them. The
    // comparison also fixes the order.
    std::vector<std::pair<uint16_t, int64_t>> items;
    for (const auto& a : stored.attributes) items.emplace_back(a.id, a.number);
    // UPCA off, UPCE as it was, volume 3, frequency as it was; InCradle never.
    EXPECT_EQ(items,
              (std::vector<std::pair<uint16_t, int64_t>>{{1, 0}, {2, 0}, {145, 2}, {140, 3}}));

    // ---- Every method ------------------------------------------------------------------
    struct MethodCase {
        const char16_t* method;
        const char16_t* parameter;
        VARTYPE type;
        const char16_t* text;
        int32_t number;
        int32_t opcode;  // 0: none sent
        int32_t returnValue;
    };
    const std::u16string first = ScannerPath(u"M1", u"S1");
    // The order of the rows matters. The first UpdateFirmware starts an update that stays open, so
    // the second gets 118 and sends nothing, and the firmware events further down belong to that
    // same update. The lower-case "scandisable" shows that method names match whatever their case.
    const MethodCase cases[] = {
        {u"AbortFirmwareUpdate", nullptr, VT_EMPTY, nullptr, 0, DEVICE_ABORT_UPDATE_FIRMWARE, 0},
        {u"UpdateFirmware", u"filePath", VT_BSTR, u"/fw/new.dat", 0, DEVICE_UPDATE_FIRMWARE, 0},
        {u"UpdateFirmware", u"filePath", VT_BSTR, u"/fw/new.dat", 0, 0, 118},  // one at a time
        {u"StartNewFirmware", nullptr, VT_EMPTY, nullptr, 0, START_NEW_FIRMWARE, 0},
        {u"ScanEnable", nullptr, VT_EMPTY, nullptr, 0, DEVICE_SCAN_ENABLE, 0},
        {u"scandisable", nullptr, VT_EMPTY, nullptr, 0, DEVICE_SCAN_DISABLE, 0},
        {u"RebootDevice", nullptr, VT_EMPTY, nullptr, 0, REBOOT_SCANNER, 0},
        {u"ControlBeeperLED", u"beeperLEDCode", VT_I4, nullptr, 17, RSM_ATTR_SET, 0},
        {u"StoreAttributes", u"attributeSettings", VT_BSTR,
         u"<attrib_list><attribute><id>140</id><datatype>B</datatype><value>2</value>"
         u"</attribute></attrib_list>",
         0, RSM_ATTR_STORE, 0},
        {u"SetAttributes", u"attributeSettings", VT_BSTR,
         u"<attrib_list><attribute><id>140</id><datatype>B</datatype><value>1</value>"
         u"</attribute></attrib_list>",
         0, RSM_ATTR_SET, 0},
        {u"GetAllAttributes", nullptr, VT_EMPTY, nullptr, 0, RSM_ATTR_GETALL, 0},
        {u"GetAttributes", u"attNumberList", VT_BSTR, u"<attrib_list>533,145</attrib_list>", 0,
         RSM_ATTR_GET, 0},
        {u"UpdateAttribMetaFile", u"filePath", VT_BSTR, u"/meta.xml", 0, UPDATE_ATTRIB_META_FILE,
         114},
    };
    for (const MethodCase& c : cases) {
        SCOPED_TRACE(U8(c.method));
        ComPtr<IWbemClassObject> in;
        if (c.parameter) {
            VARIANT value = MakeVariant(c.type, c.text, c.number);
            in = InParams(c.method, c.parameter, &value);
            // The in-parameters object is used after this, so it has to hold its own copy of the
            // string.
            VariantClear(&value);
        }
        mark = Mark();
        ComPtr<IWbemClassObject> out;
        // The call succeeds even in the rows that expect 118 or 114: such a result travels in
        // ReturnValue, not in the HRESULT.
        ASSERT_EQ(Exec(first, c.method, in.get(), &out), WBEM_S_NO_ERROR);
        ASSERT_TRUE(out);
        EXPECT_EQ(Number(out.get(), u"ReturnValue"), c.returnValue);
        commands = CommandsSince(mark);
        if (c.opcode == 0) {
            EXPECT_TRUE(commands.empty());
        } else {
            ASSERT_EQ(commands.size(), 1u);
            // The opcode is checked apart from the return value, as UpdateAttribMetaFile does send
            // its command and still returns 114.
            EXPECT_EQ(commands[0].first, c.opcode);
        }
        // The row asks for 533 and 145. As 145 holds the number 2, the value M1 can only be the
        // answer for 533.
        if (std::u16string(c.method) == u"GetAttributes") {
            EXPECT_NE(Text(out.get(), u"attValueList").find(u"<value>M1</value>"),
                      std::u16string::npos)
                << U8(Text(out.get(), u"attValueList"));
        }
        // The angle brackets make the match exact: an attribute numbered 1450 would not pass for
        // 145.
        if (std::u16string(c.method) == u"GetAllAttributes") {
            EXPECT_NE(Text(out.get(), u"Attributes").find(u">145<"), std::u16string::npos);
        }
    }

    // ---- Discovery events: a cradle with two cordless scanners arrives ------------------
    auto& docs = service->Documents();
    // The cradle is number 20 and carries scanners 21 and 22, so one event of the service has to
    // become three WMI events.
    const Scanner cradle{20, "CR1", "C1", true, true, {{21, "CL1", "L1"}, {22, "CL2", "L2"}}};
    const std::u16string arrival = docs.PnpCradleWithCascaded(cradle, 1);
    ASSERT_EQ(service->Fire(DISPID_PNPEVENT, 0, arrival), S_OK);
    // Discovery events are delivered by the provider's own thread, so the test has to wait for all
    // three before reading the sink.
    ASSERT_TRUE(discoveryEventSink->WaitFor(3));
    objects = discoveryEventSink->Objects();
    ASSERT_EQ(objects.size(), 3u);
    // The cradle comes first, then its scanners in the order the document lists them.
    const std::pair<const char16_t*, const char16_t*> reported[] = {
        {u"CR1", u"C1"}, {u"CL1", u"L1"}, {u"CL2", u"L2"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Text(objects[i].get(), u"PartNumber"), reported[i].first);
        EXPECT_EQ(Text(objects[i].get(), u"SerialNumber"), reported[i].second);
        EXPECT_EQ(Number(objects[i].get(), u"Status"), 1);
        EXPECT_NE(Text(objects[i].get(), u"EventData").find(u"<scanners>"), std::u16string::npos);
    }

    // ---- Firmware-update events of a whole download of the update begun above -----------
    struct Step {
        int16_t code;
        int32_t count, status, component;
        int32_t type;  // of the WMI event
    };
    // The type numbers do not follow the order of the download: its end is 12, although it comes
    // before the session's end, 11.
    const Step steps[] = {
        {SCANNER_UF_SESS_START, 3, 0, 0, 1},  {SCANNER_UF_DL_START, 0, 0, 1, 2},
        {SCANNER_UF_DL_PROGRESS, 1, 0, 1, 3}, {SCANNER_UF_DL_PROGRESS, 2, 0, 1, 3},
        {SCANNER_UF_DL_PROGRESS, 3, 0, 1, 3}, {SCANNER_UF_DL_END, 0, 0, 1, 12},
        {SCANNER_UF_SESS_END, 0, 0, 0, 11},
    };
    // The events name the first scanner, the one on which UpdateFirmware was called above.
    for (const Step& s : steps)
        ASSERT_EQ(service->Fire(DISPID_SCANRMDEVENT, s.code,
                                docs.Firmware(kFirst, s.code, s.count, s.status, s.component)),
                  S_OK);
    ASSERT_TRUE(firmwareEventSink->WaitFor(std::size(steps)));
    objects = firmwareEventSink->Objects();
    // Seven steps give seven events, in the order fired, so index i below addresses the same step
    // in both lists.
    ASSERT_EQ(objects.size(), std::size(steps));
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        IWbemClassObject* o = objects[i].get();
        EXPECT_EQ(Number(o, u"Type"), steps[i].type) << i;
        EXPECT_EQ(Number(o, u"Status"), 0) << i;
        EXPECT_EQ(Text(o, u"PartNumber"), u"M1");
        EXPECT_EQ(Text(o, u"SerialNumber"), u"S1");
    }
    // The same count ends up in different properties: the 3 of step 0 is the Size, while the 1 and
    // 3 of steps 2 and 4 are the Progress.
    EXPECT_EQ(Number(objects[0].get(), u"Size"), 3);
    EXPECT_EQ(Number(objects[2].get(), u"Progress"), 1);
    EXPECT_EQ(Number(objects[4].get(), u"Progress"), 3);
    EXPECT_EQ(Number(objects[1].get(), u"SoftwareComponent"), 1);
    EXPECT_EQ(Number(objects[1].get(), u"Progress"), -999);  // not set: null
    // The scanner's instance shows the update's end.
    sink = plat::com::make<RecordingSink>();
    ASSERT_EQ(instances->GetObjectAsync(Text16(first), 0, nullptr, sink.get()), WBEM_S_NO_ERROR);
    ASSERT_EQ(sink->Objects().size(), 1u);
    // A borrowed pointer: the sink keeps the instance alive, so it must not be reset before the
    // last use of o.
    IWbemClassObject* o = sink->Objects()[0].get();
    EXPECT_EQ(Text(o, u"FirmwareUpdateStatus"), u"Session Ended");
    EXPECT_EQ(Number(o, u"FirmwareUpdateTotalBlocks"), 3);
    // Still 3 from the last progress event, although the two end events that followed carried a
    // count of 0.
    EXPECT_EQ(Number(o, u"FirmwareUpdateBlockCount"), 3);
    EXPECT_EQ(Number(o, u"FirmwareUpdateStatusCode"), 0);

    // ---- Unregistration and unload -----------------------------------------------------
    objects.clear();
    sink.reset();
    changed.reset();
    mark = Mark();
    UnregisterAll();
    EXPECT_EQ(CommandsSince(mark).size(), 1u);  // UNREGISTER_FOR_EVENTS, then Close
    EXPECT_FALSE(service->SessionOpen());
    EXPECT_EQ(service->SinkCount(), 0u);
    // No takers left means that both event providers have withdrawn from the queues.
    EXPECT_EQ(DiscoveryTakers().Count(), 0u);
    EXPECT_EQ(FwupEventTakers().Count(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    EXPECT_TRUE(plat::wmi::registrations().empty());
    // Nothing reaches the released sinks any more.
    const std::size_t delivered = discoveryEventSink->Objects().size();
    service->Fire(DISPID_PNPEVENT, 1, docs.PnpDirect(kFirst, 0));
    EXPECT_EQ(discoveryEventSink->Objects().size(), delivered);
}

}  // namespace
