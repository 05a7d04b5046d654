// Formatting scripts and the decode data they run on, through the exports of the
// formatting engine as a host calls them. Input: a flags byte (bit 0: the script comes
// as a file, whose bytes are the script file as written; else it is the text itself, one
// character per byte; bit 1: it is the keyboard emulator's script, with no transmit
// object set), a code type, a protocol, then the script up to the first NUL and
// the decode data after it.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Fenwick.h"
#include "fuzz_support.h"
#include "platform/base.h"
#include "platform/text.h"

namespace {

constexpr GUID kScript = {
    0x1D0C5A77, 0x2B4E, 0x4F19, {0x9A, 0x61, 0x0E, 0x73, 0xC4, 0x28, 0x5B, 0xD2}};
std::filesystem::path g_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vxfuzz::InitProcess();
    g_file = plat::machine_path("script.txt");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxfuzz::Input in(data, size);
    const uint8_t flags = in.Byte();
    const LONG codeType = in.Byte();
    const LONG protocol = in.Byte();
    const std::vector<uint8_t> script = in.Until(0);
    const std::vector<uint8_t> label = in.Take(VOSK_FORMAT_CAPACITY);

    std::u16string text;
    if (flags & 1) {
        std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(script.data()),
                  static_cast<std::streamsize>(script.size()));
        out.close();
        text = plat::to_utf16(g_file.string());
    } else {
        text.assign(script.begin(), script.end());
    }
    if (text.empty()) text = u" ";  // an empty text removes the program
    const GUID& id = (flags & 2) ? GUID_KEYBOARD_EMULATOR_SCRIPT : kScript;
    if (!Vosk_AssignScript(&id, text.data())) return 0;

    std::vector<BYTE> buffer(VOSK_FORMAT_CAPACITY, 0xEE);
    if (!label.empty()) std::memcpy(buffer.data(), label.data(), label.size());
    const LONG length = static_cast<LONG>(label.size());
    const FormatResult r = Vosk_Execute(&id, buffer.data(), length, codeType, protocol);
    // The result keeps its contract whatever the script.
    if (r.data != buffer.data() || r.reserved != 0 || r.length < 0 ||
        r.length > VOSK_FORMAT_CAPACITY)
        std::abort();
    if (r.status != FORMAT_STATUS_DONE &&
        (r.length != length ||
         (!label.empty() && std::memcmp(buffer.data(), label.data(), label.size()) != 0)))
        std::abort();
    WCHAR empty[1] = {0};
    Vosk_AssignScript(&id, empty);
    return 0;
}
