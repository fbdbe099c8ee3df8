// The controller as a process: console keys on a pty, the start-up files, re-execution with
// the same arguments and the exit status without an identity.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "controller/Console.h"
#include "tests/support/ControllerProcess.h"
#include "tests/support/Pty.h"
#include "tests/support/TestFiles.h"

namespace {

bool IsDir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}


TEST(MainTest, FirstStartCreatesItsFilesCountsDownAndQuitsOnQ) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  LocalPeers peers;
  ASSERT_TRUE(peers.Start());
  PtyProcess p;
  ASSERT_TRUE(p.Start(VEXA_CONTROLLER_BINARY, peers.Args()));
  ASSERT_TRUE(p.WaitFor("Initializing VexaCore v2.4.203 (132299)", 10000)) << p.Output();
  // The first countdown line comes from the first round, a few milliseconds after start-up.
  ASSERT_TRUE(p.WaitFor(" ms (reason: 2, the first start: certs/ did not exist, the keys are new)...", 10000))
      << p.Output();
  EXPECT_TRUE(p.Output().find("Rebooting in 30000 ms") != std::string::npos ||
              p.Output().find("Rebooting in 29") != std::string::npos)
      << p.Output();
  ASSERT_TRUE(p.WaitFor("Setting timezone to CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 10000));
  p.Send("q");
  EXPECT_EQ(p.Wait(10000), 0) << p.Output();
  EXPECT_TRUE(IsDir("tmp"));
  EXPECT_TRUE(IsDir("certs"));
  struct stat st;
  ASSERT_EQ(stat("certs", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string log = ReadTestFile("vexa.log");
  EXPECT_NE(log.find(" - Initializing VexaCore v2.4.203 (132299)\r\n"), std::string::npos) << log;
}

// The first start generates the device's key pair before it arms the first-boot reboot; the
// controller started again in the same folder loads the pair and generates nothing.
TEST(MainTest, FirstStartGeneratesTheKeysAndTheNextStartLoadsThem) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  LocalPeers peers;
  ASSERT_TRUE(peers.Start());
  std::string id;
  {
    PtyProcess p;
    ASSERT_TRUE(p.Start(VEXA_CONTROLLER_BINARY, peers.Args()));
    ASSERT_TRUE(p.WaitFor(" ms (reason: 2, the first start", 20000)) << p.Output();
    p.Send("q");
    EXPECT_EQ(p.Wait(10000), 0) << p.Output();
    std::string out = p.Output();
    size_t at = out.find("ComPrivateKey_InitializePtr(");
    ASSERT_NE(at, std::string::npos) << out;
    id = out.substr(at + strlen("ComPrivateKey_InitializePtr("), 36);
    EXPECT_NE(out.find("ComPrivateKey_InitializePtr(" + id + "): 0"), std::string::npos) << out;
    size_t wrote = out.find("Writing public key to: \"certs/" + id + ".public\"");
    ASSERT_NE(wrote, std::string::npos) << out;
    EXPECT_LT(wrote, out.find("Rebooting in")) << out;
  }
  struct stat st;
  for (const std::string& f : {"certs/" + id + ".private", "certs/" + id + ".public", id + ".pwd"}) {
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  std::string keys = ReadTestFile("certs/" + id + ".private") + ReadTestFile(id + ".pwd");

  PtyProcess again;
  ASSERT_TRUE(again.Start(VEXA_CONTROLLER_BINARY, peers.Args()));
  ASSERT_TRUE(again.WaitFor("Setting timezone to", 20000)) << again.Output();
  again.Send("q");
  EXPECT_EQ(again.Wait(10000), 0);
  EXPECT_NE(again.Output().find("ComPrivateKey_InitializePtr(" + id + "): 1"), std::string::npos) << again.Output();
  EXPECT_EQ(again.Output().find("Writing private key"), std::string::npos) << again.Output();
  EXPECT_EQ(again.Output().find("Rebooting in"), std::string::npos);
  EXPECT_EQ(ReadTestFile("certs/" + id + ".private") + ReadTestFile(id + ".pwd"), keys);
}

TEST(MainTest, LaterStartsArmNoReboot) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  ASSERT_EQ(mkdir("certs", 0700), 0);
  LocalPeers peers;
  ASSERT_TRUE(peers.Start());
  PtyProcess p;
  ASSERT_TRUE(p.Start(VEXA_CONTROLLER_BINARY, peers.Args()));
  ASSERT_TRUE(p.WaitFor("Setting timezone to", 10000)) << p.Output();
  p.Send("q");
  EXPECT_EQ(p.Wait(10000), 0);
  EXPECT_EQ(p.Output().find("Rebooting in"), std::string::npos);
}

TEST(MainTest, KeySTogglesTheStatisticsAndOtherKeysDoNothing) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  ASSERT_EQ(mkdir("certs", 0700), 0);
  LocalPeers peers;
  ASSERT_TRUE(peers.Start());
  PtyProcess p;
  ASSERT_TRUE(p.Start(VEXA_CONTROLLER_BINARY, peers.Args()));
  ASSERT_TRUE(p.WaitFor("Setting timezone to", 10000));
  p.Send("x");
  p.Send("s");
  ASSERT_TRUE(p.WaitFor("StateMachineWorker stats enabled!", 10000)) << p.Output();
  ASSERT_TRUE(p.WaitFor("Main: ", 10000)) << p.Output();
  p.Send("s");
  ASSERT_TRUE(p.WaitFor("StateMachineWorker stats disabled!", 10000)) << p.Output();
  p.Send("c");
  p.Send("q");
  EXPECT_EQ(p.Wait(10000), 0);
  EXPECT_NE(p.Output().find("\x1b[2J"), std::string::npos);  // c clears through the terminal
}

TEST(ConsoleTest, KbhitLeavesANonTerminalStandardInputAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "q", 1), 1);
  int saved = dup(STDIN_FILENO);
  ASSERT_GE(dup2(fds[0], STDIN_FILENO), 0);
  EXPECT_EQ(kbhit(), 0);
  char c = 0;
  EXPECT_EQ(read(STDIN_FILENO, &c, 1), 1);  // the byte was not consumed
  EXPECT_EQ(c, 'q');
  Console_Close();
  dup2(saved, STDIN_FILENO);
  close(saved);
  close(fds[0]);
  close(fds[1]);
}

TEST(ConsoleTest, ATerminalIsSwitchedToRawModeOnceAndRestoredOnClose) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int saved = dup(STDIN_FILENO);
  ASSERT_GE(dup2(slave, STDIN_FILENO), 0);
  struct termios before {};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);

  Console_Open();
  struct termios raw {};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO));
  EXPECT_TRUE(fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(kbhit(), 0);
  ASSERT_EQ(write(master, "k", 1), 1);
  // The key arrives without a line end, since the mode stays raw between calls.
  int seen = 0;
  for (int i = 0; i < 1000 && !seen; i++) seen = kbhit();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(getchar(), 'k');

  Console_Close();
  struct termios after {};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
  EXPECT_FALSE(fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK);
  struct sigaction action {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_DFL);

  clearerr(stdin);
  dup2(saved, STDIN_FILENO);
  close(saved);
  close(slave);
  close(master);
}

TEST(ConsoleTest, OnlyQEndsTheLoop) {
  EXPECT_EQ(Console_HandleKey('q'), 1);
  for (int key : {(int)'x', (int)'Q', EOF, 0}) EXPECT_EQ(Console_HandleKey(key), 0) << key;
}

// What the command line asks for is answered before anything is made: the help and the version
// end with 0, an option the controller does not know or a value that does not parse with 2 and a
// line naming it. Nothing is created in the working directory and nothing listens.
TEST(MainTest, HelpVersionUnknownOptionsAndRefusedValuesEndBeforeAnythingIsCreated) {
  struct {
    const char* args;
    int status;
    const char* out;  // on standard output
    const char* err;  // on standard error
  } cases[] = {
      {"--help", 0, "\n  update_trial_ms=ms ", ""},
      {"--version", 0, "VexaController 2.4.203 (build 132299)\n", ""},
      {"cloud=127.0.0.1:9 --help", 0, "\n  daemon_timeout_ms=ms ", ""},
      {"--hlep", 2, "", "VexaController: unknown option \"--hlep\" (--help lists the options)\n"},
      {"cloud=127.0.0.1:9 clod=x", 2, "", "unknown option \"clod\""},
      {"update_trial_ms=2h", 2, "", "option update_trial_ms=\"2h\" refused: not a whole number of milliseconds"},
      {"update_trial_ms=0", 2, "", "option update_trial_ms=\"0\" refused"},
      {"update_trial_ms=", 2, "", "option update_trial_ms=\"\" refused"},
      {"daemon_timeout_ms=-5", 2, "", "option daemon_timeout_ms=\"-5\" refused"},
      {"cloud=127.0.0.1:70000", 2, "", "option cloud=\"127.0.0.1:70000\" refused: the port is not a number"},
      {"cloud=bad_host", 2, "", "option cloud=\"bad_host\" refused: the host"},
      {"dns=10.0.0", 2, "", "option dns=\"10.0.0\" refused: not a dotted IPv4 address"},
      {"dns=127.0.0.1:0", 2, "", "option dns=\"127.0.0.1:0\" refused: the port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_EQ(system("rm -rf run && mkdir run"), 0);
    std::string cmd = std::string("cd run && ") + VEXA_CONTROLLER_BINARY + " " + c.args +
                      " > ../out.txt 2> ../err.txt < /dev/null";
    int status = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    std::string out = ReadTestFile("out.txt"), err = ReadTestFile("err.txt");
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    EXPECT_EQ(err.find("VexaController:") == std::string::npos, c.status == 0) << err;
    EXPECT_EQ(out.find("Initializing VexaCore"), std::string::npos) << out;
    EXPECT_EQ(system("test -z \"$(ls -A run)\""), 0) << "nothing created";
  }
}

TEST(MainTest, ReexecutionKeepsTheArgumentsExactly) {
  FILE* out = popen(VEXA_REEXEC_PROBE " 'port=/dev/tty S1' 'a:b=c' '' daemon 2>&1", "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof(buf), out)) text += buf;
  int status = pclose(out);
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_EQ(text, "[port=/dev/tty S1]\n[a:b=c]\n[]\n[daemon]\n");
}

// The lines in a trace of the calls that can reach another host (connect, sendto, sendmsg,
// sendmmsg) that name an IPv4 or IPv6 address; local sockets and netlink do not count.
std::vector<std::string> InternetCalls(const std::string& trace) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < trace.size()) {
    size_t end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(at, end - at);
    if (line.find("sa_family=AF_INET") != std::string::npos) found.push_back(line);
    at = end + 1;
  }
  return found;
}

// Started without any option the controller has no host to talk to: every endpoint it could use
// is a setting. It resolves no name, connects nowhere and sends no datagram, says what it lacks,
// and still runs and serves its console. strace records every call that could reach a host.
TEST(MainTest, WithoutOptionsTheControllerContactsNoHostSaysWhatItLacksAndServesTheConsole) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  if (system("strace -f -qq -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace and ptrace";
  ASSERT_EQ(mkdir("certs", 0700), 0);  // not a first boot
  PtyProcess p;
  // LeakSanitizer cannot run under ptrace; the controller's leaks are checked where it runs untraced.
  const char* asan = getenv("ASAN_OPTIONS");
  std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
  ASSERT_TRUE(p.Start("/usr/bin/env", {"env", asanOptions, "strace", "-f", "-q", "-o", "trace.txt", "-e",
                                       "trace=connect,sendto,sendmsg,sendmmsg", VEXA_CONTROLLER_BINARY}));
  for (const char* line : {"Cloud: not configured (option cloud=host[:port]), running offline",
                           "OTA: not configured (option ota_endpoint), no updates are checked",
                           "Auth_Client: not configured (option key_endpoint), the auth server's key is not downloaded",
                           "Hardware: not configured (option firmware_endpoint), no board firmware updates",
                           "Setting timezone to"})
    ASSERT_TRUE(p.WaitFor(line, 20000)) << line << "\n" << p.Output();
  // The statistics cover at least one second of rounds, so every periodic task has had its turn.
  p.Send("s");
  ASSERT_TRUE(p.WaitFor("StateMachineWorker stats enabled!", 20000)) << p.Output();
  ASSERT_TRUE(p.WaitFor("Main: ", 20000)) << p.Output();
  p.Send("q");
  EXPECT_EQ(p.Wait(20000), 0) << p.Output();
  std::string trace = ReadTestFile("trace.txt");
  ASSERT_NE(trace.find("+++ exited with 0 +++"), std::string::npos) << trace;
  for (const std::string& call : InternetCalls(trace)) ADD_FAILURE() << call;
  for (const char* lacking : {"Cloud: not configured", "OTA: not configured", "Auth_Client: not configured"}) {
    const std::string& out = p.Output();
    size_t first = out.find(lacking);
    EXPECT_EQ(out.find(lacking, first + 1), std::string::npos) << "said once: " << lacking;
  }
  EXPECT_EQ(p.Output().find("Cloud endpoint:"), std::string::npos) << p.Output();
}

TEST(MainTest, WithoutADefaultRouteTheProcessExitsWithOne) {
  if (geteuid() != 0 || system("unshare --net true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root and network namespaces";
  }
  std::string cmd = std::string("unshare --net ") + VEXA_CONTROLLER_BINARY + " > out.txt 2>&1 < /dev/null";
  int status = system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(ReadTestFile("out.txt").find("Failed to get MAC from default route interface."), std::string::npos);
  EXPECT_FALSE(IsDir("certs"));  // nothing else has been started
}

}  // namespace
