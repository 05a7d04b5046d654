// The event hub's XML members: reading request XML into a CommandRequest, taking
// attribute arguments over, and building reply and event texts. CEventHandler derives
// from CEventHandlerXml, so these are members of the hub; the hub hands its XML side
// what that side reads of it (the device registry) and the formatting engine when it
// is made, and the XML side never reaches the hub any other way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VellicorSeams.h"
#include "XMLProcessor.h"
#include "command_blocks.h"
#include "decode_data.h"
#include "platform/oleauto.h"
#include "platform/types.h"

// ---- Attribute values ----------------------------------------------------------------
enum class AttribConversion {
    Converted,
    Invalid,     // not a value of the type
    OutOfRange,  // a number the type cannot hold
};

// Turns the reader's work fields of a request into typed attribute entries.
class CAttributeConverter {
public:
    // The entry at index from wCurAttribNum, wszCurType, wszCurElemType and pwszCurValue;
    // the entry table is allocated when index is 0 and there is none.
    AttribConversion Convert(CommandRequest* request, int32_t index) const;
};

// True when a request's pArgList is the entry table the converter allocates (always
// ARG_LIST_BYTES long); a list of attribute numbers is never that long.
bool IsAttributeEntryTable(const void* list);

// The buffer the barcode event formats data in.
inline constexpr std::size_t FORMAT_BUFFER_SIZE = 8192;

// A barcode document's datalabel waiting for its client's formatting script: the
// decoded bytes and where their unformatted text stands in the document.
struct PendingBarcodeLabel {
    std::vector<uint8_t> data;
    int32_t codeType = 0;
    int32_t protocol = 0;    // the scanner's host-type code
    std::size_t at = 0;      // the label's first character in the document
    std::size_t length = 0;  // and its length
};

class CEventHandlerXml {
public:
    CEventHandlerXml(const CEventHandlerXml&) = delete;
    CEventHandlerXml& operator=(const CEventHandlerXml&) = delete;

    // ---- Requests ------------------------------------------------------------------
    // Reads request XML into the request (which the caller cleared); 0 or a status.
    int32_t ParseInXml(BSTR inXml, CommandRequest* request, int32_t* listCount);
    // 0 accepted, 1 refused.
    int32_t CopyAttributeArguments(int32_t opcode, CommandRequest* request);
    // False for a null request, an index of 2048 or more, or a value that does not
    // convert.
    bool ConvertAttributeValue(CommandRequest* request, int32_t index);
    // The firmware file named by an archive's "Metadata.xml" into fileName (MAX_PATH
    // bytes), cleaned as archive entry names are: relative, never leading out of the
    // folder it is joined to; 0 or a status.
    int32_t GetFirmwareFileName(const char* metadataPath, char* fileName);

    // ---- Replies (empty text when no document was written) -----------------------------
    void CreateOutXml_Version(std::string& text);
    void CreateOutXml_LastScannerId(std::string& text);
    void CreateOutXml_ScannerType(std::string& text, IXmlClient* client, Device* device);
    void CreateOutXml_CascadedDeviceCount(std::string& text, IXmlClient* client, Device* device);
    // The caller holds m_crsDeviceList.
    void CreateOutXml_DeviceTopology(std::string& text, IXmlClient* client);
    // The caller holds no lock the window takes (the cradle's cascade is refreshed).
    void CreateOutXml_DeviceTopologyEx(std::string& text, IXmlClient* client, int32_t id);
    // The caller holds m_crsDeviceList.
    void CreateOutXml_SerialScannerList(std::string& text, const ScannerListEntry* entries,
                                        int32_t count);
    void CreateOutXml_BTScannerList(std::string& text, const ScannerListEntry* entries,
                                    int32_t count);
    // 0 success, 1 failure.
    int32_t CreateOutXml_GetScanners(std::string& text, int32_t* ids, int16_t* count,
                                     IXmlClient* client);
    // True when a reply document was written for the plug-in's response.
    bool CreateOutXml_CommandResponse(int32_t opcode, Device* device, CommandResponse* response,
                                      std::string& text);
    // The barcode event's text for one client (UTF-16), formatted by its script.
    // Barcode thread only.
    void CreateOutXml_BarcodeEvent(const DecodeDataRecord* record, IXmlClient* client,
                                   Device* device, std::u16string& text);
    // The barcode event's text with the unformatted datalabel, and in label (when not
    // null) what a client's script needs to format it. Barcode thread only.
    void WriteBarcodeDocument(const DecodeDataRecord* record, Device* device, std::u16string& text,
                              PendingBarcodeLabel* label);
    // Runs the client's script on the label's data and puts its result in place of the
    // unformatted label of text: nothing when the client has no registered script or
    // the script did not run in time (the data stay as they are), the formatted data
    // when it succeeded, an empty label when it refused. Any thread; it waits for the
    // script up to the engine's deadline.
    void FormatBarcodeLabel(IXmlClient* client, const PendingBarcodeLabel& label,
                            std::u16string& text);
    // ---- Event documents (empty text when none was written) ---------------------------
    // The callers hold m_crsDeviceList. kind: an XML_EVENT_ kind of CreateOutXml_Event.
    void CreateOutXml_EventDocument(std::string& text, int32_t kind, Device* device,
                                    const EventDetail* detail);
    void CreateOutXml_PnPDocument(std::string& text, int32_t grouping, int32_t status,
                                  Device* device, Device* second);
    void CreateOutXml_PnPPathDocument(std::string& text, Device* const* ancestors,
                                      int32_t ancestorCount, int32_t status, Device* device);
    // The attribute document of an asynchronous command's response (WM_RSM); the values
    // it writes are cleared.
    void CreateOutXml_CommandResponseEvent(std::string& text, Device* device,
                                           CommandResponse* response);
    // Releases the lists that travelled with a forwarded command.
    void FreeGlobalBuffers(int32_t opcode, CommandResponse* response, CommandRequest* request);
    void GetVersionString(std::string& text, const char* path);

    XMLProcessor m_XMLProcessor;
    std::unique_ptr<CAttributeConverter> m_pAttribConverter;
    EventDetail m_EventDetail = {};

protected:
    // The request side alone: without a device registry the documents that list devices
    // (scanner list, topologies, last scanner id) are not written, and without the
    // formatting engine barcode data goes out unformatted.
    CEventHandlerXml();
    // devices and formatting (which may be null) outlive this object.
    CEventHandlerXml(IDeviceRegistry& devices, IFormattingEngine* formatting);
    ~CEventHandlerXml();

private:
    // Allocates the memory block, runs write, frees the block; the text stays only
    // when write returned 0.
    template <class Write>
    int32_t WriteDocument(std::string& text, Write&& write);

    IDeviceRegistry* m_pDevices = nullptr;
    IFormattingEngine* m_pFormatting = nullptr;
    HexTextBuffer m_HexText;
};
