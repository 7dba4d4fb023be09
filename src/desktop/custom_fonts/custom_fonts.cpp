/*
 * Keeps copies of the user's chosen font files in one folder of the application data. Import
 * checks the extension, reads and checks the source, then writes the bytes under a random UUID
 * name. Reading and removal accept just such a stored name, and stored_font_path rebuilds the full
 * path from it. Import and reading share read_font_file, so a stored font is checked again on each
 * load. Failures travel as message strings, and no state is held between calls.
 */
#include "desktop/custom_fonts/custom_fonts.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/file_handle.hpp"
#include "base/private_files.hpp"
#include "base/random_token.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::custom_fonts {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> font_extensions { "ttf", "otf", "woff", "woff2" };

constexpr std::string_view not_a_font_file = "Choose a font file, not a folder or another type of file.";
constexpr std::string_view too_large = "That font file is larger than 20 MB.";
constexpr std::string_view invalid_name = "That custom font file name is not valid.";

// Compares only the leading four-byte tag. The tag is not matched against the extension, so a file
// named .ttf that starts with wOFF passes.
bool has_font_signature(const std::vector<std::uint8_t>& bytes)
{
    if (bytes.size() < 4)
        return false;
    std::string_view head(reinterpret_cast<const char*>(bytes.data()), 4);
    // The explicit length is needed because this tag begins with a NUL byte; without it the view
    // would be empty.
    return head == std::string_view("\x00\x01\x00\x00", 4) || head == "OTTO" || head == "true" || head == "wOFF"
        || head == "wOF2";
}

std::expected<void, std::string> check_font_stat(const struct stat& info)
{
    if (!S_ISREG(info.st_mode))
        return std::unexpected(std::string(not_a_font_file));
    // A file of exactly 20,971,520 bytes still passes.
    if (static_cast<std::uint64_t>(info.st_size) > font_size_limit)
        return std::unexpected(std::string(too_large));
    return {};
}

// A canonical lower-case UUID: groups of 8, 4, 4, 4 and 12 hexadecimal digits.
bool is_canonical_uuid(std::string_view text)
{
    // 32 digits and 4 hyphens make 36 characters, which puts the hyphens at indexes 8, 13, 18 and
    // 23.
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::expected<std::string, std::string> random_uuid_v4()
{
    auto hex = random_uuid_hex();
    // errno may be zero here, so EIO stands in to keep the message from reporting success.
    if (!hex)
        return std::unexpected(fmt::format("Could not save the font: {}", system_error_text(errno ? errno : EIO)));
    return uuid_with_dashes(*hex);
}

}

std::optional<std::string> font_extension(const fs::path& path)
{
    std::string name = path.filename().native();
    auto dot = name.rfind('.');
    // A leading dot alone does not start an extension, so ".ttf" has none, while "My.Font.WOFF2"
    // gives "woff2".
    if (name.empty() || dot == std::string::npos || dot == 0)
        return std::nullopt;
    std::string lower = ascii::lower(std::string_view(name).substr(dot + 1));
    for (std::string_view extension : font_extensions) {
        if (lower == extension)
            return lower;
    }
    return std::nullopt;
}

std::expected<fs::path, std::string> fonts_dir()
{
    auto app_data = release_qa::app_data_dir();
    if (!app_data)
        return std::unexpected(fmt::format("Could not resolve Tavrin Zedi app data: {}", app_data.error()));
    return *app_data / "custom-fonts";
}

std::expected<fs::path, std::string> stored_font_path(std::string_view file_name)
{
    auto dot = file_name.rfind('.');
    // Everything before the last dot must be a UUID, so no slash or ".." can reach the join below
    // and the result stays directly inside the fonts folder.
    if (dot == std::string_view::npos || !is_canonical_uuid(file_name.substr(0, dot)))
        return std::unexpected(std::string(invalid_name));
    std::string_view extension = file_name.substr(dot + 1);
    bool known = false;
    // The comparison is case-sensitive, which fits import because it stores the lower-cased
    // extension.
    for (std::string_view accepted : font_extensions)
        known = known || extension == accepted;
    if (!known)
        return std::unexpected(std::string(invalid_name));
    fs::path folder = TRY(fonts_dir());
    return folder / std::string(file_name);
}

std::string readable_font_name(const fs::path& path)
{
    static constexpr std::string_view fallback = "Custom font";
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..")
        return std::string(fallback);
    auto dot = name.rfind('.');
    // A name whose only dot comes first is kept whole, as there is no extension to cut.
    std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    auto characters = utf8::decode(stem);
    if (!characters)
        return std::string(fallback);

    std::string joined;
    std::size_t kept = 0;
    bool pending_space = false;
    // A separator only sets a flag, and the space is written when the next other character
    // arrives. Runs therefore collapse and the ends stay clean: "__Inter--Bold_" gives "Inter
    // Bold". The limit of 60 counts code points, spaces included, not bytes.
    for (char32_t c : *characters) {
        if (c == U'-' || c == U'_' || utf8::is_white_space(c)) {
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) {
            if (kept == 60)
                break;
            joined.push_back(' ');
            ++kept;
            pending_space = false;
        }
        // With 59 kept, a pending space becomes the sixtieth and the loop stops here before its
        // character, leaving a space at the end.
        if (kept == 60)
            break;
        utf8::append(joined, c);
        ++kept;
    }
    // A name cut right after a space must not end in it.
    while (joined.ends_with(' '))
        joined.pop_back();
    return joined.empty() ? std::string(fallback) : joined;
}

std::expected<std::vector<std::uint8_t>, std::string> read_font_file(const fs::path& path, std::string_view context)
{
    auto io_error = [&](int error) { return std::unexpected(fmt::format("{}: {}", context, system_error_text(error))); };
    struct stat info {};
    // Checking before the open turns away folders, pipes and devices without opening them.
    if (::stat(path.c_str(), &info) != 0)
        return io_error(errno);
    TRY_VOID(check_font_stat(info));
    // O_NONBLOCK keeps the open from waiting for a writer if the path has become a named pipe
    // since the check.
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file)
        return io_error(errno);
    // Judge the file that was opened, not whatever the path names by now.
    if (::fstat(file.get(), &info) != 0)
        return io_error(errno);
    TRY_VOID(check_font_stat(info));
    // One byte beyond the limit is requested so that a file that grew after the check is reported
    // as too large instead of being cut silently.
    auto bytes = read_at_most(file.get(), font_size_limit + 1);
    if (!bytes)
        return std::unexpected(fmt::format("{}: {}", context, bytes.error()));
    if (bytes->size() > font_size_limit)
        return std::unexpected(std::string(too_large));
    if (!has_font_signature(*bytes))
        return std::unexpected("That file does not look like a font Tavrin Zedi can use.");
    return std::move(*bytes);
}

std::expected<ImportedFont, std::string> import_font(const fs::path& path)
{
    auto extension = font_extension(path);
    if (!extension)
        return std::unexpected("Choose a .ttf, .otf, .woff or .woff2 font file.");
    // The source must pass every check before the folder or the target file is created.
    auto bytes = TRY(read_font_file(path, "Could not read the font file"));
    fs::path folder = TRY(fonts_dir());
    if (auto created = create_private_folders(folder); !created)
        return std::unexpected(fmt::format("Could not create the custom fonts folder: {}", created.error().message()));

    // Each import gets a new name, so importing the same font twice stores two copies.
    std::string stored = fmt::format("{}.{}", TRY(random_uuid_v4()), *extension);
    fs::path target = folder / stored;
    // O_EXCL makes the open fail if the name already exists, so a stored font is never
    // overwritten.
    FileHandle file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file_mode));
    if (!file)
        return std::unexpected(fmt::format("Could not save the font: {}", system_error_text(errno)));
    auto written = write_all(file.get(), bytes.data(), bytes.size());
    // Some write errors surface only at close, so a failed close counts as a failed save.
    if (written)
        written = file.close();
    if (!written) {
        std::error_code ignored;
        // The partial file is removed, and an error in doing so is ignored so that the write error
        // is the one reported.
        fs::remove(target, ignored);
        return std::unexpected(fmt::format("Could not save the font: {}", written.error()));
    }
    // The shown name comes from the source path, because the stored name is only a UUID.
    return ImportedFont { stored, readable_font_name(path) };
}

std::expected<std::vector<std::uint8_t>, std::string> read_stored_font(std::string_view file_name)
{
    fs::path path = TRY(stored_font_path(file_name));
    return read_font_file(path, "Could not load the custom font");
}

std::expected<void, std::string> remove_stored_font(std::string_view file_name)
{
    fs::path path = TRY(stored_font_path(file_name));
    // A font that is already gone counts as removed, so repeating the call succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(fmt::format("Could not remove the custom font: {}", system_error_text(errno)));
    return {};
}

}
