// The service's XML component: the readers of request XML, of "Config.xml" (serial
// ports and IP scanners) and of a firmware archive's "Metadata.xml", the writers of
// every reply and event document but the barcode event, and the small text helpers
// around them.
//
// Writers: each takes a zero-filled memory block of XML_DOCUMENT_BLOCK_SIZE bytes that
// the caller allocates (GlobalAlloc) and frees, writes the document into it through the
// XML writer and appends the finished text (UTF-8, the service's narrow code page) to
// `out`. One document is written at a time in the whole service (the writer lock);
// callers that walk the device registry hold m_crsDeviceList first. A document that
// does not fit the block fails with ERROR_XML_WRITE_FAIL; nothing is appended then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "command_blocks.h"
#include "platform/oleauto.h"
#include "platform/types.h"

class CEventHandlerXml;
class Device;
struct IXmlWriter;

// ---- Sizes -------------------------------------------------------------------------
inline constexpr std::size_t XML_SCRATCH_SIZE = 819200;          // reader scratch block
inline constexpr std::size_t XML_DOCUMENT_BLOCK_SIZE = 1200000;  // writer memory block
inline constexpr std::size_t MAX_INXML_LENGTH = 409599;          // request text, characters
inline constexpr std::size_t MAX_CONFIG_XML_LENGTH = 1999;       // "Config.xml", characters
inline constexpr std::size_t MAX_ARG_INT_LIST = 298;             // values of the second arg-int
inline constexpr std::size_t MAX_ARG_HEX_BYTES = 30;             // bytes of arg-hex-string
inline constexpr std::size_t MAX_ATTRIB_NUMBERS = 2046;          // numbers of attrib_list text
inline constexpr std::size_t MAX_ATTRIB_VALUE_LENGTH = 327674;   // characters of one value
inline constexpr std::size_t MAX_ATTRIB_ARRAY_BYTES = 65535;     // bytes of one 'A' value
inline constexpr std::size_t FIRMWARE_NAME_SIZE = MAX_PATH;      // ReadMetadata output

// ---- Kinds -------------------------------------------------------------------------
// CreateOutXml_Event.
inline constexpr int32_t XML_EVENT_VERSION = 1;       // GET_VERSION reply
inline constexpr int32_t XML_EVENT_FW_NO_DEVICE = 3;  // firmware update cut short
inline constexpr int32_t XML_EVENT_FIRMWARE = 4;      // ScanRMDEvent
inline constexpr int32_t XML_EVENT_VIDEO = 5;
inline constexpr int32_t XML_EVENT_IMAGE = 6;  // image and ISO/IEC 15434 events
inline constexpr int32_t XML_EVENT_NOTIFICATION = 9;
inline constexpr int32_t XML_EVENT_LAST_SCANNER_ID = 11;  // GET_LAST_SCANNER_ID reply
// CreateOutXml_Response.
inline constexpr int32_t XML_REPLY_ATTRIBUTES = 7;
inline constexpr int32_t XML_REPLY_PARAMETERS = 8;
inline constexpr int32_t XML_REPLY_SCALE = 10;
inline constexpr int32_t XML_REPLY_ASSET_INFO = 12;
// CreateOutXml_PnP groupings.
inline constexpr int32_t PNP_CASCADED_ONLY = 1;
inline constexpr int32_t PNP_CRADLE_ONLY = 2;
inline constexpr int32_t PNP_CRADLE_WITH_CASCADED = 3;
inline constexpr int32_t PNP_DIRECT_ONLY = 4;

// The event hub's event detail record, filled by a raiser before it asks for an event
// document. Firmware events: the NotificationRecord's event code, count, status and
// component. Image and ISO/IEC 15434 events: the window message, a first and a second
// count, and the channel in the low byte of the last word. The GET_LAST_SCANNER_ID
// reply reads the last scanner id from the first word.
struct EventDetail {
    int32_t nCode;
    int32_t nCount;
    int32_t nStatus;
    int32_t nComponent;
};
static_assert(sizeof(EventDetail) == 16);

// What the scanner-list, topology and barcode builders need of the requesting client.
// The client object implements it.
class IXmlClient {
public:
    // 0 when the client's scanner types admit a device of this host type, else 1.
    virtual int IsScannerTypeExcluded(const std::string& hostType, uint8_t noManagementData) = 0;
    // Asks for the cascade below a cradle or serial root to be refreshed
    // (REFRESH_TOPOLOGY); called under the device-list lock, it sends nothing itself.
    virtual int GetCascadScanners(Device* device) = 0;
    // Called after GetCascadScanners, with no lock held: sends the refreshes asked for and
    // returns once the device changes they posted are in the device list (or its bound
    // has passed).
    virtual void SettleRefreshedTopology() {}
    // Called with no lock held: returns once the device changes the plug-ins posted before
    // the call are in the device list (or its bound has passed).
    virtual void SettleDeviceChanges() {}
    // The id of the client's formatting script; null when it has none.
    virtual const GUID* GetFormattingGuid() const = 0;
    // Whom the client's script runs are counted against: the user of its connection.
    virtual uint64_t FormattingOwner() const { return 0; }

protected:
    ~IXmlClient() = default;
};

// The device registry as the documents that list devices read it. The hub gives it to
// its XML side.
class IDeviceRegistry {
public:
    // The lock of the root list, of every record below it and of the id counter.
    virtual std::recursive_mutex& DeviceListLock() = 0;
    // The root records in list order. The caller holds DeviceListLock().
    virtual const std::list<Device*>& RootDevices() const = 0;
    // The scanner id given out last. The caller holds DeviceListLock().
    virtual int32_t LastScannerId() const = 0;

protected:
    ~IDeviceRegistry() = default;
};

// Where the "Config.xml" reader puts what it reads (the hub's port table).
class IConfigPortTable {
public:
    virtual void ClearPortTable() = 0;
    virtual void AddPort(int32_t port) = 0;
    virtual void SetPortBaud(int32_t port, int32_t baud) = 0;
    virtual void SetPortHostType(int32_t port, const char* name) = 0;
    virtual void SetIPDeviceCount(int32_t value) = 0;

protected:
    ~IConfigPortTable() = default;
};

class XMLProcessor {
public:
    XMLProcessor() = default;
    XMLProcessor(const XMLProcessor&) = delete;
    XMLProcessor& operator=(const XMLProcessor&) = delete;

    // ---- Readers (no state; any thread) --------------------------------------------
    // Request XML into the request's fields; 0 or a status (300-311, 400). scratch: a
    // zeroed block of XML_SCRATCH_SIZE bytes. *listCount: values read into the second
    // arg-int. The request keeps what was read before a fault.
    static int32_t ParseInArgs(CEventHandlerXml* hub, BSTR inXml, CommandRequest* request,
                               HGLOBAL scratch, int32_t* listCount);
    // The firmware file name of a firmware archive's "Metadata.xml" (UTF-8 path) into
    // fileName (FIRMWARE_NAME_SIZE bytes, left empty when there is none); 0 or a status.
    static int32_t ReadMetadata(const char* path, char* fileName);
    // The serial-port and IP sections of "Config.xml" into the table; 0 or a status.
    // What was read before a fault stays.
    static int32_t ReadConfig(IConfigPortTable* table, HGLOBAL scratch, BSTR text);

    // ---- Writers (0 or ERROR_XMLWRITER_NOT_CREATED .. ERROR_XML_WRITE_FAIL) ---------
    // Scanner list of GetScanners: ids in document order into ids, their number into
    // *count (which the caller sets to 0). Takes the device-list lock itself.
    int32_t CreateOutXml_GetScanners(HGLOBAL block, std::string& out, int32_t* ids, int16_t* count,
                                     IXmlClient* client, IDeviceRegistry* devices);
    // GET_DEVICE_TOPOLOGY: every root. The caller holds the device-list lock.
    int32_t CreateOutXml_DeviceTopology(HGLOBAL block, std::string& out, IXmlClient* client,
                                        IDeviceRegistry* devices);
    // GET_DEVICE_TOPOLOGY_EX: the root of scanner id, its cascade refreshed first when it is
    // a cradle; ERROR_NULL_POINTER when it is not (or no longer) a listed root. The caller
    // holds no lock the window takes: the refresh and its settle wait run without them.
    int32_t CreateOutXml_GetDeviceTopology(HGLOBAL block, std::string& out, int32_t id,
                                           IXmlClient* client, IDeviceRegistry* devices);
    int32_t CreateOutXml_ScannerType(HGLOBAL block, std::string& out, Device* device);
    int32_t CreateOutXml_CascadedDeviceCount(HGLOBAL block, std::string& out, Device* device);
    // Replies of GET_VERSION (kind 1) and GET_LAST_SCANNER_ID (kind 11), and the event
    // documents (kinds 3 to 9; -1 without a device).
    int32_t CreateOutXml_Event(HGLOBAL block, std::string& out, int32_t kind, Device* device,
                               const EventDetail* detail);
    int32_t CreateOutXml_SerialScannerList(HGLOBAL block, std::string& out,
                                           const ScannerListEntry* entries, int32_t count);
    int32_t CreateOutXml_BTScannerList(HGLOBAL block, std::string& out,
                                       const ScannerListEntry* entries, int32_t count);
    // Command-response replies by kind. Attribute replies clear each VARIANT they write
    // and store in *opcodeSlot (when not null) the opcode of the reply code; the other
    // kinds read the command's opcode from *opcodeSlot.
    int32_t CreateOutXml_Response(HGLOBAL block, std::string& out, int32_t kind, Device* device,
                                  CommandResponse* response, int32_t* opcodeSlot);
    int32_t CreateOutXml_StringReply(HGLOBAL block, std::string& out, Device* device,
                                     const CommandResponse* response);
    int32_t CreateOutXml_ByteReply(HGLOBAL block, std::string& out, Device* device,
                                   const CommandResponse* response);
    // Plug-and-play documents; status 1 for an arrival, 0 for a removal.
    int32_t CreateOutXml_PnP(HGLOBAL block, std::string& out, int32_t grouping, int32_t status,
                             Device* device, Device* second);
    int32_t CreateOutXml_PnPPath(HGLOBAL block, std::string& out, Device* const* ancestors,
                                 int32_t ancestorCount, int32_t status, Device* device);

    // "major.minor.build" of a program file's product version; empty when the file
    // carries none.
    static std::string GetVersionText(const char* path);

private:
    std::mutex m_crsXmlWriter;  // one document at a time
};

// ---- Text helpers ------------------------------------------------------------------
// text without characters 8 to 13 and blanks at both ends.
std::u16string_view TrimBlanks(std::u16string_view text);
// text from the first "<" after a leading XML declaration; text itself when it starts
// otherwise; false when the declaration is not closed by "?>" followed by a "<", or
// when the text holds 2 characters or fewer.
bool StripXmlDeclaration(std::u16string_view text, std::u16string_view* rest);
// Escapes a narrow (UTF-8) text for XML: the five markup characters become entity
// references, tab, line feed and carriage return character references; other control
// characters are dropped, since XML cannot carry them.
std::string EscapeXmlText(std::string_view text);
// The byte of a hex token of one or two digits ("5" is 0x05, "AB" is 0xAB); false for an
// empty token or one that holds a character that is not a hex digit.
bool HexPairToByte(std::u16string_view token, uint8_t* byte);
// How reading a list of hex bytes ended.
enum class HexBytesResult {
    Read,       // every token was read
    LongToken,  // a token of more than two digits
    NotHex,     // an empty token, or one with a character that is not a hex digit
    TooMany,    // one token more than bytes may hold
};
// The bytes of text written as "0x" (or "0X") and one or two hex digits each. A token
// starts at a "0x" followed by at least one more character and runs to the next comma
// (with blankEnds also the next blank, tab, line feed or carriage return) or the end of
// the text; characters outside tokens are skipped. Each token's byte is appended to bytes,
// which never holds more than maxBytes; at a fault the bytes before it stay.
HexBytesResult ReadHexBytes(std::u16string_view text, bool blankEnds, std::size_t maxBytes,
                            std::vector<uint8_t>& bytes);
// Every character is 0-9, A-F or a-f (also for an empty text).
bool IsHexText(std::u16string_view text);
// Every character is a digit; without noSign a leading "-" is allowed.
bool IsDecimalText(std::u16string_view text, bool noSign);

// Hex text of bytes: "0x" and two upper-case digits per byte, separated by one blank.
class HexTextBuffer {
public:
    // The text of count bytes; empty for none. Valid until the next call.
    std::u16string_view Format(const uint8_t* bytes, std::size_t count);

private:
    std::u16string m_text;
};
