// The command dispatcher of CVellicor: ExecCommand and ExecCommandAsync, the opcodes the
// service answers itself, the checks of each opcode, the forwarding to the plug-in that
// owns the scanner and the mapping of its result, the opcodes that go to a plug-in with
// device handle 0, the removal of phantom devices, and the commands to every scanner.
//
// A command runs in this order: the pre-dispatched opcodes (keyboard emulation and
// formatting scripts), the session check, the request XML, the scanner's look-up with
// its cascades, the claim check (a claim whose owner no longer answers is dropped), the
// command lock (20 s), the look-up again, the client's types, the cascaded-scanner
// check, and the opcode's own handling. The command lock and the request's argument
// buffers are given back by scope on every way out.
//
// The scanner is looked up under m_crsDeviceList and what the command needs of it is
// copied (TargetInfo); a record is touched again only under that lock, found anew by its
// scanner id, since the plug-and-play thread may replace records while a plug-in runs a
// command.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "CommLib.h"
#include "Device.h"
#include "EventHandler.h"
#include "Logging.h"
#include "Vellicor.h"
#include "VellicorCommand.h"
#include "XMLTokenizer.h"
#include "host_types.h"
#include "opcodes.h"
#include "platform/comchannel.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/setupapi.h"
#include "platform/text.h"
#include "status_codes.h"
#include "transport_results.h"

namespace {

// Upper bound of the wait for the command lock in ExecCommand_SynAsyn. A command that waits longer
// ends with ERROR_REQUEST_FAILED and has sent nothing to a plug-in.
constexpr DWORD kCommandLockMs = 20000;
// The longest formatting script a client may assign, in characters: it runs on the
// barcode thread for every barcode the client receives.
constexpr int kMaxFormattingScript = 65536;
constexpr int16_t ATTR_VIDEO_SOURCE = 324;  // first attribute of a set that starts video

// Both ends belong to the range: InRange(op, 1000, 1005) holds for 1000 and for 1005.
bool InRange(int32_t v, int32_t low, int32_t high) {
    return v >= low && v <= high;
}

// Opcodes that concern no single scanner.
bool IsScannerSpecific(int32_t op) {
    // A false result skips the look-up, the claim check and the cascaded-scanner check, so
    // ctx.target keeps its defaults (id -1, device handle 0). An opcode added here must be handled
    // in RunOpcode without a scanner record. An unknown opcode counts as scanner specific, so it
    // needs a listed scanner before RunOpcode can answer ERROR_INVALID_OPCODE.
    return !(InRange(op, 1000, 1005) || op == DEVICE_GET_SCANNER_CAPABILITIES ||
             op == GET_DEVICE_TOPOLOGY || op == REMOVE_PHANTOM_DEVICES ||
             op == SWITCH_CDC_DEVICES || op == SERIAL_TRANSPORT_COMMAND ||
             op == GET_SERIAL_SCANNER_LIST || op == IP_TRANSPORT_COMMAND ||
             op == GET_PAIRED_BT_SCANNER_LIST);
}

// Opcodes a cascaded scanner can not take.
bool IsRefusedForCascaded(int32_t op) {
    // Asked only once the scanner has been found to be cascaded; an opcode missing from this list
    // goes on to RunOpcode like one for any other scanner.
    switch (op) {
        case 2000:
        case 2002:
        case 2003:
        case 2005:
        case 2007:
        case 2013:
        case 2014:
        case 2015:
        case 2016:
        case 2017:
        case 2100:
        case 2101:
        case 3000:
        case 3100:
        case 3500:
        case 4000:
        case 5016:
        case 5017:
        case 5019:
        case 6200:
            return true;
        default:
            return false;
    }
}

// Opcodes ExecCommandAsync refuses.
bool IsAsyncRefused(int32_t op) {
    // Decided from the number alone, before the request is read. Ranges include both ends: 2007
    // and 2019 are refused, while 2004 and 2006 may be queued.
    return InRange(op, 1000, 1004) || op == 1500 || op == 1501 || InRange(op, 2000, 2003) ||
           op == 2005 || InRange(op, 2007, 2019) || op == 2100 || op == 2101 || op == 3000 ||
           op == 3001 || op == 3100 || op == 3500 || op == 4000 || op == 5006 || op == 5014 ||
           op == 5016 || op == 5017 || op == 5101 || op == 6000 || op == 6001 || op == 6101 ||
           op == 6200 || InRange(op, 6300, 6302) || InRange(op, 7000, 7002) || op == 7015;
}

// These opcodes pass two gates: m_bInternalDevSupport must be set for the session, and
// IsOpcodeUnsupportedByHostType lets them through for HOST_TYPE_MERAK alone.
bool IsInternalOpcode(int32_t op) {
    return op == MERAK_INTERNAL_DIRECT_COMMAND || op == MERAK_INTERNAL_FEATURE_TEXT ||
           op == MERAK_INTERNAL_CAPTURE_MODE || op == MERAK_INTERNAL_RAW_PACKET;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    // A text shorter than the prefix fails on its size. Whatever follows the prefix is ignored, so
    // a hardware id with more parts after the product number still matches.
    return text.size() >= prefix.size() && plat::iequals16(text.substr(0, prefix.size()), prefix);
}

// The request as the log shows it: its first characters only.
constexpr std::size_t kLoggedRequestChars = 512;
std::string LoggedRequest(BSTR* inXML) {
    if (inXML == nullptr || *inXML == nullptr) return {};
    // The length comes from the BSTR itself, not from a search for a terminator. A request of 512
    // characters is logged whole; one of 600 is logged as its first 512 followed by "...".
    const std::u16string_view text(*inXML, SysStringLen(*inXML));
    return plat::to_utf8(text.substr(0, kLoggedRequestChars)) +
           (text.size() > kLoggedRequestChars ? "..." : "");
}

}  // namespace

void CommandLock::Release() {
    // The handle is forgotten once the event is set, so a second call does nothing.
    // GET_EX_ASSET_INFO relies on this: it releases early, and a further SetEvent at the end of
    // the scope could let a command in beside one that is already running.
    if (m_hLock != nullptr) SetEvent(m_hLock);
    m_hLock = nullptr;
}

// ---- Entry points -------------------------------------------------------------------------

HRESULT CVellicor::ExecCommand(LONG opcode, BSTR* inXML, BSTR* outXML, LONG* status) {
    // Checked before all else, since every later outcome is written through this pointer.
    if (status == nullptr) return E_POINTER;
    VX_LOG_DEBUG("{} Calling ExecCommand Opcode = {} inXML = {} starting", fmt::ptr(this),
                 GetOpcodeName(opcode), LoggedRequest(inXML));
    // Required for every synchronous opcode, also for those that have no reply to write.
    if (outXML == nullptr) {
        *status = ERROR_NULL_BUFFER_POINTER;
        VX_LOG_ERROR("{} ExecCommand Failed. Returns ERROR_NULL_BUFFER_POINTER ", fmt::ptr(this));
        // S_FALSE passes SUCCEEDED(), so a client has to read *status to learn that the command
        // was refused.
        return S_FALSE;
    }
    *outXML = nullptr;  // an out parameter: never read
    const HRESULT hr = ExecCommand_SynAsyn(opcode, inXML, status, outXML, true);
    VX_LOG_INFO("{} ExecCommand Opcode = {} returning {}", fmt::ptr(this), GetOpcodeName(opcode),
                GetStatusName(*status));
    return hr;
}

HRESULT CVellicor::ExecCommandAsync(LONG opcode, BSTR* inXML, LONG* status) {
    if (status == nullptr) return E_POINTER;
    VX_LOG_DEBUG("{} Calling ExecCommandAsync Opcode = {} inXML = {} starting", fmt::ptr(this),
                 GetOpcodeName(opcode), LoggedRequest(inXML));
    if (IsAsyncRefused(opcode)) {
        *status = ERROR_ASYNC_NOT_SUPPORTED;
        VX_LOG_ERROR("{} ExecCommandAsync Failed. Returns ERROR_ASYNC_NOT_SUPPORTED ",
                     fmt::ptr(this));
        return S_FALSE;
    }
    // With no outXML, Reply writes nothing: the HRESULT and *status tell how the request was
    // taken, not what the scanner answered.
    const HRESULT hr = ExecCommand_SynAsyn(opcode, inXML, status, nullptr, false);
    VX_LOG_INFO("{} ExecCommandAsync Opcode = {} returning {}", fmt::ptr(this),
                GetOpcodeName(opcode), GetStatusName(*status));
    return hr;
}

// ---- The common steps ------------------------------------------------------------------

Device* CVellicor::FindScanner(int32_t id, Device** root) {
    // The caller holds m_crsDeviceList, and the record returned may be used only as long as that
    // lock is held. *root is written only when the scanner is found, so callers set it to null
    // first.
    CEventHandler* hub = g_pEventHandler;
    if (hub == nullptr) return nullptr;
    struct Search {
        static Device* In(Device* parent, int32_t id, int depth) {
            // Bounds the recursion, so a cascade that led back to itself would still end. The
            // children of a root are at depth 0.
            if (depth >= static_cast<int>(MAX_SEARCH_DEPTH)) return nullptr;
            for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i) {
                Device* child = parent->GetCascadedDevice(i);
                // Empty slots may lie between used ones, so the loop goes on to the last slot and
                // does not stop at the first null.
                if (child == nullptr) continue;
                // A child is compared before its own children are searched, which makes the search
                // depth first. The type of a child is not asked for, only that of the root.
                if (child->m_wScannerID == id) return child;
                if (Device* found = In(child, id, depth + 1)) return found;
            }
            return nullptr;
        }
    };
    for (Device* r : hub->m_lstDevices) {
        if (r == nullptr) continue;
        // For a scanner that is itself a root, *root and the result are the same record.
        if (r->m_wScannerID == id) {
            if (root != nullptr) *root = r;
            return r;
        }
        // Only cradles and RS232 roots have their cascades searched; below a root of another type
        // nothing is found.
        if (r->m_byDevType == DEVTYPE_CRADLE || r->m_byDevType == DEVTYPE_RS232) {
            if (Device* found = Search::In(r, id, 0)) {
                if (root != nullptr) *root = r;
                return found;
            }
        }
    }
    return nullptr;
}

namespace {

// Copies the record under m_crsDeviceList so the command can go on without that lock. Every field
// of TargetInfo is written, so a repeated look-up leaves no value of the earlier one. On a null
// record the target is left as it was and the result is false.
bool Snapshot(Device* d, TargetInfo& t) {
    if (d == nullptr) return false;
    t.id = d->m_wScannerID;
    t.hDevice = d->m_hDevice;
    t.hostType = d->m_szHostType;
    t.serial = d->m_szSerialNumber;
    t.port = d->m_strPort;
    t.guid = d->m_szGUID;
    t.devType = d->m_byDevType;
    t.scannerType = d->m_nScannerType;
    t.rsmUnavailable = d->m_bRSMDataUnavailable;
    t.fwInProgress = d->m_bIsFWUpdateInProgress;
    t.locked = d->m_bIsLocked;
    // A bare pointer without a reference: the client may be gone by the time it is read. It has to
    // be found in m_ClientList before it is dereferenced; comparing it is fine.
    t.lockOwner = d->m_pLockOwner;
    return true;
}

}  // namespace

bool CVellicor::IsFWUpdateInProgress(CommandContext& ctx, bool toDebugger) {
    // Tests the copied flag, not the record. A result of true means *status already holds the
    // refusal, and the caller has just to return S_FALSE.
    if (ctx.target.fwInProgress == 0) return false;
    // The flag chooses only where the message goes; the refusal is the same.
    if (toDebugger)
        OutputDebugStringA("Action aboted. Firmware update in progress..");
    else
        VX_LOG_DEBUG(
            "Command received while firmware update is in progress. Return "
            "ERROR_FW_UPDATE_INPROGRESS");
    ctx.Refuse(ERROR_FW_UPDATE_INPROGRESS);
    return true;
}

bool CVellicor::IsOpcodeUnsupportedByHostType(int32_t op, const char* hostType) const {
    // A null host type is treated as an empty one. It matches none of the names below, so only the
    // internal opcodes are refused for it.
    const std::string_view host = hostType != nullptr ? hostType : "";
    if (host != HOST_TYPE_MERAK && IsInternalOpcode(op)) return true;
    // Returns for every opcode, so a HOST_TYPE_MERAK scanner is refused DEVICE_CLOSE_CONNECTION
    // and nothing else here.
    if (host == HOST_TYPE_MERAK) return op == DEVICE_CLOSE_CONNECTION;
    // The gaps in the list are meaningful: 2004, 2006 and 2008 pass for this host type, while
    // 2005, 2007 and 2009 are refused.
    if (host == HOST_TYPE_HIDKB) {
        return InRange(op, 2000, 2003) || op == 2005 || op == 2007 || InRange(op, 2009, 2019) ||
               op == 2023 || op == 3000 || op == 4000 || op == 5014 || op == 5016 || op == 5017;
    }
    if (host == HOST_TYPE_IBMHID) {
        // A shorter list than the one for HOST_TYPE_HIDKB, but not a subset of it: 3500 is refused
        // here and passes there.
        return op == 2000 || op == 2002 || op == 2003 || op == 2005 || op == 2007 || op == 2015 ||
               op == 2016 || op == 2017 || op == 2023 || op == 3000 || op == 3500 || op == 4000;
    }
    return false;
}

HRESULT CVellicor::ExecCommand_SynAsyn(LONG opcode, BSTR* inXML, LONG* status, BSTR* outXML,
                                       bool synchronous) {
    // 1. Keyboard emulation and formatting scripts, before any other check.
    const HRESULT pre = PreDispatchCommand(opcode, inXML, status, outXML);
    // E_INVALIDARG means "not a pre-dispatched opcode" and sends the command on to the steps
    // below. A handler in PreDispatchCommand that refuses a request must therefore return another
    // code, such as S_FALSE with the reason in *status.
    if (pre != E_INVALIDARG) return pre;

    // 2.
    CommandContext ctx;
    // Read once: the later steps work through ctx.hub, so one command sees the same event handler
    // throughout.
    ctx.hub = g_pEventHandler;
    ctx.opcode = opcode;
    ctx.synchronous = synchronous;
    ctx.status = status;
    ctx.outXML = synchronous ? outXML : nullptr;
    if (IsClosed()) return ctx.Refuse(ERROR_CLOSED);
    if (ctx.hub == nullptr) return ctx.Refuse(ERROR_NULL_POINTER);
    CEventHandler& hub = *ctx.hub;

    // 3. The request was cleared when it was made.
    if (m_bInternalDevSupport == 0 && IsInternalOpcode(opcode))
        return ctx.Refuse(ERROR_INVALID_OPCODE);

    // 4.
    const int32_t parsed =
        hub.ParseInXml(inXML != nullptr ? *inXML : nullptr, ctx.request.get(), &ctx.listCount);
    // The parser's status goes to the client unchanged. Parsing comes before the command lock, so
    // a malformed request does not hold up other commands, and buffers it had already put into the
    // request are given back by ctx.
    if (parsed != STATUS_SUCCESS) return ctx.Refuse(parsed);

    // 5. and 6.
    const bool specific = IsScannerSpecific(opcode);
    // The id the client asked for. Each look-up starts from it again, since a record found earlier
    // may have been replaced.
    const int32_t wanted = ctx.request->nScannerID;
    // Used up to three times: before the claim check, after a claim was dropped, and once the
    // command lock is held. The device-list lock is held just for the search and the copy.
    auto lookUp = [&] {
        std::lock_guard devices(hub.m_crsDeviceList);
        ctx.hasTarget = Snapshot(FindScanner(wanted, nullptr), ctx.target);
        return ctx.hasTarget;
    };
    if (specific) {
        if (!lookUp()) {
            VX_LOG_INFO(
                "ExecCommand_SynAsyn: Command is scanner specific and device not available. "
                "Returning ERROR_DEVICE_UNAVAILABLE and free Global Buffers");
            *status = ERROR_DEVICE_UNAVAILABLE;
            // This exit and the next two answer S_OK with the failure in *status, while a scanner
            // missing after the wait for the command lock gives S_FALSE. Clients have to go by
            // *status.
            return S_OK;
        }
        // A claim held by this client does not stop its own command; only a claim of another
        // owner, or one without an owner, leads to the probe.
        if (ctx.target.locked != 0 && ctx.target.lockOwner != this) {
            CVellicor* owner = ctx.target.lockOwner;
            // The owner is probed without the device-list lock: its sink may call the
            // service. A reference keeps it while it is probed.
            bool probing = false;
            {
                std::lock_guard clients(hub.m_crsClientList);
                // The copied owner pointer is first used as a key. It is dereferenced only if it
                // is still in the client list, and TryAddRef is called while that list is locked,
                // so the client can not leave between the two.
                ClientNode* node = owner != nullptr ? hub.m_ClientList.Find(owner) : nullptr;
                // A client that does not take the events of EVENTMASK_OTHER can not be probed; it
                // counts as not answering, and its claim is dropped below.
                probing = node != nullptr && (node->nEventMask & EVENTMASK_OTHER) != 0 &&
                          owner->TryAddRef();
            }
            bool alive = false;
            if (probing) {
                // Only S_OK counts as an answer. No list lock is held during the call, so the
                // owner's sink may call back into the service.
                alive = owner->IOEvent(0, 0) == S_OK;
                // Balances TryAddRef. The pointer is not dereferenced after this, only compared
                // with the record's owner.
                owner->Release();
            }
            if (alive) {
                *status = STATUS_LOCKED;
                return S_OK;
            }
            {
                std::lock_guard devices(hub.m_crsDeviceList);
                Device* root = nullptr;
                Device* target = FindScanner(wanted, &root);
                // The claim may have changed hands during the probe. It is dropped only if the
                // record still names the owner that was probed, so a claim newly taken by another
                // client stays.
                if (target != nullptr && root != nullptr && target->m_pLockOwner == owner) {
                    // During a firmware update the scanner stays locked and loses just its owner.
                    // The next command from any client then sees locked 1 with a null owner,
                    // probes nobody and comes here again; once the update is over, that pass
                    // clears the lock as well.
                    if (target->m_bIsFWUpdateInProgress == 0) root->SetLocked(0);
                    root->SetLockOwner(nullptr);
                }
            }
            // The copy still shows the old claim, and the scanner may have left meanwhile, so both
            // are read anew.
            if (!lookUp()) {
                *status = ERROR_DEVICE_UNAVAILABLE;
                return S_OK;
            }
        }
        VX_LOG_INFO(
            "ExecCommand_SynAsyn: Command is scanner specific and device is available. "
            "Proceeding command.");
    }

    // 7.
    VX_LOG_INFO("ExecCommand_SynAsyn: ***Waiting for m_h_CommandLock");
    // Waited for with no list lock held; m_crsDeviceList is then taken inside the command lock.
    // Taking them the other way round could deadlock, as the holder of the command lock may need
    // the device list to finish.
    const DWORD wait = WaitForSingleObject(hub.m_h_CommandLock, kCommandLockMs);
    // On a timeout or a failed wait the lock is not ours. It must not be given to ctx.lock, whose
    // release would set the event while another command still runs.
    if (wait != WAIT_OBJECT_0) {
        if (wait == WAIT_TIMEOUT)
            VX_LOG_DEBUG("***Waiting for command lock Timeout");
        else
            VX_LOG_DEBUG("***Waiting for command lock returns {}", wait);
        return ctx.Refuse(ERROR_REQUEST_FAILED);
    }
    // From here ctx.lock owes the release, so each return below gives the lock back without
    // further code.
    ctx.lock.Hold(hub.m_h_CommandLock);
    VX_LOG_INFO("ExecCommand_SynAsyn: *** m_h_CommandLock Received. Proceeding in command");

    // Up to 20 seconds may have passed since the first look-up. The flags RunOpcode tests, such as
    // a running firmware update, come from the copy made here.
    if (specific) {
        // 8.
        if (!lookUp()) {
            VX_LOG_INFO(
                "ExecCommand_SynAsyn: Device not available. Returning ERROR_DEVICE_UNAVAILABLE "
                "and free Global Buffers");
            return ctx.Refuse(ERROR_DEVICE_UNAVAILABLE);
        }
        // 9.
        if (IsScannerTypeExcluded(ctx.target.hostType, ctx.target.rsmUnavailable) != 0)
            return ctx.Refuse(ERROR_DEVICE_UNAVAILABLE);
        // 10. Bluetooth and IP scanners (11, 15) are never cascaded.
        const int32_t type = ctx.target.scannerType;
        // Serial scanners are known by their port and the others by their GUID; the one that is
        // missing marks a scanner reached through another device.
        const bool serial = type == SCANNER_TYPES_SSI || type == SCANNER_TYPES_NIXMODB;
        // An SSI scanner with a port is not cascaded even if its GUID is empty, while one with an
        // empty port is. A scanner of another type with an empty GUID is cascaded, unless it is
        // one of the two types excluded here.
        const bool cascaded = (serial && ctx.target.port.empty()) ||
                              (!serial && type != SCANNER_TYPES_SSI_BT &&
                               type != SCANNER_TYPES_SSI_IP && ctx.target.guid.empty());
        if (cascaded && IsRefusedForCascaded(opcode)) {
            VX_LOG_INFO(
                "ExecCommand_SynAsyn: Command is for a cascaded scanner. Returning "
                "ERROR_OPERATION_NOT_SUPPORTED_FOR_AUXILIARY_SCANNERS");
            return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED_FOR_AUXILIARY_SCANNERS);
        }
    }

    // 11. and 12.
    return RunOpcode(ctx);
}

// ---- Pre-dispatched opcodes --------------------------------------------------------------

HRESULT CVellicor::PreDispatchCommand(LONG opcode, BSTR* inXML, LONG* status, BSTR* outXML) {
    // Runs without the command lock and before the request is parsed into a CommandRequest, so
    // each case reads inXML itself. No scanner is looked up.
    switch (opcode) {
        case KEYBOARD_EMULATOR_ENABLE:
        case KEYBOARD_EMULATOR_SET_LOCALE:
        case KEYBOARD_EMULATOR_GET_CONFIG: {
            IKeyboardEmulation* keyboard = KeyboardSeam();
            if (keyboard == nullptr) {
                // Without keyboard emulation the emulator never runs.
                *status = ERROR_REQUEST_FAILED;
                return S_FALSE;
            }
            // The reply pointer is handed on for KEYBOARD_EMULATOR_GET_CONFIG alone; the other two
            // opcodes leave *outXML null.
            return keyboard->ExecCommand(opcode, inXML != nullptr ? *inXML : nullptr, status,
                                         opcode == KEYBOARD_EMULATOR_GET_CONFIG ? outXML : nullptr);
        }
        case ASSIGN_FORMATTING_SCRIPT: {
            XMLTokenizer tokenizer;
            tokenizer.SetText(inXML != nullptr ? *inXML : nullptr);
            XMLElementEntry entry;
            // One element is asked for, so the table has a single entry, and FindNextElement fills
            // it in place.
            entry.pszName = u"arg-string";
            tokenizer.SetElementTable(&entry, 1);
            tokenizer.FindNextElement(nullptr);
            // A request without the element is refused, and so is a script above the limit: 65536
            // characters pass, 65537 do not. The length is tested before the text is copied.
            if (entry.nDepth < 0 || entry.pValue == nullptr ||
                entry.nValueLength > kMaxFormattingScript) {
                *status = ERROR_XML_INVALID_ARG;
                return S_FALSE;
            }
            // kFoundWithoutText is a marker to compare with, not text to read, so it is tested
            // before CopyValue. An empty element gives an empty script, the same text
            // REMOVE_FORMATTING_SCRIPT assigns.
            const std::u16string script =
                entry.pValue == XMLTokenizer::kFoundWithoutText
                    ? std::u16string()
                    : std::u16string(tokenizer.CopyValue(entry.pValue, entry.nValueLength));
            // Held until the engine has returned, so that assigning, removing and releasing the
            // script of one client can not overlap.
            std::lock_guard formatting(m_crsFormatting);
            // Each assignment is compiled and written to the event log by the engine.
            if (!m_scriptAssignLimit.Allow()) {
                // Refused before anything is changed: the client's id, its owner and the script it
                // had stay as they were.
                VX_LOG_ERROR("{} ASSIGN_FORMATTING_SCRIPT refused: too many assignments",
                             fmt::ptr(this));
                *status = ERROR_REQUEST_FAILED;
                return S_FALSE;
            }
            // The runs of all the clients one user makes are bounded together.
            const std::optional<plat::com::CallerIdentity> caller = plat::com::current_caller();
            // When no caller identity is available, the client is counted under kInProcessOwner,
            // together with all others in that position.
            m_formattingOwner = caller ? caller->uid : kInProcessOwner;
            // The client's id is made once; a new script replaces the program under it.
            if (!m_bHasFormattingGuid) {
                // On failure m_bHasFormattingGuid stays unset, so the next assignment tries again
                // to make an id.
                if (FAILED(CoCreateGuid(&m_formattingGuid))) {
                    *status = ERROR_COMMAND_FAILED;
                    return S_FALSE;
                }
                // Set before the engine has accepted the script. After a refused first script the
                // client still has an id, and a later assignment uses the same one.
                m_bHasFormattingGuid = true;
            }
            IFormattingEngine* engine = FormattingSeam();
            // A missing engine and a script the engine refuses give the client the same status,
            // ERROR_XML_INVALID_ARG.
            const bool assigned =
                engine != nullptr && engine->AssignScript(&m_formattingGuid, script);
            *status = assigned ? STATUS_SUCCESS : ERROR_XML_INVALID_ARG;
            return assigned ? S_OK : S_FALSE;
        }
        case REMOVE_FORMATTING_SCRIPT: {
            std::lock_guard formatting(m_crsFormatting);
            // Nothing can be removed before an assignment has made the client's id.
            if (!m_bHasFormattingGuid) {
                *status = ERROR_INVALID_ARG;
                return S_FALSE;
            }
            IFormattingEngine* engine = FormattingSeam();
            // Removing means assigning an empty script. The id is kept, so a second removal goes
            // to the engine again and a new script comes under the same id.
            const bool removed = engine != nullptr && engine->AssignScript(&m_formattingGuid, u"");
            *status = removed ? STATUS_SUCCESS : ERROR_XML_INVALID_ARG;
            return removed ? S_OK : S_FALSE;
        }
        default:
            // Tells ExecCommand_SynAsyn to go on with the ordinary steps; *status is not touched.
            return E_INVALIDARG;
    }
}

void CVellicor::ReleaseFormattingScript() {
    std::lock_guard formatting(m_crsFormatting);
    if (!m_bHasFormattingGuid) return;
    IFormattingEngine* engine = FormattingSeam();
    // Asked first, so that an id the engine does not know is not given a script, not even an empty
    // one.
    if (engine != nullptr && engine->IsRegistered(&m_formattingGuid))
        engine->AssignScript(&m_formattingGuid, u"");
}

const GUID* CVellicor::GetFormattingGuid() const {
    // Points into this object, so it is valid only as long as the client exists. It is null until
    // the first assignment and stays set after a removal.
    return m_bHasFormattingGuid ? &m_formattingGuid : nullptr;
}

// ---- The opcodes ----------------------------------------------------------------------------

namespace {

// Runs f(root, target) on the scanner id and the root of its tree, under m_crsDeviceList;
// false when the scanner is no longer listed.
template <class F>
bool OnTree(CVellicor& client, CEventHandler& hub, int32_t id, F&& f) {
    // f runs with this lock held: it should do no more than change the records, and must not call
    // a plug-in or keep the pointers it is given. When the scanner is gone, f is not called.
    std::lock_guard devices(hub.m_crsDeviceList);
    Device* root = nullptr;
    Device* target = client.FindScanner(id, &root);
    if (target == nullptr || root == nullptr) return false;
    f(root, target);
    return true;
}

// outXML was set to null on entry: the reply is written once.
void Reply(BSTR* outXML, const std::string& text) {
    // Queued commands have no outXML, so callers need not test for it. An empty text leaves the
    // reply null; otherwise the client owns the string and frees it.
    if (outXML == nullptr) return;
    *outXML = text.empty() ? nullptr : plat::alloc_bstr(plat::to_utf16(text));
}

}  // namespace

IKeyboardEmulation* CVellicor::KeyboardSeam() {
    CEventHandler* hub = g_pEventHandler;
    // Null without an event handler and also when no keyboard emulation is set, so callers test a
    // single pointer.
    return hub != nullptr ? hub->Seams().keyboard : nullptr;
}

IFormattingEngine* CVellicor::FormattingSeam() {
    CEventHandler* hub = g_pEventHandler;
    return hub != nullptr ? hub->Seams().formatting : nullptr;
}

// Carries out one checked command. A case either answers by itself, writing *status and perhaps a
// reply, or makes its own checks and passes the request to Forward, ForwardHandleZero or one of
// the Prepare methods. The command lock is held on entry. The target is a copy, so a case that
// changes the scanner's claim goes through OnTree to reach the record.
HRESULT CVellicor::RunOpcode(CommandContext& ctx) {
    CEventHandler& hub = *ctx.hub;
    CommandRequest& r = *ctx.request;
    const int32_t op = ctx.opcode;
    const TargetInfo& t = ctx.target;
    LONG* status = ctx.status;

    // Both tests read the copy made after the command lock was taken.
    auto hostRefuses = [&] { return IsOpcodeUnsupportedByHostType(op, t.hostType.c_str()); };
    auto noManagement = [&] { return t.rsmUnavailable != 0; };
    // Notes which scanner is the client's video source. DEVICE_CAPTURE_VIDEO also pins it; an
    // attribute set changes the handle and leaves the pin as it is.
    auto makeVideoSource = [&](bool pinned) {
        if (pinned) m_bVideoDevicePinned = 1;
        m_hVideoDevice = t.hDevice;
    };
    auto firstAttributeIs = [&](int16_t number) {
        // The size tells an attribute list from a list of bare numbers; without that test a
        // shorter block would be read as an AttributeEntry. Only the first entry counts: a set
        // with attribute 324 in second place does not make a video source.
        return r.pArgList != nullptr && GlobalSize(r.pArgList) == ARG_LIST_BYTES &&
               r.ArgEntries()[0].wAttribNum == number;
    };

    switch (op) {
        case GET_VERSION: {
            std::string text;
            hub.CreateOutXml_Version(text);
            Reply(ctx.outXML, text);
            *status = STATUS_SUCCESS;
            return S_OK;
        }
        case REGISTER_FOR_EVENTS:
        case UNREGISTER_FOR_EVENTS:
            // RegisterForEvents writes *status itself and returns 0 on success, which is turned
            // into the HRESULT here.
            return RegisterForEvents(op, r.nArgInt, r.nArgIntList, ctx.listCount, status) == 0
                       ? S_OK
                       : S_FALSE;
        case REBOOT_ALL_DEVICES:
            RebootAllDevices();
            *status = STATUS_SUCCESS;
            return S_OK;
        case GET_LAST_SCANNER_ID: {
            std::string text;
            hub.CreateOutXml_LastScannerId(text);
            Reply(ctx.outXML, text);
            *status = STATUS_SUCCESS;
            return S_OK;
        }
        case GET_PAIRING_BARCODE: {
            // The list needs at least two numbers; a request with one is refused before any
            // plug-in is called.
            if (ctx.listCount < 2) return ctx.Refuse(ERROR_INVALID_ARG);
            r.nOpcode = op;
            // The plug-in learns the number of list entries from nArgInt, so a value the client
            // sent in that field is replaced.
            r.nArgInt = ctx.listCount;
            *status = ERROR_COMMLIB_UNAVAILABLE;
            // No scanner is involved, so the command goes out with handle 0. *status ends as the
            // result of the last matching plug-in, or stays ERROR_COMMLIB_UNAVAILABLE if none
            // matches.
            for (CommLib* lib : hub.m_lstCommLibs) {
                if (lib == nullptr || lib->m_pfnSendCommand == nullptr ||
                    lib->m_strFriendlyName != HOST_TYPE_SSI_BT)
                    continue;
                // Each plug-in gets a fresh copy of the request block; pointers in it still lead
                // to the same buffers.
                const CommandRequest copy = r;
                *status = lib->m_pfnSendCommand(0, &copy, nullptr);
                VX_LOG_INFO("ExecCommand_SynAsyn: Comlib Friendly Name {} ret {}",
                            lib->m_strFriendlyName, *status);
            }
            return S_OK;
        }
        case CLAIM_DEVICE:
            // The claim is set on the root, so claiming a cascaded scanner claims the device it
            // hangs on. A live claim of another client has been turned away before this point.
            if (!OnTree(*this, hub, t.id, [&](Device* root, Device*) {
                    root->SetLocked(1);
                    root->SetLockOwner(this);
                }))
                return ctx.Refuse(ERROR_DEVICE_UNAVAILABLE);
            *status = STATUS_SUCCESS;
            return S_OK;
        case RELEASE_DEVICE:
            // The claim can not be given up while an update runs on the scanner.
            if (IsFWUpdateInProgress(ctx)) return S_FALSE;
            if (!OnTree(*this, hub, t.id, [&](Device* root, Device*) {
                    root->SetLocked(0);
                    root->SetLockOwner(nullptr);
                }))
                return ctx.Refuse(ERROR_DEVICE_UNAVAILABLE);
            *status = STATUS_SUCCESS;
            return S_OK;

        case DEVICE_ABORT_MACROPDF:
        case DEVICE_AIM_OFF:
        case DEVICE_AIM_ON:
        case DEVICE_FLUSH_MACROPDF:
        case DEVICE_PULL_TRIGGER:
        case DEVICE_SCAN_DISABLE:
        case DEVICE_SCAN_ENABLE:
        case DEVICE_SET_PARAMETER_DEFAULTS:
        case REBOOT_SCANNER:
        case DEVICE_CLOSE_CONNECTION:
        case MERAK_INTERNAL_DIRECT_COMMAND:
        case MERAK_INTERNAL_FEATURE_TEXT:
        case DEVICE_CAPTURE_IMAGE:
        case DEVICE_CAPTURE_MODE_3:
        case DEVICE_CAPTURE_MODE_4:
        case MERAK_INTERNAL_CAPTURE_MODE:
        case DEVICE_CAPTURE_BARCODE:
        case DEVICE_CAPTURE_VIDEO:
        case MERAK_INTERNAL_RAW_PACKET:
            // The host type is tested before the update, so an opcode the scanner can not take is
            // reported as unsupported even during an update.
            if (hostRefuses()) return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
            if (op == MERAK_INTERNAL_RAW_PACKET && noManagement())
                return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
            if (IsFWUpdateInProgress(ctx, true)) return S_FALSE;
            // Comes after the checks, so a refused request does not change the client's video
            // source.
            if (op == DEVICE_CAPTURE_VIDEO) makeVideoSource(true);
            return Forward(ctx);
        case DEVICE_ABORT_UPDATE_FIRMWARE:
            if (hostRefuses()) return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
            // The reverse of the usual test: this opcode needs a running update and is refused
            // without one.
            if (t.fwInProgress == 0) return ctx.Refuse(ERROR_FW_UPDATE_NOT_INPROGRESS);
            return Forward(ctx);
        case DEVICE_GET_PARAMETERS:
        case START_NEW_FIRMWARE:
            if (hostRefuses()) return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
            if (IsFWUpdateInProgress(ctx)) return S_FALSE;
            return Forward(ctx);
        case DEVICE_GET_SCANNER_CAPABILITIES:
            return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
        case DEVICE_LED_OFF:
        case DEVICE_LED_ON: {
            if (hostRefuses()) return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
            if (IsFWUpdateInProgress(ctx)) return S_FALSE;
            // The six codes accepted are 42, 43, 45, 46, 47 and 48. So 43 passes, 44 (the comma)
            // is refused, and so is the number 0, since '0' stands for 48.
            static constexpr int32_t kActions[] = {'*', '+', '-', '.', '/', '0'};
            if (std::find(std::begin(kActions), std::end(kActions), r.nArgInt) ==
                std::end(kActions))
                return ctx.Refuse(ERROR_INVALID_ARG);
            return Forward(ctx);
        }
        case DEVICE_RELEASE_TRIGGER:
            // There is no test for a running update here, so a trigger can be released during one,
            // although it can not be pulled then.
            if (hostRefuses()) return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
            return Forward(ctx);
        case DEVICE_SET_PARAMETERS:
        case DEVICE_SET_PARAMETER_PERSISTANCE:
            if (hostRefuses()) return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
            if (IsFWUpdateInProgress(ctx)) return S_FALSE;
            // Without arguments there is nothing to set. The commands of this group are refused
            // here and not sent empty.
            if (r.pArgList == nullptr) return ctx.Refuse(ERROR_XML_INVALID_ARG);
            if (op == DEVICE_SET_PARAMETERS && firstAttributeIs(ATTR_VIDEO_SOURCE))
                makeVideoSource(false);
            return Forward(ctx);
        case DEVICE_BEEP_CONTROL:
        case SET_ACTION:
            if (hostRefuses()) return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
            if (IsFWUpdateInProgress(ctx)) return S_FALSE;
            // Zero is a valid action; only negative values are refused.
            if (r.nArgInt < 0) return ctx.Refuse(ERROR_INVALID_ARG);
            return Forward(ctx);
        case GET_SCANNER_TYPE:
        case GET_CASCADED_DEVICE_COUNT: {
            // Without a place for the reply no text is built, and the command still succeeds.
            if (ctx.outXML != nullptr) {
                std::string text;
                // Held until the text is complete, because the record found below is read while
                // the text is built.
                std::lock_guard devices(hub.m_crsDeviceList);
                Device* device = FindScanner(t.id, nullptr);
                if (op == GET_SCANNER_TYPE)
                    hub.CreateOutXml_ScannerType(text, this, device);
                else
                    hub.CreateOutXml_CascadedDeviceCount(text, this, device);
                Reply(ctx.outXML, text);
            }
            *status = STATUS_SUCCESS;
            return S_OK;
        }
        case DEVICE_ABORT_IMAGE_XFER:
            // Limited to one host type by name; IsOpcodeUnsupportedByHostType is not asked.
            if (t.hostType != HOST_TYPE_SSI) return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
            if (IsFWUpdateInProgress(ctx)) return S_FALSE;
            return Forward(ctx);
        case RSM_ATTR_GETALL:
        case ERASE_DECODE_TONE:
        case ERASE_ELECTRIC_FENCE_TONE:
            // For the attribute and tone commands the scanner's management data decides, not its
            // host type.
            if (noManagement()) return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
            if (IsFWUpdateInProgress(ctx)) return S_FALSE;
            return Forward(ctx);
        case RSM_ATTR_GET:
        case RSM_ATTR_GETNEXT:
        case SET_ACTION_SEQUENCE:
            if (noManagement()) return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
            if (IsFWUpdateInProgress(ctx)) return S_FALSE;
            // Done after the checks, so a request that is refused anyway has no arguments copied.
            // Any result but 0 is a refusal; a list left in the request is given back with ctx.
            if (hub.CopyAttributeArguments(op, &r) != 0) return ctx.Refuse(ERROR_INVALID_ARG);
            return Forward(ctx);
        case RSM_ATTR_SET:
        case RSM_ATTR_STORE:
            if (noManagement()) return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
            if (IsFWUpdateInProgress(ctx)) return S_FALSE;
            // Nothing to set is a refusal, not a success.
            if (hub.CopyAttributeArguments(op, &r) != 0) {
                VX_LOG_INFO(
                    "Invalid arguments received for RSM_ATTR_SET or RSM_ATTR_STORE command. "
                    "Nothing is sent to the scanner.");
                return ctx.Refuse(ERROR_INVALID_ARG);
            }
            // The copy can succeed and still leave no list, and such a request must not reach the
            // plug-in.
            if (r.pArgList == nullptr) return ctx.Refuse(ERROR_INVALID_ARG);
            if (op == RSM_ATTR_SET && firstAttributeIs(ATTR_VIDEO_SOURCE)) makeVideoSource(false);
            return Forward(ctx);
        case GET_DEVICE_TOPOLOGY: {
            std::string text;
            {
                // The lock covers the walk over the devices only; turning the text into the reply
                // happens after it is given back.
                std::lock_guard devices(hub.m_crsDeviceList);
                hub.CreateOutXml_DeviceTopology(text, this);
            }
            Reply(ctx.outXML, text);
            *status = STATUS_SUCCESS;
            return S_OK;
        }
        case GET_DEVICE_TOPOLOGY_EX: {
            if (ctx.outXML != nullptr) {
                // Without the device-list lock: a cradle's cascade is refreshed and waited
                // for, while the window and the plug-and-play thread take the list.
                std::string text;
                hub.CreateOutXml_DeviceTopologyEx(text, this, t.id);
                // An empty text alone does not say why it is empty. Only if the scanner is no
                // longer listed is the command a failure; otherwise it succeeds with a null reply.
                bool gone = false;
                if (text.empty()) {
                    std::lock_guard devices(hub.m_crsDeviceList);
                    gone = FindScanner(t.id, nullptr) == nullptr;
                }
                // Its scanner left during the refresh: a failure, not 0 without a reply.
                if (gone) return ctx.Refuse(ERROR_DEVICE_UNAVAILABLE);
                Reply(ctx.outXML, text);
            }
            *status = STATUS_SUCCESS;
            return S_OK;
        }
        case REMOVE_PHANTOM_DEVICES:
            // The removal reports no result, so the status is success even if nothing was removed.
            RemovePhantomDevices();
            *status = STATUS_SUCCESS;
            return S_OK;
        case DEVICE_UPDATE_FIRMWARE:
            if (hostRefuses()) return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
            if (IsFWUpdateInProgress(ctx)) return S_FALSE;
            // Only the service's own unpacking may order the folder of the file deleted.
            r.bArgBool[0] = 0;
            // A scanner nobody has claimed is claimed for the update, and tookClaim lets Forward
            // undo that if the plug-in refuses. If the client had claimed it before, tookClaim
            // stays false and a refusal leaves that claim in place.
            if (t.locked == 0) {
                OnTree(*this, hub, t.id, [&](Device* root, Device*) {
                    root->SetLocked(1);
                    root->SetFWUpdateLocked(1);
                    root->SetLockOwner(this);
                });
                ctx.tookClaim = true;
            }
            return Forward(ctx);
        case UPDATE_FIRMWARE_FROM_PLUGIN:
            return PrepareFirmwareFromPlugIn(ctx);
        case GET_EX_ASSET_INFO:
            // Given back before the plug-in is called, so other commands can run while this one
            // waits for its answer. The target is a copy and stays usable without the lock.
            ctx.lock.Release();
            return Forward(ctx);
        case UPDATE_DECODE_TONE:
        case UPDATE_ELECTRIC_FENCE_TONE:
            return PrepareTone(ctx);
        case DEVICE_SET_SERIAL_PORT_SETTINGS:
            return Forward(ctx);
        case DEVICE_SWITCH_HOST_MODE:
            return PrepareHostMode(ctx, false);
        case SWITCH_CDC_DEVICES:
            return PrepareHostMode(ctx, true);
        case SERIAL_TRANSPORT_COMMAND:
            // The last argument says whether the plug-in returns a list: the transport commands
            // pass false and get only a status, the two list opcodes pass true and get a reply.
            return ForwardHandleZero(ctx, HOST_TYPE_SSI, false);
        case IP_TRANSPORT_COMMAND:
            return ForwardHandleZero(ctx, HOST_TYPE_SSI_IP, false);
        case GET_SERIAL_SCANNER_LIST:
            return ForwardHandleZero(ctx, HOST_TYPE_SSI, true);
        case GET_PAIRED_BT_SCANNER_LIST:
            return ForwardHandleZero(ctx, HOST_TYPE_SSI_BT, true);
        default:
            // The scale opcodes are tested here as a range. Whatever is left is unknown and gets
            // ERROR_INVALID_OPCODE.
            if (op == SCALE_READ_WEIGHT || InRange(op, SCALE_COMMAND_7002, SCALE_COMMAND_LAST)) {
                OutputDebugStringA("-------------Scale Command recieved-----------------------");
                return Forward(ctx);
            }
            return ctx.Refuse(ERROR_INVALID_OPCODE);
    }
}

// ---- Forwarding -----------------------------------------------------------------------------

namespace {

// The status of a plug-in's result.
int32_t StatusOfResult(int result) {
    // For failures only: TL_SUCCESS would come out as ERROR_COMMAND_FAILED, so Forward tests for
    // success first. A timeout is reported to the client as ERROR_DEVICE_LOCKED.
    if (result == TL_ERR_NOT_SUPPORTED) return ERROR_OPERATION_NOT_SUPPORTED;
    if (result == TL_ERR_TIMEOUT) return ERROR_DEVICE_LOCKED;
    return ERROR_COMMAND_FAILED;
}

}  // namespace

// Sends the request to the plug-in of the scanner's host type and turns its result into the
// client's status. Afterwards it settles who frees the argument list, writes the reply of a
// synchronous command, frees the response's lists, and on a refusal takes back the claim and the
// unpacked folder.
HRESULT CVellicor::Forward(CommandContext& ctx) {
    CEventHandler& hub = *ctx.hub;
    CommandRequest& r = *ctx.request;
    const int32_t op = ctx.opcode;
    const TargetInfo& t = ctx.target;

    r.nOpcode = op;
    CommLib* lib = hub.FindCommLib(t.hostType);
    if (lib == nullptr || lib->m_pfnSendCommand == nullptr)
        return ctx.Refuse(ERROR_COMMLIB_UNAVAILABLE);

    auto response = std::make_unique<CommandResponse>();
    std::memset(response.get(), 0, sizeof(CommandResponse));
    if (op == RSM_ATTR_GET) {
        // Room for every value asked for; the plug-in fills it (a queued command gets a
        // list of its own later).
        const std::size_t n = static_cast<std::size_t>(std::max(r.nItemCount, 1));
        // One entry for each number asked for, and one at least: a count of 3 gives 3 entries, a
        // count of 0 gives 1. GPTR clears the memory, so each value starts as an empty VARIANT.
        void* list = GlobalAlloc(GPTR, n * sizeof(AttributeEntry));
        if (list == nullptr) return ctx.Refuse(ERROR_COMMLIB_UNAVAILABLE);
        // The response now holds the list; FreeGlobalBuffers is called for it on success and on
        // failure alike.
        response->SetListPointer(list);
    }
    r.byMode = ctx.synchronous ? CMD_MODE_SYNC : CMD_MODE_ASYNC;
    CopyFixedString(r.SerialNumber, t.serial);
    VX_LOG_INFO("Sending Command to the ScannerID {} through {} COM Lib", t.id,
                lib->m_strFriendlyName);
    // The block is copied, the buffers it points to are not: pArgList in the copy is the same list
    // as in r. That is why the cases after the call must settle who frees it.
    auto copy = std::make_unique<CommandRequest>(r);
    // Called without the device-list lock, since a plug-in may take long and the plug-and-play
    // thread needs that lock. The handle is the copied one; the record may be gone when the call
    // returns.
    const int result = lib->m_pfnSendCommand(t.hDevice, copy.get(), response.get());

    switch (op) {
        case RSM_ATTR_SET:
        case RSM_ATTR_STORE:
        case UPDATE_DECODE_TONE:
        case UPDATE_ELECTRIC_FENCE_TONE:
            if (r.pArgList != nullptr) {
                // Bounded by the request's count and by the size of the list, whichever is
                // smaller. A cleared value is an empty VARIANT, so ReleaseBuffers may clear it
                // once more without harm.
                for (uint16_t i = 0; i < r.wArgListCount && i < MAX_ATTRIBUTE_ITEMS; ++i) {
                    AttributeEntry& e = r.ArgEntries()[i];
                    if (SUCCEEDED(VariantClear(&e.vValue)))
                        VX_LOG_DEBUG(
                            "The variant clear is SUCCESS on opcode = {} for attribute id = {}", op,
                            e.wAttribNum);
                    else
                        VX_LOG_ERROR(
                            "The variant clear is FAILED on opcode = {}  for attribute id = {} ",
                            op, e.wAttribNum);
                }
            }
            ctx.ReleaseBuffers();
            break;
        case RSM_ATTR_GET:
            // A queued command takes its list of numbers; the plug-in frees it.
            if (!ctx.synchronous && result == TL_SUCCESS) r.pArgList = nullptr;
            // With pArgList set to null, this leaves the plug-in's list alone. For a synchronous
            // command, or a queued one that was refused, the list is still ours and is freed here.
            ctx.ReleaseBuffers();
            break;
        default:
            break;
    }

    if (result == TL_SUCCESS) {
        // The reply names its scanner: one that left while the plug-in answered (its
        // record is gone) gets the command a failure, never a success without its reply.
        bool gone = false;
        // A reply is written only for a synchronous command whose response has a length; other
        // successes leave *outXML null.
        if (ctx.synchronous && response->nLength != 0 && ctx.outXML != nullptr) {
            std::string text;
            {
                // Held from the search to the finished text, since the text is built from the
                // record. The reply itself is made after the lock is given back.
                std::lock_guard devices(hub.m_crsDeviceList);
                Device* scanner = FindScanner(t.id, nullptr);
                gone = scanner == nullptr;
                if (!gone) hub.CreateOutXml_CommandResponse(op, scanner, response.get(), text);
            }
            if (!gone) Reply(ctx.outXML, text);
        }
        // A queued command took only the request's list: the response's lists stay ours.
        hub.FreeGlobalBuffers(op, response.get(), nullptr);
        if (gone) {
            VX_LOG_ERROR(
                "The scanner {} left before the reply to opcode {} was written. Returning "
                "ERROR_DEVICE_UNAVAILABLE",
                t.id, op);
            // The command did reach the scanner: this status says that the reply could not be
            // written, not that nothing was done.
            return ctx.Refuse(ERROR_DEVICE_UNAVAILABLE);
        }
        *ctx.status = STATUS_SUCCESS;
        return S_OK;
    }
    hub.FreeGlobalBuffers(op, response.get(), nullptr);
    if (!ctx.unpackedFolder.empty()) {
        std::error_code ec;
        // The error code keeps remove_all from throwing, and its value is ignored, so a folder
        // that can not be deleted does not stop the claim below from being given back.
        std::filesystem::remove_all(plat::to_fs_path(ctx.unpackedFolder), ec);
    }
    if (ctx.tookClaim) {
        // No firmware session started: the claim taken for it goes.
        OnTree(*this, hub, t.id, [&](Device* root, Device*) {
            root->SetLocked(0);
            root->SetFWUpdateLocked(0);
            root->SetLockOwner(nullptr);
        });
    }
    return ctx.Refuse(StatusOfResult(result));
}

// Sends a command that concerns no single scanner to the plug-in named by the caller, with device
// handle 0. It returns S_OK on every path and puts the plug-in's own result into *status, without
// the mapping Forward applies.
HRESULT CVellicor::ForwardHandleZero(CommandContext& ctx, const char* plugin, bool withResponse) {
    CEventHandler& hub = *ctx.hub;
    CommandRequest& r = *ctx.request;
    r.nOpcode = ctx.opcode;
    CommLib* lib = hub.FindCommLib(plugin, false);
    // A plug-in without a send function is treated like one that is not there, so the code below
    // has one case to test.
    if (lib != nullptr && lib->m_pfnSendCommand == nullptr) lib = nullptr;
    // Without a plug-in the status stays STATUS_SUCCESS here, whereas the list opcodes below
    // report ERROR_COMMLIB_UNAVAILABLE.
    if (!withResponse) {
        *ctx.status = STATUS_SUCCESS;
        if (lib != nullptr) {
            const CommandRequest copy = r;
            *ctx.status = lib->m_pfnSendCommand(0, &copy, nullptr);
        }
        return S_OK;
    }
    if (lib == nullptr) {
        *ctx.status = ERROR_COMMLIB_UNAVAILABLE;
        return S_OK;
    }
    auto response = std::make_unique<CommandResponse>();
    std::memset(response.get(), 0, sizeof(CommandResponse));
    r.byMode = ctx.synchronous ? CMD_MODE_SYNC : CMD_MODE_ASYNC;
    const CommandRequest copy = r;
    const int result = lib->m_pfnSendCommand(0, &copy, response.get());

    // The plug-in allocates both the counter and the array and hands them over in the response;
    // this method has to free them.
    int32_t* countCell = response->DeviceCountCell();
    ScannerListEntry* entries = response->DeviceList();
    // The count is used only if both pointers are set, and a negative one becomes 0, so the loops
    // below can not run on a missing array.
    const int32_t count = countCell != nullptr && entries != nullptr ? std::max(*countCell, 0) : 0;
    if (ctx.outXML != nullptr) {
        std::string text;
        std::lock_guard devices(hub.m_crsDeviceList);
        if (ctx.opcode == GET_SERIAL_SCANNER_LIST)
            hub.CreateOutXml_SerialScannerList(text, entries, count);
        else
            hub.CreateOutXml_BTScannerList(text, entries, count);
        Reply(ctx.outXML, text);
    }
    // The plug-in's lists are released whatever its result.
    for (int32_t i = 0; i < count; ++i) {
        // The strings go first, since their pointers lie in the array deleted afterwards.
        // SysFreeString accepts null, so an entry need not have all of them filled.
        ScannerListEntry& e = entries[i];
        for (BSTR* slot : {&e.modelnumber, &e.serialnumber, &e.GUID, &e.VID, &e.PID,
                           &e.friendly_name, &e.com_port, &e.type, &e.bluetoothAddress})
            SysFreeString(*slot);
    }
    // The array and the counter must come from new[] and new to match these; null is allowed for
    // both. They are deleted only after the reply has been built from them.
    delete[] entries;
    delete countCell;
    *ctx.status = result;
    return S_OK;
}

// ---- Phantom devices ----------------------------------------------------------------------

void CVellicor::RemovePhantomDevices() {
    // DIGCF_PRESENT is left out on purpose of the search: the set then also holds devices that are
    // installed but not connected, which are the ones wanted here.
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) return;
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA info{};
        // Windows checks this size, so it must be set before the structure is passed on.
        info.cbSize = sizeof info;
        if (!SetupDiEnumDeviceInfo(set, i, &info)) {
            // The regular end of the list, and the way out of the loop to the call that frees the
            // set.
            if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
            continue;
        }
        // Cleared, and the call is told of 4 bytes less than there are (2044 of 2048), so the text
        // ends with two null characters whatever the registry holds.
        WCHAR ids[1024] = {};
        DWORD type = 0;
        if (!SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_HARDWAREID, &type,
                                               reinterpret_cast<BYTE*>(ids), sizeof ids - 4,
                                               nullptr))
            continue;
        const std::u16string_view first(ids);  // the first id of the list
        // Compared without regard to case. Devices of this vendor id are candidates, except those
        // with product id 1701, which are left installed.
        if (!StartsWithNoCase(first, u"USB\\VID_05E0") ||
            StartsWithNoCase(first, u"USB\\VID_05E0&PID_1701"))
            continue;
        ULONG nodeStatus = 0;
        ULONG problem = 0;
        // Only CR_NO_SUCH_DEVNODE shows that the device is absent. A device that is present is
        // kept, and so is one whose state can not be read.
        if (CM_Get_DevNode_Status(&nodeStatus, &problem, info.DevInst, 0) != CR_NO_SUCH_DEVNODE)
            continue;
        // Removes the entry that info describes within this set. If it fails, the loop goes on
        // with the next device and nothing is logged.
        if (SetupDiCallClassInstaller(DIF_REMOVE, set, &info))
            VX_LOG_INFO("Removed the device that is not present: {}", plat::to_utf8(first));
    }
    SetupDiDestroyDeviceInfoList(set);
}

// ---- Commands to every scanner ---------------------------------------------------------------

int CVellicor::RebootAllDevices() {
    CEventHandler* hub = g_pEventHandler;
    if (hub == nullptr) return 1;
    VX_LOG_DEBUG("Calling RebootAllDevices Started");
    // Noted under the device-list lock, sent after it is given back.
    DeviceCommands reboots;
    {
        std::lock_guard devices(hub->m_crsDeviceList);
        for (Device* root : hub->m_lstDevices) {
            VX_LOG_DEBUG("Calling RebootBottomToTop for Scanner ID = {}", root->m_wScannerID);
            // Given a list, the roots add their reboots to it, so the whole tree is walked before
            // the first one is sent.
            root->RebootBottomToTop(&reboots);
        }
    }
    reboots.Send();
    VX_LOG_DEBUG("Calling RebootAllDevices Completed");
    return 0;
}

// Sends one opcode without arguments to each root device whose plug-in can take it. The result is
// 1 without an event handler and otherwise 0, whatever the plug-ins answer.
int CVellicor::SendCommandToAllDevices(int32_t opcode) {
    CEventHandler* hub = g_pEventHandler;
    if (hub == nullptr) return 1;
    // The scanners are picked under the device-list lock and sent to after it is given
    // back: the window, which takes that lock for every decode, never waits on them.
    struct Target {
        // Handle, plug-in and request are all that is kept of a scanner. No Device pointer
        // outlives the lock, so a record may be replaced before its turn comes.
        uint64_t hDevice;
        CommLib* lib;
        std::unique_ptr<CommandRequest> request;
    };
    std::vector<Target> targets;
    {
        std::lock_guard devices(hub->m_crsDeviceList);
        for (Device* root : hub->m_lstDevices) {
            const std::string_view host = root->m_szHostType;
            // Roots of these three host types are passed over; cascaded scanners are not visited
            // by this loop either.
            if (host == HOST_TYPE_IBMHID || host == HOST_TYPE_HIDKB || host == HOST_TYPE_IBMTT)
                continue;
            CommLib* lib = hub->FindCommLib(host, false);
            if (lib == nullptr || lib->m_pfnSendCommand == nullptr) continue;
            auto request = std::make_unique<CommandRequest>();
            // Cleared, so the argument pointers are null and the plug-in sees a command without
            // arguments.
            std::memset(request.get(), 0, sizeof(CommandRequest));
            request->nOpcode = opcode;
            request->byMode = CMD_MODE_SYNC;
            CopyFixedString(request->SerialNumber, root->m_szSerialNumber);
            targets.push_back({root->m_hDevice, lib, std::move(request)});
        }
    }
    // One after the other and each synchronous, so a slow scanner delays those behind it. The
    // results are not looked at, and a scanner that refuses does not stop the rest.
    for (Target& target : targets) {
        auto response = std::make_unique<CommandResponse>();
        std::memset(response.get(), 0, sizeof(CommandResponse));
        target.lib->m_pfnSendCommand(target.hDevice, target.request.get(), response.get());
    }
    return 0;
}
