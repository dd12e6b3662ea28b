#pragma once

#include <string>

#include "form.h"

namespace loginsim {

/// What is known of one received request when it is recorded.
struct RecordedRequest {
  std::string scheme;  // "http" or "https"
  std::string peer;    // client address and port
  std::string method;
  std::string target;  // path and query as sent
  std::string contentType;
  std::string body;  // raw, undecoded
  Form form;         // body decoded as a URL-encoded form
};

/// Appends one JSON object per request to a file, so tests can read back the
/// exact forms the caller sent. An empty path records nothing.
class RequestRecorder {
 public:
  explicit RequestRecorder(std::string path);

  /// Writes and flushes the line before returning, so a caller that has its
  /// answer can already find the record. Returns an error text or empty.
  std::string Append(const RecordedRequest& request) const;

 private:
  std::string path_;
};

/// The JSON line written for request (without the trailing newline).
std::string RecordLine(const RecordedRequest& request);

}  // namespace loginsim
