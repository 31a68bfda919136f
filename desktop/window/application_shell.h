#pragma once
// The GTK side of the application: the GtkApplication with one action table shared by the main
// menu, the status item's menu and the shortcuts (menus and status item in "startup", start-up of
// the rest in the first "activate"), the fatal alert, the desktop window, and the main loop.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app/app_delegate.h"
#include "desktop/window/desktop_controller.h"
#include "platform/queue/clock.h"

namespace vorlune::desktop::window {

struct ShellSetup {
  std::filesystem::path resources;  // holds the status icon
  std::string version;              // for the about panel
  // The bridge fills these in: the host API script (given the run's telemetry) and the dispatcher
  // of the page's messages.
  std::function<Result<std::optional<std::string>, app::StartFailure>(app::Telemetry*)> userScript;
  std::function<void(DesktopController&, const std::string& body)> onMessage;
};

class ApplicationShell final : public app::Interface {
 public:
  explicit ApplicationShell(ShellSetup setup);
  ~ApplicationShell() override;

  void setDelegate(app::AppDelegate* delegate) { delegate_ = delegate; }
  // Runs the main loop; `arguments` (argv[0] excluded) go to the delegate's start-up. The exit status.
  int run(const char* program, std::vector<std::string> arguments);
  // Lets the main loop turn for about `slice` (while the shutdown waits for the desktop service).
  static void pump(platform::Duration slice);

  void showFatal(const std::string& informative) override;
  Result<void, app::StartFailure> createDesktop(const std::string& baseURL, app::Telemetry* telemetry,
                                                std::optional<league::LeagueJoin> pendingJoin) override;
  bool hasDesktop() const override { return desktop_ != nullptr; }
  void showDesktop() override;
  void receiveLeagueJoin(const league::LeagueJoin& join) override;
  bool isActive() const override;
  void exitLoop() override;

  DesktopController* desktop() const { return desktop_.get(); }

 private:
  static void onStartup(GApplication*, gpointer self);
  static void onActivate(GApplication*, gpointer self);
  void installActions();
  void installMenus();
  void installStatusItem();
  void about();
  void quit();

  ShellSetup setup_;
  GtkApplication* application_ = nullptr;
  app::AppDelegate* delegate_ = nullptr;
  std::vector<std::string> arguments_;
  bool launched_ = false;
  bool held_ = false;
  int exitStatus_ = 0;
  GMenu* mainMenu_ = nullptr;
  GMenu* statusMenu_ = nullptr;
  GObject* indicator_ = nullptr;
  GtkWidget* statusMenuWidget_ = nullptr;
  GtkWidget* alert_ = nullptr;
  std::unique_ptr<DesktopController> desktop_;
};

}  // namespace vorlune::desktop::window
