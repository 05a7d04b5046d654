// The plug-in loader: load, bind and initialise every plug-in beside the program and
// take the scanners each reports at start-up into the device registry.
#include "CommLib.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "EventHandler.h"
#include "Logging.h"
#include "host_types.h"
#include "platform/io.h"
#include "platform/text.h"

namespace {

// A plug-in writes its name without being told the buffer's size: give it room to
// spare, then keep what fits the name field.
constexpr std::size_t kNameScratchSize = 4096;

template <class Fn>
Fn Bind(HMODULE module, const char* name) {
    // GetProcAddress gives null for a missing export and the cast keeps it null, so callers test
    // the result before they call through it. The cast checks nothing: Fn has to match the
    // signature the plug-in was built with.
    return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

// Text of a fixed field of a plug-in record; a field without its terminator is cut
// to the field's size minus one, and said so.
template <std::size_t N>
std::string_view FieldText(const char (&field)[N], const char* what, const char* plugin) {
    // strnlen looks at no more than N bytes, so a field without a terminator is not read past its
    // end. With N = 16, a text of 15 characters comes back whole, while 16 filled bytes give the
    // first 15 and a warning. The view points into the record and is valid only while the record
    // is.
    const std::size_t n = strnlen(field, N);
    if (n < N) return std::string_view(field, n);
    VX_LOG_WARN("{} of a device of {} fills its field; cut to {} characters", what, plugin, N - 1);
    return std::string_view(field, N - 1);
}

// Chooses which of the two record layouts PopulateDevices follows. The IP type belongs here too,
// although InitCommandInterface passes it a device count instead of port settings.
bool IsSerialHostType(int32_t code) {
    return code == SCANNER_TYPES_SSI || code == SCANNER_TYPES_NIXMODB ||
           code == SCANNER_TYPES_SSI_BT || code == SCANNER_TYPES_SSI_IP;
}

// A library is run with the service's rights as soon as it is loaded: only files that
// no other user can have placed or changed are loaded.
bool IsTrustedFile(const std::string& platformPath) {
    return plat::file_is_trusted(plat::to_utf16(platformPath));
}

// Gives bare file names without the folder, in the order the search reports them. A folder that is
// absent or has no match gives an empty list, which makes LoadPlugins return 0.
std::vector<std::string> PluginFiles(const std::string& folder) {
    std::vector<std::string> files;
    WIN32_FIND_DATAA data{};
    const std::string pattern = folder + "/*.so";
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    // A failed search is marked by INVALID_HANDLE_VALUE, not by null, and must not reach
    // FindClose.
    if (find == INVALID_HANDLE_VALUE) return files;
    do {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            files.emplace_back(data.cFileName);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return files;
}

}  // namespace

// ---- CommLibManager ------------------------------------------------------------------

int CommLibManager::LoadPlugins(CEventHandler* hub) {
    if (hub == nullptr) return 0;
    // A folder set on the manager wins; an empty one falls back to the hub's program folder.
    const std::string folder =
        m_strPluginFolder.empty() ? hub->m_strProgramFolder : m_strPluginFolder;
    int loaded = 0;
    for (const std::string& file : PluginFiles(folder)) {
        VX_LOG_INFO("Loading COM Lib {}", file);
        const std::string path = folder + "/" + file;
        // Comes before LoadLibraryA because loading alone already runs the library's initialisers.
        // A refused file is skipped and the loop goes on with the next one.
        if (!IsTrustedFile(path)) {
            VX_LOG_ERROR("Loading COM Lib {} Failed", file);
            VX_LOG_ERROR("{} or its folder can be changed by other users; it is not loaded", file);
            continue;
        }
        HMODULE module = LoadLibraryA(path.c_str());
        if (module == nullptr) {
            VX_LOG_ERROR("Loading COM Lib {} Failed", file);
            continue;
        }
        VX_LOG_INFO("Retrieving the address of GetPlugInName in {}", file);
        // This export is what marks a library as a plug-in. Without it the module is unloaded
        // here, since no CommLib has taken the handle yet.
        auto getPlugInName = Bind<PFN_GetPlugInName>(module, EXPORT_GetPlugInName);
        if (getPlugInName == nullptr) {
            VX_LOG_INFO("{} is not a valid COM Lib", file);
            FreeLibrary(module);
            continue;
        }

        auto lib = std::make_unique<CommLib>();
        // Has to be set before SetLoggingConfiguration and InitCommandInterface, which both look
        // up their exports through it.
        lib->m_hModule = module;
        // An optional export: a plug-in without it is still loaded. The plug-in gets a pointer to
        // this CommLib's own copy of the settings, not to the hub's, and that copy keeps its
        // defaults when the hub has no configurator.
        if (auto setGlobalConfigs = Bind<PFN_SetGlobalConfigs>(module, EXPORT_SetGlobalConfigs)) {
            if (hub->m_pConfigurator != nullptr) lib->m_GlobalConfig = *hub->m_pConfigurator;
            VX_LOG_INFO("Setting Configurations of {} bSSDevDisable = {} bDSDevDisable = {}", file,
                        lib->m_GlobalConfig.bSSDevDisable, lib->m_GlobalConfig.bDSDevDisable);
            setGlobalConfigs(hub->m_nUnsolicitedEvents, hub->m_nDevInitDelay,
                             reinterpret_cast<const uint8_t*>(&lib->m_GlobalConfig));
        }

        VX_LOG_INFO("Calling GetPlugInName in {}", file);
        {
            auto scratch = std::make_unique<char[]>(kNameScratchSize);
            getPlugInName(scratch.get());
            scratch[kNameScratchSize - 1] = '\0';
            // The name must be in place before InitCommandInterface, which derives the scanner
            // type from it.
            CopyFixedString(lib->m_szPlugInName, scratch.get());
        }
        lib->m_strFriendlyName = lib->m_szPlugInName;
        VX_LOG_INFO("Loaded COM Lib friendly name is  {}", lib->m_strFriendlyName);

        // Done before Init so that the plug-in already has its logging settings while it starts
        // up.
        lib->SetLoggingConfiguration();
        lib->InitCommandInterface(m_hWnd, hub);
        // The list holds plain pointers, so release() hands the object over to it.
        // InitCommandInterface reports no result, so a plug-in whose Init failed is listed and
        // counted as well: of three files, one without GetPlugInName and one with a failing Init,
        // the return value is 2.
        hub->m_lstCommLibs.push_back(lib.release());
        ++loaded;
    }
    return loaded;
}

// Sends the current logging settings again to the plug-ins already loaded. The result counts those
// that export the entry point, so it can be lower than the length of the list.
int CommLibManager::RefreshLogConfig(CEventHandler* hub) {
    if (hub == nullptr) return 0;
    int refreshed = 0;
    for (CommLib* lib : hub->m_lstCommLibs) {
        if (lib != nullptr && lib->SetLoggingConfiguration()) ++refreshed;
    }
    return refreshed;
}

// ---- CommLib -------------------------------------------------------------------------

bool CommLib::SetLoggingConfiguration() {
    m_pfnSetLoggingConfiguration =
        Bind<PFN_SetLoggingConfiguration>(m_hModule, EXPORT_SetLoggingConfiguration);
    if (m_pfnSetLoggingConfiguration == nullptr) return false;
    // A local copy: the pointer given to the plug-in is valid only during the call.
    const LoggingConfiguration config = GetLoggingConfiguration();
    m_pfnSetLoggingConfiguration(&config);
    return true;
}

void CommLib::InitCommandInterface(HWND window, CEventHandler* hub) {
    if (hub == nullptr) return;
    // The type comes from the name the plug-in gave itself. With an unknown name Init is not
    // called and no device is taken.
    const int32_t code = CEventHandler::GetScannerTypeFromName(m_szPlugInName);
    if (code == SCANNER_TYPES_UNKNOWN) return;

    SerialPortSetting ports[MAX_SERIAL_PORTS] = {};
    int32_t portCount = 0;
    int32_t ipCount = 0;
    // Three of the serial types get port settings and the IP type gets a device count. For other
    // types both counts stay 0 and the array stays zeroed.
    if (code == SCANNER_TYPES_SSI || code == SCANNER_TYPES_NIXMODB ||
        code == SCANNER_TYPES_SSI_BT) {
        portCount = hub->GetSerialPortSettings(code, ports);
    } else if (code == SCANNER_TYPES_SSI_IP) {
        ipCount = hub->GetIPDeviceCount();
    }

    auto init = Bind<PFN_Init>(m_hModule, EXPORT_Init);
    VX_LOG_INFO("Retrieving the address of SendCommand in {}", m_strFriendlyName);
    auto sendCommand = Bind<PFN_SendCommand>(m_hModule, EXPORT_SendCommand);
    // Both exports are needed, and the members are set only once both are found, so one is never
    // set here without the other.
    if (init == nullptr || sendCommand == nullptr) {
        VX_LOG_ERROR("Retrieving the address of SendCommand or Init Failed in {}",
                     m_strFriendlyName);
        return;
    }
    m_pfnInit = init;
    m_pfnSendCommand = sendCommand;

    VX_LOG_INFO("Calling Init function in {}", m_strFriendlyName);
    auto devices = std::make_unique<PnPDeviceInfo[]>(MAX_INIT_DEVICES);
    uint64_t count = 0;
    // A result other than 0 means the start-up failed, and whatever was written to the array is
    // ignored. The call runs before PopulateDevices takes the device list lock.
    if (m_pfnInit(window, devices.get(), &count, ports, portCount, ipCount) != 0) return;
    VX_LOG_INFO("Initialization of {} completed. Number of devices = {}", m_strFriendlyName, count);
    PopulateDevices(hub, code, devices.get(), count);
}

void CommLib::PopulateDevices(CEventHandler* hub, int32_t hostTypeCode,
                              const PnPDeviceInfo* devices, uint64_t count) {
    if (hub == nullptr || devices == nullptr) return;
    if (count > MAX_INIT_DEVICES) {
        VX_LOG_WARN("{} reported {} devices; the first {} are taken", m_strFriendlyName, count,
                    MAX_INIT_DEVICES);
        count = MAX_INIT_DEVICES;
    }
    // Held until every record is in, covering the handing out of ids, the lists and the recursion.
    // PopulateCascadedDevices takes no lock of its own and relies on this one.
    std::lock_guard lock(hub->m_crsDeviceList);
    const char* plugin = m_szPlugInName;

    if (!IsSerialHostType(hostTypeCode)) {
        for (uint64_t i = 0; i < count; ++i) {
            const PnPDeviceInfo& record = devices[i];
            // Skipped before an id is taken, so such a record uses none up.
            if (record.byDevType == DEVTYPE_CORDLESS) continue;  // reached through its cradle
            auto device = std::make_unique<Device>();
            // No id left ends the loop: this device is freed by its unique_ptr, while those added
            // earlier stay.
            if (!hub->TakeNewDeviceId(device.get())) break;
            device->m_bRSMDataUnavailable = record.bRSMDataUnavailable;
            device->m_byDevType = record.byDevType;
            device->m_nScannerType = record.nScannerType;
            device->m_bIdentityValid = record.bIdentityValid;
            device->SetHostType(record.nScannerType == SCANNER_TYPES_OPOS ? HOST_TYPE_OPOS
                                                                          : plugin);
            device->m_bSerialRoot = 0;
            device->m_hDevice = record.hDevice;
            device->SetGUID(FieldText(record.GUID, "GUID", plugin));
            device->m_wVID = record.wVID;
            device->m_wPID = record.wPID;
            // Either flag is enough. With bRSMDataUnavailable 1 and bIdentityValid 1 the texts are
            // read; with 1 and 0 they keep their defaults.
            if (record.bRSMDataUnavailable == 0 || record.bIdentityValid != 0) {
                device->SetModelNumber(FieldText(record.ModelNumber, "Model", plugin));
                device->SetSerialNumber(FieldText(record.SerialNumber, "Serial number", plugin));
                device->SetDoM(FieldText(record.DoM, "Date of manufacture", plugin));
                device->SetFirmware(FieldText(record.Firmware, "Firmware", plugin));
            }
            if (record.byDevType == DEVTYPE_CRADLE) {
                device->m_nParentID = PARENT_ID_CASCADE_ROOT;
                // Runs after the parent has its id, which the children store, and before release()
                // empties the pointer. The root thus enters the registry with its children
                // attached.
                PopulateCascadedDevices(hub, device.get(), record);
            }
            hub->AppendRootDevice(device.release());
        }
        return;
    }

    // Serial form: without cascaded children no record gets an id above 254.
    const int64_t room = std::max<int64_t>(0, MAX_NUM_DEVICES - 1 - hub->m_nNextDeviceId);
    // The floor of 0 matters because a negative room would turn into a huge unsigned number here.
    // With 5 records and room for 3, the first 3 are taken. Children use ids as well, so the loop
    // still checks each TakeNewDeviceId.
    const uint64_t taken = std::min<uint64_t>(count, static_cast<uint64_t>(room));
    for (uint64_t i = 0; i < taken; ++i) {
        const PnPDeviceInfo& record = devices[i];
        auto device = std::make_unique<Device>();
        if (!hub->TakeNewDeviceId(device.get())) break;
        device->m_bRSMDataUnavailable = record.bRSMDataUnavailable;
        device->m_byDevType = record.byDevType;
        // Taken from the plug-in's type, not from the record as in the other branch.
        device->m_nScannerType = hostTypeCode;
        device->SetHostType(plugin);
        device->m_bSerialRoot = 1;
        device->m_bHasGUID = 0;
        device->m_hDevice = record.hDevice;
        if (record.bRSMDataUnavailable == 0) {
            device->SetModelNumber(FieldText(record.ModelNumber, "Model", plugin));
            device->SetSerialNumber(FieldText(record.SerialNumber, "Serial number", plugin));
            device->SetDoM(FieldText(record.DoM, "Date of manufacture", plugin));
            device->SetFirmware(FieldText(record.Firmware, "Firmware", plugin));
        }
        if (record.byDevType == DEVTYPE_RS232) {
            device->m_nParentID = PARENT_ID_CASCADE_ROOT;
            PopulateCascadedDevices(hub, device.get(), record);
        }
        device->m_strPort = "COM" + std::to_string(record.nComPort);
        device->m_nBaudRate = record.nBaudRate;
        hub->AppendRootDevice(device.release());
    }
}

void CommLib::PopulateCascadedDevices(CEventHandler* hub, Device* parent,
                                      const PnPDeviceInfo& record, int depth) {
    if (record.bHasCascadedDevices == 0 || record.pCascadedDevices == nullptr) return;
    // Also ends the recursion when records point back to one another.
    if (depth >= static_cast<int>(MAX_SEARCH_DEPTH) - 1) {
        VX_LOG_WARN(
            "{} reports cascaded devices deeper than {} levels; the deeper ones are ignored",
            m_strFriendlyName, MAX_SEARCH_DEPTH);
        return;
    }
    const char* plugin = m_szPlugInName;
    parent->AllocateCascadeArray();
    int32_t stored = 0;
    for (std::size_t slot = 0; slot < CASCADE_SLOTS; ++slot) {
        const PnPDeviceInfo& childRecord = record.pCascadedDevices[slot];
        // Used slots may have gaps, so all are looked at and nDeviceCount does not limit the
        // search.
        if (childRecord.bPresent != 1) continue;
        auto child = std::make_unique<Device>();
        if (!hub->TakeNewDeviceId(child.get())) break;
        child->m_nParentID = static_cast<int16_t>(parent->m_wScannerID);
        child->m_bRSMDataUnavailable = childRecord.bRSMDataUnavailable;
        child->m_byDevType = childRecord.byDevType;
        child->m_nScannerType = childRecord.nScannerType;
        child->SetHostType(plugin);
        child->m_bSerialRoot = 0;
        child->m_hDevice = childRecord.hDevice;
        child->SetModelNumber(FieldText(childRecord.ModelNumber, "Model", plugin));
        child->SetSerialNumber(FieldText(childRecord.SerialNumber, "Serial number", plugin));
        child->SetDoM(FieldText(childRecord.DoM, "Date of manufacture", plugin));
        child->SetFirmware(FieldText(childRecord.Firmware, "Firmware", plugin));
        // Kept because release() empties child, while the recursion below still needs the device
        // as its parent.
        Device* placed = child.get();
        parent->AddCascadedDevice(child.release());
        ++stored;
        if (childRecord.bHasCascadedDevices != 0) {
            PopulateCascadedDevices(hub, placed, childRecord, depth + 1);
        }
    }
    // The plug-in's own count is only compared. If it says 4 and 3 slots are in use, a warning is
    // logged and 3 is stored. Running out of ids can cause the same mismatch.
    if (record.nDeviceCount != stored) {
        VX_LOG_WARN("{} reports {} cascaded devices under scanner {} but {} slots in use; {} taken",
                    m_strFriendlyName, record.nDeviceCount, parent->m_wScannerID, stored, stored);
    }
    parent->m_nCascadedCount = stored;
}
