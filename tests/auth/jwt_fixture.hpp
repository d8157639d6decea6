#pragma once

// Signing keys made by the test with OpenSSL, their JWKs, and signed JWTs, for a mock OpenID
// Connect issuer on 127.0.0.1.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "kesto/core/digest.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/value.hpp"

namespace kesto::testing {

class TestKey {
 public:
  // "RSA" (2048 bits), "P-256" or "P-384".
  explicit TestKey(const std::string& type) : type_(type) {
    EVP_PKEY* key = type == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", type.c_str());
    if (!key) throw std::runtime_error("key generation failed");
    key_.reset(key);
  }

  // The public JWK with this kid (none: no "kid" member).
  Value jwk(const std::optional<std::string>& kid) const {
    Value jwk = Value::object();
    if (type_ == "RSA") {
      jwk["kty"] = "RSA";
      jwk["n"] = digest::base64url_encode(bn_param(OSSL_PKEY_PARAM_RSA_N, 0));
      jwk["e"] = digest::base64url_encode(bn_param(OSSL_PKEY_PARAM_RSA_E, 0));
    } else {
      int size = type_ == "P-256" ? 32 : 48;
      jwk["kty"] = "EC";
      jwk["crv"] = type_;
      jwk["x"] = digest::base64url_encode(bn_param(OSSL_PKEY_PARAM_EC_PUB_X, size));
      jwk["y"] = digest::base64url_encode(bn_param(OSSL_PKEY_PARAM_EC_PUB_Y, size));
    }
    jwk["use"] = "sig";
    if (kid) jwk["kid"] = *kid;
    return jwk;
  }

  // The raw JWS signature of `input` under alg (RS* or ES*).
  std::string sign(const std::string& alg, const std::string& input) const {
    const EVP_MD* md = alg.substr(2) == "256" ? EVP_sha256() : alg.substr(2) == "384" ? EVP_sha384() : EVP_sha512();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, key_.get());
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    if (type_ == "RSA") return sig;
    // DER (r, s) to the fixed-width pair a JWS carries.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    int size = type_ == "P-256" ? 32 : 48;
    std::string raw(2 * size, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(ecdsa), reinterpret_cast<unsigned char*>(raw.data()), size);
    BN_bn2binpad(ECDSA_SIG_get0_s(ecdsa), reinterpret_cast<unsigned char*>(raw.data()) + size, size);
    ECDSA_SIG_free(ecdsa);
    return raw;
  }

 private:
  std::string bn_param(const char* name, int pad) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &bn);
    int size = pad > 0 ? pad : BN_num_bytes(bn);
    std::string out(size, '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), size);
    BN_free(bn);
    return out;
  }

  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::string type_;
  std::unique_ptr<EVP_PKEY, Free> key_;
};

inline std::string b64_json(const Value& v) {
  return digest::base64url_encode(json::dump(v));
}

// A compact JWS of the header and claims signed by `key` under the header's "alg" (or under
// `sign_alg` when given).
inline std::string make_jwt(const Value& header, const Value& claims, const TestKey& key,
                            const std::string& sign_alg = "") {
  std::string input = b64_json(header) + "." + b64_json(claims);
  std::string alg = sign_alg.empty() ? header.at("alg").get<std::string>() : sign_alg;
  return input + "." + digest::base64url_encode(key.sign(alg, input));
}

// The same with an HMAC-SHA256 signature under `secret`, or no signature at all.
inline std::string make_hs256_jwt(const Value& header, const Value& claims, const std::string& secret) {
  std::string input = b64_json(header) + "." + b64_json(claims);
  return input + "." + digest::base64url_encode(digest::hmac_sha256(secret, input));
}

}  // namespace kesto::testing
