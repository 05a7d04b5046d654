// What SetLoggingConfiguration receives: the engineering-debug flag and a shared
// reference to the service's default logger. The plug-in takes its own reference
// (copying the shared_ptr) and makes that logger its default; the service releases
// its local reference after the call.
#pragma once

#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <memory>

struct LoggingConfiguration {
    uint8_t byReserved = 0;    // always 0
    uint8_t byEngDbgFlag = 0;  // registry value EngDbgStr non-zero
    uint8_t reserved[6] = {};
    // Logger object's pointer at 8, the reference count's control block at 16.
    std::shared_ptr<spdlog::logger> pLogger;
};
static_assert(sizeof(std::shared_ptr<spdlog::logger>) == 16);
static_assert(sizeof(LoggingConfiguration) == 24 && alignof(LoggingConfiguration) == 8);
static_assert(offsetof(LoggingConfiguration, byReserved) == 0);
static_assert(offsetof(LoggingConfiguration, byEngDbgFlag) == 1);
static_assert(offsetof(LoggingConfiguration, pLogger) == 8);
