/*
 * Converts a registration's `session.json` between text and struct, and creates private files on
 * disk. The reader and the text builder name the same four members, so a rename has to be made in
 * both. `write_private_file` knows nothing of that format and takes any bytes. Reading reports
 * trouble as an empty optional, writing as a sentence.
 */
#include "agents/bridge_session_file.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/private_files.hpp"
#include "base/strict_json.hpp"

namespace tavrin_vazi_lib::agents {

std::optional<BridgeSessionFile> parse_bridge_session_file(std::optional<std::string> text)
{
    if (!text)
        return std::nullopt;
    auto document = parse_object_with_unique_keys(*text);
    // The text may hold the session token: it goes as soon as it is read.
    text.reset();
    if (!document)
        return std::nullopt;
    // `member` hands out this string's address for absent `instructions`, so it must live, like
    // `document`, until the return has copied all four strings.
    const std::string empty;
    bool well_formed = true;
    auto member = [&](const char* name, bool required) -> const std::string* {
        auto found = document->find(name);
        if (found == document->end()) {
            well_formed = well_formed && !required;
            return &empty;
        }
        if (!found->is_string()) {
            well_formed = false;
            return &empty;
        }
        return &found->get_ref<const std::string&>();
    };
    const auto* url = member("url", true);
    const auto* token = member("sessionToken", true);
    const auto* id = member("sessionId", true);
    const auto* instructions = member("instructions", false);
    if (!well_formed)
        return std::nullopt;
    return BridgeSessionFile { *url, *token, *id, *instructions };
}

std::string bridge_session_file_text(const BridgeSessionFile& file)
{
    nlohmann::ordered_json value;
    value["url"] = file.url;
    value["sessionToken"] = file.session_token;
    value["sessionId"] = file.session_id;
    value["instructions"] = file.instructions;
    // With the default handler `dump` throws on text that is not valid UTF-8; `replace` puts
    // U+FFFD there instead.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes)
{
    // `O_EXCL` makes the open fail when the path exists, even as a dangling symbolic link.
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, private_file_mode);
    if (descriptor < 0)
        return std::unexpected(fmt::format(
            "Could not create the private sub-agent bridge configuration: {}", std::error_code(errno, std::system_category()).message()));
    // The creation mask may have taken bits the mode asked for; never more than 0600 remain.
    (void)::fchmod(descriptor, private_file_mode);
    std::size_t written = 0;
    std::expected<void, std::string> outcome;
    while (written < bytes.size()) {
        // A call may take only part: if 60 of 100 bytes go out, the next starts at offset 60 with
        // 40 left.
        auto count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            // A count of 0 sets no `errno`, so it gets an error of its own.
            auto error = count < 0 ? std::error_code(errno, std::system_category()) : std::make_error_code(std::errc::io_error);
            outcome = std::unexpected(fmt::format("Could not write the sub-agent bridge configuration: {}", error.message()));
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    ::close(descriptor);
    return outcome;
}

}
