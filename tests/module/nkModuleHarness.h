#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nkMessagePipeInterfaceImpl.h"
#include "nkModuleFixtures.h"
#include "nkRemoteEnd.h"

// Reads the object's fields, which the host cannot see. The class's type information
// stays inside the module, so the sanitizer's dynamic type check cannot look at it.
#define NK_PROBE_ACCESS __attribute__((no_sanitize("vptr")))
struct nkMessagePipeInterfaceImplProbe {
  NK_PROBE_ACCESS static const nkMessagePipe* pipe(nkMessagePipeInterface& object) {
    return impl(object).pipe.get();
  }
  NK_PROBE_ACCESS static const std::vector<std::uint8_t>& imageBuffer(nkMessagePipeInterface& object) {
    return impl(object).imageBuffer;
  }

 private:
  NK_PROBE_ACCESS static nkMessagePipeInterfaceImpl& impl(nkMessagePipeInterface& object) {
    return static_cast<nkMessagePipeInterfaceImpl&>(object);
  }
};
#undef NK_PROBE_ACCESS
