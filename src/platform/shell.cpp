/*
 * Shows the embedded page in a GTK window with a WebKit view and carries calls between page and
 * program. A call comes in as JSON text in a script message, becomes a prepared command, runs on
 * the UI thread or on a worker, and its answer resolves the page's promise. Byte arguments travel
 * ahead of the call as POST bodies to the page's own scheme and wait in a staging that both paths
 * share. Events go the other way in batches. Replies are touched on the UI thread, so workers post
 * their results back to it.
 */
#include "shell.h"

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../lib/app_info.h"
#include "color_scheme.h"

namespace vekko::platform {
namespace {

constexpr const char* kScheme = "vekko";
constexpr const char* kPageOrigin = "vekko://app/";
constexpr const char* kPageResourceRoot = "/app/vekko/page";
constexpr const char* kBridgeScriptResource = "/app/vekko/shell/bridge.js";
constexpr const char* kStagingPath = "/bytes";
// How long a closing window waits for a page that does not answer.
constexpr guint kCloseWaitMs = 1000;

// The choice goes by the path's ending, in lower case only: /index.html gives text/html, and
// /data.json gives application/json because it does not end in .js. An unknown ending gets the
// generic binary type.
const char* contentTypeFor(const std::string& path) {
    auto endsWith = [&path](std::string_view suffix) {
        return path.size() >= suffix.size() &&
               path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (endsWith(".html")) return "text/html";
    if (endsWith(".css")) return "text/css";
    if (endsWith(".js")) return "text/javascript";
    if (endsWith(".json")) return "application/json";
    return "application/octet-stream";
}

struct HttpStatus {
    int code;
    const char* phrase;
};
constexpr HttpStatus kOk{200, "OK"};
constexpr HttpStatus kBadRequest{400, "Bad Request"};
constexpr HttpStatus kBadMethod{405, "Method Not Allowed"};

// Answers a scheme request with a whole body of known length. The caller keeps its reference to
// bytes; the stream takes one of its own, so the caller may release them as soon as this returns.
void finishWith(WebKitURISchemeRequest* request, GBytes* bytes, const char* contentType,
                HttpStatus status = kOk) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, contentType);
    webkit_uri_scheme_response_set_status(response, status.code, status.phrase);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void finishWithJson(WebKitURISchemeRequest* request, const nlohmann::json& body,
                    HttpStatus status) {
    // Invalid UTF-8 in an error text becomes the replacement character; with the library's default
    // handling dump would throw here and the request would get no answer.
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    finishWith(request, bytes, "application/json", status);
    g_bytes_unref(bytes);
}

// Serves the embedded page; nothing is read from disk or network.
void servePageFile(WebKitURISchemeRequest* request, const std::string& requestPath) {
    // The bare origin stands for the start page, so "" and "/" both look up
    // /app/vekko/page/index.html. The type below is taken from this completed path, not from the
    // request's.
    const std::string path =
        requestPath.empty() || requestPath == "/" ? "/index.html" : requestPath;
    const std::string resource = kPageResourceRoot + path;
    GError* error = nullptr;
    GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (bytes == nullptr) {
        // The lookup's error goes to WebKit as a failed load, not as a response with a status.
        // WebKit does not take the error over, so it is freed here.
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    finishWith(request, bytes, contentTypeFor(path));
    g_bytes_unref(bytes);
}

// The request's query parameters as numbers; a missing or malformed one is absent.
std::map<std::string, std::uint64_t> numbersInQuery(WebKitURISchemeRequest* request) {
    std::map<std::string, std::uint64_t> numbers;
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    const char* query = uri != nullptr ? g_uri_get_query(uri) : nullptr;
    GHashTable* params =
        query != nullptr ? g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr) : nullptr;
    if (params != nullptr) {
        GHashTableIter iter;
        gpointer key = nullptr;
        gpointer value = nullptr;
        g_hash_table_iter_init(&iter, params);
        while (g_hash_table_iter_next(&iter, &key, &value)) {
            guint64 number = 0;
            if (g_ascii_string_to_unsigned(static_cast<const char*>(value), 10, 0, G_MAXUINT64,
                                           &number, nullptr)) {
                numbers[static_cast<const char*>(key)] = number;
            }
        }
        g_hash_table_unref(params);
    }
    if (uri != nullptr) g_uri_unref(uri);
    return numbers;
}

// Reads a request body into the room the staging offers; a longer body is
// refused rather than cut.
StagedBytes::Filler bodyReader(GInputStream* body) {
    // The lambda keeps the bare stream pointer without a reference, so it must run before the
    // caller releases the body.
    return [body](std::span<std::uint8_t> room) -> std::variant<std::size_t, std::string> {
        // A POST without a body counts as zero bytes, not as a failure.
        if (body == nullptr) return std::size_t{0};
        gsize got = 0;
        // The read goes on until the room is full or the body ends, so a short body is a success
        // with got below the room's size. An empty room skips it and leaves got at 0.
        GError* error = nullptr;
        if (!room.empty() &&
            !g_input_stream_read_all(body, room.data(), room.size(), &got, nullptr, &error)) {
            std::string why = error->message;
            g_error_free(error);
            return why;
        }
        // Asking for one byte more tells a full room from an overlong body. With room for 8 and a
        // body of 10, the first read takes 8, this one takes the ninth, and the write is refused;
        // with a body of 8 it meets the end and more stays 0.
        std::uint8_t extra = 0;
        gsize more = 0;
        if (g_input_stream_read_all(body, &extra, 1, &more, nullptr, nullptr) && more > 0) {
            return std::string("more bytes than the staging has room for there");
        }
        return got;
    };
}

// Byte arguments reach the shell as request bodies, never as text. POST
// bytes?size=N opens a staging and answers {"id": id}; POST bytes?id=id&offset=k
// writes its body there. The call that follows names the id.
void stageBytes(WebKitURISchemeRequest* request, StagedBytes& staged) {
    if (g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "POST") != 0) {
        finishWithJson(request, {{"error", "staging takes POST requests"}}, kBadMethod);
        return;
    }
    // The parameters decide between the two requests. A size wins if an id is sent as well, so one
    // request never both opens and writes.
    auto numbers = numbersInQuery(request);
    if (numbers.contains("size")) {
        // The contains test comes first because operator[] would insert a 0 for a missing key, and
        // an absent size would pass as a size of zero.
        auto opened = staged.open(numbers["size"]);
        if (auto* id = std::get_if<std::uint64_t>(&opened)) {
            finishWithJson(request, {{"id", *id}}, kOk);
        } else {
            finishWithJson(request, {{"error", std::get<std::string>(opened)}}, kBadRequest);
        }
        return;
    }
    if (!numbers.contains("id") || !numbers.contains("offset")) {
        finishWithJson(request, {{"error", "staging needs a size, or an id and an offset"}},
                       kBadRequest);
        return;
    }
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    // The body is released only after append has returned, since the reader borrows the stream. A
    // null body still goes to append, where the reader reports zero bytes.
    const auto failure = staged.append(numbers["id"], numbers["offset"], bodyReader(body));
    if (body != nullptr) g_object_unref(body);
    if (failure) {
        finishWithJson(request, {{"error", *failure}}, kBadRequest);
    } else {
        // Success is an empty JSON object, so the page can parse every staging answer the same way
        // and look for an error key.
        finishWithJson(request, nlohmann::json::object(), kOk);
    }
}

// The page's own files, and the staging of byte arguments.
void serveScheme(WebKitURISchemeRequest* request, gpointer stagedBytes) {
    // The path comes without the query, so /bytes?size=16 compares equal to the staging path.
    // Anything else is looked up among the page's files, where an unknown name fails the load.
    const std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == kStagingPath) {
        stageBytes(request, *static_cast<StagedBytes*>(stagedBytes));
    } else {
        servePageFile(request, path);
    }
}

// The text is built from pointer and size because resource bytes are not promised to end in a NUL.
// If the resource is missing the result is an empty script, and the page then loads without its
// bridge.
std::string bridgeScript() {
    GBytes* bytes =
        g_resources_lookup_data(kBridgeScriptResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data, size);
    g_bytes_unref(bytes);
    return text;
}

// Compares scheme and host together by prefix; a null address is not the page's own.
bool isOwnPage(const char* uri) { return uri != nullptr && g_str_has_prefix(uri, kPageOrigin); }

// A bridge reply answered exactly once, on the UI thread: an unanswered
// reply would resolve the page's promise with undefined.
class PendingReply {
  public:
    // WebKit lends the reply and its context for the length of the signal handler. A command on a
    // worker answers later, so both are referenced here and given back after the answer.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        // This is the safety net for a path that drops the reply unanswered. It must come before
        // the context is released, because answer creates its string in that context.
        if (reply_ != nullptr) answer(CommandResult::fail("internal error: no answer"));
        g_object_unref(context_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const CommandResult& result) {
        // A null reply_ marks the question as answered, so a second answer, or the destructor
        // after a normal one, does nothing.
        if (reply_ == nullptr) return;
        const std::string text = encodeAnswer(result);
        // JSON text never holds a raw NUL, so the C string is the whole answer.
        JSCValue* value = jsc_value_new_string(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply_);
        reply_ = nullptr;
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// Runs `work` once on the main loop's thread; callable from any thread, even
// during start-up. The destroy notify frees `work` even if the source is
// removed before it runs.
void postToUiThread(std::function<void()> work) {
    // The function is copied to the heap because it must outlive this call. GLib calls the first
    // lambda from the main loop, removes the source on G_SOURCE_REMOVE, then has the second lambda
    // delete the function. Idle priority lets input and the high-priority fd watchers go first.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// Reads the arguments from Linux's process file, where each one ends in a NUL, and drops the
// program's name. If the file cannot be read the list is empty.
std::vector<std::string> commandLineArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    // With "vekko", NUL, "--help", NUL (13 bytes), the first round takes 0 to 5 and moves start to
    // 6, the second takes 6 to 12 and moves it to 13, which ends the loop. An empty argument is
    // kept as an empty string.
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        args.push_back(all.substr(start, end - start));
        // A last piece without its NUL runs to the end of the data: substr clamps the huge length,
        // and start must then be set to the size, since npos + 1 would wrap to 0 and begin again.
        start = end == std::string::npos ? all.size() : end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

// The window commands' view of the GTK window and its web view.
class GtkWindowPort : public WindowPort {
  public:
    // Both pointers are borrowed from GTK. openMainWindow sets them and the window's destroy
    // handler clears them, so a command that comes too early or too late gets an error text
    // instead of a dead widget.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;

    std::variant<double, std::string> scaleFactor() override {
        if (window == nullptr) return std::string("window not created");
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    }
    std::variant<PhysicalSize, std::string> contentSize() override {
        if (window == nullptr) return std::string("window not created");
        int width = 0;
        int height = 0;
        gtk_window_get_size(window, &width, &height);
        // GTK counts in logical pixels and the caller gets physical ones: a window of 800 by 600
        // at scale 2 is reported as 1600 by 1200. setContentSize takes logical pixels, so feeding
        // this result straight back would double the window.
        const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
        return PhysicalSize{width * scale, height * scale};
    }
    std::optional<std::string> setContentSize(double width, double height) override {
        if (window == nullptr) return std::string("window not created");
        // GTK 3 sizes windows in whole logical pixels.
        gtk_window_resize(window, static_cast<int>(std::lround(width)),
                          static_cast<int>(std::lround(height)));
        return std::nullopt;
    }
    std::optional<std::string> setZoom(double zoom) override {
        if (view == nullptr) return std::string("web view not created");
        webkit_web_view_set_zoom_level(view, zoom);
        return std::nullopt;
    }
};

// The state behind Shell, whose address is handed to GTK, WebKit and GLib as callback data. It
// therefore has to stay in place while the main loop runs; Shell keeps it on the heap.
struct Shell::Impl {
    ShellOptions options;
    GtkWindowPort windowPort;
    EventChannel events{[this] { wakeForEvents(); }};
    // Borrowed from run's caller and set before the main loop starts; onInvoke relies on it
    // without a check.
    const CommandTable* commands = nullptr;
    StagedBytes staged;  // byte arguments on their way to a call
    std::function<void()> setupStep;
    // GLib holds a raw pointer to each function. The unique_ptr keeps that address fixed when the
    // vector grows and moves its elements.
    std::vector<std::unique_ptr<std::function<void()>>> fdWatchers;
    GtkApplication* app = nullptr;
    WebKitWebContext* context = nullptr;
    // Set by the first request to close, so that a second one does not wait for the page.
    bool closing = false;

    explicit Impl(ShellOptions opts) : options(opts) {}

    void wakeForEvents() {
        // Delivery is always left to the main loop, even when the wake-up comes on the UI thread,
        // so an event raised inside a command never runs page script in the middle of it.
        postToUiThread([this] { deliverEvents(); });
    }

    void deliverEvents() {
        const std::string batch = events.takeBatch();
        // The view is null before the window opens and after it is destroyed; there is no page to
        // deliver to then.
        if (batch.empty() || windowPort.view == nullptr) return;
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        // The batch travels as a named argument of the script function, not as part of its source,
        // so quotes and line breaks in the JSON need no escaping.
        g_variant_builder_add(&builder, "{sv}", "batch", g_variant_new_string(batch.c_str()));
        // WebKit reads the arguments but never sinks their floating reference,
        // so each delivery leaked its batch; hold the reference here instead.
        GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
        // The script checks for the receiver first, because a batch can arrive before the page has
        // defined it. No callback is given, so nobody hears of a failed delivery.
        webkit_web_view_call_async_javascript_function(
            windowPort.view, "if (window.__vekkoShellDeliver) window.__vekkoShellDeliver(batch);",
            -1, arguments, nullptr, nullptr, nullptr, nullptr, nullptr);
        g_variant_unref(arguments);
    }

    void onInvoke(JSCValue* message, WebKitScriptMessageReply* reply) {
        // Created before anything can go wrong, so each return below, and a command that loses its
        // reply, still answers the page. It is shared because the std::function that carries it
        // back from a worker must be copyable.
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
        if (!jsc_value_is_string(message)) {
            pending->answer(CommandResult::fail("invalid bridge message: expected JSON text"));
            return;
        }
        gchar* text = jsc_value_to_string(message);
        // The staging goes along so that the message can name byte arguments by the id stageBytes
        // gave out.
        auto prepared = commands->prepare(text, &staged);
        g_free(text);
        if (auto* error = std::get_if<std::string>(&prepared)) {
            pending->answer(CommandResult::fail(*error));
            return;
        }
        auto call = std::get<PreparedCall>(std::move(prepared));
        // Commands bound to the UI thread run inside this handler and hold up the window until
        // they finish, so slow work belongs on a worker.
        if (call.affinity == Affinity::UiThread) {
            pending->answer(call.run());
            return;
        }
        runOnWorker(std::move(call), std::move(pending));
    }

    // The answer goes back to the UI thread, where the reply may be touched.
    static void runOnWorker(PreparedCall call, std::shared_ptr<PendingReply> pending) {
        std::thread([call = std::move(call), pending = std::move(pending)]() mutable {
            // call.run() is evaluated while this closure is being built, so the command runs on
            // the worker and only its finished result crosses over. Moving pending in as well
            // leaves the worker without a share, so the reply is not released on the wrong thread.
            postToUiThread(
                [pending = std::move(pending), result = call.run()] { pending->answer(result); });
        }).detach();
    }

    void onSetTitle(JSCValue* message, WebKitScriptMessageReply* reply) {
        PendingReply pending(reply, jsc_value_get_context(message));
        gchar* text = jsc_value_to_string(message);
        // A title sent while the window is gone is dropped, yet the page still gets its ok.
        if (windowPort.window != nullptr) gtk_window_set_title(windowPort.window, text);
        g_free(text);
        pending.answer(CommandResult::ok());
    }

    WebKitWebContext* createContext() {
        WebKitWebsiteDataManager* data = nullptr;
        // Automation gets a store in memory unless VEKKO_AUTOMATION_PERSISTENT is set to whatever
        // value. All other runs keep their data in a vekko folder under the user's data and cache
        // directories.
        if (options.automation && g_getenv("VEKKO_AUTOMATION_PERSISTENT") == nullptr) {
            // Test sessions never touch the user's stored data.
            data = webkit_website_data_manager_new_ephemeral();
        } else {
            gchar* dataDir = g_build_filename(g_get_user_data_dir(), "vekko", nullptr);
            gchar* cacheDir = g_build_filename(g_get_user_cache_dir(), "vekko", nullptr);
            data = webkit_website_data_manager_new("base-data-directory", dataDir,
                                                   "base-cache-directory", cacheDir, nullptr);
            g_free(dataDir);
            g_free(cacheDir);
        }
        WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        // The scheme and its rights are set up before a view uses this context. The handler gets
        // the address of staged, the same staging onInvoke passes to the commands, so an id from a
        // POST is known to the call that follows.
        webkit_web_context_register_uri_scheme(ctx, kScheme, serveScheme, &staged, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
        // A custom scheme is not a secure context by itself; without this the page would lose the
        // web features that browsers limit to secure contexts.
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        if (options.automation) {
            webkit_web_context_set_automation_allowed(ctx, TRUE);
            g_signal_connect(ctx, "automation-started", G_CALLBACK(onAutomationStarted), this);
        }
        return ctx;
    }

    static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, kProductName);
        unsigned major = 0, minor = 0, micro = 0;
        // A version "1.4.2" fills in 1, 4 and 2; parts that are missing keep their zero, so "2.5"
        // is reported as 2.5.0.
        std::sscanf(kVersion, "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info, major, minor, micro);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // The automation session is given the window's existing view and no second one is made.
        // WebKit accepts only a view built as controlled by automation, which createWebView sees
        // to with the same option.
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                             return static_cast<Impl*>(data)->windowPort.view;
                         }),
                         self);
    }

    WebKitUserContentManager* createContentManager() {
        WebKitUserContentManager* manager = webkit_user_content_manager_new();
        const std::string script = bridgeScript();
        // Injected at document start, so the bridge is there before the page's own scripts run,
        // and into the top frame only, so an embedded frame does not get it.
        WebKitUserScript* user =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, user);
        webkit_user_script_unref(user);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            manager, "vekkoInvoke", nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            manager, "vekkoTitle", nullptr);
        // The part after the double colon limits the handler to messages of that name, which must
        // match the one registered above. Returning TRUE tells WebKit that the reply is taken care
        // of, even if the answer comes later.
        g_signal_connect(
            manager, "script-message-with-reply-received::vekkoInvoke",
            G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                static_cast<Impl*>(self)->onInvoke(value, reply);
                return TRUE;
            }),
            this);
        g_signal_connect(
            manager, "script-message-with-reply-received::vekkoTitle",
            G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                static_cast<Impl*>(self)->onSetTitle(value, reply);
                return TRUE;
            }),
            this);
        return manager;
    }

    // The window shows only the embedded page: no outside address, no new window.
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
        // Response decisions keep WebKit's default. They must leave first, because the cast below
        // holds only for the navigation and new-window types.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isOwnPage(uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    WebKitWebView* createWebView() {
        WebKitUserContentManager* manager = createContentManager();
        // Lets the page start sound without waiting for a click or a key.
        WebKitWebsitePolicies* policies =
            webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings,
                                                    g_getenv("VEKKO_DEVTOOLS") != nullptr);
        webkit_settings_set_enable_write_console_messages_to_stdout(
            settings, g_getenv("VEKKO_CONSOLE") != nullptr);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // The context, content manager and policies can be given to a view only while it is
        // constructed, so they are all made beforehand. The view takes its own references, and the
        // local ones are released right after.
        auto* view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
            "website-policies", policies, "settings", settings, "is-controlled-by-automation",
            options.automation ? TRUE : FALSE, nullptr));
        g_object_unref(manager);
        g_object_unref(policies);
        g_object_unref(settings);
        g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
        // The page closing itself skips the wait in closeAfterPage and destroys the window at
        // once.
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                             static_cast<Impl*>(self)->destroyWindow();
                         }),
                         this);
        return view;
    }

    void destroyWindow() {
        // May be called again: destroying the window runs the destroy handler, which clears the
        // pointer, so a late timer or script answer finds nothing to do.
        if (windowPort.window != nullptr) gtk_widget_destroy(GTK_WIDGET(windowPort.window));
    }

    // The page saves each change as it makes it. When this process ends, the
    // network process commits local storage and exits, so a change the page
    // is still making then (a long edit, a key or a MIDI event handed over
    // just before) would be lost: the window closes once the page has
    // answered a script queued behind them, or after kCloseWaitMs. A second
    // request closes it at once.
    void closeAfterPage() {
        if (closing || windowPort.view == nullptr) {
            destroyWindow();
            return;
        }
        closing = true;
        // The script's value does not matter, only that its callback comes after the work already
        // queued in the page. An error also ends in the callback, so a page that has failed closes
        // the window too.
        webkit_web_view_evaluate_javascript(
            windowPort.view, "0", -1, nullptr, nullptr, nullptr,
            +[](GObject*, GAsyncResult*, gpointer self) {
                static_cast<Impl*>(self)->destroyWindow();
            },
            this);
        // Neither waiter cancels the other. If the page answers after 40 ms the window goes then,
        // and the timer, should the loop still run at 1000 ms, calls destroyWindow on a null
        // pointer, which does nothing.
        g_timeout_add(
            kCloseWaitMs,
            +[](gpointer self) -> gboolean {
                static_cast<Impl*>(self)->destroyWindow();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // SIGINT, SIGTERM and SIGHUP end the program as its close button does.
    void closeOnSignals() {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            // GLib runs this handler from the main loop and not in signal context, so it may call
            // GTK. The source stays installed so that a second signal during the wait can close
            // the window at once.
            g_unix_signal_add(
                signal,
                +[](gpointer self) -> gboolean {
                    auto* impl = static_cast<Impl*>(self);
                    if (impl->windowPort.window != nullptr) {
                        impl->closeAfterPage();
                    } else {
                        // Without a window there is no page to wait for, so the application is
                        // told to quit directly.
                        g_application_quit(G_APPLICATION(impl->app));
                    }
                    return G_SOURCE_CONTINUE;
                },
                this);
        }
    }

    void openMainWindow() {
        // The order matters: createWebView reads context, and the handlers below are in place
        // before the page starts to load.
        context = createContext();
        GtkWidget* window = gtk_application_window_new(app);
        gtk_window_set_role(GTK_WINDOW(window), kWindowLabel);
        gtk_window_set_title(GTK_WINDOW(window),
                             (std::string(kProductName) + " v" + kVersion).c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), kInitialWidth, kInitialHeight);
        gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
        windowPort.window = GTK_WINDOW(window);
        windowPort.view = createWebView();
        g_signal_connect(window, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<Impl*>(self)->closeAfterPage();
                             // TRUE keeps GTK from destroying the window itself, which would end
                             // the page before it has answered.
                             return TRUE;
                         }),
                         this);
        // The container owns the view, so both go together and both pointers are cleared.
        // GtkApplication ends its loop once its last window is gone, and that lets run return.
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             auto* impl = static_cast<Impl*>(self);
                             impl->windowPort.window = nullptr;
                             impl->windowPort.view = nullptr;
                         }),
                         this);
        // Adding the view hands its floating reference to the window; windowPort.view stays a
        // plain borrowed pointer.
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(windowPort.view));
        webkit_web_view_load_uri(windowPort.view,
                                 (std::string(kPageOrigin) + "index.html").c_str());
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
    }

    static void onActivate(GtkApplication*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        // A repeated activation brings the open window forward instead of building a second one.
        if (impl->windowPort.window != nullptr) {
            gtk_window_present(impl->windowPort.window);
            return;
        }
        impl->openMainWindow();
        // Runs after the window and view exist, so the step can already use window(). An empty
        // function is skipped.
        if (impl->setupStep) impl->setupStep();
    }
};

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>(options)) {}

Shell::~Shell() {
    // Both stay null if run never got that far. They are released while impl_ is still whole,
    // since the context's scheme handler points at its staging.
    if (impl_->context != nullptr) g_object_unref(impl_->context);
    if (impl_->app != nullptr) g_object_unref(impl_->app);
}

WindowPort& Shell::window() { return impl_->windowPort; }
EventChannel& Shell::events() { return impl_->events; }

// Delivers at once instead of at the next idle moment. It calls into WebKit, so it belongs on the
// UI thread.
void Shell::flushEvents() { impl_->deliverEvents(); }

void Shell::watchReadable(int fd, std::function<void()> onReadable) {
    auto& watcher = impl_->fdWatchers.emplace_back(
        std::make_unique<std::function<void()>>(std::move(onReadable)));
    // The watch is never removed, so fd must stay open and this Shell alive while the main loop
    // runs. GLib calls back as long as data is waiting: a callback that does not read it is called
    // again at once, and at high priority that starves the window.
    g_unix_fd_add_full(
        G_PRIORITY_HIGH, fd, G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_CONTINUE;
        },
        watcher.get(), nullptr);
}

int Shell::run(const CommandTable& commands, std::function<void()> setupStep) {
    // Comes first because the colour scheme needs GTK's settings object, which exists only with a
    // display. Failing here returns 1 before the application is created.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs(
            "error while running Vekko application: no graphical display could be opened "
            "(is DISPLAY or WAYLAND_DISPLAY set?); run it under xvfb-run, see vekko --help\n",
            stderr);
        return 1;
    }
    followSystemColorScheme();
    // Only the address is kept, so the table must outlive this call.
    impl_->commands = &commands;
    impl_->setupStep = std::move(setupStep);
    g_set_application_name(kProductName);
    // The installed icon carries the desktop id; in a build tree the theme
    // lacks it and GTK falls back to its generic icon.
    gtk_window_set_default_icon_name(VEKKO_APP_ID);
    // Non-unique makes each launch its own instance; otherwise a second one would only activate
    // the first and leave.
    impl_->app = gtk_application_new(VEKKO_APP_ID, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::onActivate), impl_.get());
    // Follows the creation of app, which the signal handler uses when there is no window.
    impl_->closeOnSignals();
    // GApplication gets a fixed one-word command line, so it does not try to parse the program's
    // real options. The array is writable because argv is not const.
    char arg0[] = "vekko";
    char* argv[] = {arg0, nullptr};
    const int status = g_application_run(G_APPLICATION(impl_->app), 1, argv);
    if (status != 0) std::fputs("error while running Vekko application\n", stderr);
    return status;
}

}  // namespace vekko::platform
