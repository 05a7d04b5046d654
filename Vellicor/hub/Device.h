// The service's record of one scanner: a root (directly attached scanner, cradle or
// serial-port root) or a scanner cascaded below one, with up to eight children.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device_identity.h"

class CVellicor;
class CommLib;
class Device;

// Commands to scanners noted under m_crsDeviceList and sent after it is given back: an
// exchange with a scanner may take seconds, and the window takes that lock for every
// decode. Each keeps what its sending needs of the record.
class DeviceCommands {
public:
    void Add(const Device& device, CommLib& lib, int32_t opcode, bool silentSwitch);
    // Sends each in the order noted; the caller holds no lock the window takes.
    void Send();

private:
    struct Command {
        CommLib* lib;
        uint64_t hDevice;
        std::string serial;
        int32_t opcode;
        bool silentSwitch;
    };
    std::vector<Command> m_commands;
};

inline constexpr int32_t MAX_NUM_DEVICES = 255;     // scanner ids run from 1 to 255
inline constexpr int32_t MAX_CASCADED_DEVICES = 8;  // children of one record

// m_nParentID of records that have no parent.
inline constexpr int16_t PARENT_ID_ROOT = -1;          // a root without children
inline constexpr int16_t PARENT_ID_CASCADE_ROOT = -2;  // a cradle or serial-port root
inline constexpr int16_t PARENT_ID_PARKED = -3;        // a child parked in the backup list

// Silent host-mode switch: attribute 6003 set to 1.
inline constexpr int16_t ATTR_SILENT_SWITCH = 6003;

inline constexpr std::size_t HOST_TYPE_SIZE = 20;
inline constexpr std::size_t DOM_SIZE = 10;
inline constexpr std::size_t FIRMWARE_SIZE = 20;
inline constexpr std::size_t BT_ADDRESS_SIZE = 13;
inline constexpr std::size_t IP_ADDRESS_SIZE = 50;

class Device {
public:
    Device();
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Flag setters: the record and, recursively, every descendant.
    void SetFWUpdateInProgress(uint8_t value);
    void SetLocked(uint8_t value);
    void SetFWUpdateLocked(uint8_t value);
    void SetLockOwner(CVellicor* owner);

    // Commands through the plug-in of the record's host type; results are not used. With
    // later, a command is only noted there (under m_crsDeviceList) and sent by its Send
    // once the caller has given the lock back; without, it is sent at once.
    void SelfReboot(DeviceCommands* later = nullptr);
    void RebootBottomToTop(DeviceCommands* later = nullptr);
    void SetSilentSwitchOption(DeviceCommands* later = nullptr);
    void SetSilentSwitchOptionBottomToTop(DeviceCommands* later = nullptr);

    // The plug-in that serves this record ("USBOPOS" records: the "USBIBMHID" one),
    // the first fitting one in load order; null when none is loaded.
    CommLib* GetCommLib() const;

    // Writers that keep each fixed field and its string copy in step; text that does
    // not fit is cut to the field.
    void SetHostType(std::string_view name);
    void SetSerialNumber(std::string_view text);
    void SetModelNumber(std::string_view text);
    void SetGUID(std::string_view text);
    void SetPrevGUID(std::string_view text);
    void SetDoM(std::string_view text);
    void SetFirmware(std::string_view text);
    void SetBTAddress(std::string_view text);
    void SetIPAddress(std::string_view text);

    // Children: the array is made on first use, with MAX_CASCADED_DEVICES places.
    void AllocateCascadeArray();
    Device* GetCascadedDevice(int32_t index) const;
    // Appends a child in the next free place; false when all places are taken.
    bool AddCascadedDevice(Device* child);

    uint8_t m_bSerialRoot = 0;
    char m_szHostType[HOST_TYPE_SIZE] = {};
    std::string m_strHostType;
    uint16_t m_wVID = 0;
    uint16_t m_wPID = 0;
    uint16_t m_wScannerID = 0;
    char m_szSerialNumber[SERIAL_NUMBER_SIZE] = {};
    std::string m_strSerialNumber;
    char m_szModelNumber[MODEL_NUMBER_SIZE] = {};
    std::string m_strModelNumber;
    char m_szGUID[GUID_STRING_SIZE] = {};
    std::string m_strGUID;
    char m_szPrevGUID[GUID_STRING_SIZE] = {};
    std::string m_strPrevGUID;
    uint64_t m_hDevice = 0;
    std::string m_strPort;
    int32_t m_nBaudRate = 0;
    uint8_t m_bIsLocked = 0;
    uint8_t m_bIsFWUpdateLocked = 0;
    CVellicor* m_pLockOwner = nullptr;
    uint8_t m_bIsFWUpdateInProgress = 0;
    uint8_t m_byDevType = DEVTYPE_DIRECT;
    int16_t m_nParentID = PARENT_ID_ROOT;
    char m_szDoM[DOM_SIZE] = {};
    char m_szFirmware[FIRMWARE_SIZE] = {};
    int32_t m_nScannerType = 0;
    Device** m_ppCascadedDevices = nullptr;
    int32_t m_nCascadedCount = 0;
    uint8_t m_bRSMDataUnavailable = 1;
    uint8_t m_bIdentityValid = 0;
    uint8_t m_bHasGUID = 1;
    std::string m_strBTAddress;
    std::string m_strIPAddress;
    char m_szBTAddress[BT_ADDRESS_SIZE] = {};
    char m_szIPAddress[IP_ADDRESS_SIZE] = {};

private:
    // The plug-in that serves this record's commands; null when there is none (or it
    // takes no commands).
    CommLib* CommandPlugIn() const;
    // Sends opcode synchronously through lib; the silent switch's attribute item goes
    // with it when silentSwitch is set.
    void SendDeviceCommand(CommLib& lib, int32_t opcode, bool silentSwitch);
};
