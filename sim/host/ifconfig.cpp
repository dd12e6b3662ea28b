// Stand-in for the host's interface tool: `ifconfig IFACE` prints a block
// with the interface's hardware address, `ifconfig` alone prints every known
// interface.
//
// Interfaces come from PELIX_SIM_IFACES ("swdev1=00:11:22:33:44:55,br_v1=...")
// or else from the file named by PELIX_SIM_IFACES_FILE (default
// /etc/config/sim_ifaces.conf), one "iface=MAC" a line. An empty MAC makes an
// interface without a hardware address.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* DEFAULT_CONFIG = "/etc/config/sim_ifaces.conf";

using Interfaces = std::vector<std::pair<std::string, std::string>>;

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

void addEntry(const std::string& entry, Interfaces& out) {
  const std::string t = trim(entry);
  if (t.empty() || t[0] == '#') return;
  const auto eq = t.find('=');
  if (eq == std::string::npos) return;
  out.emplace_back(trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
}

Interfaces loadInterfaces() {
  Interfaces out;
  std::string entry;
  if (const char* env = std::getenv("PELIX_SIM_IFACES")) {
    std::istringstream in(env);
    while (std::getline(in, entry, ',')) addEntry(entry, out);
    return out;
  }
  const char* file = std::getenv("PELIX_SIM_IFACES_FILE");
  std::ifstream in(file != nullptr ? file : DEFAULT_CONFIG);
  while (std::getline(in, entry)) addEntry(entry, out);
  return out;
}

void printBlock(const std::string& name, const std::string& mac) {
  std::cout << name << std::string(name.size() < 10 ? 10 - name.size() : 1, ' ') << "Link encap:Ethernet";
  if (!mac.empty()) std::cout << "  HWaddr " << mac;
  std::cout << "\n"
            << "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
            << "          RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
            << "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
            << "          collisions:0 txqueuelen:1000\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  const Interfaces ifaces = loadInterfaces();
  if (argc < 2) {
    for (const auto& [name, mac] : ifaces) printBlock(name, mac);
    return 0;
  }
  const std::string wanted = argv[1];
  for (const auto& [name, mac] : ifaces) {
    if (name == wanted) {
      printBlock(name, mac);
      return 0;
    }
  }
  std::cerr << "ifconfig: " << wanted << ": error fetching interface information: Device not found\n";
  return 1;
}
