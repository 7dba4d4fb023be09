/*
 * Pins the language tool table and the functions that read it: exact id matching, row order,
 * launch arguments and suffix lists. The tests share no state and query the table directly, so a
 * deliberate change to a row must be matched by the numbers and strings here.
 */
#include "language_tools/catalog.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "language_tools/launches.hpp"

namespace lt = tavrin_vazi_lib::language_tools;

TEST(LanguageToolCatalog, knows_ids_exactly)
{
    struct Case {
        const char* id;
        bool known;
    };
    for (auto [id, known] : { Case { "vue", true }, Case { "typescript", true }, Case { "TypeScript", false },
             Case { " go", false }, Case { "", false }, Case { "javascript", false } })
        EXPECT_EQ(lt::is_known_tool(id), known) << id;
}

TEST(LanguageToolCatalog, lists_twenty_five_ids_in_order)
{
    // The command tests also read snapshot rows by fixed index, so moving an id can break them as
    // well.
    auto ids = lt::catalog_id_values();
    ASSERT_EQ(ids.size(), 25u);
    EXPECT_EQ(ids[0], "typescript");
    EXPECT_EQ(ids[4], "yaml");
    EXPECT_EQ(ids[24], "vue");
    int npm = 0;
    for (const auto& row : lt::catalog())
        npm += row.is_npm() ? 1 : 0;
    EXPECT_EQ(npm, 11);
}

TEST(LanguageToolCatalog, server_arguments_follow_the_table)
{
    EXPECT_TRUE(lt::server_arguments("rust").empty());
    EXPECT_EQ(lt::server_arguments("toml"), (std::vector<std::string> { "lsp", "stdio" }));
    EXPECT_EQ(lt::server_arguments("dart"), (std::vector<std::string> { "language-server", "--protocol=lsp" }));
    EXPECT_EQ(lt::server_arguments("bash"), (std::vector<std::string> { "start" }));
    // An id that has no row gets the "--stdio" fallback instead of an error.
    EXPECT_EQ(lt::server_arguments("nothing"), (std::vector<std::string> { "--stdio" }));
}

TEST(LanguageToolCatalog, first_matching_suffix_wins_and_web_splits_by_language)
{
    const auto* cpp = lt::find_tool("cpp");
    auto language = [&](std::string_view name) -> std::string_view {
        // The first suffix that matches decides, so order matters where one suffix ends another.
        // With the dot included, "a.hh" does not end in ".h".
        for (const auto& [suffix, id] : cpp->extensions)
            if (name.ends_with(suffix))
                return id;
        return {};
    };
    EXPECT_EQ(language("a.h"), "c");
    EXPECT_EQ(language("a.hh"), "cpp");
    EXPECT_EQ(language("a.m"), "objective-c");
    EXPECT_EQ(language("a.mm"), "objective-cpp");
    EXPECT_EQ(lt::web_server_extensions(0).size(), 2u);
    EXPECT_EQ(lt::web_server_extensions(1).size(), 3u);
    EXPECT_EQ(lt::web_server_extensions(2), (std::vector<std::pair<std::string, std::string>> { { ".json", "json" }, { ".jsonc", "jsonc" } }));
}
