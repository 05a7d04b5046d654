// The provider's diagnostic log: "wexley.log" in the host process's current folder,
// the previous run's file kept as "wexley.log.bak".
//
// Records. An Error record ("[Error:  ", always written) carries the source file, line
// and function; a Data record ("[Data: ") carries the function and shows XML of
// requests, replies and events, written only when its area's switch is on or the level
// reaches the area's threshold (DataLineEnabled). Each record starts with a line end,
// its time text ("Www Mmm DD hh:mm:ss YYYY", day with a leading zero) ends the first
// row, and the file is text: every line feed is written as CR LF (so a record begins
// CR CR LF). Message parts are narrow texts (written as their bytes), wide texts (one
// byte per character; characters above 255 become '?') and integers in decimal; a null
// text writes nothing.
//
// The file. OpenLogFile deletes the backup, renames the log to the backup and opens a
// fresh log; once open, the log stays open for the life of the module and a later
// OpenLogFile keeps it. A record that would take the file past its size limit (16 MiB
// unless set) first rotates it the same way, so the two files never hold more than
// twice the limit. Records are whole: one lock covers each, and each is written at once.
// Before the first open, records are dropped.
//
// Settings. ReadLoggingParams reads HKLM "SOFTWARE\Debug\Wexley.dll": "level" (32-bit,
// signed) and the eleven switches (on when not 0), each value at most 4 bytes of any
// type; a value that is absent or longer keeps its setting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/comutil.h"

// The areas of Data records, each with its switch and threshold.
enum class LogArea {
    Pnp,                // "lgpnp", 15
    Rmd,                // "lgrmd", 20
    GetScanners,        // "lggtscnrs", 7
    GetAttributes,      // "lggtattr", 25
    SetAttributes,      // "lgstattr", 30
    StoreAttributes,    // "lgstrattr", 31
    GetAllAttributes,   // "lggtallattr", 35
    UpdateFirmware,     // "lgupfw", 4
    Reboot,             // "lgrbt", 6
    BeeperLed,          // "lgldbpr", 30
    FailedCommands,     // "lgfldcmds", 1
    RegisterForEvents,  // no switch, 5
};

void OpenLogFile();
// Closes the log and forgets the settings read: the state of a module just loaded, as its
// unload leaves it. Records are dropped until the next OpenLogFile.
void CloseLogFile();
// False when the registry key cannot be opened (after an Error record).
bool ReadLoggingParams();
// The gate of a Data record of the area.
bool DataLineEnabled(LogArea area);

// For tests and the host: the size past which the log rotates (0: the default).
void SetLogSizeLimit(std::uint64_t bytes);

namespace wexley_log {

// One record being assembled.
class Record {
public:
    void Add(const char* text) {
        if (text) m_text += text;
    }
    void Add(std::string_view text) { m_text += text; }
    void Add(const std::string& text) { m_text += text; }
    void Add(const char16_t* text);
    void Add(std::u16string_view text);
    void Add(const std::u16string& text) { Add(std::u16string_view(text)); }
    void Add(const _bstr_t& text) { Add(text.view()); }
    template <class T>
    requires std::is_integral_v<T>
    void Add(T value) {
        if constexpr (std::is_same_v<T, char> || std::is_same_v<T, bool>)
            static_assert(!sizeof(T), "write characters as text");
        else
            m_text += std::to_string(value);
    }
    std::string& text() { return m_text; }

private:
    std::string m_text;
};

std::string ErrorHead(const char* source, int line, const char* function);
std::string DataHead(const char* function);
void Write(std::string& record);

}  // namespace wexley_log

template <class... Parts>
void WriteErrorLine(const char* source, int line, const char* function, const Parts&... parts) {
    wexley_log::Record r;
    r.Add(wexley_log::ErrorHead(source, line, function));
    (r.Add(parts), ...);
    wexley_log::Write(r.text());
}

template <class... Parts>
void WriteDataLine(const char* function, const Parts&... parts) {
    wexley_log::Record r;
    r.Add(wexley_log::DataHead(function));
    (r.Add(parts), ...);
    wexley_log::Write(r.text());
}

// An Error record of the calling statement.
#define WEXLEY_ERROR(function, ...) WriteErrorLine(__FILE__, __LINE__, function, __VA_ARGS__)
