/*
 * Checks, stores and reads image attachments, judging the image type by file extension and not by
 * content. A pasted image is decoded from Base64 and written; an attached file is resolved to its
 * canonical path and copied, unless it already lies in the message-images folder. Each stored
 * image gets its own subfolder, named from the time and a random token. The asset scope is granted
 * last, because resolving the path needs the file to exist. Refusals travel as finished sentences
 * in the error side of std::expected.
 */
#include "desktop/attachments/image_attachments.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/async_runtime.hpp"
#include "base/clock.hpp"
#include "base/file_handle.hpp"
#include "base/private_files.hpp"
#include "base/random_token.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "config/asset_scope.hpp"
#include "desktop/attachments/base64.hpp"
#include "ipc/command.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib {

namespace fs = std::filesystem;
using attachments::decode_base64_strict;

namespace {

constexpr std::string_view heic_sentence
    = "HEIC/HEIF images are not supported. Convert this image to PNG, JPEG, GIF, or WebP before attaching it.";
constexpr std::string_view unsupported_sentence = "The attachment is not a supported image. Use PNG, JPEG, GIF, or WebP.";

struct ImageType {
    std::string_view extension;
    std::string_view media_type;
};

// Extensions must be lower case here, since find_image_type lowers the name before comparing. A
// new row is accepted by the paste, persist, preview and media type checks alike.
constexpr std::array<ImageType, 5> image_types { {
    { "png", "image/png" },
    { "jpg", "image/jpeg" },
    { "jpeg", "image/jpeg" },
    { "gif", "image/gif" },
    { "webp", "image/webp" },
} };

// The last component of a path, ignoring trailing separators and "." components.
std::string_view last_component(std::string_view path)
{
    // Stripping one form can expose the other, so the loop runs until neither is left: "a.png/./"
    // becomes "a.png/.", then "a.png". A lone "/" is kept by the size test and gives an empty name
    // below.
    while (true) {
        while (path.size() > 1 && path.ends_with('/'))
            path.remove_suffix(1);
        if (path.ends_with("/."))
            path.remove_suffix(2);
        else if (path == ".")
            return {};
        else
            break;
    }
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text after the last "." of the last component; none for the root, "..", a name
// whose only "." comes first, and an extension that is not valid UTF-8.
std::optional<std::string> path_extension(const fs::path& path)
{
    std::string_view name = last_component(path.native());
    if (name.empty() || name == "..")
        return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    std::string_view extension = name.substr(dot + 1);
    if (!utf8::is_valid(extension))
        return std::nullopt;
    return std::string(extension);
}

// Returns a pointer into the constant table, or null for a missing or unlisted extension. "A.JPG"
// finds the "jpg" row.
const ImageType* find_image_type(const fs::path& path)
{
    auto extension = path_extension(path);
    if (!extension)
        return nullptr;
    std::string lower = ascii::lower(*extension);
    for (const auto& type : image_types) {
        if (type.extension == lower)
            return &type;
    }
    return nullptr;
}

// The display name reduced to characters that are safe in a file name on every system.
std::string clean_display_name(const std::optional<std::string>& display_name)
{
    static constexpr std::string_view fallback = "Attached image";
    if (!display_name)
        return std::string(fallback);

    std::string name = *display_name;
    // Backslashes count as separators too, so a Windows path is cut to its last part:
    // "C:\pics\My.photo.png" becomes "My.photo" once the extension is dropped, and "Myphoto" after
    // the filter below removes the other dot.
    for (char& c : name) {
        if (c == '\\')
            c = '/';
    }
    if (auto slash = name.rfind('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    if (auto dot = name.rfind('.'); dot != std::string::npos)
        name.erase(dot);

    std::string kept;
    auto characters = utf8::decode(name);
    if (characters) {
        for (char32_t c : *characters) {
            bool allowed = utf8::is_alphanumeric(c) || c == ' ' || c == '-' || c == '_' || c == '(' || c == ')';
            if (!allowed)
                continue;
            std::string encoded;
            utf8::append(encoded, c);
            // The limit counts UTF-8 bytes and is tested before appending, so no character is
            // split: sixty three-byte characters fill 180 exactly, and the next one ends the loop.
            if (kept.size() + encoded.size() > 180)
                break;
            kept += encoded;
        }
    }
    std::string trimmed(utf8::trim_white_space(kept));
    if (trimmed.empty())
        return std::string(fallback);

    // Names that Windows reserves for devices stay usable if the folder is ever copied there.
    std::string upper = trimmed;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - ('a' - 'A'));
    }
    // The upper-cased copy makes the test ignore case, so "con" is returned as "_con". COM and LPT
    // need one digit from 1 to 9: "COM1" changes, "COM0" and "COM10" do not.
    bool reserved = upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL"
        || (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1'
            && upper[3] <= '9');
    return reserved ? "_" + trimmed : trimmed;
}

std::expected<fs::path, std::string> message_images_dir()
{
    auto app_data = release_qa::app_data_dir();
    if (!app_data)
        return std::unexpected(fmt::format("Could not resolve Tavrin Zedi app data: {}", app_data.error()));
    fs::path folder = *app_data / "message-images";
    if (auto created = create_private_folders(folder); !created)
        return std::unexpected(fmt::format("Could not create the message-images folder: {}", created.error().message()));
    return folder;
}

// Creates only the folder; the caller opens the file. A folder for each image lets equal display
// names stay as they are without overwriting each other.
std::expected<fs::path, std::string> new_destination(const fs::path& images, const std::optional<std::string>& display_name,
    std::string_view extension)
{
    auto token = random_hex_token();
    if (!token)
        return std::unexpected(token.error());
    fs::path destination = durable_image_destination(images, display_name, extension,
        project_git::unix_timestamp_ms(), *token);
    if (auto created = create_private_folders(destination.parent_path()); !created)
        return std::unexpected(fmt::format("Could not create the message-image folder: {}", created.error().message()));
    return destination;
}

// Adds the file as it really is on disk, so the scope never names a link.
std::expected<void, std::string> allow_in_scope(const fs::path& file, std::string_view context)
{
    // Resolving fails for a path that does not exist, so callers finish writing the file before
    // asking for the grant.
    std::error_code error;
    fs::path canonical = fs::canonical(file, error);
    if (error)
        return std::unexpected(fmt::format("{}: {}", context, error.message()));
    auto allowed = asset_scope().allow_file(canonical);
    if (!allowed)
        return std::unexpected(fmt::format("{}: {}", context, allowed.error()));
    return {};
}

// Copies at most one byte past the limit from an opened source, so a file that keeps
// growing cannot fill the disk; answers the number of bytes copied.
std::expected<std::uint64_t, std::string> copy_bounded(int source, const fs::path& destination)
{
    FileHandle target(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file_mode));
    if (!target)
        return std::unexpected(system_error_text(errno));
    std::uint64_t copied = 0;
    std::array<char, 64 * 1024> buffer;
    // With full reads, 800 rounds of 65,536 bytes reach exactly 52,428,800. The test uses <= so
    // that one more read follows: it returns zero for a file of exactly the limit, while a longer
    // file pushes the count above it, which the caller takes as too large.
    while (copied <= image_attachment_limit) {
        ssize_t got = ::read(source, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_error_text(errno));
        }
        if (got == 0)
            break;
        TRY_VOID(write_all(target.get(), buffer.data(), static_cast<std::size_t>(got)));
        copied += static_cast<std::uint64_t>(got);
    }
    // Closing explicitly lets an error that shows up only at close fail the copy; otherwise the
    // count would look complete.
    TRY_VOID(target.close());
    return copied;
}

}

std::string unsupported_image_format_error(const fs::path& path)
{
    auto extension = path_extension(path);
    if (extension) {
        std::string lower = ascii::lower(*extension);
        if (lower == "heic" || lower == "heif")
            return std::string(heic_sentence);
    }
    return std::string(unsupported_sentence);
}

std::expected<std::string, std::string> image_attachment_media_type(const fs::path& path)
{
    if (const ImageType* type = find_image_type(path))
        return std::string(type->media_type);
    return std::unexpected(unsupported_image_format_error(path));
}

// The text comes from the table, not from the path, so it can go straight into a new file name:
// "Scan.JPEG" gives "jpeg".
std::optional<std::string> supported_preview_image_extension(const fs::path& path)
{
    if (const ImageType* type = find_image_type(path))
        return std::string(type->extension);
    return std::nullopt;
}

std::expected<std::string, std::string> normalized_pasted_image_extension(std::string_view extension)
{
    // " PNG " is judged and stored as "png". The search below passes its length of 3 because the
    // set ends in a NUL, where a plain C string would stop.
    std::string cleaned = ascii::lower(utf8::trim_white_space(extension));
    // NOTE: only the final extension is judged, so a separator would let "x/png" pass and
    // move the stored file into a subfolder; such text is no image type at all.
    if (cleaned.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return std::unexpected(std::string(unsupported_sentence));
    // A made-up file name sends the pasted text through the same table as real paths. Empty text
    // gives "pasted.", whose empty extension is refused.
    fs::path probe = "pasted." + cleaned;
    auto media_type = image_attachment_media_type(probe);
    if (!media_type)
        return std::unexpected(media_type.error());
    return cleaned;
}

// Computes the path without touching the disk. Time 1700000000000, token "0123456789abcdef", no
// display name and "png" give "1700000000000-01234567/Attached image.png" under base.
fs::path durable_image_destination(const fs::path& base, const std::optional<std::string>& display_name,
    std::string_view extension, std::int64_t time_ms, std::string_view token)
{
    fs::path folder = base / fmt::format("{}-{}", time_ms, token.substr(0, 8));
    return folder / fmt::format("{}.{}", clean_display_name(display_name), extension);
}

std::expected<void, std::string> check_image_attachment_file_sync(const fs::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(fmt::format("Could not read {}: {}", utf8::path_text(path), system_error_text(errno)));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(fmt::format("Could not read {}: not a regular file", utf8::path_text(path)));
    if (static_cast<std::uint64_t>(info.st_size) > image_attachment_limit)
        return std::unexpected(fmt::format("{} exceeds the 50 MB image attachment limit", utf8::path_text(path)));
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> read_attachment_file_sync(const fs::path& path)
{
    // Refuses an unsuitable path before opening it; opening a named pipe for reading, for
    // instance, would wait for a writer.
    TRY_VOID(check_image_attachment_file_sync(path));
    auto read_error = [&](int error) {
        return std::unexpected(fmt::format("Could not read {}: {}", utf8::path_text(path), system_error_text(error)));
    };
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return read_error(errno);
    // The path may name another file by now: judge what was opened, and never read more
    // than the limit allows, whatever the file has grown to.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return read_error(errno);
    if (!S_ISREG(info.st_mode))
        return std::unexpected(fmt::format("Could not read {}: not a regular file", utf8::path_text(path)));
    // One byte more than allowed tells a full file from an oversized one: 52,428,800 bytes are
    // accepted, while 52,428,801 show that the file is too large.
    auto bytes = read_at_most(file.get(), image_attachment_limit + 1);
    if (!bytes)
        return std::unexpected(fmt::format("Could not read {}: {}", utf8::path_text(path), bytes.error()));
    if (bytes->size() > image_attachment_limit)
        return std::unexpected(fmt::format("{} exceeds the 50 MB image attachment limit", utf8::path_text(path)));
    return std::move(*bytes);
}

// The path is taken by value because the coroutine can outlive the caller's argument, and the
// lambda refers to that copy in the coroutine frame. A std::exception from the task becomes a
// refusal sentence, so callers need not catch it.
boost::asio::awaitable<std::expected<void, std::string>> check_image_attachment_file(fs::path path)
{
    try {
        co_return co_await run_blocking([&] { return check_image_attachment_file_sync(path); });
    } catch (const std::exception&) {
        co_return std::unexpected(fmt::format("Could not read {}: background task failed", utf8::path_text(path)));
    }
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> read_attachment_file(fs::path path)
{
    try {
        co_return co_await run_blocking([&] { return read_attachment_file_sync(path); });
    } catch (const std::exception&) {
        co_return std::unexpected(fmt::format("Could not read {}: background task failed", utf8::path_text(path)));
    }
}

namespace attachments {

// Judges the input before touching the disk, so refused data leaves no folder behind. The limit
// applies to the decoded bytes, not to the Base64 text, which is about a third longer.
std::expected<std::string, std::string> save_pasted_image(std::string_view data_base64, std::string_view extension,
    const std::optional<std::string>& display_name)
{
    std::string normalized = TRY(normalized_pasted_image_extension(extension));
    auto bytes = decode_base64_strict(data_base64);
    if (!bytes)
        return std::unexpected(fmt::format("Could not decode the pasted image: {}", bytes.error()));
    if (bytes->empty())
        return std::unexpected("The pasted image was empty");
    if (bytes->size() > image_attachment_limit)
        return std::unexpected("The pasted image exceeds 50 MB");

    fs::path images = TRY(message_images_dir());
    fs::path destination = TRY(new_destination(images, display_name.value_or("Pasted image"), normalized));
    FileHandle file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file_mode));
    if (!file)
        return std::unexpected(fmt::format("Could not save the pasted image: {}", system_error_text(errno)));
    // The image counts as saved only if close succeeds too; an error from either step ends up in
    // the same variable.
    auto written = write_all(file.get(), bytes->data(), bytes->size());
    if (written)
        written = file.close();
    if (!written)
        return std::unexpected(fmt::format("Could not save the pasted image: {}", written.error()));

    TRY_VOID(allow_in_scope(destination, "Could not prepare the pasted image preview"));
    return utf8::path_text(destination);
}

// Gives the message a copy that does not depend on the user's file staying in place. The checks on
// the given path come first, so a file they refuse does not cause the message-images folder to be
// created.
std::expected<std::string, std::string> persist_image_attachment(const fs::path& path,
    const std::optional<std::string>& display_name)
{
    auto extension = supported_preview_image_extension(path);
    if (!extension)
        return std::unexpected(unsupported_image_format_error(path));
    TRY_VOID(check_image_attachment_file_sync(path));
    fs::path images = TRY(message_images_dir());

    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error)
        return std::unexpected(fmt::format("Could not read {}: {}", utf8::path_text(path), error.message()));
    // A link named like an image is judged by the file it points to.
    if (!supported_preview_image_extension(canonical))
        return std::unexpected(unsupported_image_format_error(canonical));
    // Both sides of the comparison below must be canonical; with a link on the way to the images
    // folder, a stored file would not be recognised as lying inside it.
    fs::path canonical_images = fs::canonical(images, error);
    if (error)
        return std::unexpected(fmt::format("Could not resolve the message-images folder: {}", error.message()));

    // A file that is already stored is granted and returned as it is, so persisting a returned
    // path again makes no second copy.
    if (path_is_within(canonical, canonical_images)) {
        TRY_VOID(allow_in_scope(canonical, "Could not prepare the attached image preview"));
        return utf8::path_text(canonical);
    }

    fs::path destination = TRY(new_destination(images, display_name, *extension));
    // Copy from the resolved file without following links again, so the file that was
    // checked is the file that is copied.
    FileHandle source(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!source || ::fstat(source.get(), &info) != 0)
        return std::unexpected(fmt::format("Could not preserve the attached image: {}", system_error_text(errno)));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(fmt::format("Could not read {}: not a regular file", utf8::path_text(path)));
    auto copied = copy_bounded(source.get(), destination);
    if (!copied)
        return std::unexpected(fmt::format("Could not preserve the attached image: {}", copied.error()));
    // The bytes really copied decide, since the earlier check saw only the size at that moment.
    // The result of the removal is ignored, so the user gets this sentence either way.
    if (*copied > image_attachment_limit) {
        fs::remove(destination, error);
        return std::unexpected("The attached image grew beyond 50 MB while it was being preserved");
    }
    TRY_VOID(allow_in_scope(destination, "Could not prepare the attached image preview"));
    return utf8::path_text(destination);
}

// Grants the original file without copying it, unlike persist_image_attachment. Both the given and
// the resolved name need a supported extension, so a link "a.png" to "notes.txt" is refused.
std::expected<void, std::string> prepare_image_preview(const fs::path& path)
{
    if (!supported_preview_image_extension(path))
        return std::unexpected(unsupported_image_format_error(path));
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error)
        return std::unexpected(fmt::format("Could not open the attached image: {}", error.message()));
    if (!supported_preview_image_extension(canonical))
        return std::unexpected(unsupported_image_format_error(canonical));
    struct stat info {};
    if (::stat(canonical.c_str(), &info) != 0)
        return std::unexpected(fmt::format("Could not open the attached image: {}", system_error_text(errno)));
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > image_attachment_limit)
        return std::unexpected("The attached image is unavailable or exceeds 50 MB");
    auto allowed = asset_scope().allow_file(canonical);
    if (!allowed)
        return std::unexpected(fmt::format("Could not prepare the attached image preview: {}", allowed.error()));
    return {};
}

}

}
