#include "core/trust/host_identity.h"

#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/util/paths.h"
#include "core/util/process.h"
#include "support/fake_secure_store.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPasswordMissing =
    "This host's identity password is missing from the Keychain. Restore the original Keychain before "
    "reconnecting your paired devices.";
constexpr const char* kOpenssl = "/usr/bin/openssl";

std::string readText(const fs::path& path) {
  return readFile(path, 1 << 20);
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

fs::perms modeOf(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::mask;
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

  HostIdentity create() { return HostIdentity::create(data_, store_, false); }
  // The message of the error that create() throws, or "" when it succeeds.
  std::string createError() {
    try {
      create();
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
  EXPECT_EQ(password(hostID).value_or("").size(), 43u);
  EXPECT_EQ(identity.certificateHash(), certificateSha256Hex(identity.tls().certificate.get()));
  X509* certificate = identity.tls().certificate.get();
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
  EXPECT_EQ(std::string(name), "/CN=Quorvanta-" + hostID);
  EXPECT_EQ(EVP_PKEY_get_bits(identity.tls().key.get()), 2048);
  EXPECT_EQ(X509_get_extended_key_usage(certificate), static_cast<std::uint32_t>(XKU_SSL_SERVER));

  // A working directory left by a crash of an earlier version, holding a key in the clear.
  fs::create_directory(data_ / "5E1B7C2A-9D3F-4E8B-A6C1-0F2D4B6A8C9E");
  writeText(data_ / "5E1B7C2A-9D3F-4E8B-A6C1-0F2D4B6A8C9E" / "key.pem", "-----BEGIN PRIVATE KEY-----\n");
  EXPECT_EQ(create().certificateHash(), identity.certificateHash());
  EXPECT_EQ(store_.writes, 1);
  EXPECT_EQ(dataEntries(), (std::set<std::string>{"host-id", "host-identity.p12"}));
}

TEST_F(HostIdentityTest, MissingPasswordBlocksLoadingWhileTheIdentityFileExists) {
  const auto first = create();
  const std::string& hostID = first.hostID();
  const auto storedPassword = password(hostID);
  const std::string p12 = readText(data_ / "host-identity.p12");

  for (const char* stored : {"", "\xC3\x28 not UTF-8"}) {
    store_.items.clear();
    if (*stored != '\0') store_.put("identity-password-" + hostID, stored);
    EXPECT_EQ(createError(), kPasswordMissing);
  }
  EXPECT_EQ(store_.writes, 1);
  EXPECT_EQ(readText(data_ / "host-identity.p12"), p12);
  EXPECT_EQ(hostIDFile(), hostID);

  // Losing only the identity file keeps the host ID and the password.
  store_.put("identity-password-" + hostID, *storedPassword);
  fs::remove(data_ / "host-identity.p12");
  const auto second = create();
  EXPECT_EQ(second.hostID(), hostID);
  EXPECT_EQ(password(hostID), storedPassword);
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
  EXPECT_EQ(create().certificateHash(), first.certificateHash());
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
                                  certificate, "-days", "3650", "-subj", "/CN=Quorvanta-" + hostID})
                .exitStatus,
            0);
  ASSERT_EQ(runProcess(kOpenssl, {"pkcs12", "-export", "-inkey", key, "-in", certificate, "-out",
                                  (data_ / "host-identity.p12").string(), "-passout", "pass:" + password})
                .exitStatus,
            0);
  EXPECT_EQ(create().hostID(), hostID);
  EXPECT_EQ(store_.writes, 0);
}

// A locked store is left to the keyring's own tests, which run this on a scripted keyring.
TEST_F(HostIdentityTest, StoreFailuresAndFilesThatDoNotLoadAreReported) {
  store_.writeFailure = -61;
  EXPECT_EQ(createError(), storageError(-61).message());
  EXPECT_EQ(dataEntries(), std::set<std::string>{"host-id"});

  store_.writeFailure.reset();
  const auto identity = create();
  const fs::path p12 = data_ / "host-identity.p12";
  const std::string good = readText(p12);
  writeText(p12, "not a PKCS#12 file");
  const std::string damaged = createError();
  EXPECT_EQ(damaged.rfind("Could not load the host TLS identity (", 0), 0u) << damaged;
  writeText(p12, good);
  store_.put("identity-password-" + identity.hostID(), "another-password-entirely-but-still-UTF-8");
  EXPECT_EQ(createError(), "Could not load the host TLS identity (113).");
}

}  // namespace
}  // namespace quorvanta
