// The command line and the message language, through the program: a refused request writes no
// status file; an accepted one reaches the installation (here failing on the missing image, which
// writes the status file).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "localization/strings_table.h"
#include "tests/updater/support.h"

namespace vorlune::updater::testing {
namespace {

// The English text for both outcomes in the first test: a refused request prints it, and so does
// an accepted request once it fails on the missing image, so this text alone cannot tell the two
// apart.
constexpr const char* kInvalidEnglish = "The update request is invalid.\n";

using Edit = std::function<void(std::vector<std::string>&, const Machine&)>;

// Looks only at even positions, where option names stand, and overwrites the value after each
// match. The bound i + 1 < size keeps the value slot in range, and an absent option leaves the
// list unchanged. With {"--build","42","--version","1.1.0"} and option "--version", i=2 matches
// and index 3 gets the new text.
void setValue(std::vector<std::string>& arguments, const std::string& option, const std::string& value) {
  for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
    if (arguments[i] == option) arguments[i + 1] = value;
  }
}

// Both strings are captured by copy, so the returned edit stays valid in the row table after the
// temporaries it was built from are gone.
Edit value(const std::string& option, const std::string& text) {
  return [=](std::vector<std::string>& a, const Machine&) { setValue(a, option, text); };
}

// The path is computed only when the edit runs, from that row's Machine, because each row gets
// fresh folders whose locations are unknown when the table is built.
Edit path(const std::string& option, std::function<fs::path(const Machine&)> make) {
  return [=](std::vector<std::string>& a, const Machine& m) { setValue(a, option, make(m).string()); };
}

// One case: how to change the control arguments, and whether the updater should accept the result,
// which the test reads from whether the status file exists.
struct Row {
  const char* name;
  Edit edit;
  bool accepted;
};

TEST(UpdaterCommandLine, ChecksEveryRuleBeforeTouchingAnything) {
  // The control is sixteen arguments in option-value pairs, since removing one or adding one is
  // refused. The fixed indices rely on that layout: a[1] is the parent pid's value and a[8] is an
  // option name.
  const std::vector<Row> rows = {
      {"control", [](auto&, auto&) {}, true},
      {"fifteen arguments", [](auto& a, auto&) { a.pop_back(); }, false},
      {"seventeen arguments", [](auto& a, auto&) { a.push_back("x"); }, false},
      {"unknown option", [](auto& a, auto&) { a[8] = "--bulid"; }, false},
      {"option twice", [](auto& a, auto&) { a[8] = "--version"; }, false},
      {"pid 1", value("--parent-pid", "1"), false},
      {"pid 0", value("--parent-pid", "0"), false},
      {"negative pid", value("--parent-pid", "-5"), false},
      {"pid with letters", value("--parent-pid", "12a"), false},
      {"pid with trailing space", value("--parent-pid", "12 "), false},
      {"pid beyond 32 bits", value("--parent-pid", "2147483648"), false},
      {"pid with plus sign", [](auto& a, auto&) { a[1] = "+" + a[1]; }, true},
      {"build zero", value("--build", "0"), false},
      {"build with leading zero", value("--build", "042"), false},
      {"build with a dot", value("--build", "4.2"), false},
      {"version of two numbers", value("--version", "1.1"), false},
      {"upper-case DMG", path("--dmg", [](auto& m) { return m.updates() / "x.DMG"; }), true},
      {"image outside updates", path("--dmg", [](auto& m) { return m.state() / "x.dmg"; }), false},
      {"image with another extension", path("--dmg", [](auto& m) { return m.updates() / "x.zip"; }), false},
      {"target in letter case", path("--target", [](auto& m) { return m.applications() / "vorlune AI.app"; }), false},
      {"target in another folder", path("--target", [](auto& m) { return m.root() / "Vorlune AI.app"; }), true},
      {"status through ..", path("--status", [](auto& m) { return m.updates() / "../updates/./update-status.json"; }),
       true},
      {"status elsewhere", path("--status", [](auto& m) { return m.state() / "update-status.json"; }), false},
      {"language bundle through ..",
       path("--localization-bundle", [](auto& m) { return m.updates() / "x/../VorluneUpdaterLocalization.bundle"; }),
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new Machine per row keeps one row's status file from making the next row look accepted.
    Machine machine;
    std::vector<std::string> arguments = machine.arguments(exitedPid());
    row.edit(arguments, machine);
    const RunResult result = machine.run(arguments);
    // Exit code 1 for every row, accepted or not, because an accepted request still fails later on
    // the missing image.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.standardError, kInvalidEnglish);  // the missing image gives the same text
    // The rows differ only here: a refused request stops before writing anything, and an accepted
    // one gets as far as writing the failure status.
    EXPECT_EQ(fs::exists(machine.statusFile()), row.accepted);
  }
}

// Reads the translated line straight from the language table and adds the newline that ends the
// updater's message, so it compares with standard error just as kInvalidEnglish does.
std::string tableText(const std::string& language, const std::string& key) {
  std::ifstream in(std::string(LANGUAGE_TABLES) + "/" + language + ".lproj/Localizable.strings");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  return localization::parseStrings(text).value().at(key) + "\n";
}

struct LanguageRow {
  const char* name;
  std::string savedChoice;  // app-locale.v1.json, empty: none
  // Extra variables for the run's environment, such as a LANGUAGE preference.
  std::vector<std::string> environment;
  std::function<void(std::vector<std::string>&, const Machine&)> edit;
  std::string expected;
};

TEST(UpdaterLanguage, MessagesFollowTheSavedChoiceAndTheStagedBundle) {
  const std::string german = tableText("de", "updater.invalidArguments");
  const std::string french = tableText("fr", "updater.invalidArguments");
  auto noEdit = [](auto&, auto&) {};
  // The expectations set the order. A saved choice beats LANGUAGE (German despite fr), and a
  // regional tag like de_AT reaches the German table. When the saved locale is pl, LANGUAGE
  // decides. Without the staged bundle under its expected option and name, the message stays
  // English.
  const std::vector<LanguageRow> rows = {
      {"control: no choice, no preference", "", {}, noEdit, kInvalidEnglish},
      {"saved choice", R"({"locale":"de"})", {"LANGUAGE=fr"}, noEdit, german},
      {"saved tag normalized", R"({"locale":"de_AT"})", {}, noEdit, german},
      {"preferred language without a saved choice", R"({"locale":"pl"})", {"LANGUAGE=fr_CA"}, noEdit, french},
      {"bundle option missing",
       R"({"locale":"de"})",
       {},
       [](auto& a, auto&) { a[14] = "--localization-bundl"; },
       kInvalidEnglish},
      {"bundle misnamed",
       R"({"locale":"de"})",
       {},
       [](auto& a, auto& m) {
         // The folder exists under another name and the argument points to it, so only the
         // bundle's name differs from the control.
         fs::rename(m.updates() / "VorluneUpdaterLocalization.bundle", m.updates() / "Other.bundle");
         a[15] = (m.updates() / "Other.bundle").string();
       },
       kInvalidEnglish},
  };
  for (const LanguageRow& row : rows) {
    SCOPED_TRACE(row.name);
    Machine machine;
    // The temporary stream writes and closes the file within this statement, before the updater
    // runs. An empty choice writes no file.
    if (!row.savedChoice.empty()) std::ofstream(machine.state() / "app-locale.v1.json") << row.savedChoice;
    // Build "0", which the first test shows is refused, makes every row an invalid request. Each
    // row therefore prints the invalid-arguments message, and only its language varies.
    std::vector<std::string> arguments = machine.arguments(exitedPid(), "1.1.0", "0");
    row.edit(arguments, machine);
    EXPECT_EQ(machine.run(arguments, row.environment).standardError, row.expected);
  }
}

TEST(UpdaterLanguage, AWellFormedBundlePathWithNothingThereIsAcceptedAndSpeaksEnglish) {
  Machine machine;
  std::ofstream(machine.state() / "app-locale.v1.json") << R"({"locale":"de"})";
  // The bundle path stays well formed but points at nothing. The request is still accepted, as the
  // status file shows, yet the saved German choice cannot be used, so English is printed.
  fs::remove_all(machine.updates() / "VorluneUpdaterLocalization.bundle");
  const RunResult result = machine.run(machine.arguments(exitedPid()));
  EXPECT_EQ(result.standardError, kInvalidEnglish);
  EXPECT_TRUE(fs::exists(machine.statusFile()));
}

}  // namespace
}  // namespace vorlune::updater::testing
