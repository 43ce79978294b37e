/*
 * Gives OpenSSL handles unique_ptr ownership, so each is released on every path out of its scope.
 * The free function is a template argument and so part of the deleter's type: no function pointer
 * is stored per object, and an owner of one kind cannot be moved into an owner of another.
 */
#ifndef HALVORO_INTERNAL_CONFIG_OPENSSL_PTR_H_
#define HALVORO_INTERNAL_CONFIG_OPENSSL_PTR_H_

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <memory>

namespace halvoro::config {

// Frees an OpenSSL object with the library's function for its kind.
template <auto kFree>
struct OpenSslFree {
  template <typename T>
  void operator()(T* p) const {
    // unique_ptr skips its deleter when it holds null; a returned status, such as BIO_free's int,
    // is dropped here.
    kFree(p);
  }
};

// Sole owners of OpenSSL objects, one kind each.
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<&EVP_PKEY_free>>;
using PkeyCtxPtr =
    std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<&EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree<&EVP_MD_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<&BN_free>>;
using ParamBldPtr =
    std::unique_ptr<OSSL_PARAM_BLD, OpenSslFree<&OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, OpenSslFree<&OSSL_PARAM_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, OpenSslFree<&ECDSA_SIG_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<&X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<&BIO_free>>;

}  // namespace halvoro::config

#endif  // HALVORO_INTERNAL_CONFIG_OPENSSL_PTR_H_
