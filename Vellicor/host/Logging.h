// Logging of the service: the one spdlog logger built from "vxlog_config.xml" beside
// the program, the system-information log, the engineering-debug switch and the
// record that hands the logger to the plug-ins.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging_configuration.h"
#include "vx_log.h"

// Log calls: VX_LOG_INFO and the others of vx_log.h.

// A sink that formats each line on the thread that logs it, with that thread's own copy
// of the sink's formatter, so that no lock is held while a line is formatted: some twenty
// threads log, and a sink that formatted under its lock made each of them wait for the
// others' formatting. What a line holds and the order of the lines in the sink are as
// with the library's sinks.
class ThreadFormattedSink : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) final;
    void set_pattern(const std::string& pattern) final;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) final;

protected:
    ThreadFormattedSink();
    // One formatted line of msg, its end included; called on the logging thread, with
    // no lock of this class held.
    virtual void Write(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& line) = 0;

    // Formats msg with the calling thread's copy of the formatter.
    void Format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& line);

private:
    std::mutex m_formatterLock;
    std::unique_ptr<spdlog::formatter> m_formatter;  // the one threads copy
    std::atomic<uint64_t> m_formatterId;             // unique in the process, per formatter
};

// The "rotating_logger_mt" sink: the library's rotating file sink, written by a thread of the
// sink's own. A logging thread appends its formatted line to a ring of lines in memory (one
// atomic claim of its place, no lock), so the lines keep the order in which their threads
// logged them; the sink's thread takes the lines out in that order and hands them to the
// library's sink, which writes them into the file and rotates the files. No logging thread
// writes to the disk or waits for one that does. A line that finds the ring full (the disk
// slower than the lines for as long as the ring lasts) is not kept: the lines so lost are
// counted, and the count is written into the file as a line of its own, after the lines
// taken out before it. flush() returns once every line logged before it is in the file, as
// does the sink's end.
class RotatingFileSink final : public ThreadFormattedSink {
public:
    static constexpr std::size_t kRingBytes = 4u << 20;

    RotatingFileSink(const std::string& path, std::size_t maxSize, std::size_t maxFiles);
    // The lines go to `file` (a sink that writes what it is handed as it stands) instead,
    // counted against maxSize as the library's rotating sink counts them; ringBytes is
    // rounded up to a power of two of at least 4 KiB.
    RotatingFileSink(std::unique_ptr<spdlog::sinks::sink> file, std::size_t maxSize,
                     std::size_t ringBytes);
    ~RotatingFileSink() override;
    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

    std::string filename();
    void flush() override;

private:
    void Write(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& line) override;
    void Start(std::size_t ringBytes);
    // The sink's thread: takes the lines out of the ring and writes them.
    void Run();
    // Moves the committed lines at the ring's tail into the batch being written, up to a
    // bound; false when the line at the tail is claimed but not yet committed.
    bool TakeLines(uint64_t until);
    void WriteBatch();
    void AddLostLinesNote();
    void CopyIn(uint64_t at, const char* data, std::size_t size);
    void CopyOut(uint64_t at, std::size_t size, std::string& text) const;
    void Clear(uint64_t at, std::size_t size);

    // The ring: records of an 8-byte header (0 while the line is written), the line and
    // padding to 8 bytes; positions count bytes from the start and never wrap.
    // From calloc: pages the lines have not reached yet stay unmapped.
    struct FreeRing {
        void operator()(uint64_t* ring) const { std::free(ring); }
    };
    std::unique_ptr<uint64_t[], FreeRing> m_ring;
    std::size_t m_ringBytes = 0;
    std::size_t m_wakeBytes = 0;  // lines waiting that wake the sink's thread

    // Written by every logging thread.
    alignas(64) std::atomic<uint64_t> m_head{0};  // the end of the last claimed record
    alignas(64) std::atomic<uint64_t> m_lost{0};  // lines that found the ring full
    // Written by the sink's thread, read by the logging threads.
    alignas(64) std::atomic<uint64_t> m_tail{0};  // the start of the first record kept
    std::atomic<bool> m_asleep{false};
    // Written by the sink's thread, read by flush().
    alignas(64) std::atomic<uint64_t> m_written{0};  // lines before it are in the file
    std::atomic<bool> m_unflushed{false};            // written since the file's last flush

    std::mutex m_wakeLock;  // the requests below and the thread's sleep
    std::condition_variable m_wake;
    std::condition_variable m_flushed;
    uint64_t m_flushUntil = 0;    // flush() waits for the lines before it
    uint64_t m_flushedUntil = 0;  // the lines before it are in the file, flushed
    bool m_stopping = false;
    bool m_stopped = false;

    // The sink's thread's own.
    std::unique_ptr<spdlog::sinks::sink> m_file;
    std::string m_path;
    std::string m_writingText;
    std::vector<uint32_t> m_writingSizes;
    std::size_t m_fileSize = 0;  // the size the library's sink counts for its file
    std::size_t m_maxSize = 0;
    std::thread m_thread;
};

// The folder of the running program (its full path up to the last separator).
std::string GetProgramFolder();

// ---- Logger set-up ------------------------------------------------------------
// Gives sink a formatter of pattern that writes what the library's own does, with the
// process id ("%P") read once instead of on every line.
void SetLogPattern(spdlog::sinks::sink& sink, const std::string& pattern);
// The formatter SetLogPattern gives a sink.
std::unique_ptr<spdlog::formatter> MakeLogFormatter(const std::string& pattern);

// What one <sink> of the file built (also the default debugger sink).
struct SinkSetup {
    std::string type;          // "rotating_logger_mt" or "msvc_sink_mt"
    std::string path;          // the log file of a rotating sink
    std::string pattern;       // empty: the library's default (debugger sink only)
    int level = 4;             // spdlog numbering
    std::size_t maxSize = 0;   // bytes, rotating sink
    std::size_t maxFiles = 0;  // rotating sink
};

// The logger and its sinks, built from "vxlog_config.xml" in a folder.
class SpdLogConfigurations {
public:
    static constexpr const char* kRotatingSinkType = "rotating_logger_mt";
    static constexpr const char* kDebuggerSinkType = "msvc_sink_mt";
    static constexpr const char* kStdoutSinkType = "stdout_color_sink_mt";
    static constexpr const char* kBasicSinkType = "basic_logger_mt";
    static constexpr const char* kConfigFileName = "vxlog_config.xml";
    static constexpr const char* kLogFileName = "Vellicor.log";
    static constexpr unsigned kDefaultMaxFileSizeKiB = 5;
    static constexpr unsigned kDefaultMaxFileCount = 1;
    static constexpr int kFlushIntervalSeconds = 1;

    // Reads folder/vxlog_config.xml and builds the logger (never null afterwards), then
    // starts the library's periodic flush. A relative or empty log folder in the file
    // is taken relative to `folder` when that lies in the machine root, else relative
    // to the machine root.
    explicit SpdLogConfigurations(const std::string& folder);

    std::shared_ptr<spdlog::logger> GetLogger() const { return m_logger; }
    // Folder of the last rotating sink (absolute); the folder relative ones are taken
    // from when the file named none.
    const std::string& GetLogFolder() const { return m_logFolder; }
    const std::string& GetConfigFilePath() const { return m_configPath; }
    bool IsDebuggerSinkConfigured() const { return m_debuggerSinkConfigured; }
    // Sinks of the logger in the order they were added.
    const std::vector<SinkSetup>& GetSinkSetups() const { return m_sinks; }

private:
    enum class ReadResult { Read, Invalid, LibraryError };
    ReadResult ReadConfigFile(std::string& libraryError);
    void AddSink(const std::string& loggerName, std::shared_ptr<spdlog::sinks::sink> sink,
                 SinkSetup setup);
    void UseFallbackLogger();

    std::string m_folder;
    std::string m_configPath;
    std::string m_logFolder;
    bool m_debuggerSinkConfigured = false;
    std::shared_ptr<spdlog::sinks::sink> m_defaultDebuggerSink;
    std::shared_ptr<spdlog::logger> m_logger;
    std::vector<SinkSetup> m_sinks;
};

// Holds the service's logging set-up (one per process, never destroyed).
class LoggingManager {
public:
    // Builds the logger from the file beside the program and makes it the default
    // logger. Returns 0.
    int InitializeLogging();
    // Same, from `folder` (tests).
    int InitializeLogging(const std::string& folder);

    std::shared_ptr<SpdLogConfigurations> GetConfigurations() const;
    std::string GetLogFolder() const;

private:
    mutable std::mutex m_lock;
    std::shared_ptr<SpdLogConfigurations> m_configurations;
};

// The process's manager; null until StartLogging created it.
LoggingManager* GetLoggingManager();
// The first call creates the manager, sets up logging and reads the engineering-debug
// switch, and returns InitializeLogging's result with `created` true; later calls do
// nothing and return 0 with `created` false.
int StartLogging(bool* created = nullptr);

// ---- Engineering-debug switch and the plug-ins' record --------------------------
// Re-reads EngDbgStr under the product key: non-zero 1, unreadable 0; when the key can
// not be opened the flag keeps its value.
void ReadEngDbgStrRegistry();
uint8_t GetEngDbgFlag();
// The record SetLoggingConfiguration receives: the flag and a shared reference to the
// default logger (taken under the library's registry lock).
LoggingConfiguration GetLoggingConfiguration();

// ---- System-information log ----------------------------------------------------
class SystemInfoLog {
public:
    static constexpr const char* kFileName = "VellicorSystemInfo.log";
    static constexpr const char* kLoggerName = "sys_info_logger";
    static constexpr const char* kPattern = "[%d-%m-%Y] [%H:%M:%S:%e] [T%t] [P%P] [%l] %v";

    // Opens folder/VellicorSystemInfo.log afresh (an empty or relative folder is taken
    // as the log folders of the file are).
    explicit SystemInfoLog(const std::string& folder);
    ~SystemInfoLog();
    SystemInfoLog(const SystemInfoLog&) = delete;
    SystemInfoLog& operator=(const SystemInfoLog&) = delete;

    void WriteSystemInformation(const std::string& productVersion, const std::string& osName,
                                const std::string& osBuild, const std::string& architecture,
                                unsigned processors);
    const std::string& GetFilePath() const { return m_path; }

private:
    std::string m_path;
    std::shared_ptr<spdlog::logger> m_logger;
};
