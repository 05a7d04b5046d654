// One SSI scanner of the Bluetooth transport: its connection (a stream socket), the
// reader thread that receives the scanner's byte stream, cuts it into SSI packets and
// acts on each, the writer every packet to the scanner goes through, and the exchanges
// that wait for the scanner's answers.
//
// The scanner base of the framework (CScanner) gives the scanner record, the device
// handle (the socket), the packet sizes, the reader's thread and events and four rings;
// the reader itself is Halyard's: it receives from the socket and cuts SSI packets out
// of the stream, so the base's ProcessData slot receives one whole SSI packet here.
//
// Threads. The reader thread receives, appends to m_cbSsiBuff and runs one extraction
// pass (ExtractPacketsAndProcess) with m_hcrWriteBufferAccess held; every handler runs
// inside it and its replies re-enter the lock on the same thread. Command threads write
// under m_hDevAccessMutex and then m_hcrWriteBufferAccess, and wait for the answer on an
// event that the reader sets after storing what they read. The attach thread marks the
// scanner announced (SetDeviceReady) and so releases the decodes held back until then.
// Lock order: see HalyardGlobals.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "DecodeGate.h"
#include "HIDScanner.h"
#include "RMDProtocol.h"
#include "Scanner.h"
#include "circular_buffer.h"
#include "command_blocks.h"
#include "crypto/CryptoHelper.h"
#include "decode_data.h"
#include "opcodes.h"
#include "platform/kernel.h"
#include "platform/winsock.h"
#include "pnp_device_info.h"
#include "transport_results.h"
#include "window_messages.h"

class MerakImageHandler;

// Management event tags.
inline constexpr uint16_t RMD_EVENT_TAG_DECODE_DATA = 1;
inline constexpr uint16_t RMD_EVENT_TAG_TOPOLOGY_CHANGE = 2;
inline constexpr uint16_t RMD_EVENT_TAG_HEART_BEAT = 3;
inline constexpr uint16_t RMD_EVENT_TAG_STATISTICS = 4;
inline constexpr uint16_t RMD_EVENT_TAG_META_DATA = 5;
inline constexpr uint16_t RMD_EVENT_TAG_TIME_STAMP = 6;

inline constexpr DWORD DIO_RESPONSE_TIMEOUT = 10000;      // ms, a management reply
inline constexpr DWORD SSI_ACK_TIMEOUT = 10000;           // ms, an SSI acknowledgement
inline constexpr DWORD DEV_ACCESS_MUTEX_TIMEOUT = 10000;  // ms
inline constexpr DWORD BULK_PAUSE_TIMEOUT = 10000;        // ms, the scanner's bulk credit
// The one model whose decode data come without the item layout.
inline constexpr char KT5900_MODEL[] = "KT5900XXXXXXXXXXXX";

class CSSIScanner : public CScanner {
public:
    // The management layer as Halyard runs it: a response takes a reply's opcode and
    // status only from an exchange that succeeded, and a tunnel set-up, like the
    // breakdown, asks the packet sizes of the new end of the tunnel.
    static constexpr RMDProtocolRules kRmdRules{.bReplyFieldsOnlyOnSuccess = true,
                                                .bRefreshAfterTunnelSetup = true};
    using CryptoFactory = std::unique_ptr<crypto::CryptoHelper> (*)(uint8_t keyType);
    static constexpr uint32_t kRespPacketSize = 257;
    static constexpr std::size_t kMaxPendingDecodes = DecodeGate::kMaxHeld;

    // deviceName may be null; deviceHandle is the connected socket (0 for none).
    CSSIScanner(const char* deviceName, uint64_t deviceHandle);
    ~CSSIScanner() override;
    CSSIScanner(const CSSIScanner&) = delete;
    CSSIScanner& operator=(const CSSIScanner&) = delete;

    // Starts the reader, sends the start-up parameter packet, binds the management
    // protocol and agrees the packet sizes: 0, -6 when a reader was started already, -1
    // without a connection or when the packet sizes could not be agreed. (The flag of
    // the base's slot means nothing here.)
    int Open(bool afterAttach = false) override;
    // Unbinds the management protocol and stops the reader thread (it ends at once on
    // its exit event and is joined): 0 when it ended, -1 when there was none, 258 when it
    // did not end within the bound (it is then left running, never killed).
    int Close() override;
    // One management operation under the device mutex.
    int SendCommand(RMDRequest request, CommandResponse* response) override;
    // Queries and adopts the packet sizes; false when the scanner did not answer them.
    virtual bool RefreshPacketSize();
    int EnableScanning(bool enable) override;
    int SendControlReport() override;
    // One complete SSI packet (its length byte first, totalLength = L + 2 bytes).
    void ProcessData(const uint8_t* packet, uint32_t totalLength) override;
    // One pass over m_cbSsiBuff: hands every packet in it to ProcessData.
    virtual void ExtractPacketsAndProcess();
    // Ends a wait for a management reply or an acknowledgement.
    virtual bool SignalReadExit();
    // The base's form: the same.
    void SignalReadExit(uint32_t error) override;
    bool FlushDIO() override;
    bool ProcessInterfaceCmd(const uint8_t* packet, uint16_t length, uint8_t* response,
                             uint16_t* responseLength) override;

    // The resynchronisation scan: hands every checksum-valid packet of data to ProcessData
    // and returns the position of the last byte of the last one, or -1.
    int ExtractPacketsAndProcessUsingChecksum(const unsigned char* data, unsigned int length);

    // The writer and the host's packet builders.
    bool WriteReport(const uint8_t* bytes, int32_t count);
    bool SendSSIPacket(uint8_t opcode, const uint8_t* data, int32_t length, int32_t flag);
    bool SendCryptoResponse(uint8_t result);
    bool SendTransferDone();

    // The wait for m_hDevAccessMutex (10 s), which the end of the scanner's connection
    // ends: WAIT_OBJECT_0 with the mutex held, WAIT_OBJECT_0 + 1 when the reader has ended
    // while another holds it, else the wait's own result.
    DWORD WaitForDeviceMutex();
    // Sends a prepared SSI packet (257-byte buffer, its length byte first) and waits for
    // the scanner's ACK: 0, -10 (NAK or no answer), -4 (no access or write failed), -15.
    int ProcessMERAKCmd(const uint8_t* packet);
    // One management exchange wrapped in SSI_RMD_DATA.
    bool ProcessDIOCmd(const uint8_t* packet, uint16_t length, uint8_t* response,
                       uint16_t* responseLength);
    // Walks the item layout of the rec->nDataLength bytes in m_cbDecodeDataBuff into rec:
    // its barcode data, at most the record's data area; true when barcode data did not
    // fit and was left out.
    bool ExtractDecodeData(DecodeDataRecord* rec);
    // A complete management event of length bytes.
    void ProcessRSMEvent(uint8_t* event, uint32_t length);

    // Who read a decode (DecodeGate.h).
    using DecodeSender = DecodeGate::Sender;
    // Hands a complete decode to the gate (DecodeDelivery.cpp): false when it was not
    // taken (freed).
    bool DeliverDecode(DecodeDataRecord* rec, const DecodeSender& from);
    // The gate's Ready and HasHeld.
    void SetDeviceReady() { m_Gate.Ready(); }
    bool HasPendingDecodes() { return m_Gate.HasHeld(); }

    // Makes the scanner send management events (its context address and topology
    // changes), in supervisor mode: 0, or -4 when it cannot take events.
    int SetupScannerForEvents();

    // Takes the scanner's next bulk-pause packet (waiting up to timeoutMs) and recomputes
    // m_canSendToHost from it: false when none came, or it was too short to hold the two
    // counts, or stop (when given) was signalled first, with the credit unchanged.
    bool WaitForBulkPauseResponse(DWORD timeoutMs = BULK_PAUSE_TIMEOUT, HANDLE stop = nullptr);

    // Starts Halyard's reader thread on the socket (held in the base's reader members).
    int StartSocketReaderThread();
    static DWORD SocketReaderEntry(LPVOID scanner);

    SOCKET Socket() const { return reinterpret_cast<SOCKET>(m_hDevHandle.load()); }
    // The reader has ended (the connection is gone).
    bool ReaderEnded() const { return WaitForSingleObject(m_hReaderEnded, 0) == WAIT_OBJECT_0; }

    // ---- Members the rest of the plug-in uses ----------------------------------------
    // The base holds m_DevInfo, m_hDevHandle (the connected socket: the scanner's device
    // handle), the connection's name (m_szDevicePath), the packet sizes and the reader's
    // thread and events.
    HWND m_hPlugInWnd = nullptr;  // receives WM_BT_DEVICE_DETACHED when the reader ends
    CRMDProtocol m_RMDProtocol{kRmdRules};

    HANDLE m_hDIORespEvent = nullptr;     // a management reply is in m_cbDIORespBuff
    HANDLE m_hDIOAckNackEvent = nullptr;  // m_LastAckNak holds a new ACK or NAK
    HANDLE m_hDIOReadExit = nullptr;      // ends a wait for a reply or an ACK
    // Manual reset, never reset: the reader has ended (set before it reports its end), so
    // every exchange from then on fails at once.
    HANDLE m_hReaderEnded = nullptr;
    HANDLE m_hSncCmdRespEvent = nullptr;
    HANDLE m_hSSIRespEvnt = nullptr;
    HANDLE m_hNoSignalEvent = nullptr;
    HANDLE m_hDevRemoved = nullptr;
    HANDLE m_hInitRespEvent = nullptr;            // m_ScannerInitResp holds a new reply
    HANDLE m_hBulkPauseRespEvent = nullptr;       // m_BulkPauseResp holds a new credit
    HANDLE m_hDevAccessMutex = nullptr;           // one exchange with the scanner at a time
    HANDLE m_hTopologyChangedEvent = nullptr;     // manual reset
    HANDLE m_hTopologyThreadExitEvent = nullptr;  // manual reset
    // The scanner's link (manual reset): signalled while free; a command that tunnels
    // through the scanner, or one to a serial cascade root, and a tunnelled firmware
    // update hold it, and only the holder sets it again.
    HANDLE m_bIsTunneledForCommand = nullptr;
    // The device synchronous commands were last addressed to; under m_crsCascadedDevices.
    DeviceIdentity m_CurrentTarget{};
    // Set after a switch to another host mode: the scanner is leaving, and no command
    // reaches it any more.
    std::atomic<bool> m_bRemovalInProgress{false};
    // The attach thread (PostMessageAfterDeviceInstall); joined by the removal.
    plat::StoppableThread m_AttachThread;
    // The topology-change thread (TopologyThread.h), run when the event set-up succeeded
    // (m_bTopologyEventsEnabled); stopped and joined by the removal.
    plat::StoppableThread m_TopologyThread;
    std::atomic<bool> m_bTopologyEventsEnabled{false};
    // The connection is a serial port (the Open export) rather than an RFCOMM socket: it
    // is read and written with the file calls and closed with CloseHandle.
    bool m_bSerialPort = false;
    // The bulk connection of a scanner that takes firmware in bulk (INVALID_SOCKET: none).
    SOCKET m_BulkSocket = INVALID_SOCKET;

    std::recursive_mutex m_hcrWriteBufferAccess;
    std::recursive_mutex m_crsCascadedDevices;  // the cascade tree under m_DevInfo
    // The leaves the topology thread took into the tree (under m_crsCascadedDevices): a
    // refresh that read the cascade meanwhile reads it again.
    uint64_t m_nTreeLeaves = 0;
    // Topology changes the scanner's management events reported, for its topology
    // thread; each names the changed scanner by its context digits only.
    std::mutex m_crsTopologyEventList;  // m_lstTopologyEvents
    std::deque<RSM2TopologyEvent> m_lstTopologyEvents;

    uint8_t m_LastAckNak[6] = {};
    uint8_t m_ScannerInitResp[43] = {};
    uint8_t m_BulkPauseResp[29] = {};  // under m_hcrWriteBufferAccess
    // The bulk transfer of a firmware download (its thread's): bytes sent, and the credit
    // of bytes it may still send before it waits for the scanner.
    uint32_t m_bytesSentOverBulk = 0;
    int32_t m_canSendToHost = 0;

    std::unique_ptr<MerakImageHandler> m_pImageHandler;
    std::unique_ptr<crypto::CryptoHelper> m_pCryptoHelper;
    CryptoFactory m_pfnCreateCryptoHelper;  // makes the helper of a key type

    // The rings: four of the base under the names of their roles here, and two more.
    CRmdRing& m_cbMgmtFragBuff = m_cbRmdSegments;  // SSI_RMD_DATA collected so far
    // Complete management replies; used under m_mtxRmdResponse (reader and requester).
    CRmdRing& m_cbDIORespBuff = m_cbRmdResponse;
    // The payload of the decode being received: room for a whole record's barcode data
    // behind its code type, item heads and other items. A longer payload keeps its first
    // bytes, and its barcode data are cut to the record's.
    static constexpr uint32_t kDecodePayloadRoom = 2 * DECODE_DATA_SIZE;
    CCircularBuffer<uint8_t, kDecodePayloadRoom> m_cbDecodeDataBuff;
    CLabelRing& m_cbDecodeRawBuff = m_cbRawData;  // its packets as received (the first ones)
    CRmdRing m_cbMgmtEventBuff;                   // the management event being handled
    CLabelRing m_cbSsiBuff;                       // received, not yet cut

    // What becomes of every complete decode (DecodeGate.h).
    DecodeGate m_Gate{*this};

private:
    // Branches of ProcessData.
    void ProcessRMDData(const uint8_t* packet);
    void ProcessDecodeData(const uint8_t* packet);
    void ProcessMultiPacket(const uint8_t* packet);
    void FinishMultiPacket();
    void ProcessCrypto(const uint8_t* packet);
    // The decode record of the decode in the two rings; null without memory.
    DecodeDataRecord* BuildDecodeRecord(bool itemLayout, bool codeTypeFromRing);
    void DiscardDecode();
    // A topology change that a management event reports (its tag at event + tag).
    void QueueTopologyChange(const uint8_t* event, uint32_t tag, uint32_t avail,
                             const DecodeSender& from);
    // A fragment of a decode that a management event carries (its tag at event + tag).
    void ProcessDecodeEvent(const uint8_t* event, uint32_t tag, uint32_t avail,
                            const DecodeSender& from);
    friend class DecodeGate;
    // The identity and handle a decode of from goes under, from the tree as it is now;
    // known is false when no scanner is at its place (the last one on its way is taken).
    PostedIdentity ResolveSender(const DecodeSender& from, bool* known);
    // Posts rec as read by from (by the gate, under its lock): false, rec left to the
    // caller, for a decode event whose place the tree lacks (no scanner to credit it to).
    bool PostAsReadBy(DecodeDataRecord* rec, const DecodeSender& from, bool held);
    // Posts rec under deviceHandle; one without barcode data is dropped.
    void PostDecode(DecodeDataRecord* rec, uint64_t deviceHandle);
    // Appends to the decode ring what it has room for; the rest marks the decode cut.
    void AppendDecodeBytes(const uint8_t* bytes, uint32_t count);
    void AppendRawPacket(const uint8_t* packet);
    void SocketReaderProc();
    void SerialReaderProc();
    bool WritePort(const uint8_t* bytes, uint32_t count);
    bool IsPlainLayoutModel();

    // The decode being received (SSI_DECODE_DATA).
    bool m_bDecodeStarted = false;
    uint16_t m_wDecodeCodeType = 0;
    bool m_bDecodeOverflow = false;

    // The multi-packet transfer of this scanner.
    struct MultiPacket {
        bool active = false;
        uint8_t payloadType = 0;
        uint32_t payloadSize = 0;
        uint32_t received = 0;
        uint32_t lastNumber = 0;
    } m_MultiPacket;

    // The decode a management event brings in fragments: its code type and the first
    // bytes of its data, and the count of its bytes received so far.
    uint8_t m_byRSMEventData[1 + DECODE_DATA_SIZE] = {};
    int32_t m_nRSMEventDataLen = 0;
};
