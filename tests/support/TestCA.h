// A throw-away certificate authority for TLS tests, made with the openssl command: a CA, a
// server certificate for "localhost" signed by it, one for another host name, one for the
// address 127.0.0.1 (an IP entry only, "ip"), one for another address ("ipother"), and a second
// CA that nothing trusts with its own "localhost" certificate. The files live in a folder of their
// own (absolute paths), so every test of a suite can use them whatever its working directory.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Pty.h"

class TestCA {
 public:
  // Creates the files once per process; false when openssl failed.
  static bool Make() {
    static int made = 0;
    if (made) return made > 0;
    char tmpl[] = "/tmp/vexa-ca-XXXXXX";
    if (!mkdtemp(tmpl)) return (made = -1) > 0;
    Dir() = tmpl;
    std::string d = Dir();
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string script =
        "set -e; cd '" + d + "'\n"
        "openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=VexaTestCA;"
        "openssl req -x509" + ec + " -keyout rogue.key -out rogue.pem -days 2 -subj /CN=RogueCA;"
        "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > localhost.ext;"
        "printf 'subjectAltName=DNS:other.test\\nbasicConstraints=CA:FALSE\\n' > other.ext;"
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ip.ext;"
        "printf 'subjectAltName=IP:127.0.0.2\\nbasicConstraints=CA:FALSE\\n' > ipother.ext;"
        "for n in localhost other ip ipother; do openssl req" + ec + " -keyout $n.key -out $n.csr -subj /CN=$n;"
        " openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $n.ext -out $n.pem; done;"
        "openssl req" + ec + " -keyout rogue-localhost.key -out rogue-localhost.csr -subj /CN=localhost;"
        "openssl x509 -req -in rogue-localhost.csr -CA rogue.pem -CAkey rogue.key -CAcreateserial -days 2"
        " -extfile localhost.ext -out rogue-localhost.pem";
    {
      std::ofstream file(d + "/make.sh");
      file << script << "\n";
    }
    std::string command = "sh '" + d + "/make.sh' >/dev/null 2>&1";
    made = system(command.c_str()) == 0 ? 1 : -1;
    atexit([] {
      std::error_code ec2;
      std::filesystem::remove_all(Dir(), ec2);
    });
    return made > 0;
  }
  static std::string Path(const std::string& name) { return Dir() + "/" + name; }

 private:
  static std::string& Dir() {
    static std::string dir;
    return dir;
  }
};

// openssl s_server -www on 127.0.0.1:port with the test CA's certificate `name` (name.pem,
// name.key) and further options; true once it accepts connections.
inline bool StartOpensslServer(PtyProcess& server, uint16_t port, const std::string& name,
                               const std::vector<std::string>& options = {}) {
  std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                   TestCA::Path(name + ".pem"), "-key", TestCA::Path(name + ".key"), "-www"};
  args.insert(args.end(), options.begin(), options.end());
  return server.Start("/usr/bin/openssl", args) && server.WaitFor("ACCEPT", 5000);
}
