// The desktop window in a real GTK window and WebKitGTK view (needs a display: the suite runs
// under Xvfb and a private D-Bus session). Pages come from a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "desktop/window/desktop_controller.h"
#include "tests/platform-http/loopback_server.h"

namespace vorlune::desktop::window {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

// Wraps body in a minimal HTML document, sent with status 200 and a text/html header.
std::string page(const std::string& body) {
  return testing::httpResponse(200, "<!doctype html><html><body>" + body + "</body></html>",
                               "Content-Type: text/html\r\n");
}

// Turns the main loop until `done` holds or a generous limit passes.
bool spinUntil(const std::function<bool()>& done, std::chrono::seconds limit = 180s) {
  // Iterates the default main context without blocking, so this loop polls until the deadline;
  // done is checked once more after the deadline passes.
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    g_main_context_iteration(nullptr, FALSE);
  }
  return done();
}

// Starts the script in the controller's view, then turns the main loop until the callback has run;
// its string result comes back, or an empty string if evaluation failed.
std::string evaluate(DesktopController& controller, const std::string& script) {
  struct Call {
    bool done = false;
    std::string value;
  } call;
  webkit_web_view_evaluate_javascript(
      controller.webView(), script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Call*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        // A null result means the script failed, and value then stays empty.
        if (value) {
          char* text = jsc_value_to_string(value);
          call->value = text;
          // The string from jsc_value_to_string belongs to the caller, hence g_free; the JSCValue
          // needs its own unref.
          g_free(text);
          g_object_unref(value);
        }
        call->done = true;
      },
      &call);
  spinUntil([&] { return call.done; });
  return call.value;
}

class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without an X display there is nothing to draw into, so the test is skipped rather than
    // failed.
    if (!g_getenv("DISPLAY"))
      GTEST_SKIP() << "no display: run the window tests through scripts/with-display, as in "
                      "scripts/with-display ctest --test-dir build -R '^WebViewTest\\.'";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  std::unique_ptr<DesktopController> open(LoopbackServer& server) {
    DesktopSetup setup;
    setup.baseURL = "http://127.0.0.1:" + std::to_string(server.port());
    setup.title = "Vorlune AI";
    // Every URL the controller hands out for opening elsewhere is kept in opened_, in order.
    setup.openExternally = [this](const std::string& url) { opened_.push_back(url); };
    auto controller = DesktopController::create(std::move(setup));
    EXPECT_TRUE(controller);
    auto& view = *controller;
    // Waits until loading has stopped and the document reports readyState complete, so each test
    // starts on a finished page.
    EXPECT_TRUE(spinUntil([&] {
      return !webkit_web_view_is_loading(view->webView()) && evaluate(*view, "document.readyState") == "complete";
    }));
    return std::move(*controller);
  }
  std::vector<std::string> opened_;
};

TEST_F(WebViewTest, OnlyTheServiceOriginIsShownAndClickedHttpsLinksOpenOutside) {
  LoopbackServer other;
  other.route("/", [](const auto&) { return page("other"); });
  LoopbackServer server;
  server.route("/", [&](const auto&) {
    return page("<a id=out href='https://example.com/help'>help</a><a id=port href='" + other.url("/") +
                "'>port</a>"
                "<a id=mail href='mailto:help@example.com'>mail</a><a id=new target=_blank "
                "href='https://example.com/new'>new</a>");
  });
  server.route("/second", [](const auto&) { return page("second"); });
  auto controller = open(server);
  const std::string home = webkit_web_view_get_uri(controller->webView());

  // Six attempts follow. Only the clicked https link, the target=_blank link and the mailto link
  // are expected in opened_, in that order.
  controller->evaluate("document.getElementById('out').click()");
  controller->evaluate("document.getElementById('port').click()");
  controller->evaluate("location.href = 'https://example.com/scripted'");
  controller->evaluate("location.href = 'http://localhost:" + std::to_string(server.port()) + "/'");
  controller->evaluate("document.getElementById('new').click()");
  controller->evaluate("document.getElementById('mail').click()");
  // A navigation that is allowed, last, shows that the ones before it were decided.
  controller->evaluate("location.href = '/second'");
  ASSERT_TRUE(
      spinUntil([&] { return evaluate(*controller, "document.body ? document.body.textContent : ''") == "second"; }));
  // The scripted https navigation is absent here, unlike the clicked https link.
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/help", "https://example.com/new",
                                               "mailto:help@example.com"}));
  EXPECT_TRUE(other.received().empty()) << "another port is never asked";
  // The URI changed from home, so the allowed navigation to /second did take place.
  EXPECT_NE(home, webkit_web_view_get_uri(controller->webView()));
}

TEST_F(WebViewTest, ClosingHidesAndKeepsThePage) {
  LoopbackServer server;
  server.route("/", [](const auto&) { return page("home"); });
  auto controller = open(server);
  evaluate(*controller, "window.kept = 42");
  // Builds the delete event a window close would deliver to the toplevel.
  GdkEvent* close = gdk_event_new(GDK_DELETE);
  // The extra reference is needed because gdk_event_free releases the event's window.
  close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(controller->window()))));
  gtk_main_do_event(close);
  gdk_event_free(close);
  EXPECT_TRUE(spinUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(controller->window())); }));
  controller->show();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(controller->window())));
  // Still 42 after hiding and showing, so the page kept its script state and was not reloaded.
  EXPECT_EQ(evaluate(*controller, "String(window.kept)"), "42");
}

TEST_F(WebViewTest, StoredDataIsGoneForANewController) {
  LoopbackServer server;
  server.route("/", [](const auto&) { return page("home"); });
  {
    // The first controller lives only in this block and is destroyed before the second one opens.
    auto first = open(server);
    evaluate(*first, "localStorage.setItem('k', 'v'); document.cookie = 'c=1; max-age=3600'");
    // The localStorage value "v" joined with the cookie "c=1".
    EXPECT_EQ(evaluate(*first, "localStorage.getItem('k') + document.cookie"), "vc=1");
  }
  auto second = open(server);
  // String(null) gives "null" and the cookie string is empty, so neither storage nor cookies
  // carried over to the new controller.
  EXPECT_EQ(evaluate(*second, "String(localStorage.getItem('k')) + '|' + document.cookie"), "null|");
}

}  // namespace
}  // namespace vorlune::desktop::window
