/*
 * Tests for the localization library. They cover normalizing language tags to interface codes and
 * reading preferred tags from POSIX locale variables through a lookup function. They also cover
 * parsing .strings tables, including escapes, comments and UTF-8 checks, and filling {{...}}
 * placeholders. A fixture writes language bundles in a temporary folder to test fallback between
 * folders, configuring a Localization only once, and the table check against the English keys and
 * placeholders.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>

#include "localization/languages.h"
#include "localization/localization.h"
#include "localization/strings_table.h"
#include "localization/table_check.h"

namespace vorlune::localization {
namespace {

namespace fs = std::filesystem;

// Prints "none" for an empty result, so the rows can compare plain strings.
std::string show(std::optional<Language> language) { return language ? std::string(code(*language)) : "none"; }

TEST(Normalize, TagsGiveTheirInterfaceCode) {
  struct Row {
    std::optional<std::string_view> tag;
    std::string expected;
  };
  // A region or codeset is dropped, for example "en_US" gives "en". For Chinese, the script or
  // region picks Hant or Hans, and bare "zh" gives zh-Hans. "no" maps to nb while "nn" does not,
  // and tags with three parts or a codeset suffix give none.
  const Row rows[] = {
      {"en", "en"},
      {"EN", "en"},
      {"en_US", "en"},
      {"en-GB", "en"},
      {" \t fr-CA\n ", "fr"},
      {"\xC2\xA0"
       "de\xE2\x80\xA8",
       "de"},  // Unicode blanks count as white space
      {"zh-Hant", "zh-Hant"},
      {"zh_TW", "zh-Hant"},
      {"zh-HK", "zh-Hant"},
      {"zh-MO-x", "zh-Hant"},
      {"zh", "zh-Hans"},
      {"zh-Hans", "zh-Hans"},
      {"zh-CN", "zh-Hans"},
      {"zh_SG", "zh-Hans"},
      {"no", "nb"},
      {"nb", "nb"},
      {"no-NO", "nb"},
      {"nb_NO", "nb"},
      {"nn", "none"},
      {"pt-BR", "pt"},
      {"ja-JP", "ja"},
      {"ko-KR", "ko"},
      {"zh-Hant-TW", "none"},
      {"zh-Hans-CN", "none"},
      {"zh-TWN", "none"},
      {"pl", "none"},
      {"", "none"},
      {"  \n", "none"},
      {std::nullopt, "none"},
      {"--sv-SE", "sv"},
      {"-", "none"},
      {"zh-Hant", "zh-Hant"},
      {"ZH_hant", "zh-Hant"},
      {"zh-TW.UTF-8", "none"},
      {"\xE2\x84\xAAo", "ko"},  // the Kelvin sign lower-cases to "k"
  };
  for (const Row& row : rows) {
    // Quotes the tag in the trace, so blank tags are visible.
    SCOPED_TRACE(row.tag ? "\"" + std::string(*row.tag) + "\"" : "no value");
    EXPECT_EQ(show(normalize(row.tag)), row.expected);
  }
}

TEST(Normalize, EveryCodeNormalizesToItselfAndOnlyExactCodesAreCodes) {
  // Every allowed code must round-trip through both normalize and fromCode.
  for (Language language : kAllowed) {
    SCOPED_TRACE(code(language));
    EXPECT_EQ(normalize(code(language)), language);
    EXPECT_EQ(fromCode(code(language)), language);
  }
  // fromCode takes only exact codes, with no case folding and no region stripping, unlike
  // normalize.
  EXPECT_EQ(fromCode("zh-hant"), std::nullopt);
  EXPECT_EQ(fromCode("EN"), std::nullopt);
  EXPECT_EQ(fromCode("en-US"), std::nullopt);
}

TEST(PreferredLanguages, PosixLocalesBecomeTagsInPrecedenceOrder) {
  struct Row {
    std::string name;
    std::map<std::string, std::string> environment;
    std::vector<std::string> tags;
    std::string chosen;
  };
  // LANGUAGE adds its colon-separated entries ahead of the single locale taken from LC_ALL,
  // LC_MESSAGES or LANG, in that order. An empty value counts as unset, and C or POSIX give no
  // tag. The chosen language is the first usable tag, or "en" when none is usable.
  const Row rows[] = {
      {"nothing set", {}, {}, "en"},
      {"LANG only", {{"LANG", "de_DE.UTF-8"}}, {"de_DE"}, "de"},
      {"codeset and modifier dropped", {{"LANG", "zh_TW.UTF-8@radical"}}, {"zh_TW"}, "zh-Hant"},
      {"LC_ALL beats LC_MESSAGES and LANG",
       {{"LC_ALL", "fr_FR"}, {"LC_MESSAGES", "ja_JP"}, {"LANG", "de_DE"}},
       {"fr_FR"},
       "fr"},
      {"LC_MESSAGES beats LANG", {{"LC_MESSAGES", "ja_JP.eucJP"}, {"LANG", "de_DE"}}, {"ja_JP"}, "ja"},
      {"empty LC_ALL is unset", {{"LC_ALL", ""}, {"LANG", "sv_SE"}}, {"sv_SE"}, "sv"},
      {"LANGUAGE list first", {{"LANGUAGE", "pl:nb_NO:en"}, {"LANG", "de_DE"}}, {"pl", "nb_NO", "en", "de_DE"}, "nb"},
      {"C and POSIX name no language", {{"LANGUAGE", "C"}, {"LANG", "POSIX"}}, {}, "en"},
      {"C.UTF-8 names no language", {{"LANG", "C.UTF-8"}}, {}, "en"},
      {"script tag then usable tag", {{"LANGUAGE", "zh-Hans-CN:de-DE"}}, {"zh-Hans-CN", "de-DE"}, "de"},
      {"only an unusable tag", {{"LANGUAGE", "zh-Hans-CN"}}, {"zh-Hans-CN"}, "en"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The lambda stands in for getenv, reading only the row's map.
    auto tags = preferredLanguages([&](const char* name) -> std::optional<std::string> {
      auto found = row.environment.find(name);
      if (found == row.environment.end()) return std::nullopt;
      return found->second;
    });
    EXPECT_EQ(tags, row.tags);
    EXPECT_EQ(code(chooseLanguage(std::nullopt, tags)), row.chosen);
  }
  // A saved language is taken even when the preferred tags name another.
  EXPECT_EQ(chooseLanguage(Language::ko, {"de"}), Language::ko);  // a saved choice wins
}

TEST(StringsTable, ReadsEntriesEscapesAndComments) {
  // The text starts with a UTF-8 byte order mark and mixes block and line comments. The \U escapes
  // take four hex digits and come out as UTF-8 bytes.
  auto table = parseStrings(
      "\xEF\xBB\xBF/* header\n comment */\n"
      "\"a\" = \"plain\";  // trailing comment\n"
      "\"b\"=\"quote \\\" backslash \\\\ line\\nfeed tab\\t\";\n"
      "\"c\" = \"\\U00e9\\U4E2D {{name}}\";\n"
      "\"d\" = \"\";\n");
  ASSERT_TRUE(table);
  // The empty value of "d" still counts as an entry.
  EXPECT_EQ(table->size(), 4u);
  EXPECT_EQ(table->at("a"), "plain");
  EXPECT_EQ(table->at("b"), "quote \" backslash \\ line\nfeed tab\t");
  EXPECT_EQ(table->at("c"), "\xC3\xA9\xE4\xB8\xAD {{name}}");
  EXPECT_EQ(table->at("d"), "");
}

TEST(StringsTable, RefusesMalformedTablesWhole) {
  struct Row {
    std::string name;
    std::string text;
    std::size_t line;
  };
  const Row rows[] = {
      {"missing semicolon", "\"a\" = \"x\"\n\"b\" = \"y\";\n", 2},
      {"key twice", "\"a\" = \"x\";\n\"a\" = \"y\";\n", 2},
      {"unterminated string", "\"a\" = \"x;\n", 1},
      {"unclosed comment", "\"a\" = \"x\"; /* open\n", 1},
      {"unknown escape", "\n\n\"a\" = \"\\q\";", 3},
      {"surrogate escape", "\"a\" = \"\\UD800\";", 1},
      {"unquoted key", "a = \"x\";", 1},
      {"invalid UTF-8", "\"a\" = \"\xC3\x28\";", 0},
      {"overlong UTF-8", "\"a\" = \"\xC0\xAF\";", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StringsParseError error;
    // One bad entry rejects the whole table, so no partial table is returned.
    EXPECT_FALSE(parseStrings(row.text, &error));
    EXPECT_EQ(error.line, row.line);
    EXPECT_FALSE(error.message.empty());
  }
  EXPECT_TRUE(parseStrings("\"a\" = \"x\";"));  // control row
  // An empty text is a valid table with no entries.
  EXPECT_TRUE(parseStrings(""));
}

// The whole text, comments included, must be UTF-8; a NUL byte is a character like any other.
TEST(StringsTable, ChecksTheWholeTextAsUtf8) {
  struct Row {
    std::string name;
    std::string text;
    bool accepted;
  };
  // Rows with a NUL byte are built with an explicit length of 12, so the embedded NUL is kept
  // instead of ending the string.
  const Row rows[] = {
      {"control", "\"a\" = \"x\"; // \xC3\xA9", true},
      {"U+10FFFF and U+FFFF", "\"a\" = \"\xF4\x8F\xBF\xBF\xEF\xBF\xBF\";", true},
      {"NUL in a value", std::string("\"a\" = \"x\0y\";", 12), true},
      {"lone continuation byte in a comment", "\"a\" = \"x\"; // \x80", false},
      {"overlong form", "\"a\" = \"\xE0\x80\xAF\";", false},
      {"surrogate", "\"a\" = \"\xED\xA0\x80\";", false},
      {"above U+10FFFF", "\"a\" = \"\xF4\x90\x80\x80\";", false},
      {"character cut off by the end of the text", "\"a\" = \"x\"; // \xE2\x82", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StringsParseError error;
    const auto table = parseStrings(row.text, &error);
    EXPECT_EQ(static_cast<bool>(table), row.accepted);
    if (!row.accepted) {
      // Every UTF-8 failure reports the same message, whether the bad bytes are in a key, a value
      // or a comment.
      EXPECT_EQ(error.message, "not UTF-8");
    }
  }
  // The NUL byte survives parsing into the value.
  const auto withNul = parseStrings(std::string("\"a\" = \"x\0y\";", 12));
  ASSERT_TRUE(withNul);
  EXPECT_EQ(withNul->at("a"), std::string("x\0y", 3));
}

TEST(Placeholders, AreReplacedEverywhereAndInsertedTextIsNotExpandedAgain) {
  EXPECT_EQ(fillPlaceholders("Vorlune AI is missing {{name}}.", {{"{{name}}", "the desktop interface"}}),
            "Vorlune AI is missing the desktop interface.");
  EXPECT_EQ(fillPlaceholders("{{a}} and {{a}}", {{"{{a}}", "x"}}), "x and x");
  // Replacement is one pass, so inserted text that looks like a placeholder stays as it is.
  EXPECT_EQ(fillPlaceholders("{{a}}", {{"{{a}}", "{{a}}{{a}}"}}), "{{a}}{{a}}");
  EXPECT_EQ(fillPlaceholders("{{Name}} {{name}}", {{"{{name}}", "n"}}), "{{Name}} n");  // case-sensitive
  // Unknown placeholders are left in the text.
  EXPECT_EQ(fillPlaceholders("status {{statusCode_0}}", {}), "status {{statusCode_0}}");
}

// A language bundle in a private temporary folder.
class BundleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place and creates the folder with owner-only access.
    char pattern[] = "/tmp/vorlune-localization-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  // Writes the table as Localizable.strings in the named folder, creating the folder when needed.
  // Passing "." puts it in the bundle root.
  void table(const std::string& folder, const std::string& text) {
    fs::create_directories(root_ / folder);
    std::ofstream(root_ / folder / "Localizable.strings") << text;
  }
  LanguageBundle bundle() const { return {root_}; }
  fs::path root_;
};

TEST_F(BundleFixture, MissingLanguageFallsBackToEnglishFolderThenToTheProgramsText) {
  table("en.lproj", "\"hostError.alreadyRunning\" = \"English table text.\";\n");
  table("de.lproj", "\"hostError.alreadyRunning\" = \"Läuft bereits.\";\n");
  table("ja.lproj", "\"hostError.alreadyRunning\" = \"broken;\n");  // malformed: no texts at all

  struct Row {
    Language language;
    std::string folder;
    std::string text;
  };
  // Where a language folder exists, it is chosen even when its table is malformed. Text lookups
  // then fall back to the program's own text rather than to English.
  const Row rows[] = {
      {Language::de, "de.lproj", "Läuft bereits."},
      {Language::fr, "en.lproj", "English table text."},             // no fr.lproj
      {Language::ja, "ja.lproj", "Vorlune AI is already running."},  // unreadable table: program's text
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(code(row.language));
    Catalog catalog = chooseCatalog(bundle(), row.language);
    EXPECT_EQ(catalog.folder(), root_ / row.folder);
    EXPECT_EQ(catalog.text("hostError.alreadyRunning", "Vorlune AI is already running."), row.text);
  }
  // A key missing from the table takes the given fallback, and placeholders are still filled in
  // that fallback.
  Catalog german = chooseCatalog(bundle(), Language::de);
  EXPECT_EQ(german.text("hostError.missingResource", "Vorlune AI is missing {{name}}.",
                        {{"{{name}}", "the desktop interface"}}),
            "Vorlune AI is missing the desktop interface.");  // key not in the table
}

TEST_F(BundleFixture, WithoutAnyLanguageFolderTheBundleItselfIsUsed) {
  table(".", "\"k\" = \"bundle's own\";\n");
  Catalog catalog = chooseCatalog(bundle(), Language::fr);
  // With no .lproj folders, the catalog uses the root folder itself.
  EXPECT_EQ(catalog.folder(), root_);
  EXPECT_EQ(catalog.text("k", "fallback"), "bundle's own");
}

TEST_F(BundleFixture, ConfigureChoosesOnceAndTheMainBundleServesUntilThen) {
  table("en.lproj", "\"k\" = \"english\";\n");
  table("sv.lproj", "\"k\" = \"svenska\";\n");
  table("fi.lproj", "\"k\" = \"suomi\";\n");
  Localization localization;
  // Before a main bundle is set, every lookup returns the fallback.
  EXPECT_EQ(localization.text("k", "fallback"), "fallback");
  // The preferred tag fi_FI picks the fi folder.
  localization.setMainBundle(bundle(), {"fi_FI"});
  EXPECT_EQ(localization.text("k", "fallback"), "suomi");
  // configure puts its saved language ahead of the preferred tags.
  EXPECT_EQ(localization.configure(Language::sv, bundle(), {"fi_FI"}), Language::sv);
  EXPECT_EQ(localization.text("k", "fallback"), "svenska");
  // A second configure keeps the first choice and returns it.
  EXPECT_EQ(localization.configure(Language::fi, bundle(), {}), Language::sv);  // set once
  EXPECT_EQ(localization.text("k", "fallback"), "svenska");
  EXPECT_EQ(localization.configured(), Language::sv);
}

TEST_F(BundleFixture, TableCheckFindsLostKeysPlaceholdersAndLanguages) {
  const std::string english = "\"a\" = \"A {{name}}\";\n\"b\" = \"B\";\n";
  // Writes the English table for every allowed language, so the control run must find no problems.
  for (Language language : kAllowed) table(std::string(code(language)) + ".lproj", english);
  EXPECT_TRUE(checkTables(root_).empty());  // control

  // Dropping {{name}} from "a" is reported as a placeholder mismatch.
  table("de.lproj", "\"a\" = \"A\";\n\"b\" = \"B\";\n");
  table("fr.lproj", "\"a\" = \"A {{name}}\";\n");
  table("it.lproj", english + "\"c\" = \"C\";\n");
  table("ja.lproj", "\"a\" = \"A {{name}}\";\n\"b\" = \"\";\n");
  // A missing language folder is reported by the path of its table file.
  fs::remove_all(root_ / "ko.lproj");
  table("nl.lproj", "\"a\" = \"A {{Name}}\";\n\"b\" = \"B\";\n");
  auto problems = checkTables(root_);
  const std::vector<std::string> expected = {
      "de: placeholders of \"a\" differ from the English text",
      "fr: missing key \"b\"",
      "it: key \"c\" is not in English",
      "nl: placeholders of \"a\" differ from the English text",
      "ja: empty text for \"b\"",
      "ko.lproj/Localizable.strings: missing",
  };
  // The problems are compared as an ordered list, so the order checkTables reports them in is part
  // of what is tested.
  EXPECT_EQ(problems, expected);
}

TEST(LanguageTables, TheShippedTablesPassTheCheck) {
  // Reports every problem in the shipped tables as its own failure, instead of stopping at the
  // first one.
  auto problems = checkTables(VORLUNE_LOCALIZATION_TABLES);
  for (const auto& problem : problems) ADD_FAILURE() << problem;
}

}  // namespace
}  // namespace vorlune::localization
