// What the machine is: processors, memory and the system's name.
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "internal.h"

namespace {

WORD architecture_of(const std::string& machine) {
    if (machine == "x86_64") return PROCESSOR_ARCHITECTURE_AMD64;
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86")
        return PROCESSOR_ARCHITECTURE_INTEL;
    if (machine == "aarch64") return PROCESSOR_ARCHITECTURE_ARM64;
    if (machine.rfind("arm", 0) == 0) return PROCESSOR_ARCHITECTURE_ARM;
    return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

// Pages of the process's address space in use (the first field of statm).
ULONGLONG used_address_space() {
    unsigned long long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "re")) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * static_cast<ULONGLONG>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

void GetSystemInfo(LPSYSTEM_INFO info) {
    if (!info) return;
    *info = SYSTEM_INFO{};
    struct utsname uts {};
    ::uname(&uts);
    info->wProcessorArchitecture = architecture_of(uts.machine);
    info->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(ULONG_PTR{0x10000});
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(ULONG_PTR{0x7FFFFFFEFFFF});
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    info->dwNumberOfProcessors = online > 0 ? static_cast<DWORD>(online) : 1;
    info->dwActiveProcessorMask = info->dwNumberOfProcessors >= 64
                                      ? ~DWORD_PTR{0}
                                      : (DWORD_PTR{1} << info->dwNumberOfProcessors) - 1;
    info->dwProcessorType =
        info->wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? PROCESSOR_AMD_X8664
        : info->wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? PROCESSOR_INTEL_PENTIUM
                                                                       : 0;
    info->dwAllocationGranularity = 0x10000;
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
    if (!status || status->dwLength != sizeof(MEMORYSTATUSEX))
        return plat::fail(ERROR_INVALID_PARAMETER);
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return plat::io::fail_errno();
    const ULONGLONG unit = si.mem_unit ? si.mem_unit : 1;
    status->ullTotalPhys = si.totalram * unit;
    status->ullAvailPhys = (si.freeram + si.bufferram) * unit;
    status->ullTotalPageFile = (si.totalram + si.totalswap) * unit;
    status->ullAvailPageFile = (si.freeram + si.bufferram + si.freeswap) * unit;
    status->dwMemoryLoad = status->ullTotalPhys == 0
                               ? 0
                               : static_cast<DWORD>((status->ullTotalPhys - status->ullAvailPhys) *
                                                    100 / status->ullTotalPhys);
    status->ullTotalVirtual = 0x7FFFFFFEFFFF - 0x10000 + 1;
    const ULONGLONG used = used_address_space();
    status->ullAvailVirtual = used < status->ullTotalVirtual ? status->ullTotalVirtual - used : 0;
    status->ullAvailExtendedVirtual = 0;
    return TRUE;
}

namespace plat {

OsVersion os_version() {
    struct utsname uts {};
    ::uname(&uts);
    OsVersion v{"", uts.release};
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
            v.name = line.substr(12);
            if (v.name.size() >= 2 && (v.name.front() == '"' || v.name.front() == '\''))
                v.name = v.name.substr(1, v.name.size() - 2);
        }
        if (!v.name.empty()) break;
    }
    if (v.name.empty()) v.name = uts.sysname;
    return v;
}

}  // namespace plat
