/*
 * Owns the window and its WebKit web view for the desktop page. create constructs the controller,
 * builds the view and window, shows it and loads the base URL. After that the controller answers
 * GTK and WebKit signals through static callbacks: navigation decisions go through
 * decideNavigation, page messages go to the setup's onMessage, and editing shortcuts become WebKit
 * editing commands. A shared flag in alive_ lets deferred idle work notice that the controller was
 * destroyed, and closing the window only hides it so it can be shown again.
 */
#include "desktop/window/desktop_controller.h"

#include "desktop/window/page_rules.h"

namespace vorlune::desktop::window {
namespace {

// The initial size; the user can shrink the window down to the minimum below.
constexpr int kWidth = 1360;
constexpr int kHeight = 860;
constexpr int kMinimumWidth = 960;
constexpr int kMinimumHeight = 640;

template <typename T>
struct GFreeDeleter {
  void operator()(T* value) const { g_free(value); }
};
using GText = std::unique_ptr<char, GFreeDeleter<char>>;

Modifiers modifiersOf(guint state) {
  // Super and Meta both set the fourth flag, so either key gives the same shortcut.
  return {(state & GDK_SHIFT_MASK) != 0, (state & GDK_CONTROL_MASK) != 0, (state & GDK_MOD1_MASK) != 0,
          (state & (GDK_SUPER_MASK | GDK_META_MASK)) != 0};
}

// The key's character on the first level of its key, so Shift and Caps Lock do not change it.
char32_t baseCharacter(const GdkEventKey* event) {
  guint keyval = event->keyval;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
  // Translating the hardware key with no modifiers yields its first-level keyval; Shift+A arrives
  // as "A" and translates to "a".
  gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType(0), event->group, &keyval,
                                      nullptr, nullptr, nullptr);
  // Lowering also covers layouts whose first level is upper case; a key with no character gives 0.
  return gdk_keyval_to_unicode(gdk_keyval_to_lower(keyval));
}

}  // namespace

Result<std::unique_ptr<DesktopController>, app::StartFailure> DesktopController::create(DesktopSetup setup) {
  std::unique_ptr<DesktopController> controller(new DesktopController(std::move(setup)));
  // Copied from the setup, so a join given at launch is held like one received later.
  controller->pendingLeagueJoin_ = controller->setup_.pendingLeagueJoin;
  VORLUNE_TRY(controller->build());
  controller->show();
  // The page loads only after build, so the user script is registered before the first document
  // starts.
  controller->load(controller->setup_.baseURL);
  return controller;
}

// A web view whose stored data lives only as long as the run, with the user script and the
// "vorlune" message handler, in the window.
Result<void, app::StartFailure> DesktopController::build() {
  contentManager_ = webkit_user_content_manager_new();
  if (setup_.userScript) {
    // A script failure ends build before any web view or window exists.
    VORLUNE_ASSIGN_OR_RETURN(std::optional<std::string> source, setup_.userScript());
    if (source) replaceUserScript(*source);
  }
  // An ephemeral data manager keeps cookies and storage in memory only, so they end with the run.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webView_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", contentManager_, nullptr));
  g_object_unref(context);
  // Registering the name exposes the page's message handler; its detailed signal is connected
  // next.
  webkit_user_content_manager_register_script_message_handler(contentManager_, "vorlune");
  g_signal_connect(contentManager_, "script-message-received::vorlune", G_CALLBACK(messageReceived), this);
  g_signal_connect(webView_, "decide-policy", G_CALLBACK(decidePolicy), this);
  g_signal_connect(webView_, "key-press-event", G_CALLBACK(keyPressed), this);
  buildWindow();
  return {};
}

void DesktopController::buildWindow() {
  GtkWidget* window =
      setup_.application ? gtk_application_window_new(setup_.application) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(window);
  gtk_window_set_default_size(window_, kWidth, kHeight);
  GdkGeometry minimum{};
  minimum.min_width = kMinimumWidth;
  minimum.min_height = kMinimumHeight;
  // Only a minimum size is hinted, so the window can grow freely.
  gtk_window_set_geometry_hints(window_, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), setup_.title.c_str());
  if (setup_.menu) {
    // Where no status item host runs, this menu keeps its entries reachable.
    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), setup_.menu);
    gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header), button);
  }
  gtk_window_set_titlebar(window_, header);
  gtk_window_set_title(window_, setup_.title.c_str());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webView_));
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  g_signal_connect(window, "delete-event", G_CALLBACK(closeRequested), nullptr);
  // Shows the header bar, menu button and web view together; create then presents the window.
  gtk_widget_show_all(window);
}

DesktopController::~DesktopController() {
  *alive_ = false;
  // Handlers carrying this are disconnected first, so signals emitted while the widgets go down
  // never reach a destroyed controller.
  if (contentManager_) g_signal_handlers_disconnect_by_data(contentManager_, this);
  if (webView_) g_signal_handlers_disconnect_by_data(webView_, this);
  // Destroying the window also destroys the web view it contains.
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  // The content manager was created here, so its reference is dropped last.
  if (contentManager_) g_object_unref(contentManager_);
}

void DesktopController::show() { gtk_window_present(window_); }

void DesktopController::load(const std::string& url) { webkit_web_view_load_uri(webView_, url.c_str()); }

void DesktopController::receiveLeagueJoin(const league::LeagueJoin& join) {
  pendingLeagueJoin_ = join;
  std::weak_ptr<bool> alive = alive_;
  // The show and load run later from the main loop; the weak pointer turns the callback into a
  // no-op if the controller was destroyed first.
  g_idle_add_once(
      [](gpointer data) {
        std::unique_ptr<std::pair<std::weak_ptr<bool>, DesktopController*>> call(
            static_cast<std::pair<std::weak_ptr<bool>, DesktopController*>*>(data));
        if (!call->first.lock()) return;
        call->second->show();
        call->second->load(call->second->baseURL() + "/league");
      },
      new std::pair<std::weak_ptr<bool>, DesktopController*>(alive, this));
}

void DesktopController::replaceUserScript(const std::string& source) {
  // Removing all scripts first keeps exactly one user script, injected into the top frame at
  // document start of each later load.
  webkit_user_content_manager_remove_all_scripts(contentManager_);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(contentManager_, script);
  webkit_user_script_unref(script);
}

void DesktopController::evaluate(const std::string& script) {
  // Length -1 reads the script up to its terminating zero; with no callback, the result and any
  // error are discarded.
  webkit_web_view_evaluate_javascript(webView_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Every navigation and every new-window request, in any frame.
gboolean DesktopController::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer self) {
  // Response decisions get WebKit's default handling; only navigation and new-window decisions
  // reach the rules below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* controller = static_cast<DesktopController*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // A request without a URI is judged as an empty string.
  const NavigationDecision verdict = decideNavigation(uri ? uri : "", clicked, controller->setup_.baseURL);
  if (verdict.allow) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A refused navigation may still go to the system handler when the rules ask for it and the
  // setup supplies one.
  if (verdict.openExternally && controller->setup_.openExternally) controller->setup_.openExternally(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void DesktopController::messageReceived(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* controller = static_cast<DesktopController*>(self);
  // Page messages are dropped once the application is terminating.
  if (controller->setup_.terminating && controller->setup_.terminating()) return;
  if (!controller->setup_.onMessage) return;
  // The JavaScript value is serialized as compact JSON; a value that cannot be serialized gives
  // null and is skipped.
  GText body(jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0));
  if (body) controller->setup_.onMessage(body.get());
}

gboolean DesktopController::keyPressed(GtkWidget* widget, GdkEventKey* event, gpointer) {
  auto action = editingAction(modifiersOf(event->state), baseCharacter(event));
  // FALSE lets the key go on to the web view's normal handling.
  if (!action) return FALSE;
  webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(widget), std::string(editingCommand(*action)).c_str());
  // TRUE stops the key from also reaching the page.
  return TRUE;
}

gboolean DesktopController::closeRequested(GtkWidget* window, GdkEvent*, gpointer) {
  // Returning TRUE prevents the default destroy, so the window and its view remain and show() can
  // bring them back.
  gtk_widget_hide(window);
  return TRUE;
}

}  // namespace vorlune::desktop::window
