#pragma once
// Runs the real lexgraph binary for the C++ end-to-end tests (service.py and service.sh beside
// this file are the Python and shell launchers). LEXGRAPH_BIN, a compile definition, names the binary.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"

namespace lexgraph::testing {

// One run of the binary, with its stdout and stderr drained as they come so it never
// blocks on a full pipe. The child is killed when this goes out of scope.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> env) {
    dir_ = std::filesystem::temp_directory_path() /
           ("lexgraph-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);  // empty: no .env to pick up
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = LEXGRAPH_BIN;
    char* argv[] = {bin.data(), nullptr};
    std::string dir = dir_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid_ < 0) throw std::runtime_error("fork");
    reader_ = std::thread([this, o = out[0], e = err[0]] { drain(o, e); });
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  ~ServiceProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    reader_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or 128 + the signal that ended it; nullopt while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  // Waits until the captured output satisfies pred.
  bool WaitOutput(const std::function<bool(const std::string& out, const std::string& err)>& pred,
                  std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(out_, err_); });
  }

  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void drain(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[4096];
        ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) {
          std::lock_guard lock(mu_);
          (i == 0 ? out_ : err_).append(chunk, static_cast<std::size_t>(n));
          cv_.notify_all();
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
};

// Waits for the listening line and for the port to take connections. Connecting sends no
// request, so no request identifier is used up.
inline void AwaitReady(ServiceProcess& p, unsigned short port) {
  using namespace std::chrono_literals;
  std::string line = "HTTP listening on :" + std::to_string(port) + "\n";
  auto listening = [&](const std::string&, const std::string& err) { return err.find(line) != std::string::npos; };
  ASSERT_TRUE(p.WaitOutput(listening, 10s)) << "no listening line; stderr: " << p.Err();
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!client::Conn::Dial(port)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "port " << port << " never took connections";
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace lexgraph::testing
