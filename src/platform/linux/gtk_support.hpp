#pragma once

// Small owners for GLib objects and the pieces the GTK backend files share.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/desktop_shell.hpp"

namespace tavrin_vazi_lib::platform {

struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template<typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

/// The scheme request a command-channel reply finishes on the main thread.
struct IpcReply::Pending {
    WebKitURISchemeRequest* request = nullptr;
    std::atomic<bool> finished { false };
};

/// The scheme request an asset-scheme reply finishes on the main thread.
struct SchemeReply::Pending {
    WebKitURISchemeRequest* request = nullptr;
};

/// Keeps the process's arguments for a restart.
void save_arguments(int argc, char** argv);

Monitor describe_monitor(GdkMonitor* monitor);

std::string fmt_label_exists(std::string_view label);

/// The GTK window of a label, for dialog parents (null when there is none).
GtkWindow* parent_window(std::string_view label);

}
