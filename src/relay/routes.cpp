/*
 * Binds each method and path to its handler chain, under a prefix whose first segment is the
 * device parameter. RegisterRoutes builds the nested groups and hands the v1 group to
 * V1INITIAL_API, which adds the set-up routes beneath it. All of those share the one relay
 * handler.
 */
#include "relay/routes.h"

namespace relay {

void V1INITIAL_API(frame::RouterGroup& v1, const frame::NamedHandler& relay, frame::Logger& log) {
  log.Info("start initial Pelix API");
  // The prefixes add up, so "/firmware" here is served as "/:device/api/v1/initial/firmware".
  auto initial = v1.Group("/initial");
  initial.PUT("/firmware", {relay});
  initial.GET("/firmware", {relay});
  initial.POST("/firmware", {relay});
  initial.PUT("/remote_fw_info", {relay});
  initial.GET("/wan_port_status", {relay});
  initial.POST("/wireless/location", {relay});
  initial.PATCH("/machine_info", {relay});
  initial.GET("/firmware/upgrade_status", {relay});
  initial.GET("/debugmode/dumplog", {relay});
  initial.PATCH("/wireless/setup", {relay});
  initial.GET("/wireless/setup", {relay});
  initial.PUT("/waninfo", {relay});
  initial.GET("/hbxinfo", {relay});
  initial.PATCH("/system_initial_state", {relay});
  initial.POST("/satellite", {relay});
  initial.GET("/satellite", {relay});
  initial.PUT("/wireless", {relay});
  initial.GET("/wireless", {relay});
  initial.GET("/pelixs", {relay});
  initial.PUT("/user_profiles/local", {relay});
  initial.GET("/user_profiles/default", {relay});
  initial.GET("/region", {relay});
  initial.PUT("/region", {relay});
}

void RegisterRoutes(frame::Engine& engine, const RouteHandlers& h, frame::Logger& log) {
  auto api = engine.Group("/:device/api");
  auto v1 = api.Group("/v1");
  auto v2 = api.Group("/v2");
  v2.GET("/system/machine_info", {h.relay});
  // Registered apart from the other "/initial" routes, so V1INITIAL_API alone does not cover that
  // prefix.
  v1.POST("/initial/login", {h.relay});
  V1INITIAL_API(v1, h.relay, log);
  v1.GET("/verify_device", {h.relay});
  v1.GET("/machine_info", {h.relay});
  v1.GET("/laninfo", {h.relay});
  // Only these three chains may be empty; the relay handler is registered without a check.
  if (!h.login.empty()) v1.POST("/login", h.login);
  if (!h.deviceName.empty()) v1.GET("/hbx/device_name", h.deviceName);
  if (!h.firmware.empty()) v1.GET("/hbx/firmware_version", h.firmware);
  log.Info("start external API");
}

}  // namespace relay
