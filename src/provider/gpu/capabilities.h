#pragma once

// The device part of the collective mode's capability report: protocol, runtime release, backend, the
// device's id and memory, built from the status record's current device listing. Thread-safe.

#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "provider/status/status_board.h"

namespace provider {

struct CapabilityReport {
  nlohmann::json record;  // members in alphabetical order, as every assembled request body
  std::string name;       // the device's whole description line
};

// The report for `deviceID`; an error (the panel's sentence) when the device is no longer listed or its
// memory reading is missing or invalid.
core::Result<CapabilityReport> capabilityReport(StatusBoard& board, const std::string& deviceID);

}  // namespace provider
