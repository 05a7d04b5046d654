/*
 * Writes diagnostic records to one size-limited log file and decides which Data records are
 * wanted. A record gets its head from ErrorHead or DataHead, its parts from Record::Add and its
 * line ends from wexley_log::Write, which passes it to the single LogStream. The stream's mutex
 * guards the file, while the level and switches are atomics that ReadLoggingParams sets and
 * DataLineEnabled reads without that lock.
 */
#include "WexleyLog.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/registry.h"

namespace {

constexpr const char16_t* kLogName = u"wexley.log";
constexpr const char16_t* kBackupName = u"wexley.log.bak";
constexpr std::uint64_t kDefaultLimit = 16ull * 1024 * 1024;

struct Gate {
    const char16_t* value;  // registry value of the switch; null: none
    int32_t threshold;
};
// Indexed by the value of LogArea, so both must keep the same order. The row without a switch must
// stay last, because m_bSwitches has only eleven elements.
constexpr std::array<Gate, 12> kGates = {{
    {u"lgpnp", 15},
    {u"lgrmd", 20},
    {u"lggtscnrs", 7},
    {u"lggtattr", 25},
    {u"lgstattr", 30},
    {u"lgstrattr", 31},
    {u"lggtallattr", 35},
    {u"lgupfw", 4},
    {u"lgrbt", 6},
    {u"lgldbpr", 30},
    {u"lgfldcmds", 1},
    {nullptr, 5},
}};

// The module's one log, from library load to unload.
class LogStream {
public:
    LogStream() = default;
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    ~LogStream() { Close(); }

    void Open() {
        std::lock_guard lock(m_crsFile);
        if (!m_hFile) OpenFresh();
    }

    void Write(const std::string& record) {
        std::lock_guard lock(m_crsFile);
        if (!m_hFile) return;
        const std::uint64_t limit = m_nLimit.load(std::memory_order_relaxed);
        // A record that exactly reaches the limit still fits: with a limit of 100 and 90 bytes
        // written, 10 more stay and 11 rotate. A record longer than the limit is written whole to
        // the fresh file.
        if (m_nWritten + record.size() > (limit ? limit : kDefaultLimit)) {
            // Closed before the renaming: the file was opened without FILE_SHARE_DELETE, so
            // Windows would refuse to move it while this handle is open.
            CloseHandle(m_hFile);
            m_hFile = nullptr;
            OpenFresh();
            if (!m_hFile) return;
        }
        DWORD done = 0;
        if (WriteFile(m_hFile, record.data(), static_cast<DWORD>(record.size()), &done, nullptr))
            m_nWritten += done;
    }

    void SetLimit(std::uint64_t bytes) { m_nLimit.store(bytes, std::memory_order_relaxed); }

    // The file closed and the settings as at load.
    void Close() {
        std::lock_guard lock(m_crsFile);
        if (m_hFile) CloseHandle(m_hFile);
        m_hFile = nullptr;
        m_nWritten = 0;
        m_nLevel = 0;
        for (auto& on : m_bSwitches) on = false;
    }

    std::atomic<int32_t> m_nLevel{0};
    std::array<std::atomic<bool>, 11> m_bSwitches{};

private:
    // Keeps one backup and starts an empty log. Failures of the first two steps only
    // mean there was nothing to keep.
    void OpenFresh() {
        DeleteFileW(kBackupName);
        // Has to come before CREATE_ALWAYS below, which empties a log still under its own name.
        MoveFileExW(kLogName, kBackupName, MOVEFILE_REPLACE_EXISTING);
        HANDLE h = CreateFileW(kLogName, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Turned into null so that a single test tells whether the log is open.
        m_hFile = h == INVALID_HANDLE_VALUE ? nullptr : h;
        m_nWritten = 0;
    }

    std::mutex m_crsFile;  // one record at a time
    HANDLE m_hFile = nullptr;
    std::uint64_t m_nWritten = 0;
    std::atomic<std::uint64_t> m_nLimit{0};
};

LogStream g_logStream;

std::string TimeText() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    SYSTEMTIME t{};
    GetLocalTime(&t);
    char buf[32];
    // The month runs from 1 to 12, so 1 gives (1 + 11) % 12 = 0, Jan, and 12 gives 11, Dec. The
    // remainders also keep both indexes inside their tables.
    std::snprintf(buf, sizeof buf, "%s %s %02u %02u:%02u:%02u %04u", kDays[t.wDayOfWeek % 7],
                  kMonths[(t.wMonth + 11) % 12], t.wDay, t.wHour, t.wMinute, t.wSecond, t.wYear);
    return buf;
}

}  // namespace

void OpenLogFile() {
    g_logStream.Open();
}

void CloseLogFile() {
    g_logStream.Close();
}

bool ReadLoggingParams() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Debug\\Wexley.dll", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS) {
        WEXLEY_ERROR("ReadLoggingParams", "RegOpenKeyEx Failed");
        return false;
    }
    auto read = [&](const char16_t* name, uint32_t& value) {
        value = 0;  // a shorter value reads as its bytes, zero-extended
        // Offers four bytes, so a longer value makes the query fail and the caller keeps its
        // present setting.
        DWORD size = sizeof value;
        return RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                                &size) == ERROR_SUCCESS;
    };
    uint32_t value = 0;
    // The 32 bits are taken as signed: 0xFFFFFFFF becomes -1, which is below every threshold.
    if (read(u"level", value)) g_logStream.m_nLevel = static_cast<int32_t>(value);
    for (std::size_t i = 0; i < g_logStream.m_bSwitches.size(); ++i)
        if (read(kGates[i].value, value)) g_logStream.m_bSwitches[i] = value != 0;
    RegCloseKey(key);
    return true;
}

bool DataLineEnabled(LogArea area) {
    const auto i = static_cast<std::size_t>(area);
    // The name is tested first, which keeps the area without a switch from indexing past the end
    // of m_bSwitches.
    if (kGates[i].value && g_logStream.m_bSwitches[i]) return true;
    // A level opens each area whose threshold it reaches: 30 opens SetAttributes and BeeperLed
    // (both 30) but not StoreAttributes (31). Level 0 opens none, as the lowest threshold is 1.
    return g_logStream.m_nLevel.load(std::memory_order_relaxed) >= kGates[i].threshold;
}

void SetLogSizeLimit(std::uint64_t bytes) {
    g_logStream.SetLimit(bytes);
}

namespace wexley_log {

void Record::Add(const char16_t* text) {
    if (text) Add(std::u16string_view(text));
}

void Record::Add(std::u16string_view text) {
    // Works on UTF-16 units, so a character stored as a surrogate pair becomes two question marks.
    for (char16_t c : text) m_text += c <= 0xFF ? static_cast<char>(c) : '?';
}

std::string ErrorHead(const char* source, int line, const char* function) {
    return "\r\n[Error:  " + TimeText() + "\n" + source + " " + std::to_string(line) + " " +
           function + " tid = " + std::to_string(GetCurrentThreadId()) + "] ";
}

std::string DataHead(const char* function) {
    return "\r\n[Data: " + TimeText() + "\n " + std::string(function) +
           " tid = " + std::to_string(GetCurrentThreadId()) + "] ";
}

void Write(std::string& record) {
    // Changes the caller's record, so passing the same one again would add a second line end.
    record += '\n';
    std::string text;
    text.reserve(record.size() + 8);
    for (char c : record) {
        if (c == '\n') text += '\r';
        text += c;
    }
    g_logStream.Write(text);
}

}  // namespace wexley_log
