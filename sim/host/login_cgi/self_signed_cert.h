#pragma once

#include <string>
#include <utility>

namespace loginsim {

/// Paths of a certificate and its private key, both PEM.
struct CertFiles {
  std::string cert;
  std::string key;
};

/// Writes DIR/cert.pem and DIR/key.pem: a fresh P-256 key and a self-signed
/// certificate for localhost and 127.0.0.1, valid for ten years. The
/// directory is created when missing. Returns the files, or an error text.
std::pair<CertFiles, std::string> MakeSelfSignedCert(const std::string& dir);

}  // namespace loginsim
