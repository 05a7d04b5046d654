#include "CloseExport.h"

#include <mutex>

#include "HalyardGlobals.h"
#include "SSIScanner.h"
#include "ScannerRemoval.h"
#include "transport_results.h"

int Close(uint64_t deviceHandle) {
    {
        std::lock_guard lock(m_crsCommandLock);
        CSSIScanner* scanner = gScannerList.Find(deviceHandle);
        if (scanner == nullptr || scanner->Close() != 0) return TL_ERR_NOT_OPEN;
    }
    RemoveScanner(deviceHandle, false, false);
    return TL_SUCCESS;
}
