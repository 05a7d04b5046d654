// What the machine is: its processors and the system's name.
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "internal.h"
#include "processors.h"

namespace {

WORD architecture_of(const std::string& machine) {
    if (machine == "x86_64") return PROCESSOR_ARCHITECTURE_AMD64;
    // Takes i386 through i686 alike: four characters, 'i' first and "86" from the third on. The
    // length is tested first so that the index and substr stay in range; the character between
    // them is not checked.
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86")
        return PROCESSOR_ARCHITECTURE_INTEL;
    if (machine == "aarch64") return PROCESSOR_ARCHITECTURE_ARM64;
    if (machine.rfind("arm", 0) == 0) return PROCESSOR_ARCHITECTURE_ARM;
    return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

}  // namespace

DWORD_PTR plat::io::processor_mask(DWORD count) {
    constexpr DWORD bits = sizeof(DWORD_PTR) * 8;
    // A shift by the full width is undefined, so counts from bits up take the first branch. Below
    // that, 4 gives (1 << 4) - 1 = 0xF, and 0 gives no bits.
    return count >= bits ? ~DWORD_PTR{0} : (DWORD_PTR{1} << count) - 1;
}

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
    // sysconf gives -1 when it cannot tell; falling back to 1 keeps at least one bit in the mask
    // built next.
    info->dwNumberOfProcessors = online > 0 ? static_cast<DWORD>(online) : 1;
    info->dwActiveProcessorMask = plat::io::processor_mask(info->dwNumberOfProcessors);
    info->dwProcessorType =
        info->wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? PROCESSOR_AMD_X8664
        : info->wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? PROCESSOR_INTEL_PENTIUM
                                                                       : 0;
    info->dwAllocationGranularity = 0x10000;
}

namespace plat {

OsVersion os_version() {
    struct utsname uts {};
    ::uname(&uts);
    OsVersion v{"", uts.release};
    // The first file that gives a name ends the search; one that cannot be opened just yields no
    // lines.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
            // 12 is the length of PRETTY_NAME= itself.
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
