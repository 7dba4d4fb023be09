#pragma once

// What the core expects of the desktop shell: one application with its event loop on the
// main thread, windows with one web view each, the page, asset and command-channel
// schemes, delivery of data into pages, native dialogs, the system opener,
// notifications and restarting the process. The Linux backend is GTK 3 + WebKitGTK 4.1
// (src/platform/linux/); nothing outside src/platform includes their headers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin_vazi_lib::platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// The application's own page origin, served by the page scheme.
inline constexpr std::string_view page_scheme = "tavrin";
inline constexpr std::string_view page_origin = "tavrin://localhost";
inline constexpr std::string_view asset_scheme = "asset";
inline constexpr std::string_view ipc_scheme = "ipc";

/// One answer of the page or asset scheme.
struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::uint8_t> body;
    Headers headers;
};

/// Answers a page-scheme request for a path (percent-encoded, no query).
using SchemeResolver = std::function<SchemeResponse(std::string_view path)>;

/// Finishes one asset-scheme request exactly once, from any thread: the answer is carried
/// to the main thread, where the request is completed. A reply dropped unanswered answers
/// an error itself.
class SchemeReply {
public:
    struct Pending;
    explicit SchemeReply(std::shared_ptr<Pending> pending);
    SchemeReply(SchemeReply&&) noexcept = default;
    SchemeReply& operator=(SchemeReply&&) noexcept;
    SchemeReply(const SchemeReply&) = delete;
    SchemeReply& operator=(const SchemeReply&) = delete;
    ~SchemeReply();

    void send(SchemeResponse response);

private:
    std::shared_ptr<Pending> m_pending;
};

/// Answers an asset-scheme request for a path (percent-encoded, no query) later, through
/// the reply: the file is read away from the main thread.
using AsyncSchemeResolver = std::function<void(std::string path, SchemeReply reply)>;

/// One call on the command channel, already checked to come from the application's own
/// page in one of the shell's windows.
struct IpcRequest {
    /// The percent-decoded command name from the request path.
    std::string command;
    std::string window_label;
    std::vector<std::uint8_t> body;
    Headers headers;
};

/// Finishes one command-channel request exactly once, from any thread: the answer is
/// carried to the main thread, where the scheme request is completed. A reply dropped
/// unanswered answers an error itself.
class IpcReply {
public:
    struct Pending;
    explicit IpcReply(std::shared_ptr<Pending> pending);
    IpcReply(IpcReply&&) noexcept = default;
    IpcReply& operator=(IpcReply&&) noexcept;
    IpcReply(const IpcReply&) = delete;
    IpcReply& operator=(const IpcReply&) = delete;
    ~IpcReply();

    /// A JSON value, given as its text.
    void json(std::string text);
    /// Raw bytes in place of JSON.
    void bytes(std::vector<std::uint8_t> data);
    /// A failure; the text is the JSON value the page's promise is rejected with.
    void error(std::string json_text);

private:
    void finish(int status, std::string content_type, std::vector<std::uint8_t> body);

    std::shared_ptr<Pending> m_pending;
};

using IpcHandler = std::function<void(IpcRequest, IpcReply)>;

/// A window and its web view, as the configuration describes them.
struct WindowSpec {
    std::string label;
    /// A path under the page origin ("index.html"), or "about:blank".
    std::string url;
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool center = true;
    bool resizable = true;
    bool drag_drop_enabled = true;
    /// Private browsing: the web view keeps nothing on disk.
    bool ephemeral = false;
    /// A persistent data store of the window's own (data and cache folders) in place of
    /// the shell's default store.
    std::optional<std::filesystem::path> store_data_dir {};
    std::optional<std::filesystem::path> store_cache_dir {};
    /// Scripts that run in the main frame only, at document start, after the shell's own.
    std::vector<std::string> main_frame_scripts {};
    /// Decides every navigation of the window in place of the shell's own policy; what it
    /// refuses is dropped, never handed to the system.
    std::function<bool(std::string_view uri)> navigation_guard {};
    /// Built but never shown (a window that only does maintenance work).
    bool hidden = false;
};

/// Window events the shell reports, on the main thread.
enum class WindowEventKind {
    CloseRequested,
    Destroyed,
    DragEnter,
    DragOver,
    DragDrop,
    DragLeave,
    /// The web view's page process ended; the page can no longer answer.
    WebProcessTerminated,
};

struct WindowEvent {
    WindowEventKind kind;
    std::string label;
    /// Dropped paths (enter and drop).
    std::vector<std::string> paths;
    /// Position of the pointer in the web view (drag events).
    int x = 0;
    int y = 0;
};

/// Answers whether a close request of the window is held back (true) or may go on.
using WindowEventHandler = std::function<bool(const WindowEvent&)>;

enum class RunEventKind {
    /// The last window closed (no code) or the application asked to quit with a code.
    ExitRequested,
    /// The loop is ending; nothing can be prevented any more.
    Exit,
};

struct RunEvent {
    RunEventKind kind;
    std::optional<int> code;
    /// Set by the handler on an exit request to keep the application running.
    bool prevent_exit = false;
};

using RunEventHandler = std::function<void(RunEvent&)>;

/// How the web views check the spelling of what is typed into editable text.
struct SpellCheckingOptions {
    /// Misspelt words are marked as the user types.
    bool enabled = false;
    /// Dictionary tags ("en_US") the words are checked against; empty leaves the engine's
    /// own choice (the locale's language).
    std::vector<std::string> languages;
};

/// What a web context of a window was given for spell checking, as the engine reports it.
struct SpellCheckingState {
    bool enabled = false;
    std::vector<std::string> languages;
};

/// Test builds only: the page's own network requests go through a loopback proxy, and
/// one host's certificate (a test server's leaf) is accepted.
struct TestPageProxy {
    std::string proxy;
    std::filesystem::path certificate;
    std::string host;
};

struct ShellOptions {
    std::string application_name;
    std::string application_version;
    /// Web data (local storage, caches) live here.
    std::filesystem::path web_data_dir;
    std::filesystem::path web_cache_dir;
    /// Lets WebKit's WebDriver drive the windows (tests only).
    bool automation = false;
    /// Lets the application's own pages post desktop notifications through the web
    /// Notification interface (off in a sealed profile, which refuses notifications).
    bool web_notifications = true;
    /// Lets pages open native boxes: alert, confirmation and prompt boxes, the leave-this-page
    /// question, the file chooser of a file input and the print dialog (off in a sealed
    /// profile, which refuses the dialog commands: each box is then answered unseen, as
    /// dismissed or cancelled, and the page goes on).
    bool page_dialogs = true;
    /// Applied to every web context the shell creates.
    SpellCheckingOptions spell_checking;
    std::optional<TestPageProxy> test_page_proxy;
    SchemeResolver page_resolver;
    AsyncSchemeResolver asset_resolver;
    IpcHandler ipc_handler;
    WindowEventHandler window_event_handler;
    /// Per-window script that runs first in the window's top frame.
    std::function<std::string(std::string_view label)> initialization_script;
    /// Hands a link the page may not navigate to (other http(s), mailto, tel) to the system.
    std::function<void(std::string_view url)> open_external;
};

/// Starts the toolkit and the web context. Fails (printing nothing) when there is no
/// display to open.
std::expected<void, std::string> initialize(ShellOptions options, int argc, char** argv);

/// Runs the event loop on the main thread until the application exits; answers the exit
/// status. The handler sees every run event.
int run(RunEventHandler handler);

/// Runs `work` on the main thread, in the order of the calls; safe from any thread.
/// False when the work cannot be queued (the loop is gone or ending).
bool run_on_main_thread(std::function<void()> work);
bool on_main_thread();

/// Asks the application to quit (an exit request the run-event handler may prevent).
void request_exit(std::optional<int> code);
/// Ends the event loop with this status, after the Exit run event.
void exit(int code);

/// Creates a window with its web view showing `spec.url` of the page origin.
std::expected<void, std::string> create_window(const WindowSpec& spec);
std::vector<std::string> window_labels();
bool has_window(std::string_view label);
/// Asks the window to close as its close button would.
bool request_close(std::string_view label);
bool destroy_window(std::string_view label);
bool toggle_maximize(std::string_view label);
/// Shows the window, raises it and gives its web view the keyboard focus.
std::expected<void, std::string> show_and_focus(std::string_view label);
/// Whether the window's web view keeps its data on disk; nothing when there is no such
/// window.
std::optional<bool> window_store_persistent(std::string_view label);
/// The spell checking of the window's web context; nothing when there is no such window.
std::optional<SpellCheckingState> window_spell_checking(std::string_view label);

struct Monitor {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
    double scale_factor = 1;
};

/// What the page may query of a window.
struct WindowInfo {
    std::string label;
    std::string title;
    double scale_factor = 1;
    int inner_x = 0, inner_y = 0, inner_width = 0, inner_height = 0;
    int outer_x = 0, outer_y = 0, outer_width = 0, outer_height = 0;
    bool fullscreen = false, minimized = false, maximized = false, focused = false;
    bool decorated = true, resizable = true, visible = false, enabled = true, always_on_top = false;
    bool dark_theme = false;
    std::optional<Monitor> monitor;
};

std::optional<WindowInfo> window_info(std::string_view label);
std::vector<Monitor> monitors();
std::optional<Monitor> primary_monitor();
std::pair<int, int> cursor_position();

/// Hands one delivery (a JSON value's text) to the page of a window. Deliveries reach
/// the page in the order of the calls, from any thread; they are passed as data. `taken`
/// runs once the page has taken the delivery in and drawn it, or when it never will.
void deliver_to_page(std::string label, std::string json_item, std::function<void()> taken = {});

/// Native file choosers. The answer arrives on the main thread: nothing when cancelled.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};
struct FileDialogOptions {
    std::string title;
    std::vector<FileFilter> filters;
    std::string default_path;
    bool multiple = false;
    bool directory = false;
    bool save = false;
    std::string parent_label;
};
void show_file_dialog(FileDialogOptions options, std::function<void(std::optional<std::vector<std::string>>)> done);

/// A native message box with its buttons; answers the index of the chosen one (or none).
void show_message_dialog(std::string parent_label, std::string title, std::string message, std::string kind,
    std::vector<std::string> buttons, std::function<void(std::optional<std::size_t>)> done);

/// Opens a URL or file with the system's handler.
std::expected<void, std::string> open_url(std::string_view url);
/// Shows the item selected in the file manager (its folder when that is not possible).
std::expected<void, std::string> reveal_item(const std::filesystem::path& path);

/// Posts a desktop notification.
std::expected<void, std::string> notify(std::string_view title, std::string_view body);

/// Replaces the process with a fresh copy of itself, with the same arguments.
std::expected<void, std::string> restart_process();

/// The user's folder of a kind: "download", "desktop", "document", "picture", "audio",
/// "video", "public", "template", "temp", "cache", "config" or "data".
std::optional<std::filesystem::path> user_directory(std::string_view kind);

/// The version of the web engine the shell runs.
std::string engine_version();

}
