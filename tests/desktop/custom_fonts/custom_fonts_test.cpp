/*
 * Checks the import, naming, reading and removal of custom fonts, on real files in a temporary
 * folder. The fixture points XDG_DATA_HOME into that folder, so what an import stores lands where
 * the tests can look at it. Input files are written beside the data folder, passed in by path, and
 * kept under a generated name that the later read and remove calls take. Refusals are compared by
 * their whole message.
 */
#include "desktop/custom_fonts/custom_fonts.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "support/services_support.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::custom_fonts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavrin_test::ScopedEnv;

constexpr const char* not_a_font = "That file does not look like a font Tavrin Zedi can use.";
constexpr const char* too_large = "That font file is larger than 20 MB.";
constexpr const char* invalid_name = "That custom font file name is not valid.";

class CustomFontsTest : public ::testing::Test {
protected:
    // Members are built in this order: data needs temp, store needs data, and data_home reads
    // data.c_str(). Moving one above what it depends on would use an object not yet built.
    tavrin_test::TempDir temp;
    fs::path data = temp.path() / "data";
    fs::path store = data / "dev.tavrin.zedi" / "custom-fonts";
    ScopedEnv data_home { "XDG_DATA_HOME", data.c_str() };

    fs::path font(const std::string& name, std::string_view bytes)
    {
        tavrin_test::write_file(temp.path() / "in" / name, bytes);
        return temp.path() / "in" / name;
    }
};

TEST_F(CustomFontsTest, every_known_signature_imports_whatever_the_extension_says)
{
    // A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or
    // b. The extension is stored in lower case too, so Font.TTF ends up as .ttf.
    const std::regex stored_name("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.ttf");
    // The length 4 is given because the first byte is zero; without it the view would stop at once
    // and be empty.
    for (std::string_view signature :
        { std::string_view("\x00\x01\x00\x00", 4), std::string_view("OTTO"), std::string_view("true"), std::string_view("wOFF"),
            std::string_view("wOF2") }) {
        std::string bytes = std::string(signature) + "rest of the font";
        auto imported = import_font(font("Font.TTF", bytes));
        ASSERT_TRUE(imported) << imported.error();
        EXPECT_TRUE(std::regex_match(imported->file, stored_name)) << imported->file;
        EXPECT_EQ(imported->name, "Font");
        EXPECT_EQ(tavrin_test::read_file(store / imported->file), bytes);
    }
    // OTT is one byte short of OTTO, and the four raw bytes differ from the accepted ones in the
    // last byte alone.
    for (std::string_view refused : { std::string_view("ttcf1234"), std::string_view("OTT"), std::string_view(""),
             std::string_view("\x00\x01\x00\x01", 4), std::string_view("<html>") })
        EXPECT_EQ(import_font(font("x.ttf", refused)).error(), not_a_font) << refused;
}

TEST_F(CustomFontsTest, size_limit_is_twenty_mebibytes_exactly)
{
    fs::path exact = temp.path() / "exact.woff2";
    tavrin_test::write_sized_file(exact, font_size_limit, "wOF2");
    EXPECT_TRUE(import_font(exact));
    fs::path over = temp.path() / "over.woff2";
    tavrin_test::write_sized_file(over, font_size_limit + 1, "wOF2");
    EXPECT_EQ(import_font(over).error(), too_large);
}

TEST_F(CustomFontsTest, import_refusals)
{
    // The content is acceptable in these three, so the name alone causes the refusal. The path
    // library treats .ttf as a bare name with no extension.
    EXPECT_EQ(import_font(font("font.eot", "OTTO")).error(), "Choose a .ttf, .otf, .woff or .woff2 font file.");
    EXPECT_EQ(import_font(font("font", "OTTO")).error(), "Choose a .ttf, .otf, .woff or .woff2 font file.");
    EXPECT_EQ(import_font(font(".ttf", "OTTO")).error(), "Choose a .ttf, .otf, .woff or .woff2 font file.");
    fs::create_directories(temp.path() / "fonts.ttf");
    EXPECT_EQ(import_font(temp.path() / "fonts.ttf").error(), "Choose a font file, not a folder or another type of file.");
    EXPECT_EQ(import_font(temp.path() / "missing.otf").error(), "Could not read the font file: No such file or directory");
    // A refused import must not even create the store folder.
    EXPECT_FALSE(fs::exists(store));
}

TEST(CustomFontNames, readable_names_come_from_the_users_file_name)
{
    struct Case {
        const char* path;
        std::string name;
    };
    // Hyphens and underscores become spaces, runs of spaces shrink to one and the ends are
    // trimmed. If nothing remains, as with ---, the fallback name is used.
    for (const Case& c : std::initializer_list<Case> {
             { "/x/Inter-Bold_Italic.woff2", "Inter Bold Italic" },
             { "My_Font-Regular.otf", "My Font Regular" },
             { "---.ttf", "Custom font" },
             { "  spaced   out .ttf", "spaced out" },
             { ".ttf", ".ttf" },
             { "/", "Custom font" },
         }) {
        EXPECT_EQ(readable_font_name(c.path), c.name) << c.path;
    }
    EXPECT_EQ(readable_font_name(std::string(80, 'a') + ".ttf"), std::string(60, 'a'));
    // Sixty characters, not sixty bytes.
    std::string accented;
    // The letter takes two bytes in UTF-8, so 70 of them make 140 bytes and the 60 that are kept
    // make 120.
    for (int i = 0; i < 70; ++i)
        accented += "\u00e9";
    EXPECT_EQ(readable_font_name(accented + ".otf").size(), 120u);
    EXPECT_EQ(readable_font_name("bad\xff.ttf"), "Custom font");
}

TEST_F(CustomFontsTest, stored_names_must_be_lower_case_uuids_with_a_font_extension)
{
    for (const char* name : { "../x.ttf", "font.ttf", "0B7D3C1E-9F2A-4C55-8E61-2D4B9A7F0C13.ttf",
             "0b7d3c1e-9f2a-4c55-8e61-2d4b9a7f0c13.TTF", "{0b7d3c1e-9f2a-4c55-8e61-2d4b9a7f0c13}.ttf",
             "0b7d3c1e-9f2a-4c55-8e61-2d4b9a7f0c13", "0b7d3c1e9f2a4c558e612d4b9a7f0c13.ttf",
             "x/0b7d3c1e-9f2a-4c55-8e61-2d4b9a7f0c13.ttf", "0b7d3c1e-9f2a-4c55-8e61-2d4b9a7f0c13.eot" }) {
        EXPECT_EQ(read_stored_font(name).error(), invalid_name) << name;
        EXPECT_EQ(remove_stored_font(name).error(), invalid_name) << name;
    }
    // Nothing was stored under this name: building the path checks the name, not the disk.
    EXPECT_EQ(stored_font_path("0b7d3c1e-9f2a-4c55-8e61-2d4b9a7f0c13.woff2").value(),
        store / "0b7d3c1e-9f2a-4c55-8e61-2d4b9a7f0c13.woff2");
}

TEST_F(CustomFontsTest, commands_import_read_and_remove_a_font)
{
    // 4 signature bytes, 6 letters and 2 more bytes make 12; the explicit length keeps the zero
    // bytes in the string.
    std::string bytes("\x00\x01\x00\x00glyphs\x00\xff", 12);
    auto imported = tavrin_test::run_command("custom_font_import", { { "path", font("Inter-Bold.ttf", bytes).string() } });
    ASSERT_TRUE(imported) << imported.error();
    json record = std::get<json>(*imported);
    EXPECT_EQ(record["name"], "Inter Bold");
    std::string file = record["file"];

    auto read = tavrin_test::run_command("custom_font_read", { { "file", file } });
    ASSERT_TRUE(read) << read.error();
    const auto& raw = std::get<RawBytes>(*read).bytes;
    EXPECT_EQ(std::string(raw.begin(), raw.end()), bytes);

    // A stored file altered on disk is judged again.
    tavrin_test::write_file(store / file, "garbage");
    EXPECT_EQ(tavrin_test::run_command("custom_font_read", { { "file", file } }).error(), not_a_font);

    EXPECT_TRUE(std::get<json>(tavrin_test::run_command("custom_font_remove", { { "file", file } }).value()).is_null());
    EXPECT_FALSE(fs::exists(store / file));
    EXPECT_TRUE(tavrin_test::run_command("custom_font_remove", { { "file", file } })) << "already gone counts as removed";
    // Removal can be repeated, but reading a removed font is an error.
    EXPECT_EQ(tavrin_test::run_command("custom_font_read", { { "file", file } }).error(),
        "Could not load the custom font: No such file or directory");
}

}
}
