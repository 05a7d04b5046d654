// One scanner's values of the properties of Tessel_BarcodeScanner that come from its
// attributes, one field per property, named by the property. A value that is absent is
// marked in the field itself: an empty text, -1 in a switch (1 on, 0 off), 255 in a
// number. Records copy by value.
//
// The attribute table ties each field to its attribute number and kind; the property
// attribute list, the reply handler, the instance and the stored-attribute list all go
// by it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct MOFProperties {
    // Texts.
    std::u16string PartNumber;  // the model number; also Description, Name, Caption
    std::u16string SerialNumber;
    std::u16string DateOfManufacture;
    std::u16string DateOfService;
    std::u16string DateOfFirstProgramming;
    std::u16string ConfigurationFilename;
    std::u16string RSMVersion;
    std::u16string DeviceClass;
    std::u16string FirmwareVersion;
    std::u16string CombinedFirmwareVersion;
    std::u16string HardwareVersion;
    // Switches.
    int32_t LowPowerMode = -1;
    // Numbers.
    int32_t RasterMode = 255;
    int32_t InCradle = 255;
    int32_t OperationMode = 255;
    int32_t LaserOnTime = 255;
    int32_t SecurityLevel = 255;
    int32_t BeeperFreq = 255;
    int32_t BeeperVolume = 255;
    // Switches of the code types and their options.
    int32_t UPCA = -1;
    int32_t UPCE = -1;
    int32_t UPCE1 = -1;
    int32_t EAN8 = -1;
    int32_t EAN13 = -1;
    int32_t ConvertUPCEtoA = -1;
    int32_t ConvertUPCE1toA = -1;
    int32_t UCCCouponExtendedCode = -1;
    int32_t Code128 = -1;
    int32_t UCCEAN128 = -1;
    int32_t Code39 = -1;
    int32_t TriopticCode39 = -1;
    int32_t Code93 = -1;
    int32_t Code11 = -1;
    int32_t DataMatrix = -1;
    int32_t QRCode = -1;
    int32_t DataMatrixInverse = -1;
    int32_t QRCodeInverse = -1;
    int32_t MicroQRCode = -1;
    int32_t PDF417 = -1;
    int32_t MaxiCode = -1;
    int32_t MicroPDF = -1;
    int32_t Aztec = -1;
    int32_t AztecInverse = -1;
    int32_t USPostnet = -1;
    int32_t USPlanet = -1;
    int32_t AusPost = -1;
    int32_t UKPost = -1;
    int32_t CanadaPost = -1;
    int32_t JapanPost = -1;
    // Numbers: redundancy and code lengths.
    int32_t RedundancyLevel = 255;
    int32_t Code11Length1 = 255;
    int32_t Code11Length2 = 255;
    int32_t Code39Length1 = 255;
    int32_t Code39Length2 = 255;
    int32_t Code93Length1 = 255;
    int32_t Code93Length2 = 255;
};

inline constexpr int32_t MOF_SWITCH_UNSET = -1;
inline constexpr int32_t MOF_NUMBER_UNSET = 255;

enum class MOFKind { Text, Switch, Number };

struct MOFAttribute {
    int32_t id;
    MOFKind kind;
    const char16_t* property;
    std::u16string MOFProperties::*text;  // Text
    int32_t MOFProperties::*value;        // Switch and Number
};

// The 56 attributes, in the order of the record's fields.
const std::array<MOFAttribute, 56>& MOFAttributeTable();
// The 45 settings (every row but the texts) in the order in which an instance shows them.
const std::array<const MOFAttribute*, 45>& MOFSettingsTable();
// The row of an attribute number, or null.
const MOFAttribute* FindMOFAttribute(int32_t id);
