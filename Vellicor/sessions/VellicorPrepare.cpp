// Commands the service prepares before a plug-in sees them, or answers instead of one:
// event registration (1001, 1002), firmware from a firmware archive (5017), decode and
// fence tones from a wave file (5050, 5052), host-mode switching (6200, 6201) and the
// refresh of a cradle's cascade before lists and topologies are written.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "CommLib.h"
#include "Device.h"
#include "EventHandler.h"
#include "FirmwareArchive.h"
#include "Logging.h"
#include "Vellicor.h"
#include "VellicorCommand.h"
#include "host_types.h"
#include "opcodes.h"
#include "platform/combase.h"
#include "platform/comchannel.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "status_codes.h"

namespace {

// A group's position here is also its slot in the marks array of RegisterForEvents, so the order
// and the size of six must stay in step with that method and with what UpdateEventSubscription
// receives.
constexpr int32_t kEventGroups[6] = {EVENTMASK_BARCODE, EVENTMASK_IMAGE, EVENTMASK_VIDEO,
                                     EVENTMASK_RMD,     EVENTMASK_PNP,   EVENTMASK_OTHER};

constexpr int16_t ATTR_DECODE_TONE = 5016;
constexpr int16_t ATTR_FENCE_TONE = 5026;
// PrepareTone compares file size plus 2 with these limits, so the largest decode tone file is
// 65533 bytes and the largest fence tone file 65500.
constexpr std::size_t kDecodeToneLimit = 65535;  // file bytes and the two checksum bytes
constexpr std::size_t kFenceToneLimit = 65502;

// Pairs the identifier a client sends with the number that goes into the request; the identifier
// must match in full, so a prefix or another letter case is not found.
struct HostMode {
    const char16_t* id;
    int32_t code;
};
constexpr HostMode kHostModes[] = {
    {u"XUA-45001-1", 1}, {u"XUA-45001-2", 2},   {u"XUA-45001-3", 3},   {u"XUA-45001-8", 8},
    {u"XUA-45001-9", 9}, {u"XUA-45001-10", 10}, {u"XUA-45001-11", 11}, {u"XUA-45001-14", 14},
};

// Host types whose scanners can switch their host mode.
bool CanSwitchHostMode(std::string_view host) {
    return host == HOST_TYPE_HIDKB || host == HOST_TYPE_MERAK || host == HOST_TYPE_IBMHID ||
           host == HOST_TYPE_IBMTT || host == HOST_TYPE_OPOS || host == HOST_TYPE_SSI ||
           host == HOST_TYPE_SSI_BT;
}

// A firmware file name taken from an archive: a plain name, nothing but the name of a
// file in the folder it is joined to.
bool IsPlainFileName(std::string_view name) {
    // Separators and the colon are refused because the name is appended to a folder path: "fw.dat"
    // passes, "..\fw.dat" and "C:fw.dat" do not. An empty name would yield the folder itself.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\:") == std::string_view::npos;
}

// A file the client names, opened for reading as the client could open it itself.
HANDLE OpenClientFile(const WCHAR* path) {
    // The guard lives until the function returns, so CreateFileW runs while the caller's rights
    // are held. Without them nothing is opened, and callers see the same invalid handle as for a
    // failed open.
    const plat::CallerFileRights rights;
    if (!rights.held()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// An empty name means no folder was made. The error_code overload keeps a failed removal from
// throwing, and the failure is ignored.
void RemoveFolder(const std::string& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(plat::to_fs_path(folder), ec);
}

}  // namespace

// ---- Event registration ----------------------------------------------------------------

int CVellicor::RegisterForEvents(int32_t opcode, int32_t count, const int32_t* groups,
                                 int32_t listed, LONG* status) {
    // Each refusal returns 1 with its own status, and the hub is called only after the whole list
    // has passed, so a bad entry late in the list changes no subscription.
    CEventHandler* hub = g_pEventHandler;
    if (hub == nullptr) {
        *status = ERROR_NULL_POINTER;
        return 1;
    }
    if (count < 1 || count > 6) {
        *status = ERROR_INCORRECT_NUMBER_OF_EVENTS;
        return 1;
    }
    // The stated count must equal the number of entries really passed, since the loop below reads
    // count entries from groups.
    if (count != listed) {
        *status = ERROR_INCORRECT_BUFFER_SIZE;
        return 1;
    }
    // Zero means the group has not been named yet; the array is indexed by table position, not by
    // the client's order.
    int32_t marks[6] = {};
    for (int32_t i = 0; i < count; ++i) {
        const int32_t group = groups[i];
        if (group == -1) {
            *status = ERROR_INCORRECT_NUMBER_OF_EVENTS;
            return 1;
        }
        const int32_t* slot = std::find(std::begin(kEventGroups), std::end(kEventGroups), group);
        if (slot == std::end(kEventGroups)) {
            *status = ERROR_INVALID_EVENTID;
            return 1;
        }
        // For example, PNP then BARCODE fills marks[4] and then marks[0]; a second BARCODE finds
        // marks[0] already set and is refused as a duplicate.
        int32_t& mark = marks[slot - std::begin(kEventGroups)];
        if (mark != 0) {
            *status = ERROR_DUPLICATE_EVENTID;
            return 1;
        }
        mark = group;
    }
    if (!hub->UpdateEventSubscription(this, opcode, marks, status)) return 1;
    *status = STATUS_SUCCESS;
    return 0;
}

// ---- Firmware from an archive ------------------------------------------------------------

bool CVellicor::GetDATNameFromPlugIn(const WCHAR* archivePath, std::u16string& datPath,
                                     std::string& folder) {
    // Cleared first so that a non-empty folder tells the caller that one was created and must be
    // removed, even when this method returns false later.
    folder.clear();
    const std::string archive = plat::to_utf8(archivePath != nullptr ? archivePath : u"");
    // The service's own scratch folder, which nobody else can enter, never a shared one.
    const std::string temp = plat::private_temp_path();
    if (temp.empty() || temp.size() > MAX_PATH - 1) {
        VX_LOG_ERROR("The service's temporary folder is not private; no archive is unpacked");
        return false;
    }
    // The subfolder name is appended directly, so the temporary path has to end with a separator.
    std::string base = temp + "Vellicor\\";
    // A failure is only logged because the folder usually exists from an earlier command; if it is
    // truly unusable, creating the subfolder below fails and ends the method.
    if (!CreateDirectoryA(base.c_str(), nullptr))
        VX_LOG_DEBUG("CreateDirectory {} returns {}", base, GetLastError());
    GUID guid{};
    RPC_CSTR text = nullptr;
    if (FAILED(CoCreateGuid(&guid)) || UuidToStringA(&guid, &text) != RPC_S_OK) return false;
    // The identifier gives each command a folder of its own, so two archives unpacked at once
    // cannot overwrite each other's files. The text is copied before RpcStringFreeA releases it.
    std::string made = base + reinterpret_cast<const char*>(text);
    RpcStringFreeA(&text);
    if (!CreateDirectoryA(made.c_str(), nullptr)) {
        VX_LOG_DEBUG("Unable to create folder {} retuns {}", made, GetLastError());
        return false;
    }
    // Handed out before anything is extracted, so the caller can also remove a half-filled folder.
    // The trailing backslash is added afterwards, for joining file names only.
    folder = made;
    made += '\\';

    ZipArchiveHandle* zip = nullptr;
    {
        // The archive is the client's: opened as the client could open it.
        const plat::CallerFileRights rights;
        // The rights cover the opening alone; extraction comes after this block because it writes
        // into the service's own folder. If they are not held, zip stays null and the method fails
        // as for an unreadable archive.
        if (rights.held()) zip = ZipArchiveOpen(archive.c_str());
    }
    if (zip == nullptr) return false;
    // Closes the archive on every return from here on, including the failures below.
    struct Closer {
        ZipArchiveHandle* zip;
        ~Closer() { ZipArchiveClose(zip); }
    } closer{zip};
    int32_t index = -1;
    ZipArchiveEntry entry{};
    // The base folder is set before extracting because items are extracted under bare names and
    // then looked for under made.
    if (ZipArchiveSetBaseFolder(zip, made.c_str()) != 0 ||
        ZipArchiveFindItem(zip, "Metadata.xml", true, &index, &entry) != 0 || index < 0 ||
        ZipArchiveExtractItem(zip, index, "Metadata.xml") != 0)
        return false;

    char name[MAX_PATH] = {};
    if (g_pEventHandler == nullptr ||
        g_pEventHandler->GetFirmwareFileName((made + "Metadata.xml").c_str(), name) != 0)
        return false;
    // The file must be one of the new folder itself.
    if (!IsPlainFileName(name)) {
        VX_LOG_ERROR("The firmware file name of the archive is not a plain file name: {}", name);
        return false;
    }
    const std::string path = made + name;
    // Extracted only if no file of that name is in the folder yet; the second test below then
    // confirms that the file really is on disk.
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (ZipArchiveFindItem(zip, name, false, &index, &entry) != 0 || index < 0 ||
            ZipArchiveExtractItem(zip, index, name) != 0)
            return false;
    }
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
    datPath = plat::to_utf16(path);
    // Strictly less leaves room for the terminating zero in wszArgString, into which
    // PrepareFirmwareFromPlugIn copies the path without a further length check.
    return datPath.size() < std::size(CommandRequest{}.wszArgString);
}

HRESULT CVellicor::PrepareFirmwareFromPlugIn(CommandContext& ctx) {
    CEventHandler& hub = *ctx.hub;
    CommandRequest& r = *ctx.request;
    const TargetInfo& t = ctx.target;
    // Tested with the opcode the client sent, so it must come before ctx.opcode is replaced below.
    if (IsOpcodeUnsupportedByHostType(ctx.opcode, t.hostType.c_str()))
        return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
    if (IsFWUpdateInProgress(ctx)) return S_FALSE;
    if (t.locked != 0) {
        VX_LOG_ERROR("Could not proceed firmware download. Device is locked!!");
        return ctx.Refuse(ERROR_DEVICE_LOCKED);
    }
    // Sets or clears the claim on the root device, so a claim for a cordless scanner covers its
    // cradle. The scanner is looked up anew under the lock on each call, as it may have left in
    // between; then nothing is marked.
    auto setClaim = [&](uint8_t on) {
        std::lock_guard devices(hub.m_crsDeviceList);
        Device* root = nullptr;
        if (FindScanner(t.id, &root) == nullptr || root == nullptr) return;
        root->SetLocked(on);
        root->SetFWUpdateLocked(on);
        root->SetLockOwner(on != 0 ? this : nullptr);
    };
    // The claim is taken before the archive is unpacked, so the root is already marked as locked
    // during that slow step. The failure path below gives it back and clears tookClaim with it.
    setClaim(1);
    ctx.tookClaim = true;
    // From here the command is an ordinary firmware download whose argument is the path of the
    // unpacked file.
    ctx.opcode = DEVICE_UPDATE_FIRMWARE;
    VX_LOG_DEBUG("Extracting DAT from the plugin..");

    std::u16string dat;
    std::string folder;
    if (GetDATNameFromPlugIn(r.wszArgString, dat, folder)) {
        // Zeroing the whole array first ends the new path properly, even when the archive path it
        // replaces was longer.
        std::fill(std::begin(r.wszArgString), std::end(r.wszArgString), u'\0');
        std::copy(dat.begin(), dat.end(), r.wszArgString);
        r.bArgBool[0] = 1;  // the transport deletes the folder after the download
        ctx.unpackedFolder = folder;
        VX_LOG_DEBUG("Extracted DAT file from the plugin. New Path = {}", plat::to_utf8(dat));
        // The unpacked file is the service's own, in a folder only the service enters: the
        // transport opens it on the service's behalf.
        const plat::com::CallScope own(
            {static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid()),
             static_cast<std::int32_t>(::getpid())},
            SecurityIdentification);
        return Forward(ctx);
    }
    r.bArgBool[0] = 0;
    VX_LOG_DEBUG("Unable to extract DAT file from the plugin. Sending the Path as it is");
    setClaim(0);
    ctx.tookClaim = false;
    // Forward is never reached on this path, so the folder is removed here; it is empty text if
    // the failure came before the folder was created.
    RemoveFolder(folder);
    return ctx.Refuse(ERROR_COMMAND_FAILED);
}

// ---- Tones -----------------------------------------------------------------------------------

bool CVellicor::IsWaveFile(const WCHAR* path) {
    VX_LOG_DEBUG("IsWaveFile: Started");
    HANDLE file = OpenClientFile(path);
    if (file == INVALID_HANDLE_VALUE) return false;
    uint8_t header[36] = {};
    DWORD read = 0;
    // The first 12 bytes are required, as they hold both tags that are tested. The next 24 serve
    // only the log, so a shorter file is not refused for lacking them.
    const bool complete = ReadFile(file, header, 12, &read, nullptr) && read == 12;
    DWORD more = 0;
    if (complete) ReadFile(file, header + 12, 24, &more, nullptr);
    CloseHandle(file);
    if (!complete) return false;
    if (std::memcmp(header, "RIFF", 4) != 0) {
        VX_LOG_DEBUG("IsWaveFile: RIFF not found in the header");
        return false;
    }
    if (std::memcmp(header + 8, "WAVE", 4) != 0) {
        VX_LOG_DEBUG("IsWaveFile: WAVE not found in the header");
        return false;
    }
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    // The offsets are those of a header whose format chunk comes first; all 36 bytes must be
    // there, otherwise the logged values stay zero.
    if (more >= 24) {
        std::memcpy(&channels, header + 22, 2);
        std::memcpy(&rate, header + 24, 4);
        std::memcpy(&bits, header + 34, 2);
    }
    VX_LOG_DEBUG(
        "IsWaveFile: Provided WAVE File Info: Num channels = {} , Sample rate = {} , Bits per "
        "sample = {}",
        channels, rate, bits);
    VX_LOG_DEBUG(
        "IsWaveFile: Expected WAVE File Info: Num channels = 1 , Sample rate = 16000 , Bits per "
        "sample = 16");
    VX_LOG_DEBUG("IsWaveFile: All checks has passed returning true");
    return true;
}

HRESULT CVellicor::PrepareTone(CommandContext& ctx) {
    CEventHandler& hub = *ctx.hub;
    CommandRequest& r = *ctx.request;
    const bool decode = ctx.opcode == UPDATE_DECODE_TONE;
    const int16_t attribute = decode ? ATTR_DECODE_TONE : ATTR_FENCE_TONE;
    const std::size_t limit = decode ? kDecodeToneLimit : kFenceToneLimit;

    if (!IsWaveFile(r.wszArgString)) {
        VX_LOG_DEBUG("Not a Valid Wave file");
        return ctx.Refuse(ERROR_INVALID_ARG);
    }
    // The size is known before the file is read: a file above the limit is never read.
    HANDLE file = OpenClientFile(r.wszArgString);
    if (file == INVALID_HANDLE_VALUE) return ctx.Refuse(ERROR_INVALID_ARG);
    LARGE_INTEGER size{};
    const bool sized = GetFileSizeEx(file, &size) != 0;
    // The two checksum bytes are counted in: 65533 + 2 = 65535 passes for a decode tone, 65534 is
    // refused. A negative size becomes huge as unsigned and is refused too. This bound also makes
    // the casts to size_t and DWORD below lossless.
    if (!sized || static_cast<uint64_t>(size.QuadPart) + 2 > limit) {
        CloseHandle(file);
        VX_LOG_DEBUG("Provided file exceeds the limits. Max file size should be below {} bytes",
                     kDecodeToneLimit);
        return ctx.Refuse(ERROR_XML_INVALID_ARG);
    }
    std::vector<uint8_t> bytes(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    const bool complete =
        bytes.empty() ||
        (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
         read == bytes.size());
    CloseHandle(file);
    if (!complete) return ctx.Refuse(ERROR_INVALID_ARG);

    // "0x" and two lower-case digits and a blank per byte, then the checksum (the two's
    // complement of the 16-bit sum), high byte first.
    std::u16string text;
    text.reserve((bytes.size() + 2) * 5);
    uint16_t sum = 0;
    auto append = [&](uint8_t byte) {
        // Five characters and the terminator fit in eight; only the five are appended, widened to
        // UTF-16.
        char item[8];
        std::snprintf(item, sizeof item, "0x%02x ", byte);
        text.append(item, item + 5);
    };
    for (uint8_t byte : bytes) {
        append(byte);
        sum = static_cast<uint16_t>(sum + byte);
    }
    // Bytes 01 and ff sum to 0x0100, so the checksum is 0xff00 and the text ends in "0xff 0x00 ".
    // A sum of zero gives 0x10000, which the cast turns into zero.
    const auto checksum = static_cast<uint16_t>(0x10000 - sum);
    append(static_cast<uint8_t>(checksum >> 8));
    append(static_cast<uint8_t>(checksum & 0xFF));

    ctx.ReleaseBuffers();
    r.wArgListCount = 0;
    r.wCurAttribNum = attribute;
    std::fill(std::begin(r.wszCurType), std::end(r.wszCurType), u'\0');
    r.wszCurType[0] = u'A';
    // A byte array, as the datatype "A" of a client's attribute is.
    std::fill(std::begin(r.wszCurElemType), std::end(r.wszCurElemType), u'\0');
    r.wszCurElemType[0] = u'B';
    ctx.valueText = std::move(text);
    // The request only points into ctx.valueText, so the pointer is taken after the move, and the
    // string must not be altered or reassigned while the request is in use.
    r.pwszCurValue = ctx.valueText.data();
    r.nItemCount = 1;
    VX_LOG_DEBUG("UPDATE_AUDIO_FILE provided file size is {} bytes", ctx.valueText.size() / 5);
    // Five characters stand for one byte, so a 100-byte file counts as 102 here, the same measure
    // as in the size test above.
    if (ctx.valueText.size() / 5 > limit) {
        VX_LOG_DEBUG("Provided file exceeds the limits. Max file size should be below {} bytes",
                     kDecodeToneLimit);
        return ctx.Refuse(ERROR_XML_INVALID_ARG);
    }
    if (!hub.ConvertAttributeValue(&r, 0)) return ctx.Refuse(ERROR_INVALID_ARG);
    if (ctx.target.rsmUnavailable != 0) return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
    if (IsFWUpdateInProgress(ctx)) return S_FALSE;
    // The arguments are laid out as for an attribute set, while ctx.opcode keeps the tone's own
    // opcode. The value must already be converted at this point.
    if (hub.CopyAttributeArguments(RSM_ATTR_SET, &r) != 0) return ctx.Refuse(ERROR_INVALID_ARG);
    return Forward(ctx);
}

// ---- Host mode ------------------------------------------------------------------------------

int CVellicor::CheckHostModeArgument(const WCHAR* hostModeId, int32_t boolCount,
                                     const uint8_t* /*bools*/, int32_t& mode, LONG* status) {
    if (g_pEventHandler == nullptr) {
        *status = ERROR_NULL_POINTER;
        return 1;
    }
    // Both flags must be present because PrepareHostMode reads bArgBool[0] as silent and
    // bArgBool[1] as permanent.
    if (boolCount != 2) {
        *status = ERROR_INVALID_ARG;
        return 1;
    }
    const std::u16string_view id = hostModeId != nullptr ? hostModeId : u"";
    // On a match only mode is written; on failure mode is left alone and status tells why.
    for (const HostMode& m : kHostModes) {
        if (id == m.id) {
            mode = m.code;
            return 0;
        }
    }
    *status = ERROR_INVALID_ARG;
    return 1;
}

HRESULT CVellicor::PrepareHostMode(CommandContext& ctx, bool cdc) {
    CommandRequest& r = *ctx.request;
    if (!cdc) {
        if (ctx.target.devType == DEVTYPE_CORDLESS || !CanSwitchHostMode(ctx.target.hostType))
            return ctx.Refuse(ERROR_OPERATION_NOT_SUPPORTED);
    }
    int32_t mode = 0;
    // The check has already written the status, hence S_FALSE without a call to Refuse.
    if (CheckHostModeArgument(r.wszArgString, r.nArgBoolCount, r.bArgBool, mode, ctx.status) != 0)
        return S_FALSE;
    r.nArgIntList[HOST_MODE_ARG_CODE] = mode;
    r.nArgIntList[HOST_MODE_ARG_RESERVED] = 0;
    // Only the value 1 counts as true; any other byte, such as 2, is sent as 0.
    r.nArgIntList[HOST_MODE_ARG_SILENT] = r.bArgBool[0] == 1 ? 1 : 0;
    r.nArgIntList[HOST_MODE_ARG_PERMANENT] = r.bArgBool[1] == 1 ? 1 : 0;
    // Leaves before the silent-switch step, which looks up the target scanner; this path goes out
    // through ForwardHandleZero instead.
    if (cdc) return ForwardHandleZero(ctx, HOST_TYPE_SSI, false);
    if (r.bArgBool[0] == 1) {
        // Noted under the device-list lock, sent after it is given back.
        DeviceCommands options;
        {
            std::lock_guard devices(ctx.hub->m_crsDeviceList);
            // If the scanner has left meanwhile, no option is collected for it.
            if (Device* target = FindScanner(ctx.target.id, nullptr))
                target->SetSilentSwitchOptionBottomToTop(&options);
        }
        options.Send();
    }
    return Forward(ctx);
}
