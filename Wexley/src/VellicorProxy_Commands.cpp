// CVellicorProxy: the per-scanner commands and their frame.
#include <string>

#include "FwUpdateStatusMap.h"
#include "RequestXml.h"
#include "ScannerKey.h"
#include "Trim.h"
#include "VellicorProxy.h"
#include "WexleyLog.h"
#include "opcodes.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/types.h"
#include "status_codes.h"

namespace {

std::u16string Envelope(const _bstr_t& scannerId, std::u16string_view cmdArgs) {
    return u"<inArgs><scannerID>" + std::u16string(scannerId.view()) + u"</scannerID>" +
           std::u16string(cmdArgs) + u"</inArgs>";
}

// "<cmdArgs><arg-string>" path "</arg-string>" tail "</cmdArgs>"; false for a path of
// MAX_PATH characters or more, or one that XML cannot carry.
bool PathArgs(const _bstr_t& path, std::u16string_view tail, std::u16string& args) {
    if (path.length() >= MAX_PATH) return false;
    args = u"<cmdArgs><arg-string>";
    if (!AppendXmlText(args, path.view())) return false;
    args += u"</arg-string>";
    args += tail;
    args += u"</cmdArgs>";
    return true;
}

std::u16string XmlArgs(std::u16string_view list) {
    return u"<cmdArgs><arg-xml>" + std::u16string(list) + u"</arg-xml></cmdArgs>";
}

}  // namespace

int32_t CVellicorProxy::ScannerCommand(const CommandText& text, int32_t opcode,
                                       const _bstr_t& model, const _bstr_t& serialNumber,
                                       std::u16string_view cmdArgs) {
    _bstr_t scannerId;
    if (!GetScannerID(serialNumber, model, scannerId)) return -1;
    return SendScannerCommand(text, opcode, model, serialNumber, Envelope(scannerId, cmdArgs));
}

int32_t CVellicorProxy::SendScannerCommand(const CommandText& text, int32_t opcode,
                                           const _bstr_t& model, const _bstr_t& serialNumber,
                                           const std::u16string& request) {
    if (text.input && DataLineEnabled(text.inputArea))
        WriteDataLine(text.function, text.input, request);
    LONG status = -1;
    const HRESULT hr = Exec(opcode, request, nullptr, status);
    if (SUCCEEDED(hr) && status == 0) return 0;
    WEXLEY_ERROR(text.function, text.failed, model, " serialnumber: ", serialNumber,
                 " Status = ", static_cast<int32_t>(status));
    if (text.failedInput && DataLineEnabled(LogArea::FailedCommands))
        WriteDataLine(text.function, text.failedInput, request);
    return MapStatusToReturnValue(status);
}

int32_t CVellicorProxy::AbortFirmwareUpdate(const _bstr_t& model, const _bstr_t& serialNumber) {
    static const CommandText text{
        "CVellicorProxy::AbortFirmwareUpdate",
        "ExecCommand DEVICE_ABORT_UPDATE_FIRMWARE failed scanner model: ",
        "ExecCommand DEVICE_ABORT_UPDATE_FIRMWARE, input: ", LogArea::UpdateFirmware,
        "ExecCommand DEVICE_ABORT_UPDATE_FIRMWARE, input: "};
    const int32_t result =
        ScannerCommand(text, DEVICE_ABORT_UPDATE_FIRMWARE, model, serialNumber, u"");
    if (result == 0)
        CFwUpdateStatusMap::GetInstance()->RemoveIfInProgress(
            MakeScannerKey(model.view(), serialNumber.view()));
    return result;
}

int32_t CVellicorProxy::ScanEnable(const _bstr_t& model, const _bstr_t& serialNumber, bool enable) {
    static const CommandText enableText{"CVellicorProxy::ScanEnable",
                                        "ExecCommand DEVICE_SCAN_ENABLE failed scanner model: "};
    static const CommandText disableText{"CVellicorProxy::ScanEnable",
                                         "ExecCommand DEVICE_SCAN_DISABLE failed scanner model: "};
    return ScannerCommand(enable ? enableText : disableText,
                          enable ? DEVICE_SCAN_ENABLE : DEVICE_SCAN_DISABLE, model, serialNumber,
                          u"");
}

int32_t CVellicorProxy::RebootDevice(const _bstr_t& model, const _bstr_t& serialNumber) {
    static const CommandText text{"CVellicorProxy::RebootDevice",
                                  "ExecCommand REBOOT_SCANNER failed scanner model: ",
                                  "ExecCommand REBOOT_SCANNER, input: ", LogArea::Reboot};
    return ScannerCommand(text, REBOOT_SCANNER, model, serialNumber, u"");
}

int32_t CVellicorProxy::ControlBeeperLED(const _bstr_t& model, const _bstr_t& serialNumber,
                                         int32_t beeperLEDCode) {
    static const CommandText text{
        "CVellicorProxy::ControlBeeperLED", "ExecCommand RSM_ATTR_SET failed scanner model: ",
        "ExecCommand RSM_ATTR_SET (BeeperLEDControl), input: ", LogArea::BeeperLed,
        "RSM_ATTR_SET Input xml : "};
    _bstr_t scannerId;
    if (!GetScannerID(serialNumber, model, scannerId)) return -1;
    if (beeperLEDCode > 1000000000) return -1;
    // The code's text has room for 9 characters.
    const std::u16string code = plat::to_utf16(std::to_string(beeperLEDCode));
    if (code.size() > 9) {
        WEXLEY_ERROR(text.function, "beeperLEDCode value error", beeperLEDCode);
        return -1;
    }
    const std::u16string args =
        XmlArgs(u"<attrib_list><attribute><id>6000</id><datatype>X</datatype><value>" + code +
                u"</value></attribute></attrib_list>");
    return SendScannerCommand(text, RSM_ATTR_SET, model, serialNumber, Envelope(scannerId, args));
}

namespace {

const CVellicorProxy::CommandText kSetText{
    "CVellicorProxy::SetAttributes", "ExecCommand RSM_ATTR_SET failed. scanner model: ",
    "ExecCommand RSM_ATTR_SET, input: ", LogArea::SetAttributes, "RSM_ATTR_SET Input xml : "};
const CVellicorProxy::CommandText kStoreText{
    "CVellicorProxy::StoreAttributes", "ExecCommand RSM_ATTR_STORE failed scanner model: ",
    "ExecCommand RSM_ATTR_STORE, input: ", LogArea::StoreAttributes, "RSM_ATTR_STORE Input xml : "};

}  // namespace

int32_t CVellicorProxy::SetAttributes(const _bstr_t& model, const _bstr_t& serialNumber,
                                      const _bstr_t& attributeSettings) {
    _bstr_t scannerId;
    if (!GetScannerID(serialNumber, model, scannerId)) return -1;
    std::u16string list;
    if (!RebuildAttribList(attributeSettings.view(), list)) {
        WEXLEY_ERROR(kSetText.function, "Attribute list refused: ", attributeSettings);
        return -1;
    }
    return SendScannerCommand(kSetText, RSM_ATTR_SET, model, serialNumber,
                              Envelope(scannerId, XmlArgs(list)));
}

int32_t CVellicorProxy::StoreAttributes(const _bstr_t& model, const _bstr_t& serialNumber,
                                        const _bstr_t& attributeSettings) {
    _bstr_t scannerId;
    if (!GetScannerID(serialNumber, model, scannerId)) return -1;
    std::u16string list;
    if (!RebuildAttribList(attributeSettings.view(), list)) {
        WEXLEY_ERROR(kStoreText.function, "Attribute list refused: ", attributeSettings);
        return -1;
    }
    return SendScannerCommand(kStoreText, RSM_ATTR_STORE, model, serialNumber,
                              Envelope(scannerId, XmlArgs(list)));
}

bool CVellicorProxy::StoreMOFProperties(MOFProperties& record) {
    TrimWideString(record.PartNumber);
    TrimWideString(record.SerialNumber);
    const _bstr_t model(std::u16string_view(record.PartNumber));
    const _bstr_t serial(std::u16string_view(record.SerialNumber));
    _bstr_t list(u"<attrib_list>");
    FormatStoreAttribList(record, list);
    list += _bstr_t(u"\r\n</attrib_list>");
    // The list is the provider's own: it goes as it is.
    return ScannerCommand(kStoreText, RSM_ATTR_STORE, model, serial, XmlArgs(list.view())) == 0;
}

int32_t CVellicorProxy::UpdateFirmware(const _bstr_t& model, const _bstr_t& serialNumber,
                                       const _bstr_t& filePath) {
    static const CommandText text{
        "CVellicorProxy::UpdateFirmware",
        "ExecCommand DEVICE_UPDATE_FIRMWARE failed scanner model: ",
        "ExecCommand DEVICE_UPDATE_FIRMWARE, input: ", LogArea::UpdateFirmware,
        "ExecCommand DEVICE_UPDATE_FIRMWARE, input: "};
    const std::u16string key = MakeScannerKey(model.view(), serialNumber.view());
    CFwUpdateStatusMap* updates = CFwUpdateStatusMap::GetInstance();
    const int32_t inProgress = MapStatusToReturnValue(ERROR_FW_UPDATE_INPROGRESS);
    if (updates->IsUpdateInProgress(key)) return inProgress;
    std::u16string args;
    if (!PathArgs(filePath, u"<arg-int>2</arg-int>", args)) {
        WEXLEY_ERROR(text.function, "File path refused: ", filePath);
        return -1;
    }
    // Tested again and begun in one step, so that two calls cannot both start an update.
    // Once sent, the entry stays open whatever the service answers: only a session end,
    // the scanner's removal or an accepted abort closes it. A scanner the service does not
    // know gets none, since no event of it could ever close it.
    if (!updates->TryBeginUpdate(key)) return inProgress;
    _bstr_t scannerId;
    if (!GetScannerID(serialNumber, model, scannerId)) {
        updates->RemoveIfInProgress(key);
        return -1;
    }
    return SendScannerCommand(text, DEVICE_UPDATE_FIRMWARE, model, serialNumber,
                              Envelope(scannerId, args));
}

int32_t CVellicorProxy::StartNewFirmware(const _bstr_t& model, const _bstr_t& serialNumber) {
    static const CommandText text{"CVellicorProxy::StartNewFirmware",
                                  "ExecCommand START_NEW_FIRMWARE failed scanner model: "};
    return ScannerCommand(text, START_NEW_FIRMWARE, model, serialNumber, u"");
}

int32_t CVellicorProxy::UpdateAttribMetaFile(const _bstr_t& model, const _bstr_t& serialNumber,
                                             const _bstr_t& filePath) {
    static const CommandText text{"CVellicorProxy::UpdateAttribMetaFile",
                                  "ExecCommand UPDATE_ATTRIB_META_FILE failed scanner model: "};
    std::u16string args;
    if (!PathArgs(filePath, u"", args)) {
        WEXLEY_ERROR(text.function, "File path refused: ", filePath);
        return -1;
    }
    return ScannerCommand(text, UPDATE_ATTRIB_META_FILE, model, serialNumber, args);
}

// ---- Attribute reads ----------------------------------------------------------------------

namespace {

constexpr DWORD kRetryPauseMs = 2000;
constexpr const char16_t* kReplyListPath = u"/outArgs/arg-xml/response/attrib_list";
// The outcome of a reply that is still empty at the second try.
constexpr int32_t kEmptyReply = 122;

const CVellicorProxy::CommandText kGetText{
    "CVellicorProxy::GetAttributes",
    "ExecCommand RSM_ATTR_GET failed. model: ",
    "ExecCommand RSM_ATTR_GET, input: ",
    LogArea::GetAttributes,
    "ExecCommand RSM_ATTR_GET, input: ",
    "ExecCommand RSM_ATTR_GET returned an empty response. model: ",
    "Response: "};
const CVellicorProxy::CommandText kGetAllText{
    "CVellicorProxy::GetAllAttributes",
    "ExecCommand RSM_ATTR_GETALL failed.  model: ",
    "ExecCommand RSM_ATTR_GETALL, input: ",
    LogArea::GetAllAttributes,
    "ExecCommand RSM_ATTR_GETALL, input: ",
    "ExecCommand RSM_ATTR_GETALL returned an empty response. model: ",
    "output : "};

}  // namespace

int32_t CVellicorProxy::ReadAttributes(const CommandText& text, int32_t opcode,
                                       const _bstr_t& model, const _bstr_t& serialNumber,
                                       const std::u16string& request, _bstr_t& reply) {
    if (DataLineEnabled(text.inputArea)) WriteDataLine(text.function, text.input, request);
    LONG status = -1;  // kept from one try to the next
    for (int32_t attempt = 1;; ++attempt) {
        _bstr_t answer;
        const HRESULT hr = Exec(opcode, request, &answer, status);
        const bool failed = FAILED(hr) || status != 0;
        if (!failed && answer.length() > 0) {
            reply = answer;
            if (DataLineEnabled(text.inputArea)) WriteDataLine(text.function, text.output, reply);
            return 0;
        }
        WEXLEY_ERROR(text.function, failed ? text.failed : text.empty, model,
                     " serialnumber: ", serialNumber, " Status = ", static_cast<int32_t>(status),
                     " Attempt = ", attempt);
        if (DataLineEnabled(LogArea::FailedCommands))
            WriteDataLine(text.function, text.failedInput, request);
        if (attempt == 2) return failed ? MapStatusToReturnValue(status) : kEmptyReply;
        Sleep(kRetryPauseMs);
    }
}

int32_t CVellicorProxy::GetAttributes(const _bstr_t& model, const _bstr_t& serialNumber,
                                      const _bstr_t& attribIdList, _bstr_t& attribList) {
    _bstr_t scannerId;
    if (!GetScannerID(serialNumber, model, scannerId)) return -1;
    std::u16string list;
    if (!RebuildAttribNumberList(attribIdList.view(), list)) {
        WEXLEY_ERROR(kGetText.function, "Attribute number list refused: ", attribIdList);
        return -1;
    }
    _bstr_t reply;
    const int32_t result = ReadAttributes(kGetText, RSM_ATTR_GET, model, serialNumber,
                                          Envelope(scannerId, XmlArgs(list)), reply);
    if (result != 0) return result;
    return ExtractNodeXml(reply.view(), _bstr_t(kReplyListPath), attribList);
}

int32_t CVellicorProxy::GetAllAttributes(const _bstr_t& model, const _bstr_t& serialNumber,
                                         _bstr_t& attribList) {
    _bstr_t scannerId;
    if (!GetScannerID(serialNumber, model, scannerId)) return -1;
    _bstr_t reply;
    const int32_t result = ReadAttributes(kGetAllText, RSM_ATTR_GETALL, model, serialNumber,
                                          Envelope(scannerId, u""), reply);
    if (result != 0) return result;
    _bstr_t node;
    if (ExtractNodeXml(reply.view(), _bstr_t(kReplyListPath), node) != 0) {
        WEXLEY_ERROR(kGetAllText.function,
                     "Failed to extract data from scanner output xml :", reply);
        attribList = _bstr_t(u"");
        return -1;
    }
    AddAttribNamesFromMetaData(node);  // without names the list keeps the service's
    attribList = node;
    return 0;
}
