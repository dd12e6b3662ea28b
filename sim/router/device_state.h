#pragma once

#include <boost/json/object.hpp>

#include <mutex>
#include <string>

namespace routersim {

// What the simulated router reports about itself.
struct DeviceSnapshot {
  std::string deviceName = "Pelix-Router";
  std::string hbxHostname = "HBX-NAS";
  std::string fwVersion = "1.2.3";
  int clients = 23;
};

// The router's mutable settings, changed by PATCH device_name and by the lab.
class DeviceState {
 public:
  explicit DeviceState(DeviceSnapshot initial = {});

  DeviceSnapshot Get() const;
  void SetDeviceName(std::string name);
  // Takes the members deviceName, hbxHostname, fwVersion and clients that are
  // present; answers an error text when one has the wrong type.
  std::string Apply(const boost::json::object& changes);
  void Reset();

  static boost::json::object ToJson(const DeviceSnapshot& snapshot);

 private:
  const DeviceSnapshot initial_;
  mutable std::mutex mutex_;
  DeviceSnapshot current_;
};

}  // namespace routersim
