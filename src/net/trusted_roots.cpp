#include "net/trusted_roots.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <memory>
#include <vector>

namespace velto {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, CertificateFree>;

// Adds to the lookup's store the bundle's certificates whose subject is name, and lends found the store's
// first one, as OpenSSL's own lookups do (the caller takes its reference). Certificates only: revocation
// lists are looked up only when a verification asks for them, which the agent's never does. A bundle that
// cannot be read, or that holds something broken, gives nothing, as OpenSSL's loading of it would.
int FindInBundle(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
  if (type != X509_LU_X509) return 0;
  const auto* path = static_cast<const char*>(X509_LOOKUP_get_method_data(lookup));
  std::unique_ptr<BIO, BioFree> bundle(BIO_new_file(path, "r"));
  if (!bundle) {
    ERR_clear_error();
    return 0;
  }
  // One certificate at a time, so that the bundle is never held whole; no pass phrase, as in OpenSSL's load.
  static char noPassPhrase[] = "";
  std::vector<Certificate> matches;
  for (;;) {
    Certificate certificate(PEM_read_bio_X509_AUX(bundle.get(), nullptr, nullptr, noPassPhrase));
    if (!certificate) break;
    if (X509_NAME_cmp(X509_get_subject_name(certificate.get()), name) == 0) {
      matches.push_back(std::move(certificate));
    }
  }
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  const bool whole = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (!whole || matches.empty()) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  for (const Certificate& match : matches) {
    if (X509_STORE_add_cert(store, match.get()) != 1) {
      ERR_clear_error();
      return 0;
    }
  }
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* lent = held == nullptr ? nullptr : X509_OBJECT_get0_X509(held);
  X509_STORE_unlock(store);
  if (lent == nullptr || X509_OBJECT_set1_X509(found, lent) != 1) return 0;
  X509_free(lent);
  return 1;
}

void FreePath(X509_LOOKUP* lookup) { OPENSSL_free(X509_LOOKUP_get_method_data(lookup)); }

// Made once and kept for the process, as OpenSSL keeps its own lookup methods.
X509_LOOKUP_METHOD* BundleOnDemand() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("velto: the bundle, read on demand");
    if (made != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(made, FindInBundle);
      X509_LOOKUP_meth_set_free(made, FreePath);
    }
    return made;
  }();
  return method;
}

}  // namespace

Status AddDefaultRoots(X509_STORE* store) {
  // The lookups of OpenSSL's X509_STORE_set_default_paths, in its order, the bundle's read on demand. Its
  // name is found as OpenSSL finds it (the setting ignored in a program with raised privileges).
  const char* named = secure_getenv(X509_get_default_cert_file_env());
  X509_LOOKUP_METHOD* onDemand = BundleOnDemand();
  X509_LOOKUP* bundle = onDemand == nullptr ? nullptr : X509_STORE_add_lookup(store, onDemand);
  char* path = OPENSSL_strdup(named != nullptr ? named : X509_get_default_cert_file());
  if (bundle == nullptr || path == nullptr || X509_LOOKUP_set_method_data(bundle, path) != 1) {
    OPENSSL_free(path);
    ERR_clear_error();
    return Fail("cannot look up the bundle of trusted roots");
  }
  X509_LOOKUP* directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  X509_LOOKUP* uris = X509_STORE_add_lookup(store, X509_LOOKUP_store());
  if (directory == nullptr || uris == nullptr) {
    ERR_clear_error();
    return Fail("cannot look up the directory of trusted roots");
  }
  // Neither loads anything yet; a directory or store that is missing gives nothing, as in OpenSSL's default.
  X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT);
  X509_LOOKUP_add_store(uris, nullptr);
  ERR_clear_error();
  return {};
}

}  // namespace velto
