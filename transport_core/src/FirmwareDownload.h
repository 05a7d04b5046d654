// The firmware download of a scanner: a DAT file's records sent one by one as raw
// management packets, with the progress reported to the service.
//
// A DAT file is an 8-byte header, records back to back, and the CRC-16/USB of all that
// as its last two bytes (little-endian). A record is its packet length L, three bytes
// that are not read, and an L-byte MGMT_FLASH_RECORD packet whose payload byte (packet
// byte 4) is the record kind: 4 starts a software component, 6 ends it. The file comes
// from outside: before anything is sent, the checksum and every record are checked (the
// packet's own length field is L, the packet is a flash record that fits a request of
// the scanner and holds what its kind needs), and a file that fails gets the failure
// notification of an unusable file.
//
// One download per scanner at a time, on a thread of its own. The command entry starts
// it (a second start while one runs is refused), and hands it the cradle's tunnel when
// it owns one: the download keeps it between records until its thread ends, so nobody
// else opens a tunnel through the cradle meanwhile. A download ends in exactly one
// terminal notification: success, a failure, or the abort a client asked for. When its
// scanner leaves (removal, or a cordless target that left its cradle) it stops without
// one: the service reports the update as interrupted from the detach. Nothing is killed:
// a stop request is seen before the next record and in every pause, and the thread is
// joined, its handles closed only then.
//
// The download thread sends records and breaks its tunnel down through the scanner's own
// SendCommand (the device mutex only): it never takes the plug-in's command lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Scanner.h"
#include "TransportSeams.h"
#include "command_blocks.h"
#include "platform/comchannel.h"
#include "platform/kernel.h"
#include "platform/types.h"
#include "rmd_request.h"

// ---- CRC-16/USB -----------------------------------------------------------------------
// Reflected polynomial 0xA001, initial value 0xFFFF, the complement at the end.
inline constexpr uint16_t CRC16_INITIAL = 0xFFFF;
uint16_t Crc16Update(uint16_t crc, uint8_t byte);
uint16_t Crc16Update(uint16_t crc, const uint8_t* begin, const uint8_t* end);
inline uint16_t Crc16Final(uint16_t crc) {
    return static_cast<uint16_t>(~crc);
}
// The CRC-16/USB of [begin, end).
uint16_t ComputeCrc16(const uint8_t* begin, const uint8_t* end);

// ---- DAT file ---------------------------------------------------------------------------
inline constexpr std::size_t DAT_HEADER_SIZE = 8;
inline constexpr std::size_t DAT_RECORD_PREFIX_SIZE = 4;  // L and three bytes not read
inline constexpr std::size_t DAT_CHECKSUM_SIZE = 2;
inline constexpr uint8_t DAT_FLASH_OPCODE = 0x64;  // MGMT_FLASH_RECORD
inline constexpr std::size_t DAT_KIND_OFFSET = 4;
inline constexpr uint8_t DAT_KIND_COMPONENT_START = 4;
inline constexpr uint8_t DAT_KIND_COMPONENT_END = 6;
// A component start: DV, HC and SC at 6 to 11, its release text from 12 on.
inline constexpr std::size_t DAT_RELEASE_OFFSET = 12;

// A record's packet of L bytes is one the download sends: its length field is L, it is a
// flash record with at least its kind (a component start: up to its release text), and it
// fits a request packet of maxPacket bytes.
bool IsDatRecordValid(const uint8_t* packet, std::size_t length, std::size_t maxPacket);
// The release text of a component start: up to its NUL, never past the packet.
std::string DatReleaseText(const uint8_t* packet, std::size_t length);

// The checksum of a whole DAT file; the file pointer is back at 0 afterwards.
bool IsDatFileChecksumValid(HANDLE file);
// The records of a DAT file, each checked as IsDatRecordValid does with maxPacket; 0 when
// there is none or one is malformed. The file pointer is back at 0 afterwards.
int GetDatFileRecordCount(HANDLE file, std::size_t maxPacket);

// ---- The download --------------------------------------------------------------------------
// The result of a download that ended on its stop event.
inline constexpr int FW_THREAD_STOPPED = 2;

// What a download needs of the scanner it runs on; only the download thread calls it.
class IDatDownloadSide {
public:
    // What becomes of a record before its management exchange.
    enum class Route {
        Send,    // exchanged with the scanner at once
        Taken,   // delivered another way (no reply awaited)
        Failed,  // could not be delivered: the download fails (unless it was stopped)
    };
    virtual std::string DatFilePath() = 0;
    // Whose rights open the DAT file: the client whose command started the download, as
    // the command's thread knew it; null for the service's own file.
    virtual const plat::com::CallerIdentity* DatFileReader() = 0;
    virtual bool HasDeviceHandle() = 0;
    virtual bool HasServiceWindow() = 0;
    // The largest management packet the scanner takes.
    virtual std::size_t RequestPacketSize() = 0;
    // A failed exchange is tried ten times more.
    virtual bool RetriesRecords() = 0;
    // What an answer with a non-zero status counts as: an exchange that failed, sent again
    // (the USB scanners), or the scanner's failure, which ends the download before the
    // next record (the Bluetooth scanners).
    enum class StatusReply { Resent, EndsDownload };
    virtual StatusReply HowStatusCounts() { return StatusReply::Resent; }
    // One management exchange of a record: 0 when the scanner answered.
    virtual int SendRecord(const RMDRequest& request, CommandResponse* reply) = 0;
    virtual void PostFirmwareUpdateEvent(UINT message, int32_t count, int16_t eventCode,
                                         int32_t component, int32_t status) = 0;
    // A pause that ends early when the download is asked to stop.
    virtual void Pause(DWORD ms) = 0;
    // The download was asked to stop (an abort or the scanner's leaving).
    virtual bool Stopped() = 0;
    // The stop came from the scanner's leaving: no terminal notification then.
    virtual bool Removed() = 0;
    // The stop came from the download's stop event (not from the abort flag): the
    // download ends with FW_THREAD_STOPPED and reports nothing, the abort report being
    // left to the side.
    virtual bool StopSignalled() { return false; }
    // After a component-start record was accepted: what the device family needs before
    // the component's data.
    virtual void AwaitComponentStart() {}
    // Every record about to be sent passes here first (a valid packet of length bytes).
    virtual Route RouteRecord(const uint8_t*, std::size_t) { return Route::Send; }
    // After the last record: delivers what records taken still hold back; false when it
    // cannot.
    virtual bool FinishRecords() { return true; }
    virtual void SetInProgress(bool) {}
    // The download's lines at the levels the family gives them (else all at debug), with
    // a line before each record sent.
    virtual bool OwnLogLevels() { return false; }

protected:
    ~IDatDownloadSide() = default;
};

// The names the download's log lines show: the target's (every posting's identity) and
// the scanner's the thread runs for.
struct DatDownloadNames {
    std::string serial, model;
    std::string scannerSerial, scannerModel;
};

// One download of the side's DAT file: the file checked, SESS_START and DL_START, the
// records with retries, resident components skipped, progress, and exactly one terminal
// notification (none when the scanner left). The status of the failure it reported, 0 on
// success.
int RunDatDownload(IDatDownloadSide& side, const DatDownloadNames& names);

// Breaks down the tunnel the scanner's link holds, through the scanner's own exchanges
// only (never the plug-in's command lock).
void BreakDownOwnTunnel(CScanner& scanner);

// ---- The folder of an unpacked archive ------------------------------------------------
// The folder part of a file path: before its last separator, '\' or '/'; empty when
// there is none.
std::string FolderOfPath(std::string_view path);
// True when folder is one the service makes for an archive it unpacks: a folder directly
// in the "Vellicor" folder of the service's private temporary folder.
bool IsServiceFirmwareFolder(const std::string& folder);
// Deletes every file of a folder, then the folder (subfolders stay, and so does the
// folder then). Refuses an empty folder name and a root.
BOOL DeleteDirectory(const char* folder);

// After a download whose command asked for it: removes the folder of its DAT file when
// that is a folder the service unpacked an archive into (logged otherwise).
void RemoveUnpackedFirmwareFolder(const std::string& folder);
// The DAT file path of a firmware command (its arg-string); false when it is too long.
bool FirmwareFilePath(const CommandRequest& request, std::string* path);

// The firmware seam of the transports: DEVICE_UPDATE_FIRMWARE, UPDATE_FIRMWARE_TUNNELED and
// DEVICE_ABORT_UPDATE_FIRMWARE, and the stop of a scanner's download at its removal.
class CFirmwareUpdater final : public IFirmwareDownload {
public:
    Outcome Command(CTransport& transport, const std::shared_ptr<CHIDScanner>& scanner,
                    const CommandRequest* request, CommandResponse* response) override;
    void SignalRemoved(CHIDScanner& scanner) override;
    void Stop(CHIDScanner& scanner) override;
};
