/*
 * Parses fault descriptions from JSON and keeps at most one per path, handing them out as requests
 * arrive. One mutex guards the map, so looking up a fault and counting it down form a single step.
 */
#include "tools/kova-devbackend/FaultPlan.h"

namespace kova::devbackend {

std::optional<Fault> faultFromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Fault fault;
    fault.delayMs = static_cast<int>(jsonInteger(value, "delay_ms").value_or(0));
    fault.status = static_cast<int>(jsonInteger(value, "status").value_or(0));
    if (const Json* body = jsonMember(value, "body")) {
        fault.body = body->is_string() ? body->get<std::string>() : serializeJson(*body);
    }
    fault.malformed = jsonBool(value, "malformed").value_or(false);
    fault.cutAfterBytes = jsonInteger(value, "cut_after_bytes").value_or(-1);
    fault.times = static_cast<int>(jsonInteger(value, "times").value_or(-1));
    return fault;
}

void FaultPlan::set(const std::string& path, const Fault& fault) {
    std::lock_guard lock(mutex_);
    // Zero remaining uses means removal, so a stored fault has a positive or negative count.
    if (fault.times == 0) {
        faults_.erase(path);
    } else {
        faults_[path] = fault;
    }
}

void FaultPlan::clear() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::optional<Fault> FaultPlan::take(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(path);
    if (it == faults_.end()) it = faults_.find("*");
    if (it == faults_.end()) return std::nullopt;
    // Copied first, because the erase below destroys the entry. With times 2, the first call
    // leaves 1, the second erases the fault, and negative counts are left untouched.
    Fault fault = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    return fault;
}

}  // namespace kova::devbackend
