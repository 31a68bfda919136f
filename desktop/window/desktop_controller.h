#pragma once
// The desktop window: one GTK window whose web view shows the desktop service's page. It owns the
// window and the web view for the whole run; closing only hides the window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "desktop/app/app_delegate.h"
#include "desktop/league/league_join.h"

namespace vorlune::desktop::window {

struct DesktopSetup {
  GtkApplication* application = nullptr;  // may be null (tests)
  std::string baseURL;                    // "http://127.0.0.1:PORT"
  std::string title;                      // the localized application name
  std::optional<league::LeagueJoin> pendingLeagueJoin;
  // The host API script injected at document start in the main frame; filled in by the bridge.
  // None: no script. A failure fails the window's creation.
  std::function<Result<std::optional<std::string>, app::StartFailure>()> userScript;
  // Each message the page posts to the "vorlune" handler, as JSON text; filled in by the bridge.
  std::function<void(const std::string& body)> onMessage;
  // Hands a URL to the user's browser or mail program.
  std::function<void(const std::string& url)> openExternally;
  // True once quit has begun: messages are then dropped.
  std::function<bool()> terminating;
  GMenuModel* menu = nullptr;  // the application menu for the header bar
};

class DesktopController {
 public:
  // Creates the window and web view, shows the window and starts loading the page.
  static Result<std::unique_ptr<DesktopController>, app::StartFailure> create(DesktopSetup setup);
  ~DesktopController();
  DesktopController(const DesktopController&) = delete;
  DesktopController& operator=(const DesktopController&) = delete;

  void show();
  // Makes `join` the pending pass and shows the League page.
  void receiveLeagueJoin(const league::LeagueJoin& join);
  const std::optional<league::LeagueJoin>& pendingLeagueJoin() const { return pendingLeagueJoin_; }
  void setPendingLeagueJoin(std::optional<league::LeagueJoin> join) { pendingLeagueJoin_ = std::move(join); }
  // Replaces the user scripts (after a language change); the page keeps its script until it loads again.
  void replaceUserScript(const std::string& source);
  // Runs JavaScript in the page without reading its result (the bridge's answers).
  void evaluate(const std::string& script);

  GtkWindow* window() const { return window_; }
  WebKitWebView* webView() const { return webView_; }
  const std::string& baseURL() const { return setup_.baseURL; }

 private:
  explicit DesktopController(DesktopSetup setup) : setup_(std::move(setup)) {}
  Result<void, app::StartFailure> build();
  void buildWindow();
  void load(const std::string& url);
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void messageReceived(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean keyPressed(GtkWidget*, GdkEventKey*, gpointer self);
  static gboolean closeRequested(GtkWidget*, GdkEvent*, gpointer);

  DesktopSetup setup_;
  std::optional<league::LeagueJoin> pendingLeagueJoin_;
  WebKitUserContentManager* contentManager_ = nullptr;  // owned
  GtkWindow* window_ = nullptr;                         // owned by the toplevel list; destroyed here
  WebKitWebView* webView_ = nullptr;                    // owned by the window
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vorlune::desktop::window
