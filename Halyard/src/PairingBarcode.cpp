/*
 * Builds the bar pattern that a scanner reads to pair with the local radio. GetBluetoothRadioInfo
 * supplies the radio's address, PairingBarcodeContent turns it with the protocol and default
 * option into text, and Code128ProgrammingPattern encodes that text as packed bar widths.
 * GetPairingBarcode joins the last two steps, while its caller fetches the radio record first and
 * passes null when there is none. No state is kept between calls.
 */
#include "PairingBarcode.h"

#include <array>
#include <cstdio>

#include "platform/kernel.h"
#include "vx_log.h"

namespace {

// Bar and space widths of the Code 128 symbol characters 0 to 106 (106: stop).
constexpr std::array<const char*, 107> kCode128 = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212",
    "221213", "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221",
    "223211", "221132", "221231", "213212", "223112", "312131", "311222", "321122", "321221",
    "312212", "322112", "322211", "212123", "212321", "232121", "111323", "131123", "131321",
    "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331", "132131",
    "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131",
    "311123", "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111",
    "111224", "111422", "121124", "121421", "141122", "141221", "112214", "112412", "122114",
    "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111", "111242",
    "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};

// Symbol values, which index the table above, not character codes. Value 96 means FNC3 only while
// code set A or B is active, which holds here because the symbol starts in B and never switches.
constexpr int kFnc3 = 96;
constexpr int kStartB = 104;
constexpr int kStop = 106;

// Packs the widths from the lowest bits up. Value 0, "212222", has the fields 1, 0, 1, 1, 1, 1 and
// gives 0x0551. The stop symbol has a seventh element, which lands in bits 12 and 13 and gives
// 0x1029; for other symbols those bits are zero.
uint16_t Word(int value) {
    uint16_t word = 0;
    int shift = 0;
    for (const char* w = kCode128[static_cast<std::size_t>(value)]; *w != 0; ++w, shift += 2)
        word = static_cast<uint16_t>(word | ((*w - '1') << shift));
    return word;
}

// Letters of a protocol; none for the others.
const char* ProtocolLetters(int protocol) {
    // An unlisted number yields no letters and no error, so its barcode is still built, without a
    // protocol code.
    switch (protocol) {
        case 1:
            return "B";
        case 2:
            return "P";
        case 3:
            return "LNKB";
        case 12:
            return "H0C";
        case 13:
            return "H0D";
        case 14:
            return "H0E";
        case 15:
            return "H0F";
        case 17:
            return "H11";
        case 19:
            return "H13";
        case 20:
            return "H14";
        case 21:
            return "H15";
        case 22:
            return "H16";
        case 23:
            return "H17";
        default:
            return "";
    }
}

}  // namespace

int GetBluetoothRadioInfo(BLUETOOTH_RADIO_INFO* info) {
    VX_LOG_INFO("GetBluetoothRadioInfo::Started.");
    // The first member is the structure's size, which Windows requires to be set before the call.
    BLUETOOTH_FIND_RADIO_PARAMS params{sizeof(BLUETOOTH_FIND_RADIO_PARAMS)};
    HANDLE radio = nullptr;
    const HBLUETOOTH_RADIO_FIND find = BluetoothFindFirstRadio(&params, &radio);
    if (find == nullptr) {
        VX_LOG_WARN("GetBluetoothRadioInfo::BluetoothFindFirstRadio returns NULL.");
        return 0;
    }
    VX_LOG_INFO("GetBluetoothRadioInfo::Getting radio info.");
    // Read into a local record and copied out only on success, so a failed read leaves the
    // caller's record as it was.
    BLUETOOTH_RADIO_INFO read{};
    read.dwSize = sizeof(BLUETOOTH_RADIO_INFO);
    const bool ok = BluetoothGetRadioInfo(radio, &read) == ERROR_SUCCESS;
    // The radio handle and the search handle are separate and both are closed before the result is
    // tested, so the failure path leaks neither.
    CloseHandle(radio);
    BluetoothFindRadioClose(find);
    if (!ok) {
        VX_LOG_WARN("GetBluetoothRadioInfo::Getting radio info failed");
        return 0;
    }
    *info = read;
    VX_LOG_INFO("GetBluetoothRadioInfo::Getting radio info successful");
    return 1;
}

std::string PairingBarcodeContent(const BLUETOOTH_ADDRESS& address, int protocol,
                                  int defaultOption) {
    // Protocols 1 to 3 take the short form, which is letters and address only. Other numbers,
    // including zero and negative ones, get the leading 'P', the option and the 'A'.
    const bool jlx = protocol < 1 || protocol > 3;
    std::string content;
    if (jlx) {
        VX_LOG_INFO("GetPairingBarcode:: JLX protocol. Add a 'P'");
        content += 'P';
        VX_LOG_INFO("GetPairingBarcode:: Default option = {}", defaultOption);
        // Other option values add nothing. Protocol 12 with option 1 and address 00112233AABB
        // gives "PDFH0CA00112233AABB"; protocol 2 gives "P00112233AABB" whatever the option.
        if (defaultOption == 1) content += "DF";
        if (defaultOption == 2) content += "DR";
    } else {
        VX_LOG_INFO(
            "GetPairingBarcode:: Legacy Protocol. Default option will be ignored. No need to add "
            "a 'P'");
    }
    VX_LOG_INFO("GetPairingBarcode:: Protocol = {}", protocol);
    content += ProtocolLetters(protocol);
    if (jlx) {
        content += 'A';
        VX_LOG_INFO("GetPairingBarcode:: JLX protocol. Add an 'A'");
    } else {
        VX_LOG_INFO("GetPairingBarcode:: Legacy protocol. No Need to add an 'A'");
    }
    // Twelve hexadecimal digits and the terminator. Byte 5 is the address's most significant, so
    // the bytes are printed from last to first.
    char digits[13] = {};
    std::snprintf(digits, sizeof digits, "%02X%02X%02X%02X%02X%02X", address.rgBytes[5],
                  address.rgBytes[4], address.rgBytes[3], address.rgBytes[2], address.rgBytes[1],
                  address.rgBytes[0]);
    content += digits;
    return content;
}

std::vector<uint16_t> Code128ProgrammingPattern(const std::string& content, uint32_t* width) {
    std::vector<int> values{kStartB, kFnc3};
    for (const char c : content) {
        const auto byte = static_cast<unsigned char>(c);
        // Code set B covers codes 32 to 127, whose symbol values are the code less 32. A character
        // outside ends the encoding before *width is written, so the caller's value stays.
        if (byte < 32 || byte > 127) return {};
        values.push_back(byte - 32);
    }
    // The start symbol counts once and later symbols count by their position, FNC3 being position
    // 1. For the content "B" the sum is 104 + 1 x 96 + 2 x 34 = 268, and 268 mod 103 gives the
    // check value 62. The stop symbol is added afterwards because it is not part of the sum.
    int sum = kStartB;
    for (std::size_t i = 1; i < values.size(); ++i) sum += static_cast<int>(i) * values[i];
    values.push_back(sum % 103);
    values.push_back(kStop);
    std::vector<uint16_t> words;
    // Symbols are 11 modules wide except the stop, which has 13. Content of 13 characters makes 17
    // symbols and a width of 11 x 16 + 13 = 189 modules, quiet zones not included.
    for (const int v : values) words.push_back(Word(v));
    *width = static_cast<uint32_t>(11 * (values.size() - 1) + 13);
    return words;
}

std::vector<uint16_t> GetPairingBarcode(uint32_t* width, const BLUETOOTH_RADIO_INFO* radio,
                                        int protocol, int defaultOption) {
    VX_LOG_INFO("GetPairingBarcode:: Starting");
    if (radio == nullptr) {
        VX_LOG_WARN("GetPairingBarcode:: Radio info not available. return an empty vector");
        return {};
    }
    VX_LOG_INFO("GetPairingBarcode:: Radio info available. Proceed with bar code generation");
    // Starts at 0 because the encoder leaves it alone when it fails; the caller then gets width 0
    // with the empty vector.
    uint32_t modules = 0;
    auto words = Code128ProgrammingPattern(
        PairingBarcodeContent(radio->address, protocol, defaultOption), &modules);
    *width = modules;
    VX_LOG_WARN("GetPairingBarcode:: return output size = {} width = {}", words.size(), modules);
    return words;
}
