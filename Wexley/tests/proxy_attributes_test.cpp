// Attribute reads: the two tries of RSM_ATTR_GET and RSM_ATTR_GETALL, empty and unusable
// replies, character references in a reply, the property record of an instance, the
// supported-attribute cache and the names from the metadata file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "opcodes.h"
#include "platform/io.h"
#include "proxy_test_support.h"
#include "status_codes.h"

namespace {

using namespace wexley_test;
using Strings = std::vector<std::string>;

// Model and serial must match the scanner that SetUp adds, as the proxy finds the scanner id by
// this pair. kList asks for two attributes that the scripted scanner answers with "M1" and
// "01JAN20".
const _bstr_t kModel(u"M1");
const _bstr_t kSerial(u"S1");
const _bstr_t kList(u"<attrib_list>533,535</attrib_list>");

// The cases run against a connected proxy whose discovery is already done, so the commands and log
// lines they look at come from their own reads. They script the service's answers, call the proxy,
// then compare the result, the list handed back and the new log lines.
class Attributes : public ProxyTest {
protected:
    // The order matters: the scanner is added before the connection, and GetScannerID then brings
    // the discovery about, so that its attribute read does not fall into the middle of a case.
    void SetUp() override {
        ProxyTest::SetUp();
        AddScanner({7, "M1", "S1"});
        Connect();
        _bstr_t id;
        ASSERT_TRUE(proxy->GetScannerID(kSerial, kModel, id));
        // Drops the lines written so far; the cases compare the whole result of their next
        // NewMessages call.
        NewMessages();
    }
    // The metadata file lies outside the fixture, so a file left behind would give names to the
    // attributes of later cases. Removing a file that was never written is no error.
    void TearDown() override {
        std::filesystem::remove(MetaDataFile());
        ProxyTest::TearDown();
    }
    // "ScannerAttribMetaData.xml" in the system folder, which the case removes at its end.
    static std::filesystem::path MetaDataFile() {
        WCHAR folder[MAX_PATH];
        // The length returned leaves out the terminating null, so the view made from it ends with
        // the last character of the path.
        const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
        return plat::to_fs_path(std::u16string_view(folder, n)) / "ScannerAttribMetaData.xml";
    }
    // Replaces the whole file. The stream is a temporary that closes at the end of the statement,
    // so the text is on disk before the proxy's next read; binary mode keeps the line breaks as
    // written.
    void MetaData(const std::string& text) {
        std::ofstream(MetaDataFile(), std::ios::binary) << text;
    }
    // The texts of the elements at path of an XML text, in order.
    static Strings Texts(const _bstr_t& xml, const char16_t* path,
                         const char16_t* attribute = nullptr) {
        // Loads the text into a document of its own, so the list must stand alone as XML; an
        // expectation on the texts thus also checks that the list is well formed. The checks are
        // EXPECT, as ASSERT cannot be used in a function that returns a value.
        Strings out;
        plat::com::ComPtr<IXMLDOMDocument> doc;
        EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                                   doc.put_void()),
                  S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        // loadXML answers S_FALSE for a text that does not parse, so the comparison with S_OK is
        // the parse check, and the message shows the text that failed.
        EXPECT_EQ(doc->loadXML(xml, &ok), S_OK) << U8(xml.view());
        plat::com::ComPtr<IXMLDOMNodeList> list;
        LONG count = 0;
        doc->selectNodes(_bstr_t(path), list.put());
        list->get_length(&count);
        for (LONG i = 0; i < count; ++i) {
            plat::com::ComPtr<IXMLDOMNode> node;
            list->get_item(i, node.put());
            // The attribute's node takes the place of its element, so that one get_text below
            // serves both uses. Elements that the path matches must carry the attribute.
            if (attribute) {
                plat::com::ComPtr<IXMLDOMNamedNodeMap> attributes;
                node->get_attributes(attributes.put());
                plat::com::ComPtr<IXMLDOMNode> a;
                attributes->getNamedItem(_bstr_t(attribute), a.put());
                node = a;
            }
            BSTR text = nullptr;
            node->get_text(&text);
            out.push_back(U8(plat::bstr_view(text)));
            // get_text hands the string over to its caller. U8 has made its own copy by now, so
            // the string can be freed here.
            SysFreeString(text);
        }
        return out;
    }
};

// Wraps attribute elements in a full reply of scanner 7. The text goes in unescaped, which lets a
// case pass character references or markup that is cut off.
std::u16string Reply(std::u16string_view values) {
    return u"<?xml version=\"1.0\"?><outArgs><scannerID>7</scannerID><arg-xml><response><opcode>"
           u"5001</opcode><attrib_list>" +
           std::u16string(values) + u"</attrib_list></response></arg-xml></outArgs>";
}

TEST_F(Attributes, ReadBySecondTry) {
    // One answer is scripted, and the first try uses it up. The second try finds none and gets the
    // scanner's own values.
    service->Script("ExecCommand", RSM_ATTR_GET, {S_FALSE, ERROR_REQUEST_FAILED});
    _bstr_t list;
    EXPECT_EQ(proxy->GetAttributes(kModel, kSerial, kList, list), 0);
    // The failed try is logged although the read as a whole succeeds; the good second try adds no
    // line.
    EXPECT_EQ(NewMessages(), Strings{"ExecCommand RSM_ATTR_GET failed. model: M1 serialnumber: S1 "
                                     "Status = 118 Attempt = 1"});
    EXPECT_EQ(service->CountOf("ExecCommand", RSM_ATTR_GET), 3u);  // with the discovery's one
    // The list alone, without what stood around it in the reply.
    EXPECT_EQ(U8(list.view()).rfind("<attrib_list>", 0), 0u) << U8(list.view());
    EXPECT_EQ(Texts(list, u"/attrib_list/attribute/id"), (Strings{"533", "535"}));
    EXPECT_EQ(Texts(list, u"/attrib_list/attribute/value"), (Strings{"M1", "01JAN20"}));
}

// Both tries go wrong in these cases, and the second decides the result: an empty reply followed
// by status 200 returns 104, and the same two in the other order return 122.
TEST_F(Attributes, TwoFailedTries) {
    struct Case {
        // The first answer is for attempt 1, the second for attempt 2. Scripting fewer would let a
        // try through to the scanner's real values.
        std::vector<Answer> answers;
        // Statuses are translated, such as 600 to 110 and 107 to 114, while 555 has no translation
        // and comes back as it is. An empty reply gives 122 and a failed call -1.
        int32_t result;
        Strings lines;
    };
    const std::string failed = "ExecCommand RSM_ATTR_GET failed. model: M1 serialnumber: S1 ";
    const std::string empty =
        "ExecCommand RSM_ATTR_GET returned an empty response. model: M1 serialnumber: S1 ";
    // A reply may be empty in two ways, as a text of length zero or as no text given at all. The
    // fourth case uses one for each try and expects the same line for both.
    const Case cases[] = {
        {{{S_FALSE, 600}, {S_FALSE, 600}},
         110,
         {failed + "Status = 600 Attempt = 1", failed + "Status = 600 Attempt = 2"}},
        {{{S_FALSE, 107}, {S_FALSE, 107}},
         114,
         {failed + "Status = 107 Attempt = 1", failed + "Status = 107 Attempt = 2"}},
        {{{S_FALSE, 555}, {S_FALSE, 555}},
         555,
         {failed + "Status = 555 Attempt = 1", failed + "Status = 555 Attempt = 2"}},
        {{{S_OK, 0, u""}, {S_OK, 0}},
         122,
         {empty + "Status = 0 Attempt = 1", empty + "Status = 0 Attempt = 2"}},
        {{{S_OK, 0}, {S_FALSE, 200}},
         104,
         {empty + "Status = 0 Attempt = 1", failed + "Status = 200 Attempt = 2"}},
        {{{S_FALSE, 200}, {S_OK, 0, u""}},
         122,
         {failed + "Status = 200 Attempt = 1", empty + "Status = 0 Attempt = 2"}},
        // The call fails before the service writes a status.
        {{{RPC_E_TIMEOUT, -1}, {RPC_E_TIMEOUT, -1}},
         -1,
         {failed + "Status = -1 Attempt = 1", failed + "Status = -1 Attempt = 2"}},
    };
    for (const Case& c : cases) {
        for (const Answer& a : c.answers) service->Script("ExecCommand", RSM_ATTR_GET, a);
        // A value set beforehand shows that a failed read leaves the caller's list alone; an empty
        // start could not tell this from a list that was cleared.
        _bstr_t list(u"kept");
        EXPECT_EQ(proxy->GetAttributes(kModel, kSerial, kList, list), c.result);
        EXPECT_EQ(list, u"kept");
        // Checks the lines of both attempts and takes them away, so that the next case starts with
        // none.
        EXPECT_EQ(NewMessages(), c.lines);
    }
}

TEST_F(Attributes, ReadOfAllTries) {
    // The two blanks after "failed." belong to the expected text, as the lines are compared whole.
    const std::string failed = "ExecCommand RSM_ATTR_GETALL failed.  model: M1 serialnumber: S1 ";
    // Pairs of the service's status and the proxy's result. The same number can mean different
    // things on the two sides: status 503 returns 118, but status 118 returns 123.
    const std::pair<LONG, int32_t> cases[] = {{503, 118}, {117, 124}, {118, 123}, {200, 104}};
    for (auto [status, result] : cases) {
        // The answer is scripted twice because a failed read is tried again; with one, the second
        // try would succeed, as the end of this case shows.
        service->Script("ExecCommand", RSM_ATTR_GETALL, {S_FALSE, status});
        service->Script("ExecCommand", RSM_ATTR_GETALL, {S_FALSE, status});
        _bstr_t list(u"kept");
        EXPECT_EQ(proxy->GetAllAttributes(kModel, kSerial, list), result);
        EXPECT_EQ(list, u"kept");
        const std::string s = std::to_string(status);
        EXPECT_EQ(NewMessages(), (Strings{failed + "Status = " + s + " Attempt = 1",
                                          failed + "Status = " + s + " Attempt = 2"}));
    }
    // A first try that fails, then a usable reply.
    service->Script("ExecCommand", RSM_ATTR_GETALL, {S_FALSE, 118});
    _bstr_t list;
    EXPECT_EQ(proxy->GetAllAttributes(kModel, kSerial, list), 0);
    // A good reply holds one element for each supported number, so the sizes agree when the list
    // came through whole.
    EXPECT_EQ(Texts(list, u"/attrib_list/attribute").size(), SupportedNumbers().size());
}

// A reply that arrives but holds no list is not tried again. One answer is scripted for each read,
// so a second try would have found the scanner's values and returned 0 instead of -1.
TEST_F(Attributes, ReplyWithoutList) {
    const std::u16string noList =
        u"<outArgs><arg-xml><response><opcode>5001</opcode></response>"
        u"</arg-xml></outArgs>";
    service->Script("ExecCommand", RSM_ATTR_GET, {S_OK, 0, noList});
    _bstr_t list(u"kept");
    EXPECT_EQ(proxy->GetAttributes(kModel, kSerial, kList, list), -1);
    EXPECT_EQ(list, u"kept");
    // The read of chosen attributes gives no line for this, unlike the read of all attributes
    // below.
    EXPECT_TRUE(NewMessages().empty());
    // The read of all attributes says so, and answers an empty list.
    service->Script("ExecCommand", RSM_ATTR_GETALL, {S_OK, 0, noList});
    EXPECT_EQ(proxy->GetAllAttributes(kModel, kSerial, list), -1);
    // A null BSTR also has length 0, so both checks are needed to show that "kept" gave way to a
    // real, empty string.
    EXPECT_NE(list.GetBSTR(), nullptr);
    EXPECT_EQ(list.length(), 0u);
    EXPECT_EQ(NewMessages(),
              Strings{"Failed to extract data from scanner output xml :" + U8(noList)});
}

// Character references read as their characters; only those to characters that XML
// cannot hold become a blank, so that the reply still loads.
TEST_F(Attributes, CharacterReferencesInAReply) {
    // Traced by letter: &#65; and &#x0000000041; both become A, leading zeros and all, and &#xa;
    // and &#xD; stay line feed and carriage return. The references &#x1;, &#0;, &#x1F;, &#x1A; and
    // &#x110000;, which lies past the last code point 10FFFF, each become one blank.
    service->Script(
        "ExecCommand", RSM_ATTR_GET,
        {S_OK, 0,
         Reply(u"<attribute><id>535</id><name/><datatype>S</datatype><permission>R</permission>"
               u"<value>A&#65;B&#x1;C&#xa;D&#x0000000041;E&#0;F&#x110000;G&#xD;H&#x1F;I&#x1A;"
               u"J&#xA;K</value></attribute>")});
    _bstr_t list;
    EXPECT_EQ(proxy->GetAttributes(kModel, kSerial, kList, list), 0);
    // The carriage return after G shows that the list still holds it as a reference: an XML reader
    // turns a bare one into a line feed.
    EXPECT_EQ(Texts(list, u"/attrib_list/attribute/value"), Strings{"AAB C\nDAE F G\rH I J\nK"});
}

// The client's text is not passed on. Its numbers are read and written anew, so " 533 ,\r\n534\t"
// goes out as "533,534", and a list with anything else in it, or with no number, is refused before
// a call is made.
TEST_F(Attributes, ClientNumberLists) {
    struct Case {
        const char16_t* list;
        const char16_t* sent;  // null: refused, nothing sent
    };
    const Case cases[] = {
        {u"<attrib_list>533</attrib_list>", u"<attrib_list>533</attrib_list>"},
        {u"<attrib_list> 533 ,\r\n534\t</attrib_list>", u"<attrib_list>533,534</attrib_list>"},
        {u"<attrib_list>533,</attrib_list>", nullptr},
        {u"<attrib_list>533,x</attrib_list>", nullptr},
        {u"<attrib_list>-1</attrib_list>", nullptr},
        {u"<attrib_list/>", nullptr},
        {u"<attrib_list>1</attrib_list></arg-xml><arg-string>x", nullptr},
        {u"<attrib_list><attribute>1</attribute></attrib_list>", nullptr},
        {u"533,534", nullptr},
    };
    for (const Case& c : cases) {
        // The service's record of commands keeps growing, so each case compares it with its size
        // just before the read.
        const std::size_t before = service->Commands().size();
        _bstr_t list;
        const int32_t result = proxy->GetAttributes(kModel, kSerial, _bstr_t(c.list), list);
        const auto commands = service->Commands();
        if (!c.sent) {
            EXPECT_EQ(result, -1) << U8(c.list);
            EXPECT_EQ(commands.size(), before) << U8(c.list);
            continue;
        }
        EXPECT_EQ(result, 0) << U8(c.list);
        // One command more, not two, shows that a good read is not repeated. The check stops the
        // case here because back() below needs an entry.
        ASSERT_EQ(commands.size(), before + 1);
        EXPECT_EQ(commands.back().second, u"<inArgs><scannerID>7</scannerID><cmdArgs><arg-xml>" +
                                              std::u16string(c.sent) +
                                              u"</arg-xml></cmdArgs></inArgs>");
    }
}

// The property record of an instance from one read of its 56 attributes.
TEST_F(Attributes, PropertyRecord) {
    // The entries give number, type, text and numeric value. The blanks around M1 must be gone in
    // the record, and the characters & and < must survive the way through XML. Number 9999 has no
    // place in the record.
    service->SetScannerData(7, {SupportedNumbers(),
                                {{533, 'S', u" M1 "},
                                 {534, 'S', u"S1"},
                                 {20011, 'S', u"R&D <2>"},
                                 {128, 'F', u"", 1},
                                 {518, 'B', u"", 2},
                                 {292, 'F', u"", 0},
                                 {9999, 'S', u"ignored"}}});
    MOFProperties record;
    EXPECT_TRUE(proxy->GetMOFProperties(kModel, kSerial, &record));
    const auto commands = service->Commands();
    // The service's own reader takes the request apart, which shows that all 56 numbers went out
    // in a single command.
    const auto read = service->Read(RSM_ATTR_GET, commands.back().second);
    EXPECT_EQ(read.numbers.size(), 56u);
    EXPECT_EQ(record.PartNumber, u"M1");
    EXPECT_EQ(record.RSMVersion, u"R&D <2>");
    EXPECT_EQ(record.LowPowerMode, 1);
    EXPECT_EQ(record.RasterMode, 2);
    EXPECT_EQ(record.DataMatrix, 0);
    EXPECT_EQ(record.FirmwareVersion, u"");  // not answered
    // A number that was not answered stays 255, which keeps it apart from an answered 0, as in
    // DataMatrix above.
    EXPECT_EQ(record.BeeperVolume, 255);
    // A reply that does not parse.
    service->Script("ExecCommand", RSM_ATTR_GET,
                    {S_OK, 0, Reply(u"<attribute><id>533</id><value>X</value></attribute>")});
    // The reply scripted above is complete XML that lacks name, datatype and permission; the id
    // and the value are enough to fill the record.
    MOFProperties other;
    EXPECT_TRUE(proxy->GetMOFProperties(kModel, kSerial, &other));
    EXPECT_EQ(other.PartNumber, u"X");
    NewMessages();
    // The cut-off elements make the closing tags of the reply mismatch, so the whole reply fails
    // to load.
    service->Script("ExecCommand", RSM_ATTR_GET, {S_OK, 0, Reply(u"<attribute><id>")});
    EXPECT_FALSE(proxy->GetMOFProperties(kModel, kSerial, &other));
    EXPECT_TRUE(NewMessages().empty());  // the reply did not load: the read failed
}

TEST_F(Attributes, SupportedAttributesOncePerModel) {
    const _bstr_t model(u"M3");  // a model the discovery has not read
    // Gives the new model the id of the existing scanner, so that its reads are answered without
    // another discovery.
    StoreScannerId(kSerial, model, _bstr_t(u"7"));
    service->SetScannerData(7, {{533, 534}, {}});
    // The getter looks in the cache and does not read: null means that the model has not been read
    // yet.
    EXPECT_EQ(proxy->GetSupportedAttribs(model), nullptr);
    EXPECT_TRUE(proxy->EnsureSupportedAttribs(model, kSerial));
    const SupportedAttribMap* set = proxy->GetSupportedAttribs(model);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(*set, (SupportedAttribMap{{533, true}, {534, true}}));
    EXPECT_EQ(set->count(535), 0u);
    // The count is taken after the first read; the second call must leave it unchanged, and the
    // cached set must stay at the same address.
    const std::size_t reads = service->CountOf("ExecCommand", RSM_ATTR_GETALL);
    EXPECT_TRUE(proxy->EnsureSupportedAttribs(model, kSerial));
    EXPECT_EQ(service->CountOf("ExecCommand", RSM_ATTR_GETALL), reads);
    EXPECT_EQ(proxy->GetSupportedAttribs(model), set);
    // A list that does not parse: the error handler's line, nothing cached, and the next
    // call reads again.
    const _bstr_t model2(u"M2");
    StoreScannerId(kSerial, model2, _bstr_t(u"7"));
    service->Script("ExecCommand", RSM_ATTR_GETALL,
                    {S_OK, 0,
                     u"<outArgs><arg-xml><response><attrib_list><attribute>1"
                     u"</attribute><attribute>x</attrib_list></response></arg-xml>"
                     u"</outArgs>"});
    NewMessages();
    EXPECT_FALSE(proxy->EnsureSupportedAttribs(model2, kSerial));
    EXPECT_EQ(NewMessages().size(), 1u);  // the extraction's line: the reply does not load
    // A failure must not leave an empty set behind, which would pass for a model that supports
    // nothing.
    EXPECT_EQ(proxy->GetSupportedAttribs(model2), nullptr);
    // A reply that loads, whose list the reader refuses on its own (its elements' prefix is
    // declared outside it): the reader's line, nothing cached.
    service->Script("ExecCommand", RSM_ATTR_GETALL,
                    {S_OK, 0,
                     u"<outArgs xmlns:v=\"urn:v\"><arg-xml><response><attrib_list>"
                     u"<v:attribute>1</v:attribute></attrib_list></response></arg-xml>"
                     u"</outArgs>"});
    NewMessages();
    EXPECT_FALSE(proxy->EnsureSupportedAttribs(model2, kSerial));
    const Strings lines = NewMessages();
    ASSERT_EQ(lines.size(), 1u);
    // The rest of the line is the reader's own description, so the start alone is compared.
    EXPECT_EQ(lines[0].rfind("Fatal Error in xml: ", 0), 0u) << lines[0];
    EXPECT_EQ(proxy->GetSupportedAttribs(model2), nullptr);
    service->Script("ExecCommand", RSM_ATTR_GETALL,
                    {S_OK, 0,
                     u"<outArgs><arg-xml><response><opcode>5000</opcode><attrib_list/>"
                     u"</response></arg-xml></outArgs>"});
    // A list without attributes is a good answer and is cached as an empty set, unlike the two
    // failures before it.
    EXPECT_TRUE(proxy->EnsureSupportedAttribs(model2, kSerial));
    ASSERT_NE(proxy->GetSupportedAttribs(model2), nullptr);
    EXPECT_TRUE(proxy->GetSupportedAttribs(model2)->empty());
}

TEST_F(Attributes, NamesFromTheMetadataFile) {
    service->SetScannerData(7, {{533, 534, 535, 536}, {}});
    _bstr_t list;
    // No file: the names the service wrote (empty).
    EXPECT_EQ(proxy->GetAllAttributes(kModel, kSerial, list), 0);
    // The name attribute is there but empty; four numbers give four empty names.
    EXPECT_EQ(Texts(list, u"/attrib_list/attribute", u"name"), Strings(4, ""));
    // Of the two entries for 534 the later one wins. Ids are compared as text, so "0535" does not
    // name 535. An entry without a name leaves its attribute unnamed, and one without an id is
    // passed over.
    MetaData(
        "<?xml version=\"1.0\"?>\n<attrib_meta_data>\n"
        "  <attribute id=\"533\" name=\"Model Number\"/>\n"
        "  <attribute id=\"534\" name=\"Serial\"/>\n"
        "  <attribute id=\"534\" name=\"Serial &amp; more\"/>\n"
        "  <attribute id=\"0535\" name=\"not 535\"/>\n"
        "  <attribute id=\"536\"/>\n"
        "  <attribute name=\"no id\"/>\n"
        "</attrib_meta_data>\n");
    // The same proxy now finds the names, so the earlier absence of the file was not remembered.
    EXPECT_EQ(proxy->GetAllAttributes(kModel, kSerial, list), 0);
    EXPECT_EQ(Texts(list, u"/attrib_list/attribute"), (Strings{"533", "534", "535", "536"}));
    EXPECT_EQ(Texts(list, u"/attrib_list/attribute", u"name"),
              (Strings{"Model Number", "Serial & more", "", ""}));
    // The merge on its own: a list that is not XML stays as it is.
    _bstr_t notXml(u"533,534");
    EXPECT_EQ(CVellicorProxy::AddAttribNamesFromMetaData(notXml), -1);
    EXPECT_EQ(notXml, u"533,534");
    // A file that does not load is as one that is absent.
    MetaData("<attrib_meta_data><attribute id=\"533\" name=\"x\"></attrib_meta_data>");
    _bstr_t same(u"<attrib_list><attribute name=\"\">533</attribute></attrib_list>");
    EXPECT_EQ(CVellicorProxy::AddAttribNamesFromMetaData(same), 0);
    EXPECT_EQ(same, u"<attrib_list><attribute name=\"\">533</attribute></attrib_list>");
    // The text that gave -1 above gives 0 here: with no usable file there is nothing to merge, and
    // the list is not judged.
    EXPECT_EQ(CVellicorProxy::AddAttribNamesFromMetaData(notXml), 0);
}

// The sample file that the demo installs names the attributes of an instance.
TEST_F(Attributes, SampleMetadataFile) {
    // The run must set this variable to the folder that holds the sample file.
    const char* bin = std::getenv("VX_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    std::ifstream in(std::filesystem::path(bin) / "ScannerAttribMetaData.xml", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that could not be opened leaves the text empty, so this also catches a missing
    // sample.
    ASSERT_FALSE(text.str().empty());
    MetaData(text.str());
    // The numbers are out of order on purpose of the check below: the names must come back in the
    // scanner's order, 140 before 9.
    service->SetScannerData(7, {{533, 534, 140, 6000, 9}, {}});
    _bstr_t list;
    EXPECT_EQ(proxy->GetAllAttributes(kModel, kSerial, list), 0);
    EXPECT_EQ(
        Texts(list, u"/attrib_list/attribute", u"name"),
        (Strings{"PartNumber", "SerialNumber", "BeeperVolume", "BeeperLEDControl", "Code93"}));
}

TEST_F(Attributes, DataLinesFollowLevelAndSwitch) {
    const std::string request = "<inArgs><scannerID>7</scannerID><cmdArgs><arg-xml>" +
                                U8(kList.view()) + "</arg-xml></cmdArgs></inArgs>";
    _bstr_t list;
    // At level 24 a failed try writes its request after the error line, while the good second try
    // writes nothing, which makes two lines.
    Settings({{u"level", 24}});
    service->Script("ExecCommand", RSM_ATTR_GET, {S_FALSE, 118});
    EXPECT_EQ(proxy->GetAttributes(kModel, kSerial, kList, list), 0);
    auto lines = NewMessages();
    ASSERT_EQ(lines.size(), 2u);  // the failed try and its request
    EXPECT_EQ(lines[1], "ExecCommand RSM_ATTR_GET, input: " + request);
    // The switch works on its own: at level 0 a read that succeeds writes its request and its
    // reply. Settings take effect on the next read, without a new connection.
    Settings({{u"level", 0}, {u"lggtattr", 1}});
    EXPECT_EQ(proxy->GetAttributes(kModel, kSerial, kList, list), 0);
    lines = NewMessages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ExecCommand RSM_ATTR_GET, input: " + request);
    EXPECT_EQ(lines[1].rfind("Response: <?xml", 0), 0u) << lines[1];
    // The switch is turned off again, so that the level alone brings out the two lines of the read
    // of all attributes.
    Settings({{u"lggtattr", 0}, {u"level", 35}});
    EXPECT_EQ(proxy->GetAllAttributes(kModel, kSerial, list), 0);
    lines = NewMessages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "ExecCommand RSM_ATTR_GETALL, input: <inArgs><scannerID>7</scannerID>"
              "</inArgs>");
    EXPECT_EQ(lines[1].rfind("output : <?xml", 0), 0u) << lines[1];
}

}  // namespace
