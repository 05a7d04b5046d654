// The readers of the service's event documents: the payload fragment, the scanners of a
// plug-and-play event at every depth, and the six firmware-update documents. The
// documents come from the service's own writer; malformed ones are written here.
#include "VellicorEventSink.h"
#include "notification.h"
#include "service_documents.h"
#include "wexley_test_support.h"

namespace {

using namespace wexley_test;
using service_docs::Scanner;

// Fixture of the reader tests. The base set-up runs before the log file is opened; with the log
// open, a test can count through Messages() the records a reader has written.
class Readers : public WexleyTest {
protected:
    void SetUp() override {
        WexleyTest::SetUp();
        OpenLogFile();
    }
    // The payload of an event document.
    _bstr_t Payload(const std::u16string& document) {
        // The holder starts empty and the result is checked with EXPECT, so a failed extraction is
        // reported and the test goes on with whatever the holder contains.
        _bstr_t out;
        EXPECT_EQ(CVellicorEventSink::ExtractXmlData(B(document), B(u"/outArgs/arg-xml"), out), 0);
        return out;
    }
    service_docs::Service service;
};

// ---- Payload extraction ---------------------------------------------------------------

TEST_F(Readers, PayloadOfEachEvent) {
    const Scanner s{4, "M1", "S1"};
    // The payload is the child element of arg-xml with its own tags kept and the envelope gone.
    // The label is the scanned text in hexadecimal: "A" is 0x41.
    EXPECT_EQ(Payload(service.Barcode(s, 8, "A")).view(),
              u"<scandata><modelnumber>M1</modelnumber><serialnumber>S1</serialnumber>"
              u"<GUID>G4</GUID><datatype>8</datatype><datalabel>0x41</datalabel>"
              u"<rawdata>0x41</rawdata></scandata>");
    const auto pnp = Payload(service.PnpDirect(s, 1));
    // The 34 characters are the 10 of the scanners tag, the 15 up to the opening quote and the 9
    // of the type name. The rest of the tag is not compared.
    EXPECT_EQ(pnp.view().substr(0, 34), u"<scanners><scanner type=\"USBIBMHID");
    // The status stands beside the scanners element, and the extraction takes one child of
    // arg-xml, so the payload has lost it. The scanner readers below are given the whole document
    // instead.
    EXPECT_EQ(pnp.view().find(u"status"), std::u16string_view::npos);
    // The closing tag is 11 characters long, so this shows that nothing follows the scanners
    // element.
    EXPECT_EQ(pnp.view().substr(pnp.length() - 11), u"</scanners>");
    const auto end = Payload(service.Firmware(s, SCANNER_UF_DL_END, 1000, 0, 2));
    EXPECT_EQ(end.view().substr(0, 8), u"<dl_end>");
    EXPECT_TRUE(Messages().empty());
}

// Extraction that fails must leave the holder as it was, and it writes a record only when the text
// cannot be parsed.
TEST_F(Readers, PayloadOfOtherDocuments) {
    struct Case {
        const char* what;
        std::u16string text;
        int32_t result;
        std::u16string out;  // the holder afterwards (it starts as "before")
        bool logged;
    };
    // A well-formed text without a matching payload gives 1 silently. Line breaks and tabs inside
    // arg-xml do not count as a child. Of two arg-xml elements the first one wins, and the white
    // space around its child is not part of the payload.
    const Case cases[] = {
        {"not well-formed", u"<outArgs><arg-xml><a></arg-xml>", 1, u"before", true},
        {"empty", u"", 1, u"before", true},
        {"no arg-xml", u"<outArgs><other><a/></other></outArgs>", 1, u"before", false},
        {"another root", u"<inArgs><arg-xml><a/></arg-xml></inArgs>", 1, u"before", false},
        {"arg-xml without child", u"<outArgs><arg-xml>\r\n\t</arg-xml></outArgs>", 1, u"before",
         false},
        {"two arg-xml",
         u"<outArgs>\n\t<arg-xml>\n\t\t<a>1</a>\n\t</arg-xml><arg-xml><b/></arg-xml></outArgs>", 0,
         u"<a>1</a>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Records pile up over the cases of the loop, so each case is measured against the count
        // taken just before its call.
        const std::size_t before = Messages().size();
        _bstr_t out(u"before");
        EXPECT_EQ(CVellicorEventSink::ExtractXmlData(B(c.text), B(u"/outArgs/arg-xml"), out),
                  c.result);
        EXPECT_EQ(out.view(), c.out);
        const auto messages = Messages();
        // This one must stop the test: the next check reads the last record, which needs a list
        // that is not empty.
        ASSERT_EQ(messages.size(), before + (c.logged ? 1 : 0));
        if (c.logged) {
            EXPECT_EQ(messages.back(),
                      "Error occurred in parsing xml data. Xml data: " + plat::to_utf8(c.text));
        }
    }
    _bstr_t out(u"kept");
    // A null document counts as a text that cannot be parsed: result 1, holder untouched, and a
    // record that ends after the label because there is no text to quote.
    EXPECT_EQ(CVellicorEventSink::ExtractXmlData(nullptr, B(u"/outArgs/arg-xml"), out), 1);
    EXPECT_EQ(out.view(), u"kept");
    EXPECT_EQ(Messages().back(), "Error occurred in parsing xml data. Xml data: ");
}

// ---- Plug-and-play documents ------------------------------------------------------------

struct Found {
    // The result is 0 for success and 1 for failure. The helpers start the strings at "x" and pnp
    // at 9, so these values in an expectation mean that the reader did not write the field.
    int32_t result;
    std::u16string id, model, serial;
    int32_t pnp;
    bool operator==(const Found&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of Found. Without it a failed comparison would show raw bytes.
void PrintTo(const Found& f, std::ostream* os) {
    *os << f.result << " " << plat::to_utf8(f.id) << "/" << plat::to_utf8(f.model) << "/"
        << plat::to_utf8(f.serial) << " pnp " << f.pnp;
}

// Reads the outermost scanner. The status goes out through the pointer and not in Found, since the
// nested readers have no status to compare.
Found Root(const std::u16string& doc, int32_t* status) {
    _bstr_t id(u"x"), model(u"x"), serial(u"x");
    int32_t pnp = 9;
    int32_t r = CVellicorEventSink::GetRootScannerInfo(B(doc), id, model, serial, *status, pnp);
    return {r, std::u16string(id.view()), std::u16string(model.view()),
            std::u16string(serial.view()), pnp};
}

Found At(const std::u16string& doc, int32_t index) {
    _bstr_t id(u"x"), model(u"x"), serial(u"x");
    int32_t pnp = 9;
    // The value -9 selects the reader that takes no index and must stay equal to kFirst below.
    // Other negative numbers, such as -1, do reach the indexed reader.
    int32_t r =
        index == -9
            ? CVellicorEventSink::GetNestedScannerInfo(B(doc), id, model, serial, pnp)
            : CVellicorEventSink::GetNestedScannerInfoAt(B(doc), index, id, model, serial, pnp);
    return {r, std::u16string(id.view()), std::u16string(model.view()),
            std::u16string(serial.view()), pnp};
}

int32_t Count(const std::u16string& doc) {
    // The start value -5 is no possible count, so a reader that succeeds without writing the count
    // is noticed.
    int32_t count = -5;
    EXPECT_EQ(CVellicorEventSink::GetNestedScannerCount(B(doc), count), 0);
    return count;
}

constexpr int32_t kFirst = -9;  // GetNestedScannerInfo in place of an index

TEST_F(Readers, ScannersOfADirectScanner) {
    const Scanner s{5, "DS8178", "SER 1"};
    for (int32_t arrival : {1, 0}) {
        const auto doc = service.PnpDirect(s, arrival);
        // The start value 7 differs from both arrivals, so the check below proves that the status
        // was written.
        int32_t status = 7;
        // The scanner has pnp 1 when it arrives and also when it leaves; the direction is told by
        // the status alone.
        EXPECT_EQ(Root(doc, &status), (Found{0, u"5", u"DS8178", u"SER 1", 1}));
        EXPECT_EQ(status, arrival);
        // A document without nested scanners is no failure for the count, which succeeds with 0,
        // but asking for one of them gives 1 and writes nothing.
        EXPECT_EQ(Count(doc), 0);
        EXPECT_EQ(At(doc, kFirst), (Found{1, u"x", u"x", u"x", 9}));
        EXPECT_EQ(At(doc, 0), (Found{1, u"x", u"x", u"x", 9}));
    }
}

TEST_F(Readers, ScannersOfACradleWithItsCascade) {
    const Scanner cradle{1,    "CR", "C",
                         true, true, {{2, "M2", "A"}, {3, "M3", "B"}, {4, "M4", "C4"}}};
    const auto doc = service.PnpCradleWithCascaded(cradle, 1);
    int32_t status = 0;
    EXPECT_EQ(Root(doc, &status), (Found{0, u"1", u"CR", u"C", 1}));
    // The count leaves out the root cradle, and indexes start at 0, so the three scanners behind
    // it are 0 to 2.
    ASSERT_EQ(Count(doc), 3);
    EXPECT_EQ(At(doc, 0), (Found{0, u"2", u"M2", u"A", 1}));
    EXPECT_EQ(At(doc, 1), (Found{0, u"3", u"M3", u"B", 1}));
    EXPECT_EQ(At(doc, 2), (Found{0, u"4", u"M4", u"C4", 1}));
    // One past the end and one before the start are both refused with the holders untouched.
    EXPECT_EQ(At(doc, 3), (Found{1, u"x", u"x", u"x", 9}));
    EXPECT_EQ(At(doc, -1), (Found{1, u"x", u"x", u"x", 9}));
    EXPECT_EQ(Count(service.PnpCradleOnly(Scanner{1, "CR", "C", true}, 0)), 0);
}

TEST_F(Readers, ScannersAtEveryDepth) {
    // A cradle behind the root cradle, with a scanner of its own: every nested scanner is
    // in the list, in document order.
    const Scanner tree{1,    "CR", "C",
                       true, true, {{2, "CR", "K", true, true, {{3, "M3", "X"}}}, {4, "M4", "Y"}}};
    const auto doc = service.PnpCradleWithCascaded(tree, 0);
    ASSERT_EQ(Count(doc), 3);
    // The walk goes down before it goes on: cradle 2, then its own scanner 3, and then 4, the
    // sibling of cradle 2.
    EXPECT_EQ(At(doc, 0), (Found{0, u"2", u"CR", u"K", 1}));
    EXPECT_EQ(At(doc, 1), (Found{0, u"3", u"M3", u"X", 1}));
    EXPECT_EQ(At(doc, 2), (Found{0, u"4", u"M4", u"Y", 1}));

    // A change in a cascade: the cradles on the way down carry pnp 0, the scanner 1.
    const auto direct = service.PnpCascadedOnly({{1, "CR", "C"}}, Scanner{7, "M7", "Z"}, 1);
    int32_t status = 0;
    EXPECT_EQ(Root(direct, &status), (Found{0, u"1", u"CR", u"C", 0}));
    ASSERT_EQ(Count(direct), 1);
    EXPECT_EQ(At(direct, kFirst), (Found{0, u"7", u"M7", u"Z", 1}));
    const auto deep =
        service.PnpCascadedOnly({{1, "CR", "C"}, {2, "CR", "K"}}, Scanner{7, "M7", "Z"}, 0);
    EXPECT_EQ(Root(deep, &status), (Found{0, u"1", u"CR", u"C", 0}));
    EXPECT_EQ(status, 0);
    // The path is cradle 1, cradle 2, scanner 7. The root is not counted, so the cradle in between
    // is index 0 and the changed scanner index 1.
    ASSERT_EQ(Count(deep), 2);
    EXPECT_EQ(At(deep, 0), (Found{0, u"2", u"CR", u"K", 0}));
    EXPECT_EQ(At(deep, 1), (Found{0, u"7", u"M7", u"Z", 1}));
}

// Builds an event around raw markup. Both arguments are inserted as they are, so the caller passes
// whole elements, or an empty text to leave one out.
std::u16string Pnp(std::u16string_view scanner, std::u16string_view status) {
    return u"<outArgs><arg-xml><scanners>" + std::u16string(scanner) + u"</scanners>" +
           std::u16string(status) + u"</arg-xml></outArgs>";
}

TEST_F(Readers, ScannersOfOtherDocuments) {
    // There is no pnp element here, so the cases that use it unchanged show what the root reader
    // gives for a missing one.
    const std::u16string id =
        u"<scannerID>5</scannerID><modelnumber>M</modelnumber>"
        u"<serialnumber>S</serialnumber>";
    struct Case {
        const char* what;
        std::u16string doc;
        Found root;
        int32_t status;
    };
    // A missing pnp reads as 1, an empty one as 0 and "3x" as 3. A missing status fails the call
    // with -1, though id, model and serial have been filled by then, while a status of letters
    // succeeds with 0. On failure the root reader empties the strings it could not fill; the
    // nested readers leave theirs alone.
    const Case cases[] = {
        {"no status", Pnp(u"<scanner>" + id + u"</scanner>", u""), {1, u"5", u"M", u"S", 1}, -1},
        {"no scanners",
         u"<outArgs><arg-xml><status>1</status></arg-xml></outArgs>",
         {1, u"", u"", u"", 1},
         -1},
        {"empty scanners", Pnp(u"", u"<status>1</status>"), {1, u"", u"", u"", 1}, -1},
        {"status with a blank",
         Pnp(u"<scanner>" + id + u"</scanner>", u"<status> 1</status>"),
         {0, u"5", u"M", u"S", 1},
         1},
        {"status of letters",
         Pnp(u"<scanner>" + id + u"</scanner>", u"<status>on</status>"),
         {0, u"5", u"M", u"S", 1},
         0},
        {"pnp with letters",
         Pnp(u"<scanner>" + id + u"<pnp>3x</pnp></scanner>", u"<status>1</status>"),
         {0, u"5", u"M", u"S", 3},
         1},
        {"empty pnp",
         Pnp(u"<scanner>" + id + u"<pnp/></scanner>", u"<status>1</status>"),
         {0, u"5", u"M", u"S", 0},
         1},
        {"not well-formed", u"<outArgs>", {1, u"", u"", u"", 1}, -1},
        {"empty text", u"", {1, u"", u"", u"", 1}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The start value 42 shows that the status is written on failure too, as -1.
        int32_t status = 42;
        EXPECT_EQ(Root(c.doc, &status), c.root);
        EXPECT_EQ(status, c.status);
    }
    // A nested scanner without model number: only its id is written.
    const auto doc = Pnp(u"<scanner>" + id +
                             u"<pnp>0</pnp><scanner><scannerID>6</scannerID>"
                             u"<serialnumber>T</serialnumber></scanner></scanner>",
                         u"<status>1</status>");
    // The id is stored before the model number is looked for. The missing model ends the reading,
    // so the serial number T, though present, is not stored and pnp stays 9.
    EXPECT_EQ(At(doc, 0), (Found{1, u"6", u"x", u"x", 9}));
    EXPECT_EQ(At(doc, kFirst), (Found{1, u"6", u"x", u"x", 9}));
    int32_t count = 9;
    // A text that cannot be parsed gives 1 and still sets the count, from 9 to 0.
    EXPECT_EQ(CVellicorEventSink::GetNestedScannerCount(B(u"<a"), count), 1);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(Messages().empty());  // the scanner readers write no records
}

// ---- Firmware-update documents ----------------------------------------------------------

struct Firmware {
    int32_t result;
    std::u16string model, serial;
    int32_t a, b, c;  // the reader's numbers in its parameter order
    bool operator==(const Firmware&) const = default;
};

void PrintTo(const Firmware& f, std::ostream* os) {
    *os << f.result << " " << plat::to_utf8(f.model) << "/" << plat::to_utf8(f.serial) << " " << f.a
        << " " << f.b << " " << f.c;
}

// Reads text with the reader of kind (11 to 16); untouched numbers stay 77.
Firmware ReadFirmware(int kind, const _bstr_t& text) {
    _bstr_t model(u"m"), serial(u"s");
    int32_t a = 77, b = 77, c = 77;
    // No reader returns 9, so a kind without a case below shows up as a wrong result.
    int32_t r = 9;
    // The order of the numbers differs by reader: session start gives status and count; download
    // start gives component and status; progress and download end add the percentage or the size
    // as a third; the two session readers at the end give the status alone.
    switch (kind) {
        case 11:
            r = CVellicorEventSink::GetUFSessionStartInfo(text, model, serial, &a, &b);
            break;
        case 12:
            r = CVellicorEventSink::GetUFDownloadStartInfo(text, model, serial, &a, &b);
            break;
        case 13:
            r = CVellicorEventSink::GetUFDownloadProgressInfo(text, model, serial, &a, &b, &c);
            break;
        case 14:
            r = CVellicorEventSink::GetUFDownloadEndInfo(text, model, serial, &a, &b, &c);
            break;
        case 15:
            r = CVellicorEventSink::GetUFSessionEndInfo(text, model, serial, &a);
            break;
        case 16:
            r = CVellicorEventSink::GetUFSessionInfo(text, model, serial, &a);
            break;
    }
    return {r, std::u16string(model.view()), std::u16string(serial.view()), a, b, c};
}

TEST_F(Readers, FirmwareDocumentsOfTheService) {
    const Scanner s{9, "M9", "S9"};
    struct Case {
        int16_t code;
        int32_t count, status, component;
        Firmware read;
    };
    // The event codes serve as the kinds of ReadFirmware. For a download end, count 1000, status
    // 501 and component 3 come back as 3, 501, 1000.
    const Case cases[] = {
        {SCANNER_UF_SESS_START, 250, 0, 0, {0, u"M9", u"S9", 0, 250, 77}},
        {SCANNER_UF_DL_START, 0, 600, 2, {0, u"M9", u"S9", 2, 600, 77}},
        {SCANNER_UF_DL_PROGRESS, 40, 0, 2, {0, u"M9", u"S9", 2, 0, 40}},
        {SCANNER_UF_DL_END, 1000, 501, 3, {0, u"M9", u"S9", 3, 501, 1000}},
        {SCANNER_UF_SESS_END, 0, -5, 0, {0, u"M9", u"S9", -5, 77, 77}},
        {SCANNER_UF_SESS_INFO, 0, 506, 0, {0, u"M9", u"S9", 506, 77, 77}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The firmware readers take the payload, so the envelope has to be removed first.
        const auto payload = Payload(service.Firmware(s, c.code, c.count, c.status, c.component));
        EXPECT_EQ(ReadFirmware(c.code, payload), c.read);
    }
    // A document of another kind is no document of the reader's.
    const auto progress = Payload(service.Firmware(s, SCANNER_UF_DL_PROGRESS, 1, 0, 1));
    // The name of the root element decides. On a mismatch the reader gives 1, changes no holder
    // and writes no record.
    EXPECT_EQ(ReadFirmware(14, progress), (Firmware{1, u"m", u"s", 77, 77, 77}));
    const auto info = Payload(service.Firmware(s, SCANNER_UF_SESS_INFO, 0, 1, 0));
    EXPECT_EQ(ReadFirmware(15, info), (Firmware{1, u"m", u"s", 77, 77, 77}));
    EXPECT_TRUE(Messages().empty());
}

TEST_F(Readers, FirmwareDocumentsWithFieldsMissing) {
    const std::u16string id = u"<modelnumber>M</modelnumber><serialnumber>S</serialnumber>";
    // Component and size are optional at a download end: without them the call succeeds, the
    // numbers become 0 and each absence is logged, the component first.
    EXPECT_EQ(ReadFirmware(14, B(u"<dl_end>" + id + u"<status>0</status></dl_end>")),
              (Firmware{0, u"M", u"S", 0, 0, 0}));
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{
                  "Software Component number not available in dl_end event information.",
                  "size not available in dl_end event information."}));
    EXPECT_EQ(ReadFirmware(12, B(u"<dl_start>" + id + u"<status>0</status></dl_start>")),
              (Firmware{0, u"M", u"S", 0, 0, 77}));
    EXPECT_EQ(Messages().back(),
              "Software Component number not available in dl_start event information.");
    const auto logged = Messages().size();
    // The status is required, so the call fails, but its absence does not stop the reading:
    // component 4 and size 9 are stored and b keeps 77.
    EXPECT_EQ(ReadFirmware(14, B(u"<dl_end>" + id +
                                 u"<software_component>4</software_component><size>9</size>"
                                 u"</dl_end>")),
              (Firmware{1, u"M", u"S", 4, 77, 9}));
    // The count is required at a session start. The status has been stored by the time the call
    // fails.
    EXPECT_EQ(ReadFirmware(11, B(u"<sess_start>" + id + u"<status>0</status></sess_start>")),
              (Firmware{1, u"M", u"S", 0, 77, 77}));
    // An empty component is present and reads as 0, without a record. "75%" is read up to the
    // sign, and the first of two progress elements is taken.
    EXPECT_EQ(ReadFirmware(13, B(u"<dl_progress>" + id +
                                 u"<software_component/><status>0</status>"
                                 u"<progress>75%</progress><progress>9</progress></dl_progress>")),
              (Firmware{0, u"M", u"S", 0, 0, 75}));
    // An empty model number is accepted and stored as empty text; the missing serial number is
    // what fails the call, and "s" stays.
    EXPECT_EQ(
        ReadFirmware(13, B(u"<dl_progress><modelnumber/>" + std::u16string(u"</dl_progress>"))),
        (Firmware{1, u"", u"s", 77, 77, 77}));
    // Unlike ExtractXmlData, these readers write no record for a text that cannot be parsed.
    EXPECT_EQ(ReadFirmware(16, B(u"<sess_info>")), (Firmware{1, u"m", u"s", 77, 77, 77}));
    EXPECT_EQ(ReadFirmware(16, B(u"")), (Firmware{1, u"m", u"s", 77, 77, 77}));
    EXPECT_EQ(Messages().size(), logged);  // only a missing optional field is written
}

}  // namespace
