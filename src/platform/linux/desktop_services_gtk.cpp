// Native dialogs, the system opener, notifications and restarting, on GTK, GIO and
// libnotify.
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

#include <libnotify/notify.h>

#include "platform/linux/gtk_support.hpp"

namespace tavrin_vazi_lib::platform {

namespace {

// A function-local static is built on first use, so the list exists however early it is asked for.
// `save_arguments` fills it and `restart_process` copies it.
std::vector<std::string>& saved_arguments()
{
    static std::vector<std::string> arguments;
    return arguments;
}

// Carries the caller's callback through GTK's untyped signal data. `show_file_dialog` allocates it
// and the response handler takes ownership.
struct FileDialogJob {
    std::function<void(std::optional<std::vector<std::string>>)> done;
};

// Ends what `show_file_dialog` began. Accepting yields the list of paths; any other response
// yields no value, so a caller can tell a cancelled dialog from a list.
void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<FileDialogJob> job(static_cast<FileDialogJob*>(data));
    std::optional<std::vector<std::string>> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        chosen.emplace();
        // Both the list and each name in it belong to the caller: the names are freed one by one
        // in the loop, the list nodes after it.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item; item = item->next) {
            chosen->emplace_back(static_cast<char*>(item->data));
            g_free(item->data);
        }
        g_slist_free(files);
    }
    // Drops the reference that creating the native dialog returned. The paths are already copied,
    // and the callback runs last, when the dialog is no longer needed.
    g_object_unref(dialog);
    job->done(std::move(chosen));
}

struct MessageDialogJob {
    std::function<void(std::optional<std::size_t>)> done;
};

// Turns GTK's response id back into a button index. The dialog is destroyed before the callback
// runs, so the callback may open another one.
void on_message_dialog_response(GtkDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<MessageDialogJob> job(static_cast<MessageDialogJob*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Buttons were added with their indexes as ids, so with "Yes" and "No" a response of 1 means
    // "No". GTK's own ids are negative (closing the window gives -4) and are reported as no
    // choice.
    if (response >= 0)
        job->done(static_cast<std::size_t>(response));
    else
        job->done(std::nullopt);
}

}

// `initialize` calls this after `gtk_init_check`, which may have taken GTK's own options out of
// `argv`. The list is therefore only the fallback in `restart_process`. A second call replaces the
// first list.
void save_arguments(int argc, char** argv)
{
    auto& arguments = saved_arguments();
    arguments.clear();
    for (int i = 0; i < argc; ++i)
        arguments.emplace_back(argv[i]);
}

Monitor describe_monitor(GdkMonitor* monitor)
{
    Monitor described;
    // The model may be null, and a `std::string` cannot be assigned from null; the name then keeps
    // its default.
    if (const char* model = gdk_monitor_get_model(monitor))
        described.name = model;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    // Geometry and work area are in application pixels, not device pixels: at a scale factor of 2,
    // a width of 1920 covers 3840 device pixels.
    described.scale_factor = gdk_monitor_get_scale_factor(monitor);
    described.x = geometry.x;
    described.y = geometry.y;
    described.width = geometry.width;
    described.height = geometry.height;
    described.work_x = work.x;
    described.work_y = work.y;
    described.work_width = work.width;
    described.work_height = work.height;
    return described;
}

std::string fmt_label_exists(std::string_view label)
{
    return "a window labelled " + std::string(label) + " already exists";
}

// Returns as soon as the dialog is shown; `done` runs later from the main loop, through
// `on_file_dialog_response`. Must be called on the GTK thread.
void show_file_dialog(FileDialogOptions options, std::function<void(std::optional<std::vector<std::string>>)> done)
{
    // `save` wins over `directory` when both are set.
    GtkFileChooserAction action = options.save ? GTK_FILE_CHOOSER_ACTION_SAVE
        : options.directory                    ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
        parent_window(options.parent_label), action, options.save ? "_Save" : "_Open", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK does not allow multiple selection in save mode, so `multiple` is dropped there.
    gtk_file_chooser_set_select_multiple(chooser, options.multiple && !options.save);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& filter : options.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        // Extensions are expected without a dot: "png" becomes the pattern "*.png".
        for (const auto& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
    if (!options.default_path.empty()) {
        std::error_code ignored;
        std::filesystem::path path(options.default_path);
        // The error code overload makes a missing or unreadable path count as "not a directory"
        // instead of throwing.
        if (std::filesystem::is_directory(path, ignored)) {
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
        } else if (options.save) {
            // When saving, the file need not exist yet, so folder and name are set apart:
            // "/home/a/report.txt" opens "/home/a" with "report.txt" filled in. A bare file name
            // leaves the folder to GTK.
            if (path.has_parent_path())
                gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, path.c_str());
        }
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), new FileDialogJob { std::move(done) });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Shows a modal dialog without blocking the caller; `done` later gets the index into `buttons`, or
// no value if the dialog was closed without choosing one.
void show_message_dialog(std::string parent_label, std::string title, std::string message, std::string kind,
    std::vector<std::string> buttons, std::function<void(std::optional<std::size_t>)> done)
{
    // Any kind other than "error" and "warning" is shown as information.
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR
        : kind == "warning"                ? GTK_MESSAGE_WARNING
                                           : GTK_MESSAGE_INFO;
    // Texts go through "%s" so that a percent sign in them is not read as a format. With a title,
    // it becomes the main text and the message the secondary one; otherwise the message is the
    // main text.
    GtkWidget* dialog = gtk_message_dialog_new(parent_window(parent_label), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
        "%s", title.empty() ? message.c_str() : title.c_str());
    if (!title.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    }
    // GTK adds no buttons of its own here, so an empty list gets one, reported as index 0.
    if (buttons.empty())
        buttons.emplace_back("OK");
    for (std::size_t i = 0; i < buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_dialog_response), new MessageDialogJob { std::move(done) });
    gtk_widget_show_all(dialog);
}

// Success means that a handler was launched, not that it has opened the address.
std::expected<void, std::string> open_url(std::string_view url)
{
    GError* error = nullptr;
    // GLib needs a zero-terminated string, which a `string_view` does not promise.
    std::string text(url);
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
        // The text is copied before the error that owns it is freed.
        std::string message = error ? error->message : "no handler";
        g_clear_error(&error);
        return std::unexpected(message);
    }
    return {};
}

// Blocks the calling thread while it waits for the file manager, at most 2000 ms for the call
// itself.
std::expected<void, std::string> reveal_item(const std::filesystem::path& path)
{
    // The file manager's standard interface selects the item; without one, the folder
    // that holds it is opened.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus) {
        GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
        if (uri) {
            const gchar* uris[] = { uri.get(), nullptr };
            GVariant* result = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1",
                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
            // A failed call is not reported: it only leads to the fallback below, which gives its
            // own error.
            g_clear_error(&error);
            if (result) {
                g_variant_unref(result);
                g_object_unref(bus);
                return {};
            }
        }
        g_object_unref(bus);
    }
    // For "/home/a/x.txt" this is "/home/a". A bare relative name stays as it is, and GLib makes
    // no URI from a relative path, so it ends in the error below.
    std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : path;
    GCharPtr folder_uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
    if (!folder_uri)
        return std::unexpected("the path cannot be shown");
    return open_url(folder_uri.get());
}

std::expected<void, std::string> notify(std::string_view title, std::string_view body)
{
    // libnotify is initialised at the first notification and stays so; later calls skip this step.
    if (!notify_is_initted() && !notify_init(g_get_application_name()))
        return std::unexpected("notifications are not available");
    std::string title_text(title);
    std::string body_text(body);
    NotifyNotification* notification = notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr);
    GError* error = nullptr;
    bool shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (!shown) {
        std::string message = error ? error->message : "the notification could not be shown";
        g_clear_error(&error);
        return std::unexpected(message);
    }
    return {};
}

// Replaces the process image through `execv`, so on success it does not return and no destructors
// or exit handlers run. A returned value is always an error.
std::expected<void, std::string> restart_process()
{
    auto arguments = saved_arguments();
    // The arguments the process was really started with.
    gchar* contents = nullptr;
    gsize length = 0;
    if (g_file_get_contents("/proc/self/cmdline", &contents, &length, nullptr)) {
        arguments.clear();
        // The file holds the arguments each followed by a zero byte: "a\0b\0" has length 4, so
        // `at` goes 0, 2, 4 and stops. Empty arguments are kept. GLib adds a zero after the
        // contents, which bounds the last `strlen`.
        for (gsize at = 0; at < length; at += std::strlen(contents + at) + 1)
            arguments.emplace_back(contents + at);
        g_free(contents);
    }
    std::vector<char*> argv;
    // These pointers lead into the strings of `arguments`, which must not be changed or resized
    // until `execv` has run.
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // After an installed update the running file has been replaced: start the file now
    // at that path, not the old one the process still maps.
    std::string executable = "/proc/self/exe";
    if (GCharPtr target { g_file_read_link("/proc/self/exe", nullptr) }) {
        std::string_view path(target.get());
        constexpr std::string_view deleted = " (deleted)";
        // Linux appends the suffix to the link's target once the file is unlinked: "/opt/app
        // (deleted)" becomes "/opt/app" if a file is there now. Otherwise `/proc/self/exe` still
        // starts the old file.
        if (path.ends_with(deleted) && std::filesystem::exists(std::string(path.substr(0, path.size() - deleted.size()))))
            executable = std::string(path.substr(0, path.size() - deleted.size()));
    }
    ::execv(executable.c_str(), argv.data());
    return std::unexpected(std::string("could not restart: ") + std::strerror(errno));
}

// Unknown kinds and special folders the user has not configured both give no value. The folder is
// not created or checked here.
std::optional<std::filesystem::path> user_directory(std::string_view kind)
{
    // GLib owns the returned string, so it is copied into the path; null means the folder is not
    // set.
    auto special = [](GUserDirectory directory) -> std::optional<std::filesystem::path> {
        const char* path = g_get_user_special_dir(directory);
        if (!path)
            return std::nullopt;
        return std::filesystem::path(path);
    };
    if (kind == "download")
        return special(G_USER_DIRECTORY_DOWNLOAD);
    if (kind == "desktop")
        return special(G_USER_DIRECTORY_DESKTOP);
    if (kind == "document")
        return special(G_USER_DIRECTORY_DOCUMENTS);
    if (kind == "picture")
        return special(G_USER_DIRECTORY_PICTURES);
    if (kind == "audio")
        return special(G_USER_DIRECTORY_MUSIC);
    if (kind == "video")
        return special(G_USER_DIRECTORY_VIDEOS);
    if (kind == "public")
        return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    if (kind == "template")
        return special(G_USER_DIRECTORY_TEMPLATES);
    if (kind == "temp")
        return std::filesystem::path(g_get_tmp_dir());
    if (kind == "cache")
        return std::filesystem::path(g_get_user_cache_dir());
    if (kind == "config")
        return std::filesystem::path(g_get_user_config_dir());
    // Linux has no separate local data folder, so both kinds share one path.
    if (kind == "data" || kind == "localData")
        return std::filesystem::path(g_get_user_data_dir());
    return std::nullopt;
}

}
