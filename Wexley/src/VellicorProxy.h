// Wexley's client of the service: the one CVellicor object of the process, the provider's
// event sink advised on it, the provider's session, and the commands through which the
// WMI methods of Tessel_BarcodeScanner reach one scanner.
//
// Connection. Initialize creates the service's object (up to 4 tries, 3 s apart) and the
// sink, and advises the sink; OpenLogicalDevice opens the session for the scanner types
// 6, 2, 3, 9 and 11 and registers it for barcode, management and plug-and-play events;
// CloseLogicalDevice unregisters and closes; UnInitialize closes a session still open,
// unadvises the sink and releases both. A call that finds the service gone
// (RPC_E_DISCONNECTED) drops the connection and the scanner ids that came with it; the
// next OpenLogicalDevice, or the next discovery, connects again as Initialize does. Every
// call of the service is bounded: by the service's own waits and by the channel's call
// time-out.
//
// Scanner ids. The service names a scanner by the id it gives out, WMI by its model and
// serial number. s_mapScannerID holds the id of each scanner the service listed or
// announced, under MakeScannerKey of its model and serial number (kept apart, so that
// serial AB with model C and serial A with model BC are two scanners). A lookup that
// finds the map empty first runs a discovery, which lists the service's scanners.
//
// Commands. Each command method looks the scanner's id up (none: -1, nothing sent, no
// record), builds its request, calls ExecCommand once and answers 0, or
// MapStatusToReturnValue of the status it failed with (-1 when the call failed before the
// service wrote a status); it writes its Error record on failure and its Data records as
// the log's gates say. Texts that a WMI client hands over reach the request only as
// character data: a file path is escaped, and an attribute list is read and written
// anew; a list that is not one is refused with -1 before anything is sent.
//
// Locks, in the order they are taken: m_csConnect (connection changes, held across their
// calls of the service), then m_csState (the pointers and the session flag; held for a
// copy or a change only). s_csScannerID and m_csSupportedAttribs are each held for one
// map operation, never together with another lock and never across a call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "AttribListHandler.h"
#include "MOFProperties.h"
#include "WexleyLog.h"
#include "platform/comobject.h"
#include "platform/comutil.h"
#include "vellicor_interface.h"

struct IVellicorEventSink;

// 107, 113, 114, 300, 308 -> 114; 108, 112 -> 112; 117 -> 124; 118, 310, 311, 504 -> 123;
// 200 -> 104; 500 -> 109; 501 -> 108; 502 -> 106; 503 -> 118; 600 -> 110; any other
// status (0 and -1 among them) stays as it is.
int32_t MapStatusToReturnValue(const int32_t& status);

// The scanners one discovery found, each with its property record, under
// MakeScannerKey of the record's PartNumber and SerialNumber.
using MOFPropertiesMap = std::map<std::u16string, MOFProperties>;

// Records (or replaces) the service's id of the scanner with this serial and model number.
void StoreScannerId(const _bstr_t& serialNumber, const _bstr_t& modelNumber,
                    const _bstr_t& scannerId);

class CVellicorProxy {
public:
    // The process's proxy, made on first use and destroyed when the module unloads.
    static CVellicorProxy* GetInstance();

    // Empties the scanner-id map; connects nothing.
    CVellicorProxy();
    // Closes a session still open and takes the sink off the service, so that no event
    // reaches the provider after the proxy is gone.
    ~CVellicorProxy();
    CVellicorProxy(const CVellicorProxy&) = delete;
    CVellicorProxy& operator=(const CVellicorProxy&) = delete;

    // ---- Connection -------------------------------------------------------------------
    // True when the service's object is held and the sink advised on it.
    bool Initialize();
    // True when nothing is held any more; false (both kept) when the sink cannot be
    // taken off the service.
    bool UnInitialize();
    // True when the session is open (after a lost connection, connected anew first). The
    // name plays no part in the request.
    bool OpenLogicalDevice(std::u16string_view logicalDeviceName);
    // True when no session was open or the service closed it.
    bool CloseLogicalDevice();
    // REGISTER_FOR_EVENTS / UNREGISTER_FOR_EVENTS for the events 1, 8 and 16; true when
    // the service answered status 0.
    bool RegisterForEvents();
    bool UnRegisterForEvents();
    bool IsLogicalDeviceOpen() const;

    // ---- Scanner ids and supported attributes -----------------------------------------
    // The scanner's id into scannerId (untouched when none).
    bool GetScannerID(const _bstr_t& serialNumber, const _bstr_t& modelNumber, _bstr_t& scannerId);
    static void UpdateScannerIDMap(const _bstr_t& serialNumber, const _bstr_t& modelNumber);
    // The attributes the model supports, as read once from one of its scanners; null when
    // not read yet. A set never changes once entered and lives as long as the proxy.
    const SupportedAttribMap* GetSupportedAttribs(std::u16string_view modelNumber);
    const SupportedAttribMap* GetSupportedAttribs(const _bstr_t& modelNumber);
    // The model's set is known afterwards (read from the scanner when it was not).
    bool EnsureSupportedAttribs(const _bstr_t& modelNumber, const _bstr_t& serialNumber);
    // Reads the model's set from the scanner (RSM_ATTR_GETALL) and enters it.
    bool AddSupportedAttribs(const _bstr_t& modelNumber, const _bstr_t& serialNumber);

    // Lists the service's scanners: each fully identified one gets its id stored and, when
    // its model's set and its properties can be read, its record in *pPropertyMap. True
    // when the service answered and the whole list was read.
    bool DiscoverDevices(MOFPropertiesMap* pPropertyMap);

    // ---- Commands (0, -1 or MapStatusToReturnValue of the service's status) ------------
    int32_t AbortFirmwareUpdate(const _bstr_t& model, const _bstr_t& serialNumber);
    // DEVICE_SCAN_ENABLE (enable) or DEVICE_SCAN_DISABLE.
    int32_t ScanEnable(const _bstr_t& model, const _bstr_t& serialNumber, bool enable);
    int32_t RebootDevice(const _bstr_t& model, const _bstr_t& serialNumber);
    // Attribute 6000 (type X) set to the code; -1 for a code above 1,000,000,000 or one
    // whose text takes more than 9 characters.
    int32_t ControlBeeperLED(const _bstr_t& model, const _bstr_t& serialNumber,
                             int32_t beeperLEDCode);
    // RSM_ATTR_SET / RSM_ATTR_STORE of a client's attribute list: one "attrib_list" of
    // "attribute" elements, each with the children "id", "datatype" and "value" in this
    // order and text only in them.
    int32_t SetAttributes(const _bstr_t& model, const _bstr_t& serialNumber,
                          const _bstr_t& attributeSettings);
    int32_t StoreAttributes(const _bstr_t& model, const _bstr_t& serialNumber,
                            const _bstr_t& attributeSettings);
    // Stores the record's settable properties that hold a value (RSM_ATTR_STORE); trims
    // the record's PartNumber and SerialNumber in place first. True for status 0.
    bool StoreMOFProperties(MOFProperties& record);
    // DEVICE_UPDATE_FIRMWARE with the file path. 118 while the provider knows an update of
    // the scanner in progress; -1 for a path of MAX_PATH characters or more. The scanner's
    // firmware-update entry is begun before the command goes out and withdrawn when the
    // command is not sent or not accepted.
    int32_t UpdateFirmware(const _bstr_t& model, const _bstr_t& serialNumber,
                           const _bstr_t& filePath);
    int32_t StartNewFirmware(const _bstr_t& model, const _bstr_t& serialNumber);
    // UPDATE_ATTRIB_META_FILE with the file path; -1 for a path of MAX_PATH characters or
    // more.
    int32_t UpdateAttribMetaFile(const _bstr_t& model, const _bstr_t& serialNumber,
                                 const _bstr_t& filePath);

    // ---- Attribute reads -------------------------------------------------------------
    // RSM_ATTR_GET of a list "<attrib_list>n,n,...</attrib_list>" (decimal numbers); the
    // reply's attrib_list element into attribList. Up to two tries, 2 s apart; 122 when
    // the reply is still empty at the second; -1 for a list that is not one or a reply
    // without attrib_list (attribList then unchanged).
    int32_t GetAttributes(const _bstr_t& model, const _bstr_t& serialNumber,
                          const _bstr_t& attribIdList, _bstr_t& attribList);
    // RSM_ATTR_GETALL: every attribute number of the scanner, named from the metadata
    // file. As GetAttributes; a reply without attrib_list gives -1 and an empty list.
    int32_t GetAllAttributes(const _bstr_t& model, const _bstr_t& serialNumber,
                             _bstr_t& attribList);
    // The property attribute list read into *pRecord. True when the read succeeded and
    // its reply parsed.
    bool GetMOFProperties(const _bstr_t& model, const _bstr_t& serialNumber,
                          MOFProperties* pRecord);
    // The markup of the element at path (an absolute path) of xmlText into nodeXml; 0, or
    // -1 (nodeXml unchanged). A character reference to a character XML cannot hold
    // becomes one blank; every other reference stays and reads as its character.
    static int32_t ExtractNodeXml(std::u16string_view xmlText, const _bstr_t& path,
                                  _bstr_t& nodeXml);
    // Names the attributes of an RSM_ATTR_GETALL list from "ScannerAttribMetaData.xml" in
    // the system folder (the last entry of an id wins). 0 when the list was rewritten or
    // the file does not load (list unchanged); -1 when the list does not load or a step
    // fails (list unchanged).
    static int32_t AddAttribNamesFromMetaData(_bstr_t& attribList);

    // ---- The two attribute lists of an instance ----------------------------------------
    // The property attribute list: "<attrib_list>" and the 56 attribute numbers of
    // MOFAttributeTable in the order of the read, joined by ",", then "</attrib_list>".
    static void FormatMOFAttribList(_bstr_t& list);
    // Appends to list the element of each of the 43 settable properties of the record
    // that holds a value, in the order of the store.
    static void FormatStoreAttribList(const MOFProperties& record, _bstr_t& list);
    // The element of one boolean ("True" for exactly 1, "False" otherwise) or byte
    // setting; the unset value (-1, 255) leaves element as it was.
    static _bstr_t& BoolAttribToXml(int32_t value, uint32_t attributeId, _bstr_t& element);
    static _bstr_t& ByteAttribToXml(int32_t value, uint32_t attributeId, _bstr_t& element);

    // The log texts of one command: its function, its records and their gates.
    struct CommandText {
        const char* function;
        const char* failed;           // the Error record's message up to the model number
        const char* input = nullptr;  // the Data record before the call; null: none
        LogArea inputArea = LogArea::FailedCommands;
        const char* failedInput = nullptr;  // the Data record after the Error record
        const char* empty = nullptr;        // attribute reads: the record of an empty reply
        const char* output = nullptr;       // attribute reads: the record of the reply
    };

private:
    friend void StoreScannerId(const _bstr_t&, const _bstr_t&, const _bstr_t&);

    // True for the results by which the channel says that the service's process is gone.
    static bool IsServiceGone(HRESULT hr);
    // A counted copy of the service's object; null when not connected.
    plat::com::ComPtr<IVellicor> Service() const;
    // Forgets a connection whose service is gone: the references, the session and the
    // scanner ids. Only when service is still the connection's object.
    void ServiceLost(IVellicor* service);
    // Connects again after a lost connection (Initialize, then the session).
    bool Reconnect();
    bool InitializeLocked();
    bool OpenLogicalDeviceLocked();
    bool CloseLogicalDeviceLocked();
    bool SendEventRegistration(int32_t opcode);

    // One ExecCommand: the request as a new BSTR, the reply (when asked for) and status as
    // the service left them. A failed call leaves no status of 0.
    HRESULT Exec(int32_t opcode, const std::u16string& request, _bstr_t* reply, LONG& status);
    // The frame of a per-scanner command with one try.
    int32_t ScannerCommand(const CommandText& text, int32_t opcode, const _bstr_t& model,
                           const _bstr_t& serialNumber, std::u16string_view cmdArgs);
    // The frame with the id already looked up.
    int32_t SendScannerCommand(const CommandText& text, int32_t opcode, const _bstr_t& model,
                               const _bstr_t& serialNumber, const std::u16string& request);
    // RSM_ATTR_GET and RSM_ATTR_GETALL with their two tries: 0 and the usable reply, or
    // the result to return.
    int32_t ReadAttributes(const CommandText& text, int32_t opcode, const _bstr_t& model,
                           const _bstr_t& serialNumber, const std::u16string& request,
                           _bstr_t& reply);

    plat::com::ComPtr<IVellicor> m_pVellicor;
    plat::com::ComPtr<IVellicorEventSink> m_pEventSink;
    std::map<std::u16string, std::unique_ptr<const SupportedAttribMap>, std::less<>>
        m_mapSupportedAttribs;
    std::mutex m_csSupportedAttribs;
    bool m_bLogicalDeviceOpen = false;
    bool m_bConnectionLost = false;  // a connection was dropped and not made again
    std::mutex m_csConnect;
    mutable std::mutex m_csState;

    static inline std::map<std::u16string, std::u16string> s_mapScannerID;
    static inline std::mutex s_csScannerID;
};
