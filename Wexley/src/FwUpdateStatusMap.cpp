/*
 * Tracks firmware updates by scanner key in one map shared by the whole process, with a mutex
 * around each operation. An update begins with BeginUpdate or TryBeginUpdate, which make a fresh
 * entry; RecordEvent then moves that entry along as events arrive, until a session end or session
 * information marks it ended. An ended entry stays readable through the getters until it is
 * removed or a new update resets it.
 */
#include "FwUpdateStatusMap.h"

#include "VellicorProxy.h"
#include "notification.h"

CFwUpdateStatusMap* CFwUpdateStatusMap::GetInstance() {
    static CFwUpdateStatusMap map;
    return &map;
}

// The pointer leads into the map itself, so it may be used only while the caller holds m_crsLock:
// once the lock is free, a removal can destroy the entry.
FwUpdateStatus* CFwUpdateStatusMap::Find(const std::u16string& key) {
    auto it = m_mapEntries.find(key);
    return it == m_mapEntries.end() ? nullptr : &it->second;
}

void CFwUpdateStatusMap::BeginUpdate(std::u16string key) {
    TryBeginUpdate(std::move(key));
}

bool CFwUpdateStatusMap::TryBeginUpdate(std::u16string key) {
    std::lock_guard lock(m_crsLock);
    FwUpdateStatus* e = Find(key);
    // The check and the insert share one lock, so of two callers starting the same scanner at once
    // just one gets true.
    if (e && !e->m_bSessionEnded) return false;
    if (e)
        *e = FwUpdateStatus{};
    else
        m_mapEntries.emplace(std::move(key), FwUpdateStatus{});
    return true;
}

bool CFwUpdateStatusMap::IsUpdateInProgress(std::u16string key) {
    std::lock_guard lock(m_crsLock);
    FwUpdateStatus* e = Find(key);
    return e && !e->m_bSessionEnded;
}

void CFwUpdateStatusMap::Remove(std::u16string key) {
    std::lock_guard lock(m_crsLock);
    m_mapEntries.erase(key);
}

bool CFwUpdateStatusMap::RemoveIfInProgress(std::u16string key) {
    std::lock_guard lock(m_crsLock);
    auto it = m_mapEntries.find(key);
    if (it == m_mapEntries.end() || it->second.m_bSessionEnded) return false;
    m_mapEntries.erase(it);
    return true;
}

std::u16string CFwUpdateStatusMap::GetStatus(std::u16string key) {
    std::lock_guard lock(m_crsLock);
    const FwUpdateStatus* e = Find(key);
    return e ? e->m_strStatus : std::u16string();
}

// A key without an entry and a value not yet set both read as -1. Each getter locks for itself, so
// two calls in a row may see the entry before and after an event.
#define FWUP_NUMBER_FIELD(Name, field)                          \
    int32_t CFwUpdateStatusMap::Get##Name(std::u16string key) { \
        std::lock_guard lock(m_crsLock);                        \
        const FwUpdateStatus* e = Find(key);                    \
        return e ? e->field : -1;                               \
    }
FWUP_NUMBER_FIELD(StatusCode, m_nStatusCode)
FWUP_NUMBER_FIELD(StatusCodeEx, m_nStatusCodeEx)
FWUP_NUMBER_FIELD(BlockCount, m_nBlockCount)
FWUP_NUMBER_FIELD(TotalBlocks, m_nTotalBlocks)
FWUP_NUMBER_FIELD(SoftwareComponent, m_nSoftwareComponent)
#undef FWUP_NUMBER_FIELD

namespace {

// The text of a download step's status.
const char16_t* DownloadText(int32_t status, const char16_t* success) {
    switch (status) {
        case 0:
            return success;
        case STATUS_FW_SWCOMP_RESIDENT:
            return u"Warning: Firmware Resident";
        case ERROR_FW_INVALID_DATFILE:
            return u"Warning: Firmware Unknown";
        default:
            return u"Download Failed";
    }
}

}  // namespace

int32_t CFwUpdateStatusMap::RecordEvent(const std::u16string& key, int32_t eventType,
                                        const FwUpdateEventValues& v) {
    std::lock_guard lock(m_crsLock);
    FwUpdateStatus* e = Find(key);  // null: the event changes nothing here
    FwUpdateStatus none;            // what a scanner without an entry reads as
    // Without an entry the cases write to the local one, which is dropped on return, while the
    // code is still worked out and returned.
    FwUpdateStatus& s = e ? *e : none;
    int32_t code = MapStatusToReturnValue(v.status);
    switch (eventType) {
        case 11:  // session start
            s.m_nStatusCode = code;
            s.m_strStatus = v.status == 0 ? u"Session Started" : u"Failed";
            if (v.status == 0) s.m_nTotalBlocks = v.count;
            break;
        case 12:  // download start
            s.m_nStatusCode = code;
            s.m_strStatus = DownloadText(v.status, u"Download Started");
            break;
        case 13:  // download progress
            // Here component and extended code only move forward: with component 2 stored, an
            // event for 3 replaces both and one for 1 leaves both. The initial -1 lets the first
            // event in.
            if (s.m_nSoftwareComponent == -1 || s.m_nSoftwareComponent < v.component) {
                s.m_nSoftwareComponent = v.component;
                s.m_nStatusCodeEx = code;
            }
            s.m_strStatus = DownloadText(v.status, u"Download in Progress");
            // A resident or unknown-firmware status takes over even from a lower component, but
            // not over an extended code of 0; in that case a 500 also keeps its translated code
            // instead of 111.
            if (v.status == 0) {
                s.m_nBlockCount = v.count;
            } else if (v.status == STATUS_FW_SWCOMP_RESIDENT && s.m_nStatusCodeEx != 0) {
                s.m_nStatusCodeEx = code;
                s.m_nSoftwareComponent = v.component;
            } else if (v.status == ERROR_FW_INVALID_DATFILE && s.m_nStatusCodeEx != 0) {
                code = FWUP_CODE_FIRMWARE_UNKNOWN;
                s.m_nStatusCodeEx = code;
                s.m_nSoftwareComponent = v.component;
            }
            s.m_nStatusCode = code;
            break;
        case 14:  // download end
            s.m_strStatus = DownloadText(v.status, u"Download Ended");
            if (v.status == ERROR_FW_INVALID_DATFILE) code = FWUP_CODE_FIRMWARE_UNKNOWN;
            s.m_nStatusCode = code;
            break;
        case 15:  // session end: the map keeps the status as it came
            // The method still returns the translated code, so the entry and the returned value
            // can differ.
            s.m_nStatusCode = v.status;
            s.m_strStatus = v.status == 0 ? u"Session Ended" : u"Session Failed";
            s.m_bSessionEnded = true;
            break;
        case 16:  // session information
            s.m_strStatus = u"Failed";
            // The stored code must be tested before the assignment below overwrites it. A 500
            // after a stored 0 gives 111; after another stored code it gives "Failed" and the
            // translated code.
            if (v.status == ERROR_FW_INVALID_DATFILE && e && e->m_nStatusCode == 0) {
                s.m_strStatus = u"Warning: Firmware Unknown";
                code = FWUP_CODE_FIRMWARE_UNKNOWN;
                if (s.m_nStatusCodeEx != 0) s.m_nStatusCodeEx = code;
            }
            s.m_nStatusCode = code;
            s.m_bSessionEnded = true;
            break;
        default:
            return -1;
    }
    return code;
}
