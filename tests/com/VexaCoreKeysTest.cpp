// The device key pair at start-up: the first start generates the passphrase file and both key
// files (owner-only), later starts load them, a missing public file is rebuilt, and a failure at
// any step leaves no half pair behind.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Libs/ComID.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "com/AuthClient.h"
#include "com/ComPrivateKey.h"
#include "com/ComPublicKey.h"
#include "com/VexaCoreKeys.h"
#include "core/VexaCore.h"
#include "tests/support/Capture.h"
#include "tests/support/TestFiles.h"

namespace {

class VexaCoreKeysTest : public testing::Test {
 protected:
  void SetUp() override {
    static const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ComID_FromMAC(&g_VexaCore.device, mac);
    id_ = ComID_ToString(&g_VexaCore.device);
    ASSERT_EQ(mkdir("certs", 0700), 0);
  }
  // A start keeps the device's pair and fills the auth client's key list, both process-wide: the
  // next test (of this binary, not only of this fixture) starts without them.
  void TearDown() override {
    VexaCore_ReleaseKeys();
    Auth_Client_DisposeGlobal();
  }
  std::string Private() const { return "certs/" + id_ + ".private"; }
  std::string Public() const { return "certs/" + id_ + ".public"; }
  std::string Pwd() const { return id_ + ".pwd"; }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  bool NoKeyFiles() const { return !File_Exist(Private().c_str()) && !File_Exist(Public().c_str()); }
  std::string id_;
};

TEST_F(VexaCoreKeysTest, FirstStartGeneratesALockedPairAndLaterStartsLoadIt) {
  ASSERT_EQ(VexaCore_LoadKeys(), 0);
  for (const std::string& f : {Private(), Public(), Pwd()}) EXPECT_EQ(Mode(f), 0600u) << f;
  std::string pwd = ReadTestFile(Pwd());
  ASSERT_EQ(pwd.size(), 64u);
  EXPECT_EQ(pwd.find_first_not_of(ComPrivateKey_CharacterSet), std::string::npos);

  ComPrivateKey priv;
  ASSERT_EQ(ComPrivateKey_Initialize(&priv, id_.c_str()), 1);
  EXPECT_EQ(priv.lockType, ComPrivateKey_Lock_AES_256_CBC);
  EXPECT_EQ(priv.keySize, ComKey_Size_1024);
  ComPublicKey pub;
  ASSERT_EQ(ComPublicKey_Initialize(&pub, id_.c_str()), 1);
  EXPECT_EQ(File_Size(Public().c_str()), 176u);
  ComKey* key = ComPrivateKey_SoftUnlock(&priv, nullptr);  // through the passphrase file
  ASSERT_NE(key, nullptr);
  uint8_t sig[128];
  uint32_t n = sizeof(sig);
  ASSERT_EQ(ComKey_CreateSignature(key, (const uint8_t*)"x", 1, sig, &n), 0);
  EXPECT_EQ(ComKey_VerifySignature(pub.key, (const uint8_t*)"x", 1, sig, n), 0);
  ComPrivateKey_Dispose(&priv);
  ComPublicKey_Dispose(&pub);

  std::string before = ReadTestFile(Private()) + ReadTestFile(Public()) + pwd;
  ASSERT_EQ(VexaCore_LoadKeys(), 0);
  EXPECT_EQ(ReadTestFile(Private()) + ReadTestFile(Public()) + ReadTestFile(Pwd()), before);
  EXPECT_EQ(VexaCore_GenerateKeys(), -2);  // a stored private key is never replaced
  EXPECT_EQ(ReadTestFile(Private()) + ReadTestFile(Public()) + ReadTestFile(Pwd()), before);
}

TEST_F(VexaCoreKeysTest, AMissingOrBrokenPublicFileIsRebuiltFromThePrivateKey) {
  ASSERT_EQ(VexaCore_LoadKeys(), 0);
  std::string pub = ReadTestFile(Public());
  ASSERT_EQ(remove(Public().c_str()), 0);
  ASSERT_EQ(VexaCore_LoadKeys(), 0);
  EXPECT_EQ(ReadTestFile(Public()), pub);
  ASSERT_TRUE(WriteTestFile(Public(), "broken"));
  ASSERT_EQ(VexaCore_LoadKeys(), 0);
  EXPECT_EQ(ReadTestFile(Public()), pub);
}

TEST_F(VexaCoreKeysTest, AStalePublicFileIsReplacedAndAnExistingPassphraseKept) {
  ASSERT_TRUE(WriteTestFile(Public(), "stale"));
  std::string pass(64, 'Q');
  ASSERT_TRUE(WriteTestFile(Pwd(), pass));
  ASSERT_EQ(VexaCore_LoadKeys(), 0);
  EXPECT_EQ(ReadTestFile(Pwd()), pass);
  ComPrivateKey priv;
  ASSERT_EQ(ComPrivateKey_Initialize(&priv, id_.c_str()), 1);
  EXPECT_NE(ComPrivateKey_SoftUnlock(&priv, pass.c_str()), nullptr);
  ComPrivateKey_Dispose(&priv);
  ComPublicKey pubRecord;
  EXPECT_EQ(ComPublicKey_Initialize(&pubRecord, id_.c_str()), 1);
  ComPublicKey_Dispose(&pubRecord);
}

// A directory where a file's temporary copy must go makes exactly that write fail.
TEST_F(VexaCoreKeysTest, AFailureAtAnyWriteLeavesNeitherKeyFile) {
  struct Case {
    std::string obstacle;
    int code;
  } cases[] = {
      {Pwd() + ".tmp", -1},
      {Private() + ".tmp", -7},
      {Public() + ".tmp", -8},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(mkdir(c.obstacle.c_str(), 0700), 0) << c.obstacle;
    EXPECT_EQ(VexaCore_LoadKeys(), c.code) << c.obstacle;
    EXPECT_TRUE(NoKeyFiles()) << c.obstacle;
    ASSERT_EQ(rmdir(c.obstacle.c_str()), 0);
  }
  // With the obstacles gone the next start generates the pair, with the passphrase written before.
  std::string pass = ReadTestFile(Pwd());
  EXPECT_EQ(pass.size(), 64u);
  ASSERT_EQ(VexaCore_LoadKeys(), 0);
  EXPECT_EQ(ReadTestFile(Pwd()), pass);
  EXPECT_FALSE(NoKeyFiles());
}

// A key folder that is a symbolic link is refused, not followed: the device's private key is
// neither read from nor written to where the link points, and a pair kept there stays as it is.
TEST_F(VexaCoreKeysTest, AKeyFolderThatIsASymbolicLinkIsRefusedAndNothingGoesThroughIt) {
  ASSERT_EQ(rmdir("certs"), 0);
  ASSERT_EQ(mkdir("elsewhere", 0700), 0);
  ASSERT_EQ(symlink("elsewhere", "certs"), 0);
  CaptureStdout();
  EXPECT_EQ(VexaCore_LoadKeys(), -12);
  std::string out = CapturedStdout();
  EXPECT_NE(out.find("certs is a symbolic link"), std::string::npos) << out;
  EXPECT_TRUE(Folder_isEmpty("elsewhere")) << "no key is written through the link";
  EXPECT_FALSE(File_Exist(Pwd().c_str()));
  EXPECT_EQ(VexaCore_DevicePrivateKey(), nullptr);

  // A pair made in a real folder, then reached only through a link: not loaded, not touched.
  ASSERT_EQ(unlink("certs"), 0);
  ASSERT_EQ(mkdir("certs", 0700), 0);
  ASSERT_EQ(VexaCore_LoadKeys(), 0);
  VexaCore_ReleaseKeys();
  ASSERT_EQ(rmdir("elsewhere"), 0);
  ASSERT_EQ(rename("certs", "elsewhere"), 0);
  ASSERT_EQ(symlink("elsewhere", "certs"), 0);
  const std::string priv = "elsewhere/" + id_ + ".private", pub = "elsewhere/" + id_ + ".public";
  const std::string before = ReadTestFile(priv) + ReadTestFile(pub);
  ASSERT_FALSE(before.empty());
  CaptureStdout();
  EXPECT_EQ(VexaCore_LoadKeys(), -12);
  CapturedStdout();
  EXPECT_EQ(ReadTestFile(priv) + ReadTestFile(pub), before);
  EXPECT_EQ(VexaCore_DevicePrivateKey(), nullptr);
}

}  // namespace
