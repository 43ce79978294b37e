#include "internal/config/tls.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "internal/config/scoped_env.h"

namespace halvoro::config {
namespace {

// A self-signed P-256 certificate and its key; only parsed here, never used
// in a handshake.
constexpr std::string_view kCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkDCCATWgAwIBAgIUJbiA78xXViRrsrHQL3rBfMCb/xAwCgYIKoZIzj0EAwIw\n"
    "HDEaMBgGA1UEAwwRaGFsdm9ybyB0ZXN0IHJvb3QwIBcNMjYxMjE1MTczMDUyWhgP\n"
    "MjEyNjExMjExNzMwNTJaMBwxGjAYBgNVBAMMEWhhbHZvcm8gdGVzdCByb290MFkw\n"
    "EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEsxD59SviqUSIFVtiiAmFHgBoP9tZFYqF\n"
    "hLFTlAY3GklG7UKOQJ3b04vZsMBtlN73M5lCH4/tjhluisQ60KLbq6NTMFEwHQYD\n"
    "VR0OBBYEFPx2zovKFVM5fhZCPck5A7xyJMKSMB8GA1UdIwQYMBaAFPx2zovKFVM5\n"
    "fhZCPck5A7xyJMKSMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIh\n"
    "AM2nfnQUT4xdXuaXjFD+sni7os7bUUvpNQsbpqBnQaqKAiEAmY+VChpe2EqNyNxZ\n"
    "QvkcOb12Q1ZXjM8WF7ds5/6rMvg=\n"
    "-----END CERTIFICATE-----\n";
constexpr std::string_view kKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg2v5/XPbybQYxC3G+\n"
    "mOYLwrRp5iZ0+SeS8HpWhO8goL+hRANCAASzEPn1K+KpRIgVW2KICYUeAGg/21kV\n"
    "ioWEsVOUBjcaSUbtQo5AndvTi9mwwG2U3vczmUIfj+2OGW6KxDrQotur\n"
    "-----END PRIVATE KEY-----\n";
// Valid base64, but the bytes are not a certificate.
constexpr std::string_view kNotACert =
    "-----BEGIN CERTIFICATE-----\n"
    "aGVsbG8gd29ybGQ=\n"
    "-----END CERTIFICATE-----\n";
constexpr std::string_view kBadBase64 =
    "-----BEGIN CERTIFICATE-----\n"
    "!!!! not base64 !!!!\n"
    "-----END CERTIFICATE-----\n";

std::string withHeader(std::string_view cert) {
  std::string s(cert);
  s.insert(s.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  return s;
}

// Clears both variables of the TLS settings, puts them back afterwards, and
// offers a scratch directory for CA files.
class TLSEnvTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.Unset(kCAFileEnv);
    env_.Unset(kTLSVerifyEnv);
    char tmpl[] = "/tmp/halvoro-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const std::string& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }

  std::string writeFile(const std::string& name, std::string_view content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    files_.push_back(path);
    return path;
  }

  ScopedEnv env_;
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(TLSEnvTest, GetEnvBoolAcceptsExactFormsOnly) {
  const char kName[] = "HALVORO_CONFIG_TEST_BOOL";
  const std::pair<std::optional<std::string>, std::optional<bool>> kCases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"1", true},
      {"t", true},
      {"T", true},
      {"TRUE", true},
      {"true", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"FALSE", false},
      {"false", false},
      {"False", false},
      // anything else gives the default
      {"yes", std::nullopt},
      {"no", std::nullopt},
      {"on", std::nullopt},
      {"off", std::nullopt},
      {"FaLsE", std::nullopt},
      {"tRUE", std::nullopt},
      {" true", std::nullopt},
      {"true ", std::nullopt},
      {"2", std::nullopt},
  };
  for (const auto& [value, want] : kCases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    env_.SetOrUnset(kName, value);
    for (bool def : {false, true}) {
      EXPECT_EQ(getEnvBool(kName, def), want.value_or(def))
          << "default " << def;
    }
  }
}

TEST_F(TLSEnvTest, ChoosesTheForm) {
  const std::string ca = writeFile("ca.pem", kCert);
  struct Case {
    std::optional<std::string> ca_file;
    std::optional<std::string> verify;
    bool want_verify = true;
  };
  const Case kCases[] = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, "false", false},
      {std::nullopt, "0", false},
      {std::nullopt, "f", false},
      {std::nullopt, "False", false},
      {std::nullopt, "no", true},
      {std::nullopt, "off", true},
      {std::nullopt, "FaLsE", true},
      {std::nullopt, "true", true},
      {std::nullopt, "", true},
      {"", "false", false},  // an empty CA file setting counts as unset
      {ca, std::nullopt, true},
      {ca, "false", true},  // a CA file always means verification
      {ca, "0", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("ca=" + c.ca_file.value_or("<unset>") +
                 " verify=" + c.verify.value_or("<unset>"));
    env_.SetOrUnset(kCAFileEnv, c.ca_file);
    env_.SetOrUnset(kTLSVerifyEnv, c.verify);

    EXPECT_EQ(TLSVerify(), c.want_verify);
    absl::StatusOr<TLSConfig> config = ClientTLSConfig();
    ASSERT_TRUE(config.ok()) << config.status();
    EXPECT_EQ(config->verify, c.want_verify);
    if (c.want_verify) {
      EXPECT_EQ(config->min_version, 0x0303);
      const bool with_ca = c.ca_file.has_value() && !c.ca_file->empty();
      ASSERT_EQ(config->roots.has_value(), with_ca);
      if (with_ca) {
        EXPECT_EQ(config->roots->pem, kCert);
      }
    } else {
      EXPECT_EQ(config->min_version, 0);
      EXPECT_FALSE(config->roots.has_value());
    }
    EXPECT_TRUE(Credentials(*config).ok());
  }
}

TEST_F(TLSEnvTest, CACertPoolKeepsEveryCertificateThatParses) {
  const std::pair<std::string, size_t> kCases[] = {
      {std::string(kCert), 1},
      {std::string(kCert) + std::string(kCert), 2},
      {"leading text\n" + std::string(kCert) + "trailing text\n", 1},
      {std::string(kKey) + std::string(kNotACert) + std::string(kCert), 1},
      {std::string(kBadBase64) + std::string(kCert), 1},
      {withHeader(kCert) + std::string(kCert), 1},
  };
  for (const auto& [content, count] : kCases) {
    SCOPED_TRACE(content);
    env_.Set(kCAFileEnv, writeFile("pool.pem", content));
    absl::StatusOr<std::optional<CertPool>> pool = CACertPool();
    ASSERT_TRUE(pool.ok()) << pool.status();
    ASSERT_TRUE(pool->has_value());
    EXPECT_EQ((*pool)->count, count);
    std::string want;
    for (size_t i = 0; i < count; ++i) want += kCert;
    EXPECT_EQ((*pool)->pem, want);
  }
}

TEST_F(TLSEnvTest, CACertPoolErrors) {
  const std::string missing = dir_ + "/missing.pem";
  const std::string odd = dir_ + "/a\"b\tc.pem";
  const std::string key = writeFile("key.pem", kKey);
  const std::string empty = writeFile("empty.pem", "");
  const std::string broken =
      writeFile("broken.pem", std::string(kNotACert) + std::string(kBadBase64) +
                                  withHeader(kCert));
  const std::pair<std::string, std::string> kCases[] = {
      {missing, "read HALVORO_CA_FILE \"" + missing + "\": open " + missing +
                    ": no such file or directory"},
      {odd, "read HALVORO_CA_FILE \"" + dir_ + "/a\\\"b\\tc.pem\": open " +
                odd + ": no such file or directory"},
      {dir_, "read HALVORO_CA_FILE \"" + dir_ + "\": read " + dir_ +
                 ": is a directory"},
      {key, "HALVORO_CA_FILE \"" + key + "\": no PEM certificates found"},
      {empty, "HALVORO_CA_FILE \"" + empty + "\": no PEM certificates found"},
      {broken, "HALVORO_CA_FILE \"" + broken + "\": no PEM certificates found"},
  };
  for (const auto& [path, message] : kCases) {
    SCOPED_TRACE(path);
    env_.Set(kCAFileEnv, path);
    absl::StatusOr<std::optional<CertPool>> pool = CACertPool();
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(std::string(pool.status().message()), message);
    // ClientTLSConfig passes the error on unchanged, whatever the verify
    // switch.
    env_.Set(kTLSVerifyEnv, "false");
    absl::StatusOr<TLSConfig> config = ClientTLSConfig();
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.status(), pool.status());
    env_.Unset(kTLSVerifyEnv);
  }
}

TEST_F(TLSEnvTest, CACertPoolIsNoneWithoutAFile) {
  for (bool set_empty : {false, true}) {
    if (set_empty) env_.Set(kCAFileEnv, "");
    absl::StatusOr<std::optional<CertPool>> pool = CACertPool();
    ASSERT_TRUE(pool.ok()) << pool.status();
    EXPECT_FALSE(pool->has_value());
  }
}

}  // namespace
}  // namespace halvoro::config
