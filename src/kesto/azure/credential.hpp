#pragma once

// Bearer tokens for Azure services from the platform's default credential chain, tried in
// this order; the first source that is configured answers (a configured source that fails
// ends the chain with its error; one that is not configured passes to the next):
// 1. a service principal's client secret: AZURE_TENANT_ID, AZURE_CLIENT_ID and
//    AZURE_CLIENT_SECRET;
// 2. workload identity: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_FEDERATED_TOKEN_FILE (the
//    file holds the federated assertion);
// 3. a managed identity endpoint given by the environment: IDENTITY_ENDPOINT with
//    IDENTITY_HEADER, or MSI_ENDPOINT (with MSI_SECRET when the platform sets one);
//    AZURE_CLIENT_ID picks a user-assigned identity;
// 4. the Azure command line: `az account get-access-token`.
// The token endpoint of 1 and 2 is AZURE_AUTHORITY_HOST (default the public cloud's login
// host), which must be https unless it is a loopback address. Error texts never hold a
// secret, an assertion or a token.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kesto/core/errors.hpp"

namespace kesto::azure {

// No source of the chain could give a token.
KESTO_ERROR_KIND(CredentialError, RuntimeError);

struct BearerToken {
  std::string token;
  // Seconds since the epoch.
  double expires_on = 0;
};

class TokenCredential {
 public:
  virtual ~TokenCredential() = default;
  // A token for `scope` (such as "https://storage.azure.com/.default"). Throws CredentialError
  // or the HTTP client's errors. Thread safe.
  virtual BearerToken get_token(const std::string& scope) = 0;
};

// The chain above. The environment is read at each fetch; a token is kept per scope and
// reused until two minutes before it expires. Thread safe.
class DefaultAzureCredential : public TokenCredential {
 public:
  BearerToken get_token(const std::string& scope) override;

 private:
  std::mutex mutex_;
  std::map<std::string, BearerToken> cache_;
};

}  // namespace kesto::azure
