// Extended asset information: two extra USB strings of the scanner, recognised by its
// product string, whose tagged lines fill the 416-byte asset block.
//
// Every string comes from the device and is read into a fixed buffer that the text
// cannot overrun; only the units before the first NUL within the buffer count. Values
// are cut to their fields, so the block always holds ten terminated texts.
#include "AssetInfo.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "device_identity.h"
#include "platform/base.h"
#include "platform/hid.h"
#include "platform/text.h"
#include "vx_log.h"

namespace {

constexpr ULONG USB_STRING_INDEX_ASSET_INFO1 = 11;
constexpr ULONG USB_STRING_INDEX_ASSET_INFO2 = 12;
// A USB string descriptor holds at most 126 UTF-16 units: 254 bytes with the NUL.
constexpr ULONG kStringBufferBytes = 254;
constexpr std::size_t kStringUnits = kStringBufferBytes / sizeof(WCHAR);
constexpr std::size_t kNarrowBytes = 508;
constexpr std::size_t kMaxLines = 10;
// Compared with its terminator: 28 units.
constexpr char16_t kAssetProduct[] = u"Tessel Bar Code Scanner::EA";
constexpr const char* kFunction = "PopulateExAssetInfo";

// One USB string read into a zeroed buffer; the units before its first NUL.
using StringBuffer = std::array<WCHAR, kStringUnits>;
std::u16string_view TextOf(const StringBuffer& buffer) {
    const auto end = std::find(buffer.begin(), buffer.end(), u'\0');
    return {buffer.data(), static_cast<std::size_t>(end - buffer.begin())};
}

// The text narrowed as the C runtime does in its default locale; empty when a unit does
// not narrow.
std::string Narrow(std::u16string_view text) {
    const std::u16string terminated(text);
    char narrow[kNarrowBytes] = {};
    std::size_t written = 0;
    wcstombs_s(&written, narrow, sizeof narrow, terminated.c_str(), kStringBufferBytes);
    return std::string(narrow, ::strnlen(narrow, sizeof narrow));
}

// Appends the non-empty lines of text (separated by runs of CR and LF) until `lines`
// holds kMaxLines, logging each one taken.
void TakeLines(std::string_view text, std::vector<std::string>* lines) {
    std::size_t at = 0;
    while (lines->size() < kMaxLines) {
        at = text.find_first_not_of("\r\n", at);
        if (at == std::string_view::npos) break;
        const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        lines->emplace_back(text.substr(at, end - at));
        VX_LOG_AT(kFunction, spdlog::level::info, "Get USB_STRING_INDEX_ASSET_INFO1 content = {}",
                  lines->back());
        at = end;
    }
}

template <std::size_t N>
void SetField(char (&field)[N], std::string_view value) {
    CopyFixedString(field, value);
}

void ApplyLine(const std::string& line, ExAssetInfo* block) {
    if (line.empty()) return;
    const std::string_view value =
        line.size() > 2 ? std::string_view(line).substr(2) : std::string_view();
    switch (line[0]) {
        case 'A':
            return SetField(block->modelnumber, value);
        case 'B':
            return SetField(block->product_rel_name, value);
        case 'C':
            return SetField(block->combined_img_rel_name, value);
        case 'D':
            return SetField(block->supported_interfaces, value);
        case 'E':
            return SetField(block->DoM, value);
        case 'F':
            return SetField(block->device_class, value);
        case 'G':
            return SetField(block->rsm_version, value);
        case 'H':
            return SetField(block->serialnumber, value);
        case 'I':
            return SetField(block->config_code, value);
        case 'J':
            return SetField(block->permanent_host, value);
        default:
            return;
    }
}

}  // namespace

int ReadExAssetInfo(HANDLE device, ExAssetInfo* block, const AssetReadStyle& style) {
    StringBuffer product{};
    if (!HidD_GetProductString(device, product.data(), kStringBufferBytes)) {
        VX_LOG_AT(kFunction, spdlog::level::info,
                  "Get Product string return FALSE. Last Error = {}", GetLastError());
        return -1;
    }
    if (style.bLogProductString)
        VX_LOG_AT(kFunction, spdlog::level::debug, "Product String: {}",
                  plat::to_utf8(TextOf(product)));
    if (!std::equal(std::begin(kAssetProduct), std::end(kAssetProduct), product.begin())) {
        VX_LOG_AT(kFunction, spdlog::level::info,
                  "Product string is not Korvo Bar Code Scanner::EX-ASSET");
        return -1;
    }

    std::vector<std::string> lines;
    StringBuffer text{};
    if (!HidD_GetIndexedString(device, USB_STRING_INDEX_ASSET_INFO1, text.data(),
                               kStringBufferBytes)) {
        VX_LOG_AT(kFunction, spdlog::level::warn,
                  "Get USB_STRING_INDEX_ASSET_INFO1 return FALSE. Last Error = {}", GetLastError());
        return -1;
    }
    if (text[0] == 0) {
        VX_LOG_AT(kFunction, spdlog::level::warn,
                  "Get USB_STRING_INDEX_ASSET_INFO1 return TRUE. But wcAssetInfo is null.");
        return -1;
    }
    const std::string info1 = Narrow(TextOf(text));
    VX_LOG_AT(kFunction, spdlog::level::info, fmt::runtime(style.szInfo1Text), info1);
    TakeLines(info1, &lines);

    text.fill(0);
    if (!HidD_GetIndexedString(device, USB_STRING_INDEX_ASSET_INFO2, text.data(),
                               kStringBufferBytes)) {
        VX_LOG_AT(kFunction, spdlog::level::warn,
                  "Get USB_STRING_INDEX_ASSET_INFO2 return FALSE. Last Error = {}", GetLastError());
        return -1;
    }
    if (text[0] == 0) {
        VX_LOG_AT(kFunction, spdlog::level::warn,
                  "Get USB_STRING_INDEX_ASSET_INFO2 return TRUE. But wcAssetInfo2 is null.");
        return -1;
    }
    const std::string info2 = Narrow(TextOf(text));
    VX_LOG_AT(kFunction, spdlog::level::info,
              "Get USB_STRING_INDEX_ASSET_INFO2 return TRUE. USB_STRING_INDEX_ASSET_INFO2 = {}",
              info2);
    TakeLines(info2, &lines);

    for (const std::string& line : lines) ApplyLine(line, block);
    return 0;
}
