#pragma once

#include <string>

namespace routersim {

// What the answering side sees of a request; large bodies are only counted
// and hashed by the session, so body holds at most their first bytes.
struct Incoming {
  std::string method;
  std::string target;
  std::string body;
  bool bodyComplete = true;
};

}  // namespace routersim
