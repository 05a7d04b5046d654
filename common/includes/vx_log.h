// Log calls of the service and the transport plug-ins. Every call names its source
// file, line and function and goes to the process's default spdlog logger (the
// service's, which the plug-ins share); the pattern decides what a line shows and the
// level guards each call. The service sets the default logger once, before it starts
// any thread; a plug-in replaces it only when handed another logger.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <string_view>

namespace vxlog {
// "int CVellicorModule::Run(int)" -> "CVellicorModule::Run".
constexpr std::string_view function_name(std::string_view pretty) {
    // The parameter list is the first '(' outside template arguments.
    std::size_t open = pretty.size();
    int depth = 0;
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        if (pretty[i] == '<') ++depth;
        if (pretty[i] == '>' && depth > 0) --depth;
        if (pretty[i] == '(' && depth == 0) {
            open = i;
            break;
        }
    }
    // The name starts after the last blank before it (the return type ends there).
    std::size_t start = 0;
    depth = 0;
    for (std::size_t i = open; i-- > 0;) {
        if (pretty[i] == '>') ++depth;
        if (pretty[i] == '<' && depth > 0) --depth;
        if (pretty[i] == ' ' && depth == 0) {
            start = i + 1;
            break;
        }
    }
    return pretty.substr(start, open - start);
}

// The name of a log call's function, made when the module is built and kept in it: it
// lives as long as the module that logs with it and allocates nothing, so a plug-in
// that is unloaded leaves nothing behind.
template <std::size_t N>
struct FunctionName {
    char text[N] = {};
    constexpr explicit FunctionName(const char (&pretty)[N]) {
        const std::string_view name = function_name(std::string_view(pretty, N - 1));
        for (std::size_t i = 0; i < name.size(); ++i) text[i] = name[i];
    }
};
}  // namespace vxlog

// A call site that names its function itself, for lines whose function name is
// fixed (the text must live as long as the process).
#define VX_LOG_AT(function, lvl, ...) VX_LOG_SITE_(function, lvl, __VA_ARGS__)
#define VX_LOG(lvl, ...)                                                    \
    do {                                                                    \
        static constexpr vxlog::FunctionName vx_name_(__PRETTY_FUNCTION__); \
        VX_LOG_SITE_(vx_name_.text, lvl, __VA_ARGS__);                      \
    } while (0)
#define VX_LOG_SITE_(function, lvl, ...)                                               \
    do {                                                                               \
        spdlog::logger* vx_logger_ = spdlog::default_logger_raw();                     \
        if (vx_logger_ != nullptr && vx_logger_->should_log(lvl)) {                    \
            static const char* const vx_function_ = function;                          \
            vx_logger_->log(spdlog::source_loc{__FILE__, __LINE__, vx_function_}, lvl, \
                            __VA_ARGS__);                                              \
        }                                                                              \
    } while (0)
// A call site whose function name is given at each call (code that logs for its callers).
#define VX_LOG_NAMED(function, lvl, ...)                                                         \
    do {                                                                                         \
        spdlog::logger* vx_logger_ = spdlog::default_logger_raw();                               \
        if (vx_logger_ != nullptr && vx_logger_->should_log(lvl))                                \
            vx_logger_->log(spdlog::source_loc{__FILE__, __LINE__, function}, lvl, __VA_ARGS__); \
    } while (0)
#define VX_LOG_DEBUG(...) VX_LOG(spdlog::level::debug, __VA_ARGS__)
#define VX_LOG_INFO(...) VX_LOG(spdlog::level::info, __VA_ARGS__)
#define VX_LOG_WARN(...) VX_LOG(spdlog::level::warn, __VA_ARGS__)
#define VX_LOG_ERROR(...) VX_LOG(spdlog::level::err, __VA_ARGS__)
#define VX_LOG_CRITICAL(...) VX_LOG(spdlog::level::critical, __VA_ARGS__)
