#pragma once

#include <chrono>

#include "default_api.h"
#include "device_state.h"
#include "request_log.h"
#include "script_book.h"

namespace routersim {

// Everything that sessions share; built once by main and handed to every
// listener.
struct SimContext {
  DeviceState device;
  ScriptBook scripts;
  RequestLog log;
  DefaultApi api{device, std::chrono::steady_clock::now()};
};

}  // namespace routersim
