// The host API in the real application and web view: the stand-in desktop service serves
// bridge_page.html, which follows a plan of host API calls and raw messages (its "first" steps,
// a reload, its "second" steps) and reports what the page saw; the test compares that with what
// the service received and with the files the application wrote.
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>

#include "tests/desktop/application_fixture.h"

namespace vorlune::desktop {
namespace {

// Owns a name on the session bus (a private one under the suite) from a connection of its own and
// serves one object there, in a thread of its own; closing the connection gives the name back.
class BusStandIn {
 public:
  BusStandIn(const char* name, const char* path, const char* xml, const GDBusInterfaceVTable& table)
      : name_(name), path_(path), xml_(xml), table_(table) {
    std::promise<bool> ready;
    auto owned = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    available_ = owned.get();
  }
  virtual ~BusStandIn() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool available() const { return available_; }

 protected:
  std::mutex mutex_;

 private:
  void serve(std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = connect();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_, nullptr);
    const bool owned = connection && node &&
                       g_dbus_connection_register_object(connection, path_, node->interfaces[0], &table_, this, nullptr,
                                                         nullptr) != 0 &&
                       requestName(connection);
    if (owned) loop_ = g_main_loop_new(context, FALSE);
    ready.set_value(owned);
    if (owned) g_main_loop_run(loop_);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (loop_) g_main_loop_unref(loop_);
    if (node) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  static GDBusConnection* connect() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return nullptr;
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    g_free(address);
    return connection;
  }
  bool requestName(GDBusConnection* connection) const {
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", name_, 4u /* do not queue */),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;  // primary owner
  }

  const char* name_;
  const char* path_;
  const char* xml_;
  GDBusInterfaceVTable table_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  bool available_ = false;
};

constexpr const char* kFileManagerInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// The file manager: records the files it is asked to show.
class FileManagerStandIn final : public BusStandIn {
 public:
  FileManagerStandIn()
      : BusStandIn("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerInterface,
                   {showItems, nullptr, nullptr, {}}) {}
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static void showItems(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FileManagerStandIn*>(data);
    const gchar** uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(^a&s&s)", &uris, &startup);
    {
      std::lock_guard lock(self->mutex_);
      for (const gchar** uri = uris; uri && *uri; ++uri) self->shown_.emplace_back(*uri);
    }
    g_free(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  std::vector<std::string> shown_;
};

constexpr const char* kPortalInterface = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// The desktop's file chooser portal (GTK uses it under GTK_USE_PORTAL=1): answers each OpenFile with
// the next scripted choice, a folder URI or none for a cancelled panel, and records the options.
class PortalStandIn final : public BusStandIn {
 public:
  explicit PortalStandIn(std::vector<std::optional<std::string>> choices)
      : BusStandIn("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kPortalInterface,
                   {openFile, version, nullptr, {}}),
        choices_(std::move(choices)) {}
  std::vector<Json> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static GVariant* version(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                           gpointer) {
    return g_variant_new_uint32(3);  // the first version that chooses folders
  }
  static void openFile(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<PortalStandIn*>(data);
    const gchar* parent = nullptr;
    const gchar* title = nullptr;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
    const gchar* token = "t";
    const gchar* accept = "";
    gboolean directory = FALSE;
    gboolean multiple = FALSE;
    g_variant_lookup(options, "handle_token", "&s", &token);
    g_variant_lookup(options, "accept_label", "&s", &accept);
    g_variant_lookup(options, "directory", "b", &directory);
    g_variant_lookup(options, "multiple", "b", &multiple);
    std::string caller = sender + 1;  // ":1.23" names its requests "1_23"
    std::replace(caller.begin(), caller.end(), '.', '_');
    const std::string handle = "/org/freedesktop/portal/desktop/request/" + caller + "/" + token;
    std::optional<std::string> choice;
    {
      std::lock_guard lock(self->mutex_);
      self->requests_.push_back(
          {{"title", title}, {"accept_label", accept}, {"directory", bool(directory)}, {"multiple", bool(multiple)}});
      if (self->next_ < self->choices_.size()) choice = self->choices_[self->next_];
      ++self->next_;
    }
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    // Like the desktop portal, "uris" is always sent, empty for a cancelled panel: GTK reads it
    // without looking whether it is there.
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    const gchar* uris[] = {choice ? choice->c_str() : nullptr, nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
    g_dbus_connection_emit_signal(connection, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", choice ? 0u : 1u, &results), nullptr);
  }
  std::vector<std::optional<std::string>> choices_;
  std::size_t next_ = 0;
  std::vector<Json> requests_;
};

Json call(const char* name, const char* method, Json arguments) {
  return {{"name", name}, {"call", method}, {"args", std::move(arguments)}};
}
Json post(const char* name, Json message) { return {{"name", name}, {"post", std::move(message)}}; }
Json fulfilled(Json payload) { return {{"state", "fulfilled"}, {"payload", std::move(payload)}}; }
Json rejected(const char* text) { return {{"state", "rejected"}, {"isError", true}, {"message", text}}; }

const std::string kLink =
    "vorlune://league/join?challenge_id=0b9f2a3c-4d5e-4f60-8a7b-1c2d3e4f5a6b&challenge=" + std::string(40, 'c') +
    "&period=D-20260105T000000Z";
constexpr std::string_view kAlreadyRunning = "Vorlune AI could not start: Vorlune AI is already running.";
const Json kPosted = {{"state", "posted"}};
const std::string kToken64(64, 'a');
const std::vector<std::string> kMethods = {
    "checkForUpdates",     "deleteTelemetryHistory", "downloadJob",        "installUpdate", "leagueHeartbeat",
    "pendingLeagueJoin",   "recordFeature",          "restartApplication", "selectFolder",  "setAppLocale",
    "setTelemetryEnabled", "submitLeague",           "telemetryPreference"};

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Alive and not yet a zombie (a detached instance is reaped by whoever adopted it, if anyone).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const std::size_t name = text.rfind(')');
  return name != std::string::npos && name + 2 < text.size() && text[name + 2] != 'Z';
}

std::string fileUri(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

class HostApi : public Application {
 protected:
  void SetUp() override {
    Application::SetUp();
    if (IsSkipped()) return;
    downloads_ = work_ / "Downloads";
    fs::create_directories(downloads_);
    environment_.emplace_back("XDG_DOWNLOAD_DIR", downloads_.string());
  }
  // Starts the application on the check page with this plan and waits for the page's report of
  // its second part (or of `lastPhase`). On a shared machine another instance of the user (another suite's) makes the
  // application refuse to start; the start is then retried for a while.
  void runPlan(const Json& plan, Json service = Json::object(), const std::string& lastPhase = "second") {
    service["pages"] = {{"/", BRIDGE_PAGE}, {"/frame", BRIDGE_PAGE}};
    service["plan"] = plan;
    serviceScript(std::move(service));
    for (auto until = std::chrono::steady_clock::now() + 150s;;) {
      app_ = &start();
      std::string errors;
      ::fcntl(app_->error().get(), F_SETFL, O_NONBLOCK);
      auto refused = [&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(app_->error().get(), buffer, sizeof buffer)) > 0;) errors.append(buffer, n);
        return errors.find(kAlreadyRunning) != std::string::npos;
      };
      ASSERT_TRUE(waitFor([&] { return !report(lastPhase).is_null() || refused(); }, 300s))
          << "the page reports both parts; record: " << record().dump() << "\nstandard error: " << errors;
      if (!refused()) return;
      (void)app_->signal(SIGKILL);
      (void)app_->wait();
      app_ = nullptr;
      if (std::chrono::steady_clock::now() > until) GTEST_SKIP() << "another instance of this user keeps running";
      std::this_thread::sleep_for(5s);
    }
  }
  void TearDown() override {
    if (app_) {
      (void)app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait()->shellCode(), 0);
    }
    Application::TearDown();
  }
  Json report(const std::string& phase) const {
    const Json r = record();
    if (r.is_object() && r.contains("reports")) {
      for (const Json& entry : r["reports"]) {
        if (entry.is_object() && entry.value("phase", "") == phase) return entry;
      }
    }
    return Json();
  }
  // The session token the service read as the first line of its standard input.
  std::string serviceToken() const {
    const std::string input = record().value("stdin", "");
    return input.substr(0, input.find('\n'));
  }
  std::vector<Json> serviceRequests(const std::string& prefix) const {
    std::vector<Json> found;
    const Json r = record();
    for (const Json& request : r.value("requests", Json::array())) {
      if (request["target"].get<std::string>().starts_with(prefix)) found.push_back(request);
    }
    return found;
  }
  void expectSteps(const Json& steps, const std::vector<std::pair<const char*, Json>>& expected) const {
    for (const auto& [name, outcome] : expected) {
      SCOPED_TRACE(name);
      EXPECT_EQ(steps.value(name, Json()), outcome);
    }
  }

  fs::path downloads_;
  platform::Child* app_ = nullptr;
};

// The runtime object and the host API as the page's first script finds them, the dispatcher's
// rejection texts, the language change with its saved file and its script (seen after a reload),
// and raw messages that fail acceptance changing nothing.
TEST_F(HostApi, InjectedObjectsRejectionsLanguageChangeAndDroppedMessages) {
  const Json drop = {{"type", "set-app-locale"}, {"locale", "fr"}};
  auto dropWith = [&](Json changes) {
    Json message = drop;
    message.update(changes);
    return message;
  };
  const Json first = {
      call("locale as a number", "setAppLocale", {5}),
      call("locale in upper case", "setAppLocale", {"DE"}),
      call("locale with a region", "setAppLocale", {"de-DE"}),
      call("telemetry switch as text", "setTelemetryEnabled", {"true"}),
      call("duration of 1.5 s", "recordFeature", {"x", "y", 1.5}),
      call("diagnostic as text", "recordFeature", {"x", "y", 3, "text"}),
      call("33 selection tokens", "submitLeague", {Json::object(), std::vector<std::string>(33, kToken64)}),
      call("token of 63 digits", "submitLeague", {Json::object(), Json::array({std::string(63, 'a')})}),
      call("job in upper case", "downloadJob", {"0123456789ABCDEF0123456789ABCDEF"}),
      call("job of 31 digits", "downloadJob", {"0123456789abcdef0123456789abcde"}),
      call("language change", "setAppLocale", {"de"}),
      // Raw messages: a well-formed one (its effect shows after the reload), then ones that must
      // be dropped; each would save "fr" if it were accepted.
      post("raw control", {{"type", "set-app-locale"}, {"id", "{uuid}"}, {"locale", "it"}}),
      post("identifier not a UUID", dropWith({{"id", "not-a-uuid"}})),
      post("identifier in braces", dropWith({{"id", "{0b9f2a3c-4d5e-4f60-8a7b-1c2d3e4f5a6b}"}})),
      post("identifier a number", dropWith({{"id", 7}})),
      post("no type", {{"id", "{uuid}"}, {"locale", "fr"}}),
      post("type a number", dropWith({{"id", "{uuid}"}, {"type", 5}})),
      post("type in other case", dropWith({{"id", "{uuid}"}, {"type", "Set-App-Locale"}})),
      post("body a string", "set-app-locale"),
      post("body an array", Json::array({"set-app-locale", "fr"})),
      post("empty object", Json::object()),
      // Messages are handled in order, so this answer comes after every raw message above.
      call("answered after the raw messages", "setAppLocale", {5}),
      Json{{"name", "frame"}, {"frame", true}},
  };
  runPlan({{"first", first}, {"second", Json::array()}});
  if (HasFatalFailure() || IsSkipped()) return;

  const Json r1 = report("first");
  ASSERT_TRUE(r1.is_object());
  EXPECT_EQ(r1["seenByFirstScript"], (Json{"object", "object", "function"}));
  const Json page = record()["page_requests"].front();
  const Json expectedRuntime = {{"apiBaseUrl", "http://" + page["headers"]["host"].get<std::string>()},
                                {"sessionToken", serviceToken()},
                                {"host", "vorlune-macos"},
                                {"version", APP_VERSION},
                                {"build", APP_BUILD},
                                {"installation", "installed"},
                                {"signed", true}};
  Json runtime = r1["runtime"]["value"];
  ASSERT_TRUE(runtime.is_object());
  EXPECT_EQ(serviceToken().size(), 64u);
  EXPECT_TRUE(runtime["telemetryEnabled"].is_boolean());
  runtime.erase("telemetryEnabled");
  EXPECT_EQ(runtime, expectedRuntime) << "no appLocale while no language is saved";
  EXPECT_EQ(r1["runtime"]["runtimeFrozen"], true);
  EXPECT_EQ(r1["runtime"]["hostFrozen"], true);
  EXPECT_EQ(r1["runtime"]["methods"], Json(kMethods));
  EXPECT_FALSE(r1["runtimeAfterSteps"]["value"].contains("appLocale")) << "the page keeps its runtime until it loads";

  const char* const eventRejected = "The anonymous product event was rejected.";
  const char* const passRejected = "The League pass was rejected.";
  const char* const downloadRejected = "The download request was rejected.";
  std::vector<std::pair<const char*, Json>> expected = {
      {"locale as a number", rejected("APP_LOCALE_REJECTED")},
      {"locale in upper case", rejected("APP_LOCALE_SAVE_FAILED")},
      {"locale with a region", rejected("APP_LOCALE_SAVE_FAILED")},
      {"telemetry switch as text", rejected("The telemetry preference was rejected.")},
      {"duration of 1.5 s", rejected(eventRejected)},
      {"diagnostic as text", rejected(eventRejected)},
      {"33 selection tokens", rejected(passRejected)},
      {"token of 63 digits", rejected(passRejected)},
      {"job in upper case", rejected(downloadRejected)},
      {"job of 31 digits", rejected(downloadRejected)},
      {"language change", fulfilled({{"locale", "de"}})},
      {"answered after the raw messages", rejected("APP_LOCALE_REJECTED")},
      {"frame", {{"path", "/frame"}, {"runtime", "undefined"}, {"host", "undefined"}, {"resolver", "undefined"}}},
  };
  for (const char* raw :
       {"raw control", "identifier not a UUID", "identifier in braces", "identifier a number", "no type",
        "type a number", "type in other case", "body a string", "body an array", "empty object"}) {
    expected.emplace_back(raw, kPosted);
  }
  expectSteps(r1["steps"], expected);

  // The raw control was the last message acted on: saved, and in the script of the next load.
  const Json r2 = report("second");
  EXPECT_EQ(r2["runtime"]["value"].value("appLocale", ""), "it");
  EXPECT_EQ(fileText(state() / "app-locale.v1.json"), R"({"locale":"it"})");
  struct stat status {};
  ASSERT_EQ(::lstat((state() / "app-locale.v1.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// Exports are saved into the Downloads folder under free, safe names, mode 0600, and shown through
// the file manager's bus interface; a refused download writes nothing.
TEST_F(HostApi, ExportsLandInDownloadsUnderFreeNames) {
  FileManagerStandIn fileManager;
  std::ofstream(downloads_ / "report.zip") << "taken";
  std::ofstream(downloads_ / "report 2.zip") << "taken";
  const std::string lineSeparator = "\xe2\x80\xa8";
  struct Row {
    const char* name;
    std::string job;
    Json answer;          // the service's answer
    std::string saved;    // the file name expected in Downloads, or
    const char* refusal;  // the text the page's promise is rejected with
  };
  const std::vector<Row> rows = {
      {"taken name gets the next number",
       "0123456789abcdef0123456789abcdef",
       {{"headers", "Content-Disposition: attachment; filename=\"report.zip\"\r\n"}, {"body", "first export"}},
       "report 3.zip",
       nullptr},
      {"service answers 404",
       "11111111111111111111111111111111",
       {{"status", 404}, {"body", "no such job"}},
       "",
       "The local export could not be downloaded."},
      {"suggested name of 241 bytes",
       "22222222aaaaaaaaaaaaaaaaaaaaaaaa",
       {{"headers", "Content-Disposition: attachment; filename=\"" + std::string(237, 'r') + ".zip\"\r\n"},
        {"body", "long"}},
       "Vorlune-22222222.vorlune",
       nullptr},
      {"folder parts",
       "33333333333333333333333333333333",
       {{"headers", "Content-Disposition: attachment; filename=\"../../escape.zip\"\r\n"}, {"body", "parts"}},
       "escape.zip",
       nullptr},
      {"quotes, backslash and line separator",
       "44444444444444444444444444444444",
       {{"headers", "Content-Disposition: attachment; filename*=UTF-8''say%22hi%22%5C%E2%80%A8end.txt\r\n"},
        {"body", "odd name"}},
       "say\"hi\"\\" + lineSeparator + "end.txt",
       nullptr},
      {"suggested name in ISO-8859-1",
       "55555555555555555555555555555555",
       {{"headers", "Content-Disposition: attachment; filename*=ISO-8859-1''r%E9sum%E9.zip\r\n"}, {"body", "latin"}},
       "r\xc3\xa9sum\xc3\xa9.zip",
       nullptr},
      // Bytes that are no UTF-8 text could not be named in the answer to the page.
      {"suggested name not UTF-8",
       "66666666666666666666666666666666",
       {{"headers", "Content-Disposition: attachment; filename*=UTF-8''r%E9sum%E9.zip\r\n"}, {"body", "bytes"}},
       "Vorlune-66666666.vorlune",
       nullptr},
  };
  Json steps = Json::array();
  Json downloads = Json::object();
  for (const Row& row : rows) {
    steps.push_back(call(row.name, "downloadJob", {row.job}));
    downloads[row.job] = row.answer;
  }
  runPlan({{"first", steps}, {"second", Json::array()}}, {{"downloads", downloads}});
  if (HasFatalFailure() || IsSkipped()) return;

  const Json r1 = report("first");
  std::set<std::string> expectedNames = {"report.zip", "report 2.zip"};
  std::set<std::string> expectedShown;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path saved = downloads_ / row.saved;
    EXPECT_EQ(r1["steps"].value(row.name, Json()),
              row.refusal ? rejected(row.refusal) : fulfilled({{"filename", row.saved}, {"path", saved.string()}}));
    if (row.saved.empty()) continue;
    expectedNames.insert(row.saved);
    expectedShown.insert(fileUri(saved));
    EXPECT_EQ(fileText(saved), row.answer["body"].get<std::string>());
    struct stat status {};
    ASSERT_EQ(::lstat(saved.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(downloads_)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, expectedNames) << "the 404 wrote nothing, and nothing else appeared";
  EXPECT_EQ(fileText(downloads_ / "report.zip"), "taken");
  EXPECT_FALSE(fs::exists(work_ / "escape.zip"));

  const auto requests = serviceRequests("/api/v1/jobs/");
  ASSERT_EQ(requests.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(requests[i]["method"], "GET");
    EXPECT_EQ(requests[i]["target"], "/api/v1/jobs/" + rows[i].job + "/download");
    EXPECT_EQ(requests[i]["headers"].value("x-vorlune-session", ""), serviceToken());
  }
  ASSERT_TRUE(fileManager.available() || !g_getenv("DBUS_SESSION_BUS_ADDRESS"));
  if (fileManager.available()) {
    ASSERT_TRUE(waitFor([&] { return fileManager.shown().size() >= expectedShown.size(); }, 120s));
    const auto shown = fileManager.shown();
    EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()), expectedShown);
  }
}

// A Downloads folder named with bytes that are not UTF-8 (FF FE): the export is saved and shown
// there, but its path cannot be written in the answer, so the page's promise is rejected with the
// request's rejection text instead of staying pending.
TEST_F(HostApi, AnExportWhosePathIsNotUtf8IsAnsweredWithAFailure) {
  FileManagerStandIn fileManager;
  downloads_ = work_ / "Downloads \xff\xfe";
  environment_.emplace_back("XDG_DOWNLOAD_DIR", downloads_.string());
  const std::string job = "77777777777777777777777777777777";
  const Json answer = {{"headers", "Content-Disposition: attachment; filename=\"report.zip\"\r\n"}, {"body", "bytes"}};
  // The control step shows the page goes on answering after the failure.
  runPlan({{"first", {call("export", "downloadJob", {job}), call("control", "setAppLocale", {5})}},
           {"second", Json::array()}},
          {{"downloads", {{job, answer}}}});
  if (HasFatalFailure() || IsSkipped()) return;

  expectSteps(report("first")["steps"], {{"export", rejected("The download request was rejected.")},
                                         {"control", rejected("APP_LOCALE_REJECTED")}});
  const fs::path saved = downloads_ / "report.zip";
  EXPECT_EQ(fileText(saved), "bytes") << "the saved export is kept";
  if (fileManager.available()) {
    ASSERT_TRUE(waitFor([&] { return !fileManager.shown().empty(); }, 120s));
    EXPECT_EQ(fileManager.shown(), std::vector<std::string>{fileUri(saved)});
  }
}

// The folder panel (the desktop's file chooser portal, as GTK uses it) and the registration of the
// chosen folder with the desktop service.
TEST_F(HostApi, ChosenFoldersAreRegisteredWithTheService) {
  const char* const notAuthorized = "The selected folder could not be authorized.";
  const std::string selection = Json{
      {"selection_token", kToken64},
      {"name", "Chosen"},
      {"expires_at", "2026-12-14T00:00:00Z"},
      {"extra", 1}}.dump();
  struct Row {
    const char* name;
    std::optional<fs::path> chosen;  // none: the panel is cancelled
    std::optional<Json> service;     // the service's answer; none: nothing may reach the service
    Json outcome;
  };
  const std::vector<Row> rows = {
      {"panel cancelled", std::nullopt, std::nullopt, fulfilled(nullptr)},
      {"service refuses", work_ / "Refused", Json{{"status", 403}}, rejected(notAuthorized)},
      {"service registers", work_ / "Chosen", Json{{"status", 200}, {"body", selection}},
       fulfilled({{"selection_token", kToken64}, {"name", "Chosen"}, {"expires_at", "2026-12-14T00:00:00Z"}})},
      {"path not UTF-8", work_ / "caf\xe9", std::nullopt, rejected(notAuthorized)},
      {"answer without expires_at", work_ / "Half",
       Json{{"status", 200}, {"body", Json{{"selection_token", kToken64}, {"name", "Half"}}.dump()}},
       rejected(notAuthorized)},
  };
  std::vector<std::optional<std::string>> choices;
  Json steps = Json::array();
  Json answers = Json::array();
  for (const Row& row : rows) {
    if (row.chosen) fs::create_directory(*row.chosen);
    choices.push_back(row.chosen ? std::optional(fileUri(*row.chosen)) : std::nullopt);
    steps.push_back(call(row.name, "selectFolder", Json::array()));
    if (row.service) answers.push_back(*row.service);
  }
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "no session bus for the panel: run the window tests through scripts/with-display, as in "
                    "scripts/with-display ctest --test-dir build -R '^HostApi\\.'";
  PortalStandIn portal(choices);
  ASSERT_TRUE(portal.available());
  // The panel through the portal; the network monitor and proxy resolver, which would follow it
  // there, stay the plain ones.
  environment_.emplace_back("GTK_USE_PORTAL", "1");
  environment_.emplace_back("GIO_USE_NETWORK_MONITOR", "base");
  environment_.emplace_back("GIO_USE_PROXY_RESOLVER", "dummy");
  runPlan({{"first", steps}, {"second", Json::array()}}, {{"folder_selections", answers}});
  if (HasFatalFailure() || IsSkipped()) return;

  const Json r1 = report("first");
  std::vector<Json> sent;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(r1["steps"].value(row.name, Json()), row.outcome);
    if (row.service) sent.push_back({{"path", row.chosen->string()}});
  }
  const auto panels = portal.requests();
  ASSERT_EQ(panels.size(), rows.size());
  for (const Json& panel : panels) {
    EXPECT_EQ(panel["accept_label"], "Choose folder");
    EXPECT_EQ(panel["directory"], true);
    EXPECT_EQ(panel["multiple"], false);
  }
  const auto requests = serviceRequests("/api/v1/native/folder-selections");
  ASSERT_EQ(requests.size(), sent.size()) << "a path that is not UTF-8 never reaches the service";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i]["method"], "POST");
    EXPECT_EQ(Json::parse(requests[i]["body"].get<std::string>(), nullptr, false), sent[i]);
    const Json& headers = requests[i]["headers"];
    EXPECT_EQ(headers.value("content-type", ""), "application/json");
    EXPECT_EQ(headers.value("x-vorlune-native", ""), "vorlune-native-v1");
    EXPECT_EQ(headers.value("x-vorlune-session", ""), serviceToken());
  }
}

// A same-user peer of the join link socket that trickles its bytes, or sends nothing, is closed 2 s
// after it connected and holds neither the window nor a second instance meanwhile. The page calls
// the host API over and over while such peers come and go; a window held by one would leave its
// calls unanswered for up to 2 s.
class JoinLinkPeer {
 public:
  using WallClock = std::chrono::system_clock;
  struct Held {
    std::int64_t fromMs, untilMs;                                    // since the epoch, as the page counts
    std::optional<std::chrono::steady_clock::duration> closedAfter;  // none: still open after the patience
  };
  // Connects, then sends one byte every `every` (never, when zero) until the application closes
  // the connection or `patience` has passed; none when it cannot connect.
  static std::optional<Held> hold(const fs::path& socketPath, std::chrono::milliseconds every,
                                  std::chrono::seconds patience = 20s) {
    platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    const auto from = WallClock::now();
    const auto started = std::chrono::steady_clock::now();
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    auto nextByte = started + every;
    for (const auto until = started + patience; std::chrono::steady_clock::now() < until;) {
      pollfd watched{socket.get(), POLLIN, 0};
      char byte = 0;
      const bool closed = (::poll(&watched, 1, 10) > 0 && ::recv(socket.get(), &byte, 1, MSG_DONTWAIT) <= 0) ||
                          (every.count() > 0 && std::chrono::steady_clock::now() >= nextByte &&
                           ::send(socket.get(), "v", 1, MSG_NOSIGNAL) < 0);
      if (closed) return Held{millis(from), millis(WallClock::now()), std::chrono::steady_clock::now() - started};
      if (std::chrono::steady_clock::now() >= nextByte) nextByte += every;
    }
    return Held{millis(from), millis(WallClock::now()), std::nullopt};
  }
  static std::int64_t millis(WallClock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  }
};

TEST_F(HostApi, SlowJoinLinkPeersHoldNeitherTheWindowNorASecondInstance) {
  const fs::path socketPath = state() / "desktop-links.sock";
  std::mutex mutex;
  std::vector<std::optional<JoinLinkPeer::Held>> trickles, silences;
  // Each kind of peer connects again as soon as it is let go, for a while after the page is shown.
  auto keepHolding = [&](std::chrono::milliseconds every, std::vector<std::optional<JoinLinkPeer::Held>>& into) {
    if (!waitFor([&] { return pageShown() && fs::exists(socketPath); }, 120s)) return;
    for (const auto until = std::chrono::steady_clock::now() + 9s; std::chrono::steady_clock::now() < until;) {
      auto held = JoinLinkPeer::hold(socketPath, every);
      std::lock_guard lock(mutex);
      into.push_back(held);
      if (!held || !held->closedAfter) return;
    }
  };
  std::thread trickling(keepHolding, 300ms, std::ref(trickles));
  std::thread waiting(keepHolding, 0ms, std::ref(silences));
  const Json probe = {{"name", "probe"}, {"probe", "pendingLeagueJoin"}, {"forMs", 14000}, {"everyMs", 50}};
  runPlan({{"first", {probe}}, {"second", Json::array()}});
  trickling.join();
  waiting.join();
  if (IsSkipped()) return;

  std::vector<JoinLinkPeer::Held> held;
  for (const auto* kind : {&trickles, &silences}) {
    ASSERT_FALSE(kind->empty());
    for (const auto& peer : *kind) {
      ASSERT_TRUE(peer) << "every peer connects";
      held.push_back(*peer);
      EXPECT_TRUE(peer->closedAfter) << "every peer is let go";
      if (!peer->closedAfter) continue;
      EXPECT_GE(*peer->closedAfter, 2s) << "not before its whole deadline";
      EXPECT_LT(*peer->closedAfter, 8s) << "the trickle alone would last 20 s";
    }
  }
  // The page's calls that started while a peer was held: all answered, and at once.
  std::vector<double> latencies;
  for (const Json& call : report("first")["steps"]["probe"].value("calls", Json::array())) {
    const auto started = call[0].get<std::int64_t>();
    if (std::none_of(held.begin(), held.end(),
                     [&](const auto& peer) { return peer.fromMs <= started && started < peer.untilMs; }))
      continue;
    ASSERT_FALSE(call[1].is_null()) << "a call started at " << started << " was never answered";
    latencies.push_back(call[1].get<double>());
  }
  ASSERT_GE(latencies.size(), 20u) << "the page called while peers were held";
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies[latencies.size() / 2];
  std::printf("host calls while a peer was held: %zu, median %.1f ms, slowest %.1f ms\n", latencies.size(), median,
              latencies.back());
  EXPECT_LE(median, 100.0);
  // A window held by a peer would leave calls waiting for as long as the peer is held.
  EXPECT_LT(latencies.back(), 2000.0) << "no call waited as long as one peer was held";

  // A well-behaved second instance hands its link over while a trickling peer is held.
  std::optional<JoinLinkPeer::Held> trickle;
  std::thread again([&] { trickle = JoinLinkPeer::hold(socketPath, 300ms); });
  std::this_thread::sleep_for(300ms);
  platform::Child& linked = start({kLink});
  EXPECT_EQ(linked.wait()->shellCode(), 0);
  EXPECT_TRUE(waitFor([&] { return pageShown(1, "/league"); }));
  again.join();
  ASSERT_TRUE(trickle && trickle->closedAfter);
  EXPECT_GE(*trickle->closedAfter, 2s);
}

// A build that is not a number reads as 0 in the runtime object, as the update check reads it.
TEST_F(HostApi, ABuildThatIsNotANumberIsZeroInTheRuntimeObject) {
  const fs::path plist = bundle_ / "Contents/Info.plist";
  std::string text = fileText(plist);
  const std::string key = "<key>CFBundleVersion</key><string>";
  const std::size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  text.replace(at + key.size(), text.find('<', at + key.size()) - at - key.size(), "12a");
  std::ofstream(plist, std::ios::binary | std::ios::trunc) << text;
  runPlan({{"first", Json::array()}, {"second", Json::array()}});
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_EQ(report("first")["runtime"]["value"]["build"], 0);
  EXPECT_EQ(report("first")["runtime"]["value"]["version"], APP_VERSION);
}

// The page's restart: the promise resolves with null, this instance quits in order and exits 0, and
// a new instance, told to wait for it, starts its service only once the first one's has stopped and
// shows the page again.
TEST_F(HostApi, RestartAnswersNullAndANewInstanceTakesOverOnceThisOneHasQuit) {
  runPlan({{"first", {call("restart", "restartApplication", Json::array())}}, {"second", Json::array()}},
          Json::object(), "first");
  if (HasFatalFailure() || IsSkipped()) return;
  platform::Child& first = *app_;
  app_ = nullptr;
  const Json firstService = record();
  // The new instance gets the stand-in's own page, not the plan that would restart it again.
  serviceScript(Json::object());
  EXPECT_EQ(first.wait()->shellCode(), 0);

  const Json before = Json::parse(
      fileText(runtime() / ("vorlune-service.record." + std::to_string(firstService["pid"].get<int>()) + ".json")),
      nullptr, false);
  ASSERT_TRUE(before.is_object());
  EXPECT_EQ(before["reports"][0]["steps"]["restart"], fulfilled(nullptr));
  EXPECT_EQ(before["requests"].back()["target"], "/api/v1/native/shutdown");
  EXPECT_EQ(before["exited"], true);

  ASSERT_TRUE(waitFor([&] {
    const Json now = record();
    return now.value("pid", 0) != firstService["pid"] && pageShown();
  })) << "the new instance shows the page";
  const Json after = record();
  EXPECT_GT(after["started_ns"].get<std::int64_t>(), before["exited_ns"].get<std::int64_t>())
      << "the new service starts only once the first one has stopped";

  // The new instance is the parent of the new service; its command line names the first instance.
  std::ifstream stat("/proc/" + std::to_string(after["pid"].get<int>()) + "/stat");
  std::string field;
  for (int i = 0; i < 4 && stat >> field; ++i) {
  }
  const pid_t second = std::stoi(field);
  std::string commandLine = fileText("/proc/" + std::to_string(second) + "/cmdline");
  std::vector<std::string> arguments;
  for (std::size_t at = 0; at < commandLine.size();) {
    const std::size_t end = commandLine.find('\0', at);
    arguments.push_back(commandLine.substr(at, end - at));
    at = end == std::string::npos ? commandLine.size() : end + 1;
  }
  ASSERT_GE(arguments.size(), 3u);
  EXPECT_EQ(fs::path(arguments[0]), bundle_ / "Contents/MacOS/VorluneLocal");
  EXPECT_EQ(std::vector<std::string>(arguments.end() - 2, arguments.end()),
            (std::vector<std::string>{"--restart-parent-pid", std::to_string(first.pid())}));

  // Not this test's child: it is asked to quit and watched until it is gone.
  ASSERT_EQ(::kill(second, SIGTERM), 0);
  EXPECT_TRUE(waitFor([&] { return !running(second); }, 120s));
  EXPECT_EQ(record()["exited"], true);
}

}  // namespace
}  // namespace vorlune::desktop
