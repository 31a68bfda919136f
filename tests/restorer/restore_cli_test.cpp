// The restore command, run through the built binary.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "tests/restorer/test_support.h"
#include "tests/support/file_size_limit.h"

namespace vorlune::restorer::testing {
namespace {

// An archive of every record kind the spine decodes: raw, zstd, multi-frame zstd, references.
ArchiveWriter mixed_archive() {
  ArchiveWriter writer;
  writer.add_raw(sample_bytes(1000, 1));
  writer.add_zstd(sample_bytes(70'000, 2));
  // The multi-frame record named in the comment above: 50,000 bytes written with a frame count of
  // 3.
  writer.add_zstd_frames(sample_bytes(50'000, 3), 3);
  writer.add_reference(10, 500);
  // Twenty small zstd records of 3000 to 3019 bytes with their own seeds give more records than
  // four workers, so several batches run.
  for (std::uint32_t i = 0; i < 20; ++i) writer.add_zstd(sample_bytes(3000 + i, 10 + i));
  // Its 71,000 bytes equal the first raw record's 1,000 plus the next zstd record's 70,000.
  writer.add_reference(0, 71'000);
  // A one-byte raw record ends the content, the smallest record size.
  writer.add_raw(sample_bytes(1, 99));
  return writer;
}

// Six runs, both index forms each at 1, 4 and 16 workers, must give the same bytes and a report
// that differs only in paths, workers and timing.
TEST(RestoreCommand, RestoresByteIdenticallyWithAnyWorkerCountAndEitherIndexForm) {
  for (IndexForm form : {IndexForm::kObject, IndexForm::kArray}) {
    for (int workers : {1, 4, 16}) {
      TemporaryDirectory dir;
      ArchiveWriter writer = mixed_archive();
      const std::string archive = dir / "m.archive";
      write_file(archive, writer.build(form));
      const std::string destination = dir / "out.gguf";
      ProgramResult result =
          run_program(kRestorerBinary, {"restore", archive, destination, "--workers", std::to_string(workers)});
      ASSERT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(read_file(destination), writer.content());
      // No temporary name is left beside the destination.
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"m.archive", "out.gguf"}));  // temporary file gone
      // Keys come in alphabetical order, one per line with a two-space indent. The seconds value
      // is a '*' wildcard for glob_match because timing varies; it is checked on its own below.
      const std::string report =
          "{\n"
          "  \"archive\": \"" +
          archive +
          "\",\n"
          "  \"destination\": \"" +
          destination +
          "\",\n"
          "  \"native_restore_seconds\": *,\n"
          "  \"restored_bytes\": " +
          std::to_string(writer.content().size()) +
          ",\n"
          "  \"sha256\": \"" +
          sha256_of(writer.content()) +
          "\",\n"
          "  \"verified\": true,\n"
          "  \"workers\": " +
          std::to_string(workers) +
          "\n"
          "}\n";
      EXPECT_TRUE(glob_match(result.out, report)) << result.out;
      // 26 is the length of the searched key text: 22 letters, two quotes, the colon and the
      // space. seconds_at therefore points at the number's first character.
      const std::size_t seconds_at = result.out.find("\"native_restore_seconds\": ") + 26;
      char* end = nullptr;
      const double seconds = std::strtod(result.out.c_str() + seconds_at, &end);
      // strtod must stop exactly at the comma, so the field holds one plain number and nothing
      // more.
      EXPECT_EQ(*end, ',');
      EXPECT_GT(seconds, 0.0);
    }
  }
}

// Gives these tests the fixture's scratch folder dir_ and its restore helper.
class RestoreArguments : public RestorerTest {};

TEST_F(RestoreArguments, UsageAndWorkerCountMessagesComeBeforeAnyFileIsTouched) {
  const std::string missing = dir_ / "missing.archive";
  // The parent sub does not exist. The empty listing at the end shows that argument checks finish
  // before any folder is created.
  const std::string destination = dir_ / "sub/out.gguf";
  const std::string usage =
      "usage:\n"
      "  vorlune-intramodel restore ARCHIVE DESTINATION [--workers N]\n"
      "  vorlune-intramodel adversarial ARCHIVE\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string err;
  };
  // Values that parse but fall outside 1 to 16, up to 2^64 - 1, give the range message. Text that
  // is not an unsigned decimal gives the integer message: a minus sign, an empty string, a lone
  // sign, trailing or leading characters, two signs, or 2^64, which does not fit in 64 bits.
  const std::string range = failure_line("native restore workers must be between 1 and 16");
  const std::string integer = failure_line("worker count must be an integer");
  // Usage errors exit with 2 and print the usage text; worker-count errors exit with 1 and print
  // one failure line. A misspelled command or flag, a missing flag value and a wrong argument
  // count are all usage errors.
  const std::vector<Case> cases = {
      {{}, 2, usage},
      {{"restore"}, 2, usage},
      {{"restore", missing}, 2, usage},
      {{"Restore", missing, destination}, 2, usage},
      {{"restore", missing, destination, "--workers"}, 2, usage},
      {{"restore", missing, destination, "--worker", "4"}, 2, usage},
      {{"restore", missing, destination, "-w", "4"}, 2, usage},
      {{"restore", missing, destination, "--workers", "4", "x"}, 2, usage},
      {{"adversarial"}, 2, usage},
      {{"adversarial", missing, "extra"}, 2, usage},
      {{"audit", missing}, 2, usage},
      {{"restore", missing, destination, "--workers", "0"}, 1, range},
      {{"restore", missing, destination, "--workers", "17"}, 1, range},
      {{"restore", missing, destination, "--workers", "18446744073709551615"}, 1, range},
      {{"restore", missing, destination, "--workers", "-1"}, 1, integer},
      {{"restore", missing, destination, "--workers", ""}, 1, integer},
      {{"restore", missing, destination, "--workers", "+"}, 1, integer},
      {{"restore", missing, destination, "--workers", "-"}, 1, integer},
      {{"restore", missing, destination, "--workers", "4x"}, 1, integer},
      {{"restore", missing, destination, "--workers", " 4"}, 1, integer},
      {{"restore", missing, destination, "--workers", "++4"}, 1, integer},
      {{"restore", missing, destination, "--workers", "18446744073709551616"}, 1, integer},
      {{"restore", missing, destination, "--workers", "\xff"}, 1, integer},
  };
  for (const Case& c : cases) {
    ProgramResult result = run_program(kRestorerBinary, c.arguments);
    std::string shown;
    // Brackets mark each argument's bounds, so empty and space-led arguments are visible in a
    // failure message.
    for (const auto& a : c.arguments) shown += "[" + a + "] ";
    EXPECT_EQ(result.exit_status, c.status) << shown;
    EXPECT_EQ(result.err, c.err) << shown;
    EXPECT_EQ(result.out, "") << shown;
  }
  EXPECT_EQ(dir_.list(), std::vector<std::string>{});  // not even the parent was created
}

TEST_F(RestoreArguments, WorkerCountsWithPlusSignOrLeadingZerosAreAccepted) {
  ArchiveWriter writer = mixed_archive();
  const std::string archive = write_archive(writer.build());
  // One leading plus sign and any run of leading zeros are accepted, unlike "++4" and " 4" above,
  // and the report always prints the count as plain 4.
  for (const std::string count : {"+4", "004", "0000000000000000004"}) {
    const std::string destination = dir_ / ("out" + count);
    ProgramResult result = run_program(kRestorerBinary, {"restore", archive, destination, "--workers", count});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("\"workers\": 4\n"), std::string::npos) << result.out;
    EXPECT_EQ(read_file(destination), writer.content());
  }
}

class RestorePaths : public RestorerTest {
 protected:
  // Each test starts with the mixed archive written as model.archive in the scratch folder, which
  // is why that name appears in the listings below.
  void SetUp() override {
    writer_ = mixed_archive();
    archive_ = write_archive(writer_.build());
  }
  ArchiveWriter writer_;
  std::string archive_;
};

// A symbolic link, a folder and a device all get the same message, while a path that does not
// exist surfaces the operating system's error text with its number.
TEST_F(RestorePaths, ArchiveMustBeARegularFileThatIsNoSymbolicLink) {
  ASSERT_EQ(symlink(archive_.c_str(), (dir_ / "link.archive").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ / "folder.archive").c_str(), 0700), 0);
  const std::string kind = failure_line("archive must be one regular non-symlink file");
  EXPECT_EQ(restore(dir_ / "link.archive", dir_ / "a.out").err, kind);
  EXPECT_EQ(restore(dir_ / "folder.archive", dir_ / "b.out").err, kind);
  EXPECT_EQ(restore("/dev/null", dir_ / "c.out").err, kind);
  ProgramResult missing = restore(dir_ / "missing.archive", dir_ / "d.out");
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.err, failure_line("I/O error: No such file or directory (os error 2)"));
  EXPECT_EQ(missing.out, "");
}

// A file, a folder and a link to the file are each refused with the same message, and the file
// keeps its bytes.
TEST_F(RestorePaths, ExistingDestinationsAreNeverTouched) {
  write_file(dir_ / "existing.gguf", bytes_of("keep me"));
  ASSERT_EQ(mkdir((dir_ / "existing-dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir_ / "existing.gguf").c_str(), (dir_ / "link.gguf").c_str()), 0);
  for (const std::string name : {"existing.gguf", "existing-dir", "link.gguf"}) {
    ProgramResult result = restore(archive_, dir_ / name);
    EXPECT_EQ(result.exit_status, 1) << name;
    EXPECT_EQ(result.err, failure_line("restore destination already exists")) << name;
  }
  EXPECT_EQ(read_file(dir_ / "existing.gguf"), bytes_of("keep me"));
}

// The error is the system's "File exists" at the link itself, and the listing shows that no
// target.gguf was made through the link.
TEST_F(RestorePaths, DanglingSymbolicLinkDestinationFailsAtTheLinkAndItsTargetIsNotCreated) {
  ASSERT_EQ(symlink((dir_ / "target.gguf").c_str(), (dir_ / "dangling.gguf").c_str()), 0);
  ProgramResult result = restore(archive_, dir_ / "dangling.gguf", 4);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, failure_line("I/O error: File exists (os error 17)"));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"dangling.gguf", "model.archive"}));
}

TEST_F(RestorePaths, SymbolicLinkParentIsRefused) {
  ASSERT_EQ(mkdir((dir_ / "real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir_ / "real").c_str(), (dir_ / "linked").c_str()), 0);
  ProgramResult result = restore(archive_, dir_ / "linked/out.gguf");
  EXPECT_EQ(result.err, failure_line("restore destination parent cannot be a symlink"));
  // Nothing was written into the folder the link points to.
  EXPECT_EQ(dir_.list("real"), std::vector<std::string>{});
}

// Parents three levels deep are created on success. After a later failure from an invalid archive
// header, the created x/y stays behind, empty.
TEST_F(RestorePaths, MissingParentsAreCreatedAndRemainAfterAFailure) {
  ProgramResult created = restore(archive_, dir_ / "a/b/c/out.gguf");
  ASSERT_EQ(created.exit_status, 0) << created.err;
  EXPECT_EQ(read_file(dir_ / "a/b/c/out.gguf"), writer_.content());

  write_file(dir_ / "broken.archive", bytes_of("not an archive at all"));
  ProgramResult failed = restore(dir_ / "broken.archive", dir_ / "x/y/out.gguf");
  EXPECT_EQ(failed.err, failure_line("invalid VLINTRA magic"));
  EXPECT_EQ(dir_.list("x/y"), std::vector<std::string>{});
}

TEST_F(RestorePaths, InvalidDestinationNames) {
  // An empty destination fails with the no-parent message.
  EXPECT_EQ(restore(archive_, "").err, failure_line("restore destination has no parent"));
  // The parent of "new/.." is created before the name is refused.
  EXPECT_EQ(restore(archive_, dir_ / "new/..").err, failure_line("restore destination name is invalid"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "new"));
  // A name holding the byte 0xff is refused with the same message as "new/..".
  EXPECT_EQ(restore(archive_, dir_ / "bad\xff.gguf").err, failure_line("restore destination name is invalid"));
}

// Paths may hold any bytes: the report writes them with the short escapes, \u00xx (lower case)
// for the other control bytes, UTF-8, DEL and U+2028 as they are, and U+FFFD for each byte that
// starts no UTF-8 character. Relative paths keep the scratch folder's own name out of the report.
TEST_F(RestorePaths, ReportWritesPathBytesByteForByte) {
  const std::string folder = "q\"\\\t\x01\x1f\x7f \xc3\xa9\xe2\x80\xa8 \xff\xe2\x82";
  const std::string folder_json =
      "q\\\"\\\\\\t\\u0001\\u001f\x7f \xc3\xa9\xe2\x80\xa8 "
      "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd";
  ASSERT_EQ(mkdir((dir_ / folder).c_str(), 0700), 0);
  ASSERT_EQ(rename(archive_.c_str(), (dir_ / folder + "/m.archive").c_str()), 0);
  // Both paths are relative and resolved from the scratch folder, with 2 workers. The destination
  // name adds its own quote, backslash, backspace and 0x01 byte to the folder's bytes.
  ProgramResult result = restore(folder + "/m.archive", folder + "/o \"\\\b\x01.gguf", 2, dir_.path());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::string report =
      "{\n"
      "  \"archive\": \"" +
      folder_json +
      "/m.archive\",\n"
      "  \"destination\": \"" +
      folder_json +
      "/o \\\"\\\\\\b\\u0001.gguf\",\n"
      "  \"native_restore_seconds\": *,\n"
      "  \"restored_bytes\": " +
      std::to_string(writer_.content().size()) +
      ",\n"
      "  \"sha256\": \"" +
      sha256_of(writer_.content()) +
      "\",\n"
      "  \"verified\": true,\n"
      "  \"workers\": 2\n"
      "}\n";
  EXPECT_TRUE(glob_match(result.out, report)) << result.out;
  // The file exists under the raw bytes of its name, not the escaped form shown in the report.
  EXPECT_EQ(read_file(dir_ / folder + "/o \"\\\b\x01.gguf"), writer_.content());
}

TEST_F(RestorePaths, BareDestinationNameRestoresIntoTheCurrentFolder) {
  // The destination has no folder part. Run from the scratch folder, the file lands there, and the
  // report keeps the name as given.
  ProgramResult result = restore(archive_, "bare.gguf", 2, dir_.path());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir_ / "bare.gguf"), writer_.content());
  EXPECT_NE(result.out.find("\"destination\": \"bare.gguf\""), std::string::npos);
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"bare.gguf", "model.archive"}));
}

TEST_F(RestorePaths, StaleTemporaryFileIsReportedAndLeftAlone) {
  // The temporary name carries the process id, which is not known before the start: fill every
  // plausible name would be absurd, so make the stale file for the child's own id by running it
  // through a shell that execs the program (exec keeps the shell's process id).
  const std::string script = "exec \"$0\" restore \"$1\" \"$2\"";
  const std::string destination = dir_ / "out.gguf";
  // In sh, $$ is the shell's process id, which exec hands on to the restorer, so the touched file
  // has exactly the temporary name the restorer will try to create.
  const std::string command = "touch \"" + dir_.path() + "/.out.gguf.$$.native-restoring\" && " + script;
  // After the -c script, the next argument becomes $0 and the two after it $1 and $2, which the
  // script passes on to the restorer.
  ProgramResult result = run_program("/bin/sh", {"-c", command, kRestorerBinary, archive_, destination});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, failure_line("native restore temporary path already exists"));
  const std::vector<std::string> names = dir_.list();
  // Only the archive and the stale file remain: no destination was created and the stale file was
  // not removed.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with(".out.gguf.") && names[0].ends_with(".native-restoring"));
}

TEST_F(RestorePaths, SampleArchiveToolMakesArchivesThatRestore) {
  // Repeated chunks become reference records.
  Bytes input = sample_bytes(300'000, 4);
  // The input is 300,000 sample bytes, then a copy of their first 65,536 bytes, then 1,000 bytes
  // of 0x42; the restore must return it exactly.
  const Bytes repeat(input.begin(), input.begin() + 65'536);
  input.insert(input.end(), repeat.begin(), repeat.end());
  input.insert(input.end(), 1000, 0x42);
  write_file(dir_ / "model.gguf", input);
  ProgramResult made = run_program(VORLUNE_SAMPLE_ARCHIVE_TOOL,
                                   {dir_ / "model.gguf", dir_ / "sample.archive", "--record-bytes", "65536"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  ProgramResult result = restore(dir_ / "sample.archive", dir_ / "restored.gguf", 3);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir_ / "restored.gguf"), input);
}

// A restore ended by a signal removes its temporary file, says so in one line and ends by that
// signal. The archive restores 192 MiB from small payloads, so the signal lands mid-restore.
class RestoreInterrupts : public RestorerTest {
 protected:
  void SetUp() override {
    ArchiveWriter writer;
    // Twelve records of the same 16 MiB content (16 << 20), each carrying one shared compressed
    // payload, give 12 × 16 = 192 MiB of output.
    const Bytes content = sample_bytes(16 << 20, 5);
    const Bytes payload = zstd_compress(content, 1);
    for (int i = 0; i < 12; ++i) writer.add_encoded("zstd", content, payload);
    archive_ = write_archive(writer.build());
  }

  // Polls until the temporary file exists.
  bool temporary_file_appears() const {
    // At most 120,000 polls 500 microseconds apart, about a minute, before giving up.
    for (int i = 0; i < 120'000; ++i) {
      for (const std::string& name : dir_.list()) {
        // The temporary name is a dot, the destination name and a dot, as in
        // .m.gguf.<pid>.native-restoring.
        if (name.starts_with(".m.gguf.")) return true;
      }
      usleep(500);
    }
    return false;
  }

  std::string archive_;
};

TEST_F(RestoreInterrupts, EachCaughtSignalRemovesTheTemporaryFile) {
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGXFSZ, "SIGXFSZ (file size limit)"}};
  // dir_ is shared by all four signals, so each round's listing check also shows that earlier
  // rounds left nothing but the archive.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // No core file from SIGXFSZ's default action.
    StartedProgram program = StartedProgram::limited({"-c 0"}, kRestorerBinary, {"restore", archive_, dir_ / "m.gguf"});
    // Sending only once the temporary file exists makes the signal arrive during the restore, when
    // cleanup has something to remove.
    ASSERT_TRUE(temporary_file_appears());
    program.send(row.signal);
    const ProgramResult result = program.wait();
    // The program ends by the same signal rather than a normal exit, after it has printed the
    // interruption line.
    EXPECT_EQ(result.signal, row.signal);
    EXPECT_EQ(result.err, failure_line(std::string("native restore interrupted by ") + row.name));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(dir_.list(), std::vector<std::string>{"model.archive"});
  }
}

TEST_F(RestoreInterrupts, AFileSizeLimitRemovesTheTemporaryFile) {
  // 8 MiB in the shell's units of 512 bytes (16 MiB where they are 1,024): either way short of 192 MiB.
  const ProgramResult result =
      run_limited({"-c 0", "-f 16384"}, kRestorerBinary, {"restore", archive_, dir_ / "m.gguf", "--workers", "4"});
  // Writing past the limit ends the program by SIGXFSZ, with the same cleanup and line as a sent
  // signal.
  EXPECT_EQ(result.signal, SIGXFSZ);
  EXPECT_EQ(result.err, failure_line("native restore interrupted by SIGXFSZ (file size limit)"));
  EXPECT_EQ(dir_.list(), std::vector<std::string>{"model.archive"});
}

// A report that cannot be written under a file-size limit fails the run with the error of that
// write, instead of a death by SIGXFSZ. A restored destination was linked, complete and verified,
// before the report: it stays, as after a failed removal of the temporary name.
TEST_F(RestorePaths, AReportPastTheFileSizeLimitFailsWithItsWriteError) {
  ArchiveWriter writer;
  writer.add_zstd(sample_bytes(200, 3));
  const std::string archive = write_archive(writer.build());
  const std::string report_file = dir_ / "report";
  // The report file starts out filled past the one-unit limit, so the program's first write of its
  // report fails with "File too large" (27).
  const Bytes filler = bytes_of(vorlune::testing::past_file_size_limit(1));
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> left;
  } cases[] = {
      {"restore", {"restore", archive, dir_ / "m.gguf"}, {"m.gguf", "model.archive", "report"}},
      {"adversarial", {"adversarial", archive}, {"m.gguf", "model.archive", "report"}},  // adds nothing
  };
  // The adversarial command adds no file, so its listing equals the one the restore case left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(report_file, filler);
    StartedProgram program("/bin/sh",
                           vorlune::testing::under_file_size_limit(1, report_file, kRestorerBinary, c.arguments));
    const ProgramResult result = program.wait();
    EXPECT_EQ(result.exit_status, 1) << "signal " << result.signal;
    EXPECT_EQ(result.err, failure_line("I/O error: File too large (os error 27)"));
    // The report file is unchanged, so no partial report was appended.
    EXPECT_EQ(read_file(report_file), filler);
    EXPECT_EQ(dir_.list(), c.left);
  }
  // The destination from the restore case is complete, despite the failed report.
  EXPECT_EQ(read_file(dir_ / "m.gguf"), writer.content());
}

TEST_F(RestoreInterrupts, AnIgnoredSignalStaysIgnored) {
  // Started with SIGHUP ignored (as nohup does), the restore runs through a hangup.
  const std::vector<std::string> arguments{
      "-c", "trap '' HUP && exec \"$0\" \"$@\"", kRestorerBinary, "restore", archive_, dir_ / "m.gguf"};
  // trap '' HUP marks SIGHUP as ignored, which exec keeps; the restorer must leave that
  // disposition as it finds it.
  StartedProgram program("/bin/sh", arguments);
  ASSERT_TRUE(temporary_file_appears());
  program.send(SIGHUP);
  const ProgramResult result = program.wait();
  // The hangup sent mid-restore changes nothing: exit status 0 and the destination in place.
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"m.gguf", "model.archive"}));
}

}  // namespace
}  // namespace vorlune::restorer::testing
