// The webhook app on the test stack: the virtual device manager, the app registry and the task
// worker on the driven clock, the REST server on a real port asked through curl, and outgoing
// calls received by a scripted server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Libs/JSON/JSON.h"
#include "apps/Apps.h"
#include "com/SimpleHTTPServer.h"
#include "com/TLSClient.h"
#include "devices/WebHook.h"
#include "devices/WebHookVAPP.h"
#include "tests/devices/VirtualManagerFixture.h"
#include "tests/support/Capture.h"
#include "tests/support/PeerCommand.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TestCA.h"

namespace {

// The zero Content-Length tells the calling client that the answer ends at the blank line, so a
// call can complete without waiting for more bytes or for the connection to close.
const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// A port nothing listens on just now (the server binds every interface).
uint16_t FreePort() {
  // The address stays zeroed apart from its family: port 0 makes bind() pick a free port, and
  // address 0 is every interface. getsockname() then reads the choice back in network byte order,
  // hence the ntohs() at the end.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  bind(fd, (sockaddr*)&a, sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, (sockaddr*)&a, &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Undoes percent-encoding and nothing else. A "+" stays a "+", so a sender that wrote a blank as
// "+" instead of "%20" would fail the comparisons in the tests.
std::string Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the "%". In "a%2" the "%" is at 1 and 1 + 2 is not
    // below 3, so it is copied as it stands; in "%20" it is at 0 and 2 is below 3, so it becomes a
    // blank.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += (char)std::stoi(text.substr(i + 1, 2), nullptr, 16);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// An outgoing call as the receiver saw it: the request line's method and path, and the decoded
// query parameters in order.
struct OutgoingCall {
  std::string method, path;
  // A vector of pairs rather than a map, so that the order sent and a name sent twice both stay
  // visible to the tests.
  std::vector<std::pair<std::string, std::string>> query;
  std::string Param(const std::string& name) const {
    for (auto& [k, v] : query)
      if (k == name) return v;
    return "<none>";
  }
};

// Splits the raw text first and decodes afterwards, so an encoded "&" or "=" inside a value cannot
// split it. "GET /hook?value=a%20b&unit= HTTP/1.1" gives the method GET, the path /hook and the
// pairs (value, "a b") and (unit, "").
OutgoingCall ParseCall(const std::string& request) {
  OutgoingCall c;
  std::string line = request.substr(0, request.find("\r\n"));
  // The target lies between the first and the last blank of the line, so a blank that was sent
  // unencoded would still show up in the target instead of cutting it short.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  c.method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  c.path = target.substr(0, q);
  // Without a "?" the substr() above took the whole target as the path, and the query list stays
  // empty.
  if (q == std::string::npos) return c;
  std::string query = target.substr(q + 1);
  size_t start = 0;
  // The bound is <= so that an empty piece counts too: a bare "?" or an "&" at the end adds a pair
  // with an empty name, and a test that checks the number of parameters notices the stray
  // separator.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    // A piece without "=" is a name with an empty value; substr(0, npos) then takes the whole
    // piece as the name.
    c.query.push_back({Decode(pair.substr(0, eq)), eq == std::string::npos ? "" : Decode(pair.substr(eq + 1))});
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return c;
}

struct Reply {
  // 0 stands for no HTTP answer at all, such as a refused connection: curl then prints 000 as the
  // code.
  int status = 0;
  std::string body;
};

// The tests drive the controller by hand: the app, the manager and the outgoing calls move on when
// Round() runs, and time passes when a test moves FakeClock. A test that uses the receiver calls
// StartReceiver() before it builds a URL, then StartApp(), then creates its devices and waits with
// RunUntil().
class WebHookTest : public VirtualManagerTest {
 protected:
  void SetUp() override {
    VirtualManagerTest::SetUp();
    // The worker gets a sleep that returns at once, since Round() calls it many times over while
    // the driven clock stands still; TearDown() takes the replacement away again.
    StateMachineWorker_SetSleep([](uint32_t) {});
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    // Chosen before StartApp(), which writes this port into the stored settings when the test
    // passes none of its own.
    port_ = FreePort();
  }
  void TearDown() override {
    // These last turns have to come first: Round() uses g_Apps, which is gone after the next line.
    Rounds(4);
    Apps_DisposeGlobal();
    WebHookVAPP_Dispose();
    // The CA bundle, the shared chains and the worker's sleep are not members of this fixture and
    // would outlast it, so they are put back for the next test.
    TLSClient_SetDefaultCABundle(nullptr);
    TLSClient_ReleaseSharedCAChains();
    StateMachineWorker_SetSleep(nullptr);
    VirtualManagerTest::TearDown();
  }

  // Writes the app's document before the app exists, as a user's earlier settings.
  void StoreSettings(const std::string& app) {
    // The path is relative, so it is found under the working directory of the test; StoredToken()
    // reads the same file.
    std::string folder = std::string("apps/") + WEBHOOKVAPP_UUID;
    // With -p an existing folder is no error, which lets one test store settings and start the app
    // several times.
    ASSERT_EQ(system(("mkdir -p " + folder).c_str()), 0);
    // The settings go in as raw text and must be a valid JSON value. The whole document is
    // replaced, so a token from an earlier start is lost unless the new text names it.
    WriteTestFile(folder + "/config.json", "{\"version\": 1, \"enabled\": true, \"app\": " + app + "}");
  }
  // Registers and starts the app (the registry's first turn); the model's devices load a second later.
  App* StartApp(const std::string& settings = "") {
    // The default names just the port and no token, so the app has to make one at its first start.
    // A test that passes its own text has to name the port itself, or Curl() asks at an address
    // the app was not told to use.
    StoreSettings(settings.empty() ? "{\"port\": " + std::to_string(port_) + "}" : settings);
    // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
    // value; the callers check the returned pointer instead.
    EXPECT_EQ(WebHookVAPP_Initialize(), 0);
    Apps_Work(g_Apps->task, FakeClock::Monotonic());
    return g_WebHookVAPP ? g_WebHookVAPP->app : nullptr;
  }

  // One pass of the worker: the app, the manager, the scheduler and the HTTP clients, and the
  // scripted receiver.
  void Round(uint64_t advance = 0) {
    // The clock moves before the turn, so Round(1000) runs the work that falls due at the new
    // time, and Round() with no argument runs what is due already.
    FakeClock::Advance(advance);
    uint64_t now = FakeClock::Monotonic();
    Apps_Work(g_Apps->task, now);
    // A call or a request takes several steps (connect, send, read, finish). Eight passes at the
    // same clock value let it get through more than one of them in a round without any time-out
    // coming nearer.
    for (int i = 0; i < 8; ++i) {
      // The receiver has no turn of its own and sees connections and answers them when it is
      // pumped. It is null in tests without outgoing calls.
      if (receiver_) receiver_->Pump();
      StateMachineWorker_Work(&now);
    }
  }
  void Rounds(int n) {
    // The clock does not move here, so any number of rounds brings no timer closer.
    for (int i = 0; i < n; ++i) Round();
  }
  // Rounds until done() holds or 5 s of real time pass (sockets take real time).
  bool RunUntil(const std::function<bool()>& done) {
    // The limit runs on the real clock because FakeClock stands still in this loop; a limit on the
    // driven clock would never be reached.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      Round();
      // poll() without descriptors is a sleep of 1 ms. It gives the kernel time to carry bytes
      // over loopback and keeps the loop from spinning.
      poll(nullptr, 0, 1);
    }
    // Asked once more, so a condition that came true in the last round still counts. The function
    // runs many times and should only look, not change anything.
    return done();
  }

  // Runs a shell command to its end while the controller's turns go on.
  std::string RunPeer(const std::string& command) {
    // The command waits for a server that lives in this same process. Without the rounds in
    // between nobody would answer, and the command and the test would wait for each other.
    return RunPeerCommand(command, [&] { Round(); });
  }

  // The token as the owner reads it: the app's settings in its folder.
  static std::string StoredToken() {
    // Read from the file on each call, so the result is what was stored and not what the app holds
    // in memory. With no file, no "app" or a token that is not a string, the jansson calls pass
    // null along and the result is "".
    JSONRef document(json_load_file((std::string("apps/") + WEBHOOKVAPP_UUID + "/config.json").c_str(), 0, nullptr));
    json_t* token = json_object_get(json_object_get(document.get(), "app"), "token");
    return json_is_string(token) ? json_string_value(token) : "";
  }

  // One request through curl, with the stored token unless told otherwise: the status and the
  // body as the server sent them.
  Reply Curl(const std::string& method, const std::string& path, const char* body = nullptr,
             const std::string& base = "", const std::string& options = "", bool withToken = true) {
    // The body travels through a file, so its quotes and its length never meet the shell, and
    // --data-binary sends it byte for byte.
    WriteTestFile("request-body.txt", body ? body : "");
    // base replaces the scheme, host and port, as for https or another address; path is appended
    // in either case. The URL is put in single quotes below, which keeps "?", "&" and "#" from the
    // shell but means a path must not hold a single quote.
    std::string url = (base.empty() ? "http://127.0.0.1:" + std::to_string(port_) : base) + path;
    // Tests that set their own Authorization header pass withToken = false, otherwise curl would
    // get two of them.
    std::string auth = withToken ? "-H 'Authorization: Bearer " + StoredToken() + "' " : "";
    // --path-as-is stops curl from tidying up dot segments in the path. The body goes to a file by
    // -o, so the standard output holds nothing but the status code from -w.
    std::string command = "curl -sS --path-as-is " + auth + options + " -X " + method +
                          " -o reply-body.txt -w '%{http_code}'" +
                          (body ? " -H 'Content-Type: application/json' --data-binary @request-body.txt" : "") + " '" +
                          url + "'";
    std::string status = RunPeer(command);
    Reply r;
    r.status = atoi(status.c_str());
    r.body = ReadTestFile("reply-body.txt");
    return r;
  }

  VirtualDevice* CreateWebHook(const std::string& document) {
    // Outside systems keep their values in "values"; a fresh document has none.
    return Create(WEBHOOK_MODEL_KEY, document);
  }

  // Needs StartReceiver() first: the port is that of the current receiver, and a URL built earlier
  // keeps pointing at the receiver of that time.
  std::string ReceiverUrl(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(receiver_->Port()) + path;
  }
  // A second call replaces the receiver by a new one with an empty request list, so each case of a
  // test can count from zero again. A silent receiver takes the request and never answers, which
  // keeps the call in flight until it times out.
  void StartReceiver(bool silent = false) {
    receiver_ = std::make_unique<ScriptedHttpServer>();
    ASSERT_TRUE(receiver_->StartPlain());
    receiver_->Play({{kOk}, true, silent});
  }
  // Parses all the requests received so far on each call, in order of arrival, so Calls()[i]
  // belongs to Requests()[i].
  std::vector<OutgoingCall> Calls() const {
    std::vector<OutgoingCall> out;
    for (const std::string& r : receiver_->Requests()) out.push_back(ParseCall(r));
    return out;
  }
  // A client-mode device with one point calling the receiver.
  std::string ClientDevice(const std::string& name, const std::string& point, const std::string& hook) {
    // Cuts the closing brace off the point's text and adds the webhook as its last member:
    // {"name": "t"} becomes {"name": "t", "webhook": ...}. The text must therefore end exactly
    // with "}" and have at least one member, or the comma would be out of place.
    return "{\"id\": \"" + NewId() + "\", \"name\": \"" + name + "\", \"data\": {\"mode\": \"client\", \"points\": [" +
           point.substr(0, point.size() - 1) + ", \"webhook\": " + hook + "}]}}";
  }
  // Gives each device of a test an id of its own. The text lives in the local uuid, and the
  // std::string returned is a copy of it.
  static std::string NewId() {
    uuid id;
    uuid_Generate(&id);
    return id.text;
  }
  // The context of the i-th point, in the order of the device's document. It belongs to the model
  // object behind handle, which a commit replaces, so the tests fetch it anew instead of keeping
  // the pointer.
  static WebHookContext* ContextOf(VirtualDevice* device, int i = 0) {
    return &((WebHookDevice*)device->handle)->contexts[i];
  }

  // One turn of the registry's task: the time the app wants its next turn by.
  static uint64_t DeclaredByTheApp() {
    // Cleared first, so that the value returned was set in this very turn; a result of 0 would
    // mean that the app declared nothing.
    g_WebHookVAPP->nextDue = 0;
    Apps_Work(g_Apps->task, FakeClock::Monotonic());
    return g_WebHookVAPP->nextDue;
  }

  // The port that goes into the default settings and that Curl() asks. The app can listen on
  // another one when a test stores or writes a different port.
  uint16_t port_ = 0;
  // Null until StartReceiver(). As a member it is still there during the rounds in TearDown().
  std::unique_ptr<ScriptedHttpServer> receiver_;
};

// The fixed id lets the list answer be compared as a literal. "temp" leaves out type, value and
// direction and so shows the defaults (10, FLOAT(0.00), 1), and "INT/RTC" has a slash in its name,
// so a point's name can span two path segments.
const char kRoom[] =
    "{\"id\": \"6f1c2a4e-8b7d-4c3e-9a51-0d2e3f405162\", \"name\": \"Room\", \"data\": {\"points\": ["
    "{\"name\": \"temp\", \"unit\": \"C\"},"
    "{\"name\": \"INT/RTC\", \"type\": 7, \"value\": \"I32(3)\", \"direction\": 0},"
    "{\"name\": \"label\", \"type\": 12, \"value\": \"STRING(hall)\"}]}}";

// The rows run in order against one device and build on each other. The first PUT of 21.5 is
// answered with the old FLOAT(0.00) and result 0; the same PUT again finds FLOAT(21.50) in place
// and answers with result 1.
TEST_F(WebHookTest, TheRestContractThroughCurl) {
  ASSERT_NE(StartApp(), nullptr);
  EXPECT_EQ(Curl("GET", "/api/webhook/list").body, "[]") << "no webhook devices yet";
  ASSERT_NE(CreateWebHook(kRoom), nullptr);
  // One character over the longest name accepted: 257 is refused as invalid with 400, while
  // substr(1) leaves 256, which is a valid name that no device has and gives 404.
  const std::string longName(257, 'n');
  struct Row {
    const char* method;
    std::string path;
    const char* body;
    int status;
    std::string reply;
  } rows[] = {
      {"GET", "/api/webhook/list", nullptr, 200,
       "[{\"name\":\"Room\",\"id\":\"6f1c2a4e-8b7d-4c3e-9a51-0d2e3f405162\",\"mode\":\"server\",\"points\":["
       "{\"name\":\"temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(0.00)\",\"unit\":\"C\"},"
       "{\"name\":\"INT/RTC\",\"direction\":0,\"type\":7,\"value\":\"I32(3)\",\"unit\":\"\"},"
       "{\"name\":\"label\",\"direction\":1,\"type\":12,\"value\":\"STRING(hall)\",\"unit\":\"\"}]}]"},
      {"GET", "/other", nullptr, 404, "{\"error\":404,\"message\":\"Unknown endpoint. Use /api/webhook/...\"}"},
      {"PUT", "/api/webhook", nullptr, 404, "{\"error\":404,\"message\":\"Unknown endpoint. Use /api/webhook/...\"}"},
      {"GET", "/api/webhook/Room", nullptr, 400,
       "{\"error\":400,\"message\":\"Expected /api/webhook/{deviceName}/{pointName}\"}"},
      {"PUT", "/api/webhook/list", "{}", 400,
       "{\"error\":400,\"message\":\"Expected /api/webhook/{deviceName}/{pointName}\"}"},
      {"GET", "/api/webhook/", nullptr, 400,
       "{\"error\":400,\"message\":\"Expected /api/webhook/{deviceName}/{pointName}\"}"},
      {"GET", "/api/webhook//temp", nullptr, 400, "{\"error\":400,\"message\":\"Invalid device name\"}"},
      {"GET", "/api/webhook/" + longName + "/temp", nullptr, 400, "{\"error\":400,\"message\":\"Invalid device name\"}"},
      {"GET", "/api/webhook/" + longName.substr(1) + "/temp", nullptr, 404,
       "{\"error\":404,\"message\":\"Device not found\"}"},
      {"GET", "/api/webhook/Room/", nullptr, 400, "{\"error\":400,\"message\":\"Point name is empty\"}"},
      {"DELETE", "/api/webhook/Room/temp", nullptr, 405, "{\"error\":405,\"message\":\"Use GET or PUT\"}"},
      {"POST", "/api/webhook/Room/temp", "{}", 405, "{\"error\":405,\"message\":\"Use GET or PUT\"}"},
      {"GET", "/api/webhook/Hall/temp", nullptr, 404, "{\"error\":404,\"message\":\"Device not found\"}"},
      {"GET", "/api/webhook/Room/humidity", nullptr, 404, "{\"error\":404,\"message\":\"Point not found\"}"},
      {"GET", "/api/webhook/Room/INT", nullptr, 404, "{\"error\":404,\"message\":\"Point not found\"}"},
      {"GET", "/api/webhook/Room/INT/RTC", nullptr, 200,
       "{\"name\":\"INT/RTC\",\"direction\":0,\"type\":7,\"value\":\"I32(3)\",\"unit\":\"\"}"},
      {"GET", "/api/webhook/Room/temp", nullptr, 200,
       "{\"name\":\"temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(0.00)\",\"unit\":\"C\"}"},
      {"PUT", "/api/webhook/Hall/temp", "{\"value\":\"FLOAT(1.0)\"}", 404,
       "{\"error\":404,\"message\":\"Device not found\"}"},
      {"PUT", "/api/webhook/Room/humidity", "{\"value\":\"FLOAT(1.0)\"}", 404,
       "{\"error\":404,\"message\":\"Point not found\"}"},
      {"PUT", "/api/webhook/Room/temp", nullptr, 400, "{\"error\":400,\"message\":\"Empty body\"}"},
      {"PUT", "/api/webhook/Room/temp", "{\"value\":", 400,
       "{\"error\":400,\"message\":\"Invalid JSON in request body\"}"},
      {"PUT", "/api/webhook/Room/temp", "[1]", 400, "{\"error\":400,\"message\":\"Missing or invalid 'value' field\"}"},
      {"PUT", "/api/webhook/Room/temp", "{\"value\":21.5}", 400,
       "{\"error\":400,\"message\":\"Missing or invalid 'value' field\"}"},
      {"PUT", "/api/webhook/Room/temp", "{\"value\":\"21.5\"}", 400,
       "{\"error\":400,\"message\":\"Failed to parse ComValue string\"}"},
      {"PUT", "/api/webhook/Room/temp", "{\"value\":\"STRING(x)\"}", 422,
       "{\"error\":422,\"message\":\"The point holds FLOAT values; a STRING value does not convert\"}"},
      // The answer shows the current value; the module adopts the write on its next turn.
      {"PUT", "/api/webhook/Room/temp", "{\"value\":\"FLOAT(21.5)\"}", 200, "{\"value\":\"FLOAT(0.00)\",\"result\":0}"},
      {"PUT", "/api/webhook/Room/temp", "{\"value\":\"FLOAT(21.5)\"}", 200, "{\"value\":\"FLOAT(21.50)\",\"result\":1}"},
      {"GET", "/api/webhook/Room/temp", nullptr, 200,
       "{\"name\":\"temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(21.50)\",\"unit\":\"C\"}"},
      {"PUT", "/api/webhook/Room/INT/RTC", "{\"value\":\"I32(-7)\"}", 200, "{\"value\":\"I32(3)\",\"result\":0}"},
      {"GET", "/api/webhook/Room/INT/RTC", nullptr, 200,
       "{\"name\":\"INT/RTC\",\"direction\":0,\"type\":7,\"value\":\"I32(-7)\",\"unit\":\"\"}"},
  };
  for (const Row& row : rows) {
    Reply r = Curl(row.method, row.path, row.body);
    // The path is cut to 60 characters so that the long device name does not fill the message of a
    // failed check.
    EXPECT_EQ(r.status, row.status) << row.method << " " << row.path.substr(0, 60);
    EXPECT_EQ(r.body, row.reply) << row.method << " " << row.path.substr(0, 60);
  }
}

// The token check comes before the path and the method are looked at: an unknown path without a
// token gets 401 here, where the same path with a token gets 404.
TEST_F(WebHookTest, EveryRequestButThePreflightNeedsTheTokenThatTheFirstStartMade) {
  // Capturing begins before the app starts, so the log searched at the end covers the moment the
  // token is made as well as the requests that carry it.
  CaptureStdout();
  App* app = StartApp();
  ASSERT_NE(app, nullptr);
  ASSERT_NE(CreateWebHook(kRoom), nullptr);
  const std::string token = StoredToken();
  ASSERT_EQ(token.size(), 64u);
  struct stat st = {};
  ASSERT_EQ(stat((std::string("apps/") + WEBHOOKVAPP_UUID + "/config.json").c_str(), &st), 0);
  // The mask drops the file type from st_mode and leaves the permission bits; 0600 is read and
  // write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the owner's file";
  // The trusted session reads it with the other settings.
  ComMessage m;
  ComMessage_Clear(&m);
  m.type = ComMessage_Type_Request;
  ComMessage_SetMethodString(&m, "read_config");
  // Both flags together make a message one of the trusted session; the write_config test below
  // uses the same pair.
  m.cryptography.AES_Decrypted = true;
  m.cryptography.RSA_Decrypted = true;
  json_t* reply = nullptr;
  ASSERT_EQ(App_MessageReceived(app, &m, nullptr, &reply, FakeClock::Monotonic()), 0);
  // The reply is the test's to release, and JSONRef takes that over.
  JSONRef settings(reply);
  EXPECT_STREQ(json_string_value(json_object_get(settings.get(), "token")), token.c_str());

  const std::string point = "/api/webhook/Room/temp";
  struct Row {
    const char* name;
    std::string method, header;
    int status;
  } rows[] = {
      {"no_header", "GET", "", 401},
      {"wrong_token", "GET", "Authorization: Bearer " + std::string(64, '0'), 401},
      {"token_and_more", "GET", "Authorization: Bearer " + token + "0", 401},
      {"token_cut_short", "GET", "Authorization: Bearer " + token.substr(0, 63), 401},
      {"other_scheme", "GET", "Authorization: Basic " + token, 401},
      {"scheme_only", "GET", "Authorization: Bearer", 401},
      {"put_without_token", "PUT", "", 401},
      {"list_without_token", "GET /api/webhook/list", "", 401},
      {"unknown_path_without_token", "GET /other", "", 401},
      {"scheme_in_lower_case", "GET", "Authorization: bearer " + token, 200},
      {"blanks_around_the_token", "GET", "Authorization: Bearer   " + token + "  ", 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A method field may carry a path after a blank: "GET /other" splits into GET and /other.
    // Without a blank, find() gives npos, the whole text is the method and the path is the
    // point's.
    std::string method = row.method.substr(0, row.method.find(' '));
    std::string path = row.method.find(' ') == std::string::npos ? point : row.method.substr(row.method.find(' ') + 1);
    // -D stores the head of the answer in a file, since the WWW-Authenticate header is not part of
    // the body.
    std::string options = "-D reply-head.txt" + (row.header.empty() ? "" : " -H '" + row.header + "'");
    // The value 9.0 differs from the point's FLOAT(0.00), so a PUT that got through in spite of
    // its 401 would show in the check after the loop.
    Reply r = Curl(method, path, method == "PUT" ? "{\"value\":\"FLOAT(9.0)\"}" : nullptr, "", options, false);
    EXPECT_EQ(r.status, row.status) << r.body;
    std::string head = ReadTestFile("reply-head.txt");
    if (row.status == 401) {
      // The same text for a missing header, a wrong scheme and a wrong token: the answer does not
      // say which of them it was.
      EXPECT_EQ(r.body, "{\"error\":401,\"message\":\"Missing or invalid bearer token\"}");
      EXPECT_NE(head.find("\r\nWWW-Authenticate: Bearer realm=\"webhook\"\r\n"), std::string::npos) << head;
    }
  }
  // A write is adopted on the module's next turn. Without this turn the old value could be read
  // back even if the PUT had been accepted, and the check would prove nothing.
  Round();
  EXPECT_EQ(Curl("GET", point).body, "{\"name\":\"temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(0.00)\",\"unit\":\"C\"}")
      << "the PUT without the token changed nothing";

  // A browser's preflight carries no token; the PUT that follows does.
  Reply preflight = Curl("OPTIONS", point, nullptr, "",
                         "-D reply-head.txt -H 'Origin: http://page.example' -H 'Access-Control-Request-Method: PUT' "
                         "-H 'Access-Control-Request-Headers: authorization, content-type'",
                         false);
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  std::string head = ReadTestFile("reply-head.txt");
  for (const char* line : {"\r\nAllow: GET, HEAD, PUT, OPTIONS\r\n", "\r\nAccess-Control-Allow-Origin: *\r\n",
                           "\r\nAccess-Control-Allow-Methods: GET, HEAD, PUT, OPTIONS\r\n",
                           "\r\nAccess-Control-Allow-Headers: Authorization, Content-Type\r\n"})
    EXPECT_NE(head.find(line), std::string::npos) << line << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << "a 204 has no body to measure";
  // HEAD is GET without the body.
  Reply get = Curl("GET", point);
  // curl -I sends HEAD and prints the head of the answer. Its Content-Length has to be that of the
  // body a GET returns, although no body follows.
  std::string headers = RunPeer("curl -sS -I -H 'Authorization: Bearer " + token + "' 'http://127.0.0.1:" +
                                std::to_string(port_) + point + "'");
  // rfind(text, 0) looks at position 0 alone, so a result of 0 means that the answer starts with
  // this line.
  EXPECT_EQ(headers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << headers;
  EXPECT_NE(headers.find("\r\nContent-Length: " + std::to_string(get.body.size()) + "\r\n"), std::string::npos)
      << headers;
  // 405 names what is allowed.
  EXPECT_EQ(Curl("DELETE", point, nullptr, "", "-D reply-head.txt").status, 405);
  EXPECT_NE(ReadTestFile("reply-head.txt").find("\r\nAllow: GET, HEAD, PUT, OPTIONS\r\n"), std::string::npos);
  std::string log = CapturedStdout();
  EXPECT_EQ(log.find(token), std::string::npos) << "the token is never logged";
}

TEST_F(WebHookTest, NamesArePercentDecodedTheQueryIsIgnoredAndAChunkedBodyIsRead) {
  ASSERT_NE(StartApp(), nullptr);
  ASSERT_NE(CreateWebHook(kRoom), nullptr);
  ASSERT_NE(CreateWebHook("{\"id\": \"" + NewId() + "\", \"name\": \"My Device\", \"data\": {\"points\": ["
                          "{\"name\": \"temp°\"}, {\"name\": \"100%\"}, {\"name\": \"50%zz\"}]}}"),
            nullptr);
  ASSERT_NE(CreateWebHook("{\"id\": \"" + NewId() + "\", \"name\": \"A/B\", \"data\": {\"points\": [{\"name\": \"c\"}]}}"),
            nullptr);
  // The path is split at its slashes before the names are decoded: A%2FB/c finds the device "A/B",
  // while A/B/c looks for a device "A" and fails. An escape that is not hexadecimal stays as
  // written (50%zz), but %00 is refused with 400, as a zero byte would end the name early.
  struct Row {
    std::string path;
    int status;
    std::string found;  // the point's name in the answer, or the error message
  } rows[] = {
      {"/api/webhook/My%20Device/temp%C2%B0", 200, "temp°"},
      {"/api/webhook/My%20Device/temp%c2%b0", 200, "temp°"},
      {"/api/webhook/My%20Device/100%25", 200, "100%"},
      {"/api/webhook/My%20Device/50%zz", 200, "50%zz"},
      {"/api/webhook/Room/INT%2FRTC", 200, "INT/RTC"},
      {"/api/webhook/A%2FB/c", 200, "\"c\""},
      {"/api/webhook/A/B/c", 404, "Device not found"},
      {"/api/webhook/Room/temp?fields=value&x=%zz", 200, "\"temp\""},
      {"/api/webhook/Room/temp#top", 200, "\"temp\""},
      {"/api/webhook/list?pretty=1", 200, "\"name\":\"My Device\""},
      {"/api/webhook/Room/te%00mp", 400, "Invalid percent-encoding"},
      {"/api/webhook/Room%00/temp", 400, "Invalid percent-encoding"},
      {"/api/webhook/%52oom/temp", 200, "\"temp\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Reply r = Curl("GET", row.path);
    EXPECT_EQ(r.status, row.status) << r.body;
    // A part is enough here: the same column serves for a point's name in a 200 answer and for the
    // message in an error.
    EXPECT_NE(r.body.find(row.found), std::string::npos) << r.body;
  }
  // curl sends a body of unknown length in chunks (after asking for "100 Continue").
  EXPECT_EQ(Curl("PUT", "/api/webhook/My%20Device/temp%C2%B0", "{\"value\":\"FLOAT(4.5)\"}", "",
                 "-H 'Transfer-Encoding: chunked' -H 'Expect: 100-continue'")
                .status,
            200);
  // The PUT has only been accepted so far; the turn lets the module adopt the value before it is
  // read back.
  Round();
  EXPECT_NE(Curl("GET", "/api/webhook/My%20Device/temp%C2%B0").body.find("FLOAT(4.50)"), std::string::npos);
}

TEST_F(WebHookTest, TheServerListensOnTheBindAddressOnly) {
  ASSERT_NE(StartApp("{\"port\": " + std::to_string(port_) + ", \"bind\": \"127.0.0.1\"}"), nullptr);
  ASSERT_NE(g_WebHookVAPP->server, nullptr);
  sockaddr_in bound = {};
  socklen_t length = sizeof(bound);
  // Asks the listening socket itself, so the check is on the address really bound and not on the
  // setting.
  ASSERT_EQ(getsockname(g_WebHookVAPP->server->tcp->fd, (sockaddr*)&bound, &length), 0);
  // s_addr is in network byte order and INADDR_LOOPBACK in host order, so one of them has to be
  // converted before they are compared.
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(bound.sin_port), port_);
  EXPECT_EQ(Curl("GET", "/api/webhook/list").body, "[]");
  // Another address of this machine (the whole loopback range is local) is not served.
  Reply other = Curl("GET", "/api/webhook/list", nullptr, "http://127.0.0.2:" + std::to_string(port_));
  // 0 is curl's 000, no HTTP answer. With a server on every interface this address would have
  // answered too.
  EXPECT_EQ(other.status, 0) << "connection refused";
  // A stored address that is none (edited by hand) keeps the server down rather than open it
  // on every interface: a name, an empty text, a number, null.
  App* app = g_WebHookVAPP->app;
  struct {
    const char* name;
    json_t* bind;
  } cases[] = {{"a name", json_string("localhost")},
               {"an empty text", json_string("")},
               {"a number", json_integer(127)},
               {"null", json_null()}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The address is read when the app starts, so each case stops the app, changes the setting and
    // starts it again.
    ASSERT_EQ(App_Stop(app), 0);
    // Put straight into the configuration in memory, because write_config refuses such values.
    // json_object_set_new() takes over the reference, so the values in the table need no release.
    json_object_set_new(json_object_get(app->config, "app"), "bind", c.bind);
    CaptureStdout();
    // The start succeeds even though no server comes up: a bad address costs the REST server, not
    // the app.
    ASSERT_EQ(App_Start(app), 0);
    std::string log = CapturedStdout();
    EXPECT_EQ(g_WebHookVAPP->server, nullptr);
    EXPECT_NE(log.find("bind is not an IPv4 address"), std::string::npos) << log;
    EXPECT_EQ(Curl("GET", "/api/webhook/list").status, 0) << "nothing listens";
  }
}

TEST_F(WebHookTest, TrailingSlashesAbsoluteTargetsAndAMissingHostThroughCurl) {
  ASSERT_NE(StartApp(), nullptr);
  ASSERT_NE(CreateWebHook(kRoom), nullptr);
  std::string self = "http://127.0.0.1:" + std::to_string(port_);
  // A slash after a complete point name is dropped, while Room/ still has an empty point name and
  // stays a 400. "-H 'Host:'" makes curl leave the header out, which HTTP/1.1 does not allow and
  // HTTP/1.0 does, hence 400 and 200 for the same path.
  struct {
    std::string path, options;
    int status;
    std::string part;  // of the answer
  } cases[] = {
      {"/api/webhook/Room/temp/", "", 200, "\"name\":\"temp\""},
      {"/api/webhook/Room/INT/RTC/", "", 200, "\"name\":\"INT/RTC\""},
      {"/api/webhook/list/", "", 200, "\"name\":\"Room\""},
      {"/api/webhook/Room/", "", 400, "Point name is empty"},
      {"/api/webhook/Room/temp", "--request-target '" + self + "/api/webhook/Room/temp'", 200, "\"name\":\"temp\""},
      {"/api/webhook/list", "--request-target 'HTTP://127.0.0.1/api/webhook/list?pretty=1'", 200, "\"name\":\"Room\""},
      {"/api/webhook/Room/temp", "-H 'Host:'", 400, "Failed to parse HTTP request"},
      {"/api/webhook/Room/temp", "--http1.0 -H 'Host:'", 200, "\"name\":\"temp\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.options);
    Reply r = Curl("GET", c.path, nullptr, "", c.options);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.part), std::string::npos) << r.body;
  }
}

TEST_F(WebHookTest, AnUnknownMethodAndAnOversizedRequestAreRefusedByTheServer) {
  ASSERT_NE(StartApp(), nullptr);
  ASSERT_NE(CreateWebHook(kRoom), nullptr);
  // 400 and not 405: the server does not know PATCH and refuses the request itself, whereas DELETE
  // and POST are known to it and refused by the app.
  EXPECT_EQ(Curl("PATCH", "/api/webhook/Room/temp", "{}").status, 400);
  // The body comes to 5020 bytes: 17 before the filler, 5000 of it and 3 after. It is refused with
  // 413 for its size, and the point keeps its value.
  std::string big = "{\"value\":\"STRING(" + std::string(5000, 'x') + ")\"}";
  EXPECT_EQ(Curl("PUT", "/api/webhook/Room/label", big.c_str()).status, 413);
  EXPECT_EQ(Curl("GET", "/api/webhook/Room/label").body,
            "{\"name\":\"label\",\"direction\":1,\"type\":12,\"value\":\"STRING(hall)\",\"unit\":\"\"}");
}

// ---- outgoing calls -----------------------------------------------------------------------------

TEST_F(WebHookTest, AStringWithABlankAndAnAmpersandArrivesAsOneParameter) {
  StartReceiver();
  ASSERT_NE(StartApp(), nullptr);
  ASSERT_NE(CreateWebHook(ClientDevice("Hall", "{\"name\": \"msg\", \"type\": 12, \"value\": \"STRING(a b&c=d)\", "
                                               "\"unit\": \"m/s %\"}",
                                       "{\"url\": \"" + ReceiverUrl() + "\", \"method\": \"GET\"}")),
            nullptr);
  ASSERT_TRUE(RunUntil([&] { return receiver_->Requests().size() == 1; }));
  OutgoingCall c = Calls()[0];
  EXPECT_EQ(c.method, "GET");
  EXPECT_EQ(c.path, "/hook");
  // The count is the real check. An "&" sent unencoded would cut the value at "STRING(a b" and add
  // a fourth parameter named c.
  ASSERT_EQ(c.query.size(), 3u) << receiver_->Requests()[0];
  EXPECT_EQ(c.query[0], (std::pair<std::string, std::string>{"value", "STRING(a b&c=d)"}));
  EXPECT_EQ(c.query[1], (std::pair<std::string, std::string>{"name", "msg"}));
  EXPECT_EQ(c.query[2], (std::pair<std::string, std::string>{"unit", "m/s %"}));
}

TEST_F(WebHookTest, AUrlWithAQueryGetsTheParametersAppendedAndItsFragmentDropped) {
  // The third URL has a "?" inside its fragment. The fragment has to go before a query is looked
  // for, or x=1 would arrive as a further parameter.
  struct {
    const char* url;  // after the receiver's address
    const char* path;
    const char* token;  // "" for none
  } cases[] = {
      {"/hook?token=abc", "/hook", "abc"},
      {"/hook/frag#sec", "/hook/frag", ""},
      {"/hook/frag?token=abc#sec?x=1", "/hook/frag", "abc"},
  };
  ASSERT_NE(StartApp(), nullptr);
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A new receiver for each case. The devices of earlier cases keep the address of their own
    // receiver, so the count starts at zero.
    StartReceiver();
    ASSERT_NE(CreateWebHook(ClientDevice("Hall" + std::to_string(n++), "{\"name\": \"t\", \"value\": \"FLOAT(2.5)\"}",
                                         "{\"url\": \"" + ReceiverUrl(c.url) + "\", \"method\": \"GET\"}")),
              nullptr);
    ASSERT_TRUE(RunUntil([&] { return receiver_->Requests().size() == 1; }));
    OutgoingCall call = Calls()[0];
    EXPECT_EQ(call.path, c.path);
    // Value, name and unit are sent in any case, the unit even when it is empty; a token from the
    // URL makes it four.
    ASSERT_EQ(call.query.size(), c.token[0] ? 4u : 3u) << receiver_->Requests()[0];
    EXPECT_EQ(call.Param("token"), c.token[0] ? c.token : "<none>");
    EXPECT_EQ(call.Param("value"), "FLOAT(2.50)");
    EXPECT_EQ(call.Param("name"), "t");
    EXPECT_EQ(call.Param("unit"), "");
  }
}

TEST_F(WebHookTest, AnIdleAppAsksForNoWakeUpAndAClientThatConnectedOnlyForItsDeadline) {
  ASSERT_NE(StartApp(), nullptr);
  ASSERT_NE(CreateWebHook(kRoom), nullptr);
  // Lets the work that follows the device's creation finish first, so that the turn measured next
  // is an idle one.
  Rounds(2);
  EXPECT_EQ(DeclaredByTheApp(), STATEMACHINE_RUN_NEVER) << "the listener ends the wait by itself";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listen queue, so connect() returns before the
  // server has had a turn. The next turn accepts the client, and as the clock has not moved, its
  // deadline counts from the present value.
  ASSERT_EQ(connect(fd, (sockaddr*)&a, sizeof(a)), 0);
  EXPECT_EQ(DeclaredByTheApp(), FakeClock::Monotonic() + SIMPLEHTTPSERVER_DEADLINE_MS);
  close(fd);
}

// The clock is set to absolute times counted from the first call, so the borders are exact: with
// an interval of 5 s nothing is sent at 4999 ms, and the second call goes out at 5000 ms.
TEST_F(WebHookTest, PollFiresAtOnceAndThenEveryIntervalOnTheDrivenClock) {
  StartReceiver();
  ASSERT_NE(StartApp(), nullptr);
  ASSERT_NE(CreateWebHook(ClientDevice("Hall", "{\"name\": \"t\"}",
                                       "{\"url\": \"" + ReceiverUrl() +
                                           "\", \"method\": \"GET\", \"trigger\": \"poll\", \"poll_interval_s\": 5}")),
            nullptr);
  ASSERT_TRUE(RunUntil([&] { return receiver_->Requests().size() == 1; }));
  VirtualDevice* device = WebHook_FindDeviceByName("Hall");
  // The receiver has the request before the caller has the answer. Waiting for the flag makes sure
  // that the first call is over and cannot be what holds back the next one.
  ASSERT_TRUE(RunUntil([&] { return !ContextOf(device)->inFlight; }));
  uint64_t first = ContextOf(device)->lastFire;
  FakeClock::SetMonotonic(first + 4999);
  Rounds(20);
  EXPECT_EQ(receiver_->Requests().size(), 1u) << "not before 5 s";
  EXPECT_EQ(DeclaredByTheApp(), first + 5000) << "nothing is due before the next call";
  FakeClock::SetMonotonic(first + 5000);
  ASSERT_TRUE(RunUntil([&] { return receiver_->Requests().size() == 2; }));
  ASSERT_TRUE(RunUntil([&] { return !ContextOf(device)->inFlight; }));
  // The time of a call is the clock at its start, not at its answer, so the intervals do not drift
  // and the third call is due at first + 10000.
  EXPECT_EQ(ContextOf(device)->lastFire, first + 5000);
  FakeClock::SetMonotonic(first + 10000);
  ASSERT_TRUE(RunUntil([&] { return receiver_->Requests().size() == 3; }));
}

TEST_F(WebHookTest, ChangeFiresAtStartAndOnEachChangeOnly) {
  StartReceiver();
  ASSERT_NE(StartApp(), nullptr);
  ASSERT_NE(CreateWebHook(ClientDevice("Hall", "{\"name\": \"t\"}",
                                       "{\"url\": \"" + ReceiverUrl() + "\", \"method\": \"GET\", \"trigger\": \"change\"}")),
            nullptr);
  ASSERT_TRUE(RunUntil([&] { return receiver_->Requests().size() == 1; }));
  VirtualDevice* device = WebHook_FindDeviceByName("Hall");
  ASSERT_TRUE(RunUntil([&] { return !ContextOf(device)->inFlight; }));
  // Five steps of two minutes make ten minutes on the driven clock, so a call caused by time alone
  // would have shown up.
  for (int i = 0; i < 5; ++i) Round(120000);
  EXPECT_EQ(receiver_->Requests().size(), 1u) << "no call without a change";
  // A write from outside (here as the cloud would) reaches the current value and the receiver.
  ComValue v;
  ComValue_Parse("FLOAT(7.25)", &v);
  ASSERT_EQ(VirtualPoint_ReceivedValue(ContextOf(device)->point, &v), 0);
  ASSERT_TRUE(RunUntil([&] { return receiver_->Requests().size() == 2; }));
  EXPECT_EQ(Calls()[1].Param("value"), "FLOAT(7.25)");
}

// The receiver never answers, so the first call ends by its 10 s time-out alone. Nine rounds of
// 1000 ms reach 9000 ms, with the 1 s interval over each time and a changed value waiting as well;
// another 1500 ms makes 10500 and passes the time-out.
TEST_F(WebHookTest, NoSecondCallWhileOneIsInFlight) {
  StartReceiver(/*silent=*/true);
  ASSERT_NE(StartApp(), nullptr);
  ASSERT_NE(CreateWebHook(ClientDevice("Hall", "{\"name\": \"t\"}",
                                       "{\"url\": \"" + ReceiverUrl() +
                                           "\", \"method\": \"GET\", \"trigger\": \"both\", \"poll_interval_s\": 1}")),
            nullptr);
  ASSERT_TRUE(RunUntil([&] { return !receiver_->Requests().empty(); }));
  VirtualDevice* device = WebHook_FindDeviceByName("Hall");
  ASSERT_TRUE(ContextOf(device)->inFlight);
  ComValue v;
  ComValue_Parse("FLOAT(3.0)", &v);
  VirtualPoint_ReceivedValue(ContextOf(device)->point, &v);
  for (int i = 0; i < 9; ++i) Round(1000);  // due by time and by change, but the call still runs
  // Connections are counted rather than requests, so a second call would be seen even before it
  // had sent anything.
  EXPECT_EQ(receiver_->Connections(), 1);
  EXPECT_TRUE(ContextOf(device)->inFlight);
  Round(1500);  // the 10 s time-out ends the call; a later turn calls again
  ASSERT_TRUE(RunUntil([&] { return receiver_->Connections() == 2; }));
}

TEST_F(WebHookTest, ADeviceCommittedWhileItsCallRunsIsNotWrittenByTheLateCompletion) {
  StartReceiver(/*silent=*/true);
  ASSERT_NE(StartApp(), nullptr);
  VirtualDevice* device = CreateWebHook(ClientDevice(
      "Hall", "{\"name\": \"t\"}", "{\"url\": \"" + ReceiverUrl() + "\", \"method\": \"GET\", \"trigger\": \"change\"}"));
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(RunUntil([&] { return !receiver_->Requests().empty(); }));
  // The call has to be running when the new data is committed; otherwise there would be no late
  // completion to test.
  ASSERT_TRUE(ContextOf(device)->inFlight);
  // New data: the old model object (and the context the call was started for) goes.
  JSONRef data(json_loads(("{\"mode\": \"client\", \"points\": [{\"name\": \"u\", \"webhook\": {\"url\": \"" +
                           ReceiverUrl("/second") + "\", \"method\": \"GET\"}}]}")
                              .c_str(),
                          0, nullptr));
  ASSERT_EQ(VirtualDevice_SetData(device, data.get()), 0);
  // The commit puts a new model object behind handle, while the device pointer itself stays valid
  // and is used again below.
  ASSERT_EQ(VirtualDevice_CommitData(device), 0);
  // The old call times out and completes into its detached record; the new point calls out.
  Round(10001);
  // The clock has just gone 1 ms past the 10 s time-out, which ends the first call; the second
  // connection is that of the new point.
  ASSERT_TRUE(RunUntil([&] { return receiver_->Connections() == 2; }));
  // A connection is counted before its request has been read, so this waits for the request as
  // well. Until then back() is still the first one.
  ASSERT_TRUE(RunUntil([&] { return Calls().back().path == "/second"; }));
  ASSERT_NE(device->handle, nullptr);
  // The receiver is silent, so the second call is open too. Had the old completion written into
  // the new context, the flag would be false here.
  EXPECT_TRUE(ContextOf(device)->inFlight) << "the new call runs; the old completion did not clear it";
}

TEST_F(WebHookTest, CallsThatSendNothing) {
  StartReceiver();
  ASSERT_NE(StartApp(), nullptr);
  // The path alone takes 1000 characters. With the address before it and the parameters after it,
  // the URL passes the limit of 1023 that the URL test below measures.
  std::string overlong = ReceiverUrl("/" + std::string(1000, 'p'));
  // The order of the points matters, as the checks below use the index: 0 is a POST with a URL too
  // long by itself, 1 and 3 have no URL, 2 gets too long as a GET, and 4 has an empty URL.
  VirtualDevice* device = CreateWebHook(
      "{\"id\": \"" + NewId() + "\", \"name\": \"Quiet\", \"data\": {\"mode\": \"client\", \"points\": ["
      "{\"name\": \"longpost\", \"webhook\": {\"url\": \"" + ReceiverUrl("/" + std::string(1100, 'p')) + "\"}},"
      "{\"name\": \"nomethod\", \"webhook\": {\"method\": \"POST\"}},"
      "{\"name\": \"long\", \"webhook\": {\"url\": \"" + overlong + "\", \"method\": \"GET\"}},"
      "{\"name\": \"nourl\", \"webhook\": {\"method\": \"GET\"}},"
      "{\"name\": \"empty\", \"webhook\": {\"url\": \"\", \"method\": \"GET\"}}]}}");
  ASSERT_NE(device, nullptr);
  // A server-mode device (no "mode") never calls out, whatever its points say.
  ASSERT_NE(CreateWebHook("{\"id\": \"" + NewId() + "\", \"name\": \"Server\", \"data\": {\"points\": [{\"name\": \"s\", "
                          "\"webhook\": {\"url\": \"" + ReceiverUrl() + "\", \"method\": \"GET\"}}]}}"),
            nullptr);
  // Three seconds on the driven clock with a real pause of 1 ms in each round, so a connection
  // opened by mistake would have time to reach the receiver.
  for (int i = 0; i < 30; ++i) {
    Round(100);
    poll(nullptr, 0, 1);
  }
  EXPECT_EQ(receiver_->Connections(), 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(ContextOf(device, i)->inFlight) << i;
  }
  // The refused call still counts as made: its time is recorded although nothing was sent.
  EXPECT_NE(ContextOf(device, 0)->lastFire, 0u) << "marked as fired";
  // Both ways of being too long end here: the POST whose URL is over the limit as stored (0) and
  // the GET that goes over it (2).
  EXPECT_TRUE(ContextOf(device, 0)->tooLongLogged);
  EXPECT_TRUE(ContextOf(device, 2)->tooLongLogged);
}

TEST_F(WebHookTest, AnythingButGetIsAPostOfTheValueAsJson) {
  StartReceiver();
  ASSERT_NE(StartApp(), nullptr);
  // For a POST the URL goes out as stored. The value, name and unit travel in the body, and the
  // request line shows ?key=abc with nothing appended.
  const std::string url = ReceiverUrl("/hook?key=abc");
  ASSERT_NE(CreateWebHook("{\"id\": \"" + NewId() + "\", \"name\": \"Hall\", \"data\": {\"mode\": \"client\", \"points\": ["
                          "{\"name\": \"t\", \"unit\": \"C\", \"value\": \"FLOAT(21.5)\", \"webhook\": {\"url\": \"" +
                          url + "\", \"method\": \"POST\"}}]}}"),
            nullptr);
  // The second device is created after the first request has arrived, so request 0 is Hall's and
  // request 1 is Door's, in the order of the bodies below.
  ASSERT_TRUE(RunUntil([&] { return receiver_->Requests().size() == 1; }));
  ASSERT_NE(CreateWebHook("{\"id\": \"" + NewId() + "\", \"name\": \"Door\", \"data\": {\"mode\": \"client\", \"points\": ["
                          "{\"name\": \"open\", \"type\": 9, \"value\": \"BOOL(true)\", \"webhook\": {\"url\": \"" +
                          url + "\"}}]}}"),
            nullptr);
  ASSERT_TRUE(RunUntil([&] { return receiver_->Requests().size() == 2; }));
  const char* bodies[] = {"{\"value\":21.5,\"name\":\"t\",\"unit\":\"C\"}",
                          "{\"value\":true,\"name\":\"open\",\"unit\":\"\"}"};
  for (int i = 0; i < 2; ++i) {
    const std::string& request = receiver_->Requests()[(size_t)i];
    SCOPED_TRACE(request);
    EXPECT_EQ(request.rfind("POST /hook?key=abc HTTP/1.1\r\n", 0), 0u) << "the method is missing for the second";
    EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    std::string body = bodies[i];
    EXPECT_NE(request.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    // The body starts 4 characters after the start of the empty line's "\r\n\r\n". The whole rest
    // is compared, so extra bytes after the JSON would fail too.
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), body);
  }
}

TEST(WebHookBody, EachTypeArrivesAsTheJsonKindReceiversRead) {
  // Numbers keep the digits of their own width: FLOAT(0.1) gives 0.1 and not the longer digits it
  // has as a double, and the smallest I64 and the largest UI32 arrive unchanged. A whole FLOAT
  // keeps a ".0", NaN becomes null because JSON has no such number, and an IP address becomes a
  // string.
  struct Case {
    const char* value;
    std::string json;
  } cases[] = {
      {"FLOAT(0.1)", "0.1"},
      {"FLOAT(21.5)", "21.5"},
      {"FLOAT(-3)", "-3.0"},
      {"DOUBLE(0.30000000000000004)", "0.30000000000000004"},
      {"DOUBLE(1e300)", "1e300"},
      {"FLOAT(nan)", "null"},
      {"I8(-5)", "-5"},
      {"I64(-9223372036854775808)", "-9223372036854775808"},
      {"UI32(4294967295)", "4294967295"},
      {"BOOL(False)", "false"},
      {"BOOL(True)", "true"},
      {"STRING(say \"hi\"\\ now)", "\"say \\\"hi\\\"\\\\ now\""},
      {"STRING()", "\"\""},
      {"IP(192.168.1.2)", "\"192.168.1.2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ComValue v;
    ASSERT_GT(ComValue_Parse(c.value, &v), 0);
    JSONText body(WebHook_BuildBody(&v, "n", "°C"));
    ASSERT_NE(body.text, nullptr);
    EXPECT_EQ(std::string(body.text), "{\"value\":" + c.json + ",\"name\":\"n\",\"unit\":\"°C\"}");
  }
  ComValue v;
  ComValue_Parse("I8(1)", &v);
  // The byte E9 is no valid UTF-8 here. It is read as Latin-1 and comes out as "é", so such a name
  // costs neither the body nor the call.
  JSONText latin(WebHook_BuildBody(&v, "caf\xe9", ""));  // not UTF-8
  EXPECT_STREQ(latin.text, "{\"value\":1,\"name\":\"café\",\"unit\":\"\"}");
}

TEST(WebHookURL, ParametersAreEncodedAndTheLengthIsBounded) {
  // Larger than the limit under test, so the refusal at 1024 characters comes from the function's
  // own bound and not from the end of this buffer.
  char out[1100];
  // An empty url means that only the length is checked. The base has 9 characters before the
  // filler and the bare parameters add 19: 9 + 995 + 19 = 1023 fits, and 996 is one too many. A
  // "%" is sent as "%25" and takes 3, so there the last filler that fits is 992.
  struct Case {
    std::string base, value, name, unit;
    int rc;
    std::string url;
  } cases[] = {
      {"http://h/p", "STRING(a b&c)", "n", "", 0, "http://h/p?value=STRING%28a%20b%26c%29&name=n&unit="},
      {"http://h/p?k=v", "I8(1)", "x/y", "°C", 0, "http://h/p?k=v&value=I8%281%29&name=x%2Fy&unit=%C2%B0C"},
      {"http://h/p", "A-Z_a.z~0", "", "", 0, "http://h/p?value=A-Z_a.z~0&name=&unit="},
      {"http://h/hook/frag#sec", "I8(1)", "n", "", 0, "http://h/hook/frag?value=I8%281%29&name=n&unit="},
      {"http://h/p?k=v#top?x=1", "I8(1)", "n", "", 0, "http://h/p?k=v&value=I8%281%29&name=n&unit="},
      // 1023 characters fit exactly; one more is not cut but refused.
      {"http://h/" + std::string(995, 'p'), "", "", "", 0, ""},
      {"http://h/" + std::string(996, 'p'), "", "", "", -1, ""},
      {"http://h/" + std::string(992, 'p'), "%", "", "", 0, ""},
      {"http://h/" + std::string(993, 'p'), "%", "", "", -1, ""},
  };
  for (const Case& c : cases) {
    int rc = WebHook_BuildURL(c.base.c_str(), c.value.c_str(), c.name.c_str(), c.unit.c_str(), out, sizeof(out));
    EXPECT_EQ(rc, c.rc) << c.base.substr(0, 40);
    if (!c.url.empty()) {
      EXPECT_EQ(out, c.url);
    } else {
      // 19 is the length of "?value=&name=&unit=", and an encoded "%" adds 3. After a refusal the
      // buffer holds an empty string, never a URL cut short.
      EXPECT_EQ(strlen(out), rc == 0 ? c.base.size() + 19 + 3 * (c.value == "%") : 0u) << c.base.substr(0, 40);
    }
  }
  // The names match exactly, including their case: "poll" is 1 and "both" is 2, while anything
  // else, such as "Poll" or no trigger at all, is 0.
  EXPECT_EQ(WebHook_ParseTrigger("poll"), 1);
  EXPECT_EQ(WebHook_ParseTrigger("both"), 2);
  EXPECT_EQ(WebHook_ParseTrigger("Poll"), 0);
  EXPECT_EQ(WebHook_ParseTrigger(nullptr), 0);
}

// ---- lifecycle, TLS and settings ------------------------------------------------------------------

int WebHookModels() {
  // Counts the models under the webhook key. A stop has to bring it to 0 and a start to 1; a start
  // that registered again without the removal would show up as 2.
  int n = 0;
  for (LinkedListNode* m = g_VirtualManager->models.first; m; m = m->next)
    if (strcmp(((VirtualModel*)m->item)->key, WEBHOOK_MODEL_KEY) == 0) n++;
  return n;
}

TEST_F(WebHookTest, StopAndStartKeepOneModelAndBringTheDevicesBackFromTheirFiles) {
  App* app = StartApp();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->started);
  ASSERT_NE(CreateWebHook(kRoom), nullptr);
  // Inputs and outputs alike: nothing but its writers sets a webhook point's value.
  struct Kept {
    const char* point;
    const char* value;
    const char* object;
  } kept[] = {
      {"INT/RTC", "I32(42)", "{\"name\":\"INT/RTC\",\"direction\":0,\"type\":7,\"value\":\"I32(42)\",\"unit\":\"\"}"},
      {"temp", "FLOAT(42.5)", "{\"name\":\"temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(42.50)\",\"unit\":\"C\"}"},
      {"label", "STRING(attic)",
       "{\"name\":\"label\",\"direction\":1,\"type\":12,\"value\":\"STRING(attic)\",\"unit\":\"\"}"},
  };
  for (const Kept& k : kept)
    ASSERT_EQ(Curl("PUT", std::string("/api/webhook/Room/") + k.point, ("{\"value\":\"" + std::string(k.value) + "\"}").c_str()).status, 200);
  // The second pass repeats the stop and start on an app that has already been through them once,
  // and the values have to survive that as well.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(App_Stop(app), 0);
    EXPECT_EQ(WebHookModels(), 0) << round;
    EXPECT_EQ(WebHook_FindDeviceByName("Room"), nullptr) << round;
    EXPECT_EQ(g_WebHookVAPP->server, nullptr);
    ASSERT_EQ(App_Start(app), 0);
    EXPECT_EQ(WebHookModels(), 1) << round;
    // The devices are not back when App_Start() returns. They are loaded after this delay, so the
    // clock has to move before they can be found.
    Round(VIRTUALMANAGER_LOAD_DELAY_MS);
    Rounds(2);
    ASSERT_NE(WebHook_FindDeviceByName("Room"), nullptr) << round;
    for (const Kept& k : kept)
      EXPECT_EQ(Curl("GET", std::string("/api/webhook/Room/") + k.point).body, k.object) << "the stored value came back";
  }
  // The model's get function returns a new object, which JSONRef releases. The compact form has no
  // blanks, so it can be compared as one literal.
  JSONRef info(g_WebHookVAPP->model->get(g_WebHookVAPP->model->context));
  JSONText text(info.get(), JSON_COMPACT);
  EXPECT_STREQ(text.get(), ("{\"description\":\"WebHook integration (server and client modes)\",\"port\":" +
                            std::to_string(port_) + "}")
                               .c_str());
}

TEST_F(WebHookTest, HttpsWithTheTestCertificate) {
  // The files have to exist before the app starts, since the stored settings name their paths.
  ASSERT_TRUE(TestCA::Make());
  ASSERT_NE(StartApp("{\"port\": " + std::to_string(port_) + ", \"tls\": true, \"cert_path\": \"" +
                     TestCA::Path("localhost.pem") + "\", \"key_path\": \"" + TestCA::Path("localhost.key") + "\"}"),
            nullptr);
  ASSERT_TRUE(g_WebHookVAPP->app->started);
  ASSERT_NE(CreateWebHook(kRoom), nullptr);
  Reply r = Curl("GET", "/api/webhook/Room/INT/RTC", nullptr, "https://localhost:" + std::to_string(port_),
                 "--cacert '" + TestCA::Path("ca.pem") + "'");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"name\":\"INT/RTC\",\"direction\":0,\"type\":7,\"value\":\"I32(3)\",\"unit\":\"\"}");
}

TEST_F(WebHookTest, AServerThatCannotStartKeepsTheDevicesLogsOnceAndListensWhenItCan) {
  ASSERT_TRUE(TestCA::Make());
  // Another program holds the port on every interface.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The address stays zero, which is every interface, so it collides with the app's default bind
  // address. This has to happen before StartApp(), or the app would get the port first.
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  ASSERT_EQ(bind(holder, (sockaddr*)&a, sizeof(a)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  StartReceiver();
  CaptureStdout();
  App* app = StartApp();
  ASSERT_NE(app, nullptr);
  // The app counts as started without its server: the model is registered and client-mode devices
  // work, while the server is tried again later.
  EXPECT_TRUE(app->started);
  EXPECT_EQ(g_WebHookVAPP->server, nullptr);
  EXPECT_EQ(WebHookModels(), 1);
  uint64_t retry = g_WebHookVAPP->nextListenAt;
  EXPECT_EQ(retry, FakeClock::Monotonic() + WEBHOOKVAPP_LISTEN_RETRY_MS);
  // A client-mode device needs no server: it is created and calls out.
  ASSERT_NE(CreateWebHook(ClientDevice("Hall", "{\"name\": \"t\"}", "{\"url\": \"" + ReceiverUrl() + "\", \"method\": \"GET\"}")),
            nullptr);
  ASSERT_TRUE(RunUntil([&] { return receiver_->Requests().size() == 1; }));
  // RunUntil() has not moved the clock, so the time of the next try is still the one noted above.
  EXPECT_EQ(DeclaredByTheApp(), retry) << "the next try is declared, not polled for";
  // Three more tries fail while the port is held. With the one at the start they are the four that
  // may leave a single line in the log.
  for (int i = 0; i < 3; ++i) Round(WEBHOOKVAPP_LISTEN_RETRY_MS);
  EXPECT_EQ(g_WebHookVAPP->server, nullptr);
  // Frees the port; the server comes up at the next try, one retry interval later.
  close(holder);
  Round(WEBHOOKVAPP_LISTEN_RETRY_MS);
  ASSERT_NE(g_WebHookVAPP->server, nullptr);
  std::string log = CapturedStdout();
  const std::string down = "WebHookVAPP: REST server down on 0.0.0.0 port " + std::to_string(port_) +
                           ": cannot listen (the port is taken, or the address is not this machine's)";
  EXPECT_NE(log.find(down), std::string::npos) << log;
  // The first and the last place found are the same, so the text occurs once. Both would also be
  // npos with no match, which the check before this one rules out.
  EXPECT_EQ(log.find(down), log.rfind(down)) << "logged once over four tries";
  EXPECT_NE(log.find("WebHookVAPP: Started on port " + std::to_string(port_)), std::string::npos);
  EXPECT_EQ(Curl("GET", "/api/webhook/Hall/t").status, 200);
  EXPECT_EQ(DeclaredByTheApp(), STATEMACHINE_RUN_NEVER) << "no retry once it listens";

  // TLS without both files, then with a certificate that does not load: each reason once.
  struct {
    std::string settings, reason;
  } cases[] = {
      {"\"cert_path\": \"" + TestCA::Path("localhost.pem") + "\"", "TLS needs both cert_path and key_path"},
      {"\"cert_path\": \"missing.pem\", \"key_path\": \"missing.key\"", "the certificate or its key does not load"},
  };
  // Each case stops the app, stores the changed settings and starts it again. The start reports
  // success, and the reason is logged once although three more tries follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_EQ(App_Stop(app), 0);
    JSONRef settings(json_loads(("{\"port\": " + std::to_string(port_) + ", \"tls\": true, " + c.settings + "}").c_str(), 0,
                                nullptr));
    ASSERT_EQ(App_UpdateConfig(app, settings.get()), 0);
    CaptureStdout();
    ASSERT_EQ(App_Start(app), 0);
    for (int i = 0; i < 3; ++i) Round(WEBHOOKVAPP_LISTEN_RETRY_MS);
    std::string out = CapturedStdout();
    EXPECT_EQ(g_WebHookVAPP->server, nullptr);
    EXPECT_EQ(WebHookModels(), 1);
    // The devices are loaded from their files after the delay, whether or not the server is up.
    Round(VIRTUALMANAGER_LOAD_DELAY_MS);
    EXPECT_NE(WebHook_FindDeviceByName("Hall"), nullptr) << "the devices came back without the server";
    size_t at = out.find(c.reason);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(at, out.rfind(c.reason)) << out;
    EXPECT_EQ(out.find("SimpleHTTPServer: "), std::string::npos) << "the layers below stay quiet: " << out;
  }
}

// A stored port outside 1-65535 keeps the server down, logged with the port as stored, rather
// than opening it on the port its low 16 bits name; 0 is the free port that tests ask for.
TEST_F(WebHookTest, AStoredPortOutsideTheRangeKeepsTheServerDownAndZeroTakesAFreePort) {
  // The port is pasted into the JSON as text, so the last case is a string and not a number. Cut
  // to 16 bits, 70000 would be 4464, -1 would be 65535, and 65536 would be 0, the value that asks
  // for a free port.
  struct {
    const char* port;
    const char* logged;
  } refused[] = {{"70000", "70000"}, {"-1", "-1"}, {"65536", "65536"}, {"\"8081\"", "(not a number)"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.port);
    CaptureStdout();
    App* app = StartApp(std::string("{\"port\": ") + c.port + "}");
    ASSERT_NE(app, nullptr);
    // One retry interval, so that "logged once" covers a second try and not just the first.
    Round(WEBHOOKVAPP_LISTEN_RETRY_MS);
    std::string log = CapturedStdout();
    EXPECT_EQ(g_WebHookVAPP->server, nullptr);
    const std::string down = std::string("WebHookVAPP: REST server down on 0.0.0.0 port ") + c.logged +
                             ": port is not a number from 1 to 65535";
    EXPECT_NE(log.find(down), std::string::npos) << log;
    EXPECT_EQ(log.find(down), log.rfind(down)) << log;
    EXPECT_EQ(log.find("Started on port"), std::string::npos) << log;
    // The app and the registry are taken down and the registry is made anew, so the next
    // StartApp() reads its own document. The loop leaves a fresh registry behind for the start
    // with port 0 and for TearDown().
    Apps_DisposeGlobal();
    WebHookVAPP_Dispose();
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
  }
  CaptureStdout();
  ASSERT_NE(StartApp("{\"port\": 0}"), nullptr);
  std::string log = CapturedStdout();
  ASSERT_NE(g_WebHookVAPP->server, nullptr);
  // The port comes from the server, since the stored 0 does not tell it; port_ and Curl() play no
  // part in this case.
  EXPECT_NE(SimpleHTTPServer_Port(g_WebHookVAPP->server), 0);
  EXPECT_NE(log.find("WebHookVAPP: port 0 is stored: listening on a free port the system chose"), std::string::npos)
      << log;
}

// A stored token that does not fit is refused and kept as written, never replaced by a new one
// that the clients holding the old one would not know.
TEST_F(WebHookTest, AStoredTokenThatDoesNotFitIsRefusedNotReplaced) {
  CaptureStdout();
  ASSERT_NE(StartApp("{\"port\": " + std::to_string(port_) + ", \"token\": \"short\"}"), nullptr);
  std::string log = CapturedStdout();
  EXPECT_NE(log.find("WebHookVAPP: setting \"token\" in apps/" WEBHOOKVAPP_UUID "/config.json refused"),
            std::string::npos)
      << log;
  EXPECT_EQ(StoredToken(), "short");
  // Curl() sends the stored "short" as its token and is still turned away: a refused token opens
  // nothing, even to a caller who presents exactly what the file holds.
  EXPECT_EQ(Curl("GET", "/api/webhook/list").status, 401);
}

TEST_F(WebHookTest, WriteConfigFromTheTrustedSessionMovesThePort) {
  App* app = StartApp();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->started);
  std::string answer;  // the error of the last refused write
  // Sends one write_config message and returns its result. The sender decides the two flags:
  // Trusted sets both, Plain sets neither. An error text, if there is one, is left in answer.
  auto write = [&](const std::string& body, Sender sender = Sender::Trusted) {
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = ComMessage_Type_Request;
    ComMessage_SetMethodString(&m, "write_config");
    m.cryptography.AES_Decrypted = sender != Sender::Plain;
    m.cryptography.RSA_Decrypted = sender == Sender::Trusted;
    JSONRef request(json_loads(body.c_str(), 0, nullptr));
    json_t* reply = nullptr;
    int rc = App_MessageReceived(app, &m, request.get(), &reply, FakeClock::Monotonic());
    json_t* error = json_object_get(reply, "error");
    // The error text belongs to the reply, so it is copied before the reply is released. A reply
    // without an error, or no reply at all, leaves answer empty.
    answer = json_is_string(error) ? json_string_value(error) : "";
    json_decref(reply);
    return rc;
  };
  // The document as it stands after the start, token included. A refused write has to leave the
  // file the same to the last byte.
  const std::string stored = ReadTestFile(std::string("apps/") + WEBHOOKVAPP_UUID + "/config.json");
  // The refusal names the member and why.
  struct {
    const char* body;
    const char* error;
  } named[] = {
      {"{\"port\": 70000}", "setting \"port\" refused: not an integer from 1 to 65535"},
      {"{\"bind\": \"localhost\"}", "setting \"bind\" refused: not an IPv4 address"},
      {"{\"colour\": \"red\"}", "setting \"colour\" refused: not a setting of this app"},
      {"[1]", "the settings are not a JSON object"},
  };
  for (const auto& c : named) {
    EXPECT_EQ(write(c.body), -1) << c.body;
    EXPECT_EQ(answer, c.error) << c.body;
  }
  // Besides the range of the port, this covers the types: a port in quotes, a number for tls, a
  // path or a token. The settings are not converted but refused.
  for (const char* refused : {"{\"port\": 0}", "{\"port\": 65536}", "{\"port\": \"8081\"}", "{\"tls\": 1}",
                              "{\"cert_path\": 5}", "{\"colour\": \"red\"}", "{\"bind\": \"::1\"}",
                              "{\"bind\": \"localhost\"}", "{\"bind\": \"127.0.0.256\"}", "{\"token\": \"short\"}",
                              "{\"token\": \"with a blank 0123456789\"}", "{\"token\": 1234567890123456789}"}) {
    EXPECT_EQ(write(refused), -1) << refused;
    EXPECT_EQ(ReadTestFile(std::string("apps/") + WEBHOOKVAPP_UUID + "/config.json"), stored) << refused;
  }
  // The running server still holds port_, so the system has to choose a different one.
  uint16_t next = FreePort();
  // The same body is sent twice, first from a plain sender and then from the trusted one, so the
  // sender alone makes the difference between -1 and 0.
  EXPECT_EQ(write("{\"port\": " + std::to_string(next) + "}", Sender::Plain), -1);
  ASSERT_EQ(write("{\"port\": " + std::to_string(next) + "}"), 0);
  JSONRef settings(App_GetConfig(app));
  // The keys are sorted, so the comparison does not depend on the order in which the app stored
  // its settings.
  JSONText text(settings.get(), JSON_COMPACT | JSON_SORT_KEYS);
  const std::string token = StoredToken();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_STREQ(text.get(),
               ("{\"bind\":\"0.0.0.0\",\"port\":" + std::to_string(next) + ",\"tls\":false,\"token\":\"" + token + "\"}")
                   .c_str())
      << "a change keeps the token";
  // The write has changed the settings and not the listener: Curl() still asks on port_ and gets
  // its answer. The stop and start that follow bring the new port into use.
  EXPECT_EQ(Curl("GET", "/api/webhook/list").body, "[]") << "the old port serves until the next start";
  ASSERT_EQ(App_Stop(app), 0);
  ASSERT_EQ(App_Start(app), 0);
  EXPECT_EQ(SimpleHTTPServer_Port(g_WebHookVAPP->server), next);
  EXPECT_EQ(Curl("GET", "/api/webhook/list", nullptr, "http://127.0.0.1:" + std::to_string(next)).body, "[]");
}

}  // namespace
