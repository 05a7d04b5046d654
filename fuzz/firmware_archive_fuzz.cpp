// Firmware archives as the service unpacks one: the archive is opened from a file, its
// "Metadata.xml" extracted and read for the firmware file's name, that file extracted;
// then every entry is listed and extracted too. Nothing may be written outside the
// archive's folder.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "EventHandlerXml.h"
#include "FirmwareArchive.h"
#include "fuzz_support.h"
#include "platform/base.h"

namespace fs = std::filesystem;

namespace {

struct Hub : CEventHandlerXml {};

fs::path g_root;
fs::path g_archive;
fs::path g_base;

// Fails when anything but the archive and its folder is in the root's "work" folder.
void CheckNothingOutside() {
    for (const auto& entry : fs::directory_iterator(g_root)) {
        if (entry.path() != g_archive && entry.path() != g_base) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vxfuzz::InitProcess();
    g_root = plat::machine_path("work");
    g_archive = g_root / "archive.zip";
    g_base = g_root / "unpacked";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::error_code ec;
    fs::remove_all(g_root, ec);
    fs::create_directories(g_base);
    {
        std::ofstream out(g_archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ZipArchiveHandle* zip = ZipArchiveOpen(g_archive.string().c_str());
    if (zip == nullptr) return 0;
    const std::string base = g_base.string() + "/";
    if (ZipArchiveSetBaseFolder(zip, base.c_str()) != 0) std::abort();

    int32_t index = -1;
    ZipArchiveEntry entry{};
    if (ZipArchiveFindItem(zip, "Metadata.xml", true, &index, &entry) == 0 && index >= 0 &&
        ZipArchiveExtractItem(zip, index, "Metadata.xml") == 0) {
        Hub hub;
        char name[MAX_PATH] = {};
        if (hub.GetFirmwareFileName((base + "Metadata.xml").c_str(), name) == 0 && name[0] != 0) {
            if (strnlen(name, sizeof name) >= sizeof name) std::abort();
            if (ZipArchiveFindItem(zip, name, false, &index, &entry) == 0 && index >= 0)
                ZipArchiveExtractItem(zip, index, name);
        }
    }

    ZipArchiveEntry all{};
    if (ZipArchiveGetItem(zip, -1, &all) == 0) {
        const int32_t count = std::min(all.nIndex, 64);
        for (int32_t i = 0; i < count; ++i) {
            ZipArchiveEntry item{};
            if (ZipArchiveGetItem(zip, i, &item) != 0) continue;
            if (strnlen(item.szName, sizeof item.szName) >= sizeof item.szName) std::abort();
            ZipArchiveExtractItem(zip, i, item.szName);
        }
    }
    ZipArchiveClose(zip);
    CheckNothingOutside();
    return 0;
}
