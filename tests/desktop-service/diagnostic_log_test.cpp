// The capped standard-error log: size cap, newest bytes kept, and the files it refuses to touch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "desktop/supervision/diagnostic_log.h"

namespace vorlune::desktop::supervision {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode. A missing file gives an empty string, because the failed
// stream's iterators compare equal at once.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& bytes) {
  // Truncates and writes in one expression, then sets mode 0600 whatever the umask, so every row
  // begins from a private file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, fs::perms(0600));
}

// Bytes that differ along their length, so a kept tail is told from a kept head.
std::string counting(std::size_t size) {
  std::string bytes(size, '\0');
  // Each run of 1000 bytes shares one letter, cycling a to z: byte 0 is 'a', byte 1000 is 'b',
  // byte 26000 is 'a' again.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i / 1000) % 26);
  return bytes;
}

class DiagnosticLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the name must be a writable array; each test gets
    // its own empty folder, which TearDown removes whole.
    char folder[] = "/tmp/vorlune-log-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    log_ = folder_ / "service-stderr.log";
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
  fs::path log_;
};

TEST_F(DiagnosticLog, NeverPassesTheCapAndKeepsTheNewestBytes) {
  const std::size_t cap = kDiagnosticLogCap;
  struct Row {
    const char* name;
    std::size_t before;  // bytes already in the log
    std::size_t chunk;
    std::size_t after;  // the log's size afterwards
  };
  // A row expects old plus chunk only when after equals before plus chunk; otherwise only the
  // chunk's last after bytes remain. For example, 500 old bytes and a 3 * cap chunk leave the
  // chunk's final cap bytes.
  const Row rows[] = {
      {"control: small append", 100, 100, 200},
      {"exactly up to the cap", cap - 10, 10, cap},
      {"one past the cap starts afresh", cap - 10, 11, 11},
      {"a 3 MiB chunk leaves its last MiB", 500, 3 * cap, cap},
      {"a new log", 0, 42, 42},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with no log, so the last row checks that appendDiagnostic creates the file.
    fs::remove(log_);
    const std::string old = std::string(row.before, 'O');
    if (row.before > 0) writeFile(log_, old);
    const std::string chunk = counting(row.chunk);
    appendDiagnostic(log_, chunk);
    const std::string log = readFile(log_);
    ASSERT_EQ(log.size(), row.after);
    const std::string expected =
        row.after == row.before + row.chunk ? old + chunk : chunk.substr(chunk.size() - row.after);
    // EXPECT_TRUE on == keeps a failure from printing both strings, which can be megabytes long.
    EXPECT_TRUE(log == expected);
    // Even a freshly created log must come out as 0600.
    EXPECT_EQ(fs::status(log_).permissions(), fs::perms(0600));
  }
}

TEST_F(DiagnosticLog, RefusesLinksForeignFilesAndFifos) {
  // A link row would point here, and after every row the file must still read "untouched\n".
  const fs::path target = folder_ / "elsewhere";
  struct Row {
    const char* name;
    std::function<void()> plant;
    bool written;
  };
  const Row rows[] = {
      {"control: a private file of mode 0644 is taken and set to 0600",
       [&] {
         writeFile(log_, "old\n");
         fs::permissions(log_, fs::perms(0644));
       },
       true},
      {"a symbolic link", [&] { fs::create_symlink(target, log_); }, false},
      {"a second hard link", [&] { fs::create_hard_link(target, log_); }, false},
      {"another owner's file",
       [&] {
         writeFile(log_, "old\n");
         // Only root can give a file away; for any other account the file stays its own.
         if (::geteuid() == 0) {
           // Only under root does the file get another owner and the row expect a refusal; for any
           // other account the row's written flag is true.
           ASSERT_EQ(::chown(log_.c_str(), 4321, 4321), 0);
         }
       },
       ::geteuid() != 0},
      {"a FIFO (the append must not block)", [&] { ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0); }, false},
      {"a folder", [&] { fs::create_directory(log_); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // remove_all also clears a folder planted by an earlier row.
    fs::remove_all(log_);
    // Rewritten each row, so text written through a link in one row cannot carry over into the
    // next row's check.
    writeFile(target, "untouched\n");
    row.plant();
    appendDiagnostic(log_, "new\n");
    EXPECT_EQ(readFile(target), "untouched\n");
    if (row.written) {
      EXPECT_EQ(readFile(log_), "old\nnew\n");
      EXPECT_EQ(fs::status(log_).permissions(), fs::perms(0600));
    } else if (fs::is_regular_file(fs::symlink_status(log_))) {
      EXPECT_EQ(readFile(log_).find("new"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vorlune::desktop::supervision
