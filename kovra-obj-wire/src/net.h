// Resolution of "host:port" socket addresses, shared by the listener and the client.
#pragma once

#include <netdb.h>

#include <memory>
#include <string_view>

#include "kovra/obj_wire/wire.h"

namespace kovra::obj_wire::detail {

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Resolves "host:port", "a.b.c.d:port" or "[v6]:port" (port 0..65535) to TCP
// addresses; `passive` for a listener.
WireResult<AddrInfoList> resolve(std::string_view address, bool passive);

}  // namespace kovra::obj_wire::detail
