// The topology-change threads of a cradle: they follow the cascade changes the cradle
// reports and keep the plug-in's copy of its tree (m_DevInfo and the slot arrays below
// it) up to date, announcing each change to the service as topology messages.
//
// Two variants, by management version: the RSM 2 thread takes the topology event
// packets (the changed scanner's whole context address), the RSM 3.0 thread the
// "WUFEVTTC" labels (a slot directly below the cradle). An RSM 2 cradle in event mode
// runs the first, every RSM 3.0 cradle the second, one in event mode both; each has its
// own thread handle, list, changed event and exit event.
//
// A scanner that joins: the thread takes the command lock and the cradle's tunnel (in
// the plug-in's lock order; while the tunnel is busy it waits without the lock), opens a
// tunnel to the new scanner, reads it and whatever is behind it, and announces it (a
// different scanner found in the slot is announced gone first); the tunnel is broken
// down before it is freed. A record whose tunnel stays busy goes to the back of the list
// and is tried again after a pause. A scanner that leaves: it and everything behind it
// are announced gone, children first; a tunnelled firmware download to one of them is
// stopped and the detach carries the interrupted-update flag.
//
// Records keep context addresses, not pointers: the scanner records are looked up when a
// record is handled, under m_crsCascadedDevices, which is never held across an exchange.
// The threads are stopped by their exit events, which every wait and pause also sees,
// and joined; never killed. A thread is made held and begins at Release: an arrival makes
// it before the attach (after which the plug-in may be unloaded at once, and the unload
// holds the loader's lock a new thread needs) and releases it after. None is made once
// the unload has begun.
#pragma once

#include "TransportSeams.h"

class CTopologyThreads final : public ITopologyThreads {
public:
    void Start(CTransport& transport, const std::shared_ptr<CHIDScanner>& scanner) override;
    void Release(CHIDScanner& scanner) override;
    void Stop(CHIDScanner& scanner) override;
};
