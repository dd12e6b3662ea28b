/*
 * Creates a key pair and a certificate signed with that same key, and writes both as PEM files.
 * MakeSelfSignedCert prepares the directory and the key, makeCert fills in and signs the
 * certificate, and only then are the files opened. Every OpenSSL object and file is held by a
 * unique_ptr, so each early return releases what was acquired. Errors travel as text, with the
 * pointer or paths left empty.
 */
#include "self_signed_cert.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <utility>

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace loginsim {
namespace {

// Makes a unique_ptr deleter from a plain C function given at compile time.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using FilePtr = std::unique_ptr<FILE, Deleter<std::fclose>>;

std::string sslError(const std::string& step) {
  char text[256] = "unknown error";
  // Takes the oldest entry off OpenSSL's error queue. With an empty queue the code is 0 and
  // "unknown error" stays.
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  return step + ": " + text;
}

std::string addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, as it signs itself. The "hash" value reads the
  // public key from this context, so the key must be set before.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext still frees its own object. The -1 appends at the end.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return sslError("certificate extension");
  return {};
}

std::pair<X509Ptr, std::string> makeCert(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert) return {nullptr, sslError("X509_new")};
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // The time in seconds serves as serial number, so certificates made in different seconds differ
  // in it.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::time(nullptr)));
  // Starting an hour in the past tolerates a client whose clock runs somewhat behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60 * 60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 60 * 60);
  X509_set_pubkey(cert.get(), key);

  // This name belongs to the certificate and must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("login-cgi-sim"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  for (const auto& [nid, value] :
       {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
        std::pair{NID_basic_constraints, "critical,CA:TRUE"}, std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto err = addExtension(cert.get(), nid, value); !err.empty()) return {nullptr, err};
  }
  // Signing comes last because the signature covers all the fields above; a later change would
  // invalidate it.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return {nullptr, sslError("X509_sign")};
  return {std::move(cert), std::string{}};
}

}  // namespace

std::pair<CertFiles, std::string> MakeSelfSignedCert(const std::string& dir) {
  std::error_code fsErr;
  std::filesystem::create_directories(dir, fsErr);
  if (fsErr) return {{}, "create " + dir + ": " + fsErr.message()};
  const CertFiles files{dir + "/cert.pem", dir + "/key.pem"};

  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return {{}, sslError("EVP_EC_gen")};
  auto [cert, certErr] = makeCert(key.get());
  if (!cert) return {{}, certErr};

  // Opening with "wb" empties an existing file. Since key and certificate are ready by now, a
  // failure to generate them leaves earlier files untouched.
  FilePtr keyFile(std::fopen(files.key.c_str(), "wb"));
  if (!keyFile) return {{}, "cannot write " + files.key};
  ::chmod(files.key.c_str(), 0600);
  // No cipher or passphrase is passed, so a server can load the key without a prompt.
  if (PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {{}, sslError("write key")};
  }
  FilePtr certFile(std::fopen(files.cert.c_str(), "wb"));
  if (!certFile) return {{}, "cannot write " + files.cert};
  if (PEM_write_X509(certFile.get(), cert.get()) != 1) return {{}, sslError("write certificate")};
  return {files, {}};
}

}  // namespace loginsim
