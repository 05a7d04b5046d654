#include "Logging.h"

#include <spdlog/details/fmt_helper.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <new>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "ServiceConfig.h"
#include "platform/io.h"
#include "platform/registry.h"

namespace fs = std::filesystem;

std::string GetProgramFolder() {
    char path[4096] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return {};
    std::string_view full(path, n);
    std::size_t last = full.find_last_of("\\/");
    if (last == std::string_view::npos) return {};
    // The platform hands out '\' separators; files are opened with this platform's.
    return plat::to_fs_path(full.substr(0, last)).string();
}

namespace {

// The debugger-output sink ("msvc_sink_mt"): each formatted line goes to the debugger
// output of the platform, which takes the lines of all threads in turn.
class DebuggerSink final : public ThreadFormattedSink {
    void Write(const spdlog::details::log_msg&, spdlog::memory_buf_t& line) override {
        line.push_back('\0');
        OutputDebugStringA(line.data());
    }
    void flush() override {}
};

// Writes a line that is formatted already as it stands.
class AsFormatted final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<AsFormatted>();
    }
};

std::atomic<uint64_t> g_nextFormatterId{1};

// The copies of sinks' formatters this thread keeps, the newest last; a thread seldom
// logs to more than two sinks. Once the thread's own objects are gone (a line logged
// at its end) it formats with the sink's own formatter, under that formatter's lock.
struct ThreadFormatters {
    static constexpr std::size_t kKept = 8;
    struct Copy {
        uint64_t id;
        std::unique_ptr<spdlog::formatter> formatter;
    };
    std::vector<Copy> copies;
    ~ThreadFormatters();
};
thread_local bool t_formattersGone = false;
thread_local ThreadFormatters t_formatters;
ThreadFormatters::~ThreadFormatters() {
    t_formattersGone = true;
}

std::string Trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// The folder that relative log folders are taken from: the program's when it lies in
// the machine root (an installation of that root), the machine root otherwise, so that
// the services of several roots sharing one program folder each keep their own log.
std::string LogBase(const std::string& programFolder) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(plat::machine_root(), ec);
    if (ec) return programFolder;
    const fs::path program = fs::weakly_canonical(programFolder, ec);
    if (ec) return programFolder;
    const bool inRoot =
        std::mismatch(root.begin(), root.end(), program.begin(), program.end()).first == root.end();
    return inRoot ? programFolder : root.string();
}

// A folder from the file ('\' separates, as '/' does): an empty or relative one is
// taken relative to the log base of the program folder `base`.
std::string ResolveFolder(const std::string& base, const std::string& folder) {
    fs::path p = plat::to_fs_path(std::string_view(folder));
    if (p.is_absolute()) return p.lexically_normal().string();
    const fs::path from = LogBase(base);
    fs::path resolved = folder.empty() ? from : from / p;
    return resolved.lexically_normal().string();
}

// "%P" with the process id read once: the library's own flag asks the system for it on
// every line, inside the sink's lock. A process keeps its id for its life.
class ProcessIdFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view id = m_id;
        if (!padinfo_.enabled() || id.size() >= padinfo_.width_) {
            if (padinfo_.enabled() && padinfo_.truncate_) id = id.substr(0, padinfo_.width_);
            dest.append(id.data(), id.data() + id.size());
            return;
        }
        const std::size_t pad = padinfo_.width_ - id.size();
        using Side = spdlog::details::padding_info::pad_side;
        const std::size_t before = padinfo_.side_ == Side::left     ? pad
                                   : padinfo_.side_ == Side::center ? pad / 2
                                                                    : 0;
        const std::string spaces(pad, ' ');
        dest.append(spaces.data(), spaces.data() + before);
        dest.append(id.data(), id.data() + id.size());
        dest.append(spaces.data() + before, spaces.data() + pad);
    }
    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
        return std::make_unique<ProcessIdFlag>();
    }

private:
    std::string m_id = std::to_string(GetCurrentProcessId());
};

// The library's formatter of a pattern, with the process id read once.
std::unique_ptr<spdlog::formatter> LibraryFormatter(const std::string& pattern) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<ProcessIdFlag>('P').set_pattern(pattern);
    return formatter;
}

// A pattern of plain flags (no padding, no colour range) made in one pass over a list of
// steps, each line as the library's formatter makes it; another pattern is the library's.
class PlainPatternFormatter final : public spdlog::formatter {
public:
    explicit PlainPatternFormatter(std::string pattern) : m_pattern(std::move(pattern)) {
        if (Compile())
            MakeRuns();
        else
            m_library = LibraryFormatter(m_pattern);
    }

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        if (m_library) return m_library->format(msg, dest);
        if (m_needsTime) {
            const auto secs =
                std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch());
            if (secs != m_lastSecs) {
                m_tm = spdlog::details::os::localtime(spdlog::log_clock::to_time_t(msg.time));
                m_lastSecs = secs;
                for (Run& run : m_runs) {
                    run.text.clear();
                    for (const Step& step : run.steps) Append(step, msg, run.text);
                }
            }
        }
        for (const Step& step : m_line) Append(step, msg, dest);
        const std::string_view eol = spdlog::details::os::default_eol;
        dest.append(eol.data(), eol.data() + eol.size());
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<PlainPatternFormatter>(m_pattern);
    }

private:
    enum class Kind : uint8_t {
        Text,
        Run,
        Day,
        Month,
        Year,
        Hour,
        Minute,
        Second,
        Millis,
        Thread,
        Process,
        Level,
        Name,
        File,
        Line,
        Function,
        Payload
    };
    struct Step {
        Kind kind;
        uint32_t at = 0;  // Text: its place in m_texts and its size; Run: its index
        uint32_t size = 0;
    };
    // Steps that change only with the second (the date, the time to the second, the text
    // between): made once a second, copied as one text into each line of that second.
    struct Run {
        std::vector<Step> steps;
        spdlog::memory_buf_t text;
    };

    static bool PerSecond(Kind kind) {
        switch (kind) {
            case Kind::Text:
            case Kind::Day:
            case Kind::Month:
            case Kind::Year:
            case Kind::Hour:
            case Kind::Minute:
            case Kind::Second:
                return true;
            default:
                return false;
        }
    }

    // The line's steps, each run of steps of the second that holds a field of the time
    // made one step of its own.
    void MakeRuns() {
        for (std::size_t i = 0; i < m_steps.size();) {
            std::size_t end = i;
            bool time = false;
            for (; end < m_steps.size() && PerSecond(m_steps[end].kind); ++end)
                time = time || m_steps[end].kind != Kind::Text;
            if (!time) {
                m_line.push_back(m_steps[i++]);
                continue;
            }
            m_line.push_back({Kind::Run, static_cast<uint32_t>(m_runs.size())});
            m_runs.emplace_back().steps.assign(m_steps.begin() + static_cast<std::ptrdiff_t>(i),
                                               m_steps.begin() + static_cast<std::ptrdiff_t>(end));
            i = end;
        }
    }

    void Append(const Step& step, const spdlog::details::log_msg& msg,
                spdlog::memory_buf_t& dest) const {
        namespace fh = spdlog::details::fmt_helper;
        switch (step.kind) {
            case Kind::Text:
                dest.append(m_texts.data() + step.at, m_texts.data() + step.at + step.size);
                break;
            case Kind::Run: {
                const spdlog::memory_buf_t& text = m_runs[step.at].text;
                dest.append(text.data(), text.data() + text.size());
                break;
            }
            case Kind::Day:
                fh::pad2(m_tm.tm_mday, dest);
                break;
            case Kind::Month:
                fh::pad2(m_tm.tm_mon + 1, dest);
                break;
            case Kind::Year:
                fh::append_int(m_tm.tm_year + 1900, dest);
                break;
            case Kind::Hour:
                fh::pad2(m_tm.tm_hour, dest);
                break;
            case Kind::Minute:
                fh::pad2(m_tm.tm_min, dest);
                break;
            case Kind::Second:
                fh::pad2(m_tm.tm_sec, dest);
                break;
            case Kind::Millis:
                fh::pad3(static_cast<uint32_t>(
                             fh::time_fraction<std::chrono::milliseconds>(msg.time).count()),
                         dest);
                break;
            case Kind::Thread:
                fh::append_int(msg.thread_id, dest);
                break;
            case Kind::Process:
                dest.append(m_pid.data(), m_pid.data() + m_pid.size());
                break;
            case Kind::Level: {
                const auto name = spdlog::level::to_string_view(msg.level);
                dest.append(name.data(), name.data() + name.size());
                break;
            }
            case Kind::Name:
                dest.append(msg.logger_name.data(),
                            msg.logger_name.data() + msg.logger_name.size());
                break;
            case Kind::File:
                if (!msg.source.empty()) {
                    const char* slash = std::strrchr(msg.source.filename, '/');
                    const char* name = slash != nullptr ? slash + 1 : msg.source.filename;
                    dest.append(name, name + std::strlen(name));
                }
                break;
            case Kind::Line:
                if (!msg.source.empty()) fh::append_int(msg.source.line, dest);
                break;
            case Kind::Function:
                if (!msg.source.empty())
                    dest.append(msg.source.funcname,
                                msg.source.funcname + std::strlen(msg.source.funcname));
                break;
            case Kind::Payload:
                dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
                break;
        }
    }

    void AddText(std::string_view text) {
        if (!m_steps.empty() && m_steps.back().kind == Kind::Text) {
            m_steps.back().size += static_cast<uint32_t>(text.size());
        } else {
            m_steps.push_back({Kind::Text, static_cast<uint32_t>(m_texts.size()),
                               static_cast<uint32_t>(text.size())});
        }
        m_texts.append(text);
    }

    // False for a pattern with a flag of another kind, a padding or a '%' that ends it.
    bool Compile() {
        for (std::size_t i = 0; i < m_pattern.size(); ++i) {
            if (m_pattern[i] != '%') {
                AddText(std::string_view(m_pattern).substr(i, 1));
                continue;
            }
            if (++i == m_pattern.size()) return false;
            Kind kind = Kind::Text;
            bool time = false;
            switch (m_pattern[i]) {
                case '%':
                    AddText("%");
                    continue;
                case 'd':
                    kind = Kind::Day, time = true;
                    break;
                case 'm':
                    kind = Kind::Month, time = true;
                    break;
                case 'Y':
                    kind = Kind::Year, time = true;
                    break;
                case 'H':
                    kind = Kind::Hour, time = true;
                    break;
                case 'M':
                    kind = Kind::Minute, time = true;
                    break;
                case 'S':
                    kind = Kind::Second, time = true;
                    break;
                case 'e':
                    kind = Kind::Millis;
                    break;
                case 't':
                    kind = Kind::Thread;
                    break;
                case 'P':
                    kind = Kind::Process;
                    break;
                case 'l':
                    kind = Kind::Level;
                    break;
                case 'n':
                    kind = Kind::Name;
                    break;
                case 's':
                    kind = Kind::File;
                    break;
                case '#':
                    kind = Kind::Line;
                    break;
                case '!':
                    kind = Kind::Function;
                    break;
                case 'v':
                    kind = Kind::Payload;
                    break;
                default:
                    return false;
            }
            m_needsTime = m_needsTime || time;
            m_steps.push_back({kind});
        }
        return true;
    }

    std::string m_pattern;
    std::unique_ptr<spdlog::formatter> m_library;
    std::vector<Step> m_steps;
    std::vector<Step> m_line;  // m_steps with their runs of the second
    std::vector<Run> m_runs;
    std::string m_texts;
    bool m_needsTime = false;
    std::chrono::seconds m_lastSecs = std::chrono::seconds::min();
    std::tm m_tm{};
    std::string m_pid = std::to_string(GetCurrentProcessId());
};

std::shared_ptr<spdlog::sinks::sink> MakeDebuggerSink(int level, const std::string* pattern) {
    auto sink = std::make_shared<DebuggerSink>();
    sink->set_level(static_cast<spdlog::level::level_enum>(level));
    if (pattern != nullptr) SetLogPattern(*sink, *pattern);
    return sink;
}

}  // namespace

void SetLogPattern(spdlog::sinks::sink& sink, const std::string& pattern) {
    sink.set_formatter(std::make_unique<PlainPatternFormatter>(pattern));
}

std::unique_ptr<spdlog::formatter> MakeLogFormatter(const std::string& pattern) {
    return std::make_unique<PlainPatternFormatter>(pattern);
}

// ---- ThreadFormattedSink ------------------------------------------------------------
ThreadFormattedSink::ThreadFormattedSink()
    : m_formatter(std::make_unique<spdlog::pattern_formatter>()),
      m_formatterId(g_nextFormatterId.fetch_add(1)) {}

void ThreadFormattedSink::log(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    Format(msg, line);
    Write(msg, line);
}

void ThreadFormattedSink::set_pattern(const std::string& pattern) {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void ThreadFormattedSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    std::lock_guard lock(m_formatterLock);
    m_formatter = std::move(formatter);
    m_formatterId.store(g_nextFormatterId.fetch_add(1));
}

void ThreadFormattedSink::Format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& line) {
    if (!t_formattersGone) {
        auto& copies = t_formatters.copies;
        const uint64_t id = m_formatterId.load();
        for (auto& copy : copies) {
            if (copy.id == id) return copy.formatter->format(msg, line);
        }
        std::unique_lock lock(m_formatterLock);
        ThreadFormatters::Copy copy{m_formatterId.load(), m_formatter->clone()};
        lock.unlock();
        if (copies.size() == ThreadFormatters::kKept) copies.erase(copies.begin());
        copies.push_back(std::move(copy));
        return copies.back().formatter->format(msg, line);
    }
    std::lock_guard lock(m_formatterLock);
    m_formatter->format(msg, line);
}

// ---- RotatingFileSink ---------------------------------------------------------------
namespace {
// The logs hold labels and the paths clients name: their folder and every file the
// library opens (a rotation makes new ones) are open to the owner and the service group
// only, whatever the umask.
void PrepareLogFolder(const std::string& path) {
    plat::make_log_folder(fs::path(path).parent_path());
}

spdlog::file_event_handlers LogFileHandlers() {
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        if (file != nullptr) plat::set_log_file_mode(::fileno(file));
    };
    return handlers;
}

// Lines waiting in the ring that wake the sink's thread (at most a quarter of the ring).
constexpr std::size_t kBatchBytes = 64u << 10;
// The most the sink's thread takes out of the ring before it writes.
constexpr std::size_t kTakenBytes = 256u << 10;
// A line longer than this part of the ring is kept on the heap, the ring holding its place.
constexpr std::size_t kLongLineShare = 8;
// The most that the batch's buffers keep after a write.
constexpr std::size_t kMostKeptBytes = 2 * kTakenBytes;

constexpr std::size_t kHeaderBytes = sizeof(uint64_t);
// A header: a line in the ring, its size shifted by one and the lowest bit set; a line
// on the heap, 2, its std::string's address in the next 8 bytes.
constexpr uint64_t kOnHeap = 2;

constexpr std::size_t Padded(std::size_t size) {
    return (size + 7) & ~std::size_t{7};
}

std::size_t RingSize(std::size_t bytes) {
    std::size_t size = 4096;
    while (size < bytes) size <<= 1;
    return size;
}
}  // namespace

RotatingFileSink::RotatingFileSink(const std::string& path, std::size_t maxSize,
                                   std::size_t maxFiles)
    : m_maxSize(maxSize) {
    auto file = std::make_unique<spdlog::sinks::rotating_file_sink_st>(
        (PrepareLogFolder(path), path), maxSize, maxFiles, false, LogFileHandlers());
    file->set_formatter(std::make_unique<AsFormatted>());
    m_path = file->filename();
    m_file = std::move(file);
    // What the library's sink counts as it opens the file: the size the file has.
    std::error_code ec;
    const auto size = fs::file_size(m_path, ec);
    m_fileSize = ec ? 0 : static_cast<std::size_t>(size);
    Start(kRingBytes);
}

RotatingFileSink::RotatingFileSink(std::unique_ptr<spdlog::sinks::sink> file, std::size_t maxSize,
                                   std::size_t ringBytes)
    : m_file(std::move(file)), m_maxSize(maxSize) {
    m_file->set_formatter(std::make_unique<AsFormatted>());
    Start(ringBytes);
}

void RotatingFileSink::Start(std::size_t ringBytes) {
    m_ringBytes = RingSize(ringBytes);
    m_ring.reset(
        static_cast<uint64_t*>(std::calloc(m_ringBytes / sizeof(uint64_t), sizeof(uint64_t))));
    if (m_ring == nullptr) throw std::bad_alloc();
    m_wakeBytes = std::min(kBatchBytes, m_ringBytes / 4);
    m_thread = std::thread([this] { Run(); });
}

RotatingFileSink::~RotatingFileSink() {
    {
        std::lock_guard lock(m_wakeLock);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

std::string RotatingFileSink::filename() {
    return m_path;
}

void RotatingFileSink::CopyIn(uint64_t at, const char* data, std::size_t size) {
    auto* ring = reinterpret_cast<char*>(m_ring.get());
    const std::size_t from = static_cast<std::size_t>(at) & (m_ringBytes - 1);
    const std::size_t first = std::min(size, m_ringBytes - from);
    std::memcpy(ring + from, data, first);
    std::memcpy(ring, data + first, size - first);
}

void RotatingFileSink::CopyOut(uint64_t at, std::size_t size, std::string& text) const {
    const auto* ring = reinterpret_cast<const char*>(m_ring.get());
    const std::size_t from = static_cast<std::size_t>(at) & (m_ringBytes - 1);
    const std::size_t first = std::min(size, m_ringBytes - from);
    text.append(ring + from, first);
    text.append(ring, size - first);
}

void RotatingFileSink::Clear(uint64_t at, std::size_t size) {
    auto* ring = reinterpret_cast<char*>(m_ring.get());
    const std::size_t from = static_cast<std::size_t>(at) & (m_ringBytes - 1);
    const std::size_t first = std::min(size, m_ringBytes - from);
    std::memset(ring + from, 0, first);
    std::memset(ring, 0, size - first);
}

void RotatingFileSink::Write(const spdlog::details::log_msg&, spdlog::memory_buf_t& line) {
    const std::size_t size = line.size();
    const bool onHeap = size > m_ringBytes / kLongLineShare;
    const std::size_t need = kHeaderBytes + (onHeap ? sizeof(std::string*) : Padded(size));
    std::unique_ptr<std::string> text;
    if (onHeap) text = std::make_unique<std::string>(line.data(), size);
    // The place of the line: the lines keep the order of their claims. The head read after
    // the tail is past it (the sink's thread moves the tail to a head it has read).
    uint64_t tail = m_tail.load(std::memory_order_acquire);
    uint64_t at = m_head.load(std::memory_order_relaxed);
    for (;;) {
        if (at + need - tail > m_ringBytes) {
            const uint64_t taken = m_tail.load(std::memory_order_acquire);
            if (taken == tail) {
                m_lost.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            tail = taken;
            at = m_head.load(std::memory_order_relaxed);
            continue;
        }
        // The sink's thread clears what it takes before it moves the tail on.
        if (m_head.compare_exchange_weak(at, at + need, std::memory_order_seq_cst,
                                         std::memory_order_relaxed))
            break;
    }
    uint64_t header = 0;
    if (onHeap) {
        std::string* kept = text.release();
        CopyIn(at + kHeaderBytes, reinterpret_cast<const char*>(&kept), sizeof kept);
        header = kOnHeap;
    } else {
        CopyIn(at + kHeaderBytes, line.data(), size);
        header = (uint64_t{size} << 1) | 1;
    }
    // Headers are 8-byte aligned and never wrap.
    std::atomic_ref<uint64_t>(m_ring[(at & (m_ringBytes - 1)) / sizeof(uint64_t)])
        .store(header, std::memory_order_release);
    // The sink's thread sleeps until a batch is waiting (or a flush, or the end).
    if (at + need - tail >= m_wakeBytes && m_asleep.load(std::memory_order_seq_cst)) {
        std::lock_guard lock(m_wakeLock);
        m_wake.notify_one();
    }
}

bool RotatingFileSink::TakeLines(uint64_t until) {
    uint64_t tail = m_tail.load(std::memory_order_relaxed);
    const uint64_t start = tail;
    bool committed = true;
    while (tail < until && tail - start < kTakenBytes) {
        const uint64_t header =
            std::atomic_ref<uint64_t>(m_ring[(tail & (m_ringBytes - 1)) / sizeof(uint64_t)])
                .load(std::memory_order_acquire);
        if (header == 0) {
            committed = false;
            break;
        }
        std::size_t need = kHeaderBytes;
        if (header == kOnHeap) {
            // 8-byte aligned after its header: never wraps.
            std::string* kept = nullptr;
            std::memcpy(&kept,
                        reinterpret_cast<const char*>(m_ring.get()) +
                            ((tail + kHeaderBytes) & (m_ringBytes - 1)),
                        sizeof kept);
            std::unique_ptr<std::string> text(kept);
            m_writingText.append(*text);
            m_writingSizes.push_back(static_cast<uint32_t>(text->size()));
            need += sizeof kept;
        } else {
            const std::size_t size = static_cast<std::size_t>(header >> 1);
            CopyOut(tail + kHeaderBytes, size, m_writingText);
            m_writingSizes.push_back(static_cast<uint32_t>(size));
            need += Padded(size);
        }
        Clear(tail, need);
        tail += need;
    }
    m_tail.store(tail, std::memory_order_release);
    return committed;
}

void RotatingFileSink::AddLostLinesNote() {
    const uint64_t lost = m_lost.exchange(0, std::memory_order_relaxed);
    if (lost == 0) return;
    const std::string text = fmt::format(
        "{} log lines were not written: the log file took them more slowly than they came", lost);
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t{}, spdlog::level::warn,
                                 text);
    spdlog::memory_buf_t line;
    Format(msg, line);
    m_writingText.append(line.data(), line.size());
    m_writingSizes.push_back(static_cast<uint32_t>(line.size()));
}

void RotatingFileSink::Run() {
    unsigned waits = 0;  // tries in a row that found the tail's line not yet committed
    for (;;) {
        const uint64_t head = m_head.load(std::memory_order_seq_cst);
        const bool committed = TakeLines(head);
        AddLostLinesNote();
        if (!m_writingSizes.empty()) {
            WriteBatch();
            m_unflushed.store(true, std::memory_order_relaxed);
            m_written.store(m_tail.load(std::memory_order_relaxed), std::memory_order_release);
        }
        const uint64_t tail = m_tail.load(std::memory_order_relaxed);

        std::unique_lock lock(m_wakeLock);
        if (m_flushUntil > m_flushedUntil && tail >= m_flushUntil) {
            const uint64_t until = m_flushUntil;
            lock.unlock();
            try {
                m_file->flush();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[*** LOG ERROR ***] [%s] %s\n", m_path.c_str(), e.what());
            }
            m_unflushed.store(false, std::memory_order_relaxed);
            lock.lock();
            m_flushedUntil = std::max(m_flushedUntil, until);
            m_flushed.notify_all();
        }
        if (!committed) {
            lock.unlock();
            // A thread is between its claim and its commit: a moment, unless it was preempted.
            if (++waits < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        waits = 0;
        if (tail < head) continue;  // more than one take's worth was waiting
        if (m_stopping) {
            if (m_head.load(std::memory_order_seq_cst) > tail) continue;
            m_stopped = true;
            lock.unlock();
            try {
                m_file->flush();
            } catch (...) {
                // The file's last lines failed at the sink's end: nowhere to say so.
            }
            lock.lock();
            m_flushed.notify_all();
            return;
        }
        m_asleep.store(true, std::memory_order_seq_cst);
        m_wake.wait(lock, [&] {
            return m_stopping || m_flushUntil > m_flushedUntil ||
                   m_head.load(std::memory_order_seq_cst) - tail >= m_wakeBytes ||
                   m_lost.load(std::memory_order_relaxed) != 0;
        });
        m_asleep.store(false, std::memory_order_relaxed);
    }
}

void RotatingFileSink::WriteBatch() {
    const std::string& text = m_writingText;
    const std::vector<uint32_t>& sizes = m_writingSizes;
    // The lines go to the library's sink in runs that it writes as one: a run ends before
    // the line at which the sink rotates the files (the line that would take the file past
    // its size, when the file holds something), so each file gets the lines it would get
    // line by line. A line the library's sink fails (a rotation that can not rename a
    // file) is lost, not the others, and the failure is told on the standard error.
    std::size_t at = 0;
    for (std::size_t first = 0; first < sizes.size();) {
        const bool rotates = m_fileSize > 0 && m_fileSize + sizes[first] > m_maxSize;
        std::size_t size = rotates ? 0 : m_fileSize;
        std::size_t length = 0;
        std::size_t end = first;
        do {
            size += sizes[end];
            length += sizes[end];
            ++end;
        } while (end < sizes.size() && size + sizes[end] <= m_maxSize);
        try {
            m_file->log(spdlog::details::log_msg(spdlog::source_loc{}, {}, spdlog::level::info,
                                                 spdlog::string_view_t(text.data() + at, length)));
            m_fileSize = size;
            at += length;
            first = end;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[*** LOG ERROR ***] [%s] %s\n", m_path.c_str(), e.what());
            // The run's first line is lost; the library's sink begins a new file after a
            // failed rotation.
            if (rotates) m_fileSize = 0;
            at += sizes[first];
            ++first;
        }
    }
    m_writingText.clear();
    m_writingSizes.clear();
    // A batch of long lines does not keep its size for good.
    if (m_writingText.capacity() > kMostKeptBytes) std::string().swap(m_writingText);
    if (m_writingSizes.capacity() * sizeof(uint32_t) > kMostKeptBytes)
        std::vector<uint32_t>().swap(m_writingSizes);
}

void RotatingFileSink::flush() {
    const uint64_t until = m_head.load(std::memory_order_seq_cst);
    // Nothing logged since the last flush: no need to wake the sink's thread.
    if (m_written.load(std::memory_order_acquire) == until &&
        !m_unflushed.load(std::memory_order_relaxed) && m_lost.load(std::memory_order_relaxed) == 0)
        return;
    std::unique_lock lock(m_wakeLock);
    if (m_stopped) return;
    m_flushUntil = std::max(m_flushUntil, until);
    m_wake.notify_one();
    m_flushed.wait(lock, [&] { return m_flushedUntil >= until || m_stopped; });
}

// ---- SpdLogConfigurations ----------------------------------------------------------
SpdLogConfigurations::SpdLogConfigurations(const std::string& folder)
    : m_folder(folder),
      m_configPath((fs::path(folder) / kConfigFileName).string()),
      m_logFolder(ResolveFolder(folder, {})) {
    m_defaultDebuggerSink = MakeDebuggerSink(spdlog::level::warn, nullptr);

    std::string libraryError;
    switch (ReadConfigFile(libraryError)) {
        case ReadResult::Read:
            if (!m_debuggerSinkConfigured) {
                SinkSetup setup{kDebuggerSinkType, {}, {}, spdlog::level::warn, 0, 0};
                AddSink("msvc_logger", m_defaultDebuggerSink, setup);
            }
            break;
        case ReadResult::Invalid:
            UseFallbackLogger();
            m_logger->error(
                "Could not find valid \"vxlog_config.xml\" file in the path {}. File logging "
                "will be disabled.",
                plat::to_win_path_utf8(m_configPath));
            break;
        case ReadResult::LibraryError:
            UseFallbackLogger();
            m_logger->error("{}", libraryError);
            break;
    }
    spdlog::flush_every(std::chrono::seconds(kFlushIntervalSeconds));
}

void SpdLogConfigurations::AddSink(const std::string& loggerName,
                                   std::shared_ptr<spdlog::sinks::sink> sink, SinkSetup setup) {
    if (m_logger == nullptr) {
        m_logger = std::make_shared<spdlog::logger>(loggerName, std::move(sink));
        m_logger->set_level(spdlog::level::debug);
        m_logger->flush_on(spdlog::level::off);
    } else {
        m_logger->sinks().push_back(std::move(sink));
    }
    m_sinks.push_back(std::move(setup));
}

void SpdLogConfigurations::UseFallbackLogger() {
    m_logger.reset();
    m_sinks.clear();
    SinkSetup setup{kDebuggerSinkType, {}, {}, spdlog::level::warn, 0, 0};
    AddSink("msvc_logger", m_defaultDebuggerSink, setup);
}

SpdLogConfigurations::ReadResult SpdLogConfigurations::ReadConfigFile(std::string& libraryError) {
    pugi::xml_document doc;
    if (!doc.load_file(m_configPath.c_str())) return ReadResult::Invalid;

    pugi::xml_node sinks = doc.child("log_configuration").child("sinks");
    try {
        for (pugi::xml_node node : sinks.children("sink")) {
            std::string type = node.attribute("type").as_string();
            std::string folder;
            std::string pattern;
            unsigned level = 4;
            std::uint64_t maxSize = kDefaultMaxFileSizeKiB * 1024ull;
            unsigned maxFiles = kDefaultMaxFileCount;
            for (pugi::xml_node prop : node.children("property")) {
                std::string_view key = prop.attribute("key").as_string();
                pugi::xml_attribute value = prop.attribute("value");
                if (key == "log_path") {
                    folder = Trim(value.as_string());
                } else if (key == "log_pattern") {
                    pattern = value.as_string();
                } else if (key == "max_file_size") {
                    unsigned kib = value.as_uint();
                    // In 64 bits: a large value must not wrap to a tiny size.
                    if (kib > kDefaultMaxFileSizeKiB) maxSize = std::uint64_t{kib} * 1024;
                } else if (key == "max_file_count") {
                    unsigned count = value.as_uint();
                    if (count > kDefaultMaxFileCount) maxFiles = count;
                } else if (key == "log_level") {
                    unsigned wanted = value.as_uint();
                    if (wanted <= spdlog::level::critical) level = wanted;
                }
            }

            if (type == kRotatingSinkType) {
                m_logFolder = ResolveFolder(m_folder, folder);
                std::string path = (fs::path(m_logFolder) / kLogFileName).string();
                auto sink = std::make_shared<RotatingFileSink>(
                    path, static_cast<std::size_t>(maxSize), maxFiles);
                SetLogPattern(*sink, pattern);
                sink->set_level(static_cast<spdlog::level::level_enum>(level));
                AddSink("file_logger", sink,
                        {type, path, pattern, static_cast<int>(level),
                         static_cast<std::size_t>(maxSize), maxFiles});
            } else if (type == kDebuggerSinkType) {
                m_debuggerSinkConfigured = true;
                AddSink("msvc_logger", MakeDebuggerSink(static_cast<int>(level), &pattern),
                        {type, {}, pattern, static_cast<int>(level), 0, 0});
            }
        }
    } catch (const std::exception& e) {
        libraryError = e.what();
        return ReadResult::LibraryError;
    }
    return ReadResult::Read;
}

// ---- LoggingManager ------------------------------------------------------------------
int LoggingManager::InitializeLogging() {
    return InitializeLogging(GetProgramFolder());
}

int LoggingManager::InitializeLogging(const std::string& folder) {
    auto configurations = std::make_shared<SpdLogConfigurations>(folder);
    std::lock_guard lock(m_lock);
    m_configurations = configurations;
    spdlog::set_default_logger(configurations->GetLogger());
    return 0;
}

std::shared_ptr<SpdLogConfigurations> LoggingManager::GetConfigurations() const {
    std::lock_guard lock(m_lock);
    return m_configurations;
}

std::string LoggingManager::GetLogFolder() const {
    std::lock_guard lock(m_lock);
    return m_configurations != nullptr ? m_configurations->GetLogFolder() : std::string();
}

namespace {
std::atomic<LoggingManager*> g_loggingManager{nullptr};
std::mutex g_loggingStartLock;
std::atomic<uint8_t> g_engDbgFlag{0};
}  // namespace

LoggingManager* GetLoggingManager() {
    return g_loggingManager.load();
}

int StartLogging(bool* created) {
    std::lock_guard lock(g_loggingStartLock);
    if (created != nullptr) *created = false;
    if (g_loggingManager.load() != nullptr) return 0;
    // Never destroyed: threads of the plug-ins may log until the process ends.
    auto* manager = new LoggingManager;
    int result = manager->InitializeLogging();
    ReadEngDbgStrRegistry();
    g_loggingManager.store(manager);
    if (created != nullptr) *created = true;
    return result;
}

// ---- Engineering-debug switch ----------------------------------------------------------
void ReadEngDbgStrRegistry() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    DWORD value = 0;
    DWORD size = sizeof value;
    LSTATUS status = RegQueryValueExW(key, u"EngDbgStr", nullptr, nullptr,
                                      reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    g_engDbgFlag.store(status == ERROR_SUCCESS && size == sizeof value && value != 0 ? 1 : 0);
}

uint8_t GetEngDbgFlag() {
    return g_engDbgFlag.load();
}

LoggingConfiguration GetLoggingConfiguration() {
    LoggingConfiguration config;
    config.byEngDbgFlag = GetEngDbgFlag();
    config.pLogger = spdlog::default_logger();
    return config;
}

// ---- SystemInfoLog ---------------------------------------------------------------------
SystemInfoLog::SystemInfoLog(const std::string& folder)
    : m_path((fs::path(ResolveFolder(GetProgramFolder(), folder)) / kFileName).string()) {
    try {
        PrepareLogFolder(m_path);
        auto sink =
            std::make_shared<spdlog::sinks::basic_file_sink_mt>(m_path, true, LogFileHandlers());
        sink->set_level(spdlog::level::trace);
        SetLogPattern(*sink, kPattern);
        auto logger = std::make_shared<spdlog::logger>(kLoggerName, std::move(sink));
        logger->set_level(spdlog::level::debug);
        // Registered so that the periodic flush reaches it; it replaces an earlier one.
        spdlog::drop(kLoggerName);
        spdlog::register_logger(logger);
        m_logger = std::move(logger);
    } catch (const std::exception& e) {
        VX_LOG_ERROR("{}", e.what());
    }
}

SystemInfoLog::~SystemInfoLog() {
    if (m_logger == nullptr) return;
    m_logger->flush();
    if (spdlog::get(kLoggerName) == m_logger) spdlog::drop(kLoggerName);
}

void SystemInfoLog::WriteSystemInformation(const std::string& productVersion,
                                           const std::string& osName, const std::string& osBuild,
                                           const std::string& architecture, unsigned processors) {
    if (m_logger == nullptr) return;
    const std::string rule(104, '=');
    m_logger->info("{}", rule);
    m_logger->info("\t\t\t\t\t\t\t\tSystem Information\t\t\t\t");
    m_logger->info("{}", rule);
    m_logger->info("\t\t\tVellicor Version \t\t:{}", productVersion);
    m_logger->info("\t\t\tOperating System Name \t\t:{}", osName);
    m_logger->info("\t\t\tOperating System Build Id \t:{}", osBuild);
    m_logger->info("\t\t\tProcessor Architecture \t\t:{}", architecture);
    m_logger->info("\t\t\tNumber of Processors \t\t:{}", processors);
    m_logger->info("{}", rule);
    m_logger->flush();
}
