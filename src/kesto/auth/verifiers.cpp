#include "kesto/auth/verifiers.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "kesto/auth/resolver.hpp"
#include "kesto/core/clock.hpp"
#include "kesto/core/digest.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/http_client.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

namespace kesto::auth {

namespace {

Logger logger() {
  return get_logger("kesto.auth.verifiers");
}

std::string text_form(const Value& v) {
  return v.is_string() ? v.get<std::string>() : str(v);
}

// A claim counts as present when it holds a true value (not null, false, 0, "", [] or {}).
const Value* present(const Value& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !is_truthy(*it)) return nullptr;
  return &*it;
}

// -- JWS pieces --------------------------------------------------------------------------

struct JwtParts {
  std::string_view header_b64;
  std::string_view payload_b64;
  std::string_view signature_b64;
  Value header;
};

Value parse_segment(std::string_view b64, const char* what) {
  auto bytes = digest::base64url_decode(b64);
  if (!bytes) throw ValueError(std::string("Invalid ") + what + " padding or characters");
  Value v;
  try {
    v = json::parse(*bytes, 32);
  } catch (const std::exception&) {
    throw ValueError(std::string("Invalid ") + what + " JSON");
  }
  if (!v.is_object()) throw ValueError(std::string("Invalid ") + what + ": not a JSON object");
  return v;
}

JwtParts split_jwt(std::string_view token) {
  std::size_t first = token.find('.');
  std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    throw ValueError("Not a compact JWS: it must have three segments");
  }
  JwtParts parts;
  parts.header_b64 = token.substr(0, first);
  parts.payload_b64 = token.substr(first + 1, second - first - 1);
  parts.signature_b64 = token.substr(second + 1);
  parts.header = parse_segment(parts.header_b64, "header");
  return parts;
}

// -- keys --------------------------------------------------------------------------------

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

std::string member_bytes(const Value& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) throw ValueError(std::string("JWK lacks \"") + name + "\"");
  auto bytes = digest::base64url_decode(it->get<std::string>());
  if (!bytes || bytes->empty()) throw ValueError(std::string("JWK member \"") + name + "\" is not Base64url");
  return *bytes;
}

Pkey pkey_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* raw = nullptr;
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  Pkey key(raw);
  if (ok && std::string_view(type) == "EC") {
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    ok = check && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok) throw ValueError(std::string("JWK is not a valid ") + type + " public key");
  return key;
}

const EVP_MD* digest_of(std::string_view alg) {
  if (alg == "RS256" || alg == "ES256") return EVP_sha256();
  if (alg == "RS384" || alg == "ES384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

bool digest_verify(EVP_PKEY* key, const EVP_MD* md, std::string_view input, std::string_view der_signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der_signature.data()), der_signature.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

class RsaKey : public SigningKey {
 public:
  RsaKey(Pkey key, std::optional<std::string> alg) : key_(std::move(key)), alg_(std::move(alg)) {}
  bool verify(std::string_view alg, std::string_view input, std::string_view signature) const override {
    if (alg != "RS256" && alg != "RS384" && alg != "RS512") return false;
    if (alg_ && *alg_ != alg) return false;
    return digest_verify(key_.get(), digest_of(alg), input, signature);
  }

 private:
  Pkey key_;
  std::optional<std::string> alg_;
};

class EcKey : public SigningKey {
 public:
  EcKey(Pkey key, std::string alg, std::size_t coordinate_size)
      : key_(std::move(key)), alg_(std::move(alg)), size_(coordinate_size) {}
  bool verify(std::string_view alg, std::string_view input, std::string_view signature) const override {
    if (alg != alg_ || signature.size() != 2 * size_) return false;
    // A JWS carries R and S side by side; OpenSSL checks the DER form.
    const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(raw, static_cast<int>(size_), nullptr);
    BIGNUM* s = BN_bin2bn(raw + size_, static_cast<int>(size_), nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
      BN_free(r);
      BN_free(s);
      ECDSA_SIG_free(sig);
      return false;
    }
    unsigned char* der = nullptr;
    int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (der_len <= 0) return false;
    bool ok = digest_verify(key_.get(), digest_of(alg), input,
                            std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_len)));
    OPENSSL_free(der);
    return ok;
  }

 private:
  Pkey key_;
  std::string alg_;
  std::size_t size_;
};

bool is_number(const Value& v) {
  return v.is_number();  // booleans are not numbers here
}

}  // namespace

// -- API keys ----------------------------------------------------------------------------

std::vector<std::string> parse_keys(std::string_view raw) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = raw.find(',', start);
    std::string piece = text::strip(raw.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) keys.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return keys;
}

ApiKeyVerifier::ApiKeyVerifier(std::vector<std::string> read_keys, std::vector<std::string> admin_keys)
    : read_keys_(std::move(read_keys)), admin_keys_(std::move(admin_keys)) {}

bool key_listed(const std::string& token, const std::vector<std::string>& keys) {
  const std::string presented = digest::sha256_hex(token);
  bool found = false;
  for (const auto& key : keys) {
    found = digest::constant_time_equal(presented, digest::sha256_hex(key)) || found;
  }
  return found;
}

std::optional<AccessToken> ApiKeyVerifier::verify_token(const std::string& token) const {
  if (key_listed(token, admin_keys_)) return AccessToken{token, "api-key", {SCOPE_READ, SCOPE_ADMIN}, {}, {}};
  if (key_listed(token, read_keys_)) return AccessToken{token, "api-key", {SCOPE_READ}, {}, {}};
  return std::nullopt;
}

// -- JWKS --------------------------------------------------------------------------------

std::shared_ptr<const SigningKey> signing_key_from_jwk(const Value& jwk) {
  if (!jwk.is_object()) throw ValueError("JWK is not a JSON object");
  auto kty = jwk.find("kty");
  if (kty == jwk.end() || !kty->is_string()) throw ValueError("JWK lacks \"kty\"");
  std::optional<std::string> alg;
  if (auto a = jwk.find("alg"); a != jwk.end()) {
    if (!a->is_string()) throw ValueError("JWK \"alg\" is not a text");
    alg = a->get<std::string>();
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld) throw RuntimeError("out of memory");
  if (*kty == "RSA") {
    std::string n = member_bytes(jwk, "n");
    std::string e = member_bytes(jwk, "e");
    Bn bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr));
    Bn bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr));
    if (!bn_n || !bn_e || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
      throw ValueError("JWK is not a valid RSA public key");
    }
    return std::make_shared<RsaKey>(pkey_from_params("RSA", bld.get()), alg);
  }
  if (*kty == "EC") {
    auto crv = jwk.find("crv");
    if (crv == jwk.end() || !crv->is_string()) throw ValueError("JWK lacks \"crv\"");
    std::string curve = crv->get<std::string>();
    std::size_t size = curve == "P-256" ? 32 : curve == "P-384" ? 48 : 0;
    if (size == 0) throw ValueError("JWK curve is not supported");
    std::string expected_alg = size == 32 ? "ES256" : "ES384";
    if (alg && *alg != expected_alg) throw ValueError("JWK \"alg\" does not fit its curve");
    std::string x = member_bytes(jwk, "x");
    std::string y = member_bytes(jwk, "y");
    if (x.size() != size || y.size() != size) throw ValueError("JWK coordinates do not fit its curve");
    std::string point = "\x04" + x + y;
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
      throw ValueError("JWK is not a valid EC public key");
    }
    return std::make_shared<EcKey>(pkey_from_params("EC", bld.get()), expected_alg, size);
  }
  throw ValueError("JWK key type is not supported");
}

JwksClient::JwksClient(std::string jwks_url) : url_(std::move(jwks_url)) {}

void JwksClient::fetch() {
  http::Request request;
  request.url = url_;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = std::chrono::seconds(10);
  http::Response response = http::send(request);
  if (!response.ok()) throw ValueError("the JWKS fetch answered HTTP " + std::to_string(response.status));
  Value doc;
  try {
    doc = json::parse(response.body, 32);
  } catch (const std::exception&) {
    throw ValueError("the JWKS document is not JSON");
  }
  if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) {
    throw ValueError("the JWKS document holds no key list");
  }
  std::vector<Entry> keys;
  for (const Value& jwk : doc["keys"]) {
    if (!jwk.is_object()) continue;
    if (auto use = jwk.find("use"); use != jwk.end() && *use != "sig") continue;
    Entry entry;
    if (auto kid = jwk.find("kid"); kid != jwk.end()) {
      if (!kid->is_string()) continue;
      entry.kid = kid->get<std::string>();
    }
    try {
      entry.key = signing_key_from_jwk(jwk);
    } catch (const std::exception& e) {
      logger().debug("JWKS key skipped: %s", e.what());
      continue;
    }
    keys.push_back(std::move(entry));
  }
  keys_ = std::move(keys);
  fetched_at_ = monotonic_seconds();
}

std::shared_ptr<const SigningKey> JwksClient::signing_key_for(std::string_view token) {
  JwtParts parts = split_jwt(token);
  std::optional<std::string> kid;
  if (auto k = parts.header.find("kid"); k != parts.header.end()) {
    if (!k->is_string()) throw ValueError("Invalid header: \"kid\" is not a text");
    kid = k->get<std::string>();
  }
  auto find = [&]() -> std::shared_ptr<const SigningKey> {
    for (const Entry& entry : keys_) {
      if (entry.kid == kid) return entry.key;
    }
    return nullptr;
  };
  std::lock_guard lock(mutex_);
  if (!fetched_at_) {
    fetch();
  } else if (monotonic_seconds() - *fetched_at_ >= 300) {
    try {
      fetch();
    } catch (const std::exception& e) {
      // The keys held stay usable while the issuer cannot be reached.
      logger().warning("JWKS refresh failed, keeping the keys held (%s)", e.what());
      fetched_at_ = monotonic_seconds() - 300 + 30;
    }
  }
  if (auto key = find()) return key;
  if (monotonic_seconds() - *fetched_at_ >= 30) {
    fetch();
    if (auto key = find()) return key;
  }
  throw ValueError("Unable to find a signing key that matches the token's key id");
}

// -- OIDC --------------------------------------------------------------------------------

std::set<std::string> roles_from_claims(const Value& claims, std::string_view role_claim) {
  std::set<std::string> roles;
  if (!claims.is_object()) return roles;
  auto it = claims.find(std::string(role_claim));
  if (it == claims.end()) return roles;
  if (it->is_string()) {
    for (auto& word : text::split_whitespace(it->get<std::string>())) roles.insert(std::move(word));
  } else if (it->is_array()) {
    for (const Value& element : *it) roles.insert(text_form(element));
  }
  return roles;
}

std::string discover_jwks_url(const std::string& issuer) {
  if (issuer.empty()) throw ValueError("KESTO_OIDC_ISSUER is required for oidc auth mode.");
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/.well-known/openid-configuration";
  http::Request request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = std::chrono::seconds(10);
  http::Response response = http::send(request);
  if (!response.ok()) {
    throw ValueError("OIDC discovery at " + url + " answered HTTP " + std::to_string(response.status) + ".");
  }
  Value doc;
  try {
    doc = json::parse(response.body, 64);
  } catch (const std::exception&) {
    throw ValueError("OIDC discovery at " + url + " did not answer JSON.");
  }
  if (!doc.is_object()) throw ValueError("OIDC discovery at " + url + " did not answer a JSON object.");
  const Value* jwks_uri = present(doc, "jwks_uri");
  if (!jwks_uri) throw ValueError("OIDC discovery at " + url + " has no jwks_uri.");
  return text_form(*jwks_uri);
}

Value decode_jwt(std::string_view token, KeySetClient& keys, const std::string& audience, const std::string& issuer,
                 double now) {
  JwtParts parts = split_jwt(token);
  auto alg_it = parts.header.find("alg");
  if (alg_it == parts.header.end() || !alg_it->is_string()) throw ValueError("The token's header names no algorithm");
  std::string alg = alg_it->get<std::string>();
  const auto& allowed = oidc_algorithms();
  if (std::find(allowed.begin(), allowed.end(), alg) == allowed.end()) {
    throw ValueError("The specified alg value is not allowed");
  }
  if (parts.header.contains("crit")) throw ValueError("The token's header names critical extensions");
  std::shared_ptr<const SigningKey> key = keys.signing_key_for(token);
  auto signature = digest::base64url_decode(parts.signature_b64);
  if (!signature) throw ValueError("Invalid crypto padding");
  std::string_view signing_input = token.substr(0, parts.header_b64.size() + 1 + parts.payload_b64.size());
  if (!key || !key->verify(alg, signing_input, *signature)) throw ValueError("Signature verification failed");

  Value claims = parse_segment(parts.payload_b64, "payload");
  for (const char* required : {"exp", "iss", "aud"}) {
    if (!claims.contains(required)) throw ValueError(std::string("Token is missing the \"") + required + "\" claim");
  }
  const Value& exp = claims["exp"];
  if (!is_number(exp)) throw ValueError("Expiration Time claim (exp) must be a number.");
  if (exp.get<double>() <= now) throw ValueError("Signature has expired");
  if (claims.contains("nbf")) {
    const Value& nbf = claims["nbf"];
    if (!is_number(nbf)) throw ValueError("Not Before claim (nbf) must be a number.");
    if (nbf.get<double>() > now) throw ValueError("The token is not yet valid (nbf)");
  }
  if (claims.contains("iat") && !is_number(claims["iat"])) {
    throw ValueError("Issued At claim (iat) must be a number.");
  }
  const Value& aud = claims["aud"];
  bool audience_named = false;
  if (aud.is_string()) {
    audience_named = aud.get<std::string>() == audience;
  } else if (aud.is_array()) {
    for (const Value& a : aud) {
      if (!a.is_string()) throw ValueError("Invalid claim format in token");
      audience_named = audience_named || a.get<std::string>() == audience;
    }
  } else {
    throw ValueError("Invalid claim format in token");
  }
  if (!audience_named) throw ValueError("Audience doesn't match");
  const Value& iss = claims["iss"];
  if (!iss.is_string()) throw ValueError("Invalid issuer");
  if (iss.get<std::string>() != issuer) throw ValueError("Invalid issuer");
  return claims;
}

OidcVerifier::OidcVerifier(OidcOptions options) : options_(std::move(options)) {
  if (options_.jwks_url.empty()) options_.jwks_url = discover_jwks_url(options_.issuer);
  client_ = options_.jwk_client;
}

std::shared_ptr<KeySetClient> OidcVerifier::client() const {
  std::lock_guard lock(client_mutex_);
  if (!client_) client_ = std::make_shared<JwksClient>(options_.jwks_url);
  return client_;
}

std::optional<AccessToken> OidcVerifier::verify_token(const std::string& token) const {
  Value claims;
  try {
    claims = decode_jwt(token, *client(), options_.audience, options_.issuer, now_seconds());
  } catch (const std::exception& e) {
    logger().info("OIDC token rejected: %s", e.what());
    return std::nullopt;
  }
  AccessToken access;
  access.token = token;
  access.scopes = {SCOPE_READ};
  if (!options_.admin_role.empty() && roles_from_claims(claims, options_.role_claim).count(options_.admin_role)) {
    access.scopes.emplace_back(SCOPE_ADMIN);
  }
  access.client_id = "oidc";
  for (const char* name : {"azp", "appid", "sub"}) {
    if (const Value* v = present(claims, name)) {
      access.client_id = text_form(*v);
      break;
    }
  }
  if (const Value* sub = present(claims, "sub")) access.subject = text_form(*sub);
  access.claims = std::move(claims);
  return access;
}

// -- selection ---------------------------------------------------------------------------

std::shared_ptr<TokenVerifier> build_verifier(const Settings& settings, const std::optional<std::string>& read_keys) {
  if (settings.auth_mode == "none") return nullptr;
  if (settings.auth_mode == "oidc") {
    if (settings.oidc_issuer.empty() || settings.oidc_audience.empty()) {
      throw ValueError(
          "KESTO_AUTH_MODE=oidc requires KESTO_OIDC_ISSUER and KESTO_OIDC_AUDIENCE (and optionally "
          "KESTO_OIDC_JWKS_URL / KESTO_OIDC_ADMIN_ROLE).");
    }
    OidcOptions options;
    options.issuer = settings.oidc_issuer;
    options.audience = settings.oidc_audience;
    options.jwks_url = settings.oidc_jwks_url;
    options.role_claim = settings.oidc_role_claim;
    options.admin_role = settings.oidc_admin_role;
    return std::make_shared<OidcVerifier>(std::move(options));
  }
  auto from_env = [](const char* name) { return parse_keys(env_text(name).value_or("")); };
  auto verifier = std::make_shared<ApiKeyVerifier>(read_keys ? parse_keys(*read_keys) : from_env("KESTO_API_KEYS"),
                                                   from_env("KESTO_ADMIN_API_KEYS"));
  if (!verifier->has_keys()) return nullptr;
  return verifier;
}

}  // namespace kesto::auth
