// The hub's client registry: registration and removal of client sessions, the filters
// that choose the clients of an event, event subscriptions, the release of a client
// found dead and the re-targeting of video sources.
#include <charconv>
#include <string>

#include "Device.h"
#include "EventHandler.h"
#include "Logging.h"
#include "Vellicor.h"
#include "opcodes.h"
#include "platform/kernel.h"
#include "status_codes.h"

namespace {

// "<pointer> " per client in lower-case hex, or "none".
std::string ClientText(CVellicor* const* clients, int32_t count) {
    if (count == 0) return "none";
    std::string text;
    text.reserve(static_cast<std::size_t>(count) * 17);
    for (int32_t i = 0; i < count; ++i) {
        char item[24];
        char* end =
            std::to_chars(item, item + sizeof item,
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(clients[i])),
                          16)
                .ptr;
        *end++ = ' ';
        text.append(item, end);
    }
    return text;
}

}  // namespace

bool CEventHandler::AddToList(int32_t, const int16_t*, int16_t, CVellicor* client) {
    if (client == nullptr) {
        VX_LOG_ERROR("{} Client Failed to add the list ", fmt::ptr(client));
        return false;
    }
    // A registration of the same object that is still listed is closed first. The close
    // takes the device list, which comes before the client list: it runs before the
    // client list is taken.
    bool listed = false;
    {
        std::lock_guard clients(m_crsClientList);
        listed = m_ClientList.Find(client) != nullptr;
    }
    if (listed && m_seams.sessions != nullptr) m_seams.sessions->ForcedClose(client);

    std::lock_guard clients(m_crsClientList);
    if (!m_ClientList.Add(client)) {
        VX_LOG_ERROR("{} Client Failed to add the list ", fmt::ptr(client));
        return false;
    }
    VX_LOG_INFO("{} Client Added to the list ", fmt::ptr(client));
    if (m_ClientList.GetCount() > 0) {
        VX_LOG_INFO("Client Count = {}. Starting Threads if not started.", m_ClientList.GetCount());
        StartThreads();
    }
    return true;
}

void CEventHandler::RemoveFromList(CVellicor* client) {
    VX_LOG_DEBUG("Waiting to remove clients");
    int32_t left = 0;
    {
        std::lock_guard clients(m_crsClientList);
        VX_LOG_DEBUG("Deleting clients");
        m_ClientList.Remove(client);
        VX_LOG_INFO("{} Client Removed from the list", fmt::ptr(client));
        left = m_ClientList.GetCount();
        if (left == 0) {
            VX_LOG_INFO("Client Count = {}. ", left);
            if (client != nullptr) VX_LOG_INFO("Client Count = {}. So Stop receiving video", left);
        }
    }
    if (left == 0 && client != nullptr) client->SendCommandToAllDevices(DEVICE_RELEASE_TRIGGER);
}

ClientNode* CEventHandler::FindClient(CVellicor* client) {
    std::lock_guard clients(m_crsClientList);
    return m_ClientList.Find(client);
}

int32_t CEventHandler::FilterClientsByType(int16_t mask, CVellicor** clients) {
    return FilterClientsByTypeEx(mask, nullptr, clients);
}

int32_t CEventHandler::FilterClientsByTypeEx(int16_t mask, const Device* device,
                                             CVellicor** clients) {
    std::lock_guard devices(m_crsDeviceList);
    std::lock_guard registered(m_crsClientList);
    CVellicor** out = clients != nullptr ? clients : m_apFilteredClients;
    std::fill(out, out + MAX_CLIENTS_FILTERED, nullptr);
    int32_t count = 0;
    for (ClientNode* node = m_ClientList.GetHead(); node != nullptr && mask > 0;
         node = node->pNext) {
        CVellicor* client = node->pClient;
        if ((node->nEventMask & mask) != mask || client == nullptr || client->IsClosed()) continue;
        if (device != nullptr && !client->AdmitsScannerType(device->m_nScannerType)) continue;
        if (count == static_cast<int32_t>(MAX_CLIENTS_FILTERED)) {
            VX_LOG_WARN("More than {} clients want the event; the newest {} get it",
                        MAX_CLIENTS_FILTERED, MAX_CLIENTS_FILTERED);
            break;
        }
        out[count++] = client;
    }
    if (device != nullptr)
        VX_LOG_INFO("FilterClientsByTypeEx Type = {}, Total = {}, Clients = {} ", mask, count,
                    ClientText(out, count));
    else
        VX_LOG_INFO("FilterClientsByType Type = {}, Total = {}, Clients = {} ", mask, count,
                    ClientText(out, count));
    return count;
}

void CEventHandler::IsLiveClient(int32_t result, CVellicor* client) {
    if (result == 0 || client == nullptr) return;
    {
        std::lock_guard clients(m_crsClientList);
        ClientNode* node = m_ClientList.Find(client);
        if (node == nullptr) return;
        node->nEventMask = 0;
    }
    std::lock_guard devices(m_crsDeviceList);
    for (Device* root : m_lstDevices) {
        if ((root->m_bIsLocked == 0 && root->m_bIsFWUpdateLocked == 0) ||
            root->m_pLockOwner != client)
            continue;
        root->SetLocked(0);
        root->SetFWUpdateLocked(0);
        root->SetLockOwner(nullptr);
        root->m_bIsFWUpdateInProgress = 0;
        VX_LOG_INFO("{} Client is not valid. Released locks. ", fmt::ptr(client));
    }
}

bool CEventHandler::UpdateEventSubscription(CVellicor* client, int32_t opcode, const int32_t* masks,
                                            LONG* status) {
    std::lock_guard clients(m_crsClientList);
    ClientNode* node = m_ClientList.Find(client);
    if (node == nullptr) {
        if (status != nullptr) *status = ERROR_NULL_POINTER;
        return false;
    }
    int32_t mask = node->nEventMask;
    for (int i = 0; i < 6; ++i) {
        const int32_t bits = masks[i];
        if (bits == 0) continue;
        if (opcode == REGISTER_FOR_EVENTS) {
            if ((mask & bits) != bits) mask |= bits;
        } else if ((mask & bits) == bits) {
            mask &= ~bits;
        }
    }
    node->nEventMask = mask;
    return true;
}

void CEventHandler::RetargetVideoClients(const Device* device, uint64_t hDevice) {
    const auto retarget = [&](int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            CVellicor* client = m_apFilteredClients[i];
            if (client == nullptr) continue;
            // No pause here: the caller holds the device list, which the window takes.
            if (!client->IsClosed() && !client->IsVideoDevicePinned())
                client->SetVideoDevice(hDevice);
            client->SetVideoDevicePinned(false);
        }
    };
    retarget(FilterClientsByTypeEx(EVENTMASK_IMAGE, device, nullptr));
    retarget(FilterClientsByTypeEx(EVENTMASK_VIDEO, device, nullptr));
}
