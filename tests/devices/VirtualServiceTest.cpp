#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "devices/VirtualManager.h"
#include "tests/devices/VirtualManagerFixture.h"
#include "tests/devices/VirtualTestDevice.h"
#include "tests/support/Capture.h"

namespace {

#define ID_A "0c1d2e3f-4a5b-4c6d-8e7f-901234567890"
#define ID_B "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"
#define ID_C "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee"

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

const char kData[] =
    R"j({"points":[{"name":"in","type":9},{"name":"bell","type":9,"pulse":"BOOL(True)","default":"BOOL(False)"},)j"
    R"j({"name":"follow","type":9},{"name":"out","direction":1,"type":1}]})j";

class VirtualServiceTest : public VirtualManagerTest {
 protected:
  void SetUp() override {
    VirtualManagerTest::SetUp();
    fake_.getReply = json_pack("{s:i}", "version", 1);
    Register(fake_);
    Register(io_);
    Create("FAKE", std::string(R"j({"id":")j") + ID_A + R"j(","name":"a","model":"FAKE","data":)j" + kData + "}");
    Create("FAKE", std::string(R"j({"id":")j") + ID_B + R"j(","name":"b","data":)j" + kData + "}");
    Create("IO", std::string(R"j({"id":")j") + kControllerId + R"j(","name":"IO"})j");
    VirtualDevice* a = nullptr;
    VirtualManager_GetDeviceByID(ID_A, &a);
    VirtualDevice_ConnectPoint(a, "follow", ID_B ".out");
  }
  FakeModel fake_{"FAKE"};
  FakeModel io_{"IO"};
};

struct Row {
  const char* method;  // none: a method value that is not a string
  const char* request;
  Sender sender;
  int code;
  const char* reply;  // exact; a leading '~' asks only that the reply holds the rest
};

void Expect(const ServiceResult& got, const Row& row) {
  EXPECT_EQ(got.code, row.code);
  if (row.reply[0] == '~') {
    EXPECT_NE(got.reply.find(row.reply + 1), std::string::npos) << got.reply;
  } else {
    EXPECT_EQ(got.reply, row.reply);
  }
}

TEST_F(VirtualServiceTest, MethodTable) {
  const Row rows[] = {
      {"nonsense", "{}", Sender::Trusted, 0, ""},
      {nullptr, "{}", Sender::Trusted, 0, ""},
      {"heartbeat", "{}", Sender::Plain, 0, R"j({"status":"alive"})j"},
      {"list", "{}", Sender::Plain, 0, "~\"id\":\"" ID_B "\""},
      {"points", "{}", Sender::Plain, -1, "{}"},
      {"points", R"j({"cmd":"x"})j", Sender::Plain, 0, "[]"},
      {"points", R"j({"cmd":"get"})j", Sender::Plain, 0,
       R"j([{"id":")j" ID_A R"j(","name":"in"},{"id":")j" ID_A R"j(","name":"bell"},{"id":")j" ID_A
       R"j(","name":"follow"},{"id":")j" ID_A R"j(","name":"out"},{"id":")j" ID_B R"j(","name":"in"},{"id":")j" ID_B
       R"j(","name":"bell"},{"id":")j" ID_B R"j(","name":"follow"},{"id":")j" ID_B R"j(","name":"out"}])j"},
      // "point"
      {"point", "{}", Sender::Plain, -1, "{}"},
      {"point", R"j({"cmd":"get"})j", Sender::Plain, -1, "{}"},
      {"point", R"j({"cmd":"get","id":"x.in"})j", Sender::Plain, -1, "{}"},
      {"point", R"j({"cmd":"get","id":")j" ID_C R"j(.in"})j", Sender::Plain, 0, ""},
      {"point", R"j({"cmd":"get","id":")j" ID_A R"j(.x"})j", Sender::Plain, -2, R"j("Point not found!")j"},
      {"point", R"j({"cmd":"get","id":")j" ID_A R"j(.in"})j", Sender::Plain, 0, R"j({"value":"BOOL(False)"})j"},
      {"point", R"j({"cmd":"set","id":")j" ID_A R"j(.in","value":"BOOL(True)"})j", Sender::Plain, 0,
       R"j({"value":"BOOL(True)"})j"},
      {"point", R"j({"cmd":"set","id":")j" ID_A R"j(.in","value":"BOOL(True)"})j", Sender::Plain, 1,
       R"j("No difference in value!")j"},
      {"point", R"j({"cmd":"set","id":")j" ID_A R"j(.in"})j", Sender::Plain, -5, R"j("Value missing!")j"},
      {"point", R"j({"cmd":"set","id":")j" ID_A R"j(.in","value":"BOOL(x)"})j", Sender::Plain, -6,
       R"j("Invalid value!")j"},
      {"point", R"j({"cmd":"set","id":")j" ID_A R"j(.in","value":"STRING(a)"})j", Sender::Plain, 1,
       R"j("Failed to set value!")j"},
      {"point", R"j({"cmd":"set","id":")j" ID_A R"j(.follow","value":"BOOL(True)"})j", Sender::Plain, 1,
       R"j("Failed to set value!")j"},
      {"point", R"j({"cmd":"pulse","id":")j" ID_A R"j(.bell"})j", Sender::Plain, 0, R"j({"value":"BOOL(True)"})j"},
      {"point", R"j({"cmd":"pulse","id":")j" ID_A R"j(.bell","value":"junk"})j", Sender::Plain, 0,
       R"j({"value":"BOOL(True)"})j"},
      {"point", R"j({"cmd":"set","id":")j" ID_A R"j(.bell","value":"NONE()"})j", Sender::Plain, 0,
       R"j({"value":"BOOL(True)"})j"},
      {"point", R"j({"cmd":"pulse","id":")j" ID_A R"j(.in"})j", Sender::Plain, 1, R"j("Failed to set value!")j"},
      {"point", R"j({"cmd":"toggle","id":")j" ID_A R"j(.in"})j", Sender::Plain, -3, R"j("Unknown command!")j"},
      // "model"
      {"model", "{}", Sender::Plain, -1, "{}"},
      {"model", R"j({"cmd":"list"})j", Sender::Plain, 0,
       R"j([{"model":"process","name":"Process controller","type":"process"},)j"
       R"j({"model":"FAKE","name":"Fake model","type":"device"},{"model":"IO","name":"Fake model","type":"device"}])j"},
      {"model", R"j({"cmd":"get"})j", Sender::Plain, -1, ""},
      {"model", R"j({"cmd":"get","model":"NO"})j", Sender::Plain, -2, ""},
      {"model", R"j({"cmd":"get","model":"FAKE"})j", Sender::Plain, 0,
       R"j({"data":{"version":1},"model":"FAKE","name":"Fake model","type":"device"})j"},
      {"model", R"j({"cmd":"get","model":"process"})j", Sender::Plain, 0,
       R"j({"model":"process","name":"Process controller","type":"process"})j"},
      {"model", R"j({"cmd":"x"})j", Sender::Plain, -3, ""},
      // "connect" and "disconnect": the source device must exist, the target need not
      {"connect", R"j({"src":")j" ID_A R"j(.in"})j", Sender::Trusted, 0, ""},
      {"connect", R"j({"src":"bad.in","dst":")j" ID_B R"j(.out"})j", Sender::Trusted, 0, ""},
      {"connect", R"j({"src":")j" ID_A R"j(.in","dst":"bad"})j", Sender::Trusted, 0, ""},
      {"connect", R"j({"src":")j" ID_C R"j(.in","dst":")j" ID_B R"j(.out"})j", Sender::Trusted, 0, ""},
      {"connect", R"j({"src":")j" ID_A R"j(","dst":")j" ID_B R"j(.out"})j", Sender::Trusted, 0, ""},
      {"connect", R"j({"src":")j" ID_A R"j(.","dst":")j" ID_B R"j(.out"})j", Sender::Trusted, 0, ""},
      {"connect", R"j({"src":")j" ID_A R"j(.in","dst":")j" ID_C R"j(.z"})j", Sender::Trusted, 0, "{}"},
      {"connect", R"j({"src":")j" ID_A R"j(.in","dst":")j" ID_C R"j(.z"})j", Sender::Trusted, 1, "{}"},
      {"connect", R"j({"src":")j" ID_A R"j(.nothing","dst":")j" ID_C R"j(.z"})j", Sender::Trusted, -1, "{}"},
      {"disconnect", R"j({"src":")j" ID_A R"j(.in","dst":")j" ID_C R"j(.z"})j", Sender::Trusted, 0, "{}"},
      {"disconnect", R"j({"src":")j" ID_A R"j(.in","dst":")j" ID_C R"j(.z"})j", Sender::Trusted, 1, "{}"},
      {"disconnect", R"j({"src":")j" ID_A R"j(.nothing","dst":")j" ID_C R"j(.z"})j", Sender::Trusted, -1, "{}"},
      // "create"
      {"create", "{}", Sender::Trusted, -1, ""},
      {"create", R"j({"model":"NO","data":{}})j", Sender::Trusted, -2, ""},
      {"create", R"j({"model":"process","name":"p","data":{}})j", Sender::Trusted, -3, ""},
      {"create", R"j({"model":"FAKE","name":"c"})j", Sender::Trusted, -4, ""},
      {"create", R"j({"model":"FAKE","id":")j" ID_A R"j(","name":"z","data":{}})j", Sender::Trusted, -5, ""},
      {"create", R"j({"model":"FAKE","name":"a","data":{}})j", Sender::Trusted, -5, ""},
      {"create", R"j({"model":"FAKE","id":")j" ID_C R"j(","name":"c","data":{},"extra":7})j", Sender::Trusted, 0,
       R"j({"id":")j" ID_C R"j(","model":"FAKE","name":"c","points":[],"type":"device"})j"},
      // "get", "set" and "commit"
      {"get", "{}", Sender::Trusted, -1, ""},
      {"get", R"j({"id":"dddddddd-bbbb-4ccc-8ddd-eeeeeeeeeeee"})j", Sender::Trusted, -2, ""},
      {"get", R"j({"id":")j" ID_A R"j("})j", Sender::Trusted, 0, R"j(~"commited":true)j"},
      {"get", R"j({"id":")j" ID_A R"j(","type":"device"})j", Sender::Trusted, 0, R"j(~"name":"a","points":[)j"},
      {"get", R"j({"id":")j" ID_C R"j(","type":"device"})j", Sender::Trusted, 0, R"j(~"model":"FAKE")j"},
      {"get", R"j({"id":")j" ID_B R"j(","type":"device"})j", Sender::Trusted, 0, R"j(~"model":"",)j"},
      {"get", R"j({"id":"50469327-0000-0000-0000-c5d8fd31c66c"})j", Sender::Trusted, -3, ""},
      {"set", "{}", Sender::Trusted, -1, ""},
      {"set", R"j({"id":"dddddddd-bbbb-4ccc-8ddd-eeeeeeeeeeee","data":{}})j", Sender::Trusted, -2, ""},
      {"set", R"j({"id":")j" ID_A R"j("})j", Sender::Trusted, -3, ""},
      {"set", R"j({"id":")j" ID_A R"j(","data":"text"})j", Sender::Trusted, -4, ""},
      {"set", R"j({"id":")j" ID_A R"j(","data":{"points":[{"name":"n","type":1}]}})j", Sender::Trusted, 0, "{}"},
      {"get", R"j({"id":")j" ID_A R"j("})j", Sender::Trusted, 0, R"j({"commited":false,"points":[{"name":"n","type":1}]})j"},
      {"commit", "{}", Sender::Trusted, -1, ""},
      {"commit", R"j({"id":"dddddddd-bbbb-4ccc-8ddd-eeeeeeeeeeee"})j", Sender::Trusted, -2, ""},
      {"commit", R"j({"id":")j" ID_B R"j("})j", Sender::Trusted, -4, ""},
      {"commit", R"j({"id":")j" ID_A R"j("})j", Sender::Trusted, 0, "{}"},
      {"get", R"j({"id":")j" ID_A R"j("})j", Sender::Trusted, 0, R"j({"commited":true,"points":[{"name":"n","type":1}]})j"},
      // "delete"
      {"delete", "{}", Sender::Trusted, -1, ""},
      {"delete", R"j({"id":"dddddddd-bbbb-4ccc-8ddd-eeeeeeeeeeee"})j", Sender::Trusted, -2, ""},
      {"delete", R"j({"id":")j" ID_C R"j("})j", Sender::Trusted, 0, "{}"},
      {"get", R"j({"id":")j" ID_C R"j("})j", Sender::Trusted, -2, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method ? row.method : "(not a string)") + " " + row.request);
    Expect(Call(row.method, row.request, row.sender), row);
  }
  EXPECT_EQ(Devices(), 3);
  EXPECT_FALSE(Exists("virtual/" ID_C ".FAKE"));
  // "create" kept the request's members in the new device's document until it was deleted.
}

// A device document's URL with a password and a token (a webhook's) is handled whole, but the
// log of its "create", of an update, and of a create that fails shows neither.
TEST_F(VirtualServiceTest, APasswordOrTokenInADocumentNeverReachesTheLog) {
  const std::string data = R"j({"url":"http://u:topsecret@hooks.example:8080/in?token=tok123&x=1","points":[]})j";
  const std::string create = R"j({"model":"FAKE","id":")j" ID_C R"j(","name":"c","data":)j" + data + "}";
  const std::string update = R"j({"id":")j" ID_C R"j(","data":)j" + data + "}";
  CaptureStdout();
  ServiceResult created = Call("create", create.c_str(), Sender::Trusted);
  ServiceResult updated = Call("set", update.c_str(), Sender::Trusted);
  ServiceResult again = Call("create", create.c_str(), Sender::Trusted);
  ServiceResult read = Call("get", R"j({"id":")j" ID_C R"j("})j", Sender::Trusted);
  const std::string log = CapturedStdout();
  EXPECT_EQ(created.code, 0);
  EXPECT_EQ(updated.code, 0);
  EXPECT_EQ(again.code, -5);
  // The document keeps the URL as it was given.
  EXPECT_NE(read.reply.find("http://u:topsecret@hooks.example:8080/in?token=tok123&x=1"), std::string::npos)
      << read.reply;
  EXPECT_EQ(log.find("topsecret"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok123"), std::string::npos) << log;
  EXPECT_NE(log.find("http://***@hooks.example:8080/in?token=***&x=1"), std::string::npos) << log;
}

TEST_F(VirtualServiceTest, DocumentAndConnectionMethodsNeedTheTrustedSession) {
  const char* requests[][2] = {
      {"get", R"j({"id":")j" ID_A R"j("})j"},
      {"set", R"j({"id":")j" ID_A R"j(","data":{}})j"},
      {"commit", R"j({"id":")j" ID_A R"j("})j"},
      {"create", R"j({"model":"FAKE","name":"new","data":{}})j"},
      {"delete", R"j({"id":")j" ID_A R"j("})j"},
      {"connect", R"j({"src":")j" ID_A R"j(.in","dst":")j" ID_B R"j(.out"})j"},
      {"disconnect", R"j({"src":")j" ID_A R"j(.follow","dst":")j" ID_B R"j(.out"})j"},
  };
  for (Sender sender : {Sender::Plain, Sender::Unsigned}) {
    for (auto& r : requests) {
      SCOPED_TRACE(std::string(r[0]) + (sender == Sender::Plain ? " plain" : " unsigned"));
      ServiceResult got = Call(r[0], r[1], sender);
      EXPECT_EQ(got.code, -1);
      EXPECT_EQ(got.reply, "");
    }
  }
  // Nothing changed.
  EXPECT_EQ(Devices(), 3);
  EXPECT_FALSE(Exists("virtual/" ID_A ".save"));
  VirtualPoint* in = nullptr;
  ASSERT_EQ(VirtualManager_GetPoint(ID_A ".in", &in), 0);
  EXPECT_EQ(in->connected, 0);
  VirtualPoint* follow = nullptr;
  ASSERT_EQ(VirtualManager_GetPoint(ID_A ".follow", &follow), 0);
  EXPECT_EQ(follow->connected, 1);
  EXPECT_TRUE(Exists("virtual/" ID_A ".FAKE"));
  // The open methods answer everyone.
  EXPECT_EQ(Call("list", "{}", Sender::Plain).code, 0);
  EXPECT_EQ(Call("model", R"j({"cmd":"list"})j", Sender::Unsigned).code, 0);
}

TEST_F(VirtualServiceTest, TheSeventeenthConnectionIsRefused) {
  for (int i = 0; i < 16; i++) {
    std::string request = std::string(R"j({"src":")j") + ID_A + ".in\",\"dst\":\"" + ID_C + ".p" + std::to_string(i) +
                          "\"}";
    EXPECT_EQ(Call("connect", request.c_str()).code, 0) << i;
  }
  EXPECT_EQ(Call("connect", R"j({"src":")j" ID_A R"j(.in","dst":")j" ID_C R"j(.p16"})j").code, -1);
}

TEST_F(VirtualServiceTest, DeleteRemovesTheFileFirstAndChangesNothingWhenItStays) {
  // The IO device's files are kept by the file layer: the delete fails whole.
  io_.calls.clear();
  ServiceResult io = Call("delete", (R"j({"id":")j" + std::string(kControllerId) + "\"}").c_str());
  EXPECT_EQ(io.code, -3);
  EXPECT_EQ(io.reply, "");
  EXPECT_TRUE(io_.calls.empty());
  EXPECT_EQ(VirtualManager_GetDeviceByID(kControllerId, nullptr), 0);
  EXPECT_TRUE(Exists(std::string("virtual/") + kControllerId + ".IO"));

  ASSERT_EQ(Call("set", R"j({"id":")j" ID_A R"j(","data":{"v":2}})j").code, 0);
  ASSERT_TRUE(Exists("virtual/" ID_A ".save"));
  fake_.calls.clear();
  EXPECT_EQ(Call("delete", R"j({"id":")j" ID_A R"j("})j").code, 0);
  ASSERT_EQ(fake_.calls.size(), 1u);
  EXPECT_EQ(fake_.calls[0], "destroy " ID_A);
  EXPECT_FALSE(Exists("virtual/" ID_A ".FAKE"));
  EXPECT_FALSE(Exists("virtual/" ID_A ".save"));
  EXPECT_EQ(Call("list", "{}").reply.find(ID_A), std::string::npos);
  // The id is free again.
  EXPECT_EQ(Call("create", R"j({"model":"FAKE","id":")j" ID_A R"j(","name":"again","data":{}})j").code, 0);
  EXPECT_TRUE(Exists("virtual/" ID_A ".FAKE"));
}

}  // namespace
