/*
 * Builds a small certificate hierarchy with OpenSSL and hands it out as PEM text, part of it also
 * as files. Make() creates the directory, then issues the CA before the certificates it signs,
 * because a Spec only borrows its issuer's pointers. Each issue() call generates a key and passes
 * it to makeCert(), which fills in and signs the certificate. Memory BIOs turn the results into
 * text, and writeFile() stores four of them. The first failed step ends Make() with its status,
 * and the destructor then clears whatever is on disk.
 */
#include "devbackend/testcerts.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "absl/status/status.h"
#include "internal/config/openssl_ptr.h"

namespace halvoro::devbackend {
namespace {

using Key = config::PkeyPtr;
using Cert = config::X509Ptr;
using Bio = config::BioPtr;

// A certificate to make: its subject and extensions, and who signs it (itself
// when issuer is null).
struct Spec {
  const char* common_name = "";
  std::vector<std::pair<int, const char*>> extensions;
  // Borrowed, like issuer_key: both must stay alive until makeCert() returns. Set the two
  // together, since each falls back separately; an issuer without its key would give a certificate
  // that names the CA but carries a signature the CA's key cannot verify.
  X509* issuer = nullptr;
  EVP_PKEY* issuer_key = nullptr;
  long serial = 0;
};

// The "hash" identifier here is what "keyid" in serverExtensions() copies, so a CA without it
// would break issuing server certificates.
const std::vector<std::pair<int, const char*>> kCaExtensions = {
    {NID_basic_constraints, "critical,CA:TRUE"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_subject_key_identifier, "hash"},
};

// The result keeps the `names` pointer, so the text must outlive it; Make() passes literals.
std::vector<std::pair<int, const char*>> serverExtensions(const char* names) {
  return {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, names},
      {NID_authority_key_identifier, "keyid"},
  };
}

absl::StatusOr<Cert> makeCert(const Spec& spec, EVP_PKEY* key) {
  Cert cert(X509_new());
  if (cert == nullptr) return absl::InternalError("testcerts: X509_new failed");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "O", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>("halvoro tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(spec.common_name), -1, -1, 0);
  // The subject must be complete by now, as a self-signed certificate copies its issuer name from
  // it.
  X509* issuer = spec.issuer != nullptr ? spec.issuer : cert.get();
  EVP_PKEY* signer = spec.issuer_key != nullptr ? spec.issuer_key : key;
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  X509V3_CTX ctx;
  // "hash" is computed from the subject's public key and "keyid" is read from the issuer, so the
  // key is set before any extension is built.
  X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : spec.extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
      return absl::InternalError("testcerts: bad extension " +
                                 std::string(value));
    }
    // X509_add_ext stores a copy, so the original is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) {
    return absl::InternalError("testcerts: X509_sign failed");
  }
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the caller frees the
  // BIO.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, size > 0 ? static_cast<size_t>(size) : 0);
}

std::string certPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted and loads without a passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                           nullptr);
  return bioText(bio.get());
}

absl::Status writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing flushes the buffer first, so the check below catches a late write error as well as a
  // failed open.
  out.close();
  if (!out) return absl::InternalError("testcerts: cannot write " + path);
  return absl::OkStatus();
}

// A freshly keyed certificate, signed as `spec` says.
absl::StatusOr<std::pair<Key, Cert>> issue(const Spec& spec) {
  Key key(EVP_EC_gen("P-256"));
  if (key == nullptr)
    return absl::InternalError("testcerts: EVP_EC_gen failed");
  absl::StatusOr<Cert> cert = makeCert(spec, key.get());
  if (!cert.ok()) return cert.status();
  return std::make_pair(std::move(key), std::move(*cert));
}

}  // namespace

absl::StatusOr<std::unique_ptr<TestCerts>> TestCerts::Make() {
  std::unique_ptr<TestCerts> certs(new TestCerts());
  std::error_code ec;
  std::string pattern =
      (std::filesystem::temp_directory_path(ec) / "halvoro-certs-XXXXXX")
          .string();
  // mkdtemp replaces the six X's in place, which is why it gets the string's writable buffer.
  if (mkdtemp(pattern.data()) == nullptr) {
    return absl::InternalError("testcerts: cannot make a temporary directory");
  }
  // Set only once the directory exists: from here on, an early return destroys `certs` and removes
  // the directory with any files already written.
  certs->dir = pattern;

  auto ca = issue({.common_name = "halvoro test CA",
                   .extensions = kCaExtensions,
                   .serial = 1});
  if (!ca.ok()) return ca.status();
  auto other = issue({.common_name = "unrelated CA",
                      .extensions = kCaExtensions,
                      .serial = 2});
  if (!other.ok()) return other.status();
  // In each issued pair, first is the key and second the certificate. The address has its own IP
  // entry because clients do not match an IP address against DNS names.
  auto server =
      issue({.common_name = "localhost",
             .extensions = serverExtensions("DNS:localhost,IP:127.0.0.1"),
             .issuer = ca->second.get(),
             .issuer_key = ca->first.get(),
             .serial = 3});
  if (!server.ok()) return server.status();
  auto misnamed = issue({.common_name = "wrong.example",
                         .extensions = serverExtensions("DNS:wrong.example"),
                         .issuer = ca->second.get(),
                         .issuer_key = ca->first.get(),
                         .serial = 4});
  if (!misnamed.ok()) return misnamed.status();

  certs->ca_pem = certPem(ca->second.get());
  certs->other_ca_pem = certPem(other->second.get());
  certs->server_cert_pem = certPem(server->second.get());
  certs->server_key_pem = keyPem(server->first.get());
  certs->misnamed_cert_pem = certPem(misnamed->second.get());
  certs->misnamed_key_pem = keyPem(misnamed->first.get());
  certs->ca_file = certs->dir + "/ca.pem";
  certs->other_ca_file = certs->dir + "/other-ca.pem";
  certs->server_cert_file = certs->dir + "/server.pem";
  certs->server_key_file = certs->dir + "/server.key";
  for (const auto& [path, text] :
       {std::pair{certs->ca_file, certs->ca_pem},
        {certs->other_ca_file, certs->other_ca_pem},
        {certs->server_cert_file, certs->server_cert_pem},
        {certs->server_key_file, certs->server_key_pem}}) {
    if (absl::Status s = writeFile(path, text); !s.ok()) return s;
  }
  return certs;
}

TestCerts::~TestCerts() {
  if (dir.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without throwing, so a failed removal is ignored here.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace halvoro::devbackend
