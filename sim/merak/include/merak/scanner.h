// A simulated MERAK scanner (or cradle, with its cordless scanners) on the device bus: a
// HID interface (vendor 0x05E0, usage 0x0E00, 32-byte reports) and, on imagers, a WinUSB
// interface of the MERAK class with three bulk pipes (0x81 images, 0x82 video, 0x03 bulk
// out), both under one USB serial number.
//
// What it does with the host's reports: every direct command is acknowledged (0x21;
// a NAK or silence on request); 06 01 / 06 00 enable and disable scanning; 0C answers
// parameter words (0x25); 03 03 / 03 04 capture an image onto the image pipe; 0A 01 in
// image mode sends an image and returns to decode mode. Management packets in 0x0D
// reports are acknowledged chunk by chunk and answered by the management engine of the
// IBM simulators (the same remote-management protocol) in 0x27 fragments; the answer to a
// firmware component start (DL_START) carries 0x84 as its byte 4 (report byte 7), the
// scanner's DL_START answer. Firmware data records written to the bulk OUT pipe go to the
// firmware engine and get no answer. Acknowledgements of the host are counted.
//
// What it sends on its own: decodes (0x22 or 0x26 fragments, multi-decodes, ISO/IEC 15434
// data; a decode's next fragment only once the host has acknowledged the one before, sent
// again when no acknowledgement comes within 10 s), notifications, images and ISO/IEC 15434 records
// on the image pipe (announced by IMAGE_MODE and followed by DECODE_MODE), a stream of JPEG frames
// on the video pipe while video is on (VIDEO_MODE ... DECODE_MODE), and, from a cradle, the decode
// and topology events of its cordless scanners.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devicebus/hid_server.h"
#include "devicebus/pipe_server.h"
#include "ibmhid/management.h"
#include "merak/reports.h"

namespace sim::merak {

inline constexpr uint16_t kVendorId = 0x05E0;
inline constexpr uint16_t kProductId = 0x1900;
inline constexpr uint16_t kUsage = 0x0E00;
inline constexpr uint16_t kUsagePage = 0x008C;
inline constexpr uint16_t kFeatureReportLength = 64;
// The device-interface class of MERAK WinUSB interfaces.
inline constexpr GUID kWinUsbClass{
    0x5326A50C, 0xC4CF, 0x4AC4, {0xB7, 0x9B, 0xBC, 0xCB, 0x19, 0x44, 0x58, 0xD0}};
inline constexpr uint8_t kImagePipe = 0x81;
inline constexpr uint8_t kVideoPipe = 0x82;
inline constexpr uint8_t kBulkOutPipe = 0x03;

struct ScannerOptions {
    uint16_t productId = kProductId;
    std::string usbSerial;  // empty: the root's serial number
    bool winusb = true;     // an imager: the WinUSB interface is there
    // Strings of the HID interface (2 the product, 11 and 12 the asset strings); empty:
    // made from the root's identity as the IBM simulators make them.
    std::map<ULONG, std::string> strings;
    std::string featureText;  // report 0x35; empty: "<model> <firmware>"
    // The scanner's parameters, number -> value: 0B sets them, 0C reads them.
    std::map<uint16_t, uint16_t> parameters{{1, 1}, {2, 0}, {3, 7}};
    // Images: the size of a synthetic image, and the pieces the stream goes in (0: one
    // transfer; n: the first n bytes as a transfer of their own, splitting the header when
    // n < 32).
    std::size_t imageBytes = 48 * 1024;
    std::size_t imageSplit = 0;
    // Video: frames per second, frame size in pixels (the synthetic JPEG's size follows
    // it: width * height / 8 bytes), and the frames that may wait in the pipe before new
    // ones are dropped.
    unsigned fps = 15;
    unsigned width = 320;
    unsigned height = 240;
    std::size_t videoBacklog = 2;
};

class SimulatedScanner {
public:
    using Log = std::function<void(const std::string&)>;

    // Puts the scanner's interfaces on the bus. Throws as a device of the bus does.
    SimulatedScanner(std::shared_ptr<ibm::Node> root, ScannerOptions options, Log log = {});
    ~SimulatedScanner();
    SimulatedScanner(const SimulatedScanner&) = delete;
    SimulatedScanner& operator=(const SimulatedScanner&) = delete;

    // Both interfaces go off the bus, or come back (as a new arrival each).
    void Unplug();
    void Plug();
    bool Plugged() const;
    const std::string& HidPath() const;
    // Empty without a WinUSB interface.
    std::string WinUsbPath() const;

    // A decode: 0x22 fragments, or 0x26 fragments with longForm or when 255 short ones do
    // not hold it. It is queued and goes fragment by fragment, each after the host's
    // acknowledgement of the one before; false with error set when the scanning is
    // disabled, the scanner is unplugged or the data is longer than kMaxDecode.
    bool Scan(uint8_t codeType, const Bytes& data, std::string* error, bool longForm = false);
    // Waits (bounded) until every decode queued so far has gone or been given up.
    bool WaitDecodesSent(std::chrono::milliseconds bound);
    // Several decodes in one multi-decode (0x22, code type 0x99).
    bool ScanMulti(uint8_t codeType, const std::vector<Bytes>& decodes, std::string* error);
    // An ISO/IEC 15434 record: on the image pipe (format 0xB5) when the scanner has its
    // WinUSB interface, else as a decode of code type 0xB5.
    bool Iso15434(const Bytes& data, std::string* error);
    // An image: IMAGE_MODE, the image stream on the image pipe, and once the host has
    // taken it (or after a bound) DECODE_MODE. False with error set without WinUSB.
    bool Image(ImageKind kind, std::string* error);
    // Video on: VIDEO_MODE and frames on the video pipe; off: the frames stop, the pipe
    // is cleared, DECODE_MODE.
    bool Video(bool on, std::string* error);
    // A notification report; 16, 17 and 18 also set the scanner's mode.
    void Notify(uint8_t code);

    // Cradles: a decode of the cordless scanner in a slot (0-based) as decode-data events;
    // a scanner joining or leaving a slot (a topology event when the cradle's events are on).
    bool ScanCordless(std::size_t slot, uint8_t codeType, const Bytes& data, std::string* error);
    bool Join(std::size_t slot, std::shared_ptr<ibm::Node> node, std::string* error);
    bool Leave(std::size_t slot, std::string* error);

    // ---- Knobs ----
    // The next n direct commands are answered with a NAK, or not at all.
    void NakCommands(int n);
    void SilentCommands(int n);
    // Chunk k (1-based) of the next management packet is answered with a NAK.
    void NakManagementChunk(int k);
    // The answer to the nth next GET of this attribute waits (its chunks are
    // acknowledged) until ReleaseAnswer; WaitAnswerHeld waits (bounded) until one waits.
    void HoldAnswerTo(uint16_t attribute, int nth = 1);
    // The same for the answer to the nth next firmware record (MGMT_FLASH_RECORD).
    void HoldFlashAnswer(int nth = 1);
    bool WaitAnswerHeld(std::chrono::milliseconds bound);
    void ReleaseAnswer();

    // ---- What happened ----
    template <class F>
    auto WithEngine(F f) {
        std::lock_guard lock(m_mutex);
        return f(m_engine);
    }
    // Acknowledgements (01 id 01 00) of the host, by the id acknowledged.
    std::size_t AcksReceived(uint8_t id) const;
    // Direct commands the host sent (the 32 bytes each), in order.
    std::vector<Bytes> DirectCommands() const;
    // Management packets taken from 0x0D reports, and records taken on the bulk pipe.
    std::size_t PacketsReceived() const;
    std::size_t BulkRecords() const;
    // HID input reports so far that no host handle took, and decodes given up (the host
    // acknowledged a fragment neither in time nor before an unplug).
    std::size_t ReportsUnreached() const;
    std::size_t DecodesGivenUp();
    // Connections: one per plug (the first is 1). A connection is set up once the host has
    // read the root's record (attributes 533, 534 and 535 in one GET, outside a tunnel,
    // with no attribute besides but firmware, class and management version: a client's
    // read of many attributes is no record read) and, on a cradle, walked to every
    // occupied slot after that (its tunnel to the last one broken down again): what the
    // host does on arrival before it announces the scanner.
    uint64_t Connection() const;
    bool SetUp(uint64_t connection) const;
    // Whether the host has read the record of the cordless scanner in slot (0-based)
    // through a tunnel since it joined, on this connection, and then broken down its
    // tunnel to the cradle's last occupied slot (the end of a walk of the cradle, after
    // which the host's tree holds what it read), and has handled every join of it that it
    // heard of (a tunnel to it outside a walk that read its record, not a command's tunnel
    // that read other attributes too): a leave handled after a walk takes it out of the
    // tree until the join after it is handled.
    bool SlotKnown(std::size_t slot) const;
    bool WaitSlotKnown(std::size_t slot, std::chrono::milliseconds bound);
    bool WaitSetUp(uint64_t connection, std::chrono::milliseconds bound);
    // Waits (bounded) until the host has acknowledged every management fragment (0x27)
    // that reached it on this connection; false when it does not. Once a wait has failed,
    // every later one on that connection fails at once: fragments the host never read
    // and ones it has yet to acknowledge can no longer be told apart.
    bool WaitManagementAcknowledged(std::chrono::milliseconds bound);
    bool ScanningEnabled() const;
    uint8_t Mode() const;  // 0x10 decode, 0x11 image, 0x12 video
    // Video frames sent, and dropped because the host did not take them in time.
    std::size_t FramesSent() const;
    std::size_t FramesDropped() const;
    // Waits (bounded) until the host has taken everything queued on a pipe.
    bool WaitPipeDrained(uint8_t pipe, std::chrono::milliseconds bound);

private:
    void OnOutput(std::span<const uint8_t> report);
    void OnBulk(uint8_t pipe, std::span<const uint8_t> data);
    // True when every report reached a handle.
    bool Send(const std::vector<Bytes>& reports);
    // The decode sender's thread, and one fragment: false when the decode is given up.
    void DecodeLoop();
    bool SendFragment(std::unique_lock<std::mutex>& lock, const Bytes& fragment,
                      uint64_t generation);
    // Queues an image stream on the image pipe, in the configured pieces.
    bool SendImageStream(const Bytes& stream);
    Bytes CapturedImage(ImageKind kind);
    void VideoLoop();
    void StopVideo();
    std::vector<Bytes> TopologyReports(std::size_t slot, uint8_t status);
    // How far the host's arrival on this connection went, from its packets and the
    // answers they got (m_mutex held).
    void NoteArrivalStep(const Bytes& packet, const Bytes& answer);

    const ScannerOptions m_options;
    const Log m_log;

    mutable std::mutex m_mutex;  // everything below up to m_sendMutex
    ibm::ManagementEngine m_engine;
    ManagementAssembler m_assembler;
    std::map<uint8_t, std::size_t> m_acks;
    std::vector<Bytes> m_commands;
    std::size_t m_packets = 0;
    std::size_t m_bulkRecords = 0;
    bool m_scanning = true;
    uint8_t m_mode = 0x10;
    int m_nakCommands = 0;
    int m_silentCommands = 0;
    int m_nakChunk = 0;
    int m_chunk = 0;  // chunks of the packet in progress
    uint32_t m_images = 0;
    std::map<uint16_t, uint16_t> m_parameters;  // as set by 0B, from the options' values
    // The connection and how far the host's arrival on it went (see SetUp).
    uint64_t m_connection = 1;
    std::set<uint64_t> m_setUp;
    bool m_identified = false;
    uint8_t m_hop = 0;                  // the hop a tunnel leads to, 0 none
    std::array<bool, 8> m_slotRead{};   // the host read the slot's scanner since it joined
    std::array<bool, 8> m_slotKnown{};  // ... and ended that walk of the cradle since
    // Joins the host heard of and has not handled yet (its tunnel to the slot outside a
    // walk, reading the scanner's record), the walk in progress and the slot it reached,
    // and whether the tunnel in progress read a record.
    std::array<int, 8> m_joinsUnhandled{};
    bool m_walking = false;
    uint8_t m_walkSlot = 0;
    std::array<bool, 8> m_walkNamed{};  // the slots the walk's next-hop answer named taken
    bool m_tunnelRead = false;
    // Management fragments (0x27) of this connection that reached a handle, and the host's
    // acknowledgements of them; m_ackCv is told of each.
    std::size_t m_managementSent = 0;
    std::size_t m_managementAcked = 0;
    bool m_ackCountLost = false;  // a wait failed on this connection
    std::condition_variable m_ackCv;
    // The attribute whose GET answer is to wait (0: none), and the answer waiting.
    uint16_t m_holdAttribute = 0;
    int m_holdCountdown = 0;       // GETs of it to let pass first, and this one
    int m_holdFlashCountdown = 0;  // the same for firmware records (0: none held)
    std::vector<Bytes> m_heldAnswer;

    // Orders the reports of one packet or decode fragment: nothing else comes between.
    // Taken after m_mutex when both are held.
    std::mutex m_sendMutex;

    // Decodes waiting to go, and the thread that sends them. The host's acknowledgements
    // of decode fragments are counted here too.
    std::mutex m_decodeMutex;  // everything below up to m_decodeThread
    std::condition_variable m_decodeCv;
    std::deque<std::vector<Bytes>> m_decodes;
    bool m_decodeBusy = false;        // a decode is being sent
    bool m_decodeStop = false;        // the thread ends
    uint64_t m_decodeGeneration = 0;  // grows with each unplug: queued decodes are dropped
    std::size_t m_fragmentAcks = 0;
    std::size_t m_decodesGivenUp = 0;
    std::thread m_decodeThread;

    // The video thread; stopped and joined before the servers go.
    std::mutex m_videoMutex;
    std::condition_variable m_videoCv;
    bool m_videoOn = false;
    std::thread m_videoThread;
    std::atomic<std::size_t> m_framesSent{0};
    std::atomic<std::size_t> m_framesDropped{0};

    // Last, so that they go first: their handlers use everything above.
    std::unique_ptr<devicebus::PipeDeviceServer> m_pipes;
    std::unique_ptr<devicebus::HidDeviceServer> m_hid;
};

}  // namespace sim::merak
