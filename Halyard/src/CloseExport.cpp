#include "CloseExport.h"

#include <mutex>

#include "HalyardGlobals.h"
#include "SSIScanner.h"
#include "ScannerRemoval.h"
#include "transport_results.h"

int Close(uint64_t deviceHandle) {
    CSSIScanner* scanner = nullptr;
    int result = TL_SUCCESS;
    {
        std::lock_guard lock(m_crsCommandLock);
        scanner = gScannerList.Find(deviceHandle);
        // One whose connection has ended has reported it: it is the window's to remove.
        if (scanner == nullptr || scanner->ReaderEnded()) return TL_ERR_NOT_OPEN;
        // Out of the list before its reader stops, so that the reader's end report finds
        // nothing: the window neither unpairs it nor tells the service.
        gScannerList.Remove(scanner);
        if (scanner->Close() != 0) {
            // Its reader did not end: listed again, as it was. One that ended since has
            // reported an end that may have found nothing: it is removed here.
            if (gScannerList.AddIfConnected(scanner)) return TL_ERR_NOT_OPEN;
            result = TL_ERR_NOT_OPEN;
        }
    }
    // Released without the command lock: its threads may want it before they end.
    RemoveClosedScanner(scanner);
    return result;
}
