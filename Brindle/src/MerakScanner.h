// The object of one MERAK scanner: the framework's HID scanner with the MERAK report
// protocol on its HID interface (32-byte reports: decode fragments, notifications,
// acknowledgements, parameter words and management fragments in; acknowledgements,
// direct commands and management reports 0x0D out) and, on imagers, the imaging
// interface joined to it by serial number (CImagingInterface: images, video and bulk
// firmware data).
//
// Threads and locks:
// - The HID reader (CScanner) is the only caller of ProcessData. It meets command
//   threads through the auto-reset events m_hDIOAckNackEvent (the last ACK/NAK, under
//   m_mtxReplies), m_hMERAKParamRespEvent (the parameter ring, under m_mtxReplies),
//   m_hDIORespEvent (the management reply ring, under m_mtxRmdResponse) and
//   m_hDLStartEvent; SignalReadExit ends every wait.
// - Direct commands and management exchanges hold m_hDevAccessMutex (10 s waits), which
//   comes after the plug-in's command lock (Transport.h).
// - The mode flags and events are set by the reader and read by command threads; they
//   are atomics and events. The imaging readers belong to CImagingInterface.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "HIDScanner.h"
#include "ImagingInterface.h"
#include "MerakProfile.h"
#include "circular_buffer.h"

// Scanner modes as the scanner's notifications report them.
enum MerakMode : uint8_t {
    MERAK_MODE_DECODE = 0x10,
    MERAK_MODE_IMAGE = 0x11,
    MERAK_MODE_VIDEO = 0x12
};

// A direct command is one 32-byte report; the decode being assembled fits the label ring;
// every reply is waited for 10 s.
inline constexpr std::size_t MERAK_COMMAND_SIZE = 32;
inline constexpr uint32_t MERAK_LABEL_RING_SIZE = 1312000;
inline constexpr DWORD MERAK_REPLY_WAIT_MS = 10000;

class CMerakScanner : public CHIDScanner {
public:
    // joinImaging: the walk that joins present imaging interfaces to their scanners,
    // run at each open.
    CMerakScanner(CTransport& transport, const char* devicePath, uint16_t pid, uint16_t vid,
                  const char* serialNumber, std::function<void()> joinImaging);
    ~CMerakScanner() override;

    // ---- Slots -------------------------------------------------------------------------
    // The framework's open, then the imaging interface joined (if present) and its
    // readers started.
    int Open(bool afterAttach) override;
    // The imaging readers stopped and joined, then the framework's close.
    int Close() override;
    int EnableScanning(bool enable) override;
    void ProcessData(const uint8_t* report, uint32_t length) override;
    void SignalReadExit(uint32_t error) override;
    void LogReaderStart() const override;
    bool ProcessInterfaceCmd(const uint8_t* packet, uint16_t length, uint8_t* reply,
                             uint16_t* replyLength) override;

    // ---- MERAK report protocol ---------------------------------------------------------
    // One direct command (32 bytes) under the device mutex, with its acknowledgement
    // and, for 0x0C, its parameter reply: replyData[0] the word pairs, then the pairs;
    // *replyLength the reply bytes. 0, -10, -14, -4 or -15.
    int ProcessMERAKCmd(const uint8_t* command, uint16_t* replyData, uint64_t* replyLength);
    // One management packet: 0x0D reports of at most 28 bytes, each acknowledged, then
    // the reply (up to timeoutMs); a flash data record goes over the bulk pipe when the
    // download asks for it. True when delivered and a non-empty reply came.
    bool ProcessDIOCmd(const uint8_t* packet, uint16_t length, uint8_t* reply,
                       uint16_t* replyLength, uint32_t timeoutMs);
    // A raw management packet of the service (opcode 5101) as one exchange under the
    // device mutex: false when it could not be taken or the exchange failed.
    bool RawManagementPacket(const uint8_t* packet, uint16_t length, uint8_t* reply,
                             uint16_t* replyLength);
    bool GetDIOAckNak();
    bool GetMERAKParamResponse(uint8_t* buffer, int32_t* length);
    // Feature report 0x35 as text: at most 415 characters and a zero. 0 or -10.
    int GetFeatureString(char* text, uint64_t* textLength);
    bool SetDLStartEvent();
    // The download waits for the scanner's DL_START answer, up to the flash-response
    // time-out, before the component's data.
    void AwaitComponentStart() override;

    // ---- State -------------------------------------------------------------------------
    uint8_t ScannerMode() const { return m_byScannerMode.load(); }
    bool IsImageTransferInProgress() const override { return m_bImageTransferInProgress.load(); }
    CImagingInterface& Imaging() { return *m_pImaging; }

    HANDLE m_hDIOAckNackEvent = nullptr;
    HANDLE m_hMERAKParamRespEvent = nullptr;
    HANDLE m_hDLStartEvent = nullptr;
    std::atomic<uint8_t> m_byScannerMode{MERAK_MODE_DECODE};
    std::atomic<bool> m_bImageTransferInProgress{false};
    std::atomic<bool> m_bScanDisabled{false};
    // 2: flash data records travel over the bulk OUT pipe.
    std::atomic<int32_t> m_nFWDownloadMode{1};

private:
    void Acknowledge(uint8_t reportId);
    void OnManagementFragment(const uint8_t* report, uint32_t length);
    void OnDecodeFragment(const uint8_t* report, uint32_t length);
    void OnNotification(uint8_t code);
    void OnParameterWords(const uint8_t* report, uint32_t length);
    // The decode assembled in the rings, posted by its code type; the rings emptied.
    void PostDecodeFromRings(uint16_t codeType, bool shortReport);
    void PostIso15434(uint16_t codeType, const std::vector<uint8_t>& data,
                      const PostedIdentity& owner);
    // Splits a multi-decode payload (code type, count, then per decode two bytes, the
    // length and the data) into one label each, all with the same raw data.
    void PostMultiDecode(const uint8_t* payload, std::size_t length, const uint8_t* raw,
                         std::size_t rawLength, const PostedIdentity& owner);
    // Decode-data events: 0x69 is an ISO/IEC 15434 record, 0x99 several decodes.
    void PostEventDecode(const uint8_t* data, std::size_t length,
                         const PostedIdentity& owner) override;
    PostedIdentity OwnIdentity();
    void ClearDecodeRings();

    std::mutex m_mtxReplies;  // m_abyLastAckNak and m_cbParamReply
    uint8_t m_abyLastAckNak[4] = {};
    CCircularBuffer<uint8_t, RMD_RING_SIZE> m_cbParamReply;
    // Reader thread only: the decode being assembled.
    CCircularBuffer<uint8_t, MERAK_LABEL_RING_SIZE> m_cbMerakLabel;
    // The bytes of the decode being assembled that came beyond the label ring's room.
    std::size_t m_nDecodeBeyondRing = 0;
    uint32_t m_nNextFragment = 0;  // the index the next fragment of the decode must have
    std::function<void()> m_fnJoinImaging;
    std::unique_ptr<CImagingInterface> m_pImaging;
};
