#include "ServiceConfig.h"

#include <string>

#include "Logging.h"
#include "platform/base.h"
#include "platform/registry.h"

namespace {

// One 32-bit value of a key below the product key (empty: the product key itself).
struct DwordRead {
    bool keyOpened = false;
    LSTATUS status = ERROR_SUCCESS;   // of opening the key, or of reading the value
    DWORD lastError = ERROR_SUCCESS;  // the thread's last error after the failed call
    DWORD value = 0;
    bool ok() const { return keyOpened && status == ERROR_SUCCESS; }
};

DwordRead ReadDword(const WCHAR* subKey, const WCHAR* valueName) {
    std::u16string path = kProductKey;
    if (subKey != nullptr) path.append(u"\\").append(subKey);
    DwordRead read;
    HKEY key = nullptr;
    read.status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    if (read.status != ERROR_SUCCESS) {
        read.lastError = GetLastError();
        return read;
    }
    read.keyOpened = true;
    DWORD size = sizeof read.value;
    read.status = RegQueryValueExW(key, valueName, nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(&read.value), &size);
    // A value of another width counts as absent.
    if (read.status == ERROR_SUCCESS && size != sizeof read.value) read.status = ERROR_INVALID_DATA;
    if (read.status != ERROR_SUCCESS) read.lastError = GetLastError();
    RegCloseKey(key);
    return read;
}

}  // namespace

// The block's readers log under the block's name.
#define READER_LOG(reader, ...) \
    VX_LOG_AT("CVXConfigurator::" reader, spdlog::level::debug, __VA_ARGS__)

// ---- CUnSolicitedEvents ----------------------------------------------------------------
int CUnSolicitedEvents::ReadConfig() {
    DwordRead read = ReadDword(nullptr, u"USEvents");
    if (!read.keyOpened) return 0;
    if (!read.ok()) {
        VX_LOG_DEBUG("US Event value in the registry reading failed Error = {}", read.lastError);
        return 0;
    }
    VX_LOG_DEBUG("US Event value in the registry is {} ", read.value);
    return static_cast<int>(read.value);
}

int CUnSolicitedEvents::ReadDevInitDelay() {
    DwordRead read = ReadDword(nullptr, u"DevInitDelay");
    if (!read.keyOpened) return 0;
    if (!read.ok()) {
        VX_LOG_DEBUG("Dev Init Delay value in the registry reading failed Error = {}",
                     read.lastError);
        return 0;
    }
    VX_LOG_DEBUG("Dev Init Delay value in the registry is {} ", read.value);
    return static_cast<int>(read.value);
}

// ---- CVXConfiguratorReader --------------------------------------------------------------
std::unique_ptr<CVXConfigurator> CVXConfiguratorReader::Create() {
    auto block = std::make_unique<CVXConfigurator>();
    ReadSSDevDisable(*block);
    ReadDSDevDisable(*block);
    ReadSSIWriteTimeout(*block);
    ReadEnumerateSSICDC(*block);
    ReadEnumerateUSBCDC(*block);
    ReadMerakFlashRspTimeout(*block);
    return block;
}

void CVXConfiguratorReader::ReadSSDevDisable(CVXConfigurator& block) {
    DwordRead read = ReadDword(u"ServiceStartup", u"DeviceDisable");
    if (!read.keyOpened) return;
    if (!read.ok()) {
        READER_LOG("ReadSSDevDisable",
                   "ReadSSDevDisable: Reading DEVICE_DISABLE_KEY value failed Error = {}",
                   read.lastError);
        return;
    }
    block.bSSDevDisable = read.value != 0 ? 1 : 0;
    READER_LOG("ReadSSDevDisable", "ReadSSDevDisable: DEVICE_DISABLE_KEY value is {} ", read.value);
}

void CVXConfiguratorReader::ReadDSDevDisable(CVXConfigurator& block) {
    DwordRead read = ReadDword(u"DeviceStartup", u"DeviceDisable");
    if (!read.keyOpened) return;
    if (!read.ok()) {
        READER_LOG("ReadDSDevDisable",
                   "ReadDSDevDisable: Reading DEVICE_DISABLE_KEY value failed Error = {}",
                   read.lastError);
        return;
    }
    block.bDSDevDisable = read.value != 0 ? 1 : 0;
    READER_LOG("ReadDSDevDisable", "ReadDSDevDisable: DEVICE_DISABLE_KEY value is {} ", read.value);
}

void CVXConfiguratorReader::ReadSSIWriteTimeout(CVXConfigurator& block) {
    constexpr int32_t kDefault = 5000;
    DwordRead read = ReadDword(u"SSI", u"WriteTimeout");
    if (!read.keyOpened) {
        block.nSSIWriteTimeout = kDefault;
        READER_LOG("ReadSSIWriteTimeout",
                   "ReadSSIWriteTimeout: SSI WriteTimeout opening registry failed. Error = {}",
                   read.lastError);
        return;
    }
    if (!read.ok()) {
        block.nSSIWriteTimeout = kDefault;
        READER_LOG(
            "ReadSSIWriteTimeout",
            "ReadSSIWriteTimeout: SSI WriteTimeout value in the registry reading failed. Error = "
            "{}",
            read.lastError);
        return;
    }
    READER_LOG("ReadSSIWriteTimeout",
               "ReadSSIWriteTimeout: SSI WriteTimeout value in the registry is {} ", read.value);
    block.nSSIWriteTimeout =
        read.value >= 1 && read.value <= 9999 ? static_cast<int32_t>(read.value) : kDefault;
}

void CVXConfiguratorReader::ReadEnumerateSSICDC(CVXConfigurator& block) {
    DwordRead read = ReadDword(u"SSI", u"EnumerateCDC");
    if (!read.keyOpened) return;
    if (!read.ok()) {
        READER_LOG("ReadEnumerateSSICDC",
                   "ReadEnumerateSSICDC: Reading ENUM_CDC_KEY value failed Error = {}",
                   read.lastError);
        return;
    }
    block.bEnumerateSSICDC = read.value != 0 ? 1 : 0;
    READER_LOG("ReadEnumerateSSICDC", "ReadEnumerateSSICDC: ENUM_CDC_KEY value is {} ", read.value);
}

void CVXConfiguratorReader::ReadEnumerateUSBCDC(CVXConfigurator& block) {
    DwordRead read = ReadDword(u"USBCDC", u"EnumerateCDC");
    if (!read.keyOpened) return;
    if (!read.ok()) {
        READER_LOG("ReadEnumerateUSBCDC",
                   "ReadEnumerateUSBCDC: Reading ENUM_CDC_KEY value failed Error = {}",
                   read.lastError);
        return;
    }
    block.bEnumerateUSBCDC = read.value != 0 ? 1 : 0;
    READER_LOG("ReadEnumerateUSBCDC", "ReadEnumerateUSBCDC: ENUM_CDC_KEY value is {} ", read.value);
}

void CVXConfiguratorReader::ReadMerakFlashRspTimeout(CVXConfigurator& block) {
    constexpr int32_t kDefault = 60000;
    DwordRead read = ReadDword(u"MERAK", u"FlashRspTimeout");
    if (!read.keyOpened) {
        block.nMerakFlashRspTimeout = kDefault;
        READER_LOG(
            "ReadMerakFlashRspTimeout",
            "ReadMerakFlashRspTimeout: MERAK flash response timeout opening registry failed. "
            "Error = {}",
            read.lastError);
        return;
    }
    if (!read.ok()) {
        block.nMerakFlashRspTimeout = kDefault;
        READER_LOG("ReadMerakFlashRspTimeout",
                   "ReadMerakFlashRspTimeout: MERAK flash response timeout  value in the registry "
                   "reading failed. Error = {}",
                   read.lastError);
        return;
    }
    READER_LOG(
        "ReadMerakFlashRspTimeout",
        "ReadMerakFlashRspTimeout: MERAK flash response timeout value in the registry is {} ",
        read.value);
    block.nMerakFlashRspTimeout = read.value != 0 ? static_cast<int32_t>(read.value) : kDefault;
}
