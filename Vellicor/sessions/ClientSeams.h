// The seams of the client side: the client objects and the video thread, as main()
// binds them (the raisers' seam is the hub's, in EventHandler.h).
#pragma once

#include "VellicorSeams.h"
#include "platform/kernel.h"

struct VideoFrameRecord;

// Bound of every call of a client's event sink (and of the liveness probe): a sink that
// does not return within it fails the fire, as a dead client's does.
inline constexpr DWORD kSinkCallTimeoutMs = 10000;

// Makes the CVellicor objects of the class factory; closes a registration forcefully.
class CClientSessions final : public IClientSessions {
public:
    // The descriptions of IVellicor and its events are known to the process before any
    // client asks for the class.
    CClientSessions();
    HRESULT CreateVellicorObject(REFIID riid, void** object) override;
    void ForcedClose(CVellicor* client) override;
};

// The video thread: takes the frames the MERAK transport posts to the video completion
// port and fires VideoEvent to every client that takes video from that scanner. It ends
// when the port is closed (at process end).
class CVideoThread final : public IVideoThread {
public:
    void Start(CVideoHandler& video) override;

    static DWORD VideoThreadProc(LPVOID handler);
    static void FireVideoEvent(CVideoHandler& handler, const VideoFrameRecord* record,
                               DWORD length);
};
