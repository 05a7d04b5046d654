/*
 * Constructs the scanner base: member initializers fill the fields, then construction is logged.
 */
#include "Scanner.h"

#include "vx_log.h"

CScanner::CScanner() {
    VX_LOG_DEBUG("Scanner constructor called");
}
