#include "core/trust/host_identity.h"

#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <asio/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/protocol/utf8.h"
#include "core/util/process.h"
#include "support/fake_secure_store.h"
#include "support/test_tls.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPasswordMissing =
    "This host's identity password is missing from the Keychain. Restore the original Keychain before "
    "reconnecting your paired devices.";
constexpr const char* kOpenssl = "/usr/bin/openssl";

std::string readText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

fs::perms modeOf(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

bool isLowercaseHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class HostIdentityTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) / ("quorvanta-host-identity-" + makeUuidText());
    fs::create_directories(root_);
    data_ = root_ / "nested" / "Quorvanta";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  HostIdentity create(bool allowInteraction = false) {
    return HostIdentity::create(data_, store_, allowInteraction);
  }
  // The message of the error that create() throws, or "" when it succeeds.
  std::string createError(bool allowInteraction = false) {
    try {
      create(allowInteraction);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  std::set<std::string> dataEntries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_))
      names.insert(entry.path().filename().string());
    return names;
  }
  std::string hostIDFile() const { return readText(data_ / "host-id"); }
  std::optional<std::string> password(const std::string& hostID) const {
    return store_.text("identity-password-" + hostID);
  }

  fs::path root_;
  fs::path data_;
  test::FakeSecureStore store_;
};

TEST_F(HostIdentityTest, FirstStartMakesTheIdentityAndTheSecondLoadsIt) {
  const auto identity = create();
  const std::string& hostID = identity.hostID();

  EXPECT_EQ(hostIDFile(), hostID);
  EXPECT_TRUE(isUuidText(hostID));
  EXPECT_EQ(hostID.find_first_of("abcdef"), std::string::npos) << "not upper case";
  EXPECT_EQ(dataEntries(), (std::set<std::string>{"host-id", "host-identity.p12"}));
  EXPECT_EQ(modeOf(data_), fs::perms::owner_all);
  EXPECT_EQ(modeOf(data_.parent_path()), fs::perms::owner_all);
  EXPECT_EQ(modeOf(data_ / "host-identity.p12"), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(password(hostID));
  EXPECT_EQ(password(hostID)->size(), 43u);
  EXPECT_EQ(store_.writes, 1);

  EXPECT_EQ(identity.certificateHash().size(), 64u);
  EXPECT_TRUE(isLowercaseHex(identity.certificateHash()));
  EXPECT_EQ(identity.certificateHash(), certificateSha256Hex(identity.tls().certificate.get()));

  const auto again = create();
  EXPECT_EQ(again.hostID(), hostID);
  EXPECT_EQ(again.certificateHash(), identity.certificateHash());
  EXPECT_EQ(store_.writes, 1);
}

TEST_F(HostIdentityTest, ServerWithTheIdentityAcceptsAClientPinningItsHash) {
  const auto identity = create();
  auto serverTls = identity.makeServerContext();
  auto clientTls = makeClientTlsContext(identity.certificateHash());
  asio::io_context io;
  auto sockets = test::makeLoopbackSockets(io);
  asio::ssl::stream<asio::ip::tcp::socket> server(std::move(sockets.server), *serverTls);
  asio::ssl::stream<asio::ip::tcp::socket> client(std::move(sockets.client), *clientTls);

  auto serverSide = std::async(std::launch::async, [&] {
    std::error_code error;
    server.handshake(asio::ssl::stream_base::server, error);
    return error;
  });
  std::error_code clientError;
  client.handshake(asio::ssl::stream_base::client, clientError);
  EXPECT_FALSE(clientError) << clientError.message();
  EXPECT_FALSE(serverSide.get());
}

TEST_F(HostIdentityTest, OnlyAnExactUuidInTheHostIDFileIsKept) {
  const std::string uuid = "0F8D1C2E-3B4A-4C5D-8E6F-7A8B9C0D1E2F";
  const std::vector<std::string> rejected = {
      uuid + "\n", " " + uuid, "0F8D1C2E3B4A4C5D8E6F7A8B9C0D1E2F", "0F8D1C2E-3B4A-4C5D-8E6F-7A8B9C0D1E2G",
      "",          "\xFF\xFE"};
  for (const auto& text : rejected) {
    SCOPED_TRACE(testing::PrintToString(text));
    fs::create_directories(data_);
    fs::remove(data_ / "host-identity.p12");  // it belongs to the previous host ID
    writeText(data_ / "host-id", text);
    EXPECT_EQ(createError(), "");
    const std::string replaced = hostIDFile();
    EXPECT_TRUE(isUuidText(replaced)) << replaced;
    EXPECT_EQ(replaced.find_first_of("abcdef"), std::string::npos);
    EXPECT_NE(replaced, uuid);
    EXPECT_TRUE(password(replaced));
  }

  // Lower case is a UUID too, and stays as it is, in the file and in the password account.
  const std::string lowerCase = "0f8d1c2e-3b4a-4c5d-8e6f-7a8b9c0d1e2f";
  fs::remove(data_ / "host-identity.p12");
  writeText(data_ / "host-id", lowerCase);
  EXPECT_EQ(createError(), "");
  EXPECT_EQ(hostIDFile(), lowerCase);
  EXPECT_TRUE(password(lowerCase));
}

TEST_F(HostIdentityTest, MissingOrUnreadablePasswordBlocksLoadingWhileTheIdentityFileExists) {
  const auto first = create();
  const std::string& hostID = first.hostID();
  const std::string p12 = readText(data_ / "host-identity.p12");

  store_ = test::FakeSecureStore{};
  EXPECT_EQ(createError(), kPasswordMissing);
  store_.put("identity-password-" + hostID, "\xC3\x28 not UTF-8");
  EXPECT_EQ(createError(), kPasswordMissing);
  EXPECT_EQ(store_.writes, 0);
  EXPECT_EQ(readText(data_ / "host-identity.p12"), p12);
  EXPECT_EQ(hostIDFile(), hostID);

  fs::remove(data_ / "host-identity.p12");
  const auto second = create();
  EXPECT_EQ(second.hostID(), hostID);
  EXPECT_NE(second.certificateHash(), first.certificateHash());
  ASSERT_TRUE(password(hostID));
  EXPECT_TRUE(isValidUtf8(*password(hostID)));
  EXPECT_EQ(password(hostID)->size(), 43u);
}

TEST_F(HostIdentityTest, LosingOnlyTheIdentityFileKeepsHostIDAndPassword) {
  const auto first = create();
  const auto storedPassword = password(first.hostID());
  fs::remove(data_ / "host-identity.p12");

  const auto second = create();
  EXPECT_EQ(second.hostID(), first.hostID());
  EXPECT_EQ(password(second.hostID()), storedPassword);
  EXPECT_EQ(store_.writes, 1);
  EXPECT_NE(second.certificateHash(), first.certificateHash());
}

TEST_F(HostIdentityTest, AHostIDFileThatCannotBeReadIsReportedNotReplaced) {
  const auto first = create();
  const std::string hostID = first.hostID();
  // Not "no such file": a read error (here EISDIR) that a new ID must not paper over.
  fs::remove(data_ / "host-id");
  fs::create_directory(data_ / "host-id");
  EXPECT_NE(createError(), "");
  EXPECT_TRUE(fs::is_directory(data_ / "host-id"));

  fs::remove(data_ / "host-id");
  writeText(data_ / "host-id", hostID);
  EXPECT_EQ(create().hostID(), hostID);
  EXPECT_EQ(create().certificateHash(), first.certificateHash());
}

TEST_F(HostIdentityTest, WorkingDirectoriesLeftByACrashAreRemoved) {
  fs::create_directories(data_);
  const fs::path leftover = data_ / "5E1B7C2A-9D3F-4E8B-A6C1-0F2D4B6A8C9E";
  fs::create_directory(leftover);
  writeText(leftover / "key.pem", "-----BEGIN PRIVATE KEY-----\n");
  fs::create_directory(data_ / "not-a-working-directory");
  create();
  EXPECT_EQ(dataEntries(),
            (std::set<std::string>{"host-id", "host-identity.p12", "not-a-working-directory"}));
}

TEST_F(HostIdentityTest, CertificateIsTheDescribedSelfSignedRsaServerCertificate) {
  const auto identity = create();
  X509* certificate = identity.tls().certificate.get();
  EVP_PKEY* key = identity.tls().key.get();
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EXPECT_EQ(X509_get_version(certificate), X509_VERSION_3);
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
  EXPECT_EQ(std::string(name), "/CN=Quorvanta-" + identity.hostID());
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)), 0);
  EXPECT_EQ(X509_verify(certificate, key), 1);
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(
      ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate)), 1);
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(seconds, 0);

  const auto critical = [&](int nid) {
    return X509_EXTENSION_get_critical(X509_get_ext(certificate, X509_get_ext_by_NID(certificate, nid, -1)));
  };
  EXPECT_EQ(critical(NID_basic_constraints), 1);
  EXPECT_EQ(critical(NID_key_usage), 1);
  EXPECT_EQ(X509_check_ca(certificate), 0);
  EXPECT_EQ(X509_get_key_usage(certificate),
            static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(certificate), static_cast<std::uint32_t>(XKU_SSL_SERVER));
}

TEST_F(HostIdentityTest, AnIdentityMadeByTheOpensslProgramStillLoads) {
  // The files an earlier version made with two runs of the openssl program.
  const std::string hostID = "0F8D1C2E-3B4A-4C5D-8E6F-7A8B9C0D1E2F";
  const std::string password = "Qm9yZWFsaXMtdG9rZW4tZm9yLXRoZS1vbGQtd2F5LXg";
  fs::create_directories(data_);
  writeText(data_ / "host-id", hostID);
  store_.put("identity-password-" + hostID, password);
  const std::string key = (root_ / "key.pem").string();
  const std::string certificate = (root_ / "cert.pem").string();
  ASSERT_EQ(runProcess(kOpenssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                  certificate, "-days", "3650", "-subj", "/CN=Quorvanta-" + hostID, "-addext",
                                  "basicConstraints=critical,CA:FALSE", "-addext",
                                  "keyUsage=critical,digitalSignature,keyEncipherment", "-addext",
                                  "extendedKeyUsage=serverAuth"})
                .exitStatus,
            0);
  ProcessOptions options;
  options.standardInput = password + "\n";
  ASSERT_EQ(runProcess(kOpenssl,
                       {"pkcs12", "-export", "-inkey", key, "-in", certificate, "-out",
                        (data_ / "host-identity.p12").string(), "-passout", "stdin"},
                       options)
                .exitStatus,
            0);

  const auto identity = create();
  EXPECT_EQ(identity.hostID(), hostID);
  EXPECT_EQ(identity.certificateHash(), certificateSha256Hex(identity.tls().certificate.get()));
  EXPECT_EQ(store_.writes, 0);
}

TEST_F(HostIdentityTest, StoreFailuresAndInteractionReachTheCaller) {
  store_.lockedStatus = -25308;
  EXPECT_EQ(createError(false), storageError(-25308).message());
  // With interaction allowed the read goes through.
  EXPECT_EQ(createError(true), "");
  EXPECT_EQ(store_.lastReadAllowedInteraction, true);

  store_ = test::FakeSecureStore{};
  fs::remove(data_ / "host-identity.p12");
  fs::remove(data_ / "host-id");
  store_.writeFailure = -61;
  EXPECT_EQ(createError(false), storageError(-61).message());
  EXPECT_EQ(dataEntries(), std::set<std::string>{"host-id"});
}

TEST_F(HostIdentityTest, IdentityFilesThatDoNotLoadReportAStatus) {
  const auto identity = create();
  const fs::path p12 = data_ / "host-identity.p12";
  const std::string good = readText(p12);
  const std::string account = "identity-password-" + identity.hostID();
  const std::string goodPassword = *store_.text(account);

  writeText(p12, "not a PKCS#12 file");
  const std::string damaged = createError();
  EXPECT_EQ(damaged.rfind("Could not load the host TLS identity (", 0), 0u) << damaged;
  EXPECT_EQ(damaged.substr(damaged.size() - 2), ").");
  EXPECT_EQ(damaged.find("(0)"), std::string::npos);

  writeText(p12, good);
  store_.put(account, "another-password-entirely-but-still-UTF-8");
  EXPECT_EQ(createError(), "Could not load the host TLS identity (113).");

  // A container with the certificate but no key holds no identity.
  store_.put(account, goodPassword);
  const fs::path certificate = root_ / "cert.pem";
  ASSERT_EQ(runProcess(kOpenssl, {"pkcs12", "-in", p12.string(), "-nokeys", "-passin", "pass:" + goodPassword,
                                  "-out", certificate.string()})
                .exitStatus,
            0);
  ASSERT_EQ(runProcess(kOpenssl, {"pkcs12", "-export", "-nokeys", "-in", certificate.string(), "-out",
                                  p12.string(), "-passout", "pass:" + goodPassword})
                .exitStatus,
            0);
  EXPECT_EQ(createError(), "Could not load the host TLS identity (0).");
}

}  // namespace
}  // namespace quorvanta
