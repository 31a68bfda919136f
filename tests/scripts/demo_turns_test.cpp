// The demo holds a turn on its build tree while it works, but the display servers it starts for the
// desktop application, and the filter of their output, hold none: left running by a killed demo,
// they would keep every other script on the tree waiting. The demo runs from a clone whose build
// tree links to this one's programs, so its sample jobs run the real ones while its configure and
// build do nothing, and a stand-in for the session bus records who holds the turn instead of
// starting anything.
#include "tests/scripts/script_session.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace vorlune::testing {
namespace {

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
         "    for try in $(seq 1200); do\n"
         "      for input in /proc/[0-9]*/fd/0; do\n"
         "        if [ \"$(readlink \"$input\" 2>/dev/null)\" = \"$errors\" ]; then\n"
         "          pid=${input#/proc/} && filter=${pid%%/*}\n"
         "        fi\n"
         "      done\n"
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
  linkBuiltPrefix(namedPrefix());
  const fs::path clone = linkedClone("demo-source");
  // A tree of its own, with its own lock and demo folder, whose programs are this tree's.
  fs::create_directory(clone / "build");
  for (const auto& entry : fs::directory_iterator(VORLUNE_BINARY_DIR)) {
    const fs::path name = entry.path().filename();
    if (name != "demo" && name != ".scripts.lock") fs::create_symlink(entry.path(), clone / "build" / name);
  }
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
