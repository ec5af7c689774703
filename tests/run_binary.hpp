// Runs a program, or a piece of the test, as a child process and captures what it writes and how
// it ends: the one way the tests run a child.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace run_binary {

// How a child ended: the bytes of its two output streams, and its exit status or the signal
// that killed it.
struct outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when a signal ended the child
  int signal = 0;   // the signal that ended the child, or 0
};

struct options {
  // Resource limits (RLIMIT_FSIZE, RLIMIT_AS, ...) the child starts with, soft and hard alike.
  std::vector<std::pair<int, rlim_t>> limits = {};
  // The child's standard input and output; -1 keeps the input and gives the output to a pipe
  // that the outcome captures.
  int stdin_descriptor = -1;
  int stdout_descriptor = -1;
  // "NAME=value" settings that replace or add to the child's environment.
  std::vector<std::string> environment = {};
  // A shared library the child preloads.
  std::string preload = {};
  // Signals the child starts with ignored; the other termination signals start at their default.
  std::vector<int> ignored_signals = {};
  // Ends the child with SIGALRM after this many seconds, so that a blocked run fails the test
  // instead of hanging it; 0 for no limit.
  unsigned alarm_seconds = 0;
};

[[noreturn]] inline void fail_system(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

class file_descriptor {
 public:
  file_descriptor() = default;
  explicit file_descriptor(int fd) : fd_(fd) {}
  file_descriptor(file_descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  file_descriptor& operator=(file_descriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  ~file_descriptor() { reset(); }

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct pipe_ends {
  file_descriptor read;
  file_descriptor write;
};

// The environment of this process with the settings applied, and what a preload needs.
inline std::vector<std::string> child_environment(const options& settings) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  const auto set = [&entries](const std::string& setting) {
    const std::size_t equals = setting.find('=');
    // Without it, the name would be empty and match every entry.
    if (equals == std::string::npos || equals == 0) {
      throw std::invalid_argument("environment setting without NAME=: " + setting);
    }
    const std::string name = setting.substr(0, equals + 1);
    std::erase_if(entries, [&name](const std::string& entry) { return entry.starts_with(name); });
    entries.push_back(setting);
  };
  for (const std::string& setting : settings.environment) set(setting);
  if (!settings.preload.empty()) {
    set("LD_PRELOAD=" + settings.preload);
    // AddressSanitizer's runtime otherwise insists on coming first among the loaded libraries.
    const char* current = std::getenv("ASAN_OPTIONS");
    set("ASAN_OPTIONS=" + std::string(current != nullptr ? current : "") +
        ":verify_asan_link_order=0");
  }
  return entries;
}

inline pipe_ends make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) fail_system("pipe2");
  return {file_descriptor(ends[0]), file_descriptor(ends[1])};
}

// A running child whose standard output and standard error go to pipes; the destructor kills
// and reaps a child that was never waited for.
class process {
 public:
  // arguments[0] is both the program path and argv[0].
  explicit process(const std::vector<std::string>& arguments, const options& settings = {}) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> environment = child_environment(settings);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pipe_ends out = make_pipe();
    pipe_ends err = make_pipe();
    const int out_end =
        settings.stdout_descriptor >= 0 ? settings.stdout_descriptor : out.write.get();
    pid_ = ::fork();
    if (pid_ < 0) fail_system("fork");
    if (pid_ == 0) exec_child(argv, envp, out_end, err.write.get(), settings);
    if (settings.stdout_descriptor < 0) out_ = std::move(out.read);
    err_ = std::move(err.read);
  }
  process(const process&) = delete;
  process& operator=(const process&) = delete;
  ~process() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int ignored = 0;
    ::waitpid(pid_, &ignored, 0);
  }

  pid_t pid() const { return pid_; }

  // Waits until the child stops (SIGSTOP); false when it ended first. Its output must fit in the
  // pipes meanwhile.
  bool wait_until_stopped() {
    int raw = 0;
    while (::waitpid(pid_, &raw, WUNTRACED) < 0) {
      if (errno != EINTR) fail_system("waitpid");
    }
    if (WIFSTOPPED(raw)) return true;
    ended_ = raw;
    return false;
  }

  // Reads both streams to their end, then reaps the child.
  outcome wait() {
    outcome result;
    drain(result);
    int raw = ended_.value_or(0);
    while (!ended_ && ::waitpid(pid_, &raw, 0) < 0) {
      if (errno != EINTR) fail_system("waitpid");
    }
    pid_ = 0;
    if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
    return result;
  }

 private:
  // Only async-signal-safe calls between fork and exec.
  [[noreturn]] static void exec_child(const std::vector<char*>& argv,
                                      const std::vector<char*>& envp, int out, int err,
                                      const options& settings) {
    if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(126);
    if (settings.stdin_descriptor >= 0 && ::dup2(settings.stdin_descriptor, STDIN_FILENO) < 0) {
      ::_exit(126);
    }
    // The child sees only the three standard streams, whatever this process left open.
    if (::close_range(3, ~0U, 0) != 0) ::_exit(126);
    for (const auto& [resource, value] : settings.limits) {
      const rlimit limit{value, value};
      if (::setrlimit(resource, &limit) != 0) ::_exit(126);
    }
    // The child starts as from a shell, whatever this test process inherited or set up.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ, SIGPIPE, SIGALRM}) {
      ::sigaction(number, &action, nullptr);
    }
    action.sa_handler = SIG_IGN;
    for (const int number : settings.ignored_signals) ::sigaction(number, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (settings.alarm_seconds > 0) ::alarm(settings.alarm_seconds);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  // Both pipes at once, so that a child filling one of them never blocks.
  void drain(outcome& result) {
    std::array<pollfd, 2> fds{{{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open_streams = static_cast<int>(
        std::count_if(fds.begin(), fds.end(), [](const pollfd& fd) { return fd.fd >= 0; }));
    char buffer[1 << 16];
    while (open_streams > 0) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        fail_system("poll");
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail_system("read");
        if (got == 0) {
          fds[i].fd = -1;
          --open_streams;
        } else {
          sinks[i]->append(buffer, static_cast<std::size_t>(got));
        }
      }
    }
  }

  pid_t pid_ = 0;
  std::optional<int> ended_;
  file_descriptor out_;
  file_descriptor err_;
};

// Runs body in a forked copy of this process, for what would change the test process itself (its
// limits, its affinity, its signal dispositions), and waits for it: the text body returns comes
// back as `out`; the status is 0, or 1 when body threw or its text could not be sent.
inline outcome in_child(const std::function<std::string()>& body) {
  pipe_ends report = make_pipe();
  const pid_t child = ::fork();
  if (child < 0) fail_system("fork");
  if (child == 0) {
    int status = 0;
    std::string text;
    try {
      text = body();
    } catch (...) {
      status = 1;
    }
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t written = ::write(report.write.get(), text.data() + sent, text.size() - sent);
      if (written <= 0) ::_exit(1);
      sent += static_cast<std::size_t>(written);
    }
    ::_exit(status);
  }
  report.write.reset();
  outcome result;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(report.read.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  int raw = 0;
  while (::waitpid(child, &raw, 0) < 0) {
    if (errno != EINTR) fail_system("waitpid");
  }
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
  return result;
}

// The converter's command line: GRONFEL_BINARY followed by the given arguments.
inline std::vector<std::string> converter_command(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), GRONFEL_BINARY);
  return arguments;
}

// Runs the converter with these arguments after the program name and waits for it.
inline outcome run_converter(std::vector<std::string> arguments, const options& settings = {}) {
  return process(converter_command(std::move(arguments)), settings).wait();
}

}  // namespace run_binary
