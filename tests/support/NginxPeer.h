// A real HTTP server for interoperability tests: nginx (Debian's nginx-light, with its echo
// module, installed by script/bootstrap --test) in the foreground, one process without workers, with a
// configuration of the test's own in a folder of its own. The test gives the server blocks; the
// placeholders @PORT@ and @TLSPORT@ become two free loopback ports and @DIR@ the folder. Files
// to serve go below @DIR@/www. The process is killed by its id when the peer goes.
#pragma once
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/Loopback.h"

class NginxPeer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";
  static constexpr const char* kEchoModule = "/usr/lib/nginx/modules/ngx_http_echo_module.so";

  static bool Installed() { return access(kBinary, X_OK) == 0 && access(kEchoModule, R_OK) == 0; }

  NginxPeer() {
    char tmpl[] = "/tmp/vexa-nginx-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    std::error_code ec;
    std::filesystem::create_directories(dir_ + "/www", ec);
  }
  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;
  ~NginxPeer() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const std::string& Dir() const { return dir_; }
  uint16_t Port() const { return port_; }
  uint16_t TlsPort() const { return tlsPort_; }

  // Writes a file below the folder (www/... for served files).
  bool WriteFile(const std::string& relative, const std::string& content) {
    std::filesystem::path path = dir_ + "/" + relative;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out << content;
    return (bool)out;
  }

  // Starts nginx with the server blocks; true once it accepts connections on its ports.
  bool Start(const std::string& servers) {
    if (dir_.empty() || !Installed()) return false;
    port_ = loopback::UnusedPort();
    tlsPort_ = loopback::UnusedPort();
    std::string d = dir_;
    // As root nginx hands its temporary folders to its worker user, "nobody" unless told; its one
    // process keeps running as root anyway, and root in a user namespace has no "nobody".
    std::string user = geteuid() == 0 ? "user root root;\n" : "";
    std::string conf = std::string("load_module ") + kEchoModule + ";\n" + user +
                       "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                       "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log info;\n"
                       "events { worker_connections 64; }\n"
                       "http {\n  access_log off;\n  default_type text/plain;\n"
                       "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
                       "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
                       "  scgi_temp_path " + d + "/scgi;\n" + Fill(servers) + "\n}\n";
    if (!WriteFile("nginx.conf", conf)) return false;
    pid_ = fork();
    if (pid_ == 0) {
      // Its output goes to the error log; nothing it writes may block on the test's terminal.
      std::string errors = d + "/stderr.txt";
      if (!freopen("/dev/null", "w", stdout) || !freopen(errors.c_str(), "w", stderr)) _exit(126);
      execl(kBinary, "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), (char*)nullptr);
      _exit(127);
    }
    if (pid_ < 0) return false;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;  // it ended: the configuration or a port was refused
      }
      int fd = loopback::Connect(port_);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      poll(nullptr, 0, 10);
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // What nginx wrote to its error log, for a failure message.
  std::string Log() const {
    std::ifstream in(dir_ + "/error.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream err(dir_ + "/stderr.txt");
    text.append((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    return text;
  }

 private:
  std::string Fill(std::string text) const {
    Replace(text, "@PORT@", std::to_string(port_));
    Replace(text, "@TLSPORT@", std::to_string(tlsPort_));
    Replace(text, "@DIR@", dir_);
    return text;
  }
  static void Replace(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }

  std::string dir_;
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;
  pid_t pid_ = -1;
};
