// A signal that comes while the verified file becomes the destination. It is sent at one chosen
// operation of the real file system; each run happens in a child process (a death test), since a
// signal that is not held back ends the process it reaches.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <sstream>

#include "platform/files/forwarding_file_system.h"
#include "restorer/command_line.h"
#include "tests/restorer/test_support.h"

namespace vorlune::restorer::testing {
namespace {

enum class At { nothing, hash_open, link, remove };

bool is_temporary(const std::string& path) { return path.ends_with(".native-restoring"); }

// Forwards every call; sends `signal` to its own process once, at the first call of `at` on the
// temporary file, before that call goes ahead.
class SignallingFileSystem final : public FileSystem {
 public:
  SignallingFileSystem(FileSystem& inner, At at, int signal) : inner_(inner), at_(at), signal_(signal) {}

  Result<PathInfo> examine_no_follow(const std::string& path) override { return inner_.examine_no_follow(path); }
  bool exists_following_links(const std::string& path) override { return inner_.exists_following_links(path); }
  Status create_directories(const std::string& path) override { return inner_.create_directories(path); }
  Result<std::unique_ptr<ReadableFile>> open_for_reading(const std::string& path) override {
    signal_at(At::hash_open, path);  // the whole-file check is the one reader of the temporary file
    return inner_.open_for_reading(path);
  }
  Result<std::unique_ptr<OutputFile>> create_exclusive(const std::string& path) override {
    return inner_.create_exclusive(path);
  }
  Status link(const std::string& from, const std::string& to) override {
    signal_at(At::link, from);
    return inner_.link(from, to);
  }
  Status remove(const std::string& path) override {
    signal_at(At::remove, path);
    return inner_.remove(path);
  }
  int process_id() override { return inner_.process_id(); }

 private:
  void signal_at(At operation, const std::string& path) {
    if (operation != at_ || sent_ || !is_temporary(path)) return;
    sent_ = true;
    ::kill(::getpid(), signal_);
  }

  FileSystem& inner_;
  At at_;
  int signal_;
  bool sent_ = false;
};

// `text` as a regular expression that matches exactly it and nothing else.
// An archive of four small zstd records, enough to pass every step of a restore; returns the
// bytes it restores to.
Bytes write_small_archive(const std::string& path) {
  ArchiveWriter writer;
  for (std::uint32_t i = 0; i < 4; ++i) writer.add_zstd(sample_bytes(5000, i));
  write_file(path, writer.build());
  return writer.content();
}

std::string whole_text(const std::string& text) {
  std::string pattern = "^";
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

TEST(LateSignal, ARestoreThatReachedItsLinkEndsByItsOwnOutcome) {
  struct Case {
    const char* name;
    At at;
    int signal;
    std::optional<platform::FileFault> fault;
    int exit_status;  // -1: ended by `signal`
    std::string err;  // the whole of standard error
    std::vector<std::string> left;
  };
  const std::string kFailure = "native intramodel codec error: ";
  const std::vector<Case> cases = {
      {"control: no signal", At::nothing, SIGTERM, std::nullopt, 0, "", {"a.archive", "out.gguf"}},
      // Before the link a signal still ends the run and takes the temporary file with it.
      {"SIGTERM at the whole-file check",
       At::hash_open,
       SIGTERM,
       std::nullopt,
       -1,
       kFailure + "native restore interrupted by SIGTERM\n",
       {"a.archive"}},
      // From the link on the signal is held: the finished restore reports success, and the
      // signal, which would turn that exit 0 into a death, is dropped.
      {"SIGTERM at the removal of the temporary name",
       At::remove,
       SIGTERM,
       std::nullopt,
       0,
       "",
       {"a.archive", "out.gguf"}},
      {"SIGINT at the removal of the temporary name",
       At::remove,
       SIGINT,
       std::nullopt,
       0,
       "",
       {"a.archive", "out.gguf"}},
      {"SIGHUP at the link", At::link, SIGHUP, std::nullopt, 0, "", {"a.archive", "out.gguf"}},
      // A failed link leaves nothing: its line is written, then the held signal ends the run as a
      // signal before the link would have.
      {"SIGTERM at a link that fails",
       At::link,
       SIGTERM,
       platform::FileFault{platform::FileOperation::link, "", EACCES},
       -1,
       kFailure + "I/O error: Permission denied (os error 13)\n",
       {"a.archive"}},
      // The destination stays after a failed removal: the run fails with its line, and is never
      // reported as interrupted with a complete destination behind it.
      {"SIGTERM at a removal that fails",
       At::remove,
       SIGTERM,
       platform::FileFault{platform::FileOperation::remove, "", EACCES},
       1,
       kFailure + "I/O error: Permission denied (os error 13)\n",
       {"a.archive", "out.gguf"}},
  };
  // Forked at the statement: the scratch folder made here is the one the child restores into.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    const Bytes restored = write_small_archive(dir / "a.archive");
    const auto run = [&] {
      platform::ForwardingFileSystem failing(platform::posixFileSystem());
      if (c.fault) failing.fail(*c.fault);
      std::unique_ptr<FileSystem> real = restorer_view_of(failing);
      SignallingFileSystem signalling(*real, c.at, c.signal);
      std::ostringstream out;
      const int status = run_command_line({"restore", dir / "a.archive", dir / "out.gguf", "--workers", "2"},
                                          signalling, out, std::cerr);
      // A success carries its report; a failure prints nothing to standard output.
      const bool report_ok =
          status == 0 ? out.str().find("\"verified\": true") != std::string::npos : out.str().empty();
      std::_Exit(report_ok ? status : 99);
    };
    const auto ended = [&](int status) {
      if (c.exit_status < 0) return WIFSIGNALED(status) && WTERMSIG(status) == c.signal;
      return WIFEXITED(status) && WEXITSTATUS(status) == c.exit_status;
    };
    EXPECT_EXIT(run(), ended, whole_text(c.err));
    EXPECT_EQ(dir.list(), c.left);
    if (c.left.size() == 2) {
      EXPECT_EQ(read_file(dir / "out.gguf"), restored);
    }
  }
}

// The same through the built program: strace delivers the signal as the chosen system call is
// made (and fails the call where a row asks).
TEST(LateSignal, TheProgramEndsByItsOwnOutcomeWhenTheSignalComesAtOneSystemCall) {
  const std::string strace = "/usr/bin/strace";
  if (::access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "no strace";
  if (run_program(strace, {"-qq", "-o", "/dev/null", "/bin/true"}).exit_status != 0) {
    GTEST_SKIP() << "this machine does not let strace trace";
  }
  struct Case {
    const char* name;
    std::string calls;
    std::string error;  // the call fails with it, when not empty
    int exit_status;    // -1: ended by SIGTERM
    std::string err;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"at the full sync, before the link",
       "fsync,fdatasync",
       "",
       -1,
       "native intramodel codec error: native restore interrupted by SIGTERM\n",
       {"a.archive"}},
      {"at the removal of the temporary name", "unlink,unlinkat", "", 0, "", {"a.archive", "out.gguf"}},
      {"at a link that fails",
       "link,linkat",
       "EACCES",
       -1,
       "native intramodel codec error: I/O error: Permission denied (os error 13)\n",
       {"a.archive"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    write_small_archive(dir / "a.archive");
    const std::string inject = "inject=" + c.calls + ":signal=SIGTERM" + (c.error.empty() ? "" : ":error=" + c.error);
    // LeakSanitizer cannot work under a tracer, so a sanitizer build's leak check is left out here.
    const ProgramResult result = run_program(
        strace, {"-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=" + c.calls, "-e",
                 inject, kRestorerBinary, "restore", dir / "a.archive", dir / "out.gguf", "--workers", "2"});
    if (c.exit_status < 0) {
      EXPECT_EQ(result.signal, SIGTERM);
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_EQ(result.exit_status, c.exit_status) << "signal " << result.signal;
      EXPECT_NE(result.out.find("\"verified\": true"), std::string::npos);
    }
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(dir.list(), c.left);
  }
}

}  // namespace
}  // namespace vorlune::restorer::testing
