// The records that carry one WMI event from the event sink to the event provider's
// thread: a discovery record (a scanner arrived or left) and a firmware-update record
// (one step of an update). A record owns the strings its constructor took over; the
// receiving thread owns the record after the hand-over and deletes it exactly once.
#pragma once

#include <cstdint>

#include "platform/comutil.h"

class CEventRecord {
public:
    CEventRecord(const CEventRecord&) = delete;
    CEventRecord& operator=(const CEventRecord&) = delete;
    virtual ~CEventRecord();

    // New copies (every byte, embedded NULs too) the caller frees; null when the record
    // holds no string. Out of memory throws _com_error(E_OUTOFMEMORY).
    BSTR GetModelNumber() const;
    BSTR GetSerialNumber() const;
    BSTR GetEventData() const;

protected:
    // Takes the three strings over (null ones too). Out of memory throws before any is
    // taken: the caller still owns all three.
    CEventRecord(BSTR model, BSTR serial, BSTR eventData);

private:
    _bstr_t m_bstrModelNumber;
    _bstr_t m_bstrSerialNumber;
    _bstr_t m_bstrEventData;
};

class CDiscoveryEventRecord : public CEventRecord {
public:
    CDiscoveryEventRecord(BSTR model, BSTR serial, BSTR eventData, int32_t status)
        : CEventRecord(model, serial, eventData), m_nStatus(status) {}
    int32_t GetStatus() const { return m_nStatus; }

private:
    int32_t m_nStatus;  // 1 arrived, any other value left
};

// The event types of firmware-update records.
inline constexpr int32_t FWUP_EVENT_SESSION_STARTED = 1;
inline constexpr int32_t FWUP_EVENT_DOWNLOAD_STARTED = 2;
inline constexpr int32_t FWUP_EVENT_DOWNLOAD_PROGRESS = 3;
inline constexpr int32_t FWUP_EVENT_SESSION_ENDED = 11;
inline constexpr int32_t FWUP_EVENT_DOWNLOAD_ENDED = 12;
inline constexpr int32_t FWUP_EVENT_SESSION_INFO = 100;

class CFwUpdateEventRecord : public CEventRecord {
public:
    // Sessions: the size (a count; -1 none); progress and component not set.
    CFwUpdateEventRecord(BSTR model, BSTR serial, BSTR eventData, int32_t type, int32_t status,
                         int32_t size);
    // Downloads: the component, and the value as Progress for type 3, as Size for type
    // 12, dropped for any other type.
    CFwUpdateEventRecord(BSTR model, BSTR serial, BSTR eventData, int32_t type, int32_t status,
                         int32_t component, int32_t value);

    // -1 (any negative value) is "not set" for the last three.
    int32_t m_nType;
    int32_t m_nProgress = -1;
    int32_t m_nSoftwareComponent = -1;
    int32_t m_nSize = -1;
    int32_t m_nStatus;
};
