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

TEST(PrincipalContext, LocalOwnerWhenNothingIsBound) {
  EXPECT_TRUE(auth::require_admin());
  EXPECT_FALSE(auth::current_principal());
  EXPECT_FALSE(auth::current_grant());
  EXPECT_FALSE(auth::current_session_id());
}

TEST(PrincipalContext, AdminDecision) {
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
    auth::PrincipalBinding binding(c.scopes, c.grant, std::nullopt);
    EXPECT_EQ(auth::require_admin(), c.admin);
  }
  EXPECT_TRUE(auth::require_admin());
}

TEST(PrincipalContext, ScopesAloneLeaveTheRestAndNestingRestores) {
  auth::PrincipalBinding outer(Set{"kesto.read"}, Effective{{"a"}, {"*"}, true}, std::string("s-1"));
  {
    auth::PrincipalBinding inner(Set{"kesto.read", "kesto.admin"});
    EXPECT_EQ(auth::current_principal(), (Set{"kesto.admin", "kesto.read"}));
    EXPECT_EQ(auth::current_session_id(), "s-1");
  }
  EXPECT_EQ(auth::current_principal(), Set{"kesto.read"});
  try {
    auth::PrincipalBinding failing(Set{}, std::nullopt, std::nullopt);
    throw RuntimeError("boom");
  } catch (const RuntimeError&) {
  }
  EXPECT_EQ(auth::current_session_id(), "s-1");
  EXPECT_TRUE(auth::current_grant().has_value());
}

TEST(PrincipalContext, ThreadsSeeOnlyTheirOwnBindings) {
  auth::PrincipalBinding mine(Set{"kesto.read"});
  std::optional<Set> seen_elsewhere = Set{"unset"};
  std::thread other([&] { seen_elsewhere = auth::current_principal(); });
  other.join();
  EXPECT_FALSE(seen_elsewhere.has_value());
  // An explicit snapshot carries the caller into a worker thread.
  auto snapshot = auth::capture_principal();
  bool admin_in_worker = true;
  std::thread worker([&] {
    auth::PrincipalBinding carried(snapshot);
    admin_in_worker = auth::require_admin();
  });
  worker.join();
  EXPECT_FALSE(admin_in_worker);
}

TEST(PrincipalContext, TheRequestContextCarriesTheMiddlewaresBinding) {
  mcp::RequestContext request;
  request.binding = std::shared_ptr<const auth::PrincipalSnapshot>(
      new auth::PrincipalSnapshot{Set{"kesto.read"}, Effective{{"alpha"}, {"*"}, false}, std::string("s-9")});
  {
    mcp::ScopedRequestContext installed(request);
    EXPECT_EQ(auth::current_principal(), Set{"kesto.read"});
    EXPECT_EQ(auth::current_session_id(), "s-9");
    EXPECT_FALSE(auth::require_admin());
    {
      // A binding on the thread goes before the request's; scopes alone keep its grant.
      auth::PrincipalBinding inner(Set{"kesto.admin"});
      EXPECT_EQ(auth::current_grant(), (Effective{{"alpha"}, {"*"}, false}));
      EXPECT_EQ(auth::current_session_id(), "s-9");
    }
    // A copy of the context installed on a worker carries the caller there.
    mcp::RequestContext copy = request;
    std::optional<std::string> seen;
    std::thread worker([&] {
      mcp::ScopedRequestContext there(copy);
      seen = auth::current_session_id();
    });
    worker.join();
    EXPECT_EQ(seen, "s-9");
  }
  EXPECT_FALSE(auth::current_principal());
}

TEST(PrincipalContext, NoLocalOwnerWhileAuthenticationIsRequired) {
  {
    auth::AuthenticationRequired required;
    EXPECT_TRUE(auth::authentication_required());
    EXPECT_FALSE(auth::require_admin());
    EXPECT_EQ(auth::current_grant(), auth::EMPTY);
    auth::PrincipalBinding admin(Set{"kesto.read", "kesto.admin"});
    EXPECT_TRUE(auth::require_admin());
    EXPECT_FALSE(auth::current_grant());  // scopes bound without a grant map: no limit
  }
  EXPECT_FALSE(auth::authentication_required());
  EXPECT_TRUE(auth::require_admin());
}

TEST(AccessToken, ScopesAsASet) {
  auth::AccessToken token{"t", "api-key", {"kesto.read", "kesto.read"}, std::nullopt, std::nullopt};
  EXPECT_EQ(auth::scopes_from_access_token(token), Set{"kesto.read"});
  EXPECT_TRUE(auth::scopes_from_access_token(auth::AccessToken{}).empty());
}

}  // namespace
}  // namespace kesto
