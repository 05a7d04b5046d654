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

#include "TransportSeams.h"
#include "platform/types.h"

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

// ---- The folder of an unpacked archive ------------------------------------------------
// The folder part of a file path: before its last separator, '\' or '/'; empty when
// there is none.
std::string FolderOfPath(std::string_view path);
// True when folder is one the service makes for an archive it unpacks: a folder directly
// in the "Vellicor" folder of the temporary folder.
bool IsServiceFirmwareFolder(const std::string& folder);
// Deletes every file of a folder, then the folder (subfolders stay, and so does the
// folder then). Refuses an empty folder name and a root.
BOOL DeleteDirectory(const char* folder);

// The firmware seam of the transports: DEVICE_UPDATE_FIRMWARE, UPDATE_FIRMWARE_TUNNELED and
// DEVICE_ABORT_UPDATE_FIRMWARE, and the stop of a scanner's download at its removal.
class CFirmwareUpdater final : public IFirmwareDownload {
public:
    Outcome Command(CTransport& transport, const std::shared_ptr<CHIDScanner>& scanner,
                    const CommandRequest* request, CommandResponse* response) override;
    void Stop(CHIDScanner& scanner) override;
};
