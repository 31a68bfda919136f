/*
 * Wraps a GtkApplication for the shell. The constructor connects "startup" and "activate", and
 * run() installs signal handlers and enters the loop. "startup" builds the action table, both
 * menus and the status item, then holds the application; the first "activate" hands start-up to
 * the delegate. The delegate later calls createDesktop, whose window reports focus changes back to
 * it. Quitting goes through the delegate when one is set, and exitLoop hides windows, drops the
 * hold and stops the loop.
 */
#include "desktop/window/application_shell.h"

#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <thread>

#include "localization/localization.h"

namespace vorlune::desktop::window {
namespace {

constexpr const char* kApplicationId = "app.vorlune.local";
constexpr const char* kStatusIconName = "vorlune-status-symbolic";

using localization::text;

// One table for every way to reach an action: the main menu, the status item's menu and the shortcuts.
struct ActionEntry {
  const char* name;
  const char* accelerator;
  void (*handler)(ApplicationShell&);
};
using ActionCall = std::pair<const ActionEntry*, ApplicationShell*>;

// Every action's "activate" lands here; the data pointer is the heap pair made in installActions,
// naming the table row and the shell it runs on.
void activateAction(GSimpleAction*, GVariant*, gpointer data) {
  auto* call = static_cast<ActionCall*>(data);
  call->first->handler(*call->second);
}

}  // namespace

ApplicationShell::ApplicationShell(ShellSetup setup) : setup_(std::move(setup)) {
  // Single instance is the delegate's own check and lock, so GApplication's D-Bus uniqueness is off.
  application_ = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
  // "startup" runs before "activate" inside g_application_run, so the actions and menus exist
  // before the delegate's start-up can ask for a window.
  g_signal_connect(application_, "startup", G_CALLBACK(onStartup), this);
  g_signal_connect(application_, "activate", G_CALLBACK(onActivate), this);
}

ApplicationShell::~ApplicationShell() {
  // The desktop is torn down first, so its window goes while the application and the menu model it
  // shows are still alive.
  desktop_.reset();
  if (alert_) gtk_widget_destroy(alert_);
  if (statusMenuWidget_) gtk_widget_destroy(statusMenuWidget_);
  if (indicator_) g_object_unref(indicator_);
  if (mainMenu_) g_object_unref(mainMenu_);
  if (statusMenu_) g_object_unref(statusMenu_);
  g_object_unref(application_);
}

int ApplicationShell::run(const char* program, std::vector<std::string> arguments) {
  arguments_ = std::move(arguments);
  // The system asks a background application to quit with SIGTERM (or SIGINT from a terminal).
  for (int signal : {SIGTERM, SIGINT}) {
    // G_SOURCE_CONTINUE keeps each handler installed, so a second SIGTERM or SIGINT calls quit()
    // again instead of falling back to the default termination.
    g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          static_cast<ApplicationShell*>(self)->quit();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // Only the program name reaches GApplication, so it never parses or rejects the real arguments;
  // those wait in arguments_ for the delegate.
  char* argv[] = {const_cast<char*>(program), nullptr};
  const int status = g_application_run(G_APPLICATION(application_), 1, argv);
  // A status set by the delegate's launch in onActivate wins over the loop's own; a launch
  // returning 2 makes run return 2 even though the loop ended normally.
  return exitStatus_ != 0 ? exitStatus_ : status;
}

void ApplicationShell::onStartup(GApplication*, gpointer self) {
  auto& shell = *static_cast<ApplicationShell*>(self);
  shell.installActions();
  shell.installMenus();
  shell.installStatusItem();
  // No window exists until the desktop service is ready; the application lives on without one.
  g_application_hold(G_APPLICATION(shell.application_));
  // held_ records the hold so exitLoop releases it at most once.
  shell.held_ = true;
}

void ApplicationShell::onActivate(GApplication*, gpointer self) {
  auto& shell = *static_cast<ApplicationShell*>(self);
  // Every activation after the first only brings the window forward, and does nothing until
  // createDesktop has made one.
  if (shell.launched_) return shell.showDesktop();
  shell.launched_ = true;
  // A value from launch means start-up decided the run ends now; that value becomes the exit
  // status.
  if (auto leave = shell.delegate_->launch(shell.arguments_)) {
    shell.exitStatus_ = *leave;
    shell.exitLoop();
  }
}

void ApplicationShell::installActions() {
  // The table is static because each connected handler keeps a pointer to its row for as long as
  // the action lives.
  static const ActionEntry kActions[] = {
      {"about", nullptr, [](ApplicationShell& shell) { shell.about(); }},
      {"show-desktop", nullptr, [](ApplicationShell& shell) { shell.showDesktop(); }},
      {"quit", "<Control>q", [](ApplicationShell& shell) { shell.quit(); }},
  };
  for (const ActionEntry& entry : kActions) {
    GSimpleAction* action = g_simple_action_new(entry.name, nullptr);
    // The closure's destroy notify deletes the heap pair when the handler is disconnected, which
    // happens when the action is finalized.
    g_signal_connect_data(
        action, "activate", G_CALLBACK(activateAction), new ActionCall(&entry, this),
        [](gpointer data, GClosure*) { delete static_cast<ActionCall*>(data); }, GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
    // The action map keeps its own reference, so dropping ours leaves the action alive.
    g_object_unref(action);
    if (entry.accelerator) {
      // Actions in the application's map are named with the "app." prefix, so the "quit" row
      // registers its shortcut for "app.quit".
      const std::string name = std::string("app.") + entry.name;
      const char* accelerators[] = {entry.accelerator, nullptr};
      gtk_application_set_accels_for_action(application_, name.c_str(), accelerators);
    }
  }
}

// Texts looked up now keep the language the main bundle resolves, even after the saved language is configured.
void ApplicationShell::installMenus() {
  mainMenu_ = g_menu_new();
  g_menu_append(mainMenu_, text("menu.about", "About Vorlune AI").c_str(), "app.about");
  GMenu* quitSection = g_menu_new();
  g_menu_append(quitSection, text("menu.quit", "Quit Vorlune AI").c_str(), "app.quit");
  // The quit entry goes in its own section, so menus built from the model set it apart from the
  // entries above.
  g_menu_append_section(mainMenu_, nullptr, G_MENU_MODEL(quitSection));
  g_object_unref(quitSection);

  statusMenu_ = g_menu_new();
  g_menu_append(statusMenu_, text("status.open", "Open Vorlune AI").c_str(), "app.show-desktop");
  GMenu* statusQuit = g_menu_new();
  g_menu_append(statusQuit, text("menu.quit", "Quit Vorlune AI").c_str(), "app.quit");
  g_menu_append_section(statusMenu_, nullptr, G_MENU_MODEL(statusQuit));
  g_object_unref(statusQuit);
}

void ApplicationShell::installStatusItem() {
  AppIndicator* indicator =
      app_indicator_new(kApplicationId, kStatusIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The icon name is resolved in the resources folder, so the status icon can ship with the
  // application rather than the theme.
  app_indicator_set_icon_theme_path(indicator, setup_.resources.c_str());
  app_indicator_set_icon_full(indicator, kStatusIconName, text("status.accessibility", "Vorlune AI").c_str());
  // An indicator has no tooltip of its own; its title is what hosts show on hover.
  app_indicator_set_title(indicator, text("status.tooltip", "Vorlune AI is running in the background").c_str());
  statusMenuWidget_ = gtk_menu_new_from_model(G_MENU_MODEL(statusMenu_));
  // A menu built from a model starts floating; sinking it gives the shell an owned reference,
  // which the destructor's gtk_widget_destroy ends.
  g_object_ref_sink(statusMenuWidget_);
  // This menu sits in no application window, so the "app" group is attached here for its "app.*"
  // entries to resolve.
  gtk_widget_insert_action_group(statusMenuWidget_, "app", G_ACTION_GROUP(application_));
  app_indicator_set_menu(indicator, GTK_MENU(statusMenuWidget_));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = G_OBJECT(indicator);
}

void ApplicationShell::about() {
  // Before the desktop exists the dialog opens without a parent window.
  gtk_show_about_dialog(desktop_ ? desktop_->window() : nullptr, "program-name", text("app.name", "Vorlune AI").c_str(),
                        "version", setup_.version.c_str(), nullptr);
}

void ApplicationShell::quit() {
  // With a delegate, quitting is its decision; without one the loop simply stops.
  if (delegate_)
    delegate_->quit();
  else
    exitLoop();
}

void ApplicationShell::showFatal(const std::string& informative) {
  const std::string message = text("alert.startFailed", "Vorlune AI could not start");
  // The failure always goes to standard error, even when a dialog is already open.
  std::fprintf(stderr, "%s: %s\n", message.c_str(), informative.c_str());
  // Only the first failure gets a dialog; later ones are printed only.
  if (alert_) return;
  alert_ =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert_), "%s", informative.c_str());
  gtk_dialog_add_button(GTK_DIALOG(alert_), text("alert.quit", "Quit").c_str(), GTK_RESPONSE_CLOSE);
  gtk_window_set_application(GTK_WINDOW(alert_), application_);
  // Any response, closing the dialog included, goes to quit().
  g_signal_connect(alert_, "response",
                   G_CALLBACK(+[](GtkDialog*, gint, gpointer self) { static_cast<ApplicationShell*>(self)->quit(); }),
                   this);
  gtk_window_present(GTK_WINDOW(alert_));
}

Result<void, app::StartFailure> ApplicationShell::createDesktop(const std::string& baseURL, app::Telemetry* telemetry,
                                                                std::optional<league::LeagueJoin> pendingJoin) {
  DesktopSetup setup;
  setup.application = application_;
  setup.baseURL = baseURL;
  setup.title = text("app.name", "Vorlune AI");
  setup.pendingLeagueJoin = std::move(pendingJoin);
  // The callback captures this, so the shell must outlive the desktop; it passes the run's
  // telemetry on to the setup's script builder.
  if (setup_.userScript) setup.userScript = [this, telemetry] { return setup_.userScript(telemetry); };
  setup.openExternally = [](const std::string& url) {
    g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
  };
  // True only once a delegate exists and says the application is terminating; the controller drops
  // page messages then.
  setup.terminating = [this] { return delegate_ && delegate_->terminating(); };
  setup.menu = G_MENU_MODEL(mainMenu_);
  if (setup_.onMessage) {
    setup.onMessage = [this](const std::string& body) {
      // Messages are forwarded only while a desktop is held.
      if (desktop_) setup_.onMessage(*desktop_, body);
    };
  }
  VORLUNE_ASSIGN_OR_RETURN(desktop_, DesktopController::create(std::move(setup)));
  // Focus changes of the window are forwarded to the delegate as becameActive or resignedActive;
  // without a delegate they are dropped.
  g_signal_connect(desktop_->window(), "notify::is-active",
                   G_CALLBACK(+[](GObject* window, GParamSpec*, gpointer self) {
                     auto& shell = *static_cast<ApplicationShell*>(self);
                     if (!shell.delegate_) return;
                     if (gtk_window_is_active(GTK_WINDOW(window)))
                       shell.delegate_->becameActive();
                     else
                       shell.delegate_->resignedActive();
                   }),
                   this);
  return {};
}

void ApplicationShell::showDesktop() {
  if (desktop_) desktop_->show();
}

void ApplicationShell::receiveLeagueJoin(const league::LeagueJoin& join) {
  if (desktop_) desktop_->receiveLeagueJoin(join);
}

// False while no desktop window exists.
bool ApplicationShell::isActive() const { return desktop_ && gtk_window_is_active(desktop_->window()); }

void ApplicationShell::exitLoop() {
  // Windows are hidden first so nothing stays on screen while the loop winds down.
  if (alert_) gtk_widget_hide(alert_);
  if (desktop_) gtk_widget_hide(GTK_WIDGET(desktop_->window()));
  // held_ makes a second exitLoop skip the release, so the hold taken in "startup" is never
  // released twice.
  if (held_) g_application_release(G_APPLICATION(application_));
  held_ = false;
  g_application_quit(G_APPLICATION(application_));
}

void ApplicationShell::pump(platform::Duration slice) {
  // Turns the default main context by hand until the slice has passed.
  const auto deadline = std::chrono::steady_clock::now() + slice;
  while (std::chrono::steady_clock::now() < deadline) {
    // A non-blocking iteration returns false when nothing was ready; the 5 ms sleep then keeps the
    // wait from spinning, so a 100 ms slice on an idle context sleeps about 20 times.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vorlune::desktop::window
