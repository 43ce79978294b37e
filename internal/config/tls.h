#ifndef HALVORO_INTERNAL_CONFIG_TLS_H_
#define HALVORO_INTERNAL_CONFIG_TLS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "grpcpp/security/credentials.h"

namespace halvoro::config {

// The environment variables read here, once, when the TLS settings are built.
inline constexpr char kCAFileEnv[] = "HALVORO_CA_FILE";
inline constexpr char kTLSVerifyEnv[] = "HALVORO_TLS_VERIFY";

// TLS 1.2 as a protocol version code.
inline constexpr uint16_t kTLS12 = 0x0303;

// The boolean value of the environment variable `name`: true for "1", "t",
// "T", "TRUE", "true", "True"; false for "0", "f", "F", "FALSE", "false",
// "False"; `def` when it is unset, empty or anything else (compared exactly,
// nothing reported).
bool getEnvBool(const std::string& name, bool def);

// Whether the server certificate is verified: always with a CA file set,
// otherwise unless HALVORO_TLS_VERIFY is an explicit false.
bool TLSVerify();

// Root certificates taken from a CA file.
struct CertPool {
  std::string pem;   // every accepted certificate, re-encoded as PEM
  size_t count = 0;  // how many certificates `pem` holds (at least one)
};

// The certificates of the file named by HALVORO_CA_FILE: every PEM block of
// type CERTIFICATE (without headers) whose certificate parses; other blocks
// are skipped silently. None when the variable is unset or empty. Fails with
// `read HALVORO_CA_FILE "<path>": <os error>` when the file cannot be read and
// with `HALVORO_CA_FILE "<path>": no PEM certificates found` when not one
// certificate was accepted.
absl::StatusOr<std::optional<CertPool>> CACertPool();

// The client's TLS settings, in one of two forms.
struct TLSConfig {
  // Verifying form: the server certificate must chain to `roots` (the
  // operating system's roots when none) and name the host of the address.
  // Non-verifying form (false): any certificate is accepted.
  bool verify = true;
  std::optional<CertPool> roots;
  // kTLS12 in the verifying form; 0 leaves the TLS layer's default.
  uint16_t min_version = 0;
};

// The verifying form with the CA file's roots (an error from CACertPool is
// given unchanged) when TLSVerify() holds, else the non-verifying form
// without reading the CA file.
absl::StatusOr<TLSConfig> ClientTLSConfig();

// gRPC channel credentials that carry out `config`. In the verifying form
// the chain, the host name of the target and each call's host are checked;
// in the non-verifying form none of them is, and the connection is still
// encrypted. The TLS layer enforces at least TLS 1.2 in both forms (gRPC's
// own floor, the same value as min_version). Fails only when gRPC refuses
// the options.
absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> Credentials(
    const TLSConfig& config);

}  // namespace halvoro::config

#endif  // HALVORO_INTERNAL_CONFIG_TLS_H_
