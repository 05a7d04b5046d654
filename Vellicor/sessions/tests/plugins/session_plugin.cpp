// A transport plug-in for the service's end-to-end tests. It reports a fixed set of
// scanners at Init and, on the test's request, posts what a transport posts (decode
// data, notifications, images, video frames, command responses, device changes),
// answers SendCommand with a chosen result, holds a command until released and tells
// what it was sent. The test talks to it through the message pipe
// "\\.\pipe\vxsession-<plug-in name>", one command per message, one reply per command.
//
// Scanners of "USBIBMHID" (SESSION_PLUGIN_NAME picks the plug-in's name):
//   0x11  corded scanner with management data    S-CORDED      MODEL-C  GUID-CORDED
//   0x12  cradle with management data            S-CRADLE      CR-1     GUID-CRADLE
//         with cordless S-CORDLESS-1 and S-CORDLESS-2 (model CL-1)
//   0x13  scanner without management data        (none)        (none)   GUID-DIRECT
// of "MERAK":
//   0x21  MERAK scanner with management data      S-MERAK       MK-1     GUID-MERAK
// Other names report no scanner.
//
// Commands (numbers decimal or 0x-hex; bytes as hex text without separators):
//   pid                           the process id
//   stats                         live GlobalAlloc blocks of the process (at exit the
//                                 plug-in writes them beside those at Init to
//                                 "<machine root>/session_plugin_<name>.blocks")
//   decode H CODETYPE DATA [RAW [STATUS [SERIAL MODEL]]]
//                                 WM_DECODE for scanner H (another identity for a
//                                 cascaded scanner)
//   burst H N                     N decode records, data "B000000", "B000001", ...
//   notify H CODE [SERIAL MODEL]  WM_EVENT
//   pairing H SIZE                WM_VX_BT_PAIRING: a pairing-barcode bitmap of SIZE bytes
//                                 (0, 1, 2, ...)
//   safearrays                    live SAFEARRAYs of the process
//   videoimage H SIZE             WM_VIDEOIMAGE: a video frame of SIZE bytes (0xA0, 0xA1, ...)
//                                 posted to the window
//   image H SIZE                  WM_IMAGE of SIZE bytes (0, 1, 2, ...)
//   xfer H COUNT                  WM_XFERSTATUS (the record's first word COUNT)
//   iso H DATA                    WM_ISO15434: an ISO/IEC 15434 record of scanner H
//   video H SIZE [DEVTYPE [SERIAL MODEL]]
//                                 a frame through the video completion port
//   rsm H ATTR VALUE              WM_RSM: an RSM_ATTR_GET reply of one 'W' attribute
//   fw H MESSAGE CODE STATUS COUNT [SERIAL MODEL]
//                                 a firmware message (WM_FU_STARTED, ...) of scanner H
//                                 (another identity for a cascaded scanner)
//   attach H SERIAL MODEL GUID [DEVTYPE [TOPOLOGY [TYPE]]]
//                                 WM_DEVICE_NOTIFICATION: a scanner arrives (by default
//                                 of device type 2 without cascade; TOPOLOGY 1 sets the
//                                 block's topology-change flag; TYPE another scanner type)
//   detach H                      WM_DEVICE_NOTIFICATION: scanner H leaves
//   attach-child H SERIAL MODEL [FLAGGED]
//                                 a cordless scanner joins cradle H (FLAGGED 0: the
//                                 block's cascade flag is clear, its array there)
//   detach-child H SERIAL MODEL [FLAGGED]
//                                 a cordless scanner leaves cradle H
//   on-refresh COMMAND            the next REFRESH_TOPOLOGY runs COMMAND (a change such as
//                                 attach-child) before it answers, as a transport posts
//                                 what its refresh found
//   result OPCODE CODE            SendCommand answers CODE for OPCODE from now on
//   stall-window MS               the plug-in's window, on the service's window thread,
//                                 takes MS ms over a message of its own (kStallMessage),
//                                 as a window that waits on a command would
//   wait-stalled N                answers once N such messages were handled (bounded)
//   hold OPCODE                   SendCommand of OPCODE waits until release
//   wait-held                     answers once a held command waits (bounded)
//   release                       lets every held command go on
//   wait-call PREFIX              answers once a SendCommand call since the last "calls"
//                                 begins with PREFIX (its words joined by spaces; bounded)
//   calls                         the SendCommand calls since the last "calls", one a line:
//                                 OPCODE HANDLE MODE SERIAL ARGINT L0 L1 L2 L3 BOOLS
//                                 BOOL0 BOOL1 ITEMS LISTCOUNT [attr=NUMBER:TYPE:VALUE]
//                                 [ARGSTRING]; an array VALUE is its first 16 bytes
//                                 in hex, "/", its size, "/" and its last 2 bytes;
//                                 then for 5001 " list=N", the zeroed entries the
//                                 response has room for, and for 9000 " detach=SERIAL",
//                                 the response's serial number
//   devchanges                    the WM_VX_DEVICE_CHANGE copies received, one a line:
//                                 KIND EVENT PATH
//   wait-devchanges N             the same, once there are N (bounded)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basic_usb_device.h"
#include "decode_data.h"
#include "image_records.h"
#include "notification.h"
#include "opcodes.h"
#include "parameter_barcode.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/pipes.h"
#include "platform/text.h"
#include "platform/user.h"
#include "plugin_exports.h"
#include "window_messages.h"

namespace {

constexpr auto kHoldBound = std::chrono::seconds(60);
constexpr UINT kStallMessage = WM_APP + 0x100;
constexpr std::size_t kMaxMessage = 64 * 1024;

struct Scanner {
    uint64_t handle;
    uint8_t devType;
    uint8_t noManagement;
    std::string serial;
    std::string model;
    std::string guid;
    std::vector<std::pair<std::string, std::string>> children;  // serial, model
    int32_t scannerType = 0;                                    // 0: the plug-in's own
    bool topology = false;  // the arrival block says topology change
};

struct State {
    std::mutex mutex;
    std::condition_variable cv;
    HWND service = nullptr;
    HWND child = nullptr;
    std::vector<Scanner> scanners;
    std::map<int32_t, int> results;
    std::map<int32_t, bool> held;
    int waiting = 0;  // held commands waiting now
    bool released = false;
    std::vector<std::string> calls;
    std::vector<std::string> devChanges;
    std::vector<std::string> onRefresh;  // changes the next topology refresh posts
    int stalls = 0;                      // kStallMessage handled
    std::vector<std::unique_ptr<PnPDeviceInfo[]>> cascades;  // the child slots given at Init
};

State& S() {
    static auto* state = new State;
    return *state;
}

const std::string kName = SESSION_PLUGIN_NAME;

int32_t ScannerTypeCode() {
    if (kName == "MERAK") return 2;
    if (kName == "USBIBMHID") return 6;
    if (kName == "SSI_BT") return 11;
    if (kName == "USBOPOS") return 13;
    return 0;
}

std::vector<Scanner> InitialScanners() {
    if (kName == "USBIBMHID") {
        return {
            {0x11, DEVTYPE_CRADLE, 0, "S-CORDED", "MODEL-C", "GUID-CORDED", {}},
            {0x12,
             DEVTYPE_CRADLE,
             0,
             "S-CRADLE",
             "CR-1",
             "GUID-CRADLE",
             {{"S-CORDLESS-1", "CL-1"}, {"S-CORDLESS-2", "CL-1"}}},
            {0x13, DEVTYPE_DIRECT, 1, "", "", "GUID-DIRECT", {}},
        };
    }
    if (kName == "MERAK") return {{0x21, DEVTYPE_CRADLE, 0, "S-MERAK", "MK-1", "GUID-MERAK", {}}};
    return {};
}

uint64_t Number(const std::string& text) {
    return std::stoull(text, nullptr, 0);
}

std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    if (hex == "-") return bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

void FillRecord(PnPDeviceInfo& r, const std::string& serial, const std::string& model,
                const std::string& guid, uint64_t handle, uint8_t devType, uint8_t noManagement) {
    CopyFixedString(r.SerialNumber, serial);
    CopyFixedString(r.ModelNumber, model);
    CopyFixedString(r.GUID, guid);
    CopyFixedString(r.Firmware, "FW-1");
    CopyFixedString(r.DoM, "01JAN25");
    r.wVID = 0x05E0;
    r.wPID = 0x1300;
    r.hDevice = handle;
    r.byDevType = devType;
    r.nScannerType = ScannerTypeCode();
    r.bRSMDataUnavailable = noManagement;
    r.byRSMVersion = noManagement ? RSM_VERSION_NONE : RSM_VERSION_3;
    r.bPresent = 1;
}

void FillIdentity(DeviceIdentity& id, const Scanner& s) {
    CopyFixedString(id.SerialNumber, s.serial);
    CopyFixedString(id.ModelNumber, s.model);
    CopyFixedString(id.GUID, s.guid);
    id.byDevType = s.devType;
}

// The identity of scanner handle, or of its cascaded scanner serial/model. The caller
// holds the state's lock.
bool FillIdentity(DeviceIdentity& id, uint64_t handle, const std::string& serial = {},
                  const std::string& model = {}) {
    std::memset(&id, 0, sizeof id);
    for (const Scanner& s : S().scanners) {
        if (s.handle != handle) continue;
        if (serial.empty()) {
            FillIdentity(id, s);
        } else {
            CopyFixedString(id.SerialNumber, serial);
            CopyFixedString(id.ModelNumber, model);
            id.byDevType = DEVTYPE_CORDLESS;
        }
        return true;
    }
    return false;
}

bool Identity(uint64_t handle, DeviceIdentity& id, const std::string& serial = {},
              const std::string& model = {}) {
    std::lock_guard lock(S().mutex);
    return FillIdentity(id, handle, serial, model);
}

template <class T>
T* NewBlock() {
    return static_cast<T*>(GlobalAlloc(GPTR, sizeof(T)));
}

bool Post(UINT message, void* block, uint64_t handle) {
    if (PostMessageW(S().service, message, reinterpret_cast<WPARAM>(block),
                     static_cast<LPARAM>(handle)))
        return true;
    if (block != nullptr) GlobalFree(block);
    return false;
}

bool PostDecode(uint64_t handle, uint16_t codeType, const std::vector<uint8_t>& data,
                const std::vector<uint8_t>& raw, int32_t status, const std::string& serial,
                const std::string& model) {
    auto* r = NewBlock<DecodeDataRecord>();
    if (r == nullptr) return false;
    r->wCodeType = codeType;
    r->nDataLength = static_cast<uint32_t>(std::min(data.size(), DECODE_DATA_SIZE));
    std::copy_n(data.begin(), r->nDataLength, r->Data);
    r->nRawLength = static_cast<uint32_t>(std::min(raw.size(), DECODE_DATA_SIZE));
    std::copy_n(raw.begin(), r->nRawLength, r->RawData);
    r->nStatus = status;
    Identity(handle, r->Identity, serial, model);
    return Post(WM_DECODE, r, handle);
}

bool PostNotification(UINT message, uint64_t handle, int16_t code, int32_t status, int32_t count,
                      const std::string& serial = {}, const std::string& model = {}) {
    auto* r = NewBlock<NotificationRecord>();
    if (r == nullptr) return false;
    r->wEventCode = code;
    r->nStatus = status;
    r->nCount = count;
    Identity(handle, r->Identity, serial, model);
    return Post(message, r, handle);
}

// A device notification for a whole root scanner (with its cascade).
PnPDeviceInfo* RootBlock(const Scanner& s, int32_t event) {
    auto* block = NewBlock<PnPDeviceInfo>();
    if (block == nullptr) return nullptr;
    FillRecord(*block, s.serial, s.model, s.guid, s.handle, s.devType, s.noManagement);
    block->nEventType = event;
    if (s.scannerType != 0) block->nScannerType = s.scannerType;
    block->bIsTopologyChange = s.topology ? 1 : 0;
    if (!s.children.empty()) {
        auto* slots =
            static_cast<PnPDeviceInfo*>(GlobalAlloc(GPTR, sizeof(PnPDeviceInfo) * CASCADE_SLOTS));
        for (std::size_t i = 0; i < s.children.size() && i < CASCADE_SLOTS; ++i)
            FillRecord(slots[i], s.children[i].first, s.children[i].second, "", s.handle,
                       DEVTYPE_CORDLESS, 0);
        block->pCascadedDevices = slots;
        block->bHasCascadedDevices = 1;
        block->nDeviceCount = static_cast<int32_t>(s.children.size());
    }
    return block;
}

// A topology change of cradle handle: one cascaded scanner joins or leaves.
PnPDeviceInfo* TopologyBlock(const Scanner& cradle, const std::string& serial,
                             const std::string& model, int32_t event, bool flagged) {
    auto* block = NewBlock<PnPDeviceInfo>();
    auto* slot = NewBlock<PnPDeviceInfo>();
    if (block == nullptr || slot == nullptr) {
        GlobalFree(block);
        GlobalFree(slot);
        return nullptr;
    }
    FillRecord(*block, cradle.serial, cradle.model, cradle.guid, cradle.handle, cradle.devType, 0);
    FillRecord(*slot, serial, model, "", cradle.handle, DEVTYPE_CORDLESS, 0);
    block->nEventType = event;
    block->bIsTopologyChange = 1;
    block->nDeviceCount = 1;
    block->pCascadedDevices = slot;
    block->bHasCascadedDevices = flagged ? 1 : 0;
    return block;
}

std::string Describe(const CommandRequest& r, uint64_t handle) {
    std::ostringstream line;
    line << r.nOpcode << ' ' << handle << ' ' << int(r.byMode) << ' '
         << (r.SerialNumber[0] != '\0' ? r.SerialNumber : "-") << ' ' << r.nArgInt;
    for (int i = 0; i < 4; ++i) line << ' ' << r.nArgIntList[i];
    line << ' ' << r.nArgBoolCount << ' ' << int(r.bArgBool[0]) << ' ' << int(r.bArgBool[1]) << ' '
         << r.nItemCount << ' ' << r.wArgListCount;
    // The first attribute entry: number, type letter and value (an array as hex bytes).
    const int32_t op = r.nOpcode;
    const bool entries = op == DEVICE_SET_PARAMETERS || op == DEVICE_SET_PARAMETER_PERSISTANCE ||
                         op == RSM_ATTR_SET || op == RSM_ATTR_STORE || op == UPDATE_DECODE_TONE ||
                         op == UPDATE_ELECTRIC_FENCE_TONE;
    if (entries && r.pArgList != nullptr) {
        const AttributeEntry& e = r.ArgEntries()[0];
        line << " attr=" << e.wAttribNum << ':' << e.cType << ':';
        if ((e.vValue.vt & VT_ARRAY) != 0 && e.vValue.parray != nullptr) {
            const auto* bytes = static_cast<const uint8_t*>(e.vValue.parray->pvData);
            const ULONG n = e.vValue.parray->rgsabound[0].cElements;
            char hex[4];
            for (ULONG i = 0; i < n && i < 16; ++i) {
                std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
                line << hex;
            }
            line << '/' << n << '/';
            for (ULONG i = n >= 2 ? n - 2 : 0; i < n; ++i) {
                std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
                line << hex;
            }
        } else {
            VARIANT v;
            VariantInit(&v);
            if (SUCCEEDED(VariantChangeType(&v, &e.vValue, 0, VT_I4))) line << v.lVal;
        }
    }
    const std::string text = plat::to_utf8(r.wszArgString);
    if (!text.empty()) line << ' ' << text;
    return line.str();
}

// ---- Control pipe --------------------------------------------------------------------
std::string Handle(const std::string& message) {
    std::istringstream in(message);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    if (w.empty()) return "error empty";
    const std::string& c = w[0];
    auto arg = [&](std::size_t i, const std::string& fallback = "") {
        return i < w.size() ? w[i] : fallback;
    };
    try {
        if (c == "pid") return std::to_string(GetCurrentProcessId());
        if (c == "stats") return std::to_string(plat::global_alloc_stats().live_blocks);
        if (c == "decode") {
            return PostDecode(Number(w.at(1)), static_cast<uint16_t>(Number(w.at(2))),
                              Bytes(w.at(3)), Bytes(arg(4, "-")),
                              static_cast<int32_t>(Number(arg(5, "3"))), arg(6), arg(7))
                       ? "ok"
                       : "error post";
        }
        if (c == "burst") {
            const uint64_t handle = Number(w.at(1));
            const uint64_t n = Number(w.at(2));
            for (uint64_t i = 0; i < n; ++i) {
                char text[32];
                std::snprintf(text, sizeof text, "B%06llu", static_cast<unsigned long long>(i));
                std::vector<uint8_t> data(text, text + std::strlen(text));
                if (!PostDecode(handle, 3, data, data, DECODE_STATUS_VALID, {}, {}))
                    return "error post";
            }
            return "ok";
        }
        if (c == "notify") {
            return PostNotification(WM_EVENT, Number(w.at(1)),
                                    static_cast<int16_t>(Number(w.at(2))),
                                    NOTIFICATION_STATUS_VALID, 0, arg(3), arg(4))
                       ? "ok"
                       : "error post";
        }
        if (c == "pairing") {
            const uint64_t handle = Number(w.at(1));
            const std::size_t size = Number(w.at(2));
            auto* r = static_cast<ParameterBarcodeData*>(
                GlobalAlloc(GPTR, offsetof(ParameterBarcodeData, Data) + size));
            if (r == nullptr) return "error alloc";
            r->dwType = PAIRING_BARCODE_BITMAP;
            r->nDataLength = static_cast<int32_t>(size);
            for (std::size_t i = 0; i < size; ++i) r->Data[i] = static_cast<uint8_t>(i);
            return Post(WM_VX_BT_PAIRING, r, handle) ? "ok" : "error post";
        }
        if (c == "safearrays") return std::to_string(plat::safearray_stats().live);
        if (c == "videoimage") {
            const uint64_t handle = Number(w.at(1));
            const std::size_t size = Number(w.at(2));
            auto* r = NewPostedRecord<ImageDataRecord>(size);
            for (std::size_t i = 0; i < size; ++i) r->pData[i] = static_cast<uint8_t>(0xA0 + i);
            r->nDataLength = static_cast<int32_t>(size);
            r->nStatus = IMAGE_STATUS_VALID;
            FillIdentity(r->Identity, handle);
            return Post(WM_VIDEOIMAGE, r, handle) ? "ok" : "error post";
        }
        if (c == "fw") {
            return PostNotification(static_cast<UINT>(Number(w.at(2))), Number(w.at(1)),
                                    static_cast<int16_t>(Number(w.at(3))),
                                    static_cast<int32_t>(Number(w.at(4))),
                                    static_cast<int32_t>(Number(w.at(5))), arg(6), arg(7))
                       ? "ok"
                       : "error post";
        }
        if (c == "image" || c == "xfer") {
            const uint64_t handle = Number(w.at(1));
            const std::size_t size = c == "image" ? Number(w.at(2)) : 0;
            auto* r = NewPostedRecord<ImageDataRecord>(size);
            if (c == "image") {
                for (std::size_t i = 0; i < size; ++i) r->pData[i] = static_cast<uint8_t>(i);
                r->nDataLength = static_cast<int32_t>(size);
                r->wFormat = IMAGE_FORMAT_JPEG;
            } else {
                r->nDataLength = static_cast<int32_t>(Number(w.at(2)));
            }
            r->nStatus = IMAGE_STATUS_VALID;
            FillIdentity(r->Identity, handle);
            return Post(c == "image" ? WM_IMAGE : WM_XFERSTATUS, r, handle) ? "ok" : "error post";
        }
        if (c == "iso") {
            const uint64_t handle = Number(w.at(1));
            const std::vector<uint8_t> data = Bytes(w.at(2));
            auto* r = NewPostedRecord<ImageDataRecord>(data.size());
            if (!data.empty()) std::memcpy(r->pData, data.data(), data.size());
            r->nDataLength = static_cast<int32_t>(data.size());
            r->nStatus = IMAGE_STATUS_VALID;
            r->wFormat = IMAGE_FORMAT_ISO15434;
            r->byChannel = 1;
            Identity(handle, r->Identity);
            return Post(WM_ISO15434, r, handle) ? "ok" : "error post";
        }
        if (c == "video") {
            const uint64_t handle = Number(w.at(1));
            HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, u"SCANNER VIDEO QUEUE");
            if (mapping == nullptr) return "error mapping";
            void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 8);
            uint64_t port = 0;
            if (view != nullptr) {
                std::memcpy(&port, view, sizeof port);
                UnmapViewOfFile(view);
            }
            CloseHandle(mapping);
            if (port == 0) return "error port";
            const std::size_t size = Number(w.at(2));
            auto* r = NewPostedRecord<VideoFrameRecord>(size);
            for (std::size_t i = 0; i < size; ++i)
                r->Frame.pData[i] = static_cast<uint8_t>(0xA0 + i);
            r->Frame.nDataLength = static_cast<int32_t>(size);
            FillIdentity(r->Frame.Identity, handle, arg(4), arg(5));
            r->Frame.Identity.byDevType = static_cast<uint8_t>(Number(arg(3, "1")));
            r->hDevice = handle;
            if (PostQueuedCompletionStatus(reinterpret_cast<HANDLE>(port), static_cast<DWORD>(size),
                                           0, reinterpret_cast<OVERLAPPED*>(r)))
                return "ok";
            GlobalFree(r);
            return "error post";
        }
        if (c == "rsm") {
            const uint64_t handle = Number(w.at(1));
            auto* response = NewBlock<CommandResponse>();
            auto* list = static_cast<AttributeEntry*>(GlobalAlloc(GPTR, sizeof(AttributeEntry)));
            list[0].wAttribNum = static_cast<int16_t>(Number(w.at(2)));
            list[0].cType = 'W';
            list[0].byProperty = ATTRIB_PROPERTY_READ;
            list[0].vValue.vt = VT_UI2;
            list[0].vValue.uiVal = static_cast<USHORT>(Number(w.at(3)));
            response->nReplyCode = REPLY_ATTRIBUTE_VALUES;
            response->nLength = sizeof(AttributeEntry);
            response->SetListCount(1);
            response->SetListPointer(list);
            Identity(handle, response->Identity);
            return Post(WM_RSM, response, handle) ? "ok" : "error post";
        }
        if (c == "attach" || c == "detach") {
            Scanner s{Number(w.at(1)),
                      static_cast<uint8_t>(Number(arg(5, "2"))),
                      0,
                      arg(2),
                      arg(3),
                      arg(4),
                      {},
                      static_cast<int32_t>(Number(arg(7, "0"))),
                      arg(6, "0") != "0"};
            {
                std::lock_guard lock(S().mutex);
                auto& list = S().scanners;
                auto it = std::find_if(list.begin(), list.end(),
                                       [&](const Scanner& x) { return x.handle == s.handle; });
                if (c == "attach") {
                    if (it == list.end())
                        list.push_back(s);
                    else
                        *it = s;
                } else {
                    if (it == list.end()) return "error unknown scanner";
                    s = *it;
                    list.erase(it);
                }
            }
            PnPDeviceInfo* block =
                RootBlock(s, c == "attach" ? SCANNER_ATTACHED : SCANNER_DETTACHED);
            return block != nullptr && Post(WM_DEVICE_NOTIFICATION, block, s.handle) ? "ok"
                                                                                     : "error post";
        }
        if (c == "attach-child" || c == "detach-child") {
            const uint64_t handle = Number(w.at(1));
            Scanner cradle;
            {
                std::lock_guard lock(S().mutex);
                auto it = std::find_if(S().scanners.begin(), S().scanners.end(),
                                       [&](const Scanner& x) { return x.handle == handle; });
                if (it == S().scanners.end()) return "error unknown scanner";
                auto& kids = it->children;
                const std::pair<std::string, std::string> child{w.at(2), w.at(3)};
                if (c == "attach-child")
                    kids.push_back(child);
                else
                    kids.erase(std::remove(kids.begin(), kids.end(), child), kids.end());
                cradle = *it;
            }
            PnPDeviceInfo* block = TopologyBlock(
                cradle, w.at(2), w.at(3),
                c == "attach-child" ? SCANNER_ATTACHED : SCANNER_DETTACHED, arg(4, "1") != "0");
            return block != nullptr && Post(WM_DEVICE_NOTIFICATION, block, handle) ? "ok"
                                                                                   : "error post";
        }
        if (c == "stall-window") {
            return PostMessageW(S().child, kStallMessage, static_cast<WPARAM>(Number(w.at(1))), 0)
                       ? "ok"
                       : "error post";
        }
        if (c == "wait-stalled") {
            const int n = static_cast<int>(Number(w.at(1)));
            std::unique_lock lock(S().mutex);
            return S().cv.wait_for(lock, kHoldBound, [&] { return S().stalls >= n; })
                       ? "ok"
                       : "error fewer";
        }
        if (c == "on-refresh") {
            std::lock_guard lock(S().mutex);
            S().onRefresh.push_back(message.substr(message.find("on-refresh") + 10));
            return "ok";
        }
        if (c == "result") {
            std::lock_guard lock(S().mutex);
            S().results[static_cast<int32_t>(Number(w.at(1)))] =
                static_cast<int>(static_cast<int64_t>(std::stoll(w.at(2), nullptr, 0)));
            return "ok";
        }
        if (c == "hold") {
            std::lock_guard lock(S().mutex);
            S().held[static_cast<int32_t>(Number(w.at(1)))] = true;
            S().released = false;
            return "ok";
        }
        if (c == "wait-held") {
            std::unique_lock lock(S().mutex);
            return S().cv.wait_for(lock, kHoldBound, [] { return S().waiting > 0; }) ? "ok"
                                                                                     : "error none";
        }
        if (c == "release") {
            std::lock_guard lock(S().mutex);
            S().held.clear();
            S().released = true;
            S().cv.notify_all();
            return "ok";
        }
        if (c == "wait-devchanges") {
            const std::size_t n = Number(w.at(1));
            std::unique_lock lock(S().mutex);
            if (!S().cv.wait_for(lock, kHoldBound, [&] { return S().devChanges.size() >= n; }))
                return "error fewer";
            std::string text;
            for (const std::string& line : S().devChanges) text += line + "\n";
            S().devChanges.clear();
            return text;
        }
        if (c == "wait-call") {
            std::string prefix;
            for (std::size_t i = 1; i < w.size(); ++i) prefix += (i > 1 ? " " : "") + w[i];
            std::unique_lock lock(S().mutex);
            return S().cv.wait_for(lock, kHoldBound,
                                   [&] {
                                       return std::any_of(S().calls.begin(), S().calls.end(),
                                                          [&](const std::string& call) {
                                                              return call.starts_with(prefix);
                                                          });
                                   })
                       ? "ok"
                       : "error none";
        }
        if (c == "calls" || c == "devchanges") {
            std::lock_guard lock(S().mutex);
            auto& list = c == "calls" ? S().calls : S().devChanges;
            std::string text;
            for (const std::string& line : list) text += line + "\n";
            list.clear();
            return text.empty() ? "none" : text;
        }
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
    return "error unknown command";
}

HANDLE NewPipeInstance() {
    const std::u16string name = u"\\\\.\\pipe\\vxsession-" + plat::to_utf16(kName);
    return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, kMaxMessage,
                            kMaxMessage, 0, nullptr);
}

// Serves the test's connections one after the other; the first instance is made by Init,
// so that the pipe exists once the service answers clients.
void ServePipe(HANDLE pipe) {
    std::vector<char> buffer(kMaxMessage);
    for (;;) {
        if (pipe == INVALID_HANDLE_VALUE) return;
        if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            for (;;) {
                DWORD read = 0;
                if (!ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &read,
                              nullptr))
                    break;
                const std::string reply = Handle(std::string(buffer.data(), read));
                DWORD written = 0;
                if (!WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &written,
                               nullptr))
                    break;
            }
        }
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
        pipe = NewPipeInstance();
    }
}

// The plug-in's child window of the service window: it receives the service's device
// changes and frees every copy.
LRESULT ChildProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kStallMessage) {
        // The time is what is simulated: a window kept from its next message.
        std::this_thread::sleep_for(std::chrono::milliseconds(wParam));
        std::lock_guard lock(S().mutex);
        ++S().stalls;
        S().cv.notify_all();
        return 0;
    }
    if (msg == WM_VX_DEVICE_CHANGE) {
        auto* change = reinterpret_cast<BasicUSBDevice*>(lParam);
        if (change != nullptr) {
            std::lock_guard lock(S().mutex);
            S().devChanges.push_back(std::to_string(change->sDeviceKind) + ' ' +
                                     std::to_string(change->sEvent) + ' ' + change->szDevicePath);
            S().cv.notify_all();
            GlobalFree(change);
        }
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// At process exit the plug-in reports the process's live GlobalAlloc blocks beside
// those at Init, into "<machine root>/session_plugin_<name>.blocks": every block handed
// over in between has been freed when the two are equal.
struct BlockReport {
    std::size_t atInit = 0;
    bool initialised = false;
    ~BlockReport() {
        if (!initialised) return;
        const auto path = plat::machine_root() / ("session_plugin_" + kName + ".blocks");
        if (std::FILE* f = std::fopen(path.c_str(), "w")) {
            std::fprintf(f, "%zu %zu\n", atInit, plat::global_alloc_stats().live_blocks);
            std::fclose(f);
        }
    }
};
BlockReport g_blockReport;

}  // namespace

void GetPlugInName(char* name) {
    std::memcpy(name, kName.c_str(), kName.size() + 1);
}

void GetPlugInIDName() {}

void SetGlobalConfigs(int, int, const uint8_t*) {}

void SetLoggingConfiguration(const LoggingConfiguration*) {}

int Init(HWND serviceWindow, PnPDeviceInfo* devices, uint64_t* count, const SerialPortSetting*,
         int32_t, int32_t) {
    *count = 0;
    if (serviceWindow == nullptr) return -3;
    State& s = S();
    s.service = serviceWindow;
    s.scanners = InitialScanners();

    const std::u16string windowClass = u"VxSessionPlugin" + plat::to_utf16(kName);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &ChildProc;
    wc.lpszClassName = windowClass.c_str();
    RegisterClassExW(&wc);
    s.child = CreateWindowExW(0, windowClass.c_str(), u"", WS_CHILD, 0, 0, 0, 0, serviceWindow,
                              nullptr, nullptr, nullptr);

    for (const Scanner& scanner : s.scanners) {
        PnPDeviceInfo& r = devices[(*count)++];
        std::memset(&r, 0, sizeof r);
        FillRecord(r, scanner.serial, scanner.model, scanner.guid, scanner.handle, scanner.devType,
                   scanner.noManagement);
        if (!scanner.children.empty()) {
            s.cascades.push_back(std::make_unique<PnPDeviceInfo[]>(CASCADE_SLOTS));
            PnPDeviceInfo* slots = s.cascades.back().get();
            for (std::size_t i = 0; i < scanner.children.size(); ++i)
                FillRecord(slots[i], scanner.children[i].first, scanner.children[i].second, "",
                           scanner.handle, DEVTYPE_CORDLESS, 0);
            r.pCascadedDevices = slots;  // read by the service after Init
            r.bHasCascadedDevices = 1;
            r.nDeviceCount = static_cast<int32_t>(scanner.children.size());
        }
    }
    std::thread(&ServePipe, NewPipeInstance()).detach();
    g_blockReport.atInit = plat::global_alloc_stats().live_blocks;
    g_blockReport.initialised = true;
    return 0;
}

int SendCommand(uint64_t deviceHandle, const CommandRequest* request, CommandResponse* response) {
    if (request->nOpcode == REFRESH_TOPOLOGY) {
        std::vector<std::string> changes;
        {
            std::lock_guard lock(S().mutex);
            changes.swap(S().onRefresh);
        }
        for (const std::string& change : changes) Handle(change);
    }
    std::unique_lock lock(S().mutex);
    S().calls.push_back(Describe(*request, deviceHandle));
    S().cv.notify_all();
    const int32_t opcode = request->nOpcode;
    if (opcode == RSM_ATTR_GET) {
        // The room the service made for the values: entries, all zero.
        const auto* list = response != nullptr ? response->ListPointer<uint8_t>() : nullptr;
        const std::size_t size = list != nullptr ? GlobalSize(const_cast<uint8_t*>(list)) : 0;
        const bool zero = std::all_of(list, list + size, [](uint8_t b) { return b == 0; });
        S().calls.back() +=
            " list=" + std::to_string(size / sizeof(AttributeEntry)) + (zero ? "" : "/dirty");
    }
    if (opcode == DETACHE_DEVICE_RESPONSE && response != nullptr)
        S().calls.back() +=
            " detach=" + std::string(response->Identity.SerialNumber,
                                     strnlen(response->Identity.SerialNumber,
                                             sizeof response->Identity.SerialNumber));
    if (S().held.count(opcode) != 0 && S().held[opcode]) {
        ++S().waiting;
        S().cv.notify_all();
        S().cv.wait_for(lock, kHoldBound, [] { return S().released; });
        --S().waiting;
    }
    const auto found = S().results.find(opcode);
    const int result = found != S().results.end() ? found->second : TL_SUCCESS;
    if (result != TL_SUCCESS || response == nullptr) return result;

    if (opcode == RSM_ATTR_GET && request->byMode == CMD_MODE_SYNC) {
        // The service made room for nItemCount entries.
        auto* list = response->ListPointer<AttributeEntry>();
        const int16_t* numbers = request->ArgNumbers();
        const int32_t n = std::max(request->nItemCount, 0);
        for (int32_t i = 0; list != nullptr && numbers != nullptr && i < n; ++i) {
            list[i].wAttribNum = numbers[i];
            list[i].cType = 'W';
            list[i].byProperty = ATTRIB_PROPERTY_READ;
            list[i].vValue.vt = VT_UI2;
            list[i].vValue.uiVal = static_cast<USHORT>(numbers[i] + 1);
        }
        response->nReplyCode = REPLY_ATTRIBUTE_VALUES;
        response->SetListCount(static_cast<uint16_t>(n));
        response->nLength = static_cast<uint64_t>(n) * sizeof(AttributeEntry);
    } else if (opcode == RSM_ATTR_GETALL && request->byMode == CMD_MODE_SYNC) {
        auto* numbers = static_cast<uint16_t*>(GlobalAlloc(GPTR, 3 * sizeof(uint16_t)));
        numbers[0] = 1;
        numbers[1] = 2;
        numbers[2] = 533;
        response->nReplyCode = REPLY_ALL_ATTRIBUTE_NUMBERS;
        response->SetListCount(3);
        response->SetListPointer(numbers);
        response->nLength = 3 * sizeof(uint16_t);
    }
    return TL_SUCCESS;
}

int SendCommand_Device(uint64_t, const RMDRequest*, CommandResponse*) {
    return -1;
}

int DeviceEnable(uint64_t, bool) {
    return -3;
}
