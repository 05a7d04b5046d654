/*
 * Changes a scanner's USB host mode by way of its cable configuration. SwitchScannerHostMode
 * checks the profile and the scanner's management state, makes sure the scanner answers, and then
 * leaves the write to WriteHostMode. The read, search and edit functions keep no state: bytes come
 * in through an exchange the caller supplies, and edits are made on a copy. CHostModeSwitch links
 * the transport to the scanner's method and to an optional type detector.
 */
#include "HostMode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "Attribute.h"
#include "CascadeTree.h"
#include "ManagementOps.h"
#include "Transport.h"
#include "platform/oleauto.h"
#include "vx_log.h"

namespace {

// The entry a switch creates: "XUA", 0x00, 0x0D, the mode, then zeros.
std::array<uint8_t, TRAMMEL_ENTRY_SIZE> NewEntry(uint8_t mode) {
    // The mode is at index 5, the "A" at index 2 plus XUA_MODE_OFFSET, so FindXuaEntry finds this
    // entry again on the next switch.
    return {'X', 'U', 'A', 0x00, 0x0D, mode, 0, 0, 0, 0, 0, 0};
}

uint8_t Upper(uint8_t c) {
    return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

}  // namespace

// The reply list is the single stack entry item, so the exchange must be done with it when it
// returns. The output vector is assigned only on success; an empty array counts as success and
// leaves it empty.
bool ReadCableConfiguration(const CableExchange& exchange, std::vector<uint8_t>* bytes) {
    AttributeEntry item{};
    VariantInit(&item.vValue);
    CommandResponse reply{};
    reply.SetListPointer(&item);
    reply.SetListCount(1);
    int16_t number = ATTR_CABLE_CONFIG;
    RMDRequest get{};
    get.nCommand = ATTR_GET;
    get.wLength = 6;
    get.wCount = 1;
    get.pData = &number;
    // The order matters: the reply is looked at only after a successful exchange, and parray only
    // once vt says the variant holds an array. An element size of 1 is needed because the data is
    // copied as bytes.
    bool ok = exchange(get, reply) == 0 && reply.nStatus == MGMT_SUCCESSFUL &&
              reply.ListCount() > 0 && item.wAttribNum == ATTR_CABLE_CONFIG &&
              (item.vValue.vt & VT_ARRAY) != 0 && item.vValue.parray != nullptr &&
              SafeArrayGetElemsize(item.vValue.parray) == 1;
    if (ok) {
        void* data = nullptr;
        ok = SUCCEEDED(SafeArrayAccessData(item.vValue.parray, &data));
        if (ok) {
            const auto* p = static_cast<const uint8_t*>(data);
            bytes->assign(p, p + item.vValue.parray->rgsabound[0].cElements);
            SafeArrayUnaccessData(item.vValue.parray);
        }
    }
    // Reached on success and failure alike, so an array received in a refused reply is freed too.
    VariantClear(&item.vValue);
    return ok;
}

std::optional<std::size_t> FindXuaEntry(std::span<const uint8_t> buffer,
                                        bool resumeBehindMismatch) {
    const std::size_t view = std::min(buffer.size(), TRAMMEL_BUFFER_SIZE);
    // The bound keeps the mode byte in view: with 80 bytes the last start tried is 74, whose mode
    // is at 79. Buffers under 6 bytes have no candidate.
    for (std::size_t i = 0; i + 2 + XUA_MODE_OFFSET < view;) {
        // For "XXUA" the match breaks after one byte. Stepping by one tries index 1 and returns 3;
        // resuming behind the mismatch goes on at index 2 and finds nothing.
        std::size_t matched = 0;
        while (matched < 3 && Upper(buffer[i + matched]) == "XUA"[matched]) ++matched;
        if (matched == 3) return i + 2;
        // Behind the byte that broke the match, or at the next byte.
        i += resumeBehindMismatch ? matched + 1 : 1;
    }
    return std::nullopt;
}

// The result has the input's size when the buffer had no entries or its mode was changed in place,
// but is always 80 bytes when an entry was put in front.
std::optional<std::vector<uint8_t>> EditTrammelBuffer(std::span<const uint8_t> buffer, uint8_t mode,
                                                      bool resumeBehindMismatch) {
    const auto entry = NewEntry(mode);
    std::vector<uint8_t> out(buffer.begin(), buffer.end());
    if (buffer.empty()) return std::nullopt;
    // Eight bytes are the least that will do: two of header and six of the entry, whose mode lands
    // at index 7. The entry's trailing zeros may be cut off.
    if (buffer[0] == 0) {
        // No entries: the new one alone, written where the scanner's buffer has room.
        if (buffer.size() < 2 + XUA_MODE_OFFSET + 3) return std::nullopt;
        const std::size_t view = std::min(buffer.size(), TRAMMEL_BUFFER_SIZE);
        std::fill(out.begin(), out.begin() + static_cast<long>(view), 0);
        out[0] = 1;
        for (std::size_t i = 0; i < entry.size() && 2 + i < view; ++i) out[2 + i] = entry[i];
        return out;
    }
    if (const auto a = FindXuaEntry(buffer, resumeBehindMismatch)) {
        out[*a + XUA_MODE_OFFSET] = mode;
        return out;
    }
    // The new entry goes first; what follows moves back by its size and must not fall off
    // the end of the 80 bytes.
    const std::size_t kept = TRAMMEL_BUFFER_SIZE - 2 - TRAMMEL_ENTRY_SIZE - 1;  // 65 bytes
    // One more entry would wrap the count to 0, which reads as no entries.
    if (buffer[0] == 0xFF) return std::nullopt;
    for (std::size_t i = 2 + kept; i < buffer.size(); ++i)
        if (buffer[i] != 0) return std::nullopt;
    std::vector<uint8_t> inserted(TRAMMEL_BUFFER_SIZE, 0);
    inserted[0] = static_cast<uint8_t>(buffer[0] + 1);
    inserted[1] = 0;  // as in a buffer of the new entry alone
    std::copy(entry.begin(), entry.end(), inserted.begin() + 2);
    for (std::size_t i = 0; i < kept && 2 + i < buffer.size(); ++i)
        inserted[2 + TRAMMEL_ENTRY_SIZE + i] = buffer[2 + i];
    return inserted;
}

// An absent record ends the descent, so nothing below it is changed. No lock is taken here; the
// caller must keep the tree from changing.
void ChangeScannerType(PnPDeviceInfo* record, int32_t type) {
    if (record == nullptr || record->bPresent != 1) return;
    record->nScannerType = type;
    if (record->bHasCascadedDevices == 0 || record->pCascadedDevices == nullptr) return;
    for (std::size_t i = 0; i < CASCADE_SLOTS; ++i)
        ChangeScannerType(&record->pCascadedDevices[i], type);
}

int CHIDScanner::SwitchScannerHostMode(const CommandRequest* request, CommandResponse*) {
    const TransportProfile& profile = m_Transport.Profile();
    uint8_t version;
    bool managed;
    {
        // The values are copied so that the lock is not held during the exchanges below.
        std::lock_guard lock(m_crsCascadedDevices);
        version = m_DevInfo.byRSMVersion;
        managed = m_DevInfo.bRSMDataUnavailable == 0;
    }
    bool readExisting = true;
    if (profile.bHostModeWithoutManagementData && !managed) {
        // Its cable configuration is not read: a switch for good could lose its entries.
        if (request->nArgIntList[HOST_MODE_ARG_PERMANENT] != 0) return TL_ERR_CMD_FAILED;
        readExisting = false;
    }
    VX_LOG_INFO("SwitchScannerHostMode: Starting");
    {
        // The reported size is not used; the request shows that the scanner answers before
        // anything is written.
        RMDRequest sizes{};
        sizes.nCommand = RMD_GET_PCKTSIZE;
        sizes.wLength = 6;
        CommandResponse reply{};
        if (SendCommand(sizes, &reply) != 0) {
            VX_LOG_ERROR(
                "SwitchScannerHostMode: RMD_GET_PCKTSIZE failed. SwitchScannerHostMode returning "
                "TL_ERR_CMD_FAILED");
            return TL_ERR_CMD_FAILED;
        }
    }
    if (!profile.bHostModeWithoutManagementData && version < RSM_VERSION_2) {
        VX_LOG_ERROR(
            "SwitchScannerHostMode: RSM Version is not 2 or 3. SwitchScannerHostMode returning "
            "TL_ERR_CMD_FAILED");
        return TL_ERR_CMD_FAILED;
    }
    uint8_t mode = 0;
    if (WriteHostMode(ByExport(), Direct(), request, readExisting, profile.bLogCableEntries,
                      &mode) != 0)
        return TL_ERR_CMD_FAILED;
    // A switch to the mode the profile keeps raises no removal flag. With the hand-held profile,
    // which keeps 1, a switch to 8 sets it and a switch to 1 does not.
    if (profile.byHostModeKept != HOST_MODE_ANY_KEPT && mode != profile.byHostModeKept)
        m_bDeviceRemovalInProgress.store(true);
    return TL_SUCCESS;
}

int CHostModeSwitch::Switch(CTransport&, const std::shared_ptr<CHIDScanner>& scanner,
                            const CommandRequest* request, CommandResponse* response) {
    return scanner->SwitchScannerHostMode(request, response);
}

void CHostModeSwitch::DetectScannerType(CTransport& transport, PnPDeviceInfo* record) {
    // Without a detector the record keeps the type it has.
    if (m_detector != nullptr) m_detector(transport, record);
}
