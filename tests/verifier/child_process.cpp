#include "child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorlune::testing {

namespace {

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void drain(int& fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) close_fd(fd);
    return;  // EAGAIN or error: try again later (or closed)
  }
}

}  // namespace

ChildResult run_child(const std::string& program, const ChildRun& run) {
  std::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = run.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) _exit(127);
    if (run.env) {
      execve(program.c_str(), argv.data(), envp.data());
    } else {
      execv(program.c_str(), argv.data());
    }
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  set_nonblocking(in_fd);
  set_nonblocking(out_fd);
  set_nonblocking(err_fd);
  if (run.close_output_early) close_fd(out_fd);

  ChildResult result;
  std::string_view pending = run.input;
  bool generator_done = !run.input_generator;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run.timeout_ms);
  bool reaped = false;
  int status = 0;
  rusage usage{};

  while (!reaped || out_fd >= 0 || err_fd >= 0) {
    if (!reaped) {
      const pid_t done = wait4(pid, &status, WNOHANG, &usage);
      if (done == pid) {
        reaped = true;
        close_fd(in_fd);
      }
    }
    if (in_fd >= 0 && pending.empty() && !generator_done) {
      pending = run.input_generator();
      if (pending.empty()) generator_done = true;
    }
    if (in_fd >= 0 && pending.empty() && generator_done && !run.hold_input_open) close_fd(in_fd);

    pollfd fds[3];
    int count = 0;
    if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    const bool want_write = in_fd >= 0 && !pending.empty();
    if (want_write) fds[count++] = {in_fd, POLLOUT, 0};
    poll(fds, static_cast<nfds_t>(count), reaped ? 100 : 20);

    if (out_fd >= 0) drain(out_fd, result.out);
    if (err_fd >= 0) drain(err_fd, result.err);
    if (want_write) {
      const std::size_t limit = run.piece_bytes ? run.piece_bytes : pending.size();
      const ssize_t put = write(in_fd, pending.data(), std::min(limit, pending.size()));
      if (put > 0) {
        pending.remove_prefix(static_cast<std::size_t>(put));
      } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
        pending = {};  // the child stopped reading: what it got is what it gets
        generator_done = true;
        close_fd(in_fd);
      }
    }
    if (!reaped && std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      reaped = true;
      close_fd(in_fd);
    }
  }
  close_fd(in_fd);
  result.exited = WIFEXITED(status) && !result.timed_out;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.peak_rss_kib = usage.ru_maxrss;
  return result;
}

}  // namespace vorlune::testing
