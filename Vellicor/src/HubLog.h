// Log calls of the hub, the device registry and the loader: the service's default
// logger, with source file, line and function, each call guarded by the level.
// Levels: 1 debug, 2 info, 3 warning, 4 error, 5 critical.
#pragma once

#include <spdlog/spdlog.h>

#define HUB_LOG(level, ...)                                                                   \
    do {                                                                                      \
        auto* hub_logger_ = ::spdlog::default_logger_raw();                                   \
        if (hub_logger_ != nullptr && hub_logger_->should_log(level)) {                       \
            hub_logger_->log(                                                                 \
                ::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, \
                level, __VA_ARGS__);                                                          \
        }                                                                                     \
    } while (false)

#define HUB_DEBUG(...) HUB_LOG(::spdlog::level::debug, __VA_ARGS__)
#define HUB_INFO(...) HUB_LOG(::spdlog::level::info, __VA_ARGS__)
#define HUB_WARN(...) HUB_LOG(::spdlog::level::warn, __VA_ARGS__)
#define HUB_ERROR(...) HUB_LOG(::spdlog::level::err, __VA_ARGS__)
