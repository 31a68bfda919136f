// The demo holds a turn on its build tree while it works, but the display servers it starts for the
// desktop application, and the filter of their output, hold none: left running by a killed demo,
// they would keep every other script on the tree waiting. The demo runs from a clone whose set-up,
// configure and build do nothing and whose build tree holds stand-ins for the programs of its
// sample jobs, so it comes to the display servers in seconds and needs nothing built or set up; a
// stand-in for the session bus records who holds the turn instead of starting anything.
#include "tests/scripts/script_session.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace vorlune::testing {
namespace {

// Stand-ins for the programs the demo's steps before the desktop application run, at their places
// in a build tree: each makes only what the demo's next lines read, and succeeds.
struct StandIn {
  const char* program;
  const char* script;
};
const StandIn kSampleJobs[] = {
    // --output FILE ...
    {"tools/make-tiny-gguf/make-tiny-gguf", "#!/bin/sh\n: > \"$2\"\n"},
    // MODEL ARCHIVE ...
    {"tests/restorer/make-sample-archive", "#!/bin/sh\n: > \"$2\"\n"},
    // restore ARCHIVE FILE: the empty model back as an empty file; adversarial ARCHIVE finds nothing.
    {"restorer/vorlune-raredezeri", "#!/bin/sh\n[ \"$1\" != restore ] || { mkdir -p \"${3%/*}\" && : > \"$3\"; }\n"},
    // install ROOT JOB MODEL TEMPLATE, or verifier-request ROOT JOB
    {"tests/worker-jobs/vorlune-job-fixture",
     "#!/bin/sh\n"
     "if [ \"$1\" = install ]; then mkdir -p \"$2/bin\" \"$3\" && : > \"$3/identity\" && : > \"$3/request.bin\"\n"
     "else : > \"$3/verify.bin\"; fi\n"},
    // Both modes read all of their input (a pipe in consumer mode) and answer with one frame: its
    // length in 4 bytes, then a response document with one object.
    {"worker/vorlune-worker-llama",
     "#!/bin/bash\ncat > /dev/null\ndocument='{\"objects\":[{\"role\":\"stand-in\",\"plaintext_bytes\":0}]}'\n"
     "printf \"\\\\0\\\\0\\\\0\\\\x$(printf %02x ${#document})%s\" \"$document\"\n"},
    {"verifier/vorlune-ai-ravave-dozized-consumer", "#!/bin/sh\n"},
    {"tools/vorlune-codesign/vorlune-codesign", "#!/bin/sh\n[ \"$1\" != show ] || echo team=STANDIN\n"},
    // Copied into the bundle and signed, never run: the stand-in bus starts nothing.
    {"tests/desktop-service-standin/vorlune-desktop-service-standin", "#!/bin/sh\nexit 97\n"},
    {"tests/swarm-agent-standin/swarm_agent_standin", "#!/bin/sh\nexit 97\n"},
    {"tests/desktop/signed/Vorlune AI.app/Contents/MacOS/VorluneLocal", "#!/bin/sh\nexit 97\n"},
};

// A dbus-run-session that records each descriptor on LOCK held by itself and, when its standard
// error is a pipe, by the process reading that pipe (the demo's filter of the servers' chatter),
// once that process runs its own program rather than the shell it was forked from. It then ends
// as a session that ran nothing.
std::string busStandIn(const fs::path& lock, const fs::path& record) {
  return "#!/bin/bash\n"
         "lock='" +
         lock.string() + "' record='" + record.string() +
         "'\n"
         "holders() {\n"
         "  local fd\n"
         "  for fd in /proc/$2/fd/*; do\n"
         "    if [ \"$(readlink \"$fd\")\" = \"$lock\" ]; then echo \"holds: $1 fd ${fd##*/}\"; fi\n"
         "  done\n"
         "}\n"
         "{\n"
         "  echo 'checked: dbus-run-session'\n"
         "  holders dbus-run-session $$\n"
         "  errors=$(readlink /proc/$$/fd/2)\n"
         "  if [[ $errors == pipe:* ]]; then\n"
         "    shell=$(readlink /proc/$PPID/exe) filter=\n"
         "    for try in $(seq 6000); do\n"
         "      # One find for all processes: a readlink each takes seconds on a busy machine.\n"
         "      filter=$(find /proc/[0-9]*/fd/0 -maxdepth 0 -printf '%l %p\\n' 2>/dev/null |\n"
         "               awk -v pipe=\"$errors\" '$1 == pipe {split($2, path, \"/\"); print path[3]; exit}')\n"
         "      if [ -n \"$filter\" ] && [ \"$(readlink /proc/$filter/exe)\" != \"$shell\" ]; then break; fi\n"
         "      filter=\n"
         "      sleep 0.1\n"
         "    done\n"
         "    if [ -n \"$filter\" ]; then\n"
         "      echo 'checked: the output filter'\n"
         "      holders 'the output filter' \"$filter\"\n"
         "    fi\n"
         "  fi\n"
         "} > \"$record.partial\"\n"
         "mv \"$record.partial\" \"$record\"\n";
}

TEST_F(NewUser, TheDemosDisplayServersAndTheirFilterHoldNoTurnOnTheTree) {
  const fs::path clone = linkedClone("demo-source");
  // Set-up finds everything in place.
  writeFile(clone / "scripts/setup", "#!/bin/sh\nexit 0\n");
  // A tree of its own, with its own lock and demo folder, and the stand-ins.
  for (const StandIn& standIn : kSampleJobs) {
    const fs::path program = clone / "build" / standIn.program;
    fs::create_directories(program.parent_path());
    writeFile(program, standIn.script);
    fs::permissions(program, fs::perms(0755));
  }
  const fs::path resources = clone / "build/tests/desktop/signed/Vorlune AI.app/Contents/Resources";
  for (const char* folder : {"runtime", "ui"}) fs::create_directories(resources / folder);
  const fs::path record = path() / "turn-holders";
  useStandIn("cmake", "#!/bin/sh\nexit 0\n");
  useStandIn("dbus-run-session", busStandIn(fs::canonical(clone / "build") / ".scripts.lock", record));
  const fs::path demo = clone / "scripts/demo";
  const std::string original = readFile(demo);

  struct Fault {
    std::string from;
    std::string to;
  };
  struct Row {
    const char* name;
    std::optional<std::string> display;
    std::optional<Fault> fault;
    std::vector<std::string> holders;
  };
  const std::string bus = "dbus-run-session", filter = "the output filter";
  // A display the stand-in bus never opens.
  const std::string display = ":97";
  const Row rows[] = {
      {"control: no display, a virtual one", std::nullopt, std::nullopt, {}},
      {"a display and no session bus", display, std::nullopt, {}},
      {"without_turns dropped: the stand-in holds the turn",
       std::nullopt,
       Fault{"  without_turns env -u WAYLAND_DISPLAY", "  env -u WAYLAND_DISPLAY"},
       {bus}},
      {"without_turns dropped with a display: the stand-in holds the turn",
       display,
       Fault{"  without_turns dbus-run-session --", "  dbus-run-session --"},
       {bus}},
      {"close_turns dropped from the filter: the filter holds the turn",
       std::nullopt,
       Fault{"2> >(close_turns all; exec grep", "2> >(exec grep"},
       {filter}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text = original;
    if (row.fault) {
      const size_t at = text.find(row.fault->from);
      ASSERT_NE(at, std::string::npos) << row.fault->from;
      text.replace(at, row.fault->from.size(), row.fault->to);
    }
    writeFile(demo, text);
    fs::remove(record);
    Finished ran = run({demo.string()}, {{"DISPLAY", row.display}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    // Written only once every earlier step of the demo has passed.
    ASSERT_TRUE(fs::exists(record)) << ran.output;
    const std::string holders = readFile(record);
    EXPECT_TRUE(contains(holders, "checked: " + bus + "\n")) << holders;
    // Only the virtual display's servers have their output filtered.
    EXPECT_EQ(contains(holders, "checked: " + filter + "\n"), !row.display) << holders;
    for (const std::string& who : {bus, filter}) {
      const bool expected = std::find(row.holders.begin(), row.holders.end(), who) != row.holders.end();
      EXPECT_EQ(contains(holders, "holds: " + who + " fd "), expected) << who << "\n" << holders;
    }
  }
}

}  // namespace
}  // namespace vorlune::testing
