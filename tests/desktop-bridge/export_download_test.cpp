// Export names, the save into Downloads and the folder registration, against the fake HTTP client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/bridge/export_download.h"
#include "tests/support/test_folder.h"

namespace vorlune::desktop::bridge {
namespace {

namespace fs = std::filesystem;
using json::Json;

const std::string kJob = "0123456789abcdef0123456789abcdef";
const ServiceSession kSession{"http://127.0.0.1:5000", std::string(64, '9')};

using Answer = platform::FakeHttpClient::Reply;
Answer answer(long status, std::string body, platform::HttpHeaders headers = {}) {
  Answer reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}
Answer failing(platform::HttpStatus failure) {
  Answer reply;
  reply.failure = failure;
  return reply;
}

void touch(const fs::path& path) { std::ofstream(path) << "taken"; }

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The fallback name carries the first eight characters of the job id, as the assertion below pins
// for kJob.
TEST(ExportNames, SafeFilenameKeepsOnlyAPlainLastComponent) {
  const std::string fallback = fallbackExportName(kJob);
  ASSERT_EQ(fallback, "Vorlune-01234567.vorlune");
  struct Case {
    const char* name;
    std::optional<std::string> suggested;
    std::string result;
  };
  // Folder parts are stripped down to the last path component, so "a/b/" keeps "b". Names that end
  // up empty, ".", ".." or only a separator get the fallback. The limit counts bytes, not
  // characters: 240 bytes pass and 241 fall back. The UTF-8 case is 181 + 2 + 58 = 241 bytes, so
  // it falls back even though it has fewer characters.
  const Case cases[] = {
      {"control", "report.zip", "report.zip"},
      {"folder parts", "../../x.zip", "x.zip"},
      {"trailing slash", "a/b/", "b"},
      {"240 bytes", std::string(240, 'r'), std::string(240, 'r')},
      {"241 bytes", std::string(241, 'r'), fallback},
      {"239 letters in 241 bytes", std::string(181, 'r') + "\xc3\xa9" + std::string(58, 'r'), fallback},
      {"none", std::nullopt, fallback},
      {"empty", "", fallback},
      {"parent", "a/..", fallback},
      {"dot", ".", fallback},
      {"root", "/", fallback},
  };
  // SCOPED_TRACE labels any failure with the case name, since every case runs through the same
  // EXPECT.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safeFilename(c.suggested, fallback), c.result);
  }
}

// A taken name gets " N" inserted before its extension, or appended when it has none. N counts up
// from 2 past every taken number: report.zip and report 2.zip exist, so report.zip becomes report
// 3.zip.
TEST(ExportNames, AvailableDestinationNumbersTakenNames) {
  testing::TestFolder folder;
  auto directory = platform::Directory::open(folder.path().string());
  ASSERT_TRUE(directory);
  touch(folder.path() / "report.zip");
  touch(folder.path() / "report 2.zip");
  touch(folder.path() / "notes");
  fs::create_symlink(folder.path() / "nowhere", folder.path() / "link.txt");  // dangling: still taken
  struct Case {
    const char* name;
    std::string result;
  };
  const Case cases[] = {
      {"free.zip", "free.zip"},
      {"report.zip", "report 3.zip"},
      {"notes", "notes 2"},
      {"link.txt", "link 2.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(availableDestination(*directory, c.name), c.result);
  }
}

// The expected results show several rules. The header name matches in any letter case. A quoted
// filename loses its backslash escapes. A percent-encoded UTF-8 filename* wins over a plain
// filename. Without the header, the last segment of the final URL, "download", is used.
TEST(ExportNames, SuggestedNameComesFromTheDispositionElseTheUrl) {
  struct Case {
    const char* name;
    platform::HttpHeaders headers;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"quoted", {{"content-disposition", R"(attachment; filename="report \"1\".zip")"}}, R"(report "1".zip)"},
      {"token", {{"Content-Disposition", "attachment; filename=report.zip; size=3"}}, "report.zip"},
      {"encoded wins",
       {{"Content-Disposition", "attachment; filename=x.zip; filename*=UTF-8''r%C3%A9sum%C3%A9.zip"}},
       "r\xc3\xa9sum\xc3\xa9.zip"},
      {"no header", {}, "download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::HttpResponse response;
    // The URL ends in "/download", which is what the case without a header expects back.
    response.finalUrl = "http://127.0.0.1:5000/api/v1/jobs/" + kJob + "/download";
    response.headers = c.headers;
    EXPECT_EQ(suggestedFilename(response), c.result);
  }
}

// Each test gets a fresh Downloads folder and a private tmp folder under its own test folder, so
// saves never touch the real home.
class SaveExportTest : public ::testing::Test {
 protected:
  SaveExportTest() {
    fs::create_directory(downloads());
    fs::create_directory(temporary());
    fs::permissions(temporary(), fs::perms::owner_all);
  }
  fs::path downloads() const { return root_.path() / "Downloads"; }
  fs::path temporary() const { return root_.path() / "tmp"; }
  // Runs one saveExport with a client that records every request into requests_ and answers with
  // reply. Capturing reply by reference holds because http is destroyed before this function
  // returns.
  Result<SavedExport, ExportFailure> save(Answer reply) {
    platform::FakeHttpClient http([&](const platform::HttpRequest& request) {
      requests_.push_back(request);
      return reply;
    });
    return saveExport(http, kSession, kJob, {downloads().string(), temporary().string()});
  }

  testing::TestFolder root_;
  std::vector<platform::HttpRequest> requests_;
};

// The saved file must hold the body exactly, with owner-only read and write, and nothing may
// remain in tmp afterwards.
TEST_F(SaveExportTest, SavesUnderAFreeNumberedNameWithMode0600) {
  touch(downloads() / "report.zip");
  touch(downloads() / "report 2.zip");
  auto saved = save(answer(200, "ZIPDATA", {{"Content-Disposition", "attachment; filename=\"report.zip\""}}));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->filename, "report 3.zip");
  EXPECT_EQ(saved->path, (downloads() / "report 3.zip").string());
  EXPECT_EQ(saved->payload(), (Json{{"filename", "report 3.zip"}, {"path", saved->path}}));
  std::ifstream in(saved->path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ZIPDATA");
  struct stat status {};
  // lstat examines the path itself, so a symlink placed there would be reported as a link rather
  // than as its target.
  ASSERT_EQ(::lstat(saved->path.c_str(), &status), 0);
  // Masking with 07777 drops the file-type bits, leaving the permission, setuid, setgid and sticky
  // bits.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_TRUE(namesIn(temporary()).empty());
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].method, "GET");
  EXPECT_EQ(requests_[0].url, "http://127.0.0.1:5000/api/v1/jobs/" + kJob + "/download");
  EXPECT_EQ(requests_[0].headers, (platform::HttpHeaders{{"X-Vorlune-Session", kSession.token}}));
  // A single download may run for up to an hour before the client gives up.
  EXPECT_EQ(requests_[0].timeout, std::chrono::seconds(3600));
}

TEST_F(SaveExportTest, UnsafeSuggestionsSaveUnderTheFallbackName) {
  for (const std::string& disposition :
       std::vector<std::string>{"attachment; filename=\"\"", "attachment; filename=\"a/..\"",
                                "attachment; filename=" + std::string(241, 'n')}) {
    SCOPED_TRACE(disposition);
    // Clearing Downloads each round keeps an earlier save from making the fallback name taken. The
    // save still succeeds with the folder gone.
    fs::remove_all(downloads());
    auto saved = save(answer(200, "x", {{"Content-Disposition", disposition}}));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->filename, "Vorlune-01234567.vorlune");
  }
}

// A bad status or a failed transfer maps to notDownloaded. A Downloads folder that cannot take a
// file maps to notSaved. In every case neither folder may keep a partial file.
TEST_F(SaveExportTest, FailuresLeaveNothingBehind) {
  enum class Downloads { folder, readOnly, file };
  struct Case {
    const char* name;
    Answer reply;
    Downloads downloads;
    ExportFailure failure;
  };
  const Case cases[] = {
      {"status 404", answer(404, "missing"), Downloads::folder, ExportFailure::notDownloaded},
      {"transfer failed", failing(platform::HttpStatus::transferFailed), Downloads::folder,
       ExportFailure::notDownloaded},
      {"Downloads not writable", answer(200, "x"), Downloads::readOnly, ExportFailure::notSaved},
      {"Downloads is a file", answer(200, "x"), Downloads::file, ExportFailure::notSaved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Root bypasses permission checks, so the read-only folder would not make the save fail.
    if (c.downloads == Downloads::readOnly && ::geteuid() == 0) continue;  // root writes anyway
    fs::remove_all(downloads());
    if (c.downloads == Downloads::file) {
      touch(downloads());
    } else {
      fs::create_directory(downloads());
    }
    // Read and execute only: the folder can be listed but no file can be created in it.
    if (c.downloads == Downloads::readOnly) fs::permissions(downloads(), fs::perms::owner_read | fs::perms::owner_exec);
    auto saved = save(c.reply);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.failure);
    // A file named Downloads cannot be listed, so only folder cases are checked here.
    if (c.downloads != Downloads::file) {
      // Write permission comes back first so the next round's remove_all and the test folder's
      // cleanup can delete the folder.
      fs::permissions(downloads(), fs::perms::owner_all);
      EXPECT_TRUE(namesIn(downloads()).empty());
    }
    EXPECT_TRUE(namesIn(temporary()).empty());
  }
  EXPECT_EQ(exportFailureText(ExportFailure::notDownloaded), "The local export could not be downloaded.");
  EXPECT_EQ(exportFailureText(ExportFailure::notSaved), "The export could not be saved in Downloads.");
}

// Only a 200 answer whose selection_token, name and expires_at are all strings yields a result,
// and extra keys such as "x" are dropped. Any other status, shape, non-JSON body or transport
// failure yields nullopt. A path that is not valid UTF-8 is refused before any request is sent.
TEST(FolderRegistration, AnswersTheSelectionOrRefuses) {
  const std::string selection = R"({"selection_token":"t","name":"Photos","expires_at":"2026-01-01T00:00:00Z","x":1})";
  struct Case {
    const char* name;
    std::string path;
    Answer reply;
    bool sent;
    std::optional<Json> result;
  };
  const Case cases[] = {
      {"control", "/home/u/Photos", answer(200, selection), true,
       Json{{"selection_token", "t"}, {"name", "Photos"}, {"expires_at", "2026-01-01T00:00:00Z"}}},
      {"refused", "/home/u/Photos", answer(403, selection), true, std::nullopt},
      {"missing key", "/home/u/Photos", answer(200, R"({"selection_token":"t","name":"Photos"})"), true, std::nullopt},
      {"number for a string", "/home/u/Photos", answer(200, R"({"selection_token":1,"name":"P","expires_at":"e"})"),
       true, std::nullopt},
      {"not JSON", "/home/u/Photos", answer(200, "<html>"), true, std::nullopt},
      {"unreachable", "/home/u/Photos", failing(platform::HttpStatus::couldNotConnect), true, std::nullopt},
      {"path that is not UTF-8", "/home/u/\xff", answer(200, selection), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda captures c by reference, and c outlives http within this iteration.
    platform::FakeHttpClient http([&](const platform::HttpRequest&) { return c.reply; });
    EXPECT_EQ(registerFolder(http, kSession, c.path), c.result);
    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].url, "http://127.0.0.1:5000/api/v1/native/folder-selections");
    // The body must equal exactly the JSON dump of {"path": path}, with no other keys.
    EXPECT_EQ(requests[0].body, Json({{"path", c.path}}).dump());
    EXPECT_EQ(requests[0].headers, (platform::HttpHeaders{{"Content-Type", "application/json"},
                                                          {"X-Vorlune-Native", "vorlune-native-v1"},
                                                          {"X-Vorlune-Session", kSession.token}}));
  }
  EXPECT_EQ(folderNotAuthorizedText(), "The selected folder could not be authorized.");
}

}  // namespace
}  // namespace vorlune::desktop::bridge
