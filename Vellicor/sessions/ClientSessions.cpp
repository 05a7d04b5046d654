// The client objects' seam: the class factory makes CVellicor objects through it, and
// the hub closes a registration forcefully through it.
#include "ClientSeams.h"
#include "Vellicor.h"
#include "platform/comchannel.h"

CClientSessions::CClientSessions() {
    RegisterVellicorInterfaces();
    // The service's calls into clients are the calls of their event sinks.
    plat::com::set_call_timeout(kSinkCallTimeoutMs);
}

HRESULT CClientSessions::CreateVellicorObject(REFIID riid, void** object) {
    return CVellicor::CreateInstance(riid, object);
}

void CClientSessions::ForcedClose(CVellicor* client) {
    if (client == nullptr) return;
    LONG status = 0;
    client->Close(&status);
}
