// Pure rules of the application and its window: the restart-parent option, join links, the
// navigation policy, the editing shortcuts and the installation state.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "desktop/app/join_link_socket.h"
#include "desktop/app/restart_parent.h"
#include "desktop/league/league_join.h"
#include "desktop/window/page_rules.h"

namespace vorlune::desktop {
namespace {

// Without the option the result is an empty optional. With it, exactly one value must follow:
// decimal, above 1, within a signed 32-bit range, not this pid, and with nothing around it but an
// optional leading plus. Every refusal has kind alreadyRunning.
TEST(RestartParent, OptionIsReadStrictly) {
  const pid_t own = ::getpid();
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<pid_t> expected;  // none with ok false: refused
    bool ok;
  };
  const Row rows[] = {
      {"control: absent", {"vorlune://league/join"}, std::nullopt, true},
      {"valid", {"--restart-parent-pid", "4321"}, 4321, true},
      {"leading plus", {"--restart-parent-pid", "+4321"}, 4321, true},
      {"last argument", {"--restart-parent-pid"}, std::nullopt, false},
      {"two values follow", {"--restart-parent-pid", "4321", "x"}, std::nullopt, false},
      {"empty", {"--restart-parent-pid", ""}, std::nullopt, false},
      {"sign alone", {"--restart-parent-pid", "+"}, std::nullopt, false},
      {"one", {"--restart-parent-pid", "1"}, std::nullopt, false},
      {"zero", {"--restart-parent-pid", "0"}, std::nullopt, false},
      {"negative", {"--restart-parent-pid", "-4321"}, std::nullopt, false},
      {"own pid", {"--restart-parent-pid", std::to_string(own)}, std::nullopt, false},
      {"beyond 32 bits", {"--restart-parent-pid", "2147483648"}, std::nullopt, false},
      {"far beyond", {"--restart-parent-pid", "99999999999999999999999"}, std::nullopt, false},
      {"trailing text", {"--restart-parent-pid", "12a"}, std::nullopt, false},
      {"space", {"--restart-parent-pid", " 12"}, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // This pid is passed in, which is what the "own pid" row compares against.
    auto result = app::restartParent(row.arguments, own);
    ASSERT_EQ(bool(result), row.ok);
    if (row.ok) {
      EXPECT_EQ(*result, row.expected);
    } else {
      EXPECT_EQ(result.error().kind, HostError::Kind::alreadyRunning);
    }
  }
}

TEST(RestartParent, WaitEndsWhenThePredecessorExitsAndGivesUpAtTheLimit) {
  EXPECT_GE(app::kPredecessorWait, std::chrono::seconds(80)) << "a predecessor's quit can take about 75 s";
  // The child exits after 200 ms, so the 120 s wait must end with success long before its limit.
  pid_t child = ::fork();
  if (child == 0) {
    ::usleep(200'000);
    ::_exit(0);
  }
  // Reaped by a thread as soon as it exits, as the predecessor's own parent would.
  std::thread reaper([child] { ::waitpid(child, nullptr, 0); });
  EXPECT_TRUE(app::waitForPredecessor(child, std::chrono::seconds(120)));
  reaper.join();

  // This child waits for a signal, so the 200 ms wait reaches its limit; the child is then killed
  // and reaped so no process is left.
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }
  auto result = app::waitForPredecessor(sleeper, std::chrono::milliseconds(200));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HostError::Kind::alreadyRunning);
}

// Scheme, host and path must match exactly in lower case. Query items may come in any order, with
// extras, but challenge_id, challenge and period are all required. A challenge of 32 to 128
// characters passes, and a W- period passes while M- fails. A repeated name, an item without a
// value or a braced identifier fails.
TEST(JoinLinks, ParsedPasses) {
  const std::string id = "0b9f2a3c-4d5e-4f60-8a7b-1c2d3e4f5a6b";
  const std::string challenge(32, 'A');
  const std::string period = "W-20260105T000000Z";
  auto link = [&](const std::string& query) { return "vorlune://league/join?" + query; };
  const std::string good = "challenge_id=" + id + "&challenge=" + challenge + "&period=" + period;
  struct Row {
    const char* name;
    std::string url;
    bool ok;
  };
  const Row rows[] = {
      {"control", link(good), true},
      {"other order and an extra item",
       link("period=" + period + "&utm=x&challenge=" + challenge + "&challenge_id=" + id), true},
      {"upper-case identifier",
       link("challenge_id=0B9F2A3C-4D5E-4F60-8A7B-1C2D3E4F5A6B&challenge=" + challenge + "&period=" + period), true},
      {"128 characters", link("challenge_id=" + id + "&challenge=" + std::string(128, '_') + "&period=" + period),
       true},
      {"31 characters", link("challenge_id=" + id + "&challenge=" + std::string(31, 'a') + "&period=" + period), false},
      {"129 characters", link("challenge_id=" + id + "&challenge=" + std::string(129, 'a') + "&period=" + period),
       false},
      {"repeated name, same value", link(good + "&challenge_id=" + id), false},
      {"item without value", link(good + "&utm"), false},
      {"period M-", link("challenge_id=" + id + "&challenge=" + challenge + "&period=M-20260105T000000Z"), false},
      {"period_id in place of period", link("challenge_id=" + id + "&challenge=" + challenge + "&period_id=" + period),
       false},
      {"host League", "vorlune://League/join?" + good, false},
      {"scheme upper case", "Vorlune://league/join?" + good, false},
      {"other path", "vorlune://league/enter?" + good, false},
      {"braced identifier", link("challenge_id={" + id + "}&challenge=" + challenge + "&period=" + period), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto join = league::parseLeagueURL(row.url);
    EXPECT_EQ(join.has_value(), row.ok);
    if (join) {
      // The upper-case row compares equal to the lower-case id, so the identifier is stored in
      // lower case.
      EXPECT_EQ(join->challenge_id, id);
    }
  }
  // Only arguments whose scheme matches in any letter case are kept, whatever their path; options
  // and other schemes are dropped.
  EXPECT_EQ(app::linkArguments({"--x", link(good), "https://example.com", "VORLUNE://league"}),
            (std::vector<std::string>{link(good), "VORLUNE://league"}));
}

// A page is allowed only on the base's exact scheme, host and port, clicked or not. A clicked
// https or mailto link is refused but opened outside, the same link driven by script is only
// refused, and file, data, about and empty URLs are refused.
TEST(WindowRules, NavigationPolicy) {
  const std::string base = "http://127.0.0.1:8123";
  struct Row {
    const char* name;
    std::string url;
    bool clicked;
    bool allow;
    bool external;
  };
  const Row rows[] = {
      {"control: the service's page", "http://127.0.0.1:8123/league?x=1", false, true, false},
      {"clicked within the origin", "http://127.0.0.1:8123/", true, true, false},
      {"localhost by name", "http://localhost:8123/", false, false, false},
      {"other port", "http://127.0.0.1:8124/", true, false, false},
      {"no port while the base has one", "http://127.0.0.1/", false, false, false},
      {"https origin of the service", "https://127.0.0.1:8123/", false, false, false},
      {"clicked https", "https://example.com/a", true, false, true},
      {"script-driven https", "https://example.com/a", false, false, false},
      {"clicked mailto", "mailto:help@example.com", true, false, true},
      {"clicked file", "file:///etc/passwd", true, false, false},
      {"clicked data", "data:text/html,hi", true, false, false},
      {"about:blank", "about:blank", false, false, false},
      {"no URL", "", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // allow and openExternally are separate flags, so a refused link can still be opened outside.
    auto decision = window::decideNavigation(row.url, row.clicked, base);
    EXPECT_EQ(decision.allow, row.allow);
    EXPECT_EQ(decision.openExternally, row.external);
  }
  EXPECT_TRUE(window::decideNavigation("http://127.0.0.1/", false, "http://127.0.0.1").allow) << "two absent ports";
}

TEST(WindowRules, EditingShortcuts) {
  using window::EditingAction;
  const window::Modifiers control{false, true, false, false};
  const window::Modifiers controlShift{true, true, false, false};
  const window::Modifiers controlAlt{false, true, true, false};
  const window::Modifiers controlSuper{false, true, false, true};
  const window::Modifiers none{};
  struct Row {
    const char* name;
    window::Modifiers modifiers;
    char32_t key;
    std::optional<EditingAction> action;
  };
  // Control with a, c, x, v or z maps to select-all, copy, cut, paste and undo, and
  // Control-Shift-Z to redo. Upper-case C with Control alone is still copy, while any added
  // modifier, or none, gives nothing.
  const Row rows[] = {
      {"control: Control-C", control, 'c', EditingAction::copy},
      {"Control-A", control, 'a', EditingAction::selectAll},
      {"Control-X", control, 'x', EditingAction::cut},
      {"Control-V", control, 'v', EditingAction::paste},
      {"Control-Z", control, 'z', EditingAction::undo},
      {"Control-Shift-Z", controlShift, 'Z', EditingAction::redo},
      {"Caps Lock: Control-C as C", control, 'C', EditingAction::copy},
      {"Control-Shift-C", controlShift, 'c', std::nullopt},
      {"Control-Alt-C", controlAlt, 'c', std::nullopt},
      {"Control-Super-C", controlSuper, 'c', std::nullopt},
      {"C alone", none, 'c', std::nullopt},
      {"Control-Q", control, 'q', std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(window::editingAction(row.modifiers, row.key), row.action);
  }
  EXPECT_EQ(window::editingCommand(EditingAction::redo), "Redo");
}

TEST(WindowRules, InstallationState) {
  using window::InstallationState;
  // Only the path decides: one under /Volumes or an AppTranslocation folder counts as a disk
  // image, and the two other places shown count as installed.
  EXPECT_EQ(window::installationState("/home/u/Applications/Vorlune AI.app"), InstallationState::installed);
  EXPECT_EQ(window::installationState("/opt/x/Vorlune AI.app"), InstallationState::installed);
  EXPECT_EQ(window::installationState("/Volumes/Vorlune AI/Vorlune AI.app"), InstallationState::diskImage);
  EXPECT_EQ(window::installationState("/private/var/folders/x/AppTranslocation/y/d/Vorlune AI.app"),
            InstallationState::diskImage);
  EXPECT_EQ(window::wireWord(InstallationState::diskImage), "disk-image");
}

}  // namespace
}  // namespace vorlune::desktop
