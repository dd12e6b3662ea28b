#pragma once
// Every fixed setting of the service, in one place. Only main reads it; the
// components get what they need through their constructors.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace settings {

// Listener settings: HOST, PORT and ENV (the framework mode).
using ServerConfig = std::map<std::string, std::string>;
ServerConfig GetServerConfig();          // local listener
ServerConfig GetInternalServerConfig();  // link listener

// The link address may come up after the service starts: its listener
// tries again this often until it can listen.
inline constexpr std::chrono::seconds LINK_LISTEN_RETRY{5};

inline constexpr std::string_view LOG_FILE_PATH = "/var/log/pelix";
inline constexpr std::string_view LOG_FILE_NAME = "webframework.log";
// The log files together stay within this many MB (2^20 bytes), unless the
// environment variable names another bound.
inline constexpr std::string_view LOG_MAX_MB_ENV = "PELIX_LOG_MAX_MB";
inline constexpr std::uint64_t LOG_MAX_MB_DEFAULT = 256;
// How long log entries gather before the log writer writes them together.
inline constexpr std::chrono::microseconds LOG_WRITE_LINGER{1000};

inline constexpr std::string_view WEB_ROOT_PREFIX = "/";
inline constexpr std::string_view WEB_ROOT_DIR = "/var/www/pelix";
inline constexpr std::string_view FIRMWARE_PREFIX = "/firmware";
inline constexpr std::string_view FIRMWARE_DIR = "/var/www/firmware";
inline const std::vector<std::string> MIME_TABLES = {"/etc/mime.types", "/etc/apache2/mime.types",
                                                     "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"};

// The router on the private link.
inline constexpr std::string_view BACKEND_BASE = "http://198.18.1.1:58080";
inline constexpr std::string_view BACKEND_WS_BASE = "ws://198.18.1.1:58080";
// Largest WebSocket message the bridge takes from either side.
inline constexpr std::size_t WS_MESSAGE_MAX = 16 << 20;
// How long the bridge waits for the backend's WebSocket, and how often it
// sends the caller the latest backend message.
inline constexpr std::chrono::seconds WS_DIAL_TIMEOUT{45};
inline constexpr std::chrono::seconds WS_RESEND_INTERVAL{5};
// Pause before the relay answers a transport failure.
inline constexpr std::chrono::seconds RELAY_FAILURE_PAUSE{1};
inline const std::vector<std::string> LINK_ALLOW_LIST = {"198.18.1.1"};
inline const std::vector<std::string> DEVICE_NAME_ALLOW_LIST = {"127.0.0.1", "198.18.1.1"};
inline constexpr std::string_view ZID_LOGIN_PATH = "/pelix/api/v1/zid_login";
inline constexpr std::string_view ZID_LOGIN_BACKEND_PATH = "/pelix/api/v1/login";

// Shared outbound client.
inline constexpr std::chrono::seconds CLIENT_TIMEOUT{100};
inline constexpr std::chrono::seconds CLIENT_CONNECT_TIMEOUT{100};
inline constexpr std::chrono::seconds CLIENT_KEEPALIVE{30};
inline constexpr std::chrono::seconds CLIENT_TLS_HANDSHAKE_TIMEOUT{5};
inline constexpr std::chrono::seconds CLIENT_RESPONSE_HEADER_TIMEOUT{100};
inline constexpr int CLIENT_MAX_REDIRECTS = 10;
// Enough idle connections to the router for the load the listeners take, so
// that busy times do not open a TCP connection per call.
inline constexpr long CLIENT_MAX_IDLE_PER_HOST = 64;
inline constexpr std::chrono::seconds CLIENT_IDLE_CONNECTION_TIMEOUT{90};
// Most bytes of a backend answer, after decoding, read whole (for JSON);
// exports stream past it.
inline constexpr std::size_t CLIENT_MAX_BODY_BYTES = std::size_t{64} << 20;
// Most bytes of one answer head; the backend's heads are a few hundred.
inline constexpr std::size_t CLIENT_MAX_HEADER_BYTES = 64 * 1024;

// The platform's default client (relayed PUT, PATCH and DELETE; the name
// push): no overall time-out. No outbound call goes through a proxy.
inline constexpr std::chrono::seconds DEFAULT_CLIENT_CONNECT_TIMEOUT{30};
inline constexpr std::chrono::seconds DEFAULT_CLIENT_TLS_HANDSHAKE_TIMEOUT{10};
inline constexpr long DEFAULT_CLIENT_MAX_IDLE_PER_HOST = 2;
inline constexpr std::chrono::seconds DEFAULT_CLIENT_IDLE_CONNECTION_TIMEOUT{90};

// Host.
inline constexpr std::string_view HOST_GETCFG = "/sbin/getcfg";
inline constexpr std::string_view HOST_SYSBASE_CONF = "/etc/config/sysbase.conf";
inline constexpr std::string_view HOST_HUBAPP_CONF = "/etc/config/hubapp.conf";
inline constexpr std::string_view KEY_SALT_ENV = "PELIX_KEY_SALT";
// A host program still running after this, or printing more than this, is
// killed and counts as failed.
inline constexpr std::chrono::seconds HOST_COMMAND_TIME_LIMIT{30};
inline constexpr std::size_t HOST_COMMAND_OUTPUT_LIMIT = std::size_t{1} << 20;
// A replaced system configuration is looked for this many times, this long
// apart, before it counts as gone.
inline constexpr int HOST_CONF_TRIES = 10;
inline constexpr std::chrono::seconds HOST_CONF_PAUSE{1};

// CPU-heavy work (sign-in body decoding) runs on this many threads; this
// many more calls may wait for one, and further calls are refused.
inline constexpr std::size_t BLOCKING_POOL_THREADS = 4;
inline constexpr std::size_t BLOCKING_POOL_QUEUE = 64;

// Tokens. The key is made from the host's MAC address, this one when the
// host shows none.
inline constexpr std::string_view FALLBACK_MAC = "A2:17:C9:3D:B1:76";
inline constexpr std::string_view TOKEN_REALM = "Pelix";
inline constexpr std::chrono::seconds TOKEN_LIFETIME{24 * 60 * 60};
inline constexpr std::string_view TOKEN_IDENTITY_KEY = "Pelix login";

}  // namespace settings
