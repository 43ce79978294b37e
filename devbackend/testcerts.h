#ifndef HALVORO_DEVBACKEND_TESTCERTS_H_
#define HALVORO_DEVBACKEND_TESTCERTS_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace halvoro::devbackend {

// X.509 material made fresh for a test, as PEM text and as files in a private
// temporary directory that the destructor removes with everything in it.
// Keys are EC P-256; certificates are valid from an hour ago for a year.
struct TestCerts {
  // Makes a CA, a server certificate signed by it for the names "localhost"
  // and 127.0.0.1, a second server certificate signed by it for
  // "wrong.example" only, and an unrelated second CA.
  static absl::StatusOr<std::unique_ptr<TestCerts>> Make();

  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  std::string dir;  // the temporary directory holding the files below

  std::string ca_pem;   // the CA that signed both server certificates
  std::string ca_file;  // dir + "/ca.pem"

  std::string server_cert_pem;   // for localhost and 127.0.0.1
  std::string server_cert_file;  // dir + "/server.pem"
  std::string server_key_pem;
  std::string server_key_file;  // dir + "/server.key": a private key only

  std::string misnamed_cert_pem;  // signed by the CA, for wrong.example
  std::string misnamed_key_pem;

  std::string other_ca_pem;   // a CA that signed nothing here
  std::string other_ca_file;  // dir + "/other-ca.pem"

 private:
  TestCerts() = default;
};

}  // namespace halvoro::devbackend

#endif  // HALVORO_DEVBACKEND_TESTCERTS_H_
