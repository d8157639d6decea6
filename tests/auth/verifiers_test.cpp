#include "kesto/auth/verifiers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

#include "jwt_fixture.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/http_client.hpp"
#include "kesto/core/log.hpp"
#include "support/loopback_server.hpp"
#include "support/test_support.hpp"

namespace kesto::auth {
namespace {

using kesto::testing::CleanKestoEnv;
using kesto::testing::ScopedEnv;
using kesto::testing::TestKey;
using Keys = std::vector<std::string>;
using Scopes = std::vector<std::string>;

TEST(ParseKeys, CommasOnly) {
  EXPECT_EQ(parse_keys(""), Keys{});
  EXPECT_EQ(parse_keys(" , ,,"), Keys{});
  EXPECT_EQ(parse_keys(" a , ,b,,a "), (Keys{"a", "b", "a"}));
  EXPECT_EQ(parse_keys("a b,c"), (Keys{"a b", "c"}));
}

TEST(ApiKeyVerifier, ReadAndAdminKeys) {
  ApiKeyVerifier v({"r1", "both"}, {"adm", "both"});
  EXPECT_TRUE(v.has_keys());
  struct Case {
    std::string token;
    std::optional<Scopes> scopes;
  };
  for (const Case& c : std::vector<Case>{{"r1", Scopes{"kesto.read"}},
                                         {"adm", Scopes{"kesto.read", "kesto.admin"}},
                                         {"both", Scopes{"kesto.read", "kesto.admin"}},
                                         {"r1 ", std::nullopt},
                                         {" r1", std::nullopt},
                                         {"R1", std::nullopt},
                                         {"", std::nullopt},
                                         {"r", std::nullopt}}) {
    auto access = v.verify_token(c.token);
    ASSERT_EQ(access.has_value(), c.scopes.has_value()) << c.token;
    if (!access) continue;
    EXPECT_EQ(access->scopes, *c.scopes);
    EXPECT_EQ(access->client_id, "api-key");
    EXPECT_EQ(access->token, c.token);
    EXPECT_FALSE(access->subject);
    EXPECT_FALSE(access->claims);
  }
  EXPECT_FALSE(ApiKeyVerifier({}, {}).has_keys());
}

TEST(BuildVerifier, ModesAndKeys) {
  CleanKestoEnv clean;
  ScopedEnv no_read("KESTO_API_KEYS", std::nullopt);
  ScopedEnv no_admin("KESTO_ADMIN_API_KEYS", std::nullopt);
  Settings s;
  EXPECT_EQ(build_verifier(s), nullptr);
  {
    ScopedEnv blank("KESTO_API_KEYS", " , ");
    EXPECT_EQ(build_verifier(s), nullptr);
  }
  {
    ScopedEnv admin("KESTO_ADMIN_API_KEYS", "kk_admin");
    auto v = build_verifier(s);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->verify_token("kk_admin")->scopes, (Scopes{"kesto.read", "kesto.admin"}));
    EXPECT_FALSE(v->verify_token("kk_other"));
    s.auth_mode = "none";
    EXPECT_EQ(build_verifier(s), nullptr);
  }
  s.auth_mode = "oidc";
  for (auto [issuer, audience] : std::vector<std::pair<std::string, std::string>>{{"", "aud"}, {"https://i", ""}}) {
    s.oidc_issuer = issuer;
    s.oidc_audience = audience;
    try {
      build_verifier(s);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(),
                   "KESTO_AUTH_MODE=oidc requires KESTO_OIDC_ISSUER and KESTO_OIDC_AUDIENCE (and optionally "
                   "KESTO_OIDC_JWKS_URL / KESTO_OIDC_ADMIN_ROLE).");
    }
  }
  // A configured JWKS URL means no network at construction.
  s.oidc_issuer = "http://127.0.0.1:" + std::to_string(kesto::testing::closed_loopback_port());
  s.oidc_audience = "api://kesto";
  s.oidc_jwks_url = s.oidc_issuer + "/keys";
  auto oidc = std::dynamic_pointer_cast<OidcVerifier>(build_verifier(s));
  ASSERT_NE(oidc, nullptr);
  EXPECT_EQ(oidc->jwks_url(), s.oidc_jwks_url);
}

TEST(RolesFromClaims, TextsAndArrays) {
  using Set = std::set<std::string>;
  Value claims = Value::parse(R"({"roles": "  a b\ta  ", "list": ["x", 3, true], "obj": {"a": 1}, "n": 5})");
  EXPECT_EQ(roles_from_claims(claims, "roles"), (Set{"a", "b"}));
  EXPECT_EQ(roles_from_claims(claims, "list"), (Set{"x", "3", "True"}));
  EXPECT_EQ(roles_from_claims(claims, "obj"), Set{});
  EXPECT_EQ(roles_from_claims(claims, "n"), Set{});
  EXPECT_EQ(roles_from_claims(claims, "absent"), Set{});
}

// A mock OpenID Connect issuer on 127.0.0.1 with keys the test makes.
class OidcTest : public ::testing::Test {
 protected:
  // Key generation is slow; the keys are shared by the tests of this suite.
  static const TestKey& shared_key(int which) {
    static const TestKey keys[] = {TestKey("RSA"), TestKey("P-256"), TestKey("P-384"), TestKey("RSA")};
    return keys[which];
  }
  OidcTest() : rsa(shared_key(0)), p256(shared_key(1)), p384(shared_key(2)), other_rsa(shared_key(3)) {}

  void SetUp() override {
    keys = Value::array({rsa.jwk("rsa-1"), p256.jwk("ec-256"), p384.jwk("ec-384")});
    server.server().Get("/tenant/v2.0/.well-known/openid-configuration",
                        [this](const httplib::Request&, httplib::Response& res) {
                          ++discoveries;
                          res.set_content(discovery.dump(), "application/json");
                        });
    server.server().Get("/jwks", [this](const httplib::Request&, httplib::Response& res) {
      ++jwks_fetches;
      res.set_content(Value{{"keys", keys}}.dump(), "application/json");
    });
    server.start();
    issuer = server.url("/tenant/v2.0");
    discovery = Value{{"issuer", issuer}, {"jwks_uri", server.url("/jwks")}};
  }

  OidcVerifier verifier(std::string admin_role = "Kesto.Admin", std::string role_claim = "roles") {
    OidcOptions o;
    o.issuer = issuer;
    o.audience = "api://kesto";
    o.jwks_url = server.url("/jwks");
    o.role_claim = std::move(role_claim);
    o.admin_role = std::move(admin_role);
    return OidcVerifier(o);
  }

  Value claims(Value extra = Value::object()) const {
    double now = static_cast<double>(std::time(nullptr));
    Value c{{"iss", issuer}, {"aud", "api://kesto"}, {"sub", "user-1"}, {"exp", now + 600}, {"iat", now - 5}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
  }

  static Value header(const std::string& alg, const std::string& kid) {
    return Value{{"alg", alg}, {"typ", "JWT"}, {"kid", kid}};
  }

  const TestKey &rsa, &p256, &p384, &other_rsa;
  Value keys;
  Value discovery;
  std::string issuer;
  std::atomic<int> discoveries{0};
  std::atomic<int> jwks_fetches{0};
  kesto::testing::LoopbackServer server;
};

TEST_F(OidcTest, DiscoveryFindsTheJwksUrlOnce) {
  OidcOptions o;
  o.issuer = issuer + "//";
  o.audience = "api://kesto";
  OidcVerifier v(o);
  EXPECT_EQ(v.jwks_url(), server.url("/jwks"));
  EXPECT_EQ(discoveries, 1);
  EXPECT_EQ(jwks_fetches, 0);
  // The "iss" check keeps the configured slashes: a token naming the bare issuer is refused.
  EXPECT_FALSE(v.verify_token(kesto::testing::make_jwt(header("RS256", "rsa-1"), claims(), rsa)));

  for (Value missing : {Value{{"issuer", issuer}}, Value{{"jwks_uri", ""}}, Value{{"jwks_uri", nullptr}}}) {
    discovery = missing;
    try {
      discover_jwks_url(issuer + "/");
      ADD_FAILURE() << missing.dump();
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "OIDC discovery at " + issuer + "/.well-known/openid-configuration has no jwks_uri.");
    }
  }
  EXPECT_THROW(discover_jwks_url(""), ValueError);
  EXPECT_THROW(discover_jwks_url("http://127.0.0.1:" + std::to_string(kesto::testing::closed_loopback_port())),
               kesto::http::ConnectionError);
}

TEST_F(OidcTest, AcceptsEveryAllowedAlgorithm) {
  OidcVerifier v = verifier();
  struct Case {
    std::string alg, kid;
    const TestKey* key;
  };
  for (const Case& c : std::vector<Case>{{"RS256", "rsa-1", &rsa},
                                         {"RS384", "rsa-1", &rsa},
                                         {"RS512", "rsa-1", &rsa},
                                         {"ES256", "ec-256", &p256},
                                         {"ES384", "ec-384", &p384}}) {
    std::string token = kesto::testing::make_jwt(header(c.alg, c.kid), claims(), *c.key);
    auto access = v.verify_token(token);
    ASSERT_TRUE(access) << c.alg;
    EXPECT_EQ(access->token, token);
    EXPECT_EQ(access->scopes, Scopes{"kesto.read"});
    EXPECT_EQ(access->client_id, "user-1");
    EXPECT_EQ(access->subject, "user-1");
    EXPECT_EQ((*access->claims)["aud"], "api://kesto");
  }
  EXPECT_EQ(jwks_fetches, 1);  // the key set is cached
}

TEST_F(OidcTest, RejectsEveryBadToken) {
  OidcVerifier v = verifier();
  double now = static_cast<double>(std::time(nullptr));
  auto jwt = [&](const Value& h, const Value& c, const TestKey& k) { return kesto::testing::make_jwt(h, c, k); };
  std::string good = jwt(header("RS256", "rsa-1"), claims(), rsa);
  std::string tampered = good;
  tampered[good.rfind('.') - 3] = tampered[good.rfind('.') - 3] == 'A' ? 'B' : 'A';
  Value no_exp = claims();
  no_exp.erase("exp");
  Value no_alg_header{{"typ", "JWT"}, {"kid", "rsa-1"}};
  std::string unsigned_token = kesto::testing::b64_json(Value{{"alg", "none"}, {"kid", "rsa-1"}}) + "." +
                               kesto::testing::b64_json(claims()) + ".";
  struct Case {
    std::string name;
    std::string token;
    std::string reason;
  };
  std::vector<Case> cases{
      {"bad signature", jwt(header("RS256", "rsa-1"), claims(), other_rsa), "Signature verification failed"},
      {"tampered payload", tampered, "Signature verification failed"},
      {"HS256 with the public modulus",
       kesto::testing::make_hs256_jwt(header("HS256", "rsa-1"), claims(), keys[0]["n"].get<std::string>()),
       "alg value is not allowed"},
      {"unsigned", unsigned_token, "alg value is not allowed"},
      {"ES256 header on an RSA key", jwt(header("ES256", "rsa-1"), claims(), p256), "Signature verification failed"},
      {"ES384 header on a P-256 key", jwt(header("ES384", "ec-256"), claims(), p384), "Signature verification failed"},
      {"PS256 is not allowed", kesto::testing::b64_json(header("PS256", "rsa-1")) + good.substr(good.find('.')),
       "alg value is not allowed"},
      {"expired", jwt(header("RS256", "rsa-1"), claims(Value{{"exp", now - 60}}), rsa), "Signature has expired"},
      {"exp missing", jwt(header("RS256", "rsa-1"), no_exp, rsa), "missing the \"exp\" claim"},
      {"exp not a number", jwt(header("RS256", "rsa-1"), claims(Value{{"exp", "tomorrow"}}), rsa),
       "(exp) must be a number"},
      {"not yet valid", jwt(header("RS256", "rsa-1"), claims(Value{{"nbf", now + 600}}), rsa), "not yet valid (nbf)"},
      {"wrong issuer", jwt(header("RS256", "rsa-1"), claims(Value{{"iss", issuer + "/"}}), rsa), "Invalid issuer"},
      {"wrong audience", jwt(header("RS256", "rsa-1"), claims(Value{{"aud", "api://other"}}), rsa),
       "Audience doesn't match"},
      {"audience list without ours",
       jwt(header("RS256", "rsa-1"), claims(Value{{"aud", Value::array({"a", "b"})}}), rsa), "Audience doesn't match"},
      {"unknown kid", jwt(header("RS256", "rsa-9"), claims(), rsa), "signing key"},
      {"no kid", jwt(Value{{"alg", "RS256"}}, claims(), rsa), "signing key"},
      {"no alg", kesto::testing::make_jwt(no_alg_header, claims(), rsa, "RS256"), "names no algorithm"},
      {"two segments", good.substr(0, good.rfind('.')), "three segments"},
      {"garbage", "not.a.jwt", "Invalid header"},
      {"empty", "", "three segments"},
  };
  for (const Case& c : cases) {
    LogCapture logs(LogLevel::info);
    EXPECT_FALSE(v.verify_token(c.token)) << c.name;
    auto lines = logs.from("kesto.auth.verifiers");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].message.rfind("OIDC token rejected: ", 0), 0u) << lines[0].message;
    EXPECT_NE(lines[0].message.find(c.reason), std::string::npos) << c.name << ": " << lines[0].message;
    if (!c.token.empty()) {
      EXPECT_EQ(lines[0].message.find(c.token), std::string::npos) << c.name;
    }
  }
  // An audience list that names ours is fine, and the good token still passes.
  EXPECT_TRUE(
      v.verify_token(jwt(header("RS256", "rsa-1"), claims(Value{{"aud", Value::array({"x", "api://kesto"})}}), rsa)));
  EXPECT_TRUE(v.verify_token(good));
}

TEST_F(OidcTest, AdminRoleAndClientId) {
  auto jwt = [&](const Value& extra) {
    return kesto::testing::make_jwt(header("ES256", "ec-256"), claims(extra), p256);
  };
  OidcVerifier v = verifier();
  const Scopes admin{"kesto.read", "kesto.admin"};
  const Scopes read{"kesto.read"};
  struct Case {
    Value extra;
    Scopes scopes;
  };
  for (const Case& c : std::vector<Case>{{Value{{"roles", " Reader  Kesto.Admin "}}, admin},
                                         {Value{{"roles", Value::array({"Kesto.Admin"})}}, admin},
                                         {Value{{"roles", Value::array({"kesto.admin"})}}, read},
                                         {Value{{"roles", {{"Kesto.Admin", true}}}}, read},
                                         {Value::object(), read}}) {
    auto access = v.verify_token(jwt(c.extra));
    ASSERT_TRUE(access) << c.extra.dump();
    EXPECT_EQ(access->scopes, c.scopes) << c.extra.dump();
  }
  EXPECT_EQ(verifier("").verify_token(jwt(Value{{"roles", Value::array({""})}}))->scopes, read);
  EXPECT_EQ(verifier("Kesto.Admin", "groups").verify_token(jwt(Value{{"groups", "Kesto.Admin"}}))->scopes, admin);

  auto a = v.verify_token(jwt(Value{{"azp", ""}, {"appid", "app-7"}}));
  EXPECT_EQ(a->client_id, "app-7");
  Value anonymous = claims();
  anonymous.erase("sub");
  auto b = v.verify_token(kesto::testing::make_jwt(header("ES256", "ec-256"), anonymous, p256));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->client_id, "oidc");
  EXPECT_FALSE(b->subject);
}

TEST_F(OidcTest, UnreachableKeySetRejectsAndRecovers) {
  OidcOptions o;
  o.issuer = issuer;
  o.audience = "api://kesto";
  o.jwks_url = "http://127.0.0.1:" + std::to_string(kesto::testing::closed_loopback_port()) + "/jwks";
  OidcVerifier down(o);
  EXPECT_FALSE(down.verify_token(kesto::testing::make_jwt(header("RS256", "rsa-1"), claims(), rsa)));
  // A key added to the set later is found once the cached set may be refetched; until then an
  // unknown key id does not make every request fetch.
  OidcVerifier v = verifier();
  EXPECT_TRUE(v.verify_token(kesto::testing::make_jwt(header("RS256", "rsa-1"), claims(), rsa)));
  keys.push_back(other_rsa.jwk("rsa-2"));
  EXPECT_FALSE(v.verify_token(kesto::testing::make_jwt(header("RS256", "rsa-2"), claims(), other_rsa)));
  EXPECT_FALSE(v.verify_token(kesto::testing::make_jwt(header("RS256", "rsa-2"), claims(), other_rsa)));
  EXPECT_EQ(jwks_fetches, 1);
}

TEST(SigningKeyFromJwk, RefusesWhatItCannotUse) {
  for (const char* text :
       {R"({"kty": "oct", "k": "c2VjcmV0"})", R"({"kty": "EC", "crv": "P-521", "x": "AA", "y": "AA"})",
        R"({"kty": "RSA", "n": "", "e": "AQAB"})", R"({"kty": "EC", "crv": "P-256", "x": "AAAA", "y": "AAAA"})",
        R"([1])"}) {
    EXPECT_THROW(signing_key_from_jwk(Value::parse(text)), ValueError) << text;
  }
  // A point that is not on the curve.
  std::string zeros = digest::base64url_encode(std::string(32, '\x01'));
  EXPECT_THROW(signing_key_from_jwk(Value{{"kty", "EC"}, {"crv", "P-256"}, {"x", zeros}, {"y", zeros}}), ValueError);
  TestKey p256("P-256");
  Value jwk = p256.jwk("k");
  jwk["alg"] = "ES384";
  EXPECT_THROW(signing_key_from_jwk(jwk), ValueError);
}

}  // namespace
}  // namespace kesto::auth
