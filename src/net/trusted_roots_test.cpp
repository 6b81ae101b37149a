#include "net/trusted_roots.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_backend.hpp"

namespace velto {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

enum class Roots { kOnDemand, kOpenSslDefault };

// Whether a store with the default roots verifies the server certificate in certificatePath.
bool Verifies(Roots roots, const std::string& certificatePath) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (roots == Roots::kOnDemand) {
    EXPECT_TRUE(AddDefaultRoots(store.get()));
  } else {
    EXPECT_EQ(X509_STORE_set_default_paths(store.get()), 1);
  }
  std::FILE* file = std::fopen(certificatePath.c_str(), "r");
  EXPECT_NE(file, nullptr);
  std::unique_ptr<X509, decltype(&X509_free)> server(PEM_read_X509(file, nullptr, nullptr, nullptr), X509_free);
  std::fclose(file);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  EXPECT_EQ(X509_STORE_CTX_init(check.get(), store.get(), server.get(), nullptr), 1);
  X509_STORE_CTX_set_purpose(check.get(), X509_PURPOSE_SSL_SERVER);
  return X509_verify_cert(check.get()) == 1;
}

// The roots read on demand trust exactly what OpenSSL's default would, for each place a root may be in.
TEST(TrustedRootsTest, TrustTheSameAsOpenSslsDefault) {
  const test::TestCertificates certificates;
  // Another authority of the same name, whose key signed nothing of the server's.
  const test::TestCertificates impostor;
  const test::TempDir dir;
  const std::string system = ReadAll("/etc/ssl/certs/ca-certificates.crt");
  const std::string ca = ReadAll(certificates.CaFile()), other = ReadAll(impostor.CaFile());
  ASSERT_FALSE(system.empty());
  dir.Write("system-and-ca.pem", system + ca);
  dir.Write("impostor-then-ca.pem", other + system + ca);
  dir.Write("impostor.pem", other);
  dir.Write("ca-then-broken.pem",
            ca + "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  dir.Write("empty.pem", "");
  // A hashed directory, as the system's: the authority under its subject's hash.
  std::filesystem::create_directory(dir / "hashed");
  std::filesystem::create_directory(dir / "none");
  {
    std::FILE* file = std::fopen(certificates.CaFile().c_str(), "r");
    ASSERT_NE(file, nullptr);
    std::unique_ptr<X509, decltype(&X509_free)> root(PEM_read_X509(file, nullptr, nullptr, nullptr), X509_free);
    std::fclose(file);
    char name[16];
    const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(root.get()), nullptr, nullptr, nullptr);
    std::snprintf(name, sizeof name, "%08lx.0", hash);
    dir.Write("hashed/" + std::string(name), ca);
  }

  struct Row {
    std::string file, directory;
    bool trusted;
  };
  const Row rows[] = {
      {"system-and-ca.pem", "none", true},
      {"impostor-then-ca.pem", "none", true},
      {"impostor.pem", "none", false},
      {"ca-then-broken.pem", "none", false},
      {"missing.pem", "hashed", true},
      {"empty.pem", "hashed", true},
      {"impostor.pem", "hashed", false},  // a root of the name is found first, and looked past by neither
      {"empty.pem", "none", false},
      {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs", false},
  };
  for (const Row& row : rows) {
    test::ScopedEnv env;
    env.Set("SSL_CERT_FILE", (dir.Path() / row.file).string());
    env.Set("SSL_CERT_DIR", (dir.Path() / row.directory).string());
    const std::string where = row.file + " " + row.directory;
    EXPECT_EQ(Verifies(Roots::kOpenSslDefault, certificates.CertFile()), row.trusted) << where;
    EXPECT_EQ(Verifies(Roots::kOnDemand, certificates.CertFile()), row.trusted) << where;
  }
}

}  // namespace
}  // namespace velto
