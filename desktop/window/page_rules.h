#pragma once
// The desktop window's rules that need no window: which navigations the web view may perform,
// which editing shortcuts it maps itself, and how the application was installed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlune::desktop::window {

struct NavigationDecision {
  bool allow = false;
  bool openExternally = false;  // cancelled, but handed to the user's browser or mail program
};

// Only the service's own origin is shown: scheme "http", host exactly "127.0.0.1" and the base URL's
// port (two absent ports are equal). Everything else is cancelled; a link the user clicked to an
// https or mailto address is opened outside.
NavigationDecision decideNavigation(std::string_view url, bool linkClicked, std::string_view baseURL);

// The modifiers that count for a shortcut; Control stands where the Mac has Command.
struct Modifiers {
  bool shift = false;
  bool control = false;  // the Command of the Mac
  bool alt = false;      // Option
  bool super = false;    // the Mac's Control
};

enum class EditingAction { selectAll, copy, cut, paste, undo, redo };
// The editing command's name for the web view ("SelectAll", "Copy", ...).
std::string_view editingCommand(EditingAction action);

// Control with a, c, x, v or z; Control-Shift only with z (redo). `key` is the key's character
// without modifiers, in either case.
std::optional<EditingAction> editingAction(Modifiers modifiers, char32_t key);

enum class InstallationState { installed, diskImage };
std::string_view wireWord(InstallationState state);
// "disk-image" for an application run from a mounted image or a translocated copy.
InstallationState installationState(std::string_view bundlePath);

}  // namespace vorlune::desktop::window
