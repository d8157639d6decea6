#pragma once

// Bearer-token verification for the HTTP server, which only checks tokens issued elsewhere:
// static API keys from the process environment, or JSON Web Tokens of an OpenID Connect
// issuer checked against its published signing keys. A verifier answers an AccessToken for
// an accepted token and none for a rejected one; it never puts a token or key into a log line
// or an error text.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/auth/caller.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/value.hpp"

namespace kesto::auth {

// The one operation both verifiers offer.
class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  // The record of an accepted token, or none. Never throws for a bad token. Thread safe.
  virtual std::optional<AccessToken> verify_token(const std::string& token) const = 0;
};

// The keys of one environment value: split at commas only, each piece trimmed, empty pieces
// dropped, order and duplicates kept.
std::vector<std::string> parse_keys(std::string_view raw);

// Whether `token` is one of `keys`, compared exactly as presented. Digests are compared, which
// always have the same length, against every key (no early exit), so the time tells neither
// which key matched, nor whether one did, nor how long the keys are.
bool key_listed(const std::string& token, const std::vector<std::string>& keys);

// Static keys: an admin key gives [kesto.read, kesto.admin], a read key [kesto.read]; a key in
// both lists counts as an admin key. Tokens are compared exactly as presented, in constant
// time, against every key of a list (no early exit).
class ApiKeyVerifier : public TokenVerifier {
 public:
  ApiKeyVerifier(std::vector<std::string> read_keys, std::vector<std::string> admin_keys);

  bool has_keys() const { return !read_keys_.empty() || !admin_keys_.empty(); }
  std::optional<AccessToken> verify_token(const std::string& token) const override;

 private:
  std::vector<std::string> read_keys_;
  std::vector<std::string> admin_keys_;
};

// The JWT signature algorithms accepted, in this order. No HMAC, no unsigned token.
inline const std::vector<std::string>& oidc_algorithms() {
  static const std::vector<std::string> v{"RS256", "RS384", "RS512", "ES256", "ES384"};
  return v;
}

// A public signing key of a key set.
class SigningKey {
 public:
  virtual ~SigningKey() = default;
  // Whether `signature` (the raw JWS signature bytes) signs `signing_input` under `alg`. False
  // for an algorithm this key cannot serve (an RSA key for ES256, a P-256 key for ES384, a key
  // whose own "alg" names another algorithm, anything outside oidc_algorithms()).
  virtual bool verify(std::string_view alg, std::string_view signing_input, std::string_view signature) const = 0;
};

// Builds the key of one JWK (an RSA key with "n" and "e", or an EC key on P-256 or P-384 with
// "x" and "y"). Throws ValueError for a JWK of another type or with malformed members.
std::shared_ptr<const SigningKey> signing_key_from_jwk(const Value& jwk);

// Finds the key that signed a token.
class KeySetClient {
 public:
  virtual ~KeySetClient() = default;
  // The key whose "kid" equals the "kid" of the token's header (a token without one takes a
  // key without one). Throws ValueError for a malformed token or an unknown key id, and the
  // errors of fetching the key set. Thread safe.
  virtual std::shared_ptr<const SigningKey> signing_key_for(std::string_view token) = 0;
};

// A key-set client over a JWKS URL. The key set is fetched at the first use (time-out 10
// seconds) and kept; it is fetched again when it is older than five minutes, or for a key id
// it lacks when the last fetch is more than 30 seconds old (so an unknown key id cannot make
// every request fetch). Keys whose "use" is not "sig" and keys that cannot be built are left
// out of the set. Thread safe.
class JwksClient : public KeySetClient {
 public:
  explicit JwksClient(std::string jwks_url);
  std::shared_ptr<const SigningKey> signing_key_for(std::string_view token) override;

 private:
  struct Entry {
    std::optional<std::string> kid;
    std::shared_ptr<const SigningKey> key;
  };
  void fetch();

  std::string url_;
  std::mutex mutex_;
  std::vector<Entry> keys_;
  std::optional<double> fetched_at_;
};

// The roles of a claim map: a text claim split at runs of white space, the text forms of an
// array's elements, nothing for any other value or an absent claim.
std::set<std::string> roles_from_claims(const Value& claims, std::string_view role_claim);

// The JWKS URL of an issuer from its discovery document ("<issuer without trailing slashes>
// /.well-known/openid-configuration", one GET with a 10-second time-out, no redirect).
// Throws ValueError "KESTO_OIDC_ISSUER is required for oidc auth mode." for an empty issuer,
// ValueError "OIDC discovery at <url> has no jwks_uri." for a document without one, and the
// HTTP client's errors or a ValueError for a failed fetch or a body that is no JSON object.
std::string discover_jwks_url(const std::string& issuer);

struct OidcOptions {
  std::string issuer;
  std::string audience;
  // Empty: discovered from the issuer when the verifier is built.
  std::string jwks_url;
  std::string role_claim = "roles";
  // Empty: no token gets the admin scope.
  std::string admin_role;
  // None: a JwksClient on the JWKS URL, built at the first verification.
  std::shared_ptr<KeySetClient> jwk_client;
};

// JWTs of one issuer. A token is accepted when its header names an algorithm of
// oidc_algorithms(), the key chosen by its "kid" verifies its signature for that algorithm,
// "exp", "iss" and "aud" are present, it has not expired, its "nbf" (when present) has been
// reached, "iss" equals the issuer exactly and "aud" names the audience (a text or an array
// holding it). Scopes: [kesto.read], plus kesto.admin when the admin role is among the roles
// of the role claim. A rejection is logged at INFO on "kesto.auth.verifiers" as "OIDC token
// rejected: <reason>" (the reason never holds the token).
class OidcVerifier : public TokenVerifier {
 public:
  // Runs discovery when no JWKS URL is given, so it may block on the network and throw as
  // discover_jwks_url does.
  explicit OidcVerifier(OidcOptions options);

  const std::string& jwks_url() const { return options_.jwks_url; }
  std::optional<AccessToken> verify_token(const std::string& token) const override;

 private:
  std::shared_ptr<KeySetClient> client() const;

  OidcOptions options_;
  mutable std::mutex client_mutex_;
  mutable std::shared_ptr<KeySetClient> client_;
};

// The claims of a JWT that `key` verifies, checked as OidcVerifier describes at the time
// `now` (seconds since the epoch). Throws ValueError with the reason of a rejection.
Value decode_jwt(std::string_view token, KeySetClient& keys, const std::string& audience, const std::string& issuer,
                 double now);

// The verifier for settings.auth_mode: none for "none"; an OidcVerifier for "oidc" (ValueError
// "KESTO_AUTH_MODE=oidc requires KESTO_OIDC_ISSUER and KESTO_OIDC_AUDIENCE (and optionally
// KESTO_OIDC_JWKS_URL / KESTO_OIDC_ADMIN_ROLE)." when the issuer or the audience is empty,
// discovery errors otherwise); for any other mode an ApiKeyVerifier over KESTO_API_KEYS (read)
// and KESTO_ADMIN_API_KEYS (admin) of the process environment, `read_keys` taking the place of
// KESTO_API_KEYS when given, or none when both are empty.
std::shared_ptr<TokenVerifier> build_verifier(const Settings& settings,
                                              const std::optional<std::string>& read_keys = std::nullopt);

}  // namespace kesto::auth
