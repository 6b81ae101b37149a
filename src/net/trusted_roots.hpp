// The trusted roots of a client's TLS: the same ones as OpenSSL's default verify paths (the file that
// SSL_CERT_FILE names, or the system's bundle; the hashed directory that SSL_CERT_DIR names, or the system's),
// but the bundle is read when a handshake looks for an issuer, and only the certificates of that issuer's name
// are kept. OpenSSL's own default parses the whole bundle into the store of every context, about 1 MB of heap
// for the system's 140 roots, which an idle agent would hold all day for the one root its backend chains to.
#pragma once

#include <openssl/types.h>

#include "base/error.hpp"

namespace velto {

// Gives store the default roots as above. Fails only when OpenSSL cannot make a lookup (out of memory); a
// missing bundle or directory trusts nothing from it, as OpenSSL's default does.
Status AddDefaultRoots(X509_STORE* store);

}  // namespace velto
