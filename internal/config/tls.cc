#include "internal/config/tls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "absl/status/status.h"
#include "grpcpp/security/tls_certificate_provider.h"
#include "grpcpp/security/tls_certificate_verifier.h"
#include "grpcpp/security/tls_credentials_options.h"
#include "internal/config/parse_bool.h"
#include "internal/config/quote.h"
#include "openssl/bio.h"
#include "openssl/err.h"
#include "openssl/pem.h"
#include "openssl/x509.h"

namespace halvoro::config {
namespace {

namespace gx = grpc::experimental;

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// "<op> <path>: <reason>", the reason being the system's message with a
// lower-case first letter, as the error texts of this program read.
std::string osError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    reason[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string out(op);
  out.append(" ").append(path).append(": ").append(reason);
  return out;
}

// Reads the whole file; on failure gives the error text in *err.
bool readFile(const std::string& path, std::string* data, std::string* err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = osError("open", path, errno);
    return false;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = osError("read", path, errno);
      ::close(fd);
      return false;
    }
    data->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// True when `der` is exactly one certificate that parses.
bool certificateParses(const unsigned char* der, long len) {
  const unsigned char* p = der;
  X509* cert = d2i_X509(nullptr, &p, len);
  if (cert == nullptr) return false;
  X509_free(cert);
  return p == der + len;  // no trailing bytes
}

// Adds every parsing CERTIFICATE block of `pem` to `pool`.
void addCertificates(const std::string& pem, CertPool* pool) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  BIO* out = BIO_new(BIO_s_mem());
  for (;;) {
    const size_t before = BIO_ctrl_pending(in);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const int ok = PEM_read_bio(in, &name, &header, &data, &len);
    if (ok == 1 && std::strcmp(name, "CERTIFICATE") == 0 &&
        (header == nullptr || header[0] == '\0') &&
        certificateParses(data, len)) {
      PEM_write_bio(out, "CERTIFICATE", "", data, len);
      ++pool->count;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // A malformed block is skipped like any other; the scan ends when the
    // input is used up.
    if (ok != 1) {
      const size_t left = BIO_ctrl_pending(in);
      if (left == 0 || left == before) break;
    }
  }
  ERR_clear_error();
  char* text = nullptr;
  const long n = BIO_get_mem_data(out, &text);
  pool->pem.assign(text, static_cast<size_t>(n));
  BIO_free(out);
  BIO_free(in);
}

}  // namespace

bool getEnvBool(const std::string& name, bool def) {
  bool value = def;
  ParseBool(envValue(name.c_str()), &value);
  return value;
}

bool TLSVerify() {
  if (!envValue(kCAFileEnv).empty()) return true;
  return getEnvBool(kTLSVerifyEnv, true);
}

absl::StatusOr<std::optional<CertPool>> CACertPool() {
  const std::string path = envValue(kCAFileEnv);
  if (path.empty()) return std::nullopt;
  std::string pem, err;
  if (!readFile(path, &pem, &err)) {
    return absl::FailedPreconditionError(std::string("read ") + kCAFileEnv +
                                         " " + Quote(path) + ": " + err);
  }
  CertPool pool;
  addCertificates(pem, &pool);
  if (pool.count == 0) {
    return absl::FailedPreconditionError(std::string(kCAFileEnv) + " " +
                                         Quote(path) +
                                         ": no PEM certificates found");
  }
  return pool;
}

absl::StatusOr<TLSConfig> ClientTLSConfig() {
  if (!TLSVerify()) return TLSConfig{.verify = false, .roots = std::nullopt};
  absl::StatusOr<std::optional<CertPool>> pool = CACertPool();
  if (!pool.ok()) return pool.status();
  return TLSConfig{
      .verify = true, .roots = *std::move(pool), .min_version = kTLS12};
}

absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> Credentials(
    const TLSConfig& config) {
  gx::TlsChannelCredentialsOptions options;
  if (config.verify) {
    if (config.roots.has_value()) {
      options.set_certificate_provider(
          std::make_shared<gx::StaticDataCertificateProvider>(
              config.roots->pem));
      options.watch_root_certs();  // these roots only, not the system's
    }
    options.set_verify_server_certs(true);
    options.set_certificate_verifier(
        std::make_shared<gx::HostNameCertificateVerifier>());
  } else {
    // Each of the three checks has its own switch: the chain, the host name
    // of the target, and the host of every call.
    options.set_verify_server_certs(false);
    options.set_certificate_verifier(
        std::make_shared<gx::NoOpCertificateVerifier>());
    options.set_check_call_host(false);
  }
  std::shared_ptr<grpc::ChannelCredentials> creds = gx::TlsCredentials(options);
  if (creds == nullptr)
    return absl::InternalError("gRPC refused the TLS options");
  return creds;
}

}  // namespace halvoro::config
