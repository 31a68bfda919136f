/*
 * Runs a program with all three standard streams as non-blocking pipes and drives them from one
 * poll loop: it feeds stdin from a fixed string and then an optional generator, collects stdout
 * and stderr, and kills the child with SIGKILL once the timeout passes. The loop ends only when
 * the child has exited and both output pipes have reached end of file, so output written just
 * before the exit is still collected.
 */
#include "child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <optional>

#include "platform/process/launcher.h"

namespace vorlune::testing {

namespace {

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Setting fd to -1 makes a second close harmless and takes the descriptor out of the loop's
// checks.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Reads until the pipe would block; end of file closes the descriptor, which lets the loop finish.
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
  // A write to a child that has closed its stdin then fails with EPIPE, handled below, instead of
  // killing the test process.
  std::signal(SIGPIPE, SIG_IGN);
  platform::LaunchSpec spec;
  spec.program = program;
  spec.arguments = {program};
  spec.arguments.insert(spec.arguments.end(), run.args.begin(), run.args.end());
  spec.environment = run.env ? *run.env : platform::currentEnvironment();
  spec.workingDirectory = run.cwd;
  spec.streams = {platform::StreamSetup::pipe(), platform::StreamSetup::pipe(), platform::StreamSetup::pipe()};
  auto launched = platform::posixLauncher().launch(spec);
  if (!launched) throw std::runtime_error("cannot start " + program);
  platform::Child& child = *launched.value();
  // release hands ownership to this function, which closes the descriptors through close_fd.
  int in_fd = child.input().release(), out_fd = child.output().release(), err_fd = child.error().release();
  set_nonblocking(in_fd);
  set_nonblocking(out_fd);
  set_nonblocking(err_fd);
  if (run.close_output_early) close_fd(out_fd);

  ChildResult result;
  std::string_view pending = run.input;
  bool generator_done = !run.input_generator;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run.timeout_ms);
  std::optional<platform::ExitStatus> status;

  while (!status || out_fd >= 0 || err_fd >= 0) {
    if (!status) {
      auto ended = child.poll();
      if (!ended) throw std::runtime_error("cannot wait for " + program);
      status = ended.value();
      // Once the child has exited nothing more can be fed, so stdin is closed.
      if (status) close_fd(in_fd);
    }
    if (in_fd >= 0 && pending.empty() && !generator_done) {
      // The generator is asked for more only once the pending piece is used up; an empty piece
      // ends it.
      pending = run.input_generator();
      if (pending.empty()) generator_done = true;
    }
    // hold_input_open keeps stdin open after all input is sent, so the child never sees end of
    // file on it.
    if (in_fd >= 0 && pending.empty() && generator_done && !run.hold_input_open) close_fd(in_fd);

    pollfd fds[3];
    int count = 0;
    if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    const bool want_write = in_fd >= 0 && !pending.empty();
    if (want_write) fds[count++] = {in_fd, POLLOUT, 0};
    // The wait is 20 ms while the child runs and 100 ms after it exits; its result is ignored
    // because drain and write cope with not-ready descriptors.
    poll(fds, static_cast<nfds_t>(count), status ? 100 : 20);

    if (out_fd >= 0) drain(out_fd, result.out);
    if (err_fd >= 0) drain(err_fd, result.err);
    if (want_write) {
      // A zero piece_bytes sends all that is pending; with 4 and 10 bytes pending, at most 4 are
      // written per pass.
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
    if (!status && std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      (void)child.signal(SIGKILL);
      auto killed = child.wait();
      if (!killed) throw std::runtime_error("cannot wait for " + program);
      status = killed.value();
      close_fd(in_fd);
    }
  }
  close_fd(in_fd);
  // A timed-out run never counts as exited.
  result.exited = status->exited && !result.timed_out;
  if (status->exited) result.exit_status = status->code;
  if (!status->exited) result.signal = status->signal;
  result.peak_rss_kib = status->peakMemoryKib;
  return result;
}

}  // namespace vorlune::testing
