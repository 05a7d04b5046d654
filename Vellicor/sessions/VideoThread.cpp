// The video thread takes each frame from the completion port, finds the scanner it
// belongs to and puts a VideoEvent into the ring of each client that takes video from that
// scanner (its event thread fires it). It takes the device-list and client-list locks only
// to choose the clients (each taken with a reference) and fills the rings with no lock
// held. Each frame record, with the frame
// behind it, is the service's once posted: the thread frees it after the fires.
#include <cstring>
#include <vector>

#include "ClientSeams.h"
#include "Device.h"
#include "EventHandler.h"
#include "Logging.h"
#include "Vellicor.h"
#include "VellicorModule.h"
#include "host_types.h"
#include "image_records.h"
#include "platform/comchannel.h"

// ---- Video ------------------------------------------------------------------------------------

void CVideoThread::Start(CVideoHandler& video) {
    video.m_hVideoThread = CreateThread(nullptr, 0, &CVideoThread::VideoThreadProc, &video, 0,
                                        &video.m_dwVideoThreadId);
}

DWORD CVideoThread::VideoThreadProc(LPVOID param) {
    auto& handler = *static_cast<CVideoHandler*>(param);
    for (;;) {
        const HANDLE port = handler.m_hCompletionPort;
        if (port == nullptr) break;
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        if (!GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE)) break;
        VX_LOG_INFO("Fire video event called, dequeued image frame bytes: {}", bytes);
        FireVideoEvent(handler, reinterpret_cast<const VideoFrameRecord*>(overlapped), bytes);
        if (overlapped != nullptr) GlobalFree(overlapped);
    }
    return 0;
}

void CVideoThread::FireVideoEvent(CVideoHandler& handler, const VideoFrameRecord* record,
                                  DWORD length) {
    CEventHandler* hub = g_pEventHandler;
    if (hub == nullptr || record == nullptr ||
        GlobalSize(const_cast<VideoFrameRecord*>(record)) < sizeof(VideoFrameRecord))
        return;
    CClientRefs refs;
    std::vector<uint8_t> frame;
    {
        std::lock_guard devices(hub->m_crsDeviceList);
        Device* device = nullptr;
        for (Device* d : hub->m_lstDevices) {
            if (d->m_hDevice == record->hDevice) {
                device = d;
                break;
            }
        }
        if (device == nullptr || device->m_nScannerType != SCANNER_TYPES_MERAK) return;
        const DeviceIdentity& id = record->Frame.Identity;
        Device* target = nullptr;
        switch (id.byDevType) {
            case DEVTYPE_DIRECT:
            case DEVTYPE_CRADLE:
            case DEVTYPE_RS232:
                target = device;
                break;
            case DEVTYPE_CORDLESS:
                if (device->m_byDevType != DEVTYPE_CRADLE) return;
                for (int32_t i = 0; i < device->m_nCascadedCount && target == nullptr; ++i) {
                    Device* child = device->GetCascadedDevice(i);
                    if (child != nullptr &&
                        strncmp(child->m_szSerialNumber, id.SerialNumber, SERIAL_NUMBER_SIZE) ==
                            0 &&
                        strncmp(child->m_szModelNumber, id.ModelNumber, MODEL_NUMBER_SIZE) == 0)
                        target = child;
                }
                break;
            default:
                return;
        }
        if (target == nullptr) return;
        std::lock_guard clients(hub->m_crsClientList);
        std::vector<CVellicor*> chosen;
        for (ClientNode* node = hub->m_ClientList.GetHead(); node != nullptr; node = node->pNext) {
            CVellicor* client = node->pClient;
            if ((node->nEventMask & EVENTMASK_VIDEO) != 0 && client != nullptr &&
                client->GetVideoDevice() == target->m_hDevice && !client->IsClosed())
                chosen.push_back(client);
        }
        refs.Take(chosen.data(), static_cast<int32_t>(chosen.size()));
        if (refs.empty()) return;
        if (length > 0) {
            const uint8_t* data = PostedRecordData(record, record->Frame.pData, length);
            if (data == nullptr) {
                VX_LOG_ERROR(
                    "The data of the video frame ({} bytes) lie outside its record; it is "
                    "dropped",
                    length);
                return;
            }
            frame.assign(data, data + length);
        }
    }
    for (CVellicor* client : refs.Clients()) {
        SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(frame.size()));
        if (array == nullptr) continue;
        void* bytes = nullptr;
        if (!frame.empty() && SUCCEEDED(SafeArrayAccessData(array, &bytes))) {
            std::memcpy(bytes, frame.data(), frame.size());
            SafeArrayUnaccessData(array);
        }
        VARIANT data;
        VariantInit(&data);
        data.vt = VT_ARRAY | VT_UI1;
        data.parray = array;
        // Into the client's ring, fired by its own event thread: a client whose sink hangs
        // holds up no other's frames. The sink may replace the text it gets: each has a
        // copy of the blank.
        auto* event = new CClientEventData();
        event->pClient = client;
        event->bstrXml = SysAllocString(handler.m_bstrScannerData);
        event->wEventType = 1;
        event->sKind = POS_EVT_VDO;
        event->nSize = static_cast<int32_t>(frame.size());
        event->vData = data;  // the event owns the array now
        client->PushEvent(event);
    }
}
