/*
 * Holds the simulated router's settings behind one mutex, next to the snapshot it started with,
 * which Reset copies back. Get returns a copy, so a caller sees one consistent set of fields
 * without holding the lock. Apply reports a bad member as text and an accepted change as an empty
 * string.
 */
#include "device_state.h"

namespace routersim {

namespace json = boost::json;

// The copy comes before the move because initial_ is declared ahead of current_; with the members
// swapped, initial_ would be copied from a moved-from snapshot.
DeviceState::DeviceState(DeviceSnapshot initial) : initial_(initial), current_(std::move(initial)) {}

DeviceSnapshot DeviceState::Get() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void DeviceState::SetDeviceName(std::string name) {
  std::lock_guard lock(mutex_);
  current_.deviceName = std::move(name);
}

std::string DeviceState::Apply(const json::object& changes) {
  std::lock_guard lock(mutex_);
  // Changed on a copy so that a bad member leaves everything as it was.
  DeviceSnapshot next = current_;
  for (auto [key, field] : {std::pair{"deviceName", &next.deviceName}, std::pair{"hbxHostname", &next.hbxHostname},
                            std::pair{"fwVersion", &next.fwVersion}}) {
    if (auto it = changes.find(key); it != changes.end()) {
      if (!it->value().is_string()) return std::string(key) + " must be a string";
      *field = std::string(it->value().get_string());
    }
  }
  if (auto it = changes.find("clients"); it != changes.end()) {
    auto count = it->value().is_number() ? it->value().to_number<double>() : -1.0;
    // The range is tested first so that the cast to int cannot overflow. 23.0 passes, 2.5 is cut
    // to 2 and refused, and a non-number arrives as -1.
    if (count < 0 || count > 100000 || count != static_cast<int>(count))
      return "clients must be a whole number from 0 to 100000";
    next.clients = static_cast<int>(count);
  }
  current_ = std::move(next);
  return {};
}

void DeviceState::Reset() {
  std::lock_guard lock(mutex_);
  current_ = initial_;
}

json::object DeviceState::ToJson(const DeviceSnapshot& snapshot) {
  return {{"deviceName", snapshot.deviceName},
          {"hbxHostname", snapshot.hbxHostname},
          {"fwVersion", snapshot.fwVersion},
          {"clients", snapshot.clients}};
}

}  // namespace routersim
