// Internal: the RFCOMM side of the socket objects, in plain types, for the Windows-named
// calls of rfcomm_api.cpp (which cannot see the system's socket header). Each returns as
// its Windows call does and sets the last error on failure.
#pragma once

#include <cstdint>
#include <string>

#include "platform/winsock.h"

namespace plat::winsock {

SOCKET rfcomm_socket();
int rfcomm_bind(SOCKET s, std::uint64_t address, ULONG port);
int rfcomm_listen(SOCKET s, int backlog);
SOCKET rfcomm_accept(SOCKET s, std::uint64_t* peer, ULONG* port);
// port 0: the channel of service_class in the device's records.
int rfcomm_connect(SOCKET s, std::uint64_t address, ULONG port, const GUID& service_class);
// The bound (or, with peer, the connected peer's) address and channel.
int rfcomm_name(SOCKET s, bool peer, std::uint64_t* address, ULONG* port);
int rfcomm_set_option(SOCKET s, int option, bool on);
// Publishes (or withdraws) the record of a channel bound in this process.
int rfcomm_service(std::uint64_t address, ULONG port, const GUID& service_class,
                   const std::string& name, bool withdraw);
// True for a SOCKET of this layer.
bool is_socket(SOCKET s);

}  // namespace plat::winsock
