#include "EventRecords.h"

namespace {

BSTR CopyOf(const _bstr_t& holder) {
    return holder.copy();
}

}  // namespace

CEventRecord::CEventRecord(BSTR model, BSTR serial, BSTR eventData) {
    // The three holder blocks are made before any string is taken, so that a record that
    // cannot be made has taken none.
    BSTR* const slots[] = {m_bstrModelNumber.GetAddress(), m_bstrSerialNumber.GetAddress(),
                           m_bstrEventData.GetAddress()};
    *slots[0] = model;
    *slots[1] = serial;
    *slots[2] = eventData;
}

CEventRecord::~CEventRecord() {
    // Freed in the order model number, serial number, event data.
    m_bstrModelNumber = _bstr_t();
    m_bstrSerialNumber = _bstr_t();
    m_bstrEventData = _bstr_t();
}

BSTR CEventRecord::GetModelNumber() const {
    return CopyOf(m_bstrModelNumber);
}
BSTR CEventRecord::GetSerialNumber() const {
    return CopyOf(m_bstrSerialNumber);
}
BSTR CEventRecord::GetEventData() const {
    return CopyOf(m_bstrEventData);
}

CFwUpdateEventRecord::CFwUpdateEventRecord(BSTR model, BSTR serial, BSTR eventData, int32_t type,
                                           int32_t status, int32_t size)
    : CEventRecord(model, serial, eventData), m_nType(type), m_nSize(size), m_nStatus(status) {}

CFwUpdateEventRecord::CFwUpdateEventRecord(BSTR model, BSTR serial, BSTR eventData, int32_t type,
                                           int32_t status, int32_t component, int32_t value)
    : CEventRecord(model, serial, eventData),
      m_nType(type),
      m_nSoftwareComponent(component),
      m_nStatus(status) {
    if (type == FWUP_EVENT_DOWNLOAD_PROGRESS)
        m_nProgress = value;
    else if (type == FWUP_EVENT_DOWNLOAD_ENDED)
        m_nSize = value;
}
