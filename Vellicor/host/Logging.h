// Logging of the service: the one spdlog logger built from "vxlog_config.xml" beside
// the program, the system-information log, the engineering-debug switch and the
// record that hands the logger to the plug-ins.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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

private:
    void Format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& line);

    std::mutex m_formatterLock;
    std::unique_ptr<spdlog::formatter> m_formatter;  // the one threads copy
    std::atomic<uint64_t> m_formatterId;             // unique in the process, per formatter
};

// The lock of the file sink's batch. A line holds it only while it is copied into the
// batch, so a thread that finds it held tries again for about as long as sleeping and
// being woken would cost, and only then sleeps.
class LogSinkMutex {
public:
    void lock();
    void unlock() { m_mutex.unlock(); }

private:
    std::mutex m_mutex;
};

// The "rotating_logger_mt" sink: the library's rotating file sink, fed in batches. A logging
// thread appends its formatted line to the sink's batch, under a lock held only for that;
// a thread whose line makes the batch large, and that finds the file free, hands the
// batch's lines, in their order, to the library's sink, which writes them into the file's
// buffer and rotates the files, while the other threads go on with a new batch. flush()
// hands the batch over before the file's buffer is written out, as does the sink's end.
class RotatingFileSink final : public ThreadFormattedSink {
public:
    RotatingFileSink(const std::string& path, std::size_t maxSize, std::size_t maxFiles);
    ~RotatingFileSink() override;
    std::string filename();
    void flush() override;

private:
    void Write(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& line) override;
    // Writes the batch, with m_fileLock held: m_batchLock is given up once the batch is
    // taken, so that the other threads go on with a new one.
    void WriteBatch(std::unique_lock<LogSinkMutex>& batch);

    // Each line writes the batch's lock and its buffers: they keep cache lines of their own,
    // apart from what every logging thread only reads (the formatter's id, the level) and
    // from the file's side.
    alignas(64) LogSinkMutex m_batchLock;
    std::string m_batchText;  // the lines of the batch one after another
    std::vector<uint32_t> m_batchSizes;

    alignas(64) std::mutex m_fileLock;  // m_file's and the batch being written
    std::unique_ptr<spdlog::sinks::rotating_file_sink_st> m_file;
    std::string m_writingText;
    std::vector<uint32_t> m_writingSizes;
    std::size_t m_fileSize = 0;  // the size the library's sink counts for its file
    std::size_t m_maxSize = 0;
};

// The calling thread serves others line after line (the window, the barcode thread): a file
// batch its line makes large is left to the next line of another thread, which writes it,
// and only one half as large again is written by the calling thread.
void LeaveLogBatchesToOthers();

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
