/*
 * Builds the web context the windows share and a web view for each, and decides what a view may
 * load, open or use. The four signal handlers connected in create_web_view carry those rules:
 * addresses meant for the outside go through open_or_log to open_externally, which checks them
 * once more. Navigation is judged in two stages. The action stage catches new windows and mail
 * links; the response stage, which can tell the main frame from the others, keeps foreign pages
 * out of the main frame. The context comes first, because the asset scheme is registered on it
 * before a view loads a page.
 */
#include "desktop/host/web_view.hpp"

#include <expected>
#include <fstream>

#include "desktop/core/identity.hpp"
#include "desktop/core/links.hpp"
#include "desktop/core/log.hpp"
#include "desktop/core/log_text.hpp"
#include "desktop/core/test_hooks.hpp"
#include "desktop/host/asset_scheme.hpp"
#include "desktop/host/bridge.hpp"
#include "desktop/host/host.hpp"

namespace tovik_app {
namespace {

constexpr std::string_view target = "tovik_app";

// The view's address is that of the top frame, not of the frame that made a request, and it is
// null until something has been loaded.
bool showing_asset_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && is_asset_uri(uri);
}

// For signal handlers, which have no caller to hand an error to: a refusal or a failed launch ends
// up in the log.
void open_or_log(std::string_view url) {
  if (auto opened = open_externally(url); !opened) log_warn(target, opened.error());
}

// TRUE tells WebKit that the decision is settled here, so each such path calls ignore first. FALSE
// leaves it to WebKit's default, which lets the load go ahead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      open_or_log(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Frames may load other origins (the policy's frame sources decide); mail links never load.
      if (uri.starts_with("mailto:")) {
        open_or_log(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    // An https page bound for the main frame gets as far as its response, is dropped there and
    // opens outside. The same page inside a frame returns FALSE and loads.
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const std::string_view uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        // The application's pages never show inside a frame, whoever frames them (its policy's
        // frame-ancestors 'none', which the web view does not apply to this scheme itself).
        if (!is_asset_uri(uri)) return FALSE;
        log_warn(target, "refused to show " + escape_for_log(uri) + " inside a frame");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (is_asset_uri(uri)) return FALSE;
      // Only the log line is escaped and masked; open_or_log receives the address unchanged.
      log_info(target, "navigation away from the application to " + mask_credentials(escape_for_log(uri)) +
                           " opens outside");
      open_or_log(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default: return FALSE;
  }
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // Starts as a refusal, so a kind of request not named below is denied without a branch of its
  // own.
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Screen capture arrives as a user media request too, so the type check alone would let it
    // through along with camera and microphone.
    allow = !webkit_user_media_permission_is_for_display_device(media) && showing_asset_page(view);
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    // Listing the devices follows the same page rule as using them.
    allow = showing_asset_page(view);
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  open_or_log(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  // Null means that no new web view is made for the page's request.
  return nullptr;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  log_error(target, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "web view ran out of memory; reloading"
                                                                        : "web view crashed; reloading");
  // The view outlives its web process, so reloading brings the same page back in a new process
  // without rebuilding the window. State the page held only in memory is lost.
  webkit_web_view_reload(view);
}

}  // namespace

// The parts are joined with no separator, so the path has to bring its own leading slash, as
// "/toast" does.
std::string page_uri(std::string_view path) { return std::string(identity::asset_origin) + std::string(path); }

std::expected<void, std::string> open_externally(std::string_view url) {
  // This check stands before the test hook, so a test's record holds only addresses that would
  // really have been opened.
  if (!opens_externally(url)) {
    // The address can come from a page and be of any length: it is cut to 200 bytes first and
    // escaped afterwards, so the escaped text may be somewhat longer.
    return std::unexpected("refusing to open " + escape_for_log(cut_to_bytes(url, 200)) +
                           ": only http, https and mailto addresses open outside the application");
  }
  const std::string text(url);
  // When the variable names a file, the address is appended to it as one line and nothing is
  // launched; the caller sees a success.
  if (auto record = test_hooks::value("TOVIK_TEST_OPENED_URLS")) {
    std::ofstream(*record, std::ios::app) << text << '\n';
    return {};
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string reason = error != nullptr ? error->message : "no application handles it";
    if (error != nullptr) g_error_free(error);
    return std::unexpected("cannot open " + escape_for_log(cut_to_bytes(url, 200)) + ": " + reason);
  }
  return {};
}

WebKitWebContext* create_web_context(Host& host) {
  const std::string data_dir = (host.folder.webview() / "data").string();
  const std::string cache_dir = (host.folder.webview() / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so the one from its creation is given
  // up here.
  g_object_unref(data);
  register_asset_scheme(context, host);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(identity::asset_scheme);
  // Camera and microphone access is reserved for secure contexts, so the asset pages need this
  // registration for calls. The next one lets CORS requests to the scheme through.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return context;
}

// Returns a view that has loaded nothing yet; the caller puts it in a container and then loads the
// page. The label names the window to the bridge.
WebKitWebView* create_web_view(Host& host, WebKitWebContext* context, std::string label, bool transparent) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  // Otherwise sound that starts while nobody is clicking in the page would be held back.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#if defined(TOVIK_TEST_HOOKS)
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  // Test displays have no camera or microphone; WebKit's stand-in devices take their place.
  webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
#endif
  // The context and the content manager can be set only while the view is being constructed, so
  // they are passed here and not through setters.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  // Needs the finished view as well as its content manager, and has to come before the caller
  // loads a page so that the bridge is there from the start.
  install_bridge(content, view, host, std::move(label));
  g_object_unref(content);
  if (transparent) {
    // Alpha 0 lets whatever lies behind the page show through; the window needs a visual with an
    // alpha channel for that.
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  return view;
}

}  // namespace tovik_app
