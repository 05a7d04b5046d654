// "Config.xml" through each of its readers: the service's serial-port and IP reader (the
// text in the ANSI code page, as the hub hands it over), the data-format settings with
// their prefix and suffix applied to decode data, and the keyboard emulator's keys.
#include <fstream>

#include "KeyboardEmulator.h"
#include "SdfSettings.h"
#include "XMLProcessor.h"
#include "fuzz_support.h"
#include "platform/base.h"
#include "platform/kernel.h"
#include "platform/text.h"

namespace {

// Keeps nothing: the reader's calls are what is exercised.
struct PortTable : IConfigPortTable {
    void ClearPortTable() override { ports = 0; }
    void AddPort(int32_t) override { ++ports; }
    void SetPortBaud(int32_t, int32_t) override {}
    void SetPortHostType(int32_t, const char* name) override {
        if (name == nullptr) std::abort();
        volatile std::size_t length = std::strlen(name);
        (void)length;
    }
    void SetIPDeviceCount(int32_t) override {}
    int ports = 0;
};

std::filesystem::path g_folder;
std::u16string g_folderText;
CKeyboardEmulator* g_emulator = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vxfuzz::InitProcess();
    g_folder = plat::machine_path("config");
    std::filesystem::create_directories(g_folder);
    g_folderText = plat::to_utf16(g_folder.string()) + u"/";
    static CKeyboardEmulator emulator(g_folderText);
    g_emulator = &emulator;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto blocks = plat::global_alloc_stats().live_blocks;
    {
        std::ofstream out(g_folder / "Config.xml", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    // The hub reads the text before the first NUL.
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    const int units =
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    BSTR wide = SysAllocStringLen(nullptr, static_cast<UINT>(units));
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide, units);
    HGLOBAL scratch = GlobalAlloc(GMEM_ZEROINIT, 819200);
    PortTable table;
    XMLProcessor::ReadConfig(&table, scratch, wide);
    GlobalFree(scratch);
    SysFreeString(wide);

    CSdfSettings settings(g_folderText);
    settings.Load();
    std::vector<uint8_t> decode(CSdfSettings::kMaxData, 0);
    const char label[] = "0123456789";
    std::memcpy(decode.data(), label, 10);
    uint32_t length = 10;
    settings.ApplyToData(decode.data(), &length);
    if (length > CSdfSettings::kMaxData) std::abort();
    // Packed data: one block of three bytes.
    const uint8_t packed[] = {0x01, 0x00, 0x03, 'A', 'B', 'C'};
    std::memcpy(decode.data(), packed, sizeof packed);
    uint16_t packedLength = sizeof packed;
    settings.ApplyToPackedData(decode.data(), &packedLength);
    if (packedLength > CSdfSettings::kMaxData) std::abort();

    g_emulator->ReadConfig();
    if (plat::global_alloc_stats().live_blocks != blocks) std::abort();
    return 0;
}
