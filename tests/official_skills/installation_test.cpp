/*
 * Runs the skill installer end to end against a local HTTPS server, with a catalogue and file
 * contents made by the test. World joins the parts: its catalogue describes the contents, its
 * server answers the installer's requests from them, and its folder receives the result. Tests
 * change one of these before calling install, or act during the run through a scripted answer or a
 * hook. They then check the returned path or error and what is left on disk, since a refused
 * installation should normally leave no staging folder.
 */
#include "official_skills/installation.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "official_skills/publisher_packages.hpp"
#include "skills/file_seams.hpp"
#include "skills/skill_fixture.hpp"
#include "support/https_server.hpp"

namespace tavrin_vazi_lib::official_skills {
namespace {

namespace fs = std::filesystem;
using tavrin_test::HttpsTestServer;
using tavrin_test::SkillsFolder;
using tavrin_test::TestCertificates;
using Response = HttpsTestServer::Response;

// Stands for the pinned commit in both the catalogue entry and the expected address, so the two
// must use this one value.
const std::string revision(40, 'a');

// Makes a plain answer with the whole body at once; callers add headers, a delay or a false length
// to the result.
Response answered(std::string body, int status = 200)
{
    Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// Makes an answer sent in pieces. The callback runs before a piece is sent, which lets a test
// pause or slow a download midway.
Response chunked(std::vector<std::string> chunks, std::function<void(std::size_t)> before = {})
{
    Response response;
    response.chunks = std::move(chunks);
    response.before_chunk = std::move(before);
    return response;
}
// The raw-file address is the repository, the commit and the skill's folder, followed by the path
// of the file. Scripts are looked up by this full target.
const std::string prefix = "/anthropics/skills/" + revision + "/skills/sample/";

/// A catalogue of the test's own, served by a loopback stand-in of the raw-file host. Each
/// route answers the right bytes unless a test scripts it otherwise.
struct World {
    SkillsFolder folder;
    // The order matters: the entry lists its files in this sequence, and the first test expects
    // the requests to arrive in it.
    std::vector<std::pair<std::string, std::string>> contents = {
        { "SKILL.md", "---\nname: sample\n---\n# Sample\n\nSee [guide](docs/guide.md).\n" },
        { "docs/guide.md", "Guide text.\n" },
        { "scripts/with_server.py", "print('serve')\n" },
    };
    std::expected<std::vector<OfficialSkillCatalogEntry>, std::string> catalog = std::vector<OfficialSkillCatalogEntry> {};
    // Held while a request is recorded and its script looked up. The contents and the fallback are
    // read outside it, so tests set them before installing.
    std::mutex mutex;
    std::map<std::string, std::function<Response(const std::string& bytes)>> scripted;
    std::vector<HttpsTestServer::Request> seen;
    /// Served for an address no listed file has, when set.
    std::string fallback;
    // Declared last, so the members its handler uses are built before the server starts and are
    // still there while it is destroyed.
    HttpsTestServer server { [this](const HttpsTestServer::Request& request) { return answer(request); } };

    // Derives digests and sizes from the contents, so an unaltered World installs without errors.
    // Only the server script is marked executable.
    World()
    {
        OfficialSkillCatalogEntry entry;
        entry.id = "anthropic-sample";
        entry.publisher = "anthropic";
        entry.title = "Sample";
        entry.repository = "anthropics/skills";
        entry.path = "skills/sample";
        entry.revision = revision;
        entry.license = "Apache-2.0";
        for (const auto& [path, text] : contents)
            entry.files.push_back({ path, sha256_hex(text), text.size(), path.ends_with("with_server.py") });
        catalog->push_back(entry);
    }

    const OfficialSkillCatalogEntry& entry() const { return catalog->front(); }

    // Chooses an answer in a fixed order: a script for the target, the bytes of a listed file, the
    // fallback, then 404. Empty bytes mean that no file matched, so the contents here must not be
    // empty.
    Response answer(const HttpsTestServer::Request& request)
    {
        // The script is copied out under the lock and run after its release. One test blocks
        // inside its script, and holding the lock there would stall other requests.
        std::function<Response(const std::string&)> script;
        std::string bytes;
        {
            std::lock_guard lock(mutex);
            seen.push_back(request);
            if (auto it = scripted.find(request.target); it != scripted.end())
                script = it->second;
        }
        for (const auto& [path, text] : contents) {
            if (request.target == prefix + path)
                bytes = text;
        }
        if (script)
            return script(bytes);
        if (bytes.empty() && !fallback.empty())
            return answered(fallback);
        if (bytes.empty())
            return answered("404: Not Found", 404);
        return answered(bytes);
    }

    // Trusts the test certificate authority and sends connections for the public host to the
    // loopback port. The address and Host header keep the public name, so the installer behaves as
    // it would against the real host.
    DownloadSource source() const
    {
        DownloadSource source;
        source.ca_file = TestCertificates::shared().ca_file;
        source.connect_to = { "raw.githubusercontent.com:443:127.0.0.1:" + std::to_string(server.port()) };
        return source;
    }

    std::expected<fs::path, std::string> install(std::string_view id = "anthropic-sample", DownloadSource source = {},
        InstallHooks hooks = {})
    {
        // An empty connect_to is taken as no source given. A test with its own limits must
        // therefore start from source(), or its settings would be replaced here.
        if (source.connect_to.empty())
            source = this->source();
        // A new installer is made for each call, so the refusal of a parallel installation has to
        // rest on state shared between installers.
        return OfficialSkillInstaller(catalog, source, std::move(hooks)).install(folder.root(), id);
    }

    /// The names in the skills folder, hidden ones included.
    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.root()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Looks for the name prefix the installer gives its working folder, which tells leftovers from
    // finished packages.
    bool staging_left() const
    {
        for (const auto& name : listing()) {
            if (name.starts_with(".tavrin-skill-install-"))
                return true;
        }
        return false;
    }
};

// Uses lstat so that a link would be reported as itself and not as its target. The mask keeps the
// permission and special bits and drops the file type; if the call fails, the zeroed struct gives
// 0, which matches no expected mode.
mode_t installed_mode(const fs::path& path)
{
    struct ::stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Lists files and folders relative to the package and sorts them, because directory iteration has
// no defined order.
std::vector<std::string> installed_tree(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(entry.path().lexically_relative(folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Follows a complete installation: the returned path, the exact tree, the modes, the receipt and
// the requests. Comparing the whole tree also catches a file that should not be there.
TEST(OfficialSkillInstallation, installs_exactly_the_listed_files_and_the_receipt_from_the_pinned_commit)
{
    World world;
    auto installed = world.install();
    ASSERT_TRUE(installed) << installed.error();
    auto package = world.folder.root() / "anthropic-sample";
    EXPECT_EQ(*installed, package / "SKILL.md");
    EXPECT_EQ(installed_tree(package), (std::vector<std::string> { ".tavrin-official-skill.json", "SKILL.md", "docs", "docs/guide.md",
                                 "scripts", "scripts/with_server.py" }));
    EXPECT_EQ(SkillsFolder::read(package / "docs/guide.md"), "Guide text.\n");
    // Ordinary files are private to the user at 0600; the file flagged executable gets 0700, as do
    // folders, which need the execute bit to be entered.
    EXPECT_EQ(installed_mode(package / "SKILL.md"), 0600u);
    EXPECT_EQ(installed_mode(package / "scripts/with_server.py"), 0700u);
    EXPECT_EQ(installed_mode(package / "docs"), 0700u);
    EXPECT_EQ(installed_mode(package / ".tavrin-official-skill.json"), 0600u);
    EXPECT_EQ(SkillsFolder::read(package / ".tavrin-official-skill.json"), receipt_text(receipt_for(world.entry())));
    EXPECT_FALSE(package_modified(package, world.entry()));
    EXPECT_FALSE(world.staging_left());

    // Every request: a GET of the pinned address with the installer's agent and nothing that
    // could carry the user's identity.
    ASSERT_EQ(world.seen.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& request = world.seen[i];
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, prefix + world.contents[i].first);
        EXPECT_EQ(request.header("Host"), "raw.githubusercontent.com");
        EXPECT_EQ(request.header("User-Agent"), "Tavrin-Zedi official skills installer");
        EXPECT_FALSE(request.header("Authorization"));
        EXPECT_FALSE(request.header("Cookie"));
    }

    // A second copy takes the next free name.
    auto again = world.install();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, world.folder.root() / "anthropic-sample-2" / "SKILL.md");
}

// One listed file is given a misleading answer while the others are served correctly, so the
// expected sentence must name that file.
struct FailureCase {
    const char* name;
    const char* file;
    std::function<Response(const std::string& bytes)> script;
    const char* sentence;
};

// Covers failures at successive points of a download: the status, the announced length, the bytes
// received and the digest. The chunked case announces no length, so the surplus byte can be
// noticed only while reading. In each case the skills folder must end up empty.
TEST(OfficialSkillInstallation, a_bad_answer_fails_the_installation_and_leaves_nothing_behind)
{
    const std::vector<FailureCase> cases = {
        { "missing", "docs/guide.md", [](const std::string&) { return answered("gone", 404); },
            "Publisher download failed for docs/guide.md (404 Not Found)." },
        { "redirect", "SKILL.md",
            [](const std::string&) {
                // A redirect is treated as a failed download and not followed, even though it
                // points to the same host.
                auto moved = answered("", 302);
                moved.headers = { { "Location", "https://raw.githubusercontent.com/x" } };
                return moved;
            },
            "Publisher download failed for SKILL.md (302 Found)." },
        { "announced one byte short", "docs/guide.md",
            [](const std::string& bytes) { auto shorter = answered(bytes);
                // The guide text has 12 bytes but 11 are announced, which already disagrees with
                // the catalogue.
                shorter.declared_length = bytes.size() - 1;
                return shorter; },
            "Publisher download size does not match docs/guide.md." },
        { "chunked one byte long", "docs/guide.md",
            [](const std::string& bytes) { return chunked({ bytes, "x" }); },
            "Publisher download exceeds the size of docs/guide.md." },
        { "one flipped byte", "scripts/with_server.py",
            [](const std::string& bytes) {
                // Flipping the lowest bit turns the leading `p` into `q`. The length stays right,
                // so only the digest can reveal the change.
                auto flipped = bytes;
                flipped[0] ^= 1;
                return answered(flipped);
            },
            "Publisher download integrity check failed for scripts/with_server.py." },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        World world;
        world.scripted[prefix + test.file] = test.script;
        auto installed = world.install();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), test.sentence);
        EXPECT_TRUE(world.listing().empty()) << "left: " << world.listing().front();
    }
}

// The second id differs from the real one only in letter case, so lookup has to be exact. No
// folder and no request may result from either.
TEST(OfficialSkillInstallation, an_unknown_id_is_refused_before_anything_is_made)
{
    World world;
    for (const char* id : { "anthropic-missing", "Anthropic-Sample" }) {
        auto installed = world.install(id);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "This publisher skill is not in the reviewed catalog.");
    }
    EXPECT_TRUE(world.listing().empty());
    EXPECT_TRUE(world.seen.empty());
}

// Holds the first installation inside its second download, then starts another. The second must
// fail at once instead of waiting, or the test would hang, because the release comes after it.
TEST(OfficialSkillInstallation, a_second_installation_is_refused_at_once_while_one_runs)
{
    World world;
    std::latch requested(1);
    std::promise<void> release;
    // A shared future can be copied, which the callback needs because std::function requires a
    // copyable target.
    auto released = release.get_future().share();
    world.scripted[prefix + "docs/guide.md"] = [&](const std::string& bytes) {
        return chunked({ bytes }, [&, released](std::size_t) {
            // The body is a single chunk, so the latch is counted down once; counting below zero
            // would be undefined.
            requested.count_down();
            released.wait();
        });
    };
    auto first = std::async(std::launch::async, [&] { return world.install(); });
    // Waiting here proves that the first installation is already running before the second begins.
    requested.wait();
    auto second = world.install();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Another publisher skill is installing. Wait for it to finish.");
    release.set_value();
    auto finished = first.get();
    ASSERT_TRUE(finished) << finished.error();
    // The permit is back: the next call is admitted.
    world.scripted.clear();
    // Shows that finishing gives the permit back. The first package holds the plain name, so this
    // one gets the suffix 2.
    auto third = world.install();
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(*third, world.folder.root() / "anthropic-sample-2" / "SKILL.md");
}

// Tries the two limits separately, because a download can respect one and still break the other.
// Both must clear the staging folder.
TEST(OfficialSkillInstallation, the_request_and_total_limits_end_slow_downloads)
{
    {
        // One file dripping past the limit of a single request.
        World world;
        // SKILL.md has 59 bytes, sent one at a time with a 60 ms pause before each. That is about
        // 3.5 seconds, far beyond the 500 ms allowed, although data never stops arriving for long.
        world.scripted[prefix + "SKILL.md"] = [](const std::string& bytes) {
            std::vector<std::string> drip;
            for (char c : bytes)
                drip.emplace_back(1, c);
            return chunked(drip, [](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(60)); });
        };
        auto source = world.source();
        source.request_limit = std::chrono::milliseconds(500);
        auto installed = world.install("anthropic-sample", source);
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().starts_with("Could not download SKILL.md: ")) << installed.error();
        EXPECT_TRUE(world.listing().empty());
    }
    {
        // Every file in time, the whole past the total limit.
        World world;
        for (const auto& [path, text] : world.contents)
            world.scripted[prefix + path] = [](const std::string& bytes) { auto slow = answered(bytes);
                slow.delay = std::chrono::milliseconds(400);
                return slow; };
        auto source = world.source();
        // Three files at 400 ms each need at least 1,200 ms in sequence. The first is done after
        // about 400 ms, and the 700 ms limit passes during the second.
        source.total_limit = std::chrono::milliseconds(700);
        auto installed = world.install("anthropic-sample", source);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "Publisher download timed out. Please try again.");
        EXPECT_TRUE(world.listing().empty());
    }
}

// The plain name and the suffixes 2 to 99 are taken beforehand, so the first installation gets
// 100. With that used up the next one must fail, and still remove its staging folder.
TEST(OfficialSkillInstallation, names_run_from_two_to_a_hundred_and_then_the_installation_fails)
{
    World world;
    fs::create_directory(world.folder.root() / "anthropic-sample");
    for (int i = 2; i <= 99; ++i)
        fs::create_directory(world.folder.root() / ("anthropic-sample-" + std::to_string(i)));
    auto installed = world.install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, world.folder.root() / "anthropic-sample-100" / "SKILL.md");
    auto refused = world.install();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Too many publisher skill packages share this name.");
    EXPECT_FALSE(world.staging_left());
}

// Forces the fallback used where the system has no exclusive rename. The second installation shows
// that the fallback, too, moves on to the next name instead of replacing an existing package.
TEST(OfficialSkillInstallation, without_the_exclusive_rename_an_empty_folder_made_exclusively_is_renamed_onto)
{
    World world;
    // The seam returns an error number for the named point and 0 elsewhere, so only the exclusive
    // rename fails.
    skills::file_seams::install([](std::string_view point) { return point == "exclusive-rename" ? EINVAL : 0; });
    auto first = world.install();
    auto second = world.install();
    // The seam outlives the World, so it is cleared before the assertions; one that returned early
    // would otherwise leave it active for later tests.
    skills::file_seams::install({});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*first, world.folder.root() / "anthropic-sample" / "SKILL.md");
    EXPECT_EQ(*second, world.folder.root() / "anthropic-sample-2" / "SKILL.md");
    EXPECT_FALSE(package_modified(world.folder.root() / "anthropic-sample", world.entry()));
    EXPECT_FALSE(world.staging_left());
}

// The folder name joins publisher and id when the id lacks the prefix. An id that already has it
// is used as it is, as the other tests show, so the prefix is not doubled.
TEST(OfficialSkillInstallation, an_id_without_its_publisher_prefix_is_published_under_both)
{
    World world;
    world.catalog->front().id = "sample";
    auto installed = world.install("sample");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, world.folder.root() / "anthropic-sample" / "SKILL.md");
}

// The next file after SKILL.md is docs/guide.md, so a link named `docs` lies exactly where the
// installer needs a folder. Following it would write the guide outside the skills folder.
TEST(OfficialSkillInstallation, a_link_planted_in_the_staging_folder_is_not_followed)
{
    World world;
    auto outside = world.folder.outside() / "elsewhere";
    fs::create_directory(outside);
    InstallHooks hooks;
    // The hook receives the staging folder and the index of the file just written; index 0 is
    // SKILL.md.
    hooks.after_file = [&](const fs::path& staging, std::size_t index) {
        if (index == 0)
            fs::create_directory_symlink(outside, staging / "docs");
    };
    auto installed = world.install("anthropic-sample", {}, hooks);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(world.listing().empty());
}

// Replaces the staging folder with another of the same name. The installer must notice that it is
// no longer the folder it made, and its cleanup must not delete by name alone, or keep.txt would
// be lost.
TEST(OfficialSkillInstallation, a_folder_swapped_in_for_the_staging_folder_is_left_alone)
{
    World world;
    fs::path swapped;
    InstallHooks hooks;
    hooks.after_file = [&](const fs::path& staging, std::size_t index) {
        // Acting on later files too would rename the replacement folder as well.
        if (index != 0)
            return;
        fs::rename(staging, world.folder.outside() / "moved");
        fs::create_directory(staging);
        std::ofstream(staging / "keep.txt") << "mine";
        swapped = staging;
    };
    auto installed = world.install("anthropic-sample", {}, hooks);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "The selected skills folder changed during installation.");
    EXPECT_EQ(SkillsFolder::read(swapped / "keep.txt"), "mine");
}

// Moves the whole skills folder away after the first file, so its path stops existing. Cleanup
// then has no folder at the expected place, and the staging folder survives in the moved one.
TEST(OfficialSkillInstallation, a_skills_folder_moved_away_fails_the_next_check_and_its_staging_folder_stays)
{
    World world;
    auto moved = world.folder.outside() / "moved-skills";
    InstallHooks hooks;
    hooks.after_file = [&](const fs::path&, std::size_t index) {
        if (index == 0)
            fs::rename(world.folder.root(), moved);
    };
    auto installed = world.install("anthropic-sample", {}, hooks);
    ASSERT_FALSE(installed);
    // Only the start is compared, because the rest is the system's own error text.
    EXPECT_TRUE(installed.error().starts_with("Could not inspect " + world.folder.root().string() + ": ")) << installed.error();
    // Not the folder it made any more, where it made it: left alone.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(moved))
        left.push_back(entry.path().filename().string());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.front().starts_with(".tavrin-skill-install-"));
    EXPECT_TRUE(fs::exists(moved / left.front() / "SKILL.md"));
    // Puts the folder back at the path the fixture knows before World is destroyed.
    fs::rename(moved, world.folder.root());
}

// World hands its catalogue straight to the installer without validate_catalog_entry, so the
// download and writing steps must stop these paths by themselves.
TEST(OfficialSkillInstallation, unsafe_paths_of_an_unchecked_entry_never_land_outside)
{
    // Dot segments never reach the disk: the client squashes them in the address, whose answer
    // then comes from another URL than the one asked for; a rooted path is refused at writing.
    const std::vector<std::pair<const char*, const char*>> cases = {
        { "../x", "Publisher download failed for ../x (200 OK)." },
        { "/etc/x", "Unsafe official package path: /etc/x" },
        { "a/../../x", "Publisher download failed for a/../../x (200 OK)." },
    };
    for (const auto& [path, sentence] : cases) {
        SCOPED_TRACE(path);
        World world;
        world.contents.emplace_back(path, "planted\n");
        // The digest and the length of 8 match the planted bytes, so neither integrity check can
        // be what refuses the file; the path has to be.
        world.catalog->front().files.push_back({ path, sha256_hex("planted\n"), 8, false });
        // The stand-in serves the planted bytes whatever address the client asks for.
        world.fallback = "planted\n";
        auto installed = world.install();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), sentence);
        // Both places a dot segment could reach are checked, as well as the skills folder itself.
        EXPECT_FALSE(fs::exists(world.folder.outside() / "x"));
        EXPECT_FALSE(fs::exists(world.folder.root() / "x"));
        EXPECT_TRUE(world.listing().empty());
    }
}

}
}
