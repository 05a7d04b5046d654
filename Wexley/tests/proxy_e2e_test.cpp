// End to end: the proxy against the real Vellicor program, with the IBM hand-held plug-in
// beside it and a simulated scanner (vxsim) on the device bus. The proxy connects (the
// service is started by the activation), discovers the scanner with its properties, reads
// attributes, sets one and reads it back, and drives the beeper; taken down, it leaves
// the service, which then ends.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "VellicorProxy.h"
#include "platform/io.h"
#include "support/child_process.h"
#include "wexley_test_support.h"

namespace {

using namespace wexley_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kBound = std::chrono::milliseconds(60000);

std::string U8(std::u16string_view text) {
    return plat::to_utf8(text);
}

// The text of the element at path of an XML text; "none" when there is none.
std::string ElementText(const _bstr_t& xml, const std::u16string& path) {
    plat::com::ComPtr<IXMLDOMDocument> doc;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                                doc.put_void())))
        return "none";
    VARIANT_BOOL ok = VARIANT_FALSE;
    plat::com::ComPtr<IXMLDOMNode> node;
    if (FAILED(doc->loadXML(xml, &ok)) || !ok ||
        doc->selectSingleNode(_bstr_t(std::u16string_view(path)), node.put()) != S_OK)
        return "none";
    BSTR text = nullptr;
    node->get_text(&text);
    const _bstr_t holder(text, false);
    return U8(holder.view());
}

// The process running the program at exe, or 0.
pid_t ProcessOf(const fs::path& exe) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const fs::path link = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && link == exe)
            return static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    }
    return 0;
}

// Waits (bounded) for a process to end; true when it did.
bool WaitProcessEnd(pid_t pid) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;  // gone already
    pollfd p{fd, POLLIN, 0};
    const bool ended = poll(&p, 1, static_cast<int>(kBound.count())) == 1;
    close(fd);
    return ended;
}

class EndToEnd : public WexleyTest {
protected:
    void SetUp() override {
        WexleyTest::SetUp();
        OpenLogFile();
        const char* binDir = std::getenv("VX_BIN_DIR");
        ASSERT_NE(binDir, nullptr);
        bin = fs::path(binDir);
        // The service and its plug-in in a folder of the machine root, registered there:
        // a folder per run, should one process run the case again.
        static int installs = 0;
        const fs::path base = plat::machine_path("svc" + std::to_string(++installs));
        service = base / "bin";
        fs::create_directories(service);
        fs::copy_file(bin / "Vellicor", service / "Vellicor");
        fs::copy_file(bin / "Quenby.so", service / "Quenby.so");
        // The provider module lies beside the service too; the service's loader loads and
        // frees it with the plug-ins, and must start and end as without it.
        fs::copy_file(bin / "Wexley.so", service / "Wexley.so");
        fs::create_directory_symlink(fs::canonical(bin / ".." / "lib"), base / "lib");
        std::ofstream(service / "vxlog_config.xml") << R"(<?xml version="1.0"?>
<log_configuration>
  <sinks>
    <sink type="rotating_logger_mt">
      <property key="log_path" value="."/>
      <property key="log_pattern" value="%l|%v"/>
      <property key="max_file_size" value="1048576"/>
      <property key="log_level" value="2"/>
    </sink>
  </sinks>
</log_configuration>
)";
        ASSERT_EQ(
            vxtest::run(vxtest::program((service / "Vellicor").string(), {"-RegServer"})).code, 0);
        // The scanner is on the bus before the service starts.
        vxtest::Spawn spawn = vxtest::program(
            (bin / "vxsim").string(), {"ibm-handheld", "--serial", "VX-1", "--model", "HH-1000"});
        spawn.pipe_in = spawn.pipe_out = spawn.pipe_err = true;
        sim = std::make_unique<vxtest::Child>(spawn);
        ASSERT_TRUE(sim->started());
        ASSERT_TRUE(sim->read_until("ready", kBound));
        proxy = std::make_unique<CVellicorProxy>();
    }
    void TearDown() override {
        // Taken down, the proxy releases the service's last object: the service ends.
        if (proxy) {
            EXPECT_TRUE(proxy->UnInitialize());
        }
        proxy.reset();
        if (servicePid != 0) {
            EXPECT_TRUE(WaitProcessEnd(servicePid)) << "the service did not end";
        }
        if (sim) {
            sim->write("quit\n");
            EXPECT_EQ(sim->wait(), 0);
        }
        WexleyTest::TearDown();
    }

    fs::path bin, service;
    std::unique_ptr<vxtest::Child> sim;
    std::unique_ptr<CVellicorProxy> proxy;
    pid_t servicePid = 0;
};

TEST_F(EndToEnd, ProxyDiscoversReadsAndSetsAnAttribute) {
    ASSERT_TRUE(proxy->Initialize());
    servicePid = ProcessOf(fs::canonical(service / "Vellicor"));
    ASSERT_NE(servicePid, 0);
    ASSERT_TRUE(proxy->OpenLogicalDevice(u""));

    // The scanner with its properties.
    MOFPropertiesMap map;
    ASSERT_TRUE(proxy->DiscoverDevices(&map));
    ASSERT_EQ(map.size(), 1u);
    const MOFProperties& record = map.begin()->second;
    EXPECT_EQ(record.PartNumber, u"HH-1000");
    EXPECT_EQ(record.SerialNumber, u"VX-1");
    EXPECT_FALSE(record.FirmwareVersion.empty());
    EXPECT_FALSE(record.DeviceClass.empty());
    EXPECT_EQ(record.UPCA, 1);
    EXPECT_EQ(record.UPCE, 0);
    const _bstr_t model(u"HH-1000"), serial(u"VX-1");
    const SupportedAttribMap* supported = proxy->GetSupportedAttribs(model);
    ASSERT_NE(supported, nullptr);
    EXPECT_EQ(supported->count(533), 1u);
    EXPECT_EQ(supported->count(2), 1u);

    // Attributes read by list, one set, and read again.
    auto valueOf = [&](int id) {
        _bstr_t list;
        EXPECT_EQ(
            proxy->GetAttributes(model, serial, _bstr_t(u"<attrib_list>1,2</attrib_list>"), list),
            0);
        return ElementText(
            list, u"/attrib_list/attribute[id=" + plat::to_utf16(std::to_string(id)) + u"]/value");
    };
    EXPECT_EQ(valueOf(1), "True");
    EXPECT_EQ(valueOf(2), "False");
    EXPECT_EQ(proxy->SetAttributes(model, serial,
                                   _bstr_t(u"<attrib_list><attribute><id>2</id><datatype>F"
                                           u"</datatype><value>True</value></attribute>"
                                           u"</attrib_list>")),
              0);
    EXPECT_EQ(valueOf(2), "True");

    // The beeper: attribute 6000 reaches the scanner.
    EXPECT_EQ(proxy->ControlBeeperLED(model, serial, 3), 0);
    EXPECT_TRUE(sim->read_until("17 70 58 03", kBound));  // 6000, type X, value 3
    // A scanner the service does not have.
    EXPECT_EQ(proxy->RebootDevice(_bstr_t(u"HH-1000"), _bstr_t(u"VX-2")), -1);
    EXPECT_TRUE(Messages().empty());
}

}  // namespace
