/*
 * Tests how images enter the application as attachments: the type is judged by the extension, a
 * destination name is cleaned, pasted Base64 is decoded strictly, and files are copied into a
 * durable folder or granted for preview. The store tests point XDG_DATA_HOME at a temporary folder
 * and then ask the asset scheme whether the page could load the result, so storing and granting
 * are checked together. The last fixture covers which parent folder of an attached file may be
 * granted. Refusals are compared with their exact text, since callers receive it as the error.
 */
#include "desktop/attachments/image_attachments.hpp"

#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_runtime.hpp"
#include "config/asset_scope.hpp"
#include "desktop/attachments/base64.hpp"
#include "support/services_support.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavrin_test::ScopedEnv;

constexpr const char* heic_sentence
    = "HEIC/HEIF images are not supported. Convert this image to PNG, JPEG, GIF, or WebP before attaching it.";
constexpr const char* general_sentence = "The attachment is not a supported image. Use PNG, JPEG, GIF, or WebP.";

TEST(ImageMediaType, extensions_decide_the_type)
{
    struct Case {
        const char* path;
        const char* answer;
    };
    // The last path component decides. "..png" has the stem "." and so an extension, while ".png"
    // is a hidden file without one; a trailing slash is ignored, but "a.png/.." ends in a parent
    // step and is refused.
    for (const Case& c : std::initializer_list<Case> {
             { "a.png", "image/png" },
             { "/x/a.JPG", "image/jpeg" },
             { "a.jpeg", "image/jpeg" },
             { "a.Gif", "image/gif" },
             { "dir/a.webp", "image/webp" },
             { "..png", "image/png" },
             { "IMG_0042.HEIC", heic_sentence },
             { "photo.heif", heic_sentence },
             { "notes.pdf", general_sentence },
             { "archive", general_sentence },
             { ".png", general_sentence },
             { "a.jpeg.txt", general_sentence },
             { "/", general_sentence },
             { "a.png/..", general_sentence },
             { "a.png/", "image/png" },
         }) {
        auto type = image_attachment_media_type(c.path);
        // Success and refusal are folded into one string, so a single column can hold either the
        // media type or the expected sentence.
        EXPECT_EQ(type ? *type : type.error(), c.answer) << c.path;
    }
    // This variant answers the lower-cased extension, and for a refused file just nothing, without
    // a sentence saying why.
    EXPECT_EQ(supported_preview_image_extension("x/A.JPG"), "jpg");
    EXPECT_EQ(supported_preview_image_extension("x/a.heic"), std::nullopt);
}

TEST(ImageMediaType, pasted_extension_is_trimmed_and_lower_cased)
{
    EXPECT_EQ(normalized_pasted_image_extension("  PNG \t").value(), "png");
    // U+00A0 is a no-break space, so trimming has to cover Unicode white space and not only the
    // ASCII blanks and tabs of the line above.
    EXPECT_EQ(normalized_pasted_image_extension("JPEG\u00a0").value(), "jpeg");
    EXPECT_EQ(normalized_pasted_image_extension("heic").error(), heic_sentence);
    EXPECT_EQ(normalized_pasted_image_extension("bmp").error(), general_sentence);
    EXPECT_EQ(normalized_pasted_image_extension("").error(), general_sentence);
    // Only the final extension is judged, so a separator must not sneak a folder in.
    EXPECT_EQ(normalized_pasted_image_extension("x/png").error(), general_sentence);
    // A backslash is refused like a slash, although it is an ordinary character in a Linux file
    // name.
    EXPECT_EQ(normalized_pasted_image_extension("..\\png").error(), general_sentence);
}

TEST(ImageDestination, display_names_are_cleaned)
{
    struct Case {
        std::optional<std::string> display_name;
        std::string file;
    };
    // Each é takes two bytes in UTF-8, so this name is 400 bytes long. The expected result keeps
    // 90 of them, 180 bytes, which with ".png" makes a 184-byte file name and leaves no character
    // cut in half.
    std::string e_acute_200;
    for (int i = 0; i < 200; ++i)
        e_acute_200 += "\u00e9";
    std::string e_acute_90;
    for (int i = 0; i < 90; ++i)
        e_acute_90 += "\u00e9";
    // The name's own extension is dropped and the checked one is appended: "  spaced  .jpg"
    // becomes "spaced.png". Dots left in the stem are removed, so "holiday.final.png" gives
    // "holidayfinal.png", and only the part after the last backslash survives. A stem with nothing
    // usable left falls back to "Attached image". Windows device names get an underscore in any
    // letter case, but only on an exact match: COM1 to _COM1, while COM10, COM0 and CONSOLE stay.
    for (const Case& c : std::initializer_list<Case> {
             { std::nullopt, "Attached image.png" },
             { "", "Attached image.png" },
             { "???", "Attached image.png" },
             { "   ", "Attached image.png" },
             { "Pasted image", "Pasted image.png" },
             { "Screenshot 2024-05-01 (2).png", "Screenshot 2024-05-01 (2).png" },
             { "..\\..\\docs\\report.final.png", "reportfinal.png" },
             { "holiday.final.png", "holidayfinal.png" },
             { "photo.2024", "photo.png" },
             { ".png", "Attached image.png" },
             { "b:c?d", "bcd.png" },
             { "Caf\u00e9 #1", "Caf\u00e9 1.png" },
             { "  spaced  .jpg", "spaced.png" },
             { "\u65e5\u672c\u8a9e", "\u65e5\u672c\u8a9e.png" },
             { "nul.png", "_nul.png" },
             { "COM1", "_COM1.png" },
             { "Com7", "_Com7.png" },
             { "lpt9.gif", "_lpt9.png" },
             { "COM10", "COM10.png" },
             { "COM0", "COM0.png" },
             { "CONSOLE", "CONSOLE.png" },
             { e_acute_200, e_acute_90 + ".png" },
         }) {
        // The folder joins the millisecond timestamp with the first eight characters of the
        // identifier, here 1700000000123 and 01234567.
        fs::path destination = durable_image_destination("/data/message-images", c.display_name, "png", 1700000000123,
            "0123456789abcdef");
        EXPECT_EQ(destination.parent_path(), "/data/message-images/1700000000123-01234567");
        EXPECT_EQ(destination.filename().native(), c.file) << c.display_name.value_or("<none>");
    }
}

TEST(StrictBase64, accepts_only_canonical_standard_base64)
{
    auto text = [](const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
    EXPECT_EQ(text(attachments::decode_base64_strict("").value()), "");
    EXPECT_EQ(text(attachments::decode_base64_strict("aGk=").value()), "hi");
    EXPECT_EQ(text(attachments::decode_base64_strict("aGVsbG8=").value()), "hello");
    // The characters + and / are the values 62 and 63, so the bits 111110 111111 111110 111111
    // regroup into the bytes fb ff bf.
    EXPECT_EQ(text(attachments::decode_base64_strict("+/+/").value()), "\xfb\xff\xbf");
    // Leftover bits are the ones a padded group does not use. In "aGk=" k is 36, 100100, whose
    // last two bits are zero; l in "aGl=" is 37, 100101, and would decode to the same "hi", giving
    // one content two spellings.
    for (const char* refused : {
             "aGk",       // missing padding
             "aGk=\n",    // line break
             "aG k=",     // white space
             "aGl=",      // non-zero leftover bits
             "aGVsbG9=",  // non-zero leftover bits with one padding
             "a===",      // too much padding
             "====",
             "aG=k",      // padding in the middle
             "-_-_",      // URL-safe alphabet
         }) {
        EXPECT_FALSE(attachments::decode_base64_strict(refused)) << refused;
    }
    EXPECT_EQ(text(attachments::decode_base64_strict("aA==").value()), "h");
    // With two padding characters four bits are left over: A is 000000 and passes, B is 000001 and
    // does not.
    EXPECT_FALSE(attachments::decode_base64_strict("aB=="));
}

// Gives each test its own data folder. The members build on each other in declaration order: temp
// before data, and data before data_home, which is handed a pointer into data's text. The images
// folder is only named here, not created, so a test can tell whether a command touched the disk.
class ImageStoreTest : public ::testing::Test {
protected:
    tavrin_test::TempDir temp;
    fs::path data = temp.path() / "data";
    fs::path images = data / "dev.tavrin.zedi" / "message-images";
    ScopedEnv data_home { "XDG_DATA_HOME", data.c_str() };
};

using tavrin_test::base64;

// Whether the page can load the file: its path as the page's path conversion encodes it,
// answered by the asset scheme's serving path.
bool page_can_load(const fs::path& path)
{
    return serve_asset(asset_scope(), tavrin_test::asset_request_path(path)).has_value();
}

TEST_F(ImageStoreTest, pasted_image_is_stored_under_its_own_folder_and_allowed_for_preview)
{
    // The content is not a complete PNG, and "x" further down is accepted as png as well: a pasted
    // image is judged by its extension, not by its bytes.
    auto answer = tavrin_test::run_command("save_pasted_image", { { "dataBase64", base64("\x89PNG data") }, { "extension", " PNG " } });
    ASSERT_TRUE(answer) << answer.error();
    fs::path stored = std::get<json>(*answer).get<std::string>();
    // Without a display name a pasted image is called "Pasted image", whereas a persisted file
    // without one becomes "Attached image".
    EXPECT_EQ(stored.filename(), "Pasted image.png");
    // Two steps up, because each image has a folder of its own between the file and the images
    // folder. Equal file names therefore do not collide.
    EXPECT_EQ(stored.parent_path().parent_path(), images);
    EXPECT_EQ(tavrin_test::read_file(stored), "\x89PNG data");
    EXPECT_TRUE(page_can_load(stored));

    auto named = attachments::save_pasted_image(base64("x"), "png", std::string("nul.png"));
    EXPECT_EQ(fs::path(named.value()).filename(), "_nul.png");
}

TEST_F(ImageStoreTest, pasted_images_of_the_same_moment_get_different_folders)
{
    std::set<std::string> paths;
    // Saves in a tight loop can fall within the same millisecond, so the timestamp alone cannot
    // keep the folders apart; the identifier part has to differ. A repeated path would shrink the
    // set below five.
    for (int i = 0; i < 5; ++i)
        paths.insert(attachments::save_pasted_image(base64("img"), "gif", std::nullopt).value());
    EXPECT_EQ(paths.size(), 5u);
}

TEST_F(ImageStoreTest, pasted_image_refusals)
{
    EXPECT_EQ(attachments::save_pasted_image("", "png", std::nullopt).error(), "The pasted image was empty");
    EXPECT_TRUE(attachments::save_pasted_image("aGk=\n", "png", std::nullopt).error().starts_with("Could not decode the pasted image: "));
    EXPECT_TRUE(attachments::save_pasted_image("aGk", "png", std::nullopt).error().starts_with("Could not decode the pasted image: "));
    // The data is valid Base64 here, so the extension alone causes the refusal.
    EXPECT_EQ(attachments::save_pasted_image("aGk=", "heic", std::nullopt).error(), heic_sentence);
    // Refused before anything touches the disk.
    EXPECT_FALSE(fs::exists(images));
}

TEST_F(ImageStoreTest, pasted_image_limit_is_fifty_mebibytes_exactly)
{
    // "aaa" encodes as "YWFh"; the limit is 3 * 17,476,266 + 2 bytes.
    std::string groups(image_attachment_limit / 3 * 4, 'Y');
    for (std::size_t i = 0; i < groups.size(); i += 4)
        std::memcpy(groups.data() + i, "YWFh", 4);
    // "YWE=" adds the two missing bytes and lands exactly on the limit. "YWFh" below adds three
    // and is one byte over.
    auto stored = attachments::save_pasted_image(groups + "YWE=", "png", std::nullopt);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(fs::file_size(*stored), image_attachment_limit);
    fs::remove(*stored);
    EXPECT_EQ(attachments::save_pasted_image(groups + "YWFh", "png", std::nullopt).error(), "The pasted image exceeds 50 MB");
}

TEST_F(ImageStoreTest, attached_file_check_limits_at_one_byte_past_fifty_mebibytes)
{
    fs::path exact = temp.path() / "exact.png";
    fs::path over = temp.path() / "over.png";
    tavrin_test::write_sized_file(exact, image_attachment_limit);
    tavrin_test::write_sized_file(over, image_attachment_limit + 1);
    EXPECT_TRUE(check_image_attachment_file_sync(exact));
    EXPECT_EQ(check_image_attachment_file_sync(over).error(), over.string() + " exceeds the 50 MB image attachment limit");
    // Checking, persisting and reading share one sentence that names the file. The preview has its
    // own, without the path, which also serves for files that are not regular.
    EXPECT_EQ(attachments::persist_image_attachment(over, std::nullopt).error(),
        over.string() + " exceeds the 50 MB image attachment limit");
    EXPECT_EQ(read_attachment_file_sync(over).error(), over.string() + " exceeds the 50 MB image attachment limit");
    EXPECT_EQ(attachments::prepare_image_preview(over).error(), "The attached image is unavailable or exceeds 50 MB");
    EXPECT_TRUE(attachments::prepare_image_preview(exact));

    fs::path missing = temp.path() / "missing.png";
    EXPECT_EQ(check_image_attachment_file_sync(missing).error(),
        "Could not read " + missing.string() + ": No such file or directory");
    // The folder carries an image extension so that its name cannot be the reason for the refusal;
    // only its file type can.
    fs::path folder = temp.path() / "photos.png";
    fs::create_directory(folder);
    EXPECT_EQ(check_image_attachment_file_sync(folder).error(), "Could not read " + folder.string() + ": not a regular file");
}

TEST_F(ImageStoreTest, read_attachment_file_answers_the_content)
{
    fs::path image = temp.path() / "a.webp";
    // The explicit length of 10 keeps the two zero bytes and what follows; built from the bare
    // literal, the string would end after "RIFF".
    tavrin_test::write_file(image, std::string("RIFF\0\0WEBP", 10));
    // The coroutine runs on the shared runtime, and get() blocks the test until it is done, so the
    // executor must be served by another thread. A refusal comes back inside the result, not as an
    // exception from get().
    auto read = boost::asio::co_spawn(AsyncRuntime::shared().executor(), read_attachment_file(image), boost::asio::use_future).get();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::string(read->begin(), read->end()), std::string("RIFF\0\0WEBP", 10));
    auto missing = boost::asio::co_spawn(AsyncRuntime::shared().executor(), check_image_attachment_file(temp.path() / "gone.png"),
        boost::asio::use_future).get();
    EXPECT_EQ(missing.error(), "Could not read " + (temp.path() / "gone.png").string() + ": No such file or directory");
}

TEST_F(ImageStoreTest, persisted_attachment_is_copied_once_and_kept_when_already_durable)
{
    // The stored file keeps neither "holiday.final" nor the upper-case extension: without a
    // display name the source's name is not used, and JPG is normalized to jpg.
    fs::path source = temp.path() / "holiday.final.JPG";
    tavrin_test::write_file(source, "jpeg bytes");
    auto copied = tavrin_test::run_command("persist_image_attachment", { { "path", source.string() }, { "displayName", nullptr } });
    ASSERT_TRUE(copied) << copied.error();
    fs::path stored = std::get<json>(*copied).get<std::string>();
    EXPECT_EQ(stored.filename(), "Attached image.jpg");
    EXPECT_EQ(tavrin_test::read_file(stored), "jpeg bytes");
    EXPECT_TRUE(page_can_load(stored));

    // The folder count shows that the second call made no copy. A file already in the store is
    // answered with its canonical path, and the new display name has no effect.
    auto folders_before = std::distance(fs::directory_iterator(images), fs::directory_iterator());
    auto again = attachments::persist_image_attachment(stored, std::string("ignored"));
    EXPECT_EQ(again.value(), fs::canonical(stored).string());
    EXPECT_EQ(std::distance(fs::directory_iterator(images), fs::directory_iterator()), folders_before);
}

TEST_F(ImageStoreTest, persisted_link_copies_the_linked_image_but_never_a_non_image)
{
    fs::path image = temp.path() / "real.png";
    tavrin_test::write_file(image, "png bytes");
    fs::path link = temp.path() / "link.png";
    fs::create_symlink(image, link);
    auto stored = attachments::persist_image_attachment(link, std::string("My photo"));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(fs::path(*stored).filename(), "My photo.png");
    EXPECT_EQ(tavrin_test::read_file(*stored), "png bytes");

    // A link named like an image that points at some other file is judged by its target.
    fs::path secret = temp.path() / "id_ed25519";
    tavrin_test::write_file(secret, "PRIVATE KEY");
    fs::path disguised = temp.path() / "cute.png";
    fs::create_symlink(secret, disguised);
    // The link's own name would pass, but its target id_ed25519 has no image extension. Persisting
    // and previewing must both judge the target, and the refused preview must leave no grant
    // behind.
    EXPECT_EQ(attachments::persist_image_attachment(disguised, std::nullopt).error(), general_sentence);
    EXPECT_EQ(attachments::prepare_image_preview(disguised).error(), general_sentence);
    EXPECT_FALSE(page_can_load(disguised));
}

TEST_F(ImageStoreTest, preview_grant_adds_the_canonical_file)
{
    fs::path image = temp.path() / "shot.png";
    tavrin_test::write_file(image, "png");
    fs::path link = temp.path() / "alias.png";
    fs::create_symlink(image, link);
    // Establishes that the file is out of reach first; otherwise the checks after the command
    // could pass without any grant.
    EXPECT_FALSE(page_can_load(image));
    auto answer = tavrin_test::run_command("prepare_image_preview", { { "path", link.string() } });
    ASSERT_TRUE(answer) << answer.error();
    // The command answers null: its result is the grant itself. It was asked for alias.png but
    // covers the file behind it, so both paths load afterwards.
    EXPECT_TRUE(std::get<json>(*answer).is_null());
    EXPECT_TRUE(page_can_load(image));
    EXPECT_TRUE(page_can_load(link));

    // Re-pointing the link afterwards does not carry the grant to another file.
    fs::path other = temp.path() / "other.png";
    tavrin_test::write_file(other, "other");
    fs::remove(link);
    fs::create_symlink(other, link);
    // The grant stayed with shot.png. The request resolves alias.png again, arrives at other.png,
    // and finds no grant for it.
    EXPECT_FALSE(page_can_load(link));

    // An image in a folder linked to another disk (~/Pictures) loads by the path the
    // page granted.
    fs::path disk = temp.path() / "disk" / "Pictures";
    tavrin_test::write_file(disk / "holiday.png", "holiday");
    fs::create_directories(temp.path() / "home");
    fs::create_directory_symlink(disk, temp.path() / "home" / "Pictures");
    fs::path linked = temp.path() / "home" / "Pictures" / "holiday.png";
    EXPECT_FALSE(page_can_load(linked));
    ASSERT_TRUE(attachments::prepare_image_preview(linked));
    EXPECT_TRUE(page_can_load(linked));

    EXPECT_TRUE(attachments::prepare_image_preview(temp.path() / "missing.png").error().starts_with("Could not open the attached image: "));
    fs::create_directory(temp.path() / "x.png");
    EXPECT_EQ(attachments::prepare_image_preview(temp.path() / "x.png").error(), "The attached image is unavailable or exceeds 50 MB");
    // notes.pdf was not created, yet the answer is the image sentence and not "Could not open":
    // the extension is judged before the file is opened.
    EXPECT_EQ(attachments::prepare_image_preview(temp.path() / "notes.pdf").error(), general_sentence);
}

// Builds a small tree with its own HOME. The root is made canonical first because
// attachment_add_dir answers with resolved folders; if the temporary folder were reached through a
// link, comparing unresolved paths would fail. As above, home must be declared before home_env,
// which takes its text.
class AttachmentAddDirTest : public ::testing::Test {
protected:
    tavrin_test::TempDir temp;
    fs::path root = fs::canonical(temp.path());
    fs::path home = root / "home" / "me";
    ScopedEnv home_env { "HOME", home.c_str() };

    // Takes a path relative to the root and answers the absolute one. Missing parent folders
    // appear with the file, which is how the home folder comes into being.
    fs::path file(const fs::path& relative)
    {
        tavrin_test::write_file(root / relative, "text");
        return root / relative;
    }
};

TEST_F(AttachmentAddDirTest, grants_the_parent_folder_of_an_ordinary_file)
{
    EXPECT_EQ(attachment_add_dir(file("home/me/project/notes.txt")), home / "project");
    EXPECT_EQ(attachment_add_dir(file("elsewhere/x/notes.txt")), root / "elsewhere" / "x");
    fs::create_directories(root / "links");
    fs::create_symlink(root / "home/me/project/notes.txt", root / "links" / "n.txt");
    // The link is followed first, so the granted folder is the one holding the real file, not the
    // links folder.
    EXPECT_EQ(attachment_add_dir(root / "links" / "n.txt"), home / "project");
}

TEST_F(AttachmentAddDirTest, never_grants_broad_private_or_system_folders)
{
    EXPECT_EQ(attachment_add_dir(file("home/me/notes.txt")), std::nullopt) << "the home folder itself";
    EXPECT_EQ(attachment_add_dir(file("home/notes.txt")), std::nullopt) << "a folder above home";
    EXPECT_EQ(attachment_add_dir(file("home/me/.ssh/config")), std::nullopt) << "a hidden folder";
    EXPECT_EQ(attachment_add_dir(file("home/me/.config/app/x.json")), std::nullopt) << "below a hidden folder";
    // The folder exists by now, created by the first file() call of this test, so the refusal is
    // about it being a folder and not about it being missing.
    EXPECT_EQ(attachment_add_dir(root / "home/me"), std::nullopt) << "a folder";
    EXPECT_EQ(attachment_add_dir(root / "missing.txt"), std::nullopt);
    EXPECT_EQ(attachment_add_dir("/etc/hosts"), std::nullopt);
    EXPECT_EQ(attachment_add_dir("/"), std::nullopt);
    for (const char* system_file : { "/etc/ssl/openssl.cnf", "/usr/share/hunspell/en_US.dic", "/proc/self/status" }) {
        // A missing path also answers nothing, as shown above, so the check is made only where the
        // file exists and the answer really concerns its folder.
        if (fs::exists(system_file)) {
            EXPECT_EQ(attachment_add_dir(system_file), std::nullopt) << system_file;
        }
    }
}

}
}
