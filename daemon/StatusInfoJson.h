// The controller's status info as it travels to the application: a JSON object with
// the five keys that are always present and "pid", "clients", "lastError" only when
// they have a value.
#pragma once

#include "core/Json.h"
#include "daemon/ServerController.h"

namespace kova::daemon {

[[nodiscard]] Json statusInfoJson(const StatusInfo& info);

}  // namespace kova::daemon
