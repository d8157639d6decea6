#include "kesto/azure/blob_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kesto/azure/storage_account.hpp"
#include "kesto/core/digest.hpp"
#include "kesto/core/http_client.hpp"
#include "support/azurite.hpp"
#include "support/loopback_server.hpp"
#include "support/test_support.hpp"

namespace kesto::azure {
namespace {

using kesto::testing::Azurite;
using kesto::testing::random_hex;

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFFu);
  return out;
}

bool holds(const std::string& text, const std::string& part) {
  return !part.empty() && text.find(part) != std::string::npos;
}

// -- names and connection strings (no service needed) ----------------------------------------

TEST(BlobPath, EachSegmentIsPercentEncodedAndSlashesKept) {
  struct Case {
    std::string name;
    std::string path;
  };
  for (const Case& c : std::vector<Case>{
           {"demo-project/dev/zones/specs/current.jsonl.gz", "demo-project/dev/zones/specs/current.jsonl.gz"},
           {"team a/zones/meta/manifest.json", "team%20a/zones/meta/manifest.json"},
           {"odd#?%&+=;/x", "odd%23%3F%25%26%2B%3D%3B/x"},
           {"Zürich—ü", "Z%C3%BCrich%E2%80%94%C3%BC"},
           {"/zones/graph/current.tgz", "/zones/graph/current.tgz"},
           {"team/../other/./zones", "team/%2E%2E/other/%2E/zones"},
           {"..a/b..", "..a/b.."},
           {"", ""},
       }) {
    EXPECT_EQ(encode_blob_path(c.name), c.path) << c.name;
  }
}

TEST(StorageConnectionString, BlobEndpointOrOneMadeFromTheAccount) {
  const std::string key = digest::base64_encode("account-key-bytes");
  StorageConnection explicit_endpoint = parse_connection_string(
      "AccountName=kestoprd;AccountKey=" + key + ";BlobEndpoint=http://127.0.0.1:10000/kestoprd/;", "blob");
  EXPECT_EQ(explicit_endpoint.endpoint, "http://127.0.0.1:10000/kestoprd");
  EXPECT_EQ(explicit_endpoint.auth->key, "account-key-bytes");
  EXPECT_EQ(explicit_endpoint.auth->account, "kestoprd");

  StorageConnection made = parse_connection_string("accountname=kestoprd;accountkey=" + key, "blob");
  EXPECT_EQ(made.endpoint, "https://kestoprd.blob.core.windows.net");
  StorageConnection table = parse_connection_string(
      "DefaultEndpointsProtocol=http;AccountName=kestoprd;AccountKey=" + key + ";EndpointSuffix=core.chinacloudapi.cn",
      "table");
  EXPECT_EQ(table.endpoint, "http://kestoprd.table.core.chinacloudapi.cn");

  StorageConnection sas = parse_connection_string(
      "BlobEndpoint=https://kestoprd.blob.core.windows.net;SharedAccessSignature=?sv=2019-12-12&sig=abc", "blob");
  EXPECT_EQ(sas.auth->sas, "sv=2019-12-12&sig=abc");
  EXPECT_TRUE(sas.auth->key.empty());

  // A table endpoint alone gives no blob endpoint.
  StorageConnection derived =
      parse_connection_string("TableEndpoint=http://127.0.0.1:1/acct;AccountName=acct;AccountKey=" + key, "blob");
  EXPECT_EQ(derived.endpoint, "https://acct.blob.core.windows.net");
  for (const std::string& bad : std::vector<std::string>{
           "TableEndpoint=http://127.0.0.1:1/acct;SharedAccessSignature=sv=1&sig=" + key, std::string("  "),
           std::string("AccountName=acct"), "AccountKey=" + key, "AccountName=acct;AccountKey=%%%" + key,
           "AccountName=acct;=" + key, "BlobEndpoint=ftp://host/acct;AccountName=acct;AccountKey=" + key,
           "BlobEndpoint=https://host/acct?sig=" + key + ";AccountName=acct;AccountKey=" + key}) {
    try {
      parse_connection_string(bad, "blob");
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_FALSE(holds(e.what(), key)) << e.what();
    }
  }
}

TEST(BlobClientSetUp, RefusesABearerTokenOverPlainHttpToAnotherHost) {
  EXPECT_THROW(BlobClient::for_account_url("http://kestoprd.blob.core.windows.net", "kesto-snapshots", nullptr),
               ValueError);
  EXPECT_THROW(
      BlobClient::for_account_url("https://kestoprd.blob.core.windows.net?sv=1&sig=x", "kesto-snapshots", nullptr),
      ValueError);
  EXPECT_THROW(BlobClient::for_account_url("https://kestoprd.blob.core.windows.net", "", nullptr), ValueError);
  EXPECT_NO_THROW(BlobClient::for_account_url("http://127.0.0.1:1/acct", "kesto-snapshots", nullptr));
  EXPECT_NO_THROW(BlobClient::for_account_url("https://kestoprd.blob.core.windows.net/", "kesto-snapshots", nullptr));
}

// -- a loopback stand-in of the blob API: headers, block staging and failures ----------------

class FixedToken : public TokenCredential {
 public:
  BearerToken get_token(const std::string& scope) override {
    scopes.push_back(scope);
    return {"tok-" + std::to_string(scopes.size()), 4102444800.0};
  }
  std::vector<std::string> scopes;
};

class RefusingToken : public TokenCredential {
 public:
  BearerToken get_token(const std::string&) override { throw CredentialError("No credential source is configured"); }
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string authorization;
  std::string version;
  std::string blob_type;
  std::string body;
};

class BlobMock : public ::testing::Test {
 protected:
  void SetUp() override {
    auto record = [this](const httplib::Request& req) {
      std::lock_guard<std::mutex> lock(mutex);
      std::string query;
      for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
      seen.push_back({req.method, req.path, query, req.get_header_value("Authorization"),
                      req.get_header_value("x-ms-version"), req.get_header_value("x-ms-blob-type"), req.body});
    };
    mock.server().Put(".*", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (req.has_header("x-ms-copy-source")) {
        copy_sources.push_back(req.get_header_value("x-ms-copy-source"));
        res.status = 202;
        res.set_header("x-ms-copy-status", copy_states.empty() ? "success" : copy_states.front());
        if (!copy_states.empty()) copy_states.erase(copy_states.begin());
        return;
      }
      if (req.get_param_value("comp") == "block" && ++blocks == fail_block) {
        res.status = 500;
        res.set_header("x-ms-error-code", "InternalError");
        return;
      }
      res.status = 201;
    });
    mock.server().Get(".*", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (req.method == "HEAD") {
        res.status = 200;
        res.set_header("x-ms-copy-status", copy_states.empty() ? "success" : copy_states.front());
        if (!copy_states.empty()) copy_states.erase(copy_states.begin());
        return;
      }
      res.status = get_status;
      if (!get_code.empty()) res.set_header("x-ms-error-code", get_code);
      res.set_content(get_body, "application/octet-stream");
    });
    mock.start();
  }

  BlobClient client(std::shared_ptr<TokenCredential> credential) {
    return BlobClient::for_account_url(mock.url("/kestoprd"), "kesto-snapshots", std::move(credential),
                                       BlobUploadLimits{1000, 400});
  }

  kesto::testing::LoopbackServer mock;
  std::mutex mutex;
  std::vector<SeenRequest> seen;
  std::atomic<int> blocks{0};
  int fail_block = 0;
  int get_status = 200;
  std::string get_code;
  std::string get_body = "payload";
  // What the copy request and each following probe report, in turn; "success" once used up.
  std::vector<std::string> copy_states;
  std::vector<std::string> copy_sources;
};

TEST_F(BlobMock, BearerTokenOfTheStorageScopeOnEveryRequest) {
  auto token = std::make_shared<FixedToken>();
  BlobClient c = client(token);
  c.create_container();
  EXPECT_EQ(c.get_blob("payments-api/prd/zones/bugs/current.jsonl.gz"), "payload");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/kestoprd/kesto-snapshots");
  EXPECT_EQ(seen[0].query, "restype=container");
  EXPECT_EQ(seen[1].path, "/kestoprd/kesto-snapshots/payments-api/prd/zones/bugs/current.jsonl.gz");
  EXPECT_EQ(seen[0].authorization, "Bearer tok-1");
  EXPECT_EQ(seen[1].authorization, "Bearer tok-2");
  EXPECT_FALSE(seen[1].version.empty());
  EXPECT_EQ(token->scopes,
            (std::vector<std::string>{"https://storage.azure.com/.default", "https://storage.azure.com/.default"}));
}

TEST_F(BlobMock, SmallBlobGoesInOnePutAndALargeOneInBlocksCommittedLast) {
  BlobClient c = client(std::make_shared<FixedToken>());
  c.put_blob("meta/current.tgz", std::string(1000, 'a'));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].blob_type, "BlockBlob");
  EXPECT_EQ(seen[0].query, "");
  EXPECT_EQ(seen[0].body.size(), 1000u);

  seen.clear();
  std::string data = random_bytes(1001);
  c.put_blob("graph/current.tgz", data);
  ASSERT_EQ(seen.size(), 4u);  // 400 + 400 + 201 bytes, then the list
  std::string joined;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(seen[i].query.find("comp=block"), std::string::npos) << seen[i].query;
    joined += seen[i].body;
    std::string id = seen[i].query.substr(seen[i].query.find("blockid=") + 8);
    id = id.substr(0, id.find('&'));
    ids.push_back(id);
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(ids[0].size(), ids[1].size());
  EXPECT_EQ(ids[1].size(), ids[2].size());
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(seen[3].query, "comp=blocklist");
  EXPECT_EQ(seen[3].body, "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList><Latest>" + ids[0] +
                              "</Latest><Latest>" + ids[1] + "</Latest><Latest>" + ids[2] + "</Latest></BlockList>");
}

TEST_F(BlobMock, AFailedBlockCommitsNothing) {
  fail_block = 2;
  BlobClient c = client(std::make_shared<FixedToken>());
  try {
    c.put_blob("graph/current.tgz", random_bytes(2000));
    ADD_FAILURE();
  } catch (const BlobServiceError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.code(), "InternalError");
    EXPECT_STREQ(e.what(), "Blob service refused upload of blob 'graph/current.tgz' with HTTP 500 (InternalError)");
  }
  for (const SeenRequest& r : seen) EXPECT_NE(r.query, "comp=blocklist");
}

TEST_F(BlobMock, PendingCopyIsWaitedForAndAFailedOneIsAnError) {
  BlobClient c = client(std::make_shared<FixedToken>());
  copy_states = {"pending", "pending", "success"};
  EXPECT_TRUE(
      c.copy_blob("payments-api/prd/zones/bugs/current.jsonl.gz", "payments-api/prd/zones/bugs/previous.jsonl.gz"));
  ASSERT_EQ(copy_sources.size(), 1u);
  EXPECT_EQ(copy_sources[0], mock.url("/kestoprd/kesto-snapshots/payments-api/prd/zones/bugs/current.jsonl.gz"));
  std::vector<std::string> methods;
  for (const SeenRequest& r : seen) {
    methods.push_back(r.method);
    EXPECT_EQ(r.path, "/kestoprd/kesto-snapshots/payments-api/prd/zones/bugs/previous.jsonl.gz");
    EXPECT_TRUE(r.body.empty());  // no byte of the blob passes through the client
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"PUT", "HEAD", "HEAD"}));

  for (const char* ending : {"failed", "aborted"}) {
    copy_states = {"pending", ending};
    try {
      c.copy_blob("a/current.tgz", "a/previous.tgz");
      ADD_FAILURE() << ending;
    } catch (const BlobServiceError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Blob copy to blob 'a/previous.tgz' ended ") + ending);
    }
  }
}

TEST_F(BlobMock, CopyStillPendingAfterTheWaitIsAnError) {
  BlobClient c = BlobClient::for_account_url(mock.url("/kestoprd"), "kesto-snapshots", std::make_shared<FixedToken>(),
                                             BlobUploadLimits{1000, 400, std::chrono::milliseconds(120)});
  copy_states = std::vector<std::string>(50, "pending");
  EXPECT_THROW(c.copy_blob("a/current.tgz", "a/previous.tgz"), BlobServiceError);
}

TEST_F(BlobMock, OnlyNotFoundIsAbsent) {
  BlobClient c = client(std::make_shared<FixedToken>());
  get_status = 404;
  get_code = "BlobNotFound";
  EXPECT_EQ(c.get_blob("x"), std::nullopt);
  get_code = "ContainerNotFound";
  EXPECT_EQ(c.get_blob("x"), std::nullopt);

  struct Case {
    int status;
    std::string code;
    std::string body;
    std::string message;
  };
  for (const Case& k : std::vector<Case>{
           {500, "InternalError", "",
            "Blob service refused download of blob 'zones/meta/current.tgz' with HTTP 500 (InternalError)"},
           {503, "", "", "Blob service refused download of blob 'zones/meta/current.tgz' with HTTP 503"},
           {403, "",
            "<?xml version=\"1.0\"?><Error><Code>AuthenticationFailed</Code><Message>Server failed to authenticate"
            "</Message><AuthenticationErrorDetail>The MAC signature found in the HTTP request 'c2VjcmV0' is not the "
            "same as any computed signature.</AuthenticationErrorDetail></Error>",
            "Blob service refused download of blob 'zones/meta/current.tgz' with HTTP 403 (AuthenticationFailed)"},
           {200, "", "", ""},
       }) {
    get_status = k.status;
    get_code = k.code;
    get_body = k.body;
    if (k.status == 200) {
      EXPECT_EQ(c.get_blob("zones/meta/current.tgz"), "");
      continue;
    }
    try {
      c.get_blob("zones/meta/current.tgz");
      ADD_FAILURE() << k.status;
    } catch (const BlobServiceError& e) {
      EXPECT_EQ(e.what(), k.message);
      EXPECT_EQ(e.status(), k.status);
    }
  }
}

TEST_F(BlobMock, NoTokenOrNoServiceIsAnErrorNotAnAbsentBlob) {
  BlobClient refused = client(std::make_shared<RefusingToken>());
  EXPECT_THROW(refused.get_blob("x"), BlobServiceError);
  BlobClient nowhere = BlobClient::for_account_url(
      "http://127.0.0.1:" + std::to_string(kesto::testing::closed_loopback_port()) + "/kestoprd", "kesto-snapshots",
      std::make_shared<FixedToken>());
  try {
    nowhere.get_blob("zones/specs/current.jsonl.gz");
    ADD_FAILURE();
  } catch (const BlobServiceError& e) {
    EXPECT_EQ(e.status(), 0);
    EXPECT_EQ(std::string(e.what()).rfind("Blob request download of blob 'zones/specs/current.jsonl.gz' failed: ", 0),
              0u)
        << e.what();
  }
}

// -- against Azurite's blob service ------------------------------------------------------------

class AzuriteBlobTest : public kesto::testing::AzuriteSuite<Azurite::Service::Blob> {
 protected:
  // A client of a container of its own, created.
  static BlobClient fresh(BlobUploadLimits limits = {}) {
    BlobClient c = BlobClient::from_connection_string(service->connection_string(), "snap-" + random_hex(6), limits);
    c.create_container();
    return c;
  }

  // An account SAS for the blob service, signed with the emulator account's key.
  static std::string account_sas(const std::string& with_key) {
    const std::string version = "2019-12-12";
    const std::string expiry = "2099-01-01T00:00:00Z";
    std::string to_sign = service->account() + "\nrwdlac\nb\nsco\n\n" + expiry + "\n\nhttps,http\n" + version + "\n";
    std::string sig = digest::base64_encode(digest::hmac_sha256(*digest::base64_decode(with_key), to_sign));
    return "sv=" + version + "&ss=b&srt=sco&sp=rwdlac&se=" + http::percent_encode(expiry) +
           "&spr=https,http&sig=" + http::percent_encode(sig);
  }
};

TEST_F(AzuriteBlobTest, NeverWrittenIsNoneAndASecondPutReplacesTheFirst) {
  BlobClient c = fresh();
  EXPECT_EQ(c.get_blob("demo-project/dev/zones/specs/current.jsonl.gz"), std::nullopt);
  c.put_blob("demo-project/dev/zones/specs/current.jsonl.gz", "first");
  c.put_blob("demo-project/dev/zones/specs/current.jsonl.gz", "second, longer content");
  EXPECT_EQ(c.get_blob("demo-project/dev/zones/specs/current.jsonl.gz"), "second, longer content");
  c.put_blob("demo-project/dev/zones/meta/current.tgz", "");
  EXPECT_EQ(c.get_blob("demo-project/dev/zones/meta/current.tgz"), "");
  c.create_container();  // exists already: fine
}

TEST_F(AzuriteBlobTest, AbsentContainerReadsAsAbsentBlob) {
  BlobClient c = BlobClient::from_connection_string(service->connection_string(), "never-made-" + random_hex(4));
  EXPECT_EQ(c.get_blob("zones/meta/current.tgz"), std::nullopt);
}

TEST_F(AzuriteBlobTest, LargeBlobsRoundTripThroughBlocks) {
  BlobClient small_blocks = fresh(BlobUploadLimits{4096, 1500});
  std::string data = random_bytes(10000);
  small_blocks.put_blob("graph/current.tgz", data);
  EXPECT_EQ(small_blocks.get_blob("graph/current.tgz"), data);
  std::string smaller = random_bytes(5000);
  small_blocks.put_blob("graph/current.tgz", smaller);
  EXPECT_EQ(small_blocks.get_blob("graph/current.tgz"), smaller);

  BlobClient defaults = fresh();
  std::string big = random_bytes(9 * 1024 * 1024 + 17);
  defaults.put_blob("dev/whole/current.tgz", big);
  std::optional<std::string> back = defaults.get_blob("dev/whole/current.tgz");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), big.size());
  EXPECT_TRUE(*back == big);
}

TEST_F(AzuriteBlobTest, CopyWithinTheContainerKeepsEveryByte) {
  BlobClient c = fresh(BlobUploadLimits{4096, 1500});
  const std::string data = random_bytes(10000);  // staged in blocks
  c.put_blob("team a/zones/graph/current.tgz", data);
  c.put_blob("team a/zones/graph/previous.tgz", "older");
  EXPECT_TRUE(c.copy_blob("team a/zones/graph/current.tgz", "team a/zones/graph/previous.tgz"));
  EXPECT_EQ(c.get_blob("team a/zones/graph/previous.tgz"), data);
  EXPECT_EQ(c.get_blob("team a/zones/graph/current.tgz"), data);

  EXPECT_FALSE(c.copy_blob("team a/zones/graph/never.tgz", "team a/zones/graph/previous.tgz"));
  EXPECT_EQ(c.get_blob("team a/zones/graph/previous.tgz"), data);

  BlobClient via_sas = BlobClient::from_connection_string(
      "BlobEndpoint=" + service->endpoint() + ";SharedAccessSignature=" + account_sas(service->key()), c.container());
  EXPECT_TRUE(via_sas.copy_blob("team a/zones/graph/current.tgz", "team a/zones/graph/rollback.tgz"));
  EXPECT_EQ(c.get_blob("team a/zones/graph/rollback.tgz"), data);
}

TEST_F(AzuriteBlobTest, NamesThatNeedEncodingRoundTrip) {
  BlobClient c = fresh();
  std::vector<std::string> names{"team a/zones/specs/current.jsonl.gz", "Zürich — équipe/zones/bugs/manifest.json",
                                 "odd#?%&+=;name/zones/meta/current.tgz", "a/b c/d%20e",
                                 "team/../other/zones/specs/current.jsonl.gz"};
  for (std::size_t i = 0; i < names.size(); ++i) c.put_blob(names[i], "content " + std::to_string(i));
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(c.get_blob(names[i]), "content " + std::to_string(i)) << names[i];
  }
  EXPECT_EQ(c.get_blob("a/b c/d e"), std::nullopt);
  EXPECT_EQ(c.get_blob("other/zones/specs/current.jsonl.gz"), std::nullopt);
}

TEST_F(AzuriteBlobTest, WrongKeyIsAnErrorWithoutTheKeyOrSignature) {
  std::string wrong = digest::base64_encode(random_bytes(32));
  BlobClient c = BlobClient::from_connection_string(service->connection_string(wrong), "snap-" + random_hex(6));
  EXPECT_THROW(c.create_container(), BlobServiceError);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0) c.get_blob("zones/meta/current.tgz");
      if (attempt == 1) c.put_blob("zones/meta/current.tgz", "x");
      ADD_FAILURE();
    } catch (const BlobServiceError& e) {
      std::string message = e.what();
      EXPECT_EQ(e.status(), 403) << message;
      EXPECT_NE(message.find("zones/meta/current.tgz"), std::string::npos) << message;
      EXPECT_FALSE(holds(message, wrong)) << message;
      EXPECT_FALSE(holds(message, service->key())) << message;
      EXPECT_EQ(message.find("SharedKey"), std::string::npos) << message;
      EXPECT_EQ(message.find("AccountKey"), std::string::npos) << message;
      EXPECT_EQ(message.find("signature"), std::string::npos) << message;
    }
  }
}

TEST_F(AzuriteBlobTest, SharedAccessSignatureFromTheConnectionString) {
  BlobClient keyed = fresh();
  std::string sas = account_sas(service->key());
  BlobClient c = BlobClient::from_connection_string(
      "BlobEndpoint=" + service->endpoint() + ";SharedAccessSignature=" + sas, keyed.container());
  c.put_blob("zones/code/current.jsonl.gz", "via sas");
  EXPECT_EQ(c.get_blob("zones/code/current.jsonl.gz"), "via sas");
  EXPECT_EQ(keyed.get_blob("zones/code/current.jsonl.gz"), "via sas");
  EXPECT_EQ(c.get_blob("zones/code/previous.jsonl.gz"), std::nullopt);

  std::string forged = account_sas(digest::base64_encode(random_bytes(32)));
  BlobClient bad = BlobClient::from_connection_string(
      "BlobEndpoint=" + service->endpoint() + ";SharedAccessSignature=" + forged, keyed.container());
  try {
    bad.get_blob("zones/code/current.jsonl.gz");
    ADD_FAILURE();
  } catch (const BlobServiceError& e) {
    EXPECT_EQ(e.status(), 403) << e.what();
    EXPECT_EQ(std::string(e.what()).find("sig"), std::string::npos) << e.what();
    EXPECT_FALSE(holds(e.what(), forged.substr(forged.find("sig=") + 4))) << e.what();
  }
}

}  // namespace
}  // namespace kesto::azure
