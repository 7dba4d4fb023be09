// The desktop shell on GTK 3 + WebKitGTK 4.1: the application, its loop, windows with
// their web views and the three custom schemes.
#include "platform/desktop_shell.hpp"

#include <atomic>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/private_files.hpp"
#include "platform/linux/gtk_support.hpp"
#include "platform/web_view_drawing.hpp"
#include "platform/web_view_scrolling.hpp"
#include "platform/web_view_timers.hpp"

namespace tavrin_vazi_lib::platform {

namespace {

struct WindowRecord {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool drag_entered = false;
    std::vector<std::string> drag_paths;
    /// The window's own navigation policy, when it has one.
    std::function<bool(std::string_view)> navigation_guard;
};

/// One item for a page, with what runs once the page has taken it in.
struct Delivery {
    std::string label;
    std::string item;
    std::function<void()> taken;
};

struct Shell {
    ShellOptions options;
    WebKitWebContext* context = nullptr;
    /// Contexts of windows with a persistent store of their own, by data folder.
    std::map<std::string, WebKitWebContext*, std::less<>> store_contexts;
    std::map<std::string, WindowRecord, std::less<>> windows;
    RunEventHandler run_handler;
    int exit_code = 0;
    bool exiting = false;
    /// Cleared once the loop is told to end: work queued later would never run.
    std::atomic<bool> accepting_work { true };
    std::thread::id main_thread;

    std::mutex queue_mutex;
    std::deque<std::function<void()>> queue;
    bool queue_scheduled = false;

    std::mutex delivery_mutex;
    std::vector<Delivery> deliveries;
    bool delivery_scheduled = false;
    /// Main thread only: per window, the deliveries waiting for the page to take in the call
    /// on its way, and the windows with a call on its way.
    std::map<std::string, std::vector<Delivery>, std::less<>> held;
    std::set<std::string, std::less<>> calling;

    /// Set at the first key pressed in any window: the spelling dictionaries are loaded then.
    bool spelling_applied = false;
    /// Without a GPU render node the web views composite through a software GL renderer.
    bool software_compositing = false;
};

Shell* g_shell = nullptr;

// A delivery batch larger than this is split, so one JavaScript call never carries an
// unbounded string.
constexpr std::size_t max_batch_bytes = 4 * 1024 * 1024;

gboolean drain_queue(gpointer)
{
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(g_shell->queue_mutex);
        work.swap(g_shell->queue);
        g_shell->queue_scheduled = false;
    }
    for (auto& item : work)
        item();
    return G_SOURCE_REMOVE;
}

WindowRecord* find_window(std::string_view label)
{
    if (!g_shell)
        return nullptr;
    auto found = g_shell->windows.find(label);
    return found == g_shell->windows.end() ? nullptr : &found->second;
}

std::string label_of(WebKitWebView* view)
{
    for (auto& [label, record] : g_shell->windows) {
        if (record.view == view)
            return label;
    }
    return {};
}

std::string valid_utf8(std::string text)
{
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return text;
    GCharPtr fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return fixed.get();
}

/// The completions of one call into a page, and the window it went to.
struct Call {
    std::string label;
    std::vector<std::function<void()>> completions;
};

void run_completions(std::vector<std::function<void()>>& completions)
{
    for (auto& taken : completions) {
        if (taken)
            taken();
    }
}

void send_held(const std::string& label);

void page_took_batch(GObject* view, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    // The answer is the page's acknowledgement; an error (the page went away) ends the wait as well.
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    if (error)
        g_error_free(error);
    run_completions(call->completions);
    g_shell->calling.erase(call->label);
    send_held(call->label);
}

// The page's delivery answers once the page has drawn what it took in (or soon after, when
// it draws no frames), so the completions pace the core to the page.
void call_page(WebKitWebView* view, std::string batch, std::unique_ptr<Call> call)
{
    // The batch is handed over without a copy and without checking its UTF-8 again: every
    // item was made valid when it was queued. A string's serialised form is its bytes and
    // the terminating zero, which the string keeps after its end.
    auto* held = new std::string(std::move(batch));
    GBytes* bytes = g_bytes_new_with_free_func(held->c_str(), held->size() + 1,
        [](gpointer data) { delete static_cast<std::string*>(data); }, held);
    GVariant* text = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
    g_bytes_unref(bytes);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "batch", text);
    webkit_web_view_call_async_javascript_function(view,
        "return window.__TAVRIN_INTERNALS__ ? window.__TAVRIN_INTERNALS__.deliver(batch) : undefined;", -1,
        g_variant_builder_end(&builder), nullptr, "tavrin://localhost/__deliver", nullptr, page_took_batch, call.release());
}

// Sends what waits for a window in one call, unless a call to it is still on its way: one
// call at a time, answered once the page drew, so that what arrives meanwhile goes in the
// next call together and the page takes one batch (and renders once) a frame, not one per
// producer's write. Deliveries to a window that is gone are taken at once.
void send_held(const std::string& label)
{
    auto found = g_shell->held.find(label);
    if (found == g_shell->held.end() || g_shell->calling.contains(label))
        return;
    auto& waiting = found->second;
    auto* record = find_window(label);
    if (!record || !record->view) {
        auto dropped = std::move(waiting);
        g_shell->held.erase(found);
        for (auto& delivery : dropped) {
            if (delivery.taken)
                delivery.taken();
        }
        return;
    }
    // A batch larger than the limit is split: the rest waits for the next call.
    std::size_t used = 0;
    // The batch's length so far: its opening bracket or comma before each item, and the items.
    std::size_t size = 0;
    for (; used < waiting.size(); ++used) {
        if (used > 0 && size + waiting[used].item.size() > max_batch_bytes)
            break;
        size += waiting[used].item.size() + 1;
    }
    std::string text;
    text.reserve(size + 1);
    auto call = std::make_unique<Call>();
    call->label = label;
    call->completions.reserve(used);
    for (std::size_t i = 0; i < used; ++i) {
        auto& delivery = waiting[i];
        text.push_back(text.empty() ? '[' : ',');
        text += delivery.item;
        call->completions.push_back(std::move(delivery.taken));
    }
    text.push_back(']');
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(used));
    if (waiting.empty())
        g_shell->held.erase(found);
    g_shell->calling.insert(label);
    call_page(record->view, std::move(text), std::move(call));
}

void drain_deliveries()
{
    std::vector<Delivery> items;
    {
        std::lock_guard lock(g_shell->delivery_mutex);
        items.swap(g_shell->deliveries);
        g_shell->delivery_scheduled = false;
    }
    // The order inside each window is the order of the calls.
    std::set<std::string, std::less<>> labels;
    for (auto& delivery : items) {
        labels.insert(delivery.label);
        g_shell->held[delivery.label].push_back(std::move(delivery));
    }
    for (const auto& label : labels)
        send_held(label);
}

// --- Schemes ---------------------------------------------------------------------------

void finish_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
    std::vector<std::uint8_t> body, const Headers& headers)
{
    auto* bytes_holder = new std::vector<std::uint8_t>(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(bytes_holder->data(), bytes_holder->size(),
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, bytes_holder);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    gsize size = g_bytes_get_size(bytes);
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    if (!content_type.empty())
        webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers)
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    if (!content_type.empty())
        soup_message_headers_replace(soup_headers, "Content-Type", content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void answer_scheme(WebKitURISchemeRequest* request, const SchemeResolver& resolver)
{
    const char* path = webkit_uri_scheme_request_get_path(request);
    SchemeResponse answer = resolver ? resolver(path ? path : "/") : SchemeResponse { 404, "text/plain", {}, {} };
    answer.headers.emplace_back("Access-Control-Allow-Origin", std::string(page_origin));
    finish_request(request, answer.status, answer.content_type, std::move(answer.body), answer.headers);
}

void on_page_scheme(WebKitURISchemeRequest* request, gpointer)
{
    answer_scheme(request, g_shell->options.page_resolver);
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer)
{
    // The file is read elsewhere; the request stays open until the reply finishes it here.
    const auto& resolver = g_shell->options.asset_resolver;
    if (!resolver) {
        finish_request(request, 404, "text/plain", {}, {});
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto pending = std::make_shared<SchemeReply::Pending>();
    pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    resolver(path ? path : "/", SchemeReply(std::move(pending)));
}

Headers request_headers(WebKitURISchemeRequest* request)
{
    Headers headers;
    SoupMessageHeaders* soup_headers = webkit_uri_scheme_request_get_http_headers(request);
    if (!soup_headers)
        return headers;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value))
        headers.emplace_back(name, value);
    return headers;
}

std::optional<std::string> header_value(const Headers& headers, std::string_view name)
{
    for (const auto& [key, value] : headers) {
        if (g_ascii_strcasecmp(key.c_str(), std::string(name).c_str()) == 0)
            return value;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> read_body(WebKitURISchemeRequest* request)
{
    std::vector<std::uint8_t> body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream)
        return body;
    std::uint8_t chunk[65536];
    for (;;) {
        gssize read = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
        if (read <= 0)
            break;
        body.insert(body.end(), chunk, chunk + read);
    }
    g_object_unref(stream);
    return body;
}

bool is_own_page(std::string_view uri)
{
    return uri.starts_with(page_origin) && uri.size() > page_origin.size() && uri[page_origin.size()] == '/';
}

void refuse(WebKitURISchemeRequest* request)
{
    std::string text = "\"The command channel only answers the application's own page.\"";
    finish_request(request, 403, "application/json", std::vector<std::uint8_t>(text.begin(), text.end()), {});
}

void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer)
{
    // Only the application's own page, shown in one of the shell's windows, may call:
    // the caller's origin and the web view's current document are both checked before
    // anything is dispatched.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    std::string label = view ? label_of(view) : std::string {};
    const char* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
    Headers headers = request_headers(request);
    auto origin = header_value(headers, "Origin");
    if (label.empty() || !view_uri || !is_own_page(view_uri) || !origin || *origin != page_origin) {
        refuse(request);
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    Headers cors {
        { "Access-Control-Allow-Origin", std::string(page_origin) },
        { "Access-Control-Allow-Methods", "POST" },
        { "Access-Control-Allow-Headers", header_value(headers, "Access-Control-Request-Headers").value_or("Content-Type") },
        { "Access-Control-Max-Age", "600" },
    };
    if (method && std::strcmp(method, "OPTIONS") == 0) {
        finish_request(request, 204, "", {}, cors);
        return;
    }
    if (!method || std::strcmp(method, "POST") != 0) {
        refuse(request);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string raw_path = path ? path : "";
    if (!raw_path.empty() && raw_path.front() == '/')
        raw_path.erase(0, 1);
    GCharPtr decoded(g_uri_unescape_string(raw_path.c_str(), nullptr));
    IpcRequest call;
    call.command = decoded ? decoded.get() : raw_path;
    call.window_label = label;
    call.body = read_body(request);
    call.headers = std::move(headers);
    auto pending = std::make_shared<IpcReply::Pending>();
    pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    g_shell->options.ipc_handler(std::move(call), IpcReply(std::move(pending)));
}

// --- Web views -------------------------------------------------------------------------

bool allowed_in_page(std::string_view uri)
{
    return is_own_page(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

bool opens_externally(std::string_view uri)
{
    return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:")
        || uri.starts_with("tel:");
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* uri_request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(uri_request);
    if (auto* record = find_window(label_of(view)); record && record->navigation_guard) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && record->navigation_guard(uri))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allowed_in_page(uri))
        return FALSE;
    // The page never leaves its own origin; a link the user follows goes to the system.
    webkit_policy_decision_ignore(decision);
    bool user_action = webkit_navigation_action_is_user_gesture(action)
        || webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (opens_externally(uri) && user_action && g_shell->options.open_external)
        g_shell->options.open_external(uri);
    return TRUE;
}

// Voice input records the microphone: audio alone, never the camera or the screen.
bool is_microphone_request(WebKitPermissionRequest* request)
{
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request))
        return false;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    return webkit_user_media_permission_is_for_audio_device(media)
        && !webkit_user_media_permission_is_for_video_device(media)
        && !webkit_user_media_permission_is_for_display_device(media);
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
{
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && g_shell->options.web_notifications)
        webkit_permission_request_allow(request);
    else if (is_microphone_request(request))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer)
{
    if (!g_shell->options.web_notifications)
        return TRUE; // never shown
    (void)notify(webkit_notification_get_title(notification), webkit_notification_get_body(notification));
    return TRUE;
}

// Without page dialogs every box is answered at once, unseen: an alert as read, a
// confirmation as declined, a prompt as cancelled (the page gets null), and the
// leave-this-page question as answered "leave", so that nothing the page does can hold
// a navigation or a close.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer)
{
    if (g_shell->options.page_dialogs)
        return FALSE; // WebKit shows its native box
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        break;
    }
    return TRUE;
}

// A file input's chooser: without page dialogs it is cancelled unseen and the input keeps
// no file.
gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer)
{
    if (g_shell->options.page_dialogs)
        return FALSE;
    webkit_file_chooser_request_cancel(request);
    return TRUE;
}

// The page's print(): without page dialogs nothing is printed and no print dialog opens;
// the call returns at once.
gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer)
{
    return g_shell->options.page_dialogs ? FALSE : TRUE;
}

WebKitWebView* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr;
}

// The exit skips the close guard's question: no one may be there to answer it, and a
// supervisor that asked politely kills the process soon after. The status is the shell's
// for a process ended by that signal.
gboolean on_termination_signal(gpointer signal)
{
    exit(128 + GPOINTER_TO_INT(signal));
    return G_SOURCE_CONTINUE;
}

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer)
{
    for (auto& [label, record] : g_shell->windows) {
        if (record.window != widget)
            continue;
        WindowEvent event { WindowEventKind::CloseRequested, label, {}, 0, 0 };
        if (g_shell->options.window_event_handler && g_shell->options.window_event_handler(event))
            return TRUE;
        return FALSE;
    }
    return FALSE;
}

void on_window_destroy(GtkWidget* widget, gpointer)
{
    std::string label;
    for (auto& [name, record] : g_shell->windows) {
        if (record.window == widget)
            label = name;
    }
    if (label.empty())
        return;
    g_shell->windows.erase(label);
    if (g_shell->options.window_event_handler)
        g_shell->options.window_event_handler(WindowEvent { WindowEventKind::Destroyed, label, {}, 0, 0 });
    if (g_shell->windows.empty() && !g_shell->exiting)
        request_exit(std::nullopt);
}

void emit_window_event(WebKitWebView* view, WindowEventKind kind, std::vector<std::string> paths, int x, int y)
{
    std::string label = label_of(view);
    if (label.empty() || !g_shell->options.window_event_handler)
        return;
    g_shell->options.window_event_handler(WindowEvent { kind, label, std::move(paths), x, y });
}

// File drops reach the page as the shell's drag-and-drop events with real paths, so the
// web view's own handling of dropped files is stopped.
GdkAtom uri_list_atom()
{
    return gdk_atom_intern_static_string("text/uri-list");
}

// Only files dragged in from outside are taken over; drags inside the page stay the page's.
bool carries_outside_files(GdkDragContext* context)
{
    if (gtk_drag_get_source_widget(context))
        return false;
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom())
            return true;
    }
    return false;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer)
{
    auto* view = WEBKIT_WEB_VIEW(widget);
    auto* record = find_window(label_of(view));
    if (!record || !carries_outside_files(context))
        return FALSE;
    if (!record->drag_entered) {
        record->drag_entered = true;
        record->drag_paths.clear();
        g_object_set_data(G_OBJECT(context), "tavrin-drop", nullptr);
        gtk_drag_get_data(widget, context, uri_list_atom(), time);
    } else {
        emit_window_event(view, WindowEventKind::DragOver, {}, x, y);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer)
{
    auto* view = WEBKIT_WEB_VIEW(widget);
    auto* record = find_window(label_of(view));
    if (!record || !record->drag_entered)
        return FALSE;
    emit_window_event(view, WindowEventKind::DragDrop, record->drag_paths, x, y);
    record->drag_entered = false;
    gtk_drag_finish(context, TRUE, FALSE, time);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer)
{
    auto* view = WEBKIT_WEB_VIEW(widget);
    auto* record = find_window(label_of(view));
    if (!record || !record->drag_entered)
        return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends a leave just before a drop; the drop handler resets the state, so a
    // leave that is followed by a drop is reported only if no drop comes in this turn.
    std::string label = label_of(view);
    g_idle_add(
        [](gpointer data) -> gboolean {
            std::unique_ptr<std::string> left(static_cast<std::string*>(data));
            auto* left_record = find_window(*left);
            if (left_record && left_record->drag_entered) {
                left_record->drag_entered = false;
                emit_window_event(left_record->view, WindowEventKind::DragLeave, {}, 0, 0);
            }
            return G_SOURCE_REMOVE;
        },
        new std::string(label));
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
    gpointer)
{
    auto* view = WEBKIT_WEB_VIEW(widget);
    auto* record = find_window(label_of(view));
    if (!record || !record->drag_entered)
        return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** uri = uris; *uri; ++uri) {
            if (GCharPtr path { g_filename_from_uri(*uri, nullptr, nullptr) })
                paths.emplace_back(path.get());
        }
        g_strfreev(uris);
    }
    record->drag_paths = paths;
    emit_window_event(view, WindowEventKind::DragEnter, std::move(paths), x, y);
}

// Spell checking is a setting of the web context, shared by every view that uses it.
void apply_spell_checking(WebKitWebContext* context, const SpellCheckingOptions& spelling)
{
    webkit_web_context_set_spell_checking_enabled(context, spelling.enabled ? TRUE : FALSE);
    if (spelling.languages.empty())
        return;
    std::vector<const gchar*> tags;
    for (const auto& language : spelling.languages)
        tags.push_back(language.c_str());
    tags.push_back(nullptr);
    webkit_web_context_set_spell_checking_languages(context, tags.data());
}

// Spell checking is switched on, with its dictionaries (several MB each), when the first key is
// pressed in a window rather than at start: a window nobody types into never loads them. The
// handler runs before the view passes the key to its page, and the engine's new state reaches
// the page ahead of the key, so the first word typed is checked.
gboolean on_first_key(GtkWidget*, GdkEventKey*, gpointer)
{
    if (g_shell->spelling_applied)
        return FALSE;
    g_shell->spelling_applied = true;
    apply_spell_checking(g_shell->context, g_shell->options.spell_checking);
    for (const auto& [folder, context] : g_shell->store_contexts)
        apply_spell_checking(context, g_shell->options.spell_checking);
    return FALSE;
}

// A web context with its own persistent data store and the application's schemes.
WebKitWebContext* make_context(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir)
{
    // The store holds the page's saved state and cookies: the user's alone. WebKit reports
    // a folder it cannot use itself.
    (void)create_private_folders(data_dir);
    (void)create_private_folders(cache_dir);
    GObjectPtr<WebKitWebsiteDataManager> data_manager(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
        WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
        "base-cache-directory", cache_dir.c_str(), nullptr)));
    auto* context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager.get(), nullptr));
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (std::string_view scheme : { page_scheme, asset_scheme, ipc_scheme }) {
        std::string name(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
    webkit_web_context_register_uri_scheme(context, std::string(page_scheme).c_str(), on_page_scheme, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, std::string(asset_scheme).c_str(), on_asset_scheme, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, std::string(ipc_scheme).c_str(), on_ipc_scheme, nullptr, nullptr);

    // The page's notification object posts through the shell, unless notifications are off.
    WebKitSecurityOrigin* own_origin = webkit_security_origin_new_for_uri(std::string(page_origin).c_str());
    GList* own = g_list_append(nullptr, own_origin);
    if (g_shell->options.web_notifications)
        webkit_web_context_initialize_notification_permissions(context, own, nullptr);
    else
        webkit_web_context_initialize_notification_permissions(context, nullptr, own);
    g_list_free(own);
    webkit_security_origin_unref(own_origin);

    if (g_shell->spelling_applied)
        apply_spell_checking(context, g_shell->options.spell_checking);
    if (const auto& test = g_shell->options.test_page_proxy) {
        WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(test->proxy.c_str(), nullptr);
        webkit_website_data_manager_set_network_proxy_settings(data_manager.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
        webkit_network_proxy_settings_free(proxy);
        GError* error = nullptr;
        if (GTlsCertificate* leaf = g_tls_certificate_new_from_file(test->certificate.c_str(), &error)) {
            webkit_web_context_allow_tls_certificate_for_host(context, leaf, test->host.c_str());
            g_object_unref(leaf);
        } else {
            g_clear_error(&error);
        }
    }
    return context;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer);

WebKitWebContext* context_for(const WindowSpec& spec)
{
    if (!spec.store_data_dir || !spec.store_cache_dir)
        return g_shell->context;
    auto key = spec.store_data_dir->string();
    auto found = g_shell->store_contexts.find(key);
    if (found != g_shell->store_contexts.end())
        return found->second;
    auto* context = make_context(*spec.store_data_dir, *spec.store_cache_dir);
    g_shell->store_contexts.emplace(key, context);
    // Only one context may be driven; a window with a store of its own is the one the
    // driver needs.
    if (g_shell->options.automation) {
        webkit_web_context_set_automation_allowed(g_shell->context, FALSE);
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    return context;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer)
{
    emit_window_event(view, WindowEventKind::WebProcessTerminated, {}, 0, 0);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer)
{
    if (auto* record = find_window("main"))
        return record->view;
    if (!g_shell->windows.empty())
        return g_shell->windows.begin()->second.view;
    return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer)
{
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, g_shell->options.application_name.c_str());
    webkit_application_info_set_version(info, 1, 31, 5);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), nullptr);
}

}

// --- IpcReply --------------------------------------------------------------------------

IpcReply::IpcReply(std::shared_ptr<Pending> pending)
    : m_pending(std::move(pending))
{
}

IpcReply& IpcReply::operator=(IpcReply&& other) noexcept
{
    if (this != &other) {
        if (m_pending)
            error("\"The command ended without an answer.\"");
        m_pending = std::move(other.m_pending);
    }
    return *this;
}

IpcReply::~IpcReply()
{
    if (m_pending)
        error("\"The command ended without an answer.\"");
}

void IpcReply::json(std::string text)
{
    finish(200, "application/json", std::vector<std::uint8_t>(text.begin(), text.end()));
}

void IpcReply::bytes(std::vector<std::uint8_t> data)
{
    finish(200, "application/octet-stream", std::move(data));
}

void IpcReply::error(std::string json_text)
{
    finish(400, "application/json", std::vector<std::uint8_t>(json_text.begin(), json_text.end()));
}

void IpcReply::finish(int status, std::string content_type, std::vector<std::uint8_t> body)
{
    auto pending = std::exchange(m_pending, nullptr);
    if (!pending || pending->finished.exchange(true))
        return;
    auto complete = [pending, status, content_type = std::move(content_type), body = std::move(body)]() mutable {
        auto* request = std::exchange(pending->request, nullptr);
        Headers headers { { "Access-Control-Allow-Origin", std::string(page_origin) } };
        finish_request(request, status, content_type, std::move(body), headers);
        g_object_unref(request);
    };
    // An answer made on the main thread (the shell's own operations, most of them while the
    // request is still being handled) finishes it at once instead of a turn of the loop later.
    if (on_main_thread())
        complete();
    else
        run_on_main_thread(std::move(complete));
}

// --- SchemeReply -----------------------------------------------------------------------

SchemeReply::SchemeReply(std::shared_ptr<Pending> pending)
    : m_pending(std::move(pending))
{
}

SchemeReply& SchemeReply::operator=(SchemeReply&& other) noexcept
{
    if (this != &other) {
        if (m_pending)
            send({ 500, "text/plain", {}, {} });
        m_pending = std::move(other.m_pending);
    }
    return *this;
}

SchemeReply::~SchemeReply()
{
    if (m_pending)
        send({ 500, "text/plain", {}, {} });
}

void SchemeReply::send(SchemeResponse response)
{
    auto pending = std::exchange(m_pending, nullptr);
    if (!pending)
        return;
    run_on_main_thread([pending, response = std::move(response)]() mutable {
        auto* request = std::exchange(pending->request, nullptr);
        response.headers.emplace_back("Access-Control-Allow-Origin", std::string(page_origin));
        finish_request(request, response.status, response.content_type, std::move(response.body), response.headers);
        g_object_unref(request);
    });
}

// --- Application -----------------------------------------------------------------------

std::expected<void, std::string> initialize(ShellOptions options, int argc, char** argv)
{
    // Without a display there is nothing to build; gtk_init_check fails without printing.
    if (!gtk_init_check(&argc, &argv))
        return std::unexpected("no display could be opened");
    g_shell = new Shell;
    g_shell->main_thread = std::this_thread::get_id();
    g_shell->software_compositing = !gpu_render_node_present("/dev/dri");
    save_arguments(argc, argv);
    g_set_application_name(options.application_name.c_str());
    g_shell->options = std::move(options);
    auto& shell_options = g_shell->options;

    auto* context = make_context(shell_options.web_data_dir, shell_options.web_cache_dir);
    g_shell->context = context;
    if (shell_options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    return {};
}

int run(RunEventHandler handler)
{
    g_shell->run_handler = std::move(handler);
    // A termination request from the system, a supervisor or a terminal ends the
    // application in the same order as closing its last window (the exit run event stops
    // every child first), instead of ending it where it stands. GLib takes each signal in
    // its own handler and calls this one on the main loop.
    for (int signal : { SIGHUP, SIGINT, SIGTERM })
        g_unix_signal_add(signal, on_termination_signal, GINT_TO_POINTER(signal));
    gtk_main();
    // No page draws any more: what waited for one counts as taken, so no producer waits on it.
    auto held = std::move(g_shell->held);
    g_shell->held.clear();
    for (auto& [label, waiting] : held) {
        for (auto& delivery : waiting) {
            if (delivery.taken)
                delivery.taken();
        }
    }
    return g_shell->exit_code;
}

bool run_on_main_thread(std::function<void()> work)
{
    if (!g_shell || !g_shell->accepting_work.load())
        return false;
    bool schedule = false;
    {
        std::lock_guard lock(g_shell->queue_mutex);
        g_shell->queue.push_back(std::move(work));
        schedule = !std::exchange(g_shell->queue_scheduled, true);
    }
    if (schedule)
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
    return true;
}

bool on_main_thread()
{
    return g_shell && std::this_thread::get_id() == g_shell->main_thread;
}

void request_exit(std::optional<int> code)
{
    RunEvent event { RunEventKind::ExitRequested, code, false };
    if (g_shell->run_handler)
        g_shell->run_handler(event);
    if (!event.prevent_exit)
        exit(code.value_or(0));
}

void exit(int code)
{
    if (g_shell->exiting)
        return;
    g_shell->exiting = true;
    RunEvent event { RunEventKind::Exit, code, false };
    if (g_shell->run_handler)
        g_shell->run_handler(event);
    g_shell->exit_code = code;
    g_shell->accepting_work.store(false);
    gtk_main_quit();
}

std::expected<void, std::string> create_window(const WindowSpec& spec)
{
    if (!g_shell)
        return std::unexpected("the shell is not initialized");
    if (find_window(spec.label))
        return std::unexpected(fmt_label_exists(spec.label));

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (g_shell->options.initialization_script) {
        std::string source = g_shell->options.initialization_script(spec.label);
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    for (const auto& source : spec.main_frame_scripts) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_for(spec),
        "user-content-manager", content, "is-controlled-by-automation", g_shell->options.automation ? TRUE : FALSE,
        "is-ephemeral", spec.ephemeral ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    // The microphone for voice input (the permission handler lets audio alone through).
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Timed prompts are released by the page's timers, also while the window is minimised.
    // (A WebKit without the feature does not slow them; the platform tests check that this one has it.)
    if (spec.label == "main")
        keep_hidden_page_timers(settings);
    // Composited in software, a scrolled box's own layer makes every change inside it cost a
    // composite of the whole window; drawn with the page it costs its repaint.
    if (g_shell->software_compositing)
        draw_scrolled_boxes_with_page(settings);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), nullptr);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), nullptr);
    g_signal_connect(view, "print", G_CALLBACK(on_print), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create_web_view), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    if (!g_shell->spelling_applied)
        g_signal_connect(view, "key-press-event", G_CALLBACK(on_first_key), nullptr);
    if (spec.drag_drop_enabled) {
        g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
        g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
        g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
        g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable ? TRUE : FALSE);
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry hints {};
        hints.min_width = spec.min_width;
        hints.min_height = spec.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (spec.center)
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);

    g_shell->windows.emplace(spec.label, WindowRecord { window, view, false, {}, spec.navigation_guard });
    std::string url = spec.url == "about:blank" ? spec.url : std::string(page_origin) + "/" + spec.url;
    webkit_web_view_load_uri(view, url.c_str());
    if (spec.hidden) {
        gtk_widget_show(GTK_WIDGET(view));
    } else {
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
    }
    return {};
}

std::vector<std::string> window_labels()
{
    std::vector<std::string> labels;
    if (g_shell) {
        for (const auto& [label, record] : g_shell->windows)
            labels.push_back(label);
    }
    return labels;
}

bool has_window(std::string_view label)
{
    return find_window(label) != nullptr;
}

bool request_close(std::string_view label)
{
    auto* record = find_window(label);
    if (!record)
        return false;
    gtk_window_close(GTK_WINDOW(record->window));
    return true;
}

bool destroy_window(std::string_view label)
{
    auto* record = find_window(label);
    if (!record)
        return false;
    gtk_widget_destroy(record->window);
    return true;
}

std::expected<void, std::string> show_and_focus(std::string_view label)
{
    auto* record = find_window(label);
    if (!record)
        return std::unexpected("window not found: " + std::string(label));
    gtk_widget_show_all(record->window);
    gtk_window_present(GTK_WINDOW(record->window));
    gtk_widget_grab_focus(GTK_WIDGET(record->view));
    return {};
}

std::optional<bool> window_store_persistent(std::string_view label)
{
    auto* record = find_window(label);
    if (!record)
        return std::nullopt;
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(record->view);
    return !webkit_web_view_is_ephemeral(record->view) && manager && !webkit_website_data_manager_is_ephemeral(manager);
}

std::optional<SpellCheckingState> window_spell_checking(std::string_view label)
{
    auto* record = find_window(label);
    if (!record)
        return std::nullopt;
    WebKitWebContext* context = webkit_web_view_get_context(record->view);
    SpellCheckingState state;
    state.enabled = webkit_web_context_get_spell_checking_enabled(context);
    if (const gchar* const* languages = webkit_web_context_get_spell_checking_languages(context)) {
        for (auto* language = languages; *language; ++language)
            state.languages.emplace_back(*language);
    }
    return state;
}

bool toggle_maximize(std::string_view label)
{
    auto* record = find_window(label);
    if (!record)
        return false;
    if (gtk_window_is_maximized(GTK_WINDOW(record->window)))
        gtk_window_unmaximize(GTK_WINDOW(record->window));
    else
        gtk_window_maximize(GTK_WINDOW(record->window));
    return true;
}

std::optional<WindowInfo> window_info(std::string_view label)
{
    auto* record = find_window(label);
    if (!record)
        return std::nullopt;
    auto* window = GTK_WINDOW(record->window);
    WindowInfo info;
    info.label = std::string(label);
    const char* title = gtk_window_get_title(window);
    info.title = title ? title : "";
    info.scale_factor = gtk_widget_get_scale_factor(record->window);
    gtk_window_get_position(window, &info.outer_x, &info.outer_y);
    gtk_window_get_size(window, &info.inner_width, &info.inner_height);
    info.inner_x = info.outer_x;
    info.inner_y = info.outer_y;
    info.outer_width = info.inner_width;
    info.outer_height = info.inner_height;
    if (GdkWindow* gdk_window = gtk_widget_get_window(record->window)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk_window, &frame);
        info.outer_x = frame.x;
        info.outer_y = frame.y;
        info.outer_width = frame.width;
        info.outer_height = frame.height;
        gdk_window_get_origin(gdk_window, &info.inner_x, &info.inner_y);
        GdkWindowState state = gdk_window_get_state(gdk_window);
        info.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
        info.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
        info.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
        info.always_on_top = state & GDK_WINDOW_STATE_ABOVE;
        if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk_window))
            info.monitor = describe_monitor(monitor);
    }
    info.focused = gtk_window_is_active(window);
    info.decorated = gtk_window_get_decorated(window);
    info.resizable = gtk_window_get_resizable(window);
    info.visible = gtk_widget_get_visible(record->window);
    info.enabled = gtk_widget_get_sensitive(record->window);
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    info.dark_theme = dark;
    return info;
}

std::vector<Monitor> monitors()
{
    std::vector<Monitor> list;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return list;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i)
        list.push_back(describe_monitor(gdk_display_get_monitor(display, i)));
    return list;
}

std::optional<Monitor> primary_monitor()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return std::nullopt;
    return describe_monitor(monitor);
}

std::pair<int, int> cursor_position()
{
    int x = 0;
    int y = 0;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return { x, y };
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
        gdk_device_get_position(pointer, nullptr, &x, &y);
    return { x, y };
}

void deliver_to_page(std::string label, std::string json_item, std::function<void()> taken)
{
    if (!g_shell) {
        if (taken)
            taken();
        return;
    }
    bool schedule = false;
    {
        std::lock_guard lock(g_shell->delivery_mutex);
        g_shell->deliveries.push_back(Delivery { std::move(label), valid_utf8(std::move(json_item)), std::move(taken) });
        schedule = !std::exchange(g_shell->delivery_scheduled, true);
    }
    if (schedule && !run_on_main_thread(drain_deliveries)) {
        // The loop is ending and will not draw again: nothing queued will reach a page.
        std::vector<Delivery> dropped;
        {
            std::lock_guard lock(g_shell->delivery_mutex);
            dropped.swap(g_shell->deliveries);
            g_shell->delivery_scheduled = false;
        }
        for (auto& delivery : dropped) {
            if (delivery.taken)
                delivery.taken();
        }
    }
}

std::string engine_version()
{
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "."
        + std::to_string(webkit_get_micro_version());
}

GtkWindow* parent_window(std::string_view label)
{
    auto* record = find_window(label);
    return record ? GTK_WINDOW(record->window) : nullptr;
}

}
