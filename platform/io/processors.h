// Internal: the mask of the processors a process may run on, as the system reports it.
#pragma once

#include "platform/io.h"

namespace plat::io {

// One bit for each of the first `count` processors; every bit once the count fills the mask.
DWORD_PTR processor_mask(DWORD count);

}  // namespace plat::io
