#include "kinds.h"

#include <cctype>
#include <vector>

namespace vxsim {

std::span<const Kind> Kinds() {
    static const std::vector<Kind> kinds = {
        IbmHandheldKind(),        IbmCradleKind(), TableTopKind(),    TableTopCradleKind(),
        HidKeyboardKind(),        MerakKind(),     MerakCradleKind(), SsiBluetoothKind(),
        SsiBluetoothCradleKind(), SsiSerialKind(),
    };
    return kinds;
}

bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value) {
    if (text.empty()) return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 8) return false;
    for (char c : digits)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c))
                  : std::isdigit(static_cast<unsigned char>(c))))
            return false;
    *value = std::stoul(digits, nullptr, hex ? 16 : 10);
    return *value <= max;
}

bool ParseHexData(const std::string& text, std::vector<uint8_t>* data) {
    if (text.rfind("hex:", 0) != 0) return false;
    std::string digits;
    for (char c : text.substr(4)) {
        if (c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.size() % 2 != 0) return false;
    data->clear();
    for (std::size_t i = 0; i < digits.size(); i += 2)
        data->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

}  // namespace vxsim
