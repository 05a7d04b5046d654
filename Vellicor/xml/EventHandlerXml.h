// The event hub's XML members: reading request XML into a CommandRequest, taking
// attribute arguments over, and building reply and event texts. CEventHandler derives
// from CEventHandlerXml, so these are members of the hub.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "XMLProcessor.h"
#include "command_blocks.h"
#include "decode_data.h"
#include "platform/oleauto.h"
#include "platform/types.h"

// ---- Formatting engine -------------------------------------------------------------
// The result of the engine's Vosk_Execute, returned by value.
struct VoskExecuteResult {
    uint8_t* pData;  // always the caller's buffer
    int32_t nLength;
    int32_t nStatus;  // 1: data rewritten (or every rule passed); otherwise unchanged
    uint8_t reserved[8];
};
static_assert(sizeof(VoskExecuteResult) == 24);
inline constexpr int32_t VOSK_STATUS_FORMATTED = 1;

// The formatting engine as the barcode event uses it. The engine binding installs the
// bound engine at start-up; while none is installed (the engine is not bound), barcode
// data goes out unformatted.
class IBarcodeFormatter {
public:
    virtual bool IsRegistered(const GUID* id) = 0;
    // Runs the program of id on length bytes at data, in a buffer of capacity bytes.
    virtual VoskExecuteResult Execute(const GUID* id, uint8_t* data, int32_t length,
                                      int32_t capacity, int32_t codeType, int32_t protocol) = 0;

protected:
    ~IBarcodeFormatter() = default;
};
void SetBarcodeFormatter(IBarcodeFormatter* formatter);
IBarcodeFormatter* GetBarcodeFormatter();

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
    void CreateOutXml_DeviceTopologyEx(std::string& text, IXmlClient* client, Device* device);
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
    // The barcode event's text for one client (UTF-16). Barcode thread only.
    void CreateOutXml_BarcodeEvent(const DecodeDataRecord* record, IXmlClient* client,
                                   Device* device, std::u16string& text);
    // Releases the lists that travelled with a forwarded command.
    void FreeGlobalBuffers(int32_t opcode, CommandResponse* response, CommandRequest* request);
    void GetVersionString(std::string& text, const char* path);

    XMLProcessor m_XMLProcessor;
    std::unique_ptr<CAttributeConverter> m_pAttribConverter;
    EventDetail m_EventDetail = {};

protected:
    CEventHandlerXml();
    ~CEventHandlerXml();

private:
    CEventHandler* Hub();
    // Allocates the memory block, runs write, frees the block; the text stays only
    // when write returned 0.
    template <class Write>
    int32_t WriteDocument(std::string& text, Write&& write);

    HexTextBuffer m_HexText;
};
