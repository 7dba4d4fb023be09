// Shaping a server's answer (shapes, paths, filters, the result limit, cut details) and
// fitting it into the output budget.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "language_tools/language_result.hpp"
#include "support/test_support.hpp"

namespace lq = tavrin_vazi_lib::language_queries;
namespace fs = std::filesystem;
using nlohmann::json;
using tavrin_test::TempDir;
using tavrin_test::write_file;

namespace {

// Positions are zero-based, as a language server sends them.
json range(int l0, int c0, int l1, int c1)
{
    return json { { "start", { { "line", l0 }, { "character", c0 } } }, { "end", { { "line", l1 }, { "character", c1 } } } };
}

json one_based(int l0, int c0, int l1, int c1)
{
    return json { { "start", { { "line", l0 + 1 }, { "column", c0 + 1 } } }, { "end", { { "line", l1 + 1 }, { "column", c1 + 1 } } } };
}

// The path names a file that SetUp() creates. Filters and limits keep their defaults until a test
// sets them.
lq::LanguageToolQuery query(lq::QueryOperation operation)
{
    lq::LanguageToolQuery made;
    made.operation = operation;
    made.path = "src/a.ts";
    return made;
}

// The selection range has to stay inside the full range, because shaping refuses a target whose
// selection lies outside it.
json symbol(const std::string& name, json children = nullptr)
{
    json made { { "name", name }, { "kind", 5 }, { "range", range(0, 0, 9, 0) }, { "selectionRange", range(0, 0, 0, 3) } };
    // Without children the key is left out altogether, so a leaf carries no "children": null.
    if (!children.is_null())
        made["children"] = std::move(children);
    return made;
}

/// The budget as written out: the whole record serialised again after every removal.
std::expected<json, std::string> budget_by_the_letter(json record, lq::QueryOperation operation)
{
    // Removes one item, the deepest last one: while the last item still has children, the search
    // goes down into them. For [A[x, y]] successive calls remove y, then x, then A. An emptied
    // "children" array stays on its parent, so its bytes still count until the parent goes. False
    // means nothing is left to remove.
    auto pop = [](auto& self, json& items) -> bool {
        if (!items.is_array() || items.empty())
            return false;
        auto& last = items.back();
        if (last.is_object() && last.contains("children") && last["children"].is_array() && !last["children"].empty())
            return self(self, last["children"]);
        items.erase(items.size() - 1);
        return true;
    };
    // Counts nested items as well as their parents, so [A[x, y]] gives 3. For a flat list of
    // locations this is simply the array size.
    auto count = [](auto& self, const json& items) -> std::uint64_t {
        std::uint64_t n = 0;
        for (const auto& item : items) {
            ++n;
            if (item.is_object() && item.contains("children"))
                n += self(self, item["children"]);
        }
        return n;
    };
    // The size is checked before anything is changed, so a record that already fits comes back
    // untouched.
    for (;;) {
        if (record.dump().size() <= lq::output_budget)
            return record;
        // The marks are written before the next measurement because they take up bytes themselves.
        // An earlier reason, such as "maxResults", is overwritten.
        record["truncated"] = true;
        record["truncatedReason"] = "outputBytes";
        // A hover result is one object and not a list of items, so nothing is popped from it here.
        if (operation != lq::QueryOperation::hover && pop(pop, record["result"])) {
            // Updated before measuring again, since a shorter number also changes the size: going
            // from 1000 to 999 saves one byte.
            record["returned"] = count(count, record["result"]);
            continue;
        }
        // Reached when no item can be removed and the record is still too large. The caller
        // asserts that a value came back, so its comparison covers item removal and not the
        // shortening of strings.
        return std::unexpected(std::string("strings"));
    }
}

}

// Gives each test a small project on disk plus one file beside it. The files must really exist,
// because a location whose file is missing is dropped and counted as external.
class ShapingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(root() / "src/a.ts", "");
        write_file(root() / "src/b.ts", "");
        write_file(root() / "src/components/widgets/a_rather_long_module_name.ts", "");
        write_file(temp.path() / "outside/c.ts", "");
    }
    // The temporary directory is resolved before "project" is appended. canonical() needs an
    // existing path, and SetUp() calls root() before the project directory has been created.
    fs::path root() const { return fs::canonical(temp.path()) / "project"; }
    std::string uri(const std::string& relative) const { return *lq::file_uri(root() / relative, false); }
    // Shapes an answer that is expected to be accepted. A refusal fails the test with its message
    // and yields null JSON, so the caller can still run on.
    json shape(const json& result, const lq::LanguageToolQuery& asked)
    {
        auto shaped = lq::bounded_result(result, root(), asked.path, asked);
        EXPECT_TRUE(shaped) << (shaped ? "" : shaped.error());
        return shaped.value_or(json());
    }
    TempDir temp;
};

TEST_F(ShapingTest, definitions_and_references)
{
    auto definition = query(lq::QueryOperation::definition);
    // A null answer counts as no locations and gives an empty list, unlike hover, where the result
    // stays null.
    auto empty = shape(nullptr, definition);
    EXPECT_EQ(empty["result"], json::array());
    EXPECT_EQ(empty["total"], 0);
    EXPECT_EQ(empty["returned"], 0);
    EXPECT_EQ(empty["truncated"], false);
    EXPECT_TRUE(empty["truncatedReason"].is_null());
    EXPECT_EQ(empty["positionEncoding"], "UTF-16; ranges use one-based line and column");

    // A bare location, not wrapped in an array, is accepted for a definition and comes out as a
    // list of one.
    auto single = shape(json { { "uri", uri("src/b.ts") }, { "range", range(0, 0, 0, 2) } }, definition);
    EXPECT_EQ(single["result"], json::array({ json { { "path", "src/b.ts" }, { "range", one_based(0, 0, 0, 2) } } }));

    // A link names its ranges differently from a plain location: targetRange becomes "range" and
    // targetSelectionRange becomes "selectionRange", while originSelectionRange keeps its name.
    json link { { "targetUri", uri("src/b.ts") }, { "targetRange", range(1, 0, 3, 1) }, { "targetSelectionRange", range(1, 9, 1, 12) },
        { "originSelectionRange", range(5, 2, 5, 6) } };
    auto linked = shape(json::array({ link }), definition);
    EXPECT_EQ(linked["result"][0],
        (json { { "path", "src/b.ts" }, { "range", one_based(1, 0, 3, 1) }, { "selectionRange", one_based(1, 9, 1, 12) },
            { "originSelectionRange", one_based(5, 2, 5, 6) } }));

    auto references = query(lq::QueryOperation::references);
    auto outside = "file://" + (temp.path() / "outside/c.ts").string();
    // One of the four locations survives. The other three are omitted for different reasons: a
    // file outside the root, a URL that is not a file, and a path inside the project that does not
    // exist.
    auto counted = shape(json::array({ json { { "uri", uri("src/a.ts") }, { "range", range(0, 0, 0, 1) } },
                             json { { "uri", outside }, { "range", range(0, 0, 0, 1) } },
                             json { { "uri", "https://example.com/a.ts" }, { "range", range(0, 0, 0, 1) } },
                             json { { "uri", uri("src/gone.ts") }, { "range", range(0, 0, 0, 1) } } }),
        references);
    EXPECT_EQ(counted["omittedExternalLocations"], 3);
    EXPECT_EQ(counted["returned"], 1);
    // The same link that was fine for a definition is refused here, since references accept plain
    // locations.
    auto refused = lq::bounded_result(json::array({ link }), root(), "src/a.ts", references);
    EXPECT_EQ(refused.error(), "The language server returned a malformed result for this operation.");
}

TEST_F(ShapingTest, malformed_shapes_are_refused)
{
    const std::pair<lq::QueryOperation, json> cases[] = {
        { lq::QueryOperation::definition, json { { "uri", "no url" }, { "range", range(0, 0, 0, 1) } } },
        { lq::QueryOperation::definition, json { { "uri", uri("src/a.ts") }, { "range", range(2, 0, 1, 0) } } },
        { lq::QueryOperation::definition,
            json { { "targetUri", uri("src/a.ts") }, { "targetRange", range(1, 0, 1, 5) }, { "targetSelectionRange", range(0, 0, 0, 1) } } },
        { lq::QueryOperation::hover, json { { "contents", json::array({ json::array() }) } } },
        { lq::QueryOperation::hover, json { { "contents", { { "kind", "html" }, { "value", "x" } } } } },
        { lq::QueryOperation::symbols, json::array({ json { { "name", "x" }, { "kind", 27 }, { "range", range(0, 0, 0, 1) },
                                           { "selectionRange", range(0, 0, 0, 1) } } }) },
        { lq::QueryOperation::symbols, json { { "name", "x" } } },
    };
    for (const auto& [operation, result] : cases) {
        auto shaped = lq::bounded_result(result, root(), "src/a.ts", query(operation));
        EXPECT_FALSE(shaped) << result.dump();
    }
    // An empty contents array is a valid hover, unlike the nested array above.
    auto empty_contents = lq::bounded_result(json { { "contents", json::array() } }, root(), "src/a.ts", query(lq::QueryOperation::hover));
    EXPECT_TRUE(empty_contents);
}

TEST_F(ShapingTest, symbols_with_filters_limits_and_details)
{
    auto asked = query(lq::QueryOperation::symbols);
    json tree = json::array({ symbol("Widget", json::array({ symbol("render"), symbol("update"), symbol("dispose") })) });
    // Widget does not match the filter but is kept, marked contextOnly, because its child does.
    // filteredOut counts render and dispose, hence 2, and leaves Widget out of the count.
    asked.name_filter = "update";
    auto narrowed = shape(tree, asked);
    ASSERT_EQ(narrowed["result"].size(), 1u);
    EXPECT_EQ(narrowed["result"][0]["contextOnly"], true);
    EXPECT_EQ(narrowed["result"][0]["children"].size(), 1u);
    EXPECT_EQ(narrowed["result"][0]["children"][0]["name"], "update");
    EXPECT_EQ(narrowed["result"][0]["children"][0]["path"], "src/a.ts");
    EXPECT_EQ(narrowed["filteredOut"], 2);

    asked = query(lq::QueryOperation::symbols);
    // The limit counts symbols across the whole tree, parents first: Widget takes one place and
    // render the other, so one child remains. The total still reports all four.
    asked.max_results = 2;
    auto limited = shape(tree, asked);
    EXPECT_EQ(limited["total"], 4);
    EXPECT_EQ(limited["returned"], 2);
    EXPECT_EQ(limited["truncatedReason"], "maxResults");
    EXPECT_EQ(limited["result"][0]["children"].size(), 1u);

    asked = query(lq::QueryOperation::symbols);
    auto detailed = symbol("Long");
    // This makes 19999 + 2 = 20001 bytes, above the 16384 allowed. Cutting a detail sets the
    // record's truncated flag even though the symbol itself is kept.
    detailed["detail"] = std::string(19999, 'x') + "\xC3\xA9";
    auto cut = shape(json::array({ detailed }), asked);
    EXPECT_LE(cut["result"][0]["detail"].get<std::string>().size(), 16384u);
    EXPECT_EQ(cut["result"][0]["detailTruncated"], true);
    EXPECT_EQ(cut["truncated"], true);
    EXPECT_EQ(cut["truncatedReason"], "detailBytes");

    // A path filter drops the top-level symbol whole and counts it once, so filteredOut is 1
    // although the tree holds four symbols.
    asked.path_filter = "nowhere";
    auto filtered = shape(tree, asked);
    EXPECT_EQ(filtered["result"], json::array());
    EXPECT_EQ(filtered["filteredOut"], 1);
}

TEST_F(ShapingTest, hover_keeps_contents_and_converts_its_range)
{
    auto asked = query(lq::QueryOperation::hover);
    auto shaped = shape(json { { "contents", { { "kind", "markdown" }, { "value", "**x**" } } }, { "range", range(0, 0, 0, 0) } }, asked);
    EXPECT_EQ(shaped["result"]["range"], one_based(0, 0, 0, 0));
    EXPECT_EQ(shaped["total"], 1);
    EXPECT_EQ(shaped["returned"], 1);
    auto none = shape(nullptr, asked);
    EXPECT_TRUE(none["result"].is_null());
    EXPECT_EQ(none["total"], 0);

    // Hover has no items to drop, so the text itself must be shortened. Both entries have to
    // survive the cut, which is why the array size is checked along with the byte count.
    json huge { { "contents", json::array({ std::string(70000, 'a'), std::string(70000, 'b') }) } };
    auto fitted = lq::budget_payload(shape(huge, asked), lq::QueryOperation::hover);
    ASSERT_TRUE(fitted) << fitted.error();
    EXPECT_EQ((*fitted)["truncatedReason"], "outputBytes");
    EXPECT_EQ((*fitted)["result"]["contents"].size(), 2u);
    EXPECT_LE(fitted->dump().size(), lq::output_budget);
}

TEST_F(ShapingTest, a_large_references_answer_loses_items_from_the_end_exactly_as_measured_whole)
{
    auto asked = query(lq::QueryOperation::references);
    asked.max_results = 1000;
    json locations = json::array();
    // The two paths differ in length and the line numbers in digits, so items vary in size. A
    // budget that assumed one size per item would stop at a different count from the reference
    // loop.
    for (int i = 0; i < 20000; ++i)
        locations.push_back(json { { "uri", uri(i % 2 ? "src/a.ts" : "src/components/widgets/a_rather_long_module_name.ts") }, { "range", range(i, 0, i, 10) } });
    auto shaped = shape(locations, asked);
    EXPECT_EQ(shaped["total"], 20000);
    EXPECT_EQ(shaped["returned"], 1000);
    // The slow reference and the real function start from the same shaped record, and the whole
    // records are compared, so counts and marks must agree as well as items.
    auto expected = budget_by_the_letter(shaped, lq::QueryOperation::references);
    auto fitted = lq::budget_payload(shaped, lq::QueryOperation::references);
    ASSERT_TRUE(fitted) << fitted.error();
    ASSERT_TRUE(expected);
    EXPECT_EQ(*fitted, *expected);
    EXPECT_EQ((*fitted)["truncatedReason"], "outputBytes");
    EXPECT_EQ((*fitted)["total"], 20000);
    EXPECT_LT((*fitted)["returned"].get<int>(), 1000);

    // Nested symbols too: the deepest last child goes first, then its emptied parent.
    auto symbols = query(lq::QueryOperation::symbols);
    // The tree has 40 * 21 = 840 symbols, below this limit, so the cuts come from the byte budget.
    // The details alone amount to 800 * 150 = 120000 bytes.
    symbols.max_results = 1000;
    json tree = json::array();
    for (int i = 0; i < 40; ++i) {
        json children = json::array();
        for (int j = 0; j < 20; ++j) {
            auto child = symbol("member" + std::to_string(j));
            child["detail"] = std::string(150, 'd');
            children.push_back(child);
        }
        tree.push_back(symbol("Class" + std::to_string(i), children));
    }
    auto nested = shape(tree, symbols);
    auto nested_expected = budget_by_the_letter(nested, lq::QueryOperation::symbols);
    auto nested_fitted = lq::budget_payload(nested, lq::QueryOperation::symbols);
    ASSERT_TRUE(nested_fitted && nested_expected);
    EXPECT_EQ(*nested_fitted, *nested_expected);
}

TEST_F(ShapingTest, budget_refusals)
{
    // The long path sits outside "result", where nothing may be cut, so the refusal names the
    // metadata.
    json metadata { { "result", nullptr }, { "total", 0 }, { "returned", 0 }, { "truncated", false }, { "truncatedReason", nullptr },
        { "source", { { "path", std::string(100000, 'p') } } } };
    EXPECT_EQ(lq::budget_payload(metadata, lq::QueryOperation::hover).error(), "The language result metadata exceeds the output budget.");
    // Here the long path is inside the result. Contents can shrink but a path cannot, so this
    // gives the other message.
    json paths { { "result", { { "contents", "x" }, { "path", std::string(100000, 'p') } } }, { "total", 1 }, { "returned", 1 },
        { "truncated", false }, { "truncatedReason", nullptr } };
    EXPECT_EQ(lq::budget_payload(paths, lq::QueryOperation::hover).error(), "The language result cannot fit within the output budget.");
}

TEST(FileUriTest, percent_encoded_file_urls)
{
    // A raw # would start a URL fragment and cut the path short, so it has to be encoded.
    EXPECT_EQ(lq::file_uri("/p/my project/a#b.ts", false), "file:///p/my%20project/a%23b.ts");
    // The flag marks a directory and adds the trailing slash.
    EXPECT_EQ(lq::file_uri("/p/app", true), "file:///p/app/");
    // A non-ASCII character is encoded byte by byte from its UTF-8 form.
    EXPECT_EQ(lq::file_uri("/p/\xC3\xA9.ts", false), "file:///p/%C3%A9.ts");
    EXPECT_FALSE(lq::file_uri("relative", false));
}
