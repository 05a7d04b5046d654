// The seams of the service: the places where parts that live outside the host, the hub
// and the XML code are bound. Each seam is an interface. main() binds the parts that
// exist, once, in a VellicorSeams that it hands to the module; the module hands it to
// the hub it makes, and the hub hands its XML side the formatting engine. Nothing is
// bound later or elsewhere, so every holder reads its seams without a lock.
//
// A seam left empty is skipped: each comment below says what the service does then.
// Nothing stands in for a missing part. Parts that come later implement these
// interfaces (adding what they need to them) rather than new hooks of their own; the
// client object also implements IXmlClient, which the documents take per call.
#pragma once

#include <cstdint>
#include <string_view>

#include "Fenwick.h"
#include "platform/oleauto.h"
#include "platform/types.h"

class CEventHandler;
class CVellicor;
struct CVideoHandler;
struct DecodeDataRecord;
struct EventQueueNode;

// The client objects: one CVellicor per client session.
class IClientSessions {
public:
    // A new client object for the class factory. Empty seam: the class answers
    // CLASS_E_CLASSNOTAVAILABLE.
    virtual HRESULT CreateVellicorObject(REFIID riid, void** object) = 0;
    // Closes the registration of a client that registers again; this removes it from the
    // client list. Called without the hub's locks (the close takes them). Empty seam: the
    // earlier node is removed directly.
    virtual void ForcedClose(CVellicor* client) = 0;

protected:
    ~IClientSessions() = default;
};

// The hidden message window that the plug-ins post to.
class IMessageWindow {
public:
    // Creates the window on the calling thread for the hub; null when it cannot. Empty
    // seam: the hub has no window, so device notices are not registered.
    virtual HWND Create(CEventHandler* hub) = 0;

protected:
    ~IMessageWindow() = default;
};

// The raisers of the event kinds (EventKind).
class IEventRaisers {
public:
    // Raises one event of a kind, on that kind's thread; owns the node's block from the
    // call on. Empty seam: every event is released without being raised.
    virtual void Raise(CEventHandler* hub, uint16_t kind, const EventQueueNode& node) = 0;

protected:
    ~IEventRaisers() = default;
};

// The video thread, which hands the frames of the video queue to the clients.
class IVideoThread {
public:
    // Starts the thread on the module's video handler. Empty seam: no video thread.
    virtual void Start(CVideoHandler& video) = 0;

protected:
    ~IVideoThread() = default;
};

// Keyboard emulation: the session window's procedure and its session notices, the
// emulator with its threads and event-log source, and the data-format settings.
class IKeyboardEmulation {
public:
    // The session window's procedure. Empty seam: DefWindowProc.
    virtual LRESULT SessionWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
    // Registers the session window for terminal-session notices; true on success. Empty
    // seam: nothing to register.
    virtual bool RegisterSessionNotification(HWND window) = 0;
    // An event-log line of keyboard emulation. Empty seam: not reported.
    virtual void ReportEmulatorEvent(const char* text) = 0;
    // Starts the emulator's launch thread, then its pipe thread. Empty seam: no emulator.
    virtual void StartEmulatorThreads() = 0;
    // Reads the data-format settings of "Config.xml". Empty seam: none are read.
    virtual void LoadDataFormatSettings() = 0;
    // The opcodes of keyboard emulation (6300 to 6302), before any session check; 6302
    // writes its reply into outXML. S_OK, or S_FALSE when refused (the status says why;
    // 118 while the emulator does not run). Empty seam: the emulator never runs.
    virtual HRESULT ExecCommand(LONG opcode, BSTR inXML, LONG* status, BSTR* outXML) = 0;
    // Inserts the data-format prefix and suffix into decode data (also into the packed
    // form for the host types 11 and 15); false when they could not be inserted. Empty
    // seam: the data stay as they are.
    virtual bool ApplyDataFormat(DecodeDataRecord* record, int32_t hostType) = 0;
    // True while keyboard emulation is enabled. Empty seam: never.
    virtual bool IsEmulationEnabled() = 0;
    // Hands decode data to the emulator's pipe thread (host type -1: not known).
    virtual void PostDecodeData(const uint8_t* data, uint32_t length, uint32_t codeType,
                                int32_t hostType) = 0;
    // Service STOP: tells the emulator the service launched to quit. Empty seam: no
    // emulator was launched, nothing to tell.
    virtual void QuitEmulator() = 0;

protected:
    ~IKeyboardEmulation() = default;
};

// Execute's outcome when the service did not get the script to run to its end in time
// (its deadline passed, an earlier run of the same script still goes on, or no worker
// was free): the data are untouched, as though there were no script.
inline constexpr LONG FORMAT_STATUS_NOT_RUN = -100;

// The binding of the formatting engine (Fenwick.so).
class IFormattingEngine {
public:
    // Loads and binds the engine at start-up. Empty seam: no engine.
    virtual void Load() = 0;
    // True when a program is registered for id; false while the engine is not bound.
    // Empty seam (or false): barcode data goes out unformatted.
    virtual bool IsRegistered(const GUID* id) = 0;
    // Registers script under id (an empty script removes id's program); true on
    // success. Empty seam (or false): a client's script is refused.
    virtual bool AssignScript(const GUID* id, std::u16string_view script) = 0;
    // Runs the program of id on length bytes at data, in a buffer of capacity bytes, for
    // owner (the user of the client's connection; what one owner may hold is bounded).
    virtual FormatResult Execute(const GUID* id, uint8_t* data, int32_t length, int32_t capacity,
                                 int32_t codeType, int32_t protocol, uint64_t owner) = 0;

protected:
    ~IFormattingEngine() = default;
};

// The parts bound at start-up; each is owned by main() and outlives the module.
struct VellicorSeams {
    IClientSessions* sessions = nullptr;
    IMessageWindow* messageWindow = nullptr;
    IEventRaisers* raisers = nullptr;
    IVideoThread* video = nullptr;
    IKeyboardEmulation* keyboard = nullptr;
    IFormattingEngine* formatting = nullptr;
};
