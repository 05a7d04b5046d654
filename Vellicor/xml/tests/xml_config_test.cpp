// The serial-port and IP sections of "Config.xml", and the firmware name of an
// archive's "Metadata.xml".
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "EventHandler.h"
#include "EventHandlerXml.h"
#include "XMLProcessor.h"
#include "host_types.h"
#include "platform/base.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "status_codes.h"

namespace {

// The hub's port table as the hub keeps it: 50 entries, the first entry of a
// port number is the one that changes.
struct PortTable final : IConfigPortTable {
    struct Entry {
        int32_t port, baud, type;
        // Lets EXPECT_EQ compare whole vectors of entries, order included.
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> entries;
    // Stays -1 until SetIPDeviceCount is called, so a case that expects -1 checks that no count
    // was passed on.
    int32_t ip = -1;
    // Counts the calls, so that a table cleared twice, or not at all, shows up in the test.
    int clears = 0;

    void ClearPortTable() override {
        entries.clear();
        ++clears;
    }
    // A new entry starts with baud 0 and type 0, and these zeros show in the expected tables where
    // reading stopped before the later attributes. The same port number may be added twice, and a
    // port beyond the 50th entry is dropped silently.
    void AddPort(int32_t port) override {
        if (entries.size() < 50) entries.push_back({port, 0, 0});
    }
    // Stops at the first match. For two ports with id 3, the second one's baud therefore lands in
    // the first entry, and the second entry keeps 0. A port that was not added changes nothing.
    void SetPortBaud(int32_t port, int32_t baud) override {
        for (auto& e : entries)
            if (e.port == port) {
                e.baud = baud;
                return;
            }
    }
    // Follows the same first-match rule. The code comes from HostTypeCodeFromName, and the cases
    // below expect 3 for "SSI", 11 for "SSI_BT" and -1 for a name it does not know, such as "ssi"
    // in small letters.
    void SetPortHostType(int32_t port, const char* name) override {
        for (auto& e : entries)
            if (e.port == port) {
                e.type = HostTypeCodeFromName(name);
                return;
            }
    }
    void SetIPDeviceCount(int32_t value) override { ip = value; }
};

std::string ReadFixture(const char* name) {
    // Binary mode keeps the line ends as they are in the file. A fixture that cannot be opened
    // gives an empty string here, so the mistake shows up later as a wrong status.
    std::ifstream in(std::string(VX_XML_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Both the scratch block and the text are freed before the return, so what a test looks at
// afterwards must have been passed to the table by value.
int32_t Read(const std::u16string& text, PortTable& table) {
    HGLOBAL scratch = GlobalAlloc(GMEM_ZEROINIT, XML_SCRATCH_SIZE);
    BSTR bstr = plat::alloc_bstr(text);
    int32_t status = XMLProcessor::ReadConfig(&table, scratch, bstr);
    SysFreeString(bstr);
    GlobalFree(scratch);
    return status;
}

// Wraps the ports in the smallest document that has a serial section, so that a case shows just
// what matters to it.
std::u16string Serial(const std::u16string& ports) {
    return u"<config><serial_mode_settings>" + ports + u"</serial_mode_settings></config>";
}

using E = PortTable::Entry;

// entries and ip give the table expected after the call, for failing cases too: a read that fails
// midway keeps what it had already passed on.
struct ConfigCase {
    const char* what;
    std::u16string text;
    int32_t status;
    std::vector<E> entries;
    int32_t ip;
};

// GoogleTest finds this by its name and prints the case's label instead of the raw bytes of the
// struct.
void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.what;
}

class ReadConfigCases : public testing::TestWithParam<ConfigCase> {};

TEST_P(ReadConfigCases, TableAndStatus) {
    const ConfigCase& c = GetParam();
    // A fresh table for each case, so the count of clears below belongs to this one read.
    PortTable table;
    EXPECT_EQ(Read(c.text, table), c.status) << c.what;
    EXPECT_EQ(table.entries, c.entries) << c.what;
    EXPECT_EQ(table.ip, c.ip) << c.what;
    // Expected of failing cases as well, even for text that is refused for its length: the table
    // is cleared once whatever the outcome, so old ports do not survive a bad file.
    EXPECT_EQ(table.clears, 1);
}

// Ids run from 1 to n. From 10 on they take two characters, the longest id the cases accept.
std::u16string Ports(int n) {
    std::u16string out;
    for (int i = 1; i <= n; ++i)
        out += u"<port id=\"" + plat::to_utf16(std::to_string(i)) + u"\" baud=\"1\" name=\"SSI\"/>";
    return out;
}

// The entries that Ports(n) should produce, with 3 as the code of "SSI". The 50-port case expects
// just 49 of them, since the 50th port is refused.
std::vector<E> PortEntries(int n) {
    std::vector<E> out;
    for (int i = 1; i <= n; ++i) out.push_back({i, 1, 3});
    return out;
}

// Adds blanks after the root element, which are allowed there, to bring a text to an exact length.
// The length must not be below the text's own, or resize would cut the document. The cases use it
// on both sides of the limit: 1999 characters pass and 2000 are refused.
std::u16string Padded(std::u16string text, std::size_t length) {
    text.resize(length, u' ');
    return text;
}

// Attributes take effect in the order they are written. With name before id, the host type is set
// while the port has no entry yet, so the result is {3, 9600, 0}. A baud of 1000000 has seven
// characters and fails after the id was added, which leaves {1, 0, 0}. The shortest accepted text
// has 23 characters: the two config tags take 17, so five blanks give 22 and fail, and six pass.
// New cases should state the partial table as well as the status.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadConfigCases,
    testing::Values(
        ConfigCase{"the fixture",
                   plat::to_utf16(ReadFixture("Config.xml")),
                   0,
                   {{3, 9600, 3}, {12, 0, 0}, {5, 38400, 7}},
                   4},
        ConfigCase{"name before id",
                   Serial(u"<port name=\"SSI\" id=\"3\" baud=\"9600\"/>"),
                   0,
                   {{3, 9600, 0}},
                   -1},
        ConfigCase{"two ports of one id",
                   Serial(u"<port id=\"3\" baud=\"1200\" name=\"SSI\"/>"
                          u"<port id=\"3\" baud=\"4800\" name=\"SSI_BT\"/>"),
                   0,
                   {{3, 4800, 11}, {3, 0, 0}},
                   -1},
        ConfigCase{"id of 51 keeps what came before",
                   Serial(u"<port id=\"2\" baud=\"1\" name=\"SSI\"/><port id=\"51\" baud=\"1\" "
                          u"name=\"SSI\"/>"),
                   ERROR_XML_INVALID_ARG,
                   {{2, 1, 3}},
                   -1},
        ConfigCase{"id over 2 characters",
                   Serial(u"<port id=\"003\" baud=\"1\" name=\"SSI\"/>"),
                   ERROR_XML_EXCEED_BUFFER_LENGTH,
                   {},
                   -1},
        ConfigCase{"baud over 6 characters",
                   Serial(u"<port id=\"1\" baud=\"1000000\" name=\"SSI\"/>"),
                   ERROR_XML_EXCEED_BUFFER_LENGTH,
                   {{1, 0, 0}},
                   -1},
        ConfigCase{"baud not digits",
                   Serial(u"<port id=\"1\" baud=\"96OO\" name=\"SSI\"/>"),
                   ERROR_XML_INVALID_ARG,
                   {{1, 0, 0}},
                   -1},
        ConfigCase{"name over 7 characters",
                   Serial(u"<port id=\"1\" baud=\"2\" name=\"USBIBMHID\"/>"),
                   ERROR_XML_EXCEED_BUFFER_LENGTH,
                   {{1, 2, 0}},
                   -1},
        ConfigCase{"unknown host name",
                   Serial(u"<port id=\"1\" baud=\"2\" name=\"ssi\"/>"),
                   0,
                   {{1, 2, -1}},
                   -1},
        ConfigCase{
            "two attributes", Serial(u"<port id=\"1\" baud=\"2\"/>"), ERROR_INVALID_INXML, {}, -1},
        ConfigCase{"other attribute",
                   Serial(u"<port id=\"1\" baud=\"2\" kind=\"x\"/>"),
                   ERROR_INVALID_INXML,
                   {{1, 2, 0}},
                   -1},
        ConfigCase{"content in a port",
                   Serial(u"<port id=\"1\" baud=\"2\" name=\"SSI\">x</port>"),
                   ERROR_INVALID_INXML,
                   {{1, 2, 3}},
                   -1},
        ConfigCase{"comment between ports",
                   Serial(u"<!--x--><port id=\"1\" baud=\"2\" name=\"SSI\"></port>\n"),
                   0,
                   {{1, 2, 3}},
                   -1},
        ConfigCase{"49 ports", Padded(Serial(Ports(49)), 1999), 0, PortEntries(49), -1},
        ConfigCase{"50th port", Serial(Ports(50)), ERROR_INVALID_INXML, PortEntries(49), -1},
        ConfigCase{"other element in the section", Serial(u"<baud/>"), ERROR_INVALID_INXML, {}, -1},
        ConfigCase{"second section",
                   u"<config><serial_mode_settings></serial_mode_settings>"
                   u"<serial_mode_settings></serial_mode_settings></config>",
                   ERROR_INVALID_INXML,
                   {},
                   -1},
        ConfigCase{"empty section",
                   u"<config><serial_mode_settings/><x/></config>",
                   ERROR_INVALID_INXML,
                   {},
                   -1},
        ConfigCase{"IP scanners",
                   u"<config><ip_device_settings><port>12</port></ip_device_settings></config>",
                   0,
                   {},
                   12},
        ConfigCase{
            "IP value of 1000000",
            u"<config><ip_device_settings><port>1000000</port></ip_device_settings></config>",
            ERROR_XML_INVALID_ARG,
            {},
            -1},
        ConfigCase{"IP section without port",
                   u"<config><ip_device_settings><count>1</count></ip_device_settings></config>",
                   ERROR_INVALID_INXML,
                   {},
                   -1},
        ConfigCase{"elements of other sections are passed over",
                   u"<config><emul><port>x</port><serial_mode>1</serial_mode></emul></config>",
                   0,
                   {},
                   -1},
        ConfigCase{"empty root", u"<?xml version=\"1.0\"?>\n<config/>   ", 0, {}, -1},
        ConfigCase{"other root",
                   u"<configuration><serial_mode_settings/></configuration>",
                   ERROR_INVALID_INXML,
                   {},
                   -1},
        ConfigCase{"22 characters", u"<config>     </config>", ERROR_INVALID_INXML, {}, -1},
        ConfigCase{"23 characters", u"<config>      </config>", 0, {}, -1},
        ConfigCase{"2000 characters",
                   Padded(Serial(u"<port id=\"1\" baud=\"2\" name=\"SSI\"/>"), 2000),
                   ERROR_XML_INXML_EXCEED_LENGTH,
                   {},
                   -1},
        ConfigCase{"document type",
                   u"<!DOCTYPE config><config><a/></config>",
                   ERROR_INVALID_INXML,
                   {},
                   -1},
        ConfigCase{"characters after the root keep what was read",
                   Serial(u"<port id=\"1\" baud=\"2\" name=\"SSI\"/>") + u"\x1a",
                   ERROR_INVALID_INXML,
                   {{1, 2, 3}},
                   -1},
        ConfigCase{"malformed after a port",
                   u"<config><serial_mode_settings><port id=\"1\" baud=\"2\" name=\"SSI\"/>"
                   u"<a></serial_mode_settings></config>",
                   ERROR_INVALID_INXML,
                   {{1, 2, 3}},
                   -1}));

// With table, scratch block and text all null, the answer is the null-pointer status. Empty text
// with a real table is a different error, that of a malformed document.
TEST(ReadConfig, NullTableAndEmptyText) {
    EXPECT_EQ(XMLProcessor::ReadConfig(static_cast<IConfigPortTable*>(nullptr), nullptr, nullptr),
              ERROR_NULL_POINTER);
    PortTable table;
    EXPECT_EQ(Read(u"", table), ERROR_INVALID_INXML);
}

// ---- Metadata.xml ----------------------------------------------------------------------

std::string WriteFile(const std::string& name, const std::string& bytes) {
    // Truncating lets the cases write the same file name one after another. The stream is closed
    // when the function returns, so the bytes are in the file before the caller opens the path.
    std::string path = (plat::machine_path("metadata") / name).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return path;
}

TEST(ReadMetadata, FindsTheLastFirmwareBelowFiles) {
    char name[FIRMWARE_NAME_SIZE];
    std::string path = std::string(VX_XML_FIXTURES) + "/Metadata.xml";
    // ASSERT ends the test on failure, because name has no initial value to compare.
    ASSERT_EQ(XMLProcessor::ReadMetadata(path.c_str(), name), 0);
    EXPECT_STREQ(name, "CAAC1234.DAT");
}

// A firmware element counts below files; one that stands before it is ignored and gives status 0
// with an empty name. The name comes back as UTF-8, so the two bytes C3 A9 return unchanged. A
// document type is refused outright, before its entity could put the content of another file into
// the name.
TEST(ReadMetadata, Cases) {
    struct {
        const char* what;
        std::string text;
        int32_t status;
        const char* name;
    } cases[] = {
        {"no firmware", "<metadata><files><file>a</file></files></metadata>", 0, ""},
        {"firmware before files", "<metadata><firmware>x.dat</firmware><files/></metadata>", 0, ""},
        {"non-ASCII name", "<metadata><files><firmware>\xC3\xA9.dat</firmware></files></metadata>",
         0, "\xC3\xA9.dat"},
        {"name of 260 characters",
         "<metadata><files><firmware>" + std::string(260, 'n') + "</firmware></files></metadata>",
         ERROR_XML_EXCEED_BUFFER_LENGTH, ""},
        {"document type refused",
         "<!DOCTYPE m [<!ENTITY e SYSTEM \"/etc/passwd\">]><metadata><files><firmware>&e;"
         "</firmware></files></metadata>",
         ERROR_XML_ELEMENT_CANT_READ, ""},
        {"not well-formed", "<metadata><files><firmware>a.dat</firmware></files>",
         ERROR_XML_ELEMENT_CANT_READ, ""},
    };
    for (auto& c : cases) {
        // Filled beforehand so that an expected empty name proves the buffer was written, in the
        // failing cases too.
        char name[FIRMWARE_NAME_SIZE] = "junk";
        std::string path = WriteFile("Metadata.xml", c.text);
        EXPECT_EQ(XMLProcessor::ReadMetadata(path.c_str(), name), c.status) << c.what;
        EXPECT_STREQ(name, c.name) << c.what;
    }
    char name[FIRMWARE_NAME_SIZE];
    // A file that cannot be opened has its own status, apart from that of a file that opens but
    // does not parse.
    EXPECT_EQ(XMLProcessor::ReadMetadata("/no/such/Metadata.xml", name),
              ERROR_XMLREADER_NOT_CREATED);
}

// Adds nothing, so the calls below run what CEventHandlerXml itself provides.
struct TestHub : CEventHandlerXml {};

// The expected names are relative and contain no ".." part: leading separators and the drive are
// removed, and the separators in between stay as written. A ".." also takes away the folder before
// it, so "a/../../b.dat" becomes "b.dat" and not "a/b.dat". A name of just ".." becomes empty,
// still with status 0, so a caller has to expect an empty name.
TEST(GetFirmwareFileName, NameNeverLeadsOutOfTheFolder) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"fw.dat", "fw.dat"},
        {"..\\..\\Windows\\fw.dat", "Windows\\fw.dat"},
        {"../../etc/passwd", "etc/passwd"},
        {"/abs/fw.dat", "abs/fw.dat"},
        {"C:\\fw.dat", "fw.dat"},
        {"a/../../b.dat", "b.dat"},
        {"..", ""},
    };
    TestHub hub;
    for (auto& c : cases) {
        std::string path = WriteFile("Metadata.xml", std::string("<metadata><files><firmware>") +
                                                         c.in + "</firmware></files></metadata>");
        char name[MAX_PATH];
        // Status 0 is required before the comparison, as name is not initialised.
        ASSERT_EQ(hub.GetFirmwareFileName(path.c_str(), name), 0) << c.in;
        EXPECT_STREQ(name, c.out) << c.in;
    }
}

}  // namespace

namespace {

// The hub reads "Config.xml" beside the program into its own table.
TEST(ReadConfig, IntoTheHubsTable) {
    const std::filesystem::path folder = plat::machine_path("program-config");
    // The file must be in place before the hub is constructed, as no separate call to load it
    // follows. Overwriting lets the test run again in a folder that still holds the earlier copy.
    std::filesystem::copy_file(std::string(VX_XML_FIXTURES) + "/Config.xml", folder / "Config.xml",
                               std::filesystem::copy_options::overwrite_existing);
    CEventHandler hub(folder.string());
    // ASSERT, because the loop below reads three entries by index.
    ASSERT_EQ(hub.GetPortCount(), 3);
    // The same entries as in the "the fixture" case above, so the hub's own table and PortTable
    // are held to the same result.
    const PortTable::Entry expected[] = {{3, 9600, 3}, {12, 0, 0}, {5, 38400, 7}};
    for (int i = 0; i < 3; ++i) {
        const PortEntry& e = hub.GetPortEntry(i);
        // Converted to PortTable::Entry to use its comparison. The outer parentheses keep the
        // commas within the braces from splitting the macro's arguments.
        EXPECT_EQ((PortTable::Entry{e.nPort, e.nBaud, e.nHostType}), expected[i]) << i;
    }
    EXPECT_EQ(hub.GetIPDeviceCount(), 4);

    // Reads a second text into the hub, which still holds the three ports from its file.
    HGLOBAL scratch = GlobalAlloc(GMEM_ZEROINIT, XML_SCRATCH_SIZE);
    BSTR text = plat::alloc_bstr(
        u"<config><serial_mode_settings><port id=\"51\" baud=\"1\" "
        u"name=\"SSI\"/></serial_mode_settings></config>");
    EXPECT_EQ(XMLProcessor::ReadConfig(&hub, scratch, text), ERROR_XML_INVALID_ARG);
    // The id 51 is refused before a port is added, and the earlier three are gone: a failed read
    // leaves the hub with an empty table, not with its previous one.
    EXPECT_EQ(hub.GetPortCount(), 0);
    SysFreeString(text);
    GlobalFree(scratch);
}

}  // namespace
