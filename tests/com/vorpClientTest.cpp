// The file-transfer client: the service's answer table, the entry cap and the size limit, the
// entry turns (a file that appears, the retry after a failure, a file that cannot be opened) and
// the URLs it builds.
#include "com/vorpClient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <list>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/File.h"
#include "com/CloudClientSession.h"
#include "com/ComMessage.h"
#include "com/wComSession.h"
#include "core/StateMachineWorker.h"
#include "tests/support/FakeClock.h"
#include "tests/support/PeerStack.h"

namespace {

// fopen with "wb" leaves an empty file and truncate then sets its length, so the 10 MiB cases need
// no data written. A failed ASSERT returns from this helper only; the calling test goes on.
void WriteFile(const char* path, off_t size) {
  FILE* f = fopen(path, "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_EQ(truncate(path, size), 0);
}

// The client is disposed before the worker. Tests set entry states directly and pass the time to
// the work functions, so nothing here waits for real time.
class VorpTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    StateMachineWorker_Initialize();
  }
  void TearDown() override {
    vorpClient_Dispose();
    StateMachineWorker_Dispose();
  }
  // The slot is added first because the client gets the address of the handle variable, not just a
  // place to return a value. A failed open is reported by a non-fatal EXPECT, so the caller then
  // goes on with a null pointer.
  vorpClientFile* Open(const char* path) {
    handles.push_back(nullptr);
    EXPECT_EQ(vorpClient_OpenFile(path, &handles.back()), 0);
    return handles.back();
  }
  static uint64_t Now() { return FakeClock::Monotonic(); }
  std::list<vorpClientFile*> handles;  // stable addresses for the attached handle variables
};

TEST_F(VorpTest, AnswerTable) {
  const std::string url = "http://files.example/abc";
  // Builds an answer as the version byte, the code, the URL with its terminating zero, then 16
  // bytes per key. With two keys the bytes are a0 to af followed by b0 to bf, so a swap of the
  // keys would show.
  auto body = [&](std::vector<uint8_t> head, bool withUrl, int keys) {
    std::vector<uint8_t> b = head;
    if (withUrl) b.insert(b.end(), url.c_str(), url.c_str() + url.size() + 1);
    for (int i = 0; i < keys * 16; i++) b.push_back((uint8_t)(i < 16 ? 0xa0 + i : 0xb0 + i - 16));
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t state;
  };
  // The code decides how many keys must follow: 0 (granted) needs a read and a write key, 1 (not
  // needed) only the read key. That is why one key is enough in the second case but fails in "no
  // write key".
  const Case cases[] = {
      {"upload granted", body({1, 0}, true, 2), vorpClientFile_State_SendAccepted},
      {"not needed", body({1, 1}, true, 1), vorpClientFile_State_SendNotNeeded},
      {"refused", body({1, 2}, true, 2), vorpClientFile_State_Failed},
      {"version 2", body({2, 0}, true, 2), vorpClientFile_State_Failed},
      {"no code", {1}, vorpClientFile_State_Failed},
      {"no URL", {1, 0}, vorpClientFile_State_Failed},
      {"short read key", body({1, 1}, true, 0), vorpClientFile_State_Failed},
      {"no write key", body({1, 0}, true, 1), vorpClientFile_State_Failed},
      {"URL with a space", {1, 1, 'h', 't', 't', 'p', ':', '/', '/', 'a', ' ', 'b', 0}, vorpClientFile_State_Failed},
  };
  vorpClientFile* f = Open("upload.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComMessage answer{};
    ComMessage_Initialize(&answer, ComMessage_Type_Response, -1);
    Buffer_AddBuffer(&answer.body, c.bytes.data(), (uint32_t)c.bytes.size());
    // One entry serves all the cases, so it is put back to waiting for an answer before each one.
    f->state = vorpClientFile_State_SendRequested;
    // The return value is 1 for refused and malformed answers too: the callback has taken the
    // message, and the outcome is found in the state alone.
    EXPECT_EQ(vorpClientFile_req_callback(f, ComMessage_Event_RESPONSE, nullptr, &answer, Now()), 1);
    EXPECT_EQ(f->state, c.state);
    if (c.state == vorpClientFile_State_SendNotNeeded) {
      // Argument 0 appends the read key and 1 the write key, each as 32 lower-case hex digits:
      // bytes a0, a1 become "a0a1".
      EXPECT_EQ(std::string(vorpClientFile_GetURL(f, 0)), url + "?key=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
      EXPECT_EQ(std::string(vorpClientFile_GetURL(f, 1)), url + "?key=00000000000000000000000000000000");
    }
    ComMessage_Dispose(&answer);
  }
  // Time-out and error of the exchange.
  EXPECT_EQ(vorpClientFile_req_callback(f, ComMessage_Event_TIMEOUT, nullptr, nullptr, Now()), 0);
  // Both events come without a session or an answer, so the callback has to manage with null
  // pointers. A time-out returns 0 and has a state of its own, distinct from Failed.
  EXPECT_EQ(f->state, vorpClientFile_State_SendTimeout);
  vorpClientFile_req_callback(f, ComMessage_Event_ERROR, nullptr, nullptr, Now());
  EXPECT_EQ(f->state, vorpClientFile_State_Error);
}

TEST_F(VorpTest, UploadAndReadURLsKeepTheReturnedSchemeHostPortAndQuery) {
  struct Case {
    const char* returned;
    const char* upload;  // none: refused
    const char* read;
  };
  // The two URLs are built differently. The upload URL is put together from parts: the port is
  // written out (80 or 443 by scheme), an empty path becomes "/" and the query is dropped. The
  // read URL keeps the returned text and adds the key with "?", or with "&" when a query is there
  // already.
  const Case cases[] = {
      {"http://h.example:8081/a/b?x=1", "http://h.example:8081/a/b?key=", "http://h.example:8081/a/b?x=1&key="},
      {"https://h.example/a", "https://h.example:443/a?key=", "https://h.example/a?key="},
      {"http://h.example", "http://h.example:80/?key=", "http://h.example?key="},
      {"ftp://h.example/a", nullptr, "ftp://h.example/a?key="},
  };
  vorpClientFile* f = Open("upload.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.returned);
    snprintf(f->url, sizeof(f->url), "%s", c.returned);
    memset(f->writeKey, 0x11, 16);
    char out[2048];
    if (c.upload) {
      ASSERT_EQ(vorpClientFile_UploadURL(f, out, sizeof(out)), 0);
      EXPECT_EQ(std::string(out), std::string(c.upload) + "11111111111111111111111111111111");
    } else {
      // Only the upload side refuses the ftp scheme; the read URL for the same entry is still
      // built below.
      EXPECT_EQ(vorpClientFile_UploadURL(f, out, sizeof(out)), -1);
    }
    EXPECT_EQ(std::string(vorpClientFile_GetURL(f, 1)), std::string(c.read) + "11111111111111111111111111111111");
  }
}

TEST_F(VorpTest, ElevenEntriesAndTenMebibytes) {
  WriteFile("exact.bin", VORPCLIENT_MAX_FILE_SIZE);
  WriteFile("larger.bin", VORPCLIENT_MAX_FILE_SIZE + 1);
  vorpClientFile* larger = nullptr;
  EXPECT_EQ(vorpClient_OpenFile("larger.bin", &larger), -1);
  EXPECT_EQ(larger, nullptr);
  EXPECT_EQ(Open("exact.bin")->state, vorpClientFile_State_Send);
  // Counting starts at 1 because exact.bin holds the first entry. The refused larger.bin took
  // none, and f1 onwards take one each although no such files exist.
  for (int i = 1; i < VORPCLIENT_MAX_FILES; i++) Open(("f" + std::to_string(i)).c_str());
  EXPECT_EQ(g_VorpClient->files.count, VORPCLIENT_MAX_FILES);
  vorpClientFile* twelfth = nullptr;
  EXPECT_EQ(vorpClient_OpenFile("twelfth", &twelfth), -1);
  // The same path again is the same entry with a second handle.
  vorpClientFile* again = nullptr;
  ASSERT_EQ(vorpClient_OpenFile("exact.bin", &again), 0);
  // This open succeeds with the table full because it needs no new entry. The front handle belongs
  // to exact.bin, since larger.bin was opened with a variable outside the list.
  EXPECT_EQ(again, handles.front());
  EXPECT_EQ(again->handles.count, 2);
  vorpClient_CloseFile(&again);
  EXPECT_EQ(again, nullptr);
}

TEST_F(VorpTest, AMissingFileWaitsUntilItAppearsAndAnUnhandledEntryTimesOut) {
  vorpClientFile* f = Open("later.json");
  EXPECT_EQ(f->state, vorpClientFile_State_NoLocalFile);
  vorpClientFile_Work(f, Now());
  EXPECT_EQ(f->state, vorpClientFile_State_NoLocalFile);
  WriteFile("later.json", 10);
  vorpClientFile_Work(f, Now());
  EXPECT_EQ(f->state, vorpClientFile_State_Send);
  // Without an encrypted session it stays in Send.
  vorpClientFile_Work(f, Now() + 100);
  EXPECT_EQ(f->state, vorpClientFile_State_Send);

  // Closed, it is freed 10 s after the latest attach at the earliest.
  vorpClient_CloseFile(&handles.back());
  // The fake clock has not moved, so Now() is still the time of the attach. One millisecond short
  // keeps the entry and the exact limit frees it; the turn at +100 above did not extend the wait.
  // After that f points to freed memory.
  vorpClient_Work(g_VorpClient->task, Now() + VORPCLIENT_INACTIVITY_MS - 1);
  EXPECT_EQ(g_VorpClient->files.count, 1);
  vorpClient_Work(g_VorpClient->task, Now() + VORPCLIENT_INACTIVITY_MS);
  EXPECT_EQ(g_VorpClient->files.count, 0);
}

TEST_F(VorpTest, AFailureIsRetriedFromANewRequestFiveSecondsLater) {
  WriteFile("page.json", 10);
  vorpClientFile* f = Open("page.json");
  f->state = vorpClientFile_State_Failed;
  uint64_t t = Now();
  // The waiting time runs from this turn, the one that sees the failure. The limit is inclusive:
  // Restart holds at one millisecond less and ends at exactly VORPCLIENT_RETRY_MS.
  vorpClientFile_Work(f, t);
  EXPECT_EQ(f->state, vorpClientFile_State_Restart);
  vorpClientFile_Work(f, t + VORPCLIENT_RETRY_MS - 1);
  EXPECT_EQ(f->state, vorpClientFile_State_Restart);
  vorpClientFile_Work(f, t + VORPCLIENT_RETRY_MS);
  EXPECT_EQ(f->state, vorpClientFile_State_Send);
}

TEST_F(VorpTest, AFileThatCannotBeOpenedLeavesTheBusQueueUnchanged) {
  PeerStack stack;
  wComDevice* dev = stack.AddDevice();
  ComValue function;
  ComValue_Clear(&function);
  ComValue_Parse("STRING(Core)", &function);
  wComSession* session = stack.AddSession(dev, nullptr, &function, nullptr, nullptr);
  // The encrypted state is set by hand, with no key exchange, because the client sends requests
  // only over such a session.
  session->encryptionState = wComSession_EncryptionState_Established;
  CloudClientSession cs{};
  cs.session = session;

  WriteFile("gone.json", 10);
  vorpClientFile* f = Open("gone.json");
  g_VorpClient->session = &cs;
  // The file goes away after the open has found it, so the entry is already in Send and the
  // failure comes when the turn tries to read it.
  unlink("gone.json");
  vorpClientFile_Work(f, Now());
  EXPECT_EQ(f->state, vorpClientFile_State_Error);
  EXPECT_EQ(stack.Queued(), 0);

  // A file that is there goes out as one "req" of 22 bytes and its path.
  WriteFile("there.json", 3);
  vorpClientFile* g = Open("there.json");
  vorpClientFile_Work(g, Now());
  EXPECT_EQ(g->state, vorpClientFile_State_SendRequested);
  ASSERT_EQ(stack.Queued(), 1);
  auto* m = (ComMessage*)stack.transport.queue.first->item;
  EXPECT_STREQ(m->method.payload.STRING, "req");
  // sizeof counts the terminating zero, so the body is 22 + 11 = 33 bytes. Byte 4 is the file's
  // length of 3.
  ASSERT_EQ(m->body.length, 22u + sizeof("there.json"));
  EXPECT_EQ(m->body.data[4], 3);
  EXPECT_STREQ((const char*)m->body.data + 22, "there.json");
  // The session ends with the test body while the entries live until TearDown, so the two are
  // separated here. The client's pointer to the local cs is cleared for the same reason.
  wComSession_RemoveCallbacks(session, g);
  g_VorpClient->session = nullptr;
}

}  // namespace
