/*
 * Decides, without any window, what the web view may load, which Control shortcuts become editing
 * commands, and whether the application runs from a disk image. decideNavigation compares the
 * parsed origins of the target and the base URL. The editing pair works in two steps:
 * editingAction turns a key into an action, then editingCommand turns the action into the web
 * view's command name. installationState looks only at the text of the bundle path.
 */
#include "desktop/window/page_rules.h"

#include <glib.h>

#include <memory>

#include "common/text.h"

namespace vorlune::desktop::window {
namespace {

struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;  // -1: none written
};

// Parses with GLib's URI parser, and text it refuses gives none. A URI without a host gets an
// empty host, so the caller's host comparison simply fails.
std::optional<Origin> originOf(std::string_view url) {
  const std::string text(url);
  std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr),
                                                    g_uri_unref);
  if (!uri) return std::nullopt;
  const char* host = g_uri_get_host(uri.get());
  return Origin{g_uri_get_scheme(uri.get()), host ? host : "", g_uri_get_port(uri.get())};
}

// The scheme as written, in lower case.
std::string schemeOf(std::string_view url) { return ascii_lower(url.substr(0, url.find(':'))); }

}  // namespace

NavigationDecision decideNavigation(std::string_view url, bool linkClicked, std::string_view baseURL) {
  if (url.empty()) return {};
  auto target = originOf(url);
  auto base = originOf(baseURL);
  // If either URL fails to parse, this origin test is skipped and only the external rule below can
  // apply.
  if (target && base && target->scheme == "http" && target->host == "127.0.0.1" && target->port == base->port) {
    return {true, false};
  }
  // The scheme is taken from the raw text, not the parsed URI, so an unparsable URL can still
  // count as https or mailto. A URL without ':' is taken whole.
  const std::string scheme = schemeOf(url);
  return {false, linkClicked && (scheme == "https" || scheme == "mailto")};
}

std::string_view editingCommand(EditingAction action) {
  static constexpr std::string_view kCommands[] = {"SelectAll", "Copy", "Cut", "Paste", "Undo", "Redo"};
  // The array follows the enum's order, so the enum value indexes it directly.
  return kCommands[static_cast<int>(action)];
}

std::optional<EditingAction> editingAction(Modifiers modifiers, char32_t key) {
  // Only ASCII capitals are folded, so 'A' and 'a' give the same action.
  if (key >= 'A' && key <= 'Z') key = key - 'A' + 'a';
  if (!modifiers.control || modifiers.alt || modifiers.super) return std::nullopt;
  // With Shift, Control-Shift-Z gives redo, while Control-Shift-A or Control-Shift-C give none.
  if (modifiers.shift) return key == 'z' ? std::optional(EditingAction::redo) : std::nullopt;
  switch (key) {
    case 'a':
      return EditingAction::selectAll;
    case 'c':
      return EditingAction::copy;
    case 'x':
      return EditingAction::cut;
    case 'v':
      return EditingAction::paste;
    case 'z':
      return EditingAction::undo;
    default:
      return std::nullopt;
  }
}

std::string_view wireWord(InstallationState state) {
  return state == InstallationState::installed ? "installed" : "disk-image";
}

InstallationState installationState(std::string_view bundlePath) {
  // For example, "/Volumes/X/App.app" gives diskImage, while "/Applications/App.app" gives
  // installed.
  if (bundlePath.find("/AppTranslocation/") != std::string_view::npos || bundlePath.starts_with("/Volumes/")) {
    return InstallationState::diskImage;
  }
  return InstallationState::installed;
}

}  // namespace vorlune::desktop::window
