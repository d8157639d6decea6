#include <gtest/gtest.h>

#include <thread>

#include "kesto/auth/authz.hpp"
#include "kesto/auth/caller.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/mcp/context.hpp"

namespace kesto {
namespace {

using auth::csv;
using auth::Effective;
using auth::hash_key;
using Set = std::set<std::string>;

TEST(Csv, SplitsAtCommasOnly) {
  EXPECT_EQ(csv(""), Set{});
  EXPECT_EQ(csv(" , ,, "), Set{});
  EXPECT_EQ(csv(" alpha, beta,,alpha , Beta "), (Set{"Beta", "alpha", "beta"}));
  EXPECT_EQ(csv("a b,*"), (Set{"*", "a b"}));
}

TEST(HashKey, Sha256HexOfTheKeyAsGiven) {
  EXPECT_EQ(hash_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(hash_key("kk_x"), hash_key("kk_x "));
  EXPECT_NE(hash_key("kk_x"), hash_key("KK_X"));
  std::string h = hash_key("caf\xc3\xa9");
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Effective, EmptinessAndAllowances) {
  EXPECT_TRUE((Effective{{}, {"*"}, true}).is_empty());
  EXPECT_FALSE((Effective{{"alpha"}, {}, false}).is_empty());
  Effective all{{"*"}, {"specs"}, false};
  EXPECT_TRUE(all.allows_project("anything"));
  EXPECT_TRUE(all.allows_zone("specs"));
  EXPECT_FALSE(all.allows_zone("code"));
  Effective one{{"alpha"}, {"*"}, false};
  EXPECT_FALSE(one.allows_project("Alpha"));
  EXPECT_TRUE(one.allows_zone("graph"));
  EXPECT_TRUE(auth::EMPTY.is_empty());
  EXPECT_FALSE(auth::EMPTY.allows_project("alpha"));
  EXPECT_FALSE(auth::EMPTY.allows_zone("specs"));
}

TEST(CallerRights, LocalOwnerWhenNothingIsEstablished) {
  const auth::Caller nobody = auth::caller_of(mcp::RequestContext{});
  EXPECT_TRUE(auth::is_admin(nobody));
  EXPECT_FALSE(nobody.principal);
  EXPECT_FALSE(auth::effective_grant(nobody));
  EXPECT_FALSE(nobody.session_id);
}

TEST(CallerRights, AdminDecision) {
  struct Case {
    std::optional<Set> scopes;
    std::optional<Effective> grant;
    bool admin;
  };
  std::vector<Case> cases{
      {Set{"kesto.read"}, std::nullopt, false},
      {Set{"kesto.read", "kesto.admin"}, std::nullopt, true},
      {Set{}, std::nullopt, false},
      {Set{"kesto.read", "kesto.admin"}, Effective{{"a"}, {"*"}, false}, false},  // the grant decides alone
      {Set{"kesto.read"}, Effective{{}, {}, true}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::is_admin(auth::Caller{c.scopes, c.grant, std::nullopt}), c.admin);
  }
  EXPECT_TRUE(auth::is_admin(auth::Caller{}));
}

TEST(CallerRights, OtherScopesOnACopyLeaveTheOriginalAndTheRest) {
  const auth::Caller outer{Set{"kesto.read"}, Effective{{"a"}, {"*"}, true}, std::string("s-1")};
  auth::Caller inner = outer;
  inner.principal = Set{"kesto.read", "kesto.admin"};
  EXPECT_EQ(inner.principal, (Set{"kesto.admin", "kesto.read"}));
  EXPECT_EQ(inner.session_id, "s-1");
  EXPECT_EQ(outer.principal, Set{"kesto.read"});
  EXPECT_EQ(outer.session_id, "s-1");
  EXPECT_TRUE(auth::effective_grant(outer).has_value());
}

TEST(CallerRights, AWorkerThreadSeesTheCallerItIsGiven) {
  const auth::Caller reader{Set{"kesto.read"}, std::nullopt, std::nullopt};
  bool admin_in_worker = true;
  std::thread worker([&admin_in_worker, reader] { admin_in_worker = auth::is_admin(reader); });
  worker.join();
  EXPECT_FALSE(admin_in_worker);
}

// A record that another layer put into the request context.
struct ForeignRecord final : mcp::CallerRecord {};

TEST(CallerRights, TheRequestContextCarriesTheMiddlewaresCaller) {
  mcp::RequestContext request;
  auth::bind_caller(request, auth::Caller{Set{"kesto.read"}, Effective{{"alpha"}, {"*"}, false}, std::string("s-9")});
  const auth::Caller caller = auth::caller_of(request);
  EXPECT_EQ(caller.principal, Set{"kesto.read"});
  EXPECT_EQ(caller.session_id, "s-9");
  EXPECT_FALSE(auth::is_admin(caller));
  {
    // Admin scopes keep the grant, which decides alone.
    auth::Caller scoped = caller;
    scoped.principal = Set{"kesto.admin"};
    EXPECT_EQ(auth::effective_grant(scoped), (Effective{{"alpha"}, {"*"}, false}));
    EXPECT_EQ(scoped.session_id, "s-9");
    EXPECT_FALSE(auth::is_admin(scoped));
  }
  // A copy of the context handed to a worker carries the caller there.
  mcp::RequestContext copy = request;
  std::optional<std::string> seen;
  std::thread worker([&] { seen = auth::caller_of(copy).session_id; });
  worker.join();
  EXPECT_EQ(seen, "s-9");
  // Another layer's record is no caller of this one.
  mcp::RequestContext foreign;
  foreign.caller = std::make_shared<const ForeignRecord>();
  EXPECT_FALSE(auth::caller_of(foreign).principal);
  EXPECT_TRUE(auth::is_admin(auth::caller_of(foreign)));
}

TEST(CallerRights, NoLocalOwnerWhileAuthenticationIsRequired) {
  {
    auth::AuthenticationRequired required;
    EXPECT_TRUE(auth::authentication_required());
    EXPECT_FALSE(auth::is_admin(auth::Caller{}));
    EXPECT_EQ(auth::effective_grant(auth::Caller{}), auth::EMPTY);
    const auth::Caller admin{Set{"kesto.read", "kesto.admin"}, std::nullopt, std::nullopt};
    EXPECT_TRUE(auth::is_admin(admin));
    EXPECT_FALSE(auth::effective_grant(admin));  // scopes without a grant map: no limit
  }
  EXPECT_FALSE(auth::authentication_required());
  EXPECT_TRUE(auth::is_admin(auth::Caller{}));
}

TEST(AccessToken, ScopesAsASet) {
  auth::AccessToken token{"t", "api-key", {"kesto.read", "kesto.read"}, std::nullopt, std::nullopt};
  EXPECT_EQ(auth::scopes_from_access_token(token), Set{"kesto.read"});
  EXPECT_TRUE(auth::scopes_from_access_token(auth::AccessToken{}).empty());
}

}  // namespace
}  // namespace kesto
