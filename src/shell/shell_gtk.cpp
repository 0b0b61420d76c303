// The window shell: GTK 3 and one WebKitGTK web view showing the embedded page.
//
// The page reaches the core through one door only, the `ipc:` scheme: each command is one POST to
// ipc://localhost/<command> whose body is the JSON arguments, answered (from any thread, through
// Resolve) by finishing that very request. The page itself is served from the `tolvaren:` scheme out
// of the embedded assets, with the content-security policy on its HTML document. Events and progress
// channel messages travel the other way as calls of the page client's two receiving functions, with
// the JSON handed over as a string argument, so no payload is ever spliced into script text.
//
// Only the page may use that door: a request is served only when its document is of the page's own
// origin, and the view never leaves that origin (no navigation elsewhere, no new window, a dropped
// link or file is not loaded), so no other document can sign out, submit, withdraw or download.
//
// Threads: everything here runs on the GTK main thread, except Resolve, the AppHandle senders and the
// channel senders, which may be called from any thread and hop to the main thread first.
//
// Events and channel messages reach the page one at a time, through the outbox (page_outbox.h): the
// next call is made when the page has finished the one before, so the page never falls behind a core
// that sends faster than it can draw. The answers to its commands take their turn there too, so that
// an answer never reaches the page before the events and progress messages sent ahead of it.
//
// Closing: once the window starts to go away its view is being destroyed, while the core's tasks go
// on (nothing stops them; the process ends with the loop). From then on nothing is handed to the
// view: events, replies and progress messages that are still on their way are dropped, and a call
// the page had not finished is not looked at again.

#include "shell/app_state.h"
#include "shell/assets.h"
#include "shell/config.h"
#include "shell/dispatch.h"
#include "shell/page_origin.h"
#include "shell/page_outbox.h"
#include "shell/plugins.h"
#include "shell/run.h"
#include "shell/setup.h"
#include "tolvaren/build_settings.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tolvaren::shell {

namespace {

constexpr char kPageScheme[] = "tolvaren";
constexpr char kIpcScheme[] = "ipc";
constexpr std::size_t kContextStackBytes = 8'388'608;

// Main thread only, but for the two marked members; lives until the process ends.
struct Shell {
    AppContext context;
    GtkApplication* application { nullptr };
    WebKitWebContext* web_context { nullptr };
    WebKitWebView* view { nullptr }; // the one web view, of the window `main`; null once it is closing
    std::shared_ptr<AppState> state; // set by setup, before any page message is served
    std::thread::id main_thread; // any thread: written once, before any other thread starts
    std::atomic<bool> closing { false }; // any thread: set once, when the window starts to go away
    PageOutbox outbox; // what waits for the page, and whether a call of it is still running
};

Shell& shell()
{
    static Shell instance;
    return instance;
}

[[noreturn]] void fail_start(std::string const& text)
{
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    std::exit(1);
}

// The one door back onto the main thread. Runs at once when called on it; from any other thread the
// work waits for the main loop. (Not g_main_context_invoke: from a thread that finds the loop's
// context free, as after the loop has ended, that would run the work right there, on that thread.)
// Work still queued when the process ends is never run.
void post_to_main(std::move_only_function<void()> work)
{
    if (std::this_thread::get_id() == shell().main_thread) {
        work();
        return;
    }
    using Work = std::move_only_function<void()>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Work*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

// Whether a text can travel to the page as a string argument.
bool carriable(std::string_view text)
{
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)
        && text.find('\0') == std::string_view::npos;
}

void send_next_to_page();

// The page has finished a call (or it failed: a page reloading, a script error): the next may go.
void on_page_call_done(GObject* source, GAsyncResult* result, gpointer)
{
    auto& s = shell();
    if (s.closing.load())
        return; // the view is being destroyed: it is not touched again, and nothing more is sent
    GError* error = nullptr;
    if (JSCValue* value
        = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error))
        g_object_unref(value);
    g_clear_error(&error);
    s.outbox.finished();
    send_next_to_page();
}

// Calls one of the page client's receiving functions with the message's two string arguments. Lost
// without a trace on a page that is not there to take it (not loaded yet, or reloading).
void call_page(WebKitWebView* view, PageMessage const& message)
{
    char const* function = message.kind == PageMessage::Kind::event ? "event" : "channel";
    std::string body = std::string("const ipc = window.__TOLVAREN_IPC__; if (ipc) ipc.") + function + "(first, json);";
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "first", g_variant_new_string(message.name.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "json", g_variant_new_string(message.json.c_str()));
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()),
        g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, on_page_call_done, nullptr);
}

// Hands the next waiting message to the page, unless a call is still running there.
void send_next_to_page()
{
    auto& s = shell();
    if (s.closing.load() || !s.view)
        return;
    if (auto message = s.outbox.take_next_call())
        call_page(s.view, *message);
}

// Main thread. Dropped when the window is closing or the texts of a call cannot be carried.
void queue_for_page(PageMessage message)
{
    if (shell().closing.load()
        || (message.kind != PageMessage::Kind::answer && (!carriable(message.name) || !carriable(message.json))))
        return;
    shell().outbox.push(std::move(message));
    send_next_to_page();
}

// The shell's rule for application event names.
bool valid_event_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!g_ascii_isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_')
            return false;
    return true;
}

// Every web view of the application: the window `main` has the only one.
void emit_event_to_page(std::string_view event, std::optional<std::string> job_id, std::string payload_json)
{
    if (!valid_event_name(event) || shell().closing.load())
        return;
    post_to_main([message = PageMessage { .kind = PageMessage::Kind::event,
                      .name = std::string(event),
                      .json = std::move(payload_json),
                      .job_id = std::move(job_id) }]() mutable { queue_for_page(std::move(message)); });
}

void emit_to_page(std::string_view event, std::string payload_json)
{
    emit_event_to_page(event, std::nullopt, std::move(payload_json));
}

void emit_job_to_page(std::string_view event, std::string job_id, std::string payload_json)
{
    emit_event_to_page(event, std::move(job_id), std::move(payload_json));
}

void send_on_channel(std::uint64_t channel_id, std::string json)
{
    if (shell().closing.load())
        return;
    post_to_main([message = PageMessage { .kind = PageMessage::Kind::channel,
                      .name = std::to_string(channel_id),
                      .json = std::move(json) }]() mutable { queue_for_page(std::move(message)); });
}

void finish_with_bytes(WebKitURISchemeRequest* request, int status, char const* reason, std::string_view mime_type,
    std::string body, SoupMessageHeaders* headers)
{
    auto* bytes_owner = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        bytes_owner->data(), bytes_owner->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        bytes_owner);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response
        = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, std::string(mime_type).c_str());
    if (headers)
        webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void finish_not_found(WebKitURISchemeRequest* request)
{
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// tolvaren://localhost/<path>: the embedded page.
void serve_page_request(WebKitURISchemeRequest* request, gpointer)
{
    char const* path = webkit_uri_scheme_request_get_path(request);
    auto asset = serve_asset(embedded_assets(), path ? path : "");
    if (!asset) {
        finish_not_found(request);
        return;
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (asset->content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy->c_str());
    finish_with_bytes(request, 200, "OK", asset->mime_type, std::move(asset->body), headers);
}

SoupMessageHeaders* ipc_headers()
{
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kPageOrigin).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    return headers;
}

// A page call not yet answered. Released on the main thread, whichever thread drops it.
class PendingRequest {
public:
    explicit PendingRequest(WebKitURISchemeRequest* request)
        : m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)))
    {
    }
    PendingRequest(PendingRequest const&) = delete;
    PendingRequest& operator=(PendingRequest const&) = delete;
    ~PendingRequest()
    {
        // Once the window is closing the request is left as it is: it belongs to the view being torn
        // down, and the process is about to end.
        post_to_main([request = m_request] {
            if (!shell().closing.load())
                g_object_unref(request);
        });
    }
    WebKitURISchemeRequest* get() const { return m_request; }

private:
    WebKitURISchemeRequest* m_request;
};

// The request body, or nullopt once it grows past kMaxRequestBodyBytes: reading stops there.
std::optional<std::string> read_body(WebKitURISchemeRequest* request)
{
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request); // transfer full
    if (!stream)
        return std::string();
    std::optional<std::string> body(std::in_place);
    char buffer[16384];
    for (;;) {
        gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (got <= 0)
            break;
        if (body->size() + static_cast<std::size_t>(got) > kMaxRequestBodyBytes) {
            body.reset();
            break;
        }
        body->append(buffer, static_cast<std::size_t>(got));
    }
    g_object_unref(stream);
    return body;
}

// The origin of the document that sent the request, as WebKit wrote it; empty when there is none.
std::string_view request_origin(WebKitURISchemeRequest* request)
{
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    char const* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    return origin ? origin : "";
}

// ipc://localhost/<command>: one command call of the page.
void serve_ipc_request(WebKitURISchemeRequest* request, gpointer)
{
    // Only the page, in the window `main`, may call the core. The Origin header is WebKit's own (no
    // script can set it), so another document in the view, a sandboxed frame of the page included,
    // is refused here before anything is read or run. It gets no answer, as for a failed network.
    if (webkit_uri_scheme_request_get_web_view(request) != shell().view || !shell().view
        || !is_page_origin(request_origin(request))) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::string_view method = webkit_uri_scheme_request_get_http_method(request) ?: "";
    if (method == "OPTIONS") {
        SoupMessageHeaders* headers = ipc_headers();
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
        finish_with_bytes(request, 204, "No Content", "text/plain", {}, headers);
        return;
    }
    if (method != "POST") {
        finish_not_found(request);
        return;
    }

    char const* path = webkit_uri_scheme_request_get_path(request);
    std::string command;
    if (path && path[0] == '/') {
        char* unescaped = g_uri_unescape_string(path + 1, nullptr);
        if (unescaped)
            command = unescaped;
        g_free(unescaped);
    }
    auto body = read_body(request);
    if (!body) {
        finish_with_bytes(request, 413, "Payload Too Large", "application/json",
            util::json::quoted(body_too_large_text()), ipc_headers());
        return;
    }
    std::string args = body->empty() ? std::string("{}") : std::move(*body);

    auto pending = std::make_shared<PendingRequest>(request);
    CommandMessage message {
        .command = std::move(command),
        .args_json = std::move(args),
        .resolve =
            [pending = std::move(pending)](bool ok, std::string json) mutable {
                // Once the window is closing the view that asked is being destroyed: the answer is
                // dropped, on its way here or in the outbox.
                post_to_main([pending = std::move(pending), ok, json = std::move(json)]() mutable {
                    queue_for_page({ .kind = PageMessage::Kind::answer,
                        .answer = [pending = std::move(pending), ok, json = std::move(json)]() mutable {
                            finish_with_bytes(pending->get(), ok ? 200 : 400, ok ? "OK" : "Bad Request",
                                "application/json", std::move(json), ipc_headers());
                        } });
                });
            },
        .channel_send = send_on_channel,
    };
    invoke_handler(shell().state, std::move(message));
}

// The view shows the page and nothing else. A navigation within the page's origin (the first load, a
// reload) goes ahead; any other, whether a link, a script, a form, a dropped link or file, or a
// redirect, is refused before it loads, and no new window is ever opened. Responses keep WebKit's
// own rule.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && is_page_uri(uri))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        return FALSE;
    }
}

#ifdef TOLVAREN_AUTOMATION
// WebKitWebDriver asks for a browsing context: it gets the one web view of the window `main`.
WebKitWebView* hand_view_to_automation(WebKitAutomationSession*, gpointer)
{
    return shell().view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer)
{
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tolvaren-client");
    webkit_application_info_set_version(info, 0, 1, 4);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(hand_view_to_automation), nullptr);
}
#endif

WebKitWebContext* build_web_context()
{
    // The webview's own profile lives under the client's folders, named by its identifier.
    std::string identifier(shell().context.identifier);
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), identifier.c_str(), "webview", nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), "webview", nullptr);
    WebKitWebsiteDataManager* data_manager
        = webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    auto* context
        = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager, nullptr));
    g_object_unref(data_manager);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
    webkit_web_context_register_uri_scheme(context, kPageScheme, serve_page_request, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, kIpcScheme, serve_ipc_request, nullptr, nullptr);

#ifdef TOLVAREN_AUTOMATION
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
#endif
    return context;
}

// The window is going away (its "destroy" runs before its view is destroyed): from here on the
// program leaves the view alone. Its web process is ended with it: the page keeps nothing that must
// be saved, and left to itself that process notices only later, under load seconds later, that the
// window has gone.
void on_window_destroy(GtkWidget*, gpointer)
{
    auto& s = shell();
    s.closing.store(true);
    s.outbox.close();
    if (s.view)
        webkit_web_view_terminate_web_process(s.view);
    s.view = nullptr;
}

// The window `main` with its view, not yet shown; its view starts loading the page.
GtkWidget* create_main_window(GtkApplication* application)
{
    auto& s = shell();
    WindowSettings const& settings = s.context.window;
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), std::string(settings.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    GdkGeometry geometry {};
    geometry.min_width = settings.min_width;
    geometry.min_height = settings.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (settings.center)
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);

#ifdef TOLVAREN_AUTOMATION
    constexpr gboolean kControlledByAutomation = TRUE;
#else
    constexpr gboolean kControlledByAutomation = FALSE;
#endif
    s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context,
        "is-controlled-by-automation", kControlledByAutomation, nullptr));
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(s.view));

    std::string url = std::string(kPageOrigin) + "/" + std::string(settings.url);
    webkit_web_view_load_uri(s.view, url.c_str());
    return window;
}

// The loop's first ready event: the window first, its page loading, then setup, before the loop
// serves anything else, so that no page call can arrive before the state exists.
//
// The window is shown once setup is done. Shown before it, at nearly every start the view's first
// draw held this thread for WebKit's 500 ms wait for the web process's first frame, while that
// process waited for the page's files, which this thread serves: the window stayed empty for the
// whole wait. Shown after setup, the page's first paint comes as soon as in a bare WebKit window.
void on_ready(GtkApplication* application, gpointer)
{
    auto& s = shell();
    if (s.view)
        return; // the shell is activated once
    GtkWidget* window = create_main_window(application);

    AppHandle handle { .emit = emit_to_page, .emit_job = emit_job_to_page };
    auto state = setup_app(std::move(handle));
    if (!state)
        fail_start("Failed to setup app: error encountered during setup hook: " + state.error().text);
    s.state = std::move(*state);
    gtk_widget_show_all(window);
}

void* create_context(void* out)
{
    *static_cast<AppContext*>(out) = generate_context();
    return nullptr;
}

} // namespace

void run()
{
    auto& s = shell();
    s.main_thread = std::this_thread::get_id();

    // The notification service, the updater with its key and, with a configured key only, the
    // delta-update extension with its settings.
    if (auto added = add_plugins(build::UPDATER_PUBKEY); !added)
        fail_start("Tolvaren client runtime failed: " + added.error().text);

    // The context is built on a thread with an 8 MiB stack, which lives only for this step.
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, kContextStackBytes) != 0
        || pthread_create(&thread, &attributes, create_context, &s.context) != 0)
        fail_start("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);

    if (!gtk_init_check(nullptr, nullptr))
        fail_start("Tolvaren client runtime failed: cannot open the display");
    s.web_context = build_web_context();

    // Not unique: every start is a window of its own. Closing the last window ends the loop.
    s.application = gtk_application_new(std::string(s.context.identifier).c_str(), G_APPLICATION_NON_UNIQUE);
    if (!s.application)
        fail_start("Tolvaren client runtime failed: cannot create the application");
    g_signal_connect(s.application, "activate", G_CALLBACK(on_ready), nullptr);
    int status = g_application_run(G_APPLICATION(s.application), 0, nullptr);
    release_notification_facility();
    // Nothing of the program is stopped or released: tasks on the async runtime may still be running,
    // so the process ends without running static destructors under them. Committed data is durable.
    std::fflush(nullptr);
    std::_Exit(status);
}

void app_main()
{
    run();
}

} // namespace tolvaren::shell
