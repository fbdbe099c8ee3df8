/*
 * Runs the file, folder, whole-file writer, directory cursor and byte store functions against real
 * files under relative names, and checks both the returned codes and what is left on disk. The
 * mkdir assertions need a working directory that does not hold those names yet. Protection depends
 * on a device identifier kept outside the fixture, so it is set before each test and cleared after
 * it. Failures are provoked with real conditions: a lowered file size limit, a folder in the way
 * of a new file, links, missing paths.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Libs/AtomicFile.h"
#include "Libs/File.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Folder.h"
#include "Libs/WAllocator.h"
#include "Libs/tinydir.h"
#include "Libs/wString.h"
#include "tests/support/TestFiles.h"

namespace {

// The protected names below are built from this text, so they match only while SetUp hands over
// the same constant.
const char kDeviceId[] = "50469327-0000-0000-0000-c5d8fd31c66c";

// lstat looks at the name itself, so a link counts as existing even when its target is gone. With
// stat, a dangling link left behind would pass as removed.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class FileTest : public testing::Test {
 protected:
  void SetUp() override { File_SetDeviceIdText(kDeviceId); }
  void TearDown() override { File_SetDeviceIdText(nullptr); }
};

// Makes writes beyond `limit` bytes of any file fail (EFBIG) while it lives.
class FileSizeLimit {
 public:
  // SIGXFSZ ends the process by default, so it is ignored before the limit drops; the write then
  // returns an error instead. Only the soft limit is lowered, which lets the destructor raise it
  // again without privileges.
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit r = saved_;
    r.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  // The limit goes back first and the signal handler second, so at no moment is the low limit in
  // force with the default action.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  struct rlimit saved_;
  void (*previous_)(int);
};

TEST_F(FileTest, PathMappingCollapsesSlashesAndRefusesTooLongPaths) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a//b///c/", "a/b/c/"},
      {"/tmp/software.bin", "/tmp/software.bin"},
      {"//x", "/x"},
      {"config.json", "config.json"},
  };
  for (const auto& c : cases) EXPECT_STREQ(Folder_GetFullPath(c.in), c.out) << c.in;
  // Depends on the order of the table: its last case left "config.json" in the shared buffer, and
  // a null path returns that text again.
  EXPECT_STREQ(Folder_GetFullPath(nullptr), "config.json") << "no path: the previous result";
  // 1023 characters and the terminator make 1024 bytes, a length that must still be accepted
  // unshortened.
  std::string exact(1023, 'a');
  EXPECT_STREQ(Folder_GetFullPath(exact.c_str()), exact.c_str());
  std::string tooLong(2000, 'a');
  EXPECT_EQ(Folder_GetFullPath(tooLong.c_str()), nullptr);
  // A refused path also empties the shared buffer, so no earlier path stays there to be used by
  // mistake. The two calls below must report failure and absence for the same path.
  EXPECT_STREQ(g_FolderBuffer, "");
  EXPECT_EQ(File_WriteStringToPath(tooLong.c_str(), "x", 0), -1);
  EXPECT_EQ(File_Exist(tooLong.c_str()), 0);
}

TEST_F(FileTest, CheckedJoinTakesOnlySafeNames) {
  struct Case {
    const char* name;
    int result;
  } cases[] = {
      {"50469327-b707-45bf-b54c-c5d8fd31c66c", 0}, {"device_1.json", 0}, {"..", -1},  {".", -1},
      {"a..b", -1},                                 {"../etc", -1},       {"a/b", -1}, {"", -1},
      {nullptr, -1},                                {"a b", -1},          {"a\\b", -1}, {"%s", -1},
  };
  for (const auto& c : cases) {
    char out[64];
    // The codes separate two causes: -1 for a name that is refused, -2 for a result that does not
    // fit. A single dot inside a name passes, two in a row do not.
    EXPECT_EQ(Folder_JoinChecked(out, sizeof(out), "virtual", c.name, ".save"), c.result) << (c.name ? c.name : "null");
    if (c.result == 0) { EXPECT_EQ(std::string(out), std::string("virtual/") + c.name + ".save"); }
  }
  // "virtual/abc" needs 11 characters and a terminator, 12 bytes in a buffer of 8. The null suffix
  // adds nothing.
  char small[8];
  EXPECT_EQ(Folder_JoinChecked(small, sizeof(small), "virtual", "abc", nullptr), -2);
  char out[16];
  // Without a folder the slash is left out too, so the result stays a relative name and does not
  // become "/abc".
  EXPECT_EQ(Folder_JoinChecked(out, sizeof(out), nullptr, "abc", nullptr), 0);
  EXPECT_STREQ(out, "abc");
}

TEST_F(FileTest, ProtectionHoldsForEverySpellingOfAProtectedName) {
  ASSERT_EQ(mkdir("certs", 0700), 0);
  ASSERT_EQ(mkdir("a", 0755), 0);
  ASSERT_EQ(mkdir("a/b", 0755), 0);
  std::string own = std::string("certs/") + kDeviceId + ".private";
  std::string auth = std::string("certs/") + FILE_AUTH_SERVER_ID + ".public";
  std::string deep = std::string("a/b/") + kDeviceId + ".public";
  std::string pwd = std::string(kDeviceId) + ".pwd";
  for (const std::string& f : {own, auth, deep, pwd, std::string("certs/other.private")}) {
    ASSERT_TRUE(WriteTestFile(f, "secret"));
  }
  // Doubled slashes, "./" and a detour through ".." all reach the same files, so a plain
  // comparison of path texts would miss them.
  const std::string spellings[] = {own,
                                   "./" + own,
                                   "certs//" + std::string(kDeviceId) + ".private",
                                   "certs/./" + std::string(kDeviceId) + ".private",
                                   "certs/../certs/" + std::string(kDeviceId) + ".private",
                                   auth,
                                   "./certs///" + std::string(FILE_AUTH_SERVER_ID) + ".public",
                                   deep,
                                   pwd,
                                   "./" + pwd};
  for (const auto& path : spellings) {
    EXPECT_TRUE(File_IsProtected(path.c_str())) << path;
    // File_Remove answers 1 for a protected file that it kept, 0 for a removed one and -1 for a
    // missing one, so a caller must not read every nonzero result as an error.
    EXPECT_EQ(File_Remove(path.c_str()), 1) << path;
  }
  for (const std::string& f : {own, auth, deep, pwd}) EXPECT_EQ(ReadTestFile(f), "secret") << f;

  // One more character in front of the identifier makes it another name. A private key of another
  // owner in the same folder is not protected either.
  EXPECT_FALSE(File_IsProtected("certs/x50469327-0000-0000-0000-c5d8fd31c66c"));
  EXPECT_EQ(File_Remove("certs/other.private"), 0);
  EXPECT_FALSE(Exists("certs/other.private"));
  EXPECT_EQ(File_Remove("certs/missing"), -1);

  // An empty text is found at the start of any name, so without special treatment it would protect
  // all files. The authentication server's file stays protected because its name does not depend
  // on the device identifier.
  File_SetDeviceIdText("");
  EXPECT_FALSE(File_IsProtected("anything")) << "an empty identifier protects nothing";
  EXPECT_TRUE(File_IsProtected(auth.c_str()));
}

TEST_F(FileTest, AFolderHoldingAProtectedFileIsKept) {
  ASSERT_EQ(mkdir("certs", 0700), 0);
  ASSERT_EQ(mkdir("certs/sub", 0700), 0);
  std::string own = std::string("certs/") + kDeviceId + ".private";
  ASSERT_TRUE(WriteTestFile(own, "k"));
  ASSERT_TRUE(WriteTestFile("certs/peer.public", "p"));
  ASSERT_TRUE(WriteTestFile("certs/sub/x", "x"));
  // The walk goes on past the protected file: its neighbour and the subfolder are removed, the
  // folder itself stays because it is not empty, and 1 reports that something was kept.
  EXPECT_EQ(Folder_Remove("certs"), 1);
  EXPECT_TRUE(Exists(own));
  EXPECT_FALSE(Exists("certs/peer.public"));
  EXPECT_FALSE(Exists("certs/sub"));
  EXPECT_EQ(Folder_Remove("missing"), -2);
}

TEST_F(FileTest, FolderRemovalNeverFollowsALinkOutOfTheTree) {
  ASSERT_EQ(mkdir("outside", 0755), 0);
  ASSERT_TRUE(WriteTestFile("outside/keep.txt", "keep"));
  ASSERT_EQ(mkdir("tree", 0755), 0);
  ASSERT_EQ(mkdir("tree/sub", 0755), 0);
  ASSERT_TRUE(WriteTestFile("tree/sub/own.txt", "x"));
  // A relative target is resolved from the folder holding the link, so two steps up from tree/sub
  // lead to the real "outside". A wrong target would dangle and the test would prove nothing.
  ASSERT_EQ(symlink("../../outside", "tree/sub/dirlink"), 0);
  ASSERT_EQ(symlink("../outside/keep.txt", "tree/filelink"), 0);
  ASSERT_EQ(symlink("/nonexistent/target", "tree/dangling"), 0);
  // Result 0 and a vanished tree show that the links themselves were unlinked, including the one
  // without a target, which fails for code that asks stat about it.
  EXPECT_EQ(Folder_Remove("tree"), 0);
  EXPECT_FALSE(Exists("tree"));
  EXPECT_EQ(ReadTestFile("outside/keep.txt"), "keep");

  ASSERT_EQ(symlink("outside", "toplink"), 0);
  EXPECT_EQ(Folder_Remove("toplink"), -1) << "a link given as the folder is not walked";
  EXPECT_EQ(ReadTestFile("outside/keep.txt"), "keep");
}

TEST_F(FileTest, FolderRemovalStopsAtItsDepthBound) {
  std::string path = "deep";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  // Builds a chain four levels longer than the bound, so the exact level at which the walk stops
  // is not pinned here. Afterwards path names the deepest folder, whose survival shows that the
  // walk did not get there.
  for (int i = 0; i < FOLDER_MAX_DEPTH + 4; i++) {
    path += "/d";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }
  EXPECT_LT(Folder_Remove("deep"), 0);
  EXPECT_TRUE(Exists(path));
}

TEST_F(FileTest, FoldersAreCreated0755AndTheKeyFolder0700) {
  // The mask of the process takes bits away from new folders: under 077 a request for 0755 gives
  // 0700. Fixing it at 022 makes the expected modes independent of the shell that starts the
  // tests.
  mode_t old = umask(022);
  EXPECT_EQ(Folder_Create("tmp"), 0);
  // A folder that is already there gives 1, not an error, unlike a plain file of that name further
  // down, which gives -1.
  EXPECT_EQ(Folder_Create("tmp"), 1);
  EXPECT_EQ(Folder_Create("certs"), 0);
  EXPECT_EQ(Folder_CreateRecursive("x/y/z"), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat("tmp", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat("certs", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(Folder_Exists("x/y/z"));
  ASSERT_TRUE(WriteTestFile("plain", "f"));
  EXPECT_EQ(Folder_Create("plain"), -1) << "a file of that name is no folder";
  EXPECT_FALSE(Folder_Exists("plain"));
  EXPECT_EQ(Folder_isEmpty("x/y/z"), 1);
  EXPECT_EQ(Folder_isEmpty("x"), 0);
  EXPECT_EQ(Folder_CreateRecursive(""), -1);
}

TEST_F(FileTest, CopyKeepsTheFormerDestinationAndFailsWithoutHarm) {
  ASSERT_TRUE(WriteTestFile("new.bin", "new content"));
  ASSERT_TRUE(WriteTestFile("dest.bin", "old content"));

  EXPECT_EQ(File_Copy("missing.bin", "dest.bin"), -1);
  EXPECT_EQ(ReadTestFile("dest.bin"), "old content");

  // A folder under the name of the intermediate file blocks its creation even for root, which a
  // permission bit would not. The destination must not have been moved aside by then.
  ASSERT_EQ(mkdir("dest.bin.part", 0755), 0);  // the new file cannot be created
  EXPECT_EQ(File_Copy("new.bin", "dest.bin"), -2);
  EXPECT_EQ(ReadTestFile("dest.bin"), "old content");
  ASSERT_EQ(rmdir("dest.bin.part"), 0);

  EXPECT_EQ(File_Copy("new.bin", "dest.bin"), 0);
  EXPECT_EQ(ReadTestFile("dest.bin"), "new content");
  // The former destination survives under ".tmp" after a successful copy, while the intermediate
  // ".part" file is gone. A copy to a new name has nothing to keep and leaves no ".tmp".
  EXPECT_EQ(ReadTestFile("dest.bin.tmp"), "old content");
  EXPECT_FALSE(Exists("dest.bin.part"));

  EXPECT_EQ(File_Copy("new.bin", "fresh.bin"), 0);
  EXPECT_EQ(ReadTestFile("fresh.bin"), "new content");
  EXPECT_FALSE(Exists("fresh.bin.tmp"));
}

// A write that fails half-way (the file-size limit is reached) leaves the previous file as it
// was, byte for byte, for every whole-file writer.
TEST_F(FileTest, AWriteThatFailsHalfWayLeavesThePreviousFileWhole) {
  const std::string previous = "previous content\n";
  const std::string big(4096, 'n');
  ASSERT_TRUE(WriteTestFile("big.src", big));
  struct Writer {
    const char* name;
    int (*write)(const std::string&);
  } writers[] = {
      {"AtomicFile_WriteAll",
       [](const std::string& b) { return AtomicFile_WriteAll("doc", b.data(), b.size(), ATOMICFILE_MODE_DEFAULT); }},
      {"File_WriteStringToPath", [](const std::string& b) { return File_WriteStringToPath("doc", b.c_str(), 0); }},
      {"File_Copy", [](const std::string&) { return File_Copy("big.src", "doc"); }},
      {"wString_SaveToFile",
       [](const std::string& b) {
         wString s;
         wString_Initialize(&s, 16);
         wString_Put(&s, b.c_str());
         int r = wString_SaveToFile(&s, "doc", 0);
         wString_Dispose(&s);
         return r;
       }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    // Each writer starts from the same previous content, since the round before it ended with the
    // big one.
    ASSERT_TRUE(WriteTestFile("doc", previous));
    int r;
    {
      // The first 1000 of the 4096 bytes still fit, so the failure comes in the middle of the
      // content. The inner block lifts the limit before the checks and the second write.
      FileSizeLimit limit(1000);
      r = w.write(big);
    }
    EXPECT_LT(r, 0);
    EXPECT_EQ(ReadTestFile("doc"), previous);
    // File_Copy is excepted because ".tmp" is where it keeps a former destination. Its successful
    // round leaves such a file, so the writer that follows must also clear that leftover when its
    // own write fails.
    EXPECT_FALSE(Exists("doc.tmp") && std::string(w.name) != "File_Copy");
    EXPECT_FALSE(Exists("doc.part"));
    // The same write without the limit must succeed, which shows that the failed attempt left
    // nothing that blocks the next one.
    EXPECT_EQ(w.write(big), 0);
    EXPECT_EQ(ReadTestFile("doc"), big);
  }
}

TEST_F(FileTest, SecretFilesAreOwnerOnlyAndPlantedLinksAreReplacedNotFollowed) {
  ASSERT_TRUE(WriteTestFile("victim", "untouched"));
  // The link sits on the intermediate name. A writer that simply opened that name would put the
  // secret into "victim" and leave it there with that file's mode.
  ASSERT_EQ(symlink("victim", "key.pwd.tmp"), 0);
  EXPECT_EQ(AtomicFile_WriteAll("key.pwd", "secret", 6, ATOMICFILE_MODE_SECRET), 0);
  struct stat st;
  ASSERT_EQ(stat("key.pwd", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadTestFile("victim"), "untouched");
  EXPECT_EQ(ReadTestFile("key.pwd"), "secret");
}

TEST_F(FileTest, StreamHelpers) {
  ASSERT_TRUE(WriteTestFile("abc", "abc"));
  uint8_t digest[16];
  EXPECT_EQ(File_Hash(nullptr, "abc", digest), 0);
  const uint8_t md5abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                              0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(memcmp(digest, md5abc, 16), 0);
  // File_Hash takes an open stream or a path: -1 means it got neither, -2 that the path could not
  // be opened.
  EXPECT_EQ(File_Hash(nullptr, nullptr, digest), -1);
  EXPECT_EQ(File_Hash(nullptr, "missing", digest), -2);

  FILE* f = nullptr;
  ASSERT_EQ(File_Open(&f, "abc", "rb"), 0);
  // Moves the position to 1 first, because from position 0 a hash that merely rewinds would look
  // the same as one that restores.
  EXPECT_EQ(fgetc(f), 'a');
  EXPECT_EQ(File_Hash(f, nullptr, digest), 0);
  EXPECT_EQ(fgetc(f), 'b') << "the caller's position is restored";
  // The expected digest may come as 16 bytes or as 32 hex digits. The refused text differs from
  // the accepted one in its first digit alone.
  EXPECT_EQ(File_Validate(f, md5abc, nullptr), 0);
  EXPECT_EQ(File_Validate(f, nullptr, "900150983cd24fb0d6963f7d28e17f72"), 0);
  EXPECT_NE(File_Validate(f, nullptr, "000150983cd24fb0d6963f7d28e17f72"), 0);
  EXPECT_EQ(File_GetSize(f), 3);
  char buf[8] = {0};
  EXPECT_EQ(File_ReadAll(f, buf, 2), 2);
  EXPECT_EQ(File_ReadAll(f, nullptr, 2), 1);
  EXPECT_EQ(File_Close(f), 0);

  EXPECT_EQ(File_Size("abc"), 3u);
  // A missing file gives the same 0 as an empty one, so this result does not tell whether a file
  // exists.
  EXPECT_EQ(File_Size("missing"), 0u);
  char* text = File_LoadString("abc");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "abc");
  // The loaded text belongs to the caller and goes back through WAllocator_Free.
  WAllocator_Free(text);
  EXPECT_EQ(File_LoadString("missing"), nullptr);

  // With 1 as the last argument the text is appended, and the file is created when absent; the
  // writers above pass 0 to replace the content.
  EXPECT_EQ(File_WriteStringToPath("log", "one\n", 1), 0);
  EXPECT_EQ(File_WriteStringToPath("log", "two\n", 1), 0);
  EXPECT_EQ(ReadTestFile("log"), "one\ntwo\n");
  EXPECT_EQ(File_Rename("log", "log2"), 0);
  EXPECT_EQ(File_Rename("log", "log3"), -1);

  ASSERT_EQ(File_Open(&f, "typed", "wb"), 0);
  // The high byte goes first: 0x1234 is stored as 12 34 whatever the byte order of the machine, as
  // the check of the first two bytes shows.
  EXPECT_EQ(File_WriteUInt16(f, 0x1234), 2);
  EXPECT_EQ(File_WriteInt64(f, -2), 8);
  EXPECT_EQ(File_WriteDouble(f, 1.5), 8);
  EXPECT_EQ(File_WriteString(f, "hi"), 3);
  File_Close(f);
  EXPECT_EQ(ReadTestFile("typed").substr(0, 2), std::string("\x12\x34", 2));
  ASSERT_EQ(File_Open(&f, "typed", "rb"), 0);
  uint16_t u16;
  int64_t i64;
  double d;
  // Values carry no type in the file, so they must be read in the order in which they were
  // written. The 2, 8, 8 and 3 bytes use up all 21, which is why the later 32-bit read fails.
  EXPECT_EQ(File_ReadUInt16(f, &u16), 2);
  EXPECT_EQ(File_ReadInt64(f, &i64), 8);
  EXPECT_EQ(File_ReadDouble(f, &d), 8);
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(i64, -2);
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(File_ReadString(f, buf, 7), 3);
  EXPECT_STREQ(buf, "hi");
  EXPECT_EQ(File_ReadUInt8(f, nullptr), -1);
  uint32_t u32;
  EXPECT_EQ(File_ReadUInt32(f, &u32), -1) << "at the end of the file";
  File_Close(f);
  EXPECT_EQ(File_Executable("typed"), 0);
}

TEST_F(FileTest, DirectoryListing) {
  ASSERT_EQ(mkdir("dir", 0755), 0);
  ASSERT_EQ(mkdir("dir/sub", 0755), 0);
  ASSERT_TRUE(WriteTestFile("dir/a.txt", "a"));
  ASSERT_TRUE(WriteTestFile("dir/noext", "b"));
  ASSERT_TRUE(WriteTestFile("dir/x.tar.gz", "c"));
  tinydir_cursor cursor;
  memset(&cursor, 0xAB, sizeof(cursor));  // caller storage may hold anything before the first open
  ASSERT_EQ(tinydir_open(&cursor, "dir"), 0);
  // A set, because the system returns entries in no fixed order. The "." and ".." entries are
  // listed as well, so callers have to skip them.
  std::set<std::string> names;
  while (cursor.has_next) {
    tinydir_entry e;
    ASSERT_EQ(tinydir_readfile(&cursor, &e), 0);
    names.insert(e.name);
    EXPECT_EQ(std::string(e.path), std::string("dir/") + e.name);
    if (!strcmp(e.name, "a.txt")) { EXPECT_STREQ(e.extension, "txt"); }
    if (!strcmp(e.name, "x.tar.gz")) { EXPECT_STREQ(e.extension, "gz"); }
    if (!strcmp(e.name, "noext")) { EXPECT_STREQ(e.extension, ""); }
    if (!strcmp(e.name, "sub")) { EXPECT_EQ(e.is_dir, 1); }
    if (!strcmp(e.name, "noext")) { EXPECT_EQ(e.is_reg, 1); }
    tinydir_next(&cursor);
  }
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.txt", "noext", "sub", "x.tar.gz"}));
  // Cleared first so that a value left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(tinydir_next(&cursor), -1);
  EXPECT_EQ(errno, ENOENT);
  tinydir_close(&cursor);
  tinydir_close(&cursor);

  std::string longPath(4096, 'a');
  struct Case {
    const char* path;
    int err;
  } errors[] = {{nullptr, EINVAL}, {"", EINVAL}, {longPath.c_str(), ENAMETOOLONG}, {"missing", ENOENT}};
  for (const auto& c : errors) {
    errno = 0;
    EXPECT_EQ(tinydir_open(&cursor, c.path), -1);
    EXPECT_EQ(errno, c.err);
    // A failed open leaves has_next at 0, so a loop over the cursor runs no rounds even if the
    // caller ignored the error.
    EXPECT_EQ(cursor.has_next, 0);
  }
  EXPECT_EQ(tinydir_readfile(nullptr, nullptr), -1);

  FolderItem item;
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(Folder_Open(&cursor, (std::string(cwd) + "/dir").c_str()), 0);
  ASSERT_EQ(Folder_ReadItem(&cursor, &item), 0);
  // Compares addresses, not texts: the item's pointers lead into its own entry. They end with the
  // item, and a plain copy of it would still point into the first one.
  EXPECT_EQ(item.itemName, item.entry.name);
  EXPECT_EQ(item.itemPath, item.entry.path + 1) << "past the leading slash";
  Folder_Close(&cursor);
}

TEST_F(FileTest, FileEEPROMStoresBytesAtAddresses) {
  FileEEPROM store;
  EXPECT_EQ(FileEEPROM_Initialize(&store, "hardware.dat"), 1) << "a new store";
  uint8_t two[2] = {0xAA, 0xBB};
  // The store is empty, so addresses 0 to 99 are filled with zeros before the two bytes: 100 + 2 =
  // 102.
  EXPECT_EQ(FileEEPROM_Write(&store, 100, two, 2), 2);
  EXPECT_EQ(store.size, 102u);
  std::string bytes = ReadTestFile("hardware.dat");
  ASSERT_EQ(bytes.size(), 102u);
  EXPECT_EQ(bytes.substr(0, 100), std::string(100, '\0'));

  uint8_t buf[10];
  // The pattern makes the zero fill visible, since bytes left alone would still read 0x55.
  memset(buf, 0x55, sizeof(buf));
  // From address 95 the store holds 102 - 95 = 7 bytes, and that is the result although 10 were
  // asked for. Address 100 lands in buf[5].
  EXPECT_EQ(FileEEPROM_Read(&store, 95, buf, 10), 7);
  EXPECT_EQ(buf[5], 0xAA);
  EXPECT_EQ(buf[6], 0xBB);
  EXPECT_EQ(buf[7], 0);
  EXPECT_EQ(buf[9], 0) << "bytes beyond the store read as zero";
  // Address 102 is the first one beyond the end. A read that starts there is an error, not a short
  // read of 0 bytes.
  EXPECT_EQ(FileEEPROM_Read(&store, 102, buf, 1), -2);

  EXPECT_EQ(FileEEPROM_Format(&store, 0, 52), 0);
  EXPECT_EQ(store.size, 102u) << "formatting the start keeps the larger size";
  EXPECT_EQ(ReadTestFile("hardware.dat").size(), 102u);
  // The range ends at 100 + 50 = 150, beyond the 102 stored, so this time the store grows.
  EXPECT_EQ(FileEEPROM_Format(&store, 100, 50), 0);
  EXPECT_EQ(store.size, 150u);
  FileEEPROM_Dispose(&store);
  FileEEPROM_Dispose(&store);

  EXPECT_EQ(FileEEPROM_Initialize(&store, "hardware.dat"), 0) << "an existing store is kept";
  EXPECT_EQ(store.size, 150u);
  EXPECT_EQ(FileEEPROM_Read(&store, 0, buf, 1), 1);
  FileEEPROM_Close(&store);
  // A closed store answers -1, distinct from the -2 for an address beyond the end.
  EXPECT_EQ(FileEEPROM_Read(&store, 0, buf, 1), -1);
  EXPECT_EQ(FileEEPROM_Write(&store, 0, buf, 1), -1);
  EXPECT_EQ(FileEEPROM_Format(&store, 0, 1), -1);
  FileEEPROM_Dispose(&store);

  // The recorded size lags behind a file that grew: the gap fill leaves the stored bytes.
  FileEEPROM* p = nullptr;
  EXPECT_EQ(FileEEPROM_InitializePtr("grow.dat", &p), 1);
  ASSERT_TRUE(WriteTestFile("grow.dat", "0123456789"));
  uint8_t x = 'X';
  // The store was opened empty and the ten digits came from outside. Filling from the recorded
  // size would zero them; filling from the real end touches just addresses 10 and 11.
  EXPECT_EQ(FileEEPROM_Write(p, 12, &x, 1), 1);
  // The explicit length of 13 is needed because the text holds zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(ReadTestFile("grow.dat"), std::string("0123456789\0\0X", 13));
  FileEEPROM_DisposePtr(&p);
  EXPECT_EQ(p, nullptr);
  // The parent folder does not exist, so the file cannot be created; initializing does not make
  // folders.
  EXPECT_EQ(FileEEPROM_InitializePtr("missing/x.dat", &p), -2);
}

}  // namespace
