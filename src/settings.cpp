/*
 * Builds each listener's settings as a new map on every call.
 */
#include "settings.h"

namespace settings {

ServerConfig GetServerConfig() { return {{"HOST", "127.0.0.1"}, {"PORT", "58888"}, {"ENV", "debug"}}; }

ServerConfig GetInternalServerConfig() { return {{"HOST", "198.18.1.10"}, {"PORT", "58889"}, {"ENV", "debug"}}; }

}  // namespace settings
