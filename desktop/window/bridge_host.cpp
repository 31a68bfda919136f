/*
 * Hosts the bridge in the desktop window. On the first userScript call BridgeHost builds a Native
 * port and a dispatcher whose page is the Page object; receive records which window sent each
 * message, so the Page's evaluate and script replacement reach that window. Native shows the
 * folder panel on the main loop and runs folder registration and export downloads on its own
 * worker queue, replying from there. A finished export is revealed back on the main queue through
 * the FileManager1 D-Bus interface, falling back to opening its folder with the default handler.
 */
#include "desktop/window/bridge_host.h"

#include <gio/gio.h>

#include "localization/localization.h"
#include "platform/queue/thread_queue.h"

namespace vorlune::desktop::window {
namespace {

constexpr const char* kChooseFolder = "Choose folder";  // the panel's button, not localized

template <typename T>
struct GFree {
  void operator()(T* value) const { g_free(value); }
};
using GText = std::unique_ptr<char, GFree<char>>;

// Opens the folder holding `path` when no file manager answers on the session bus.
void openFolderOf(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  // g_file_get_parent gives null for a root path, and then nothing is opened.
  GFile* parent = g_file_get_parent(file);
  if (parent) {
    GText uri(g_file_get_uri(parent));
    // The folder's URI goes to the default handler asynchronously, with no result checked.
    g_app_info_launch_default_for_uri_async(uri.get(), nullptr, nullptr, nullptr, nullptr);
    g_object_unref(parent);
  }
  g_object_unref(file);
}

struct Reveal {
  // A heap record carried through the asynchronous proxy creation; proxyReady takes it back and
  // frees it.
  std::string path;
  GVariant* parameters;  // (as s): the file's URI, no start-up identifier
};

void shown(GObject* proxy, GAsyncResult* result, gpointer data) {
  // The path copy made in proxyReady is owned here and freed on return.
  std::unique_ptr<std::string> path(static_cast<std::string*>(data));
  GError* error = nullptr;
  // A successful reply carries nothing needed, so it is only released.
  if (GVariant* answer = g_dbus_proxy_call_finish(G_DBUS_PROXY(proxy), result, &error)) g_variant_unref(answer);
  // Any call failure, the 5 second timeout included, falls back to opening the folder.
  if (error) {
    g_error_free(error);
    openFolderOf(*path);
  }
  // The proxy reference handed on by proxyReady ends here.
  g_object_unref(proxy);
}

void proxyReady(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  // A null proxy means no proxy could be made on the session bus, so the folder is opened instead.
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
  if (proxy) {
    // The proxy's reference moves to shown, which drops it; 5000 ms bounds the wait for a file
    // manager.
    g_dbus_proxy_call(proxy, "ShowItems", reveal->parameters, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, shown,
                      new std::string(reveal->path));
  } else {
    openFolderOf(reveal->path);
  }
  // The record's own reference to the parameters ends here, whether the call was started or
  // skipped.
  g_variant_unref(reveal->parameters);
}

// Selects the saved file in a file manager window (the FileManager1 interface), else opens its folder.
void reveal(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GText uri(g_file_get_uri(file));
  g_object_unref(file);
  const gchar* uris[] = {uri.get(), nullptr};
  // Sinking the new variant gives the record a full reference that lasts until proxyReady runs.
  auto* call = new Reveal{path, g_variant_ref_sink(g_variant_new("(^ass)", uris, ""))};
  // One method call needs neither cached properties nor signals, so the proxy skips loading both.
  g_dbus_proxy_new_for_bus(
      G_BUS_TYPE_SESSION,
      GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS), nullptr,
      "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", nullptr,
      proxyReady, call);
}

}  // namespace

// The dispatcher's page: the desktop window that sent the messages.
class BridgeHost::Page final : public bridge::BridgePage {
 public:
  // Set by receive before each message is dispatched; until then evaluate and replaceUserScript do
  // nothing.
  DesktopController* desktop = nullptr;
  void evaluate(const std::string& script) override {
    if (desktop) desktop->evaluate(script);
  }
  void replaceUserScript(const std::string& source) override {
    if (desktop) desktop->replaceUserScript(source);
  }
};

// The folder panel and the export download. Network and file work runs on a queue of its own;
// every later step holds this object weakly and does nothing once it is gone.
class BridgeHost::Native final : public bridge::NativePort, public std::enable_shared_from_this<Native> {
 public:
  Native(Page& page, std::shared_ptr<platform::HttpClient> http, bridge::ServiceSession session,
         bridge::ExportFolders folders, platform::SerialQueue& mainQueue)
      : page_(page),
        http_(std::move(http)),
        session_(std::move(session)),
        folders_(std::move(folders)),
        mainQueue_(mainQueue),
        work_("app.vorlune.local.bridge") {}

  void drain() { work_.drain(); }

  void selectFolder(bridge::Reply reply) override {
    // Before any message arrives there is no window, and the panel opens unparented.
    GtkWindow* parent = page_.desktop ? page_.desktop->window() : nullptr;
    GtkFileChooserNative* panel = gtk_file_chooser_native_new(
        kChooseFolder, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, kChooseFolder, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(panel), FALSE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(panel), FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), TRUE);
    using Pending = std::pair<std::weak_ptr<Native>, bridge::Reply>;
    // The pending pair holds the reply and a weak pointer to this object, so a panel answered
    // after the object is gone only closes.
    g_signal_connect_data(
        panel, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          GText path;
          // Any response other than accept leaves path null, which chosen treats as a cancel.
          if (response == GTK_RESPONSE_ACCEPT) path.reset(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
          if (auto native = pending->first.lock()) native->chosen(pending->second, path.get());
          // Dropping the panel's only reference finalizes it, and the destroy notify then deletes
          // the pending pair.
          g_object_unref(dialog);
        }),
        new Pending(weak_from_this(), reply), +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
  }

  // The worker holds copies, never the object itself, so the object is never destroyed on its own queue.
  void downloadJob(bridge::Reply reply, std::string jobId) override {
    std::weak_ptr<Native> weak = weak_from_this();
    // Copies of the HTTP client, session and folders travel with the job, and the main queue by
    // address.
    work_.post([weak, reply, jobId, http = http_, session = session_, folders = folders_, main = &mainQueue_] {
      auto saved = bridge::saveExport(*http, session, jobId, folders);
      // A result arriving after the object is gone is dropped and the reply never sent.
      if (weak.expired()) return;
      // A failed save replies with its failure text and reveals nothing.
      if (!saved) return reply(false, bridge::exportFailureText(saved.error()));
      // Revealing uses GIO and D-Bus calls, so it is posted to the main queue rather than run on
      // the worker.
      main->post([path = saved->path] { reveal(path); });
      reply(true, saved->payload());
    });
  }

 private:
  void chosen(const bridge::Reply& reply, const char* path) {
    // No folder chosen still answers success, with a null payload.
    if (!path) return reply(true, nullptr);  // cancelled, or nothing chosen
    std::weak_ptr<Native> weak = weak_from_this();
    // The path is copied because the chooser's string is freed when the signal handler returns.
    work_.post([weak, reply, path = std::string(path), http = http_, session = session_] {
      auto selection = bridge::registerFolder(*http, session, path);
      if (weak.expired()) return;
      if (selection) {
        reply(true, std::move(*selection));
      } else {
        // Every registration failure gives the same not-authorized text.
        reply(false, bridge::folderNotAuthorizedText());
      }
    });
  }

  // A reference into the Page that BridgeHost owns, alongside this object in native_.
  Page& page_;
  std::shared_ptr<platform::HttpClient> http_;
  bridge::ServiceSession session_;
  bridge::ExportFolders folders_;
  platform::SerialQueue& mainQueue_;
  platform::ThreadQueue work_;
};

BridgeHost::BridgeHost(BridgeSetup setup) : setup_(std::move(setup)), page_(std::make_unique<Page>()) {}

BridgeHost::~BridgeHost() = default;

Result<std::optional<std::string>, app::StartFailure> BridgeHost::userScript(app::Telemetry* telemetry) {
  // The runtime is read on every call, so a missing runtime fails the script even after the
  // dispatcher exists.
  auto runtime = setup_.runtime();
  if (!runtime) return app::StartFailure{description(HostError::of(HostError::Kind::serviceLaunch))};
  // The native port and dispatcher are made once; later calls reuse them and keep the first
  // telemetry setting.
  if (!dispatcher_) {
    // The page sees the switch as it stood when the window was made.
    runtime->telemetryEnabled = telemetry != nullptr && telemetry->enabled();
    native_ = std::make_shared<Native>(*page_, setup_.http,
                                       bridge::ServiceSession{runtime->apiBaseUrl, runtime->sessionToken},
                                       setup_.exportFolders, *setup_.mainQueue);
    dispatcher_ = bridge::Dispatcher::create(
        {*runtime, setup_.stateDirectory, setup_.mainQueue, page_.get(), setup_.ports(native_)});
  }
  auto script = dispatcher_->userScript();
  // A script error becomes a start failure carrying its description.
  if (!script) return app::StartFailure{description(script.error())};
  return std::optional<std::string>(std::move(*script));
}

void BridgeHost::drain() {
  if (native_) native_->drain();
}

void BridgeHost::receive(DesktopController& desktop, const std::string& body) {
  // The page always targets the most recent window that sent a message.
  page_->desktop = &desktop;
  // Messages arriving before the first userScript call find no dispatcher and are dropped.
  if (dispatcher_) dispatcher_->receive(body);
}

}  // namespace vorlune::desktop::window
