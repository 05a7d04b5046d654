// The state of each firmware update started through the WMI method "UpdateFirmware",
// per scanner key (MakeScannerKey): the latest status text and codes, the block counts,
// the software component reached, and whether the session has ended. An entry that has
// not ended is an update in progress. The instance provider shows an entry as the
// scanner's FirmwareUpdate* properties; -1 in a number (and the empty text) is "none".
//
// Only BeginUpdate and TryBeginUpdate make or reset entries; RecordEvent changes existing
// entries only. Every operation is one step under the map's
// lock; TryBeginUpdate, RemoveIfInProgress and RecordEvent do in one step what would
// otherwise take several. The lock is taken alone: nothing else is called while it is held.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct FwUpdateStatus {
    std::u16string m_strStatus;
    int32_t m_nStatusCode = -1;
    int32_t m_nStatusCodeEx = -1;
    int32_t m_nBlockCount = -1;
    int32_t m_nTotalBlocks = -1;
    bool m_bSessionEnded = false;
    int32_t m_nSoftwareComponent = -1;
};

// The values one firmware-update event carries, as its reader gave them.
struct FwUpdateEventValues {
    int32_t status = 0;
    int32_t component = 0;  // dl_start, dl_progress, dl_end
    int32_t count = 0;      // sess_start "maxcount", dl_progress "progress", dl_end "size"
};

class CFwUpdateStatusMap {
public:
    static CFwUpdateStatusMap* GetInstance();

    // Makes the entry, or resets an ended one; an update in progress stays as it is.
    void BeginUpdate(std::u16string key);
    // As BeginUpdate, but false (and no change) when an update is in progress.
    bool TryBeginUpdate(std::u16string key);
    bool IsUpdateInProgress(std::u16string key);
    void Remove(std::u16string key);
    // Removes the entry only while its update is in progress; true when it did.
    bool RemoveIfInProgress(std::u16string key);

    std::u16string GetStatus(std::u16string key);
    int32_t GetStatusCode(std::u16string key);
    int32_t GetStatusCodeEx(std::u16string key);
    int32_t GetBlockCount(std::u16string key);
    int32_t GetTotalBlocks(std::u16string key);
    int32_t GetSoftwareComponent(std::u16string key);

    // Brings the entry of key up to date with one event of the service's types 11 (session
    // start) to 16 (session information), and returns the status code the event's WMI
    // record sends: the status translated by MapStatusToReturnValue, or 111 where a 500
    // stands for unknown firmware. Session start sets the text ("Session Started" or
    // "Failed"), the code and, on success, the total blocks; download start, progress and
    // end set "Download Started" / "Download in Progress" / "Download Ended", "Warning:
    // Firmware Resident" (600), "Warning: Firmware Unknown" (500) or "Download Failed";
    // progress also follows the highest software component with the extended code and,
    // on success, the block count; session end ("Session Ended" / "Session Failed") keeps
    // the status as it came and ends the session; session information ("Failed", or
    // "Warning: Firmware Unknown" for a 500 after a code of 0) ends it too. A key without
    // an entry changes nothing. -1 for another type.
    int32_t RecordEvent(const std::u16string& key, int32_t eventType,
                        const FwUpdateEventValues& values);

    CFwUpdateStatusMap(const CFwUpdateStatusMap&) = delete;
    CFwUpdateStatusMap& operator=(const CFwUpdateStatusMap&) = delete;

private:
    CFwUpdateStatusMap() = default;
    FwUpdateStatus* Find(const std::u16string& key);  // under the lock

    std::map<std::u16string, FwUpdateStatus> m_mapEntries;
    std::mutex m_crsLock;
};

// The status codes that firmware-update records and entries carry besides translated
// statuses.
inline constexpr int32_t FWUP_CODE_FIRMWARE_UNKNOWN = 111;
