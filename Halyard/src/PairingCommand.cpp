#include "PairingCommand.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "PairingBarcode.h"
#include "PairingBitmap.h"
#include "platform/comchannel.h"
#include "platform/io.h"
#include "platform/text.h"
#include "status_codes.h"
#include "vx_log.h"

namespace {

constexpr std::size_t kPathBytes = MAX_PATH;  // with the terminator

bool AdmittedProtocol(int32_t protocol) {
    switch (protocol) {
        case 1:
        case 2:
        case 3:
        case 12:
        case 13:
        case 14:
        case 15:
        case 17:
        case 19:
        case 20:
        case 21:
        case 22:
        case 23:
            return true;
        default:
            return false;
    }
}

struct Size {
    uint32_t moduleWidth;
    int32_t height;
    int32_t nominalWidth;
};

Size SizeOf(int32_t option) {
    switch (option) {
        case 1:
            return {1, 100, 300};
        case 3:
            return {4, 400, 1200};
        default:
            return {2, 200, 600};
    }
}

// The drawing objects of one command: the context goes first, then what was selected
// into it.
struct Canvas {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HBRUSH brush = nullptr;
    HPEN pen = nullptr;
    Canvas() = default;
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    ~Canvas() {
        if (dc != nullptr) DeleteDC(dc);
        if (bitmap != nullptr) DeleteObject(bitmap);
        if (brush != nullptr) DeleteObject(brush);
        if (pen != nullptr) DeleteObject(pen);
    }
};

// The client's folder in its narrow form; nullopt when it has none within the path limit.
std::optional<std::string> Narrow(const WCHAR* text) {
    char out[kPathBytes] = {};
    std::size_t written = 0;
    if (wcstombs_s(&written, out, sizeof out, text, kPathBytes) != 0) return std::nullopt;
    return std::string(out);
}

bool Refuse(int32_t& status, const char* why) {
    status = ERROR_INVALID_ARG;
    VX_LOG_WARN("ProcessGetPairingBarcode::Input is Not valid");
    VX_LOG_WARN("ProcessGetPairingBarcode:: {}", why);
    return false;
}

bool Fail(int32_t& status) {
    status = ERROR_REQUEST_FAILED;
    return false;
}

}  // namespace

std::string PairingFileName(const WCHAR* radioName) {
    std::string name;
    for (const WCHAR* c = radioName; c != nullptr && *c != 0 && name.size() < kPathBytes; ++c) {
        const char16_t u = *c;
        const bool plain = (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') ||
                           (u >= u'a' && u <= u'z') || u == u' ' || u == u'-' || u == u'_' ||
                           u == u'.' || u == u'(' || u == u')';
        name += plain ? static_cast<char>(u) : '_';
    }
    const std::size_t first = name.find_first_not_of(". ");
    if (first == std::string::npos) return "Bluetooth";
    name.erase(0, first);
    name.erase(name.find_last_not_of(". ") + 1);
    return name;
}

bool ProcessGetPairingBarcode(CommandRequest request, int32_t& status) {
    const int32_t count = request.nArgInt;
    const int32_t protocol = request.nArgIntList[0];
    const int32_t defaultOption = request.nArgIntList[1];
    if (!AdmittedProtocol(protocol)) {
        status = ERROR_INVALID_ARG;
        VX_LOG_WARN("ProcessGetPairingBarcode::Input is Not valid");
        return false;
    }
    int32_t sizeOption = 2;
    if (count >= 3) {
        sizeOption = request.nArgIntList[2];
        VX_LOG_INFO("ProcessGetPairingBarcode:: Argument count = {} size option = {}", count,
                    sizeOption);
    }

    // The folder: the client's, where the client could write itself, or ours.
    request.wszArgString[MAX_PATH - 1] = 0;
    const bool clientFolder = request.wszArgString[0] != 0;
    const std::optional<plat::com::CallerIdentity> caller = plat::com::current_caller();
    const plat::com::CallerIdentity* writer = clientFolder && caller ? &*caller : nullptr;
    std::string folder;
    if (clientFolder) {
        std::optional<std::string> narrow = Narrow(request.wszArgString);
        if (!narrow) return Refuse(status, "the folder has no plain form within the path limit");
        folder = std::move(*narrow);
        if (!plat::com::may_write_path(folder, writer))
            return Refuse(status, "the caller may not write to the folder");
    } else {
        VX_LOG_INFO("ProcessGetPairingBarcode:: Path = is empty");
        // The service's own temporary folder, which nobody else can enter.
        const std::string temp = plat::private_temp_path();
        if (temp.empty() || temp.size() >= kPathBytes) {
            VX_LOG_ERROR("ProcessGetPairingBarcode:: the temporary-files folder is unknown");
            return Fail(status);
        }
        folder = temp + "Vellicor\\";
    }
    if (folder.back() != '\\') folder += '\\';
    if (folder.size() + 1 + 4 >= kPathBytes)
        return Refuse(status, "the folder leaves no room for the file's name");
    bool created = false;
    {
        // The client's folder is made as the client could make it itself.
        const plat::CallerFileRights rights(writer);
        created = rights.held() && CreateDirectoryA(folder.c_str(), nullptr);
    }
    if (created) {
        VX_LOG_INFO("ProcessGetPairingBarcode:: Path {} Created", folder);
    } else {
        VX_LOG_INFO("ProcessGetPairingBarcode:: Unable to create folder path {} ", folder);
    }

    BLUETOOTH_RADIO_INFO radio{};
    const bool haveRadio = GetBluetoothRadioInfo(&radio) == 1;
    uint32_t totalWidth = 0;
    const std::vector<uint16_t> words =
        GetPairingBarcode(&totalWidth, haveRadio ? &radio : nullptr, protocol, defaultOption);
    if (words.empty()) {
        VX_LOG_INFO("ProcessGetPairingBarcode::Blue-tooth adapter not found in the system.");
        return Fail(status);
    }
    VX_LOG_INFO("ProcessGetPairingBarcode::Blue-tooth adapter is available in the system.");

    const Size size = SizeOf(sizeOption);
    const int shown = sizeOption == 1 || sizeOption == 3 ? sizeOption : 2;
    VX_LOG_INFO("ProcessGetPairingBarcode:: Size {} selected. iWidth = {} iHight = {} ", shown,
                size.nominalWidth, size.height);
    const int64_t words2 = 11 * (static_cast<int64_t>(words.size()) + 2);
    int64_t moduleWidth = size.moduleWidth;
    int64_t height = size.height;
    if (count == 5) {
        moduleWidth = request.nArgIntList[3] / words2;
        height = request.nArgIntList[4];
    }
    const int64_t width = moduleWidth * words2;
    // A canvas without a bar, or larger than the record carries, is no pairing barcode.
    if (moduleWidth < 1 || height - 20 < 2 || width * height > kPairingBitmapMaxPixels)
        return Refuse(status, "the canvas cannot carry the barcode");

    Canvas canvas;
    canvas.dc = CreateCompatibleDC(nullptr);
    if (canvas.dc != nullptr) {
        canvas.bitmap =
            CreateCompatibleBitmap(canvas.dc, static_cast<int>(width), static_cast<int>(height));
        canvas.brush = CreateSolidBrush(0xFFFFFF);
        canvas.pen = CreatePen(PS_SOLID, 0, 0xFFFFFF);
    }
    if (canvas.bitmap == nullptr || canvas.brush == nullptr || canvas.pen == nullptr ||
        SelectObject(canvas.dc, canvas.bitmap) == nullptr ||
        SelectObject(canvas.dc, canvas.brush) == nullptr ||
        SelectObject(canvas.dc, canvas.pen) == nullptr ||
        !Rectangle(canvas.dc, 0, 0, static_cast<int>(width), static_cast<int>(height))) {
        VX_LOG_ERROR("ProcessGetPairingBarcode:: the canvas cannot be made");
        return Fail(status);
    }
    VX_LOG_INFO("ProcessGetPairingBarcode:: DrawBarcode starting width = {} output size = {}",
                static_cast<uint32_t>(width) / totalWidth, words.size());
    DrawBarcode(canvas.dc, words.data(), static_cast<int32_t>(10 * moduleWidth),
                static_cast<int32_t>(words.size()), static_cast<int32_t>(height - 20),
                static_cast<uint16_t>(moduleWidth));

    // The file: named after the radio, cut to the path limit; written only where the
    // writer (the client for its folder) could write it.
    std::string name = PairingFileName(radio.szName);
    name.resize(std::min(name.size(), kPathBytes - 1 - 4 - folder.size()));
    const std::string path = folder + name + ".BMP";
    VX_LOG_INFO("ProcessGetPairingBarcode:: BMP path is {}", path);
    const bool mayWrite = plat::com::may_write_path(path, writer);
    if (!mayWrite) VX_LOG_WARN("ProcessGetPairingBarcode:: {} is not written", path);
    SavedPairingBitmap saved;
    {
        // Written as the writer could write it, not with the service's rights.
        const plat::CallerFileRights rights(writer);
        saved = SaveMemDCToBitmap(canvas.dc, canvas.bitmap,
                                  mayWrite && rights.held() ? path.c_str() : nullptr);
    }
    status = saved.written && saved.posted ? STATUS_SUCCESS : ERROR_REQUEST_FAILED;
    VX_LOG_INFO("ProcessGetPairingBarcode:: SaveMemDCToBitmap completed. Size is  {}", saved.size);
    return status == STATUS_SUCCESS;
}

bool CHalyardPairing::ProcessGetPairingBarcode(CommandRequest request, int32_t* status) {
    int32_t result = ERROR_REQUEST_FAILED;
    bool done = false;
    try {
        done = ::ProcessGetPairingBarcode(request, result);
    } catch (...) {
        VX_LOG_ERROR("ProcessGetPairingBarcode:: the command failed");
        result = ERROR_REQUEST_FAILED;
        done = false;
    }
    *status = result;
    return done;
}

IHalyardPairing& HalyardPairing() {
    static CHalyardPairing pairing;
    return pairing;
}
