#include "MOFProperties.h"

#include <iterator>

namespace {

constexpr std::array<MOFAttribute, 56> kAttributes = {{
    {533, MOFKind::Text, u"PartNumber", &MOFProperties::PartNumber, nullptr},
    {534, MOFKind::Text, u"SerialNumber", &MOFProperties::SerialNumber, nullptr},
    {535, MOFKind::Text, u"DateOfManufacture", &MOFProperties::DateOfManufacture, nullptr},
    {536, MOFKind::Text, u"DateOfService", &MOFProperties::DateOfService, nullptr},
    {614, MOFKind::Text, u"DateOfFirstProgramming", &MOFProperties::DateOfFirstProgramming,
     nullptr},
    {616, MOFKind::Text, u"ConfigurationFilename", &MOFProperties::ConfigurationFilename, nullptr},
    {20011, MOFKind::Text, u"RSMVersion", &MOFProperties::RSMVersion, nullptr},
    {20007, MOFKind::Text, u"DeviceClass", &MOFProperties::DeviceClass, nullptr},
    {20004, MOFKind::Text, u"FirmwareVersion", &MOFProperties::FirmwareVersion, nullptr},
    {20009, MOFKind::Text, u"CombinedFirmwareVersion", &MOFProperties::CombinedFirmwareVersion,
     nullptr},
    {20006, MOFKind::Text, u"HardwareVersion", &MOFProperties::HardwareVersion, nullptr},
    {128, MOFKind::Switch, u"LowPowerMode", nullptr, &MOFProperties::LowPowerMode},
    {518, MOFKind::Number, u"RasterMode", nullptr, &MOFProperties::RasterMode},
    {25000, MOFKind::Number, u"InCradle", nullptr, &MOFProperties::InCradle},
    {25001, MOFKind::Number, u"OperationMode", nullptr, &MOFProperties::OperationMode},
    {136, MOFKind::Number, u"LaserOnTime", nullptr, &MOFProperties::LaserOnTime},
    {77, MOFKind::Number, u"SecurityLevel", nullptr, &MOFProperties::SecurityLevel},
    {145, MOFKind::Number, u"BeeperFreq", nullptr, &MOFProperties::BeeperFreq},
    {140, MOFKind::Number, u"BeeperVolume", nullptr, &MOFProperties::BeeperVolume},
    {1, MOFKind::Switch, u"UPCA", nullptr, &MOFProperties::UPCA},
    {2, MOFKind::Switch, u"UPCE", nullptr, &MOFProperties::UPCE},
    {12, MOFKind::Switch, u"UPCE1", nullptr, &MOFProperties::UPCE1},
    {4, MOFKind::Switch, u"EAN8", nullptr, &MOFProperties::EAN8},
    {3, MOFKind::Switch, u"EAN13", nullptr, &MOFProperties::EAN13},
    {37, MOFKind::Switch, u"ConvertUPCEtoA", nullptr, &MOFProperties::ConvertUPCEtoA},
    {38, MOFKind::Switch, u"ConvertUPCE1toA", nullptr, &MOFProperties::ConvertUPCE1toA},
    {85, MOFKind::Switch, u"UCCCouponExtendedCode", nullptr, &MOFProperties::UCCCouponExtendedCode},
    {8, MOFKind::Switch, u"Code128", nullptr, &MOFProperties::Code128},
    {14, MOFKind::Switch, u"UCCEAN128", nullptr, &MOFProperties::UCCEAN128},
    {0, MOFKind::Switch, u"Code39", nullptr, &MOFProperties::Code39},
    {13, MOFKind::Switch, u"TriopticCode39", nullptr, &MOFProperties::TriopticCode39},
    {9, MOFKind::Switch, u"Code93", nullptr, &MOFProperties::Code93},
    {10, MOFKind::Switch, u"Code11", nullptr, &MOFProperties::Code11},
    {292, MOFKind::Switch, u"DataMatrix", nullptr, &MOFProperties::DataMatrix},
    {293, MOFKind::Switch, u"QRCode", nullptr, &MOFProperties::QRCode},
    {588, MOFKind::Switch, u"DataMatrixInverse", nullptr, &MOFProperties::DataMatrixInverse},
    {587, MOFKind::Switch, u"QRCodeInverse", nullptr, &MOFProperties::QRCodeInverse},
    {573, MOFKind::Switch, u"MicroQRCode", nullptr, &MOFProperties::MicroQRCode},
    {15, MOFKind::Switch, u"PDF417", nullptr, &MOFProperties::PDF417},
    {294, MOFKind::Switch, u"MaxiCode", nullptr, &MOFProperties::MaxiCode},
    {227, MOFKind::Switch, u"MicroPDF", nullptr, &MOFProperties::MicroPDF},
    {574, MOFKind::Switch, u"Aztec", nullptr, &MOFProperties::Aztec},
    {589, MOFKind::Switch, u"AztecInverse", nullptr, &MOFProperties::AztecInverse},
    {89, MOFKind::Switch, u"USPostnet", nullptr, &MOFProperties::USPostnet},
    {90, MOFKind::Switch, u"USPlanet", nullptr, &MOFProperties::USPlanet},
    {291, MOFKind::Switch, u"AusPost", nullptr, &MOFProperties::AusPost},
    {91, MOFKind::Switch, u"UKPost", nullptr, &MOFProperties::UKPost},
    {92, MOFKind::Switch, u"CanadaPost", nullptr, &MOFProperties::CanadaPost},
    {290, MOFKind::Switch, u"JapanPost", nullptr, &MOFProperties::JapanPost},
    {78, MOFKind::Number, u"RedundancyLevel", nullptr, &MOFProperties::RedundancyLevel},
    {28, MOFKind::Number, u"Code11Length1", nullptr, &MOFProperties::Code11Length1},
    {29, MOFKind::Number, u"Code11Length2", nullptr, &MOFProperties::Code11Length2},
    {18, MOFKind::Number, u"Code39Length1", nullptr, &MOFProperties::Code39Length1},
    {19, MOFKind::Number, u"Code39Length2", nullptr, &MOFProperties::Code39Length2},
    {26, MOFKind::Number, u"Code93Length1", nullptr, &MOFProperties::Code93Length1},
    {27, MOFKind::Number, u"Code93Length2", nullptr, &MOFProperties::Code93Length2},
}};

constexpr int32_t kSettingsOrder[] = {
    128, 518, 25000, 25001, 1,  2,   12,  136, 145, 140, 4,  3,  37, 38,  85,
    8,   14,  0,     13,    9,  10,  78,  28,  29,  18,  19, 26, 27, 77,  292,
    293, 588, 587,   573,   15, 227, 294, 574, 589, 89,  90, 91, 92, 290, 291,
};
static_assert(std::size(kSettingsOrder) == 45);

}  // namespace

const std::array<MOFAttribute, 56>& MOFAttributeTable() {
    return kAttributes;
}

const std::array<const MOFAttribute*, 45>& MOFSettingsTable() {
    static const std::array<const MOFAttribute*, 45> table = [] {
        std::array<const MOFAttribute*, 45> rows{};
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = FindMOFAttribute(kSettingsOrder[i]);
        return rows;
    }();
    return table;
}

const MOFAttribute* FindMOFAttribute(int32_t id) {
    for (const MOFAttribute& a : kAttributes)
        if (a.id == id) return &a;
    return nullptr;
}
