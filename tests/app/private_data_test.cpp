#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/initial_state.hpp"
#include "app/setup.hpp"
#include "desktop/attachments/image_attachments.hpp"
#include "git/git_fixture.hpp"
#include "git/project_git/worktree_create.hpp"
#include "ipc/shared_state.hpp"
#include "persistence/state_db.hpp"
#include "release_qa/release_qa.hpp"
#include "runtimes/codex/codex_config.hpp"
#include "support/fake_shell_services.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace fs = std::filesystem;

/// The process's file creation mask for one test.
class UmaskScope {
public:
    explicit UmaskScope(::mode_t mask)
        : m_old(::umask(mask))
    {
    }
    ~UmaskScope() { ::umask(m_old); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    ::mode_t m_old;
};

::mode_t mode_of(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return 07777;
    return info.st_mode & 07777;
}

struct Expected {
    const char* what;
    fs::path path;
    ::mode_t mode;
};

// Under the usual mask of 022 every file the application writes would be readable by the
// machine's other users; the application's own data must not be.
class PrivateData : public tavrin_test::GitFixture {
protected:
    void SetUp() override
    {
        GitFixture::SetUp();
        env().set("XDG_DATA_HOME", (home() / "data").string());
        shell("cd '" + repository().string() + "' && echo hello > README.md && git add -A && git commit -q -m first");
    }

    fs::path data() const { return *release_qa::app_data_dir(); }

    /// The setup step as the application runs it at start: the real data folder, no window.
    void start()
    {
        auto state = std::make_shared<SharedState>();
        register_initial_state(*state);
        SetupData setup;
        setup.app_data_dir = data();
        run_setup(state, services, setup, [](const platform::WindowSpec&) -> std::expected<void, std::string> { return {}; });
        ASSERT_TRUE(state->try_get<persistence::StateDb>()) << "the database opened";
        // The handle holds the writer open: its "-wal" and "-shm" are there to look at.
        m_states.push_back(std::move(state));
    }

    void expect_modes(const std::vector<Expected>& table)
    {
        for (const auto& row : table) {
            ASSERT_TRUE(fs::exists(fs::symlink_status(row.path))) << row.what << ": " << row.path;
            EXPECT_EQ(mode_of(row.path), row.mode) << row.what << ": " << row.path << std::oct << " is " << mode_of(row.path);
        }
    }

    UmaskScope mask { 022 };
    testing::FakeShellServices services;
    std::vector<std::shared_ptr<SharedState>> m_states;
};

TEST_F(PrivateData, every_file_and_folder_the_application_writes_is_the_users_alone)
{
    start();
    auto image = attachments::save_pasted_image(tavrin_test::base64("\x89PNG\r\n\x1a\n"), "png", std::string("Pasted image"));
    ASSERT_TRUE(image) << image.error();
    auto worktree = project_git::worktree_create_sync(repository().string(), "Fix login", data());
    ASSERT_TRUE(worktree) << worktree.error();
    ASSERT_TRUE(prepare_codex_home(data() / "codex-home", "http://127.0.0.1:9/api/v1"));

    fs::path database = data() / "brenvolt.sqlite3";
    fs::path root = worktree->path;
    expect_modes({
        { "the data folder", data(), 0700 },
        { "the state database", database, 0600 },
        { "its write-ahead log", database.string() + "-wal", 0600 },
        { "its shared memory", database.string() + "-shm", 0600 },
        { "the images folder", data() / "message-images", 0700 },
        { "a pasted image's folder", fs::path(*image).parent_path(), 0700 },
        { "a pasted image", *image, 0600 },
        { "the worktrees folder", data() / "worktrees", 0700 },
        { "a project's worktrees", root.parent_path(), 0700 },
        { "a worktree", root, 0700 },
        { "the Codex home", data() / "codex-home", 0700 },
        { "the Codex configuration", data() / "codex-home" / "config.toml", 0600 },
    });
    // The checkout itself is Git's as in any clone: the closed folders keep others out.
    EXPECT_EQ(mode_of(root / "README.md"), 0644);
}

TEST_F(PrivateData, what_an_earlier_version_left_readable_is_closed_at_start)
{
    // As an earlier version left them under the same mask.
    fs::path database = data() / "brenvolt.sqlite3";
    for (const auto& folder : { data() / "codex-home", data() / "pasted-images", data() / "worktrees" / "project" / "fix" })
        fs::create_directories(folder);
    tavrin_test::write_file(data() / "codex-home" / "config.toml", "model = \"x\"\n");
    tavrin_test::write_file(data() / "worktrees" / "project" / "fix" / "README.md", "mine\n");
    start();
    m_states.clear();
    for (const auto& file : { database, fs::path(database.string() + "-wal"), fs::path(database.string() + "-shm") }) {
        if (fs::exists(file))
            ::chmod(file.c_str(), 0644);
    }
    for (const auto& folder : { data(), data() / "codex-home", data() / "pasted-images", data() / "worktrees" })
        ::chmod(folder.c_str(), 0755);
    ::chmod((data() / "codex-home" / "config.toml").c_str(), 0644);

    start();
    expect_modes({
        { "the data folder", data(), 0700 },
        { "the state database", database, 0600 },
        { "its write-ahead log", database.string() + "-wal", 0600 },
        { "its shared memory", database.string() + "-shm", 0600 },
        { "the Codex home", data() / "codex-home", 0700 },
        { "the old pasted images", data() / "pasted-images", 0700 },
        { "the worktrees folder", data() / "worktrees", 0700 },
    });
    // What lies further inside is the user's and stays as it is, behind the closed folders.
    EXPECT_EQ(mode_of(data() / "worktrees" / "project" / "fix"), 0755);
    EXPECT_EQ(mode_of(data() / "worktrees" / "project" / "fix" / "README.md"), 0644);

    // The Codex home is tightened again whenever Codex starts, its configuration too.
    ::chmod((data() / "codex-home").c_str(), 0755);
    ASSERT_TRUE(prepare_codex_home(data() / "codex-home", "http://127.0.0.1:9/api/v1"));
    expect_modes({
        { "the Codex home", data() / "codex-home", 0700 },
        { "the Codex configuration", data() / "codex-home" / "config.toml", 0600 },
    });
}

}
}
