#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/capability.hpp"
#include "ipc/command.hpp"

namespace tavrin_vazi_lib {

class EventHub;

/// Native objects held for the page by numeric id (an update found, its bytes). Each
/// keeps the type it was added with: the page may hand any id to any operation, and an
/// id of another type reads as no resource at all.
class ResourceTable {
public:
    template<typename T>
    std::uint32_t add(std::shared_ptr<T> resource)
    {
        return add_typed(std::move(resource), typeid(T));
    }

    /// Drops the resource, whatever its type; false when the id is unknown.
    bool close(std::uint32_t id);

    /// The resource when the id is open and holds a T; null otherwise.
    template<typename T>
    std::shared_ptr<T> get(std::uint32_t id) const
    {
        return std::static_pointer_cast<T>(get_typed(id, typeid(T)));
    }

private:
    struct Entry {
        std::shared_ptr<void> object;
        std::type_index type;
    };

    std::uint32_t add_typed(std::shared_ptr<void> resource, std::type_index type);
    std::shared_ptr<void> get_typed(std::uint32_t id, std::type_index type) const;

    mutable std::mutex m_mutex;
    std::map<std::uint32_t, Entry> m_resources;
    std::uint32_t m_next = 1;
};

ResourceTable& resource_table();

/// "Command {} not allowed by ACL" unless a grant for the window allows the operation
/// (and, for opening URLs, the URL).
std::expected<void, std::string> check_capability(const std::vector<CapabilityGrant>& grants,
    std::string_view operation, std::string_view window_label, const nlohmann::json& arguments);

/// Matches a glob with "*" (any run of characters) against the whole text.
bool glob_match(std::string_view pattern, std::string_view text);

/// An operation's arguments, read as a command's are (argument_decoding): a member of the
/// wrong type or a number out of range answers "invalid args `{key}` for command
/// `{operation}`: {reason}". Members of nested objects are named by their path
/// ("options.multiple", "options.filters[0].name").
class OperationArguments {
public:
    /// Refuses arguments that are not an object in the words commands use; null reads as
    /// no arguments. The reader refers to `arguments`, which must outlive it.
    static std::expected<OperationArguments, std::string> read(std::string_view operation, const nlohmann::json& arguments);

    /// An optional member: missing and null both read as absent.
    template<typename T>
    std::expected<std::optional<T>, std::string> optional(std::string_view key) const
    {
        const nlohmann::json* value = member(key);
        if (value == nullptr || value->is_null())
            return std::optional<T> {};
        auto decoded = argument_decoding::Decoder<T>::decode(*value);
        if (!decoded)
            return std::unexpected(invalid(key, decoded.error()));
        return std::optional<T>(std::move(*decoded));
    }

    /// A required member: missing or null refuses with the missing-key sentence.
    template<typename T>
    std::expected<T, std::string> required(std::string_view key) const
    {
        const nlohmann::json* value = member(key);
        if (value == nullptr || value->is_null())
            return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", m_operation, path_of(key))));
        auto decoded = argument_decoding::Decoder<T>::decode(*value);
        if (!decoded)
            return std::unexpected(invalid(key, decoded.error()));
        return std::move(*decoded);
    }

    /// A member that holds an object of its own; absent when missing or null.
    std::expected<std::optional<OperationArguments>, std::string> object(std::string_view key) const;
    /// A member that holds a list of objects; empty when missing or null.
    std::expected<std::vector<OperationArguments>, std::string> objects(std::string_view key) const;

    /// The member as given; null when it is missing.
    const nlohmann::json* member(std::string_view key) const;

    /// The refusal of a member: "invalid args `{path}` for command `{operation}`: {reason}".
    std::string invalid(std::string_view key, std::string_view reason) const;

private:
    OperationArguments(std::string operation, const nlohmann::json& object, std::string path);

    std::string path_of(std::string_view key) const;

    std::string m_operation;
    const nlohmann::json* m_object;
    std::string m_path;
};

/// What the shell's operations tell the page of the application.
struct ShellIdentity {
    std::string product_name;
    std::string version;
    std::string identifier;
    /// The home and application-data folders ("home", "appData", "appLocalData"), which
    /// the application decides (a sealed profile has its own); none when unknown. Other
    /// folders come from the desktop.
    std::function<std::optional<std::filesystem::path>(std::string_view kind)> own_folder;
};

/// The shell's own operations ("plugin:<group>|<operation>"), on the main thread.
class ShellPlugins {
public:
    using Reply = std::function<void(std::expected<nlohmann::json, std::string>)>;

    ShellPlugins(ShellIdentity identity, std::vector<CapabilityGrant> grants, EventHub& events);

    /// Checks the grant and the shape of the arguments, then runs the operation; the reply
    /// comes now or later (dialogs), exactly once. An exception the operation lets out,
    /// now or in its later part, is answered as "Command {} failed: {}", as a command's is.
    void handle(const std::string& operation, const std::string& window_label, const nlohmann::json& arguments,
        Reply reply);

    /// Operations of a group registered later (the updater); they answer through the
    /// reply, from any thread. Called on the main thread after the grant check, with
    /// arguments that are an object; work that answers later runs under `run_guarded`.
    using GroupHandler = std::function<void(std::string_view name, const std::string& window_label,
        const nlohmann::json& arguments, Reply reply)>;
    void add_group(std::string group, GroupHandler handler);

    /// Tests only: the open and save dialogs are answered by `answer` (told whether it is a
    /// save dialog) instead of being shown.
    using FileDialogAnswer = std::function<std::expected<nlohmann::json, std::string>(bool save)>;
    void answer_file_dialogs(FileDialogAnswer answer);

private:
    void dispatch(const std::string& operation, const std::string& window_label, const nlohmann::json& arguments,
        const Reply& reply);
    std::expected<nlohmann::json, std::string> run_now(std::string_view group, std::string_view name,
        const std::string& window_label, const OperationArguments& arguments);

    ShellIdentity m_identity;
    std::vector<CapabilityGrant> m_grants;
    EventHub& m_events;
    std::map<std::string, GroupHandler, std::less<>> m_groups;
    FileDialogAnswer m_file_dialog_answer;
};

/// Runs work that answers an operation, now or from a later callback: an exception it
/// lets out is answered through `reply` as "Command {operation} failed: {what}", never
/// left to end the process. A reply that throws is not asked again.
void run_guarded(std::string_view operation, const ShellPlugins::Reply& reply, const std::function<void()>& work);

}
