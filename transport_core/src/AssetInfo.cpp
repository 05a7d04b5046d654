// Extended asset information: two extra USB strings of the root scanner, recognised
// by its product string, whose tagged lines fill the 416-byte asset block.
#include <cstring>
#include <string>
#include <vector>

#include "Transport.h"
#include "platform/base.h"
#include "platform/hid.h"
#include "platform/text.h"
#include "vx_log.h"

namespace {

constexpr ULONG USB_STRING_INDEX_PRODUCT = 2;
constexpr ULONG USB_STRING_INDEX_ASSET_INFO1 = 11;
constexpr ULONG USB_STRING_INDEX_ASSET_INFO2 = 12;
constexpr ULONG kStringBufferBytes = 254;
constexpr std::size_t kMaxLines = 10;
constexpr std::size_t kMaxNarrowBytes = 508;
// Compared with its terminator.
constexpr char16_t kAssetProduct[] = u"Tessel Bar Code Scanner::EA";

// One indexed USB string; nullopt-like false when it cannot be read.
bool ReadString(HANDLE device, ULONG index, std::u16string* text) {
    WCHAR buffer[kStringBufferBytes / sizeof(WCHAR)] = {};
    if (!HidD_GetIndexedString(device, index, buffer, kStringBufferBytes)) return false;
    *text = std::u16string(buffer, plat::wcslen16(buffer));
    return true;
}

// Appends the non-empty lines of text (split at CR and LF) until `lines` holds kMaxLines.
void SplitLines(const std::string& text, std::vector<std::string>* lines) {
    std::size_t start = 0;
    while (start <= text.size() && lines->size() < kMaxLines) {
        const std::size_t end = text.find_first_of("\r\n", start);
        const std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty()) lines->push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

template <std::size_t N>
void SetField(char (&field)[N], const std::string& value) {
    CopyFixedString(field, value);
}

}  // namespace

int CTransport::PopulateExAssetInfo(uint64_t deviceHandle, ExAssetInfo* block) {
    HANDLE device = reinterpret_cast<HANDLE>(deviceHandle);
    std::u16string product;
    if (!ReadString(device, USB_STRING_INDEX_PRODUCT, &product)) {
        VX_LOG_ERROR("Get Product string return FALSE. Last Error = {}", GetLastError());
        return -1;
    }
    VX_LOG_DEBUG("Product String: {}", plat::to_utf8(product));
    if (product != kAssetProduct) {
        VX_LOG_DEBUG("Product string is not Korvo Bar Code Scanner::EX-ASSET");
        return -1;
    }
    std::vector<std::string> lines;
    const struct {
        ULONG index;
        const char* name;
        const char* empty;
    } strings[] = {
        {USB_STRING_INDEX_ASSET_INFO1, "USB_STRING_INDEX_ASSET_INFO1", "wcAssetInfo"},
        {USB_STRING_INDEX_ASSET_INFO2, "USB_STRING_INDEX_ASSET_INFO2", "wcAssetInfo2"},
    };
    for (const auto& s : strings) {
        std::u16string wide;
        if (!ReadString(device, s.index, &wide)) {
            VX_LOG_ERROR("Get {} return FALSE. Last Error = {}", s.name, GetLastError());
            return -1;
        }
        if (wide.empty()) {
            VX_LOG_ERROR("Get {} return TRUE. But {} is null.", s.name, s.empty);
            return -1;
        }
        std::string narrow = plat::to_utf8(wide);
        if (narrow.size() > kMaxNarrowBytes) narrow.resize(kMaxNarrowBytes);
        VX_LOG_DEBUG("Get {} return TRUE. {} = {}", s.name, s.name, narrow);
        const std::size_t before = lines.size();
        SplitLines(narrow, &lines);
        for (std::size_t i = before; i < lines.size(); ++i)
            VX_LOG_DEBUG("Get {} content = {}", s.name, lines[i]);
    }
    // Every field that no line names stays empty.
    std::memset(block, 0, sizeof *block);
    for (const std::string& line : lines) {
        if (line.size() < 2) continue;  // a tag without its separator carries no value
        const std::string value = line.substr(2);
        switch (line[0]) {
            case 'A':
                SetField(block->modelnumber, value);
                break;
            case 'B':
                SetField(block->product_rel_name, value);
                break;
            case 'C':
                SetField(block->combined_img_rel_name, value);
                break;
            case 'D':
                SetField(block->supported_interfaces, value);
                break;
            case 'E':
                SetField(block->DoM, value);
                break;
            case 'F':
                SetField(block->device_class, value);
                break;
            case 'G':
                SetField(block->rsm_version, value);
                break;
            case 'H':
                SetField(block->serialnumber, value);
                break;
            case 'I':
                SetField(block->config_code, value);
                break;
            case 'J':
                SetField(block->permanent_host, value);
                break;
            default:
                break;
        }
    }
    return 0;
}

int CTransport::PopulateExAssetInfo(PnPDeviceInfo* record) {
    return PopulateExAssetInfo(record->hDevice, &record->AssetInfo);
}
