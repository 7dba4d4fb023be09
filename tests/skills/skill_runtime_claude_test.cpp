/*
 * Builds a skill runtime on disk and has the real command-line program load it as a plug-in. The
 * test writes skills, calls build_skill_runtime, then reads the program's first line of JSON and
 * looks for the enabled skills and the plug-in there. It needs the program under TAVRIN_PEERS_BIN
 * and a shell with env, timeout and head.
 */
#include "skills/skill_runtime.hpp"

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "skills/skill_fixture.hpp"

namespace tavrin_vazi_lib::skills {
namespace {

namespace fs = std::filesystem;
using tavrin_test::SkillsFolder;

// Makes one shell word of any text. Nothing is special inside single quotes except the quote
// itself, which closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The first line the real Claude Zedi prints with the runtime as its plug-in: its init
// message, written before any request to the model service.
nlohmann::json claude_init(const fs::path& runtime, const fs::path& home)
{
    auto claude = fs::path(TAVRIN_PEERS_BIN) / "claude";
    EXPECT_TRUE(fs::exists(claude)) << "the real Claude Zedi peer is missing: " << claude;
    // The temporary HOME, the removed key and the empty setting sources keep the user's own setup
    // out of the result. The timeout ends a program that hangs, and head keeps the first line
    // only.
    auto command = "cd " + quoted(home.string()) + " && env -u ANTHROPIC_API_KEY HOME=" + quoted(home.string()) + " timeout 60 "
        + quoted(claude.string()) + " -p hello --plugin-dir " + quoted(runtime.string())
        + " --output-format stream-json --verbose --setting-sources '' 2>/dev/null | head -n 1";
    std::string line;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        // A line longer than the buffer arrives in pieces of up to 4095 characters, which are
        // joined.
        while (std::fgets(buffer, sizeof buffer, pipe))
            line += buffer;
        ::pclose(pipe);
    }
    // With exceptions off, bad or empty output gives a discarded value, and the check below can
    // print the raw line.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << line;
    return parsed;
}

// The bridges are read by the real program: each enabled skill is listed under the plug-in's
// name, escapes in its name and description included.
TEST(SkillRuntimeWithClaude, lists_each_bridge_under_the_plugin)
{
    SkillsFolder folder;
    auto home = folder.outside() / "home";
    fs::create_directories(home);
    auto runtime = folder.outside() / "app-data" / "skill-runtime";
    // Quotes, a colon and a comma in the description would break the written front matter if they
    // were not escaped.
    auto release = folder.write("release-check.md", "---\ndescription: Checks \"quoted\" things: a, b\n---\nRun the checks.\n");
    auto report = folder.write("report/SKILL.md", "Write [the report](guide.md).\n");
    folder.write("report/guide.md", "Guide.");
    auto off = folder.write("off.md", "Never listed.");
    std::vector<SkillBridgeConfig> skills { { release.string(), "Release Check", true }, { report.string(), "report", true },
        { off.string(), "off", false } };
    ASSERT_TRUE(build_skill_runtime(runtime, folder.root(), skills));

    auto init = claude_init(runtime, home);
    ASSERT_EQ(init.value("subtype", ""), "init") << init.dump();
    std::vector<std::string> ours;
    for (const auto& skill : init.value("skills", nlohmann::json::array())) {
        // Skills listed under other names are passed over, so only those of this plug-in are
        // compared.
        if (skill.is_string() && skill.get<std::string>().starts_with(skill_plugin_name))
            ours.push_back(skill.get<std::string>());
    }
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, (std::vector<std::string> { "brenvolt-skills:release-check", "brenvolt-skills:report" }));
    bool plugin = false;
    // Name and path must match in the same entry, which proves that this runtime folder was
    // loaded.
    for (const auto& entry : init.value("plugins", nlohmann::json::array()))
        plugin = plugin || (entry.value("name", "") == skill_plugin_name && entry.value("path", "") == runtime.string());
    EXPECT_TRUE(plugin) << init.dump();
}

}
}
