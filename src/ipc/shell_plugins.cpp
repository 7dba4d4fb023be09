/*
 * Answers "plugin:group|name" calls that a page makes to the desktop shell. A call enters through
 * `handle`, which allows one answer and turns exceptions into failures. `dispatch` then checks the
 * capability grants, splits the operation name and wraps the arguments. From there the call goes
 * to an added group handler, to a native dialog that answers later through a callback, or to
 * `run_now`, which answers at once. `OperationArguments` is a view over the call's JSON that words
 * decoding errors with the member's path. The resource table, shared by the process, keeps objects
 * under numeric ids.
 */
#include "ipc/shell_plugins.hpp"

#include <atomic>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "ipc/event_hub.hpp"
#include "platform/desktop_shell.hpp"

namespace tavrin_vazi_lib {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Reads one member into `variable`, or answers the decoder's sentence.
#define TAVRIN_SHELL_READ(variable, expression) \
    auto variable = (expression);                \
    if (!variable)                               \
        return std::unexpected(std::move(variable).error());

std::string not_found(std::string_view operation)
{
    return fmt::format("Command {} not found", lossy_utf8(operation));
}

// The page's promise settles once: an answer after the first (the last resort's, after
// the operation had answered) is dropped.
ShellPlugins::Reply answer_once(ShellPlugins::Reply reply)
{
    // The flag is shared because a reply gets copied, for instance into a dialog callback while
    // `handle` still holds its own copy. All copies must see the same flag. The atomic exchange
    // lets just one caller read false, even when two threads answer together.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    return [reply = std::move(reply), answered](std::expected<json, std::string> result) {
        if (!answered->exchange(true))
            reply(std::move(result));
    };
}

// Lenient read for the capability check, which runs before the arguments are known to be an
// object. A missing member, a value that is not a string, or arguments that are not an object all
// give an empty string instead of an error.
std::string string_argument(const json& arguments, std::string_view key)
{
    auto found = arguments.find(std::string(key));
    if (found == arguments.end() || !found->is_string())
        return {};
    return found->get<std::string>();
}

json position(int x, int y)
{
    // A braced list whose elements are all pairs starting with a string becomes a JSON object,
    // here {"x": 1, "y": 2} for (1, 2), not an array of arrays.
    return json { { "x", x }, { "y", y } };
}

json size(int width, int height)
{
    return json { { "width", width }, { "height", height } };
}

// A monitor without a name is reported with null, so the page can tell "no name" from a real one.
// The work area nests its own position and size, in the same shape as the outer ones.
json monitor_json(const platform::Monitor& monitor)
{
    return json {
        { "name", monitor.name.empty() ? json(nullptr) : json(monitor.name) },
        { "position", position(monitor.x, monitor.y) },
        { "size", size(monitor.width, monitor.height) },
        { "workArea", { { "position", position(monitor.work_x, monitor.work_y) },
                          { "size", size(monitor.work_width, monitor.work_height) } } },
        { "scaleFactor", monitor.scale_factor },
    };
}

// Last stop for names in the "window" group: whatever is not a known query ends in the not-found
// answer here. Some answers are not read from a field of their own: maximizable follows resizable,
// and minimizable and closable are always true.
std::expected<json, std::string> window_query(std::string_view name, const platform::WindowInfo& info)
{
    if (name == "scale_factor")
        return json(info.scale_factor);
    if (name == "inner_position")
        return position(info.inner_x, info.inner_y);
    if (name == "outer_position")
        return position(info.outer_x, info.outer_y);
    if (name == "inner_size")
        return size(info.inner_width, info.inner_height);
    if (name == "outer_size")
        return size(info.outer_width, info.outer_height);
    if (name == "is_fullscreen")
        return json(info.fullscreen);
    if (name == "is_minimized")
        return json(info.minimized);
    if (name == "is_maximized")
        return json(info.maximized);
    if (name == "is_focused")
        return json(info.focused);
    if (name == "is_decorated")
        return json(info.decorated);
    if (name == "is_resizable" || name == "is_maximizable")
        return json(info.resizable);
    if (name == "is_minimizable" || name == "is_closable")
        return json(true);
    if (name == "is_visible")
        return json(info.visible);
    if (name == "is_enabled")
        return json(info.enabled);
    if (name == "is_always_on_top")
        return json(info.always_on_top);
    if (name == "title")
        return json(info.title);
    if (name == "theme")
        return json(info.dark_theme ? "dark" : "light");
    if (name == "current_monitor")
        return info.monitor ? monitor_json(*info.monitor) : json(nullptr);
    if (name == "activity_name" || name == "scene_identifier")
        return json(nullptr);
    return std::unexpected(not_found(fmt::format("plugin:window|{}", name)));
}

// The three names that belong to the application go to the identity's callback, and the rest to
// the platform. Without a callback these three have no value, which the caller reports as an
// unknown folder.
std::optional<fs::path> special_directory(const ShellIdentity& identity, std::string_view name)
{
    if (name == "home" || name == "appData" || name == "appLocalData")
        return identity.own_folder ? identity.own_folder(name) : std::nullopt;
    return platform::user_directory(name);
}

std::expected<json, std::string> path_operation(const ShellIdentity& identity, std::string_view name,
    const OperationArguments& arguments)
{
    // The macro leaves a checked `expected` around an optional, so `->` reaches the optional and
    // `value_or` supplies the default. The path is decoded before the name is looked at, so a
    // "path" of the wrong type refuses even operations that make no use of it.
    TAVRIN_SHELL_READ(given_path, arguments.optional<std::string>("path"));
    auto path = fs::path(given_path->value_or(""));
    if (name == "resolve_directory") {
        TAVRIN_SHELL_READ(kind, arguments.optional<std::string>("directory"));
        auto directory = special_directory(identity, kind->value_or(""));
        if (!directory)
            return std::unexpected("That folder is not known on this system.");
        // Joining an empty path would add a trailing separator ("/home/u" would become
        // "/home/u/"), so the directory is then returned as it is.
        return json((path.empty() ? *directory : *directory / path).string());
    }
    if (name == "join" || name == "resolve") {
        TAVRIN_SHELL_READ(parts, arguments.optional<std::vector<std::string>>("paths"));
        // An absolute part replaces what was joined before it: "a", "/b", "c" gives "/b/c". "join"
        // keeps dots as written, while "resolve" makes the path absolute and folds them: with the
        // current directory /w, the parts "a" and "../b" give "a/../b" for "join" and "/w/b" for
        // "resolve".
        fs::path joined;
        for (const auto& part : parts->value_or(std::vector<std::string> {}))
            joined /= part;
        if (name == "resolve" && !joined.is_absolute()) {
            // With an error code, a current directory that cannot be read gives an empty path
            // instead of an exception, and the joined path then stays relative.
            std::error_code error;
            joined = fs::current_path(error) / joined;
        }
        return json(name == "resolve" ? joined.lexically_normal().string() : joined.string());
    }
    // Purely textual: the disk is not consulted, so symbolic links are not followed and the path
    // need not exist.
    if (name == "normalize")
        return json(path.lexically_normal().string());
    if (name == "dirname")
        return json(path.parent_path().string());
    if (name == "extname") {
        // The extension comes with its dot, which is cut off: "a.tar.gz" gives "gz". A name such
        // as ".profile" has no extension and gives an empty string, on which `substr(1)` would
        // throw, hence the check.
        auto extension = path.extension().string();
        return json(extension.empty() ? extension : extension.substr(1));
    }
    if (name == "basename") {
        TAVRIN_SHELL_READ(given_ext, arguments.optional<std::string>("ext"));
        std::string base = path.filename().string();
        std::string ext = given_ext->value_or("");
        // The suffix is compared as given, dot included: "notes.txt" with ".txt" gives "notes",
        // with "txt" it gives "notes.". The strict size comparison keeps a name that consists of
        // the suffix alone, so the result does not become empty.
        if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext))
            base.resize(base.size() - ext.size());
        return json(base);
    }
    if (name == "is_absolute")
        return json(path.is_absolute());
    return std::unexpected(not_found(fmt::format("plugin:path|{}", name)));
}

// The chooser's options: under "options", or (older pages) the arguments themselves.
std::expected<platform::FileDialogOptions, std::string> file_dialog_options(const OperationArguments& arguments,
    bool save, const std::string& window_label)
{
    TAVRIN_SHELL_READ(nested, arguments.object("options"));
    // `given` refers either into `nested` or to the caller's arguments, so `nested` has to stay
    // alive until the last option is read.
    const OperationArguments& given = *nested ? **nested : arguments;
    TAVRIN_SHELL_READ(title, given.optional<std::string>("title"));
    TAVRIN_SHELL_READ(default_path, given.optional<std::string>("defaultPath"));
    TAVRIN_SHELL_READ(multiple, given.optional<bool>("multiple"));
    TAVRIN_SHELL_READ(directory, given.optional<bool>("directory"));
    TAVRIN_SHELL_READ(filters, given.objects("filters"));
    platform::FileDialogOptions options;
    options.save = save;
    options.parent_label = window_label;
    options.title = title->value_or("");
    options.default_path = default_path->value_or("");
    options.multiple = multiple->value_or(false);
    options.directory = directory->value_or(false);
    // Each filter is an `OperationArguments` of its own, so a wrong member is reported by
    // position, as in "options.filters[1].extensions". One bad filter refuses the whole request.
    for (const auto& filter : *filters) {
        TAVRIN_SHELL_READ(filter_name, filter.optional<std::string>("name"));
        TAVRIN_SHELL_READ(extensions, filter.optional<std::vector<std::string>>("extensions"));
        options.filters.push_back({ filter_name->value_or(""), extensions->value_or(std::vector<std::string> {}) });
    }
    return options;
}

struct MessageRequest {
    std::string title;
    std::string message;
    std::string kind;
    std::vector<std::string> buttons;
    // True exactly when `buttons` holds two entries. The dialog's answer is a button index, and
    // this tells which index means OK.
    bool has_cancel = false;
};

std::expected<MessageRequest, std::string> message_request(const OperationArguments& arguments)
{
    TAVRIN_SHELL_READ(title, arguments.optional<std::string>("title"));
    TAVRIN_SHELL_READ(message, arguments.optional<std::string>("message"));
    TAVRIN_SHELL_READ(kind, arguments.optional<std::string>("kind"));
    TAVRIN_SHELL_READ(ok, arguments.optional<std::string>("okButtonLabel"));
    TAVRIN_SHELL_READ(cancel, arguments.optional<std::string>("cancelButtonLabel"));
    MessageRequest request { title->value_or(""), message->value_or(""), kind->value_or(""), {}, false };
    // Cancel goes in first, so OK is always the last button: index 1 with a cancel button, index 0
    // without. The comparison in `dispatch` relies on this order. An empty cancel label counts as
    // no cancel button, while an empty or missing OK label becomes "OK".
    if (*cancel && !(*cancel)->empty()) {
        request.buttons.push_back(**cancel);
        request.has_cancel = true;
    }
    request.buttons.push_back(*ok && !(*ok)->empty() ? **ok : std::string("OK"));
    return request;
}

}

// The type is stored beside the untyped pointer because `shared_ptr<void>` no longer knows it.
// `get_typed` compares it before handing the object out.
std::uint32_t ResourceTable::add_typed(std::shared_ptr<void> resource, std::type_index type)
{
    std::lock_guard lock(m_mutex);
    std::uint32_t id = m_next++;
    m_resources.emplace(id, Entry { std::move(resource), type });
    return id;
}

// Drops the table's reference only: a caller that still holds the object keeps it alive. If the
// table's was the last one, the object is destroyed here, with the lock held. A second close of
// the same id answers false.
bool ResourceTable::close(std::uint32_t id)
{
    std::lock_guard lock(m_mutex);
    return m_resources.erase(id) > 0;
}

std::shared_ptr<void> ResourceTable::get_typed(std::uint32_t id, std::type_index type) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_resources.find(id);
    // An id of another type is treated like an unknown one. Handing the object out anyway would
    // let the caller cast it to a type it is not.
    if (found == m_resources.end() || found->second.type != type)
        return nullptr;
    return found->second.object;
}

ResourceTable& resource_table()
{
    static ResourceTable table;
    return table;
}

// "*" stands for any run of characters, including none and including "/"; every other character
// matches only itself, with case. The whole text must match, so an empty pattern accepts only an
// empty text.
bool glob_match(std::string_view pattern, std::string_view text)
{
    // Iterative matching with backtracking to the last "*".
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // `star` remembers the last "*" and `resume` the text position where the rest of the
            // pattern is tried next. At first the "*" takes no characters.
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // A mismatch lets the last "*" take one more character and retries from there. For
            // "a*c" and "abcbc", the first "c" matches but the pattern ends too early, so the "*"
            // grows until the final "c" fits. Earlier stars need no retry, since the last one can
            // absorb whatever they could have.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over when the text ends match nothing, so "ab*" accepts "ab". Any other remaining
    // character means no match.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// The first grant that fits both the operation and the window decides; later grants are not
// consulted, even when its URL patterns refuse. A grant without window patterns fits no window,
// and no fitting grant at all means refusal.
std::expected<void, std::string> check_capability(const std::vector<CapabilityGrant>& grants,
    std::string_view operation, std::string_view window_label, const json& arguments)
{
    for (const auto& grant : grants) {
        if (grant.operation != operation)
            continue;
        bool window_matches = false;
        for (const auto& pattern : grant.windows)
            window_matches = window_matches || glob_match(pattern, window_label);
        if (!window_matches)
            continue;
        // An empty list puts no limit on the URL. Otherwise one pattern must match, and a missing
        // or non-string "url" is compared as an empty string.
        if (!grant.allowed.empty()) {
            std::string url = string_argument(arguments, "url");
            bool allowed = false;
            for (const auto& pattern : grant.allowed)
                allowed = allowed || glob_match(pattern, url);
            if (!allowed)
                return std::unexpected(fmt::format("Not allowed to open url {}{}", url, ""));
        }
        return {};
    }
    return std::unexpected(fmt::format("Command {} not allowed by ACL", lossy_utf8(operation)));
}

// Keeps the address of the object, not a copy, so the JSON must outlive this view and the views
// made from it. The path is the prefix for member names in error messages.
OperationArguments::OperationArguments(std::string operation, const json& object, std::string path)
    : m_operation(std::move(operation))
    , m_object(&object)
    , m_path(std::move(path))
{
}

std::expected<OperationArguments, std::string> OperationArguments::read(std::string_view operation, const json& arguments)
{
    // Null arguments are read as an empty object. It is static because the returned view points at
    // it after this function has returned.
    static const json none = json::object();
    std::string name = lossy_utf8(operation);
    if (arguments.is_null())
        return OperationArguments(std::move(name), none, {});
    if (!arguments.is_object()) {
        // Decoding a value already known not to be an object is done for its error text, so the
        // refusal is worded like the decoder's other messages. `error()` is valid only because
        // that decoding fails; the same holds in `object` and `objects`.
        auto refused = argument_decoding::Decoder<std::map<std::string, json>>::decode(arguments);
        return std::unexpected(invalid_args_message(name, "arguments", refused.error()));
    }
    return OperationArguments(std::move(name), arguments, {});
}

// Null pointer means the key is absent. A key given as JSON null yields a pointer to that null,
// which is why callers test for both. The pointer is into the viewed JSON.
const json* OperationArguments::member(std::string_view key) const
{
    auto found = m_object->find(key);
    return found == m_object->end() ? nullptr : &*found;
}

std::string OperationArguments::path_of(std::string_view key) const
{
    return m_path + std::string(key);
}

std::string OperationArguments::invalid(std::string_view key, std::string_view reason) const
{
    return invalid_args_message(m_operation, path_of(key), reason);
}

std::expected<std::optional<OperationArguments>, std::string> OperationArguments::object(std::string_view key) const
{
    const json* value = member(key);
    if (value == nullptr || value->is_null())
        return std::optional<OperationArguments> {};
    if (!value->is_object())
        return std::unexpected(invalid(key, argument_decoding::Decoder<std::map<std::string, json>>::decode(*value).error()));
    // The trailing dot makes nested members read as "options.title" in errors.
    return OperationArguments(m_operation, *value, path_of(key) + ".");
}

// Absent or null gives an empty list. The elements themselves must be objects: a null element
// refuses the whole list, with its index in the message.
std::expected<std::vector<OperationArguments>, std::string> OperationArguments::objects(std::string_view key) const
{
    const json* value = member(key);
    if (value == nullptr || value->is_null())
        return std::vector<OperationArguments> {};
    if (!value->is_array())
        return std::unexpected(invalid(key, argument_decoding::Decoder<std::vector<json>>::decode(*value).error()));
    std::vector<OperationArguments> items;
    items.reserve(value->size());
    for (std::size_t index = 0; index < value->size(); ++index) {
        const json& element = (*value)[index];
        std::string element_path = fmt::format("{}[{}]", path_of(key), index);
        if (!element.is_object())
            return std::unexpected(invalid_args_message(m_operation, element_path,
                argument_decoding::Decoder<std::map<std::string, json>>::decode(element).error()));
        items.push_back(OperationArguments(m_operation, element, element_path + "."));
    }
    return items;
}

// Runs the work in place and turns anything it throws into a failed reply. The work may have
// answered before it threw, so `reply` should be one from `answer_once`, which drops the second
// answer.
void run_guarded(std::string_view operation, const ShellPlugins::Reply& reply, const std::function<void()>& work)
{
    std::string failure;
    try {
        work();
        return;
    } catch (const std::exception& error) {
        failure = fmt::format("Command {} failed: {}", lossy_utf8(operation), lossy_utf8(error.what()));
    } catch (...) {
        failure = fmt::format("Command {} failed.", lossy_utf8(operation));
    }
    try {
        reply(std::unexpected(std::move(failure)));
    } catch (...) {
        // The reply belongs to the shell; a failure to deliver ends here.
    }
}

// The hub is held by reference and must outlive this object.
ShellPlugins::ShellPlugins(ShellIdentity identity, std::vector<CapabilityGrant> grants, EventHub& events)
    : m_identity(std::move(identity))
    , m_grants(std::move(grants))
    , m_events(events)
{
}

// A second handler for the same group replaces the first. No lock is taken, so this must not run
// while another thread is in `dispatch`.
void ShellPlugins::add_group(std::string group, GroupHandler handler)
{
    m_groups[std::move(group)] = std::move(handler);
}

void ShellPlugins::answer_file_dialogs(FileDialogAnswer answer)
{
    m_file_dialog_answer = std::move(answer);
}

void ShellPlugins::handle(const std::string& operation, const std::string& window_label, const json& arguments,
    Reply reply)
{
    Reply once = answer_once(std::move(reply));
    // This covers only what happens before `dispatch` returns. Dialog callbacks run later and
    // carry their own `run_guarded`.
    run_guarded(operation, once, [&] { dispatch(operation, window_label, arguments, once); });
}

void ShellPlugins::dispatch(const std::string& operation, const std::string& window_label, const json& arguments,
    const Reply& reply)
{
    // The grants are checked before the name is parsed, so an operation that was not granted is
    // refused as such, whether or not it exists.
    if (auto allowed = check_capability(m_grants, operation, window_label, arguments); !allowed) {
        reply(std::unexpected(allowed.error()));
        return;
    }
    constexpr std::string_view prefix = "plugin:";
    auto bar = operation.find('|');
    if (!std::string_view(operation).starts_with(prefix) || bar == std::string::npos) {
        reply(std::unexpected(not_found(operation)));
        return;
    }
    auto read = OperationArguments::read(operation, arguments);
    if (!read) {
        reply(std::unexpected(read.error()));
        return;
    }
    const OperationArguments& given = *read;
    // For "plugin:window|title" the bar is at 13 and the prefix is 7 long, giving the group
    // "window" and the name "title". The prefix has been checked, so the bar cannot lie before 7
    // and the subtraction cannot wrap. Both views point into `operation`, so later callbacks
    // capture a copy of the string instead.
    std::string_view group = std::string_view(operation).substr(prefix.size(), bar - prefix.size());
    std::string_view name = std::string_view(operation).substr(bar + 1);

    // Added groups come before the built-in ones, so one named "dialog" takes over that whole
    // group. The handler gets the plain JSON, with null turned into an empty object, and has to
    // reply itself.
    if (auto added = m_groups.find(group); added != m_groups.end()) {
        static const json none = json::object();
        added->second(name, window_label, arguments.is_null() ? none : arguments, reply);
        return;
    }
    // Native dialogs answer later, on the main thread.
    if (group == "dialog" && (name == "open" || name == "save")) {
        bool save = name == "save";
        auto options = file_dialog_options(given, save, window_label);
        if (!options) {
            reply(std::unexpected(options.error()));
            return;
        }
        // A set answer function stands in for the native chooser. The options were decoded first,
        // so malformed arguments are refused either way.
        if (m_file_dialog_answer) {
            reply(m_file_dialog_answer(save));
            return;
        }
        // Read before `options` is moved into the call below. Saving yields a single path even
        // when the page asked for several.
        bool multiple = options->multiple && !save;
        platform::show_file_dialog(std::move(*options),
            [operation, reply, multiple](std::optional<std::vector<std::string>> chosen) {
                run_guarded(operation, reply, [&] {
                    // The shape follows the request, not the number chosen: null when dismissed,
                    // an array when several were allowed (even for one file), else a plain string.
                    if (!chosen || chosen->empty())
                        reply(json(nullptr));
                    else if (multiple)
                        reply(json(*chosen));
                    else
                        reply(json(chosen->front()));
                });
            });
        return;
    }
    if (group == "dialog" && name == "message") {
        auto request = message_request(given);
        if (!request) {
            reply(std::unexpected(request.error()));
            return;
        }
        bool has_cancel = request->has_cancel;
        platform::show_message_dialog(window_label, std::move(request->title), std::move(request->message),
            std::move(request->kind), std::move(request->buttons),
            [operation, reply, has_cancel](std::optional<std::size_t> chosen) {
                run_guarded(operation, reply, [&] {
                    // With buttons "No", "Yes" only index 1 confirms; with a lone OK it is index
                    // 0. A dialog closed without a choice counts as not confirmed.
                    bool confirmed = chosen && *chosen == (has_cancel ? 1u : 0u);
                    reply(json(confirmed));
                });
            });
        return;
    }
    reply(run_now(group, name, window_label, given));
}

// Answers the groups that need no waiting. A name its group does not know usually falls through to
// the not-found answer at the end; "window" and "path" word their own, and "notification" answers
// null.
std::expected<json, std::string> ShellPlugins::run_now(std::string_view group, std::string_view name,
    const std::string& window_label, const OperationArguments& arguments)
{
    std::string operation = fmt::format("plugin:{}|{}", group, name);
    if (group == "event") {
        // Every operation of this group needs an event name, so it is read before the name is
        // compared.
        TAVRIN_SHELL_READ(event, arguments.required<std::string>("event"));
        if (event->empty())
            return std::unexpected("An event name is required.");
        if (name == "listen") {
            TAVRIN_SHELL_READ(given_target, arguments.object("target"));
            TAVRIN_SHELL_READ(handler, arguments.required<std::uint32_t>("handler"));
            EventTarget target;
            if (*given_target) {
                TAVRIN_SHELL_READ(kind, (*given_target)->optional<std::string>("kind"));
                TAVRIN_SHELL_READ(label, (*given_target)->optional<std::string>("label"));
                // A missing or empty kind, or "Any", keeps the default target. Every other kind is
                // narrowed to the label, which is empty when none was given.
                if (std::string given_kind = kind->value_or(""); !given_kind.empty() && given_kind != "Any") {
                    target.kind = EventTarget::Kind::Label;
                    target.label = label->value_or("");
                }
            }
            return json(m_events.listen(window_label, *event, target, *handler));
        }
        if (name == "unlisten") {
            TAVRIN_SHELL_READ(id, arguments.optional<std::uint32_t>("eventId"));
            // Without an id nothing is removed, and the page still gets null.
            if (*id)
                m_events.unlisten(window_label, *event, **id);
            return json(nullptr);
        }
        TAVRIN_SHELL_READ(payload, arguments.optional<json>("payload"));
        if (name == "emit") {
            m_events.emit(*event, payload->value_or(json(nullptr)));
            return json(nullptr);
        }
        if (name == "emit_to") {
            // The target: a label, or an object that names one.
            std::optional<std::string> label;
            // The string form is tried first because `object` would refuse a string as a wrong
            // type. Without a label, the event goes to the empty label. Whether a page was
            // listening is not reported back.
            if (const json* target = arguments.member("target"); target && target->is_string()) {
                label = target->get<std::string>();
            } else {
                TAVRIN_SHELL_READ(given_target, arguments.object("target"));
                if (*given_target) {
                    TAVRIN_SHELL_READ(target_label, (*given_target)->optional<std::string>("label"));
                    label = std::move(*target_label);
                }
            }
            m_events.emit_to(label.value_or(""), *event, payload->value_or(json(nullptr)));
            return json(nullptr);
        }
    }
    if (group == "app") {
        if (name == "version")
            return json(m_identity.version);
        if (name == "name")
            return json(m_identity.product_name);
        if (name == "shell_version")
            return json(platform::engine_version());
        if (name == "identifier")
            return json(m_identity.identifier);
        if (name == "bundle_type")
            return json("deb");
        if (name == "supports_multiple_windows")
            return json(true);
        if (name == "register_listener" || name == "remove_listener")
            return json(nullptr);
    }
    if (group == "window") {
        TAVRIN_SHELL_READ(given_label, arguments.optional<std::string>("label"));
        std::string label = given_label->value_or("");
        // Without a label, the call is about the window it came from.
        if (label.empty())
            label = window_label;
        if (name == "get_all_windows")
            return json(platform::window_labels());
        if (name == "available_monitors") {
            json list = json::array();
            for (const auto& monitor : platform::monitors())
                list.push_back(monitor_json(monitor));
            return list;
        }
        if (name == "primary_monitor" || name == "monitor_from_point") {
            auto monitor = platform::primary_monitor();
            return monitor ? monitor_json(*monitor) : json(nullptr);
        }
        if (name == "cursor_position") {
            auto [x, y] = platform::cursor_position();
            return position(x, y);
        }
        if (name == "close") {
            if (!platform::request_close(label))
                return std::unexpected(fmt::format("window not found: {}", label));
            return json(nullptr);
        }
        if (name == "destroy") {
            // Destroying from inside the window's own call would pull the web view away
            // under the request being answered; it happens right after.
            platform::run_on_main_thread([label] { platform::destroy_window(label); });
            return json(nullptr);
        }
        if (name == "internal_toggle_maximize") {
            platform::toggle_maximize(label);
            return json(nullptr);
        }
        // The remaining names are queries on an existing window. An unknown name for a missing
        // window is therefore answered with "window not found".
        auto info = platform::window_info(label);
        if (!info)
            return std::unexpected(fmt::format("window not found: {}", label));
        return window_query(name, *info);
    }
    if (group == "webview") {
        if (name == "get_all_webviews") {
            // Each window is presented as holding one web view under the window's own label. That
            // is why the position below is the origin and the size is the window's inner size.
            json list = json::array();
            for (const auto& label : platform::window_labels())
                list.push_back(json { { "windowLabel", label }, { "label", label } });
            return list;
        }
        auto info = platform::window_info(window_label);
        if (!info)
            return std::unexpected(fmt::format("webview not found: {}", window_label));
        if (name == "webview_position")
            return position(0, 0);
        if (name == "webview_size")
            return size(info->inner_width, info->inner_height);
        if (name == "internal_toggle_devtools")
            return json(nullptr);
    }
    if (group == "path")
        return path_operation(m_identity, name, arguments);
    if (group == "opener") {
        if (name == "open_url") {
            TAVRIN_SHELL_READ(url, arguments.required<std::string>("url"));
            auto opened = platform::open_url(*url);
            if (!opened)
                return std::unexpected(fmt::format("Could not open the link: {}", opened.error()));
            return json(nullptr);
        }
        if (name == "reveal_item_in_dir") {
            TAVRIN_SHELL_READ(given_paths, arguments.optional<std::vector<std::string>>("paths"));
            TAVRIN_SHELL_READ(given_path, arguments.optional<std::string>("path"));
            std::vector<std::string> paths = given_paths->value_or(std::vector<std::string> {});
            // "path" counts only when "paths" was not given; an empty "paths" list still wins and
            // reveals nothing.
            if (!*given_paths && given_path->has_value() && !given_path->value().empty())
                paths.push_back(**given_path);
            // Stops at the first failure; the items before it have already been shown by then.
            for (const auto& path : paths) {
                auto revealed = platform::reveal_item(path);
                if (!revealed)
                    return std::unexpected(fmt::format("Could not show {} in its folder: {}", path, revealed.error()));
            }
            return json(nullptr);
        }
    }
    if (group == "notification") {
        if (name == "is_permission_granted")
            return json(true);
        if (name == "request_permission" || name == "permission_state")
            return json("granted");
        if (name == "check_permissions")
            return json { { "display", "granted" } };
        if (name == "notify" || name == "show") {
            TAVRIN_SHELL_READ(nested, arguments.object("options"));
            // As with the file chooser, the members may sit under "options" or directly in the
            // arguments.
            const OperationArguments& options = *nested ? **nested : arguments;
            TAVRIN_SHELL_READ(title, options.optional<std::string>("title"));
            TAVRIN_SHELL_READ(body, options.optional<std::string>("body"));
            auto shown = platform::notify(title->value_or(""), body->value_or(""));
            if (!shown)
                return std::unexpected(fmt::format("Could not show the notification: {}", shown.error()));
            return json(nullptr);
        }
        if (name == "get_pending" || name == "get_active" || name == "list_channels")
            return json::array();
        return json(nullptr);
    }
    if (group == "process" && name == "restart") {
        platform::exit(0);
        auto restarted = platform::restart_process();
        return std::unexpected(restarted ? std::string("Could not restart.") : restarted.error());
    }
    if (group == "resources" && name == "close") {
        TAVRIN_SHELL_READ(id, arguments.required<std::uint32_t>("rid"));
        // Closing an id twice is an error for the page, since the first call has already removed
        // it.
        if (!resource_table().close(*id))
            return std::unexpected("The resource is not open.");
        return json(nullptr);
    }
    return std::unexpected(not_found(operation));
}

#undef TAVRIN_SHELL_READ

}
