/*
 * Tests signature checking, version comparison, the road from update feed to installed file, and
 * the shell operations built on it. A signer makes a throwaway key pair, and a loopback HTTPS
 * server offers a manifest and a package signed with it. Data passes from the manifest to a found
 * update, then to package bytes, then to the file on disk, and the signature must hold before that
 * file is replaced. The server's handler reads the fixture's fields at request time, so a test
 * changes them before it asks. The later tests go through ShellPlugins, where a check hands out
 * the resource id that download and install need.
 */
#include "desktop/updater/updater.hpp"

#include <csignal>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include "desktop/updater/minisign.hpp"
#include "support/https_server.hpp"
#include "support/services_support.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using tavrin_test::base64;

// A minisign key pair made for the test, writing files in minisign's own layout.
struct TestSigner {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    // Eight raw bytes, not text, and possibly including zeros. The id goes into both the key file
    // and the signature file, which lets the verifier tell a different key from a signature that
    // does not match.
    std::string key_id;

    TestSigner()
    {
        // sodium_init returns 1 when the library is already set up and -1 on failure, so making
        // several signers in one process is fine.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key, secret_key);
        key_id.resize(8);
        randombytes_buf(key_id.data(), key_id.size());
    }

    /// The configured form: Base64 of the public-key file.
    std::string configured_key() const
    {
        // The record is 42 bytes: a two-byte algorithm tag, the eight-byte id and the 32-byte key.
        // The key is copied with an explicit length because a zero byte in it would end a C string
        // early.
        std::string line = base64("Ed" + key_id + std::string(reinterpret_cast<const char*>(public_key), sizeof public_key));
        // Base64 is applied twice: once to the record inside the file, and once to the whole
        // two-line file.
        return base64("untrusted comment: minisign public key TEST\n" + line + "\n");
    }

    /// Base64 of the signature file for the bytes (prehashed, as minisign signs today),
    /// with the trusted comment this project's release step writes: minisign's fields and
    /// the version the package is released as (none when `version` is empty).
    std::string sign(std::string_view data, std::string_view version = "1.32.0", bool prehashed = true) const
    {
        // Declared outside the branch because message may end up as a view into it, and the
        // signing call below reads that view.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        std::string_view message = data;
        if (prehashed) {
            // The null key with length zero selects the unkeyed hash. What gets signed is then the
            // 64-byte digest, whatever the size of the package.
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
            message = std::string_view(reinterpret_cast<const char*>(digest), sizeof digest);
        }
        unsigned char signature[crypto_sign_BYTES];
        // The length output may be null because a detached Ed25519 signature has a fixed size of
        // 64 bytes.
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret_key);
        std::string signature_bytes(reinterpret_cast<const char*>(signature), sizeof signature);
        std::string comment = "timestamp:1700000000\tfile:tavrin-zedi";
        if (!version.empty())
            comment += "\tversion:" + std::string(version);
        // The second signature covers the first signature followed by the comment. That ties the
        // version in the comment to this one package, so neither can be exchanged without breaking
        // it.
        std::string signed_comment = signature_bytes + comment;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(), secret_key);
        // "ED" marks a prehashed signature and "Ed" a plain one, which tells the verifier what to
        // check against. The global signature covers the comment text without its "trusted
        // comment: " label.
        std::string file = "untrusted comment: signature from minisign secret key\n"
            + base64((prehashed ? "ED" : "Ed") + key_id + signature_bytes) + "\ntrusted comment: " + comment + "\n"
            + base64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
        return base64(file);
    }
};

TEST(Minisign, verifies_what_the_key_signed_and_nothing_else)
{
    TestSigner signer;
    TestSigner stranger;
    auto key = parse_public_key(signer.configured_key());
    ASSERT_TRUE(key) << key.error();
    // The literal is split because a hex escape takes in every hex digit that follows, and the E
    // of ELF would be read as part of it.
    std::string package = "\x7f" "ELF new build";
    auto bytes = [](std::string_view text) {
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    auto comment = verify_signature(bytes(package), signer.sign(package), *key);
    ASSERT_TRUE(comment) << comment.error();
    EXPECT_EQ(*comment, "timestamp:1700000000\tfile:tavrin-zedi\tversion:1.32.0");
    // The older form, signed over the package itself instead of its digest, is accepted too.
    EXPECT_TRUE(verify_signature(bytes(package), signer.sign(package, "1.32.0", false), *key));
    EXPECT_FALSE(verify_signature(bytes(package + "!"), signer.sign(package), *key));
    EXPECT_FALSE(verify_signature(bytes(package + "!"), signer.sign(package, "1.32.0", false), *key));
    // The stranger's signature is valid for its own key. The differing key id is what earns this
    // message instead of the general mismatch one.
    EXPECT_EQ(verify_signature(bytes(package), stranger.sign(package), *key).error(),
        "The update package was signed with a different key than the update-signing key, so the update was not installed.");
    EXPECT_EQ(verify_signature(bytes(package), "not a signature", *key).error(),
        "The update package's signature is malformed, so the update was not installed.");

    // A changed trusted comment breaks the global signature.
    auto file = *decode_base64(signer.sign(package));
    auto at = file.find("file:tavrin-zedi");
    // Sixteen characters replace sixteen, so the file keeps its layout and still parses. The
    // package signature is untouched and would pass on its own.
    file.replace(at, 16, "file:other-thing");
    EXPECT_EQ(verify_signature(bytes(package), base64(file), *key).error(),
        "The update package's signature does not match the update-signing key, so the update was not installed.");

    EXPECT_FALSE(parse_public_key(""));
    // This key has the right two-line layout, but its record holds only two bytes, where a full
    // one has 42.
    EXPECT_FALSE(parse_public_key(base64("untrusted comment: x\nRWQ=\n")));
}

TEST(UpdaterVersions, newer_is_by_semantic_version)
{
    EXPECT_TRUE(is_newer_version("1.31.6", "1.31.5"));
    EXPECT_TRUE(is_newer_version("v1.32.0", "1.31.5"));
    // Parts compare as numbers: 10 is above 9, although "10" sorts before "9" as text.
    EXPECT_TRUE(is_newer_version("1.31.10", "1.31.9"));
    // A release ranks above its own pre-releases, so a beta user is offered the final version and
    // a release user is not offered a candidate.
    EXPECT_TRUE(is_newer_version("1.31.5", "1.31.5-beta.2"));
    // Numeric pre-release parts also compare as numbers, so 11 is above 2.
    EXPECT_TRUE(is_newer_version("1.31.5-beta.11", "1.31.5-beta.2"));
    EXPECT_FALSE(is_newer_version("1.31.5", "1.31.5"));
    EXPECT_FALSE(is_newer_version("1.31.4", "1.31.5"));
    EXPECT_FALSE(is_newer_version("1.31.5-rc.1", "1.31.5"));
    EXPECT_FALSE(is_newer_version("1.31", "1.31.5"));
    // Text that is not a version counts as not newer, so a garbled feed offers nothing.
    EXPECT_FALSE(is_newer_version("banana", "1.31.5"));
}

// A loopback release host: the manifest, the package and whatever a case changes.
class UpdaterEndToEnd : public ::testing::Test {
public:
    TestSigner signer;
    tavrin_test::TempDir temp;
    // The file gets a directory to itself, so that counting the entries there reveals leftover
    // staging files.
    fs::path installed = temp.path() / "bin" / "tavrin-zedi";
    // 300,009 bytes in total: the filler plus nine characters. The size limits in the tests below
    // are derived from this size.
    std::string new_build = std::string(300'000, 'n') + "new build";
    std::string offered_version = "1.32.0";
    std::string package_path = "/download/tavrin-zedi";
    // While this is empty, the handler serves new_build.
    std::function<tavrin_test::HttpsTestServer::Response(const std::string&)> package_answer;
    // Member initializers run in declaration order, so signer and new_build have to stay above
    // this line.
    std::string signature = signer.sign(new_build);
    // Declared last, so the server is destroyed first, before the fields its handler reads. The
    // handler captures the fixture and looks the fields up on each request, which is how a test
    // changes the offer without a new server.
    tavrin_test::HttpsTestServer server { [this](const std::string& path) -> tavrin_test::HttpsTestServer::Response {
        if (path == "/latest.json") {
            // base_url is called here at request time, when the server exists and its address is
            // known.
            json manifest { { "version", offered_version }, { "notes", "Faster." }, { "pub_date", "2026-12-01T10:00:00Z" },
                { "platforms", { { "linux-x86_64", { { "url", server.base_url() + package_path }, { "signature", signature } } } } } };
            return { 200, { { "Content-Type", "application/json" } }, manifest.dump() };
        }
        // A second address for the package that package_answer does not affect, so a redirect has
        // somewhere to land.
        if (path == "/mirror/tavrin-zedi")
            return { 200, {}, new_build };
        if (path == package_path)
            return package_answer ? package_answer(path) : tavrin_test::HttpsTestServer::Response { 200, {}, new_build };
        return { 404, {}, "missing" };
    } };

    void SetUp() override
    {
        // The loopback server keeps writing after the updater hung up on a refused body.
        std::signal(SIGPIPE, SIG_IGN);
        fs::create_directories(installed.parent_path());
        tavrin_test::write_file(installed, "old build");
        // A mode that a newly created file would hardly get by default, so the test can tell that
        // it was carried over.
        fs::permissions(installed, fs::perms(0750));
    }

    // Builds a fresh copy on each call, so a test can change one field without affecting the next.
    UpdaterSettings settings()
    {
        UpdaterSettings settings;
        settings.endpoints = { server.base_url() + "/latest.json" };
        settings.public_key = signer.configured_key();
        settings.current_version = "1.31.5";
        settings.install_path = installed;
        // The loopback server's certificate comes from a test authority, which the updater has to
        // be told to trust.
        settings.trusted_ca_file = tavrin_test::TestCertificates::shared().ca_file;
        return settings;
    }

    // Check, download and install as the page's "Update and restart" does.
    std::expected<void, std::string> update(const UpdaterSettings& settings, std::uint64_t* received = nullptr)
    {
        // The result has two levels: the outer one holds an error, the inner one is empty when the
        // feed offers nothing newer. Both need checking before the update is used.
        auto found = check_for_update(settings);
        if (!found)
            return std::unexpected(found.error());
        if (!*found)
            return std::unexpected("no update");
        DownloadProgress progress;
        // The pointer is captured by value and may be null, in which case the chunk lengths are
        // dropped.
        progress.chunk = [received](std::size_t length) {
            if (received)
                *received += length;
        };
        auto package = download_update(settings, **found, progress);
        if (!package)
            return std::unexpected(package.error());
        return install_update(settings, **found, *package);
    }

    // Checks the content and the number of files, since a refused install could leave the old file
    // intact and still drop a partial one beside it.
    void expect_nothing_installed()
    {
        EXPECT_EQ(tavrin_test::read_file(installed), "old build");
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(installed.parent_path()))
            ++files;
        EXPECT_EQ(files, 1u) << "no staging file is left behind";
    }
};

TEST_F(UpdaterEndToEnd, a_signed_package_replaces_the_installed_file)
{
    auto found = check_for_update(settings());
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "1.32.0");
    EXPECT_EQ((*found)->notes, "Faster.");
    EXPECT_EQ((*found)->published_at, "2026-12-01T10:00:00Z");

    std::uint64_t received = 0;
    auto updated = update(settings(), &received);
    ASSERT_TRUE(updated) << updated.error();
    // The chunk lengths reported on the way add up to the exact package size, 300,009.
    EXPECT_EQ(received, new_build.size());
    EXPECT_EQ(tavrin_test::read_file(installed), new_build);
    // The mask keeps the nine read, write and execute bits and leaves out the special ones.
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0750)) << "the installed file keeps its mode";

    // Already current: nothing more is offered.
    auto current = settings();
    current.current_version = "1.32.0";
    auto again = check_for_update(current);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
}

TEST_F(UpdaterEndToEnd, refused_packages_install_nothing)
{
    using Response = tavrin_test::HttpsTestServer::Response;
    // Arrange gets the fixture, to change what the server sends, and the case's own settings, to
    // change what the updater accepts. The error is compared in full.
    struct Case {
        const char* name;
        std::function<void(UpdaterEndToEnd&, UpdaterSettings&)> arrange;
        std::string error;
    };
    std::vector<Case> cases {
        { "signed by another key",
            [](UpdaterEndToEnd& test, UpdaterSettings&) { test.signature = TestSigner().sign(test.new_build); },
            "The update package was signed with a different key than the update-signing key, so the update was not installed." },
        { "signature of other bytes",
            [](UpdaterEndToEnd& test, UpdaterSettings&) { test.signature = test.signer.sign("something else"); },
            "The update package's signature does not match the update-signing key, so the update was not installed." },
        { "tampered body",
            [](UpdaterEndToEnd& test, UpdaterSettings&) {
                // The server sends a complete response here, so the download itself succeeds and
                // the signature is what stops the package.
                test.package_answer = [&test](const std::string&) { return Response { 200, {}, test.new_build + "evil" }; };
            },
            "The update package's signature does not match the update-signing key, so the update was not installed." },
        { "truncated download",
            [](UpdaterEndToEnd& test, UpdaterSettings&) {
                test.package_answer = [&test](const std::string&) {
                    // The last value declares the full 300,009 bytes while 1,000 are sent, so the
                    // connection ends 299,009 bytes short.
                    return Response { 200, {}, test.new_build.substr(0, 1000), test.new_build.size() };
                };
            },
            "The update download was cut off before it finished, so the update was not installed." },
        { "redirect to plain HTTP",
            [](UpdaterEndToEnd& test, UpdaterSettings&) {
                test.package_answer = [&test](const std::string&) {
                    // The redirect names the same host and port and differs in the scheme, which
                    // is what gets it refused.
                    return Response { 302, { { "Location", "http://localhost:" + std::to_string(test.server.port()) + "/download/tavrin-zedi" } }, "" };
                };
            },
            "The update download was redirected to an address that is not HTTPS, so the update was not downloaded." },
        { "oversized body with its length declared",
            [](UpdaterEndToEnd& test, UpdaterSettings& settings) { settings.package_cap = test.new_build.size() - 1; },
            "The update package is larger than the 300008 bytes allowed, so the update was not downloaded." },
        { "oversized body without a declared length",
            [](UpdaterEndToEnd& test, UpdaterSettings& settings) {
                // The limit is 300,008, one byte below the package. Without a declared length the
                // updater can find this out only by counting what arrives.
                settings.package_cap = test.new_build.size() - 1;
                test.package_answer = [&test](const std::string&) {
                    Response response { 200, {}, test.new_build };
                    response.omit_length = true;
                    return response;
                };
            },
            "The update package is larger than the 300008 bytes allowed, so the update was not downloaded." },
        { "an older release, validly signed, offered under a newer version",
            [](UpdaterEndToEnd& test, UpdaterSettings&) {
                test.offered_version = "2.0.0";
                // The signature fits the served bytes, so the cryptographic check passes. What
                // gives the package away is the signed version 1.0.0 against the offered 2.0.0.
                test.signature = test.signer.sign("old release", "1.0.0");
                test.package_answer = [](const std::string&) { return Response { 200, {}, "old release" }; };
            },
            "The update package was signed for version 1.0.0, not the offered 2.0.0, so the update was not installed." },
        { "a signature that names no version",
            [](UpdaterEndToEnd& test, UpdaterSettings&) { test.signature = test.signer.sign(test.new_build, ""); },
            "The update package's signature does not name its version, so the update was not installed." },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture and its server, so the fields are put back first. Otherwise
        // the tampered body of one case would still be served in the next.
        signature = signer.sign(new_build);
        offered_version = "1.32.0";
        package_answer = nullptr;
        auto local = settings();
        c.arrange(*this, local);
        auto updated = update(local);
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error(), c.error);
        // Running this after each case works because none of them may install, so the old file is
        // still there for the next.
        expect_nothing_installed();
    }
}

TEST_F(UpdaterEndToEnd, a_package_of_exactly_the_cap_behind_an_https_redirect_is_accepted)
{
    auto local = settings();
    // The limit is inclusive: 300,009 bytes pass here, while the same package is refused above at
    // 300,008. With no room to spare, counting the 31-byte redirect page as well would go over it.
    local.package_cap = new_build.size();
    // Servers commonly send a small page with a redirect; it is not part of the package.
    package_answer = [this](const std::string&) {
        return tavrin_test::HttpsTestServer::Response { 301, { { "Location", server.base_url() + "/mirror/tavrin-zedi" } },
            "<html><body>Moved</body></html>" };
    };
    auto updated = update(local);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(tavrin_test::read_file(installed), new_build);
}

// Calls install_update directly with bytes that never went through download_update, so the install
// step has to verify them itself.
TEST_F(UpdaterEndToEnd, install_refuses_bytes_that_do_not_verify)
{
    auto found = check_for_update(settings());
    ASSERT_TRUE(found && *found);
    std::vector<std::uint8_t> forged(new_build.begin(), new_build.end());
    // Flips one bit and keeps the length, so a size comparison would not notice.
    forged.back() ^= 1;
    EXPECT_FALSE(install_update(settings(), **found, forged));
    expect_nothing_installed();

    // Genuine bytes handed over as another version than they were signed for.
    std::vector<std::uint8_t> genuine(new_build.begin(), new_build.end());
    // A copy with its signature unchanged, so the bytes still match the signature and the version
    // is the one thing that differs.
    auto renamed = **found;
    renamed.version = "1.33.0";
    auto refused = install_update(settings(), renamed, genuine);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The update package was signed for version 1.32.0, not the offered 1.33.0, so the update was not installed.");
    expect_nothing_installed();
}

TEST_F(UpdaterEndToEnd, feed_failures_are_sentences)
{
    auto unreachable = settings();
    // Nothing is expected to listen on port 1, so the connection fails before any HTTP is
    // exchanged.
    unreachable.endpoints = { "https://127.0.0.1:1/latest.json" };
    auto failed = check_for_update(unreachable);
    ASSERT_FALSE(failed);
    // The prefix alone is compared, as the rest of the message depends on the cause of the
    // failure.
    EXPECT_TRUE(failed.error().starts_with("error sending request for url (https://127.0.0.1:1/latest.json)")) << failed.error();

    auto plain = settings();
    plain.endpoints = { "http://localhost/latest.json" };
    EXPECT_FALSE(check_for_update(plain));

    auto missing = settings();
    // The server is reachable and answers with its 404 fallback, so the error has to come from the
    // status and not from the connection.
    missing.endpoints = { server.base_url() + "/nothing.json" };
    EXPECT_EQ(check_for_update(missing).error(), "The update feed answered with HTTP status 404.");
}

}
}

#include <future>

#include "config/app_context.hpp"
#include "desktop/updater/plugin.hpp"
#include "ipc/event_hub.hpp"
#include "ipc/shell_plugins.hpp"

namespace tavrin_vazi_lib::updater {
namespace {

// The page's road: check, then download and install with progress over a channel.
TEST_F(UpdaterEndToEnd, the_shell_operations_carry_the_update_and_its_progress)
{
    // Guards deliveries, because the hub's callback may run on another thread than the test.
    std::mutex mutex;
    std::vector<json> deliveries;
    EventHub hub([&](std::string, std::string item) {
        std::lock_guard lock(mutex);
        deliveries.push_back(json::parse(item));
    });
    // The hub is a local and the setter takes its address, so the pointer is cleared again at the
    // end of the test.
    set_event_hub(&hub);
    ShellIdentity identity;
    identity.version = "1.31.5";
    ShellPlugins plugins(identity, main_window_capabilities(), hub);
    ASSERT_TRUE(register_updater(plugins, settings()));

    auto call = [&](const std::string& operation, const std::string& window, json arguments) {
        // Shared because a std::promise cannot be copied, while a callback stored in a
        // std::function must be.
        auto promise = std::make_shared<std::promise<std::expected<json, std::string>>>();
        auto future = promise->get_future();
        plugins.handle(operation, window, arguments, [promise](std::expected<json, std::string> result) { promise->set_value(std::move(result)); });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    };

    // The window "other" is refused by the permission check, while the same operation from "main"
    // goes through below.
    EXPECT_EQ(call("plugin:updater|check", "other", json::object()).error(), "Command plugin:updater|check not allowed by ACL");
    auto found = call("plugin:updater|check", "main", json::object());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)["version"], "1.32.0");
    EXPECT_EQ((*found)["currentVersion"], "1.31.5");
    EXPECT_EQ((*found)["body"], "Faster.");
    // The id names the found update in the resource table. Later calls pass it instead of the
    // update itself.
    auto rid = (*found)["rid"].get<std::uint32_t>();

    // The number after the colon identifies the channel and comes back as the id of the
    // deliveries.
    auto installed_now = call("plugin:updater|download_and_install", "main", json { { "rid", rid }, { "onEvent", "__CHANNEL__:7" } });
    ASSERT_TRUE(installed_now) << installed_now.error();
    EXPECT_EQ(tavrin_test::read_file(installed), new_build);

    std::lock_guard lock(mutex);
    // Three is the minimum: Started, Finished and the closing end item. Progress messages come on
    // top.
    ASSERT_GE(deliveries.size(), 3u);
    EXPECT_EQ(deliveries.front()["id"], 7);
    EXPECT_EQ(deliveries.front()["data"]["message"]["event"], "Started");
    EXPECT_EQ(deliveries.front()["data"]["message"]["data"]["contentLength"], new_build.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        const auto& data = deliveries[i]["data"];
        // The end item carries no message. Its index equals the number of messages before it, so a
        // receiver can tell whether some are still outstanding.
        if (data.contains("end")) {
            EXPECT_EQ(i, deliveries.size() - 1);
            EXPECT_EQ(data["index"], i);
            continue;
        }
        EXPECT_EQ(data["index"], i);
        if (data["message"]["event"] == "Progress")
            total += data["message"]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(total, new_build.size());
    // The end item is last, so Finished is the one before it.
    EXPECT_EQ(deliveries[deliveries.size() - 2]["data"]["message"]["event"], "Finished");

    // Closing succeeds because the install left the update registered. Once closed, the same id no
    // longer leads to an update.
    EXPECT_TRUE(resource_table().close(rid));
    EXPECT_FALSE(call("plugin:updater|download", "main", json { { "rid", rid } }));
    set_event_hub(nullptr);
}

// The updater's operations as the page calls them, each answer awaited.
class UpdaterOperations : public UpdaterEndToEnd {
public:
    using Answer = std::expected<json, std::string>;

    // Discards what it is given, as these tests look at answers and not at events. Declared before
    // plugins, which is built on it, so it is destroyed later.
    EventHub hub { [](std::string, std::string) {} };
    std::optional<ShellPlugins> plugins;

    void SetUp() override
    {
        // The base has to run first, since it writes the old build that an install replaces.
        UpdaterEndToEnd::SetUp();
        ShellIdentity identity;
        identity.version = "1.31.5";
        plugins.emplace(identity, main_window_capabilities(), hub);
        ASSERT_TRUE(register_updater(*plugins, settings()));
    }

    // Returns without waiting for the answer, which lets a test have two operations running at
    // once.
    std::future<Answer> start(const std::string& operation, const json& arguments)
    {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        plugins->handle(operation, "main", arguments, [promise](Answer answer) { promise->set_value(std::move(answer)); });
        return future;
    }

    Answer call(const std::string& operation, const json& arguments)
    {
        auto future = start(operation, arguments);
        // Reports a missing answer as an error, because calling get at once would block without a
        // limit.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return std::unexpected("no answer within 30 s");
        return future.get();
    }

    // A found update and its downloaded bytes, as resource ids.
    std::pair<std::uint32_t, std::uint32_t> download()
    {
        auto found = call("plugin:updater|check", json::object());
        EXPECT_TRUE(found && found->is_object()) << (found ? found->dump() : found.error());
        // Zero stands for a failed step, so callers stop on a zero id. The object check matters
        // because a check that finds no update also succeeds, with no object to take an id from.
        auto update = found && found->is_object() ? (*found)["rid"].get<std::uint32_t>() : 0;
        auto bytes = call("plugin:updater|download", json { { "rid", update } });
        EXPECT_TRUE(bytes) << bytes.error();
        return { update, bytes && bytes->is_number() ? bytes->get<std::uint32_t>() : 0 };
    }
};

TEST_F(UpdaterOperations, a_handle_of_the_other_kind_is_refused)
{
    auto [update, bytes] = download();
    ASSERT_TRUE(update && bytes);
    const std::string bytes_gone = "The downloaded update is no longer available. Download it again.";
    const std::string update_gone = "The update is no longer available. Check for updates again.";
    struct Case {
        const char* operation;
        json arguments;
        std::string error;
    };
    // Update and bytes ids come from the same table, so an id can exist and still be of the wrong
    // kind. Install answers with the bytes message whichever of its two ids is wrong, as the third
    // row shows with a correct bytesRid.
    std::vector<Case> cases {
        { "plugin:updater|install", { { "updateRid", bytes }, { "bytesRid", update } }, bytes_gone },
        { "plugin:updater|install", { { "updateRid", update }, { "bytesRid", update } }, bytes_gone },
        { "plugin:updater|install", { { "updateRid", bytes }, { "bytesRid", bytes } }, bytes_gone },
        { "plugin:updater|download", { { "rid", bytes } }, update_gone },
        { "plugin:updater|download_and_install", { { "rid", bytes } }, update_gone },
    };
    for (const auto& c : cases) {
        // The parentheses make the right side a std::string first; adding two character pointers
        // would not compile.
        SCOPED_TRACE(c.operation + (" " + c.arguments.dump()));
        auto answer = call(c.operation, c.arguments);
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_EQ(answer.error(), c.error);
    }
    expect_nothing_installed();

    // The right pair still installs.
    auto installed_now = call("plugin:updater|install", json { { "updateRid", update }, { "bytesRid", bytes } });
    ASSERT_TRUE(installed_now) << installed_now.error();
    EXPECT_EQ(tavrin_test::read_file(installed), new_build);
    // Both closes succeed, so installing does not release the handles; that is left to the caller.
    EXPECT_TRUE(resource_table().close(update));
    EXPECT_TRUE(resource_table().close(bytes));
}

TEST_F(UpdaterOperations, an_install_while_another_runs_is_refused)
{
    auto [update, bytes] = download();
    ASSERT_TRUE(update && bytes);

    // The next download stalls at the server until released, keeping the updater busy.
    std::promise<void> requested;
    // The handler may run more than once, and setting a promise a second time would throw, so the
    // first request alone announces itself.
    std::atomic<bool> announced { false };
    std::promise<void> release;
    // A shared future can be waited on by several handler calls, which a plain one does not allow.
    std::shared_future<void> released = release.get_future().share();
    // Set after download has fetched its bytes, so that earlier fetch is not held up. The handler
    // refers to locals of this test and must be finished before they go away.
    package_answer = [&, released](const std::string&) {
        if (!announced.exchange(true))
            requested.set_value();
        released.wait();
        return tavrin_test::HttpsTestServer::Response { 200, {}, new_build };
    };
    auto first = start("plugin:updater|download_and_install", json { { "rid", update } });
    bool busy = requested.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    std::optional<std::future<Answer>> second;
    bool answered = false;
    // The second install starts once the first is known to be waiting at the server. Without that
    // the two might not overlap, and the test would prove nothing.
    if (busy) {
        second = start("plugin:updater|install", json { { "updateRid", update }, { "bytesRid", bytes } });
        // The first is still held at this point, so an answer within ten seconds cannot have come
        // from waiting for it to finish.
        answered = second->wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    // Releasing and waiting come before the assertions, because a failed one returns at once and
    // would destroy the locals that the handler still uses.
    release.set_value();
    EXPECT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    if (second)
        second->wait_for(std::chrono::seconds(30));

    ASSERT_TRUE(busy) << "the first download never reached the server";
    ASSERT_TRUE(answered) << "the second install waited for the first instead of refusing";
    auto refused = second->get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "An update is already being downloaded or installed.");
    auto done = first.get();
    ASSERT_TRUE(done) << done.error();
    // The refusal did not disturb the running update, which completes and installs.
    EXPECT_EQ(tavrin_test::read_file(installed), new_build);
    EXPECT_TRUE(resource_table().close(update));
    EXPECT_TRUE(resource_table().close(bytes));
}

TEST(UpdaterPlugin, an_unreadable_signing_key_fails_the_registration)
{
    EventHub hub([](std::string, std::string) {});
    ShellPlugins plugins(ShellIdentity(), main_window_capabilities(), hub);
    UpdaterSettings settings;
    settings.public_key = "bm90IGEga2V5";
    // No endpoints are set and no server runs, so the key is examined at registration and not at
    // the first check.
    EXPECT_EQ(register_updater(plugins, settings).error(), "The update-signing key is not a minisign public key.");
    // The built-in key is readable.
    EXPECT_TRUE(parse_public_key(app_context().updater.public_key));
}

}
}
