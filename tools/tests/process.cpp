#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace instrument::testing {

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

struct SpawnSetup {
  int out_fd;
  int err_fd;
  std::vector<int> close_in_child;
  std::optional<unsigned long> file_size_limit;
};

// fork and exec rather than posix_spawn, for the resource limit; the child
// makes only async-signal-safe calls before exec.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> environment, const SpawnSetup& setup) {
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  auto args = pointers(argv);
  auto envp = pointers(environment);
  rlimit limit{};
  if (setup.file_size_limit) limit.rlim_cur = limit.rlim_max = *setup.file_size_limit;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid == 0) {
    ::dup2(setup.out_fd, STDOUT_FILENO);
    ::dup2(setup.err_fd, STDERR_FILENO);
    for (int fd : setup.close_in_child) ::close(fd);
    if (setup.file_size_limit) ::setrlimit(RLIMIT_FSIZE, &limit);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_environment,
                          std::chrono::milliseconds limit) {
  return RunningProgram(argv, ProgramOptions{extra_environment, limit, {}, std::nullopt}).finish();
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv, ProgramOptions options)
    : deadline_(Clock::now() + options.limit) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  int out_target = out[1];
  if (!options.stdout_path.empty()) {
    out_target = ::open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (out_target < 0) throw std::runtime_error("cannot open " + options.stdout_path);
  }
  pid_ = spawn(argv, options.environment, SpawnSetup{out_target, err[1], {out[0], err[0]}, options.file_size_limit});
  if (out_target != out[1]) ::close(out_target);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void RunningProgram::send_signal(int signal_number) {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

ProgramResult RunningProgram::finish() {
  ProgramResult result;
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  bool killed = false;
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0 && !killed) {
      ::kill(pid_, SIGKILL);
      killed = true;
    }
    if (::poll(fds, 2, left > 0 ? static_cast<int>(left) : 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  out_fd_ = err_fd_ = -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  result.exit_code = killed ? -1 : exit_code_of(status);
  return result;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  // Its messages go where ours go, so a failing test shows them.
  pid_ = spawn(argv, {}, SpawnSetup{out[1], STDERR_FILENO, {out[0]}, std::nullopt});
  ::close(out[1]);
  out_fd_ = out[0];
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (i == 199) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool BackgroundProgram::running() {
  int status = 0;
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

std::optional<std::string> BackgroundProgram::read_line(Clock::time_point deadline) {
  for (;;) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd waiter{out_fd_, POLLIN, 0};
    if (::poll(&waiter, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n == 0) return std::nullopt;
    if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string BackgroundProgram::pending_output() {
  char chunk[4096];
  for (ssize_t n; (n = ::read(out_fd_, chunk, sizeof chunk)) > 0;) buffer_.append(chunk, static_cast<std::size_t>(n));
  return std::exchange(buffer_, {});
}

}  // namespace instrument::testing
