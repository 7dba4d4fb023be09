/*
 * Turns the worktree commands into short calls: created() yields the record whose path, branch and
 * baseCommit the other helpers copy into their arguments. A refused command answers a string
 * instead of an object, so a record must be known to be an object before it is passed on.
 */
#pragma once

// A project with one commit, the application's data in the test's home, and helpers that
// drive the worktree commands as the page does.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checkpoint_fixture.hpp"

namespace tavrin_test {

class WorktreeFixture : public CheckpointFixture {
protected:
    void SetUp() override
    {
        CheckpointFixture::SetUp();
        // managed() spells out a path below this same folder, so the two must change together.
        env().set("XDG_DATA_HOME", (home() / "data").string());
        write("README.md", "hello\n");
        commit_all("first");
    }

public:
    std::filesystem::path managed() const { return home() / "data" / "dev.tavrin.zedi" / "worktrees"; }

    nlohmann::ordered_json create(const std::string& label = "Fix login")
    {
        return call("worktree_create", { { "projectPath", repository().string() }, { "label", label } });
    }

    /// A created worktree's record; fails the test when creation failed.
    nlohmann::ordered_json created(const std::string& label = "Fix login")
    {
        auto record = create(label);
        // Fatal googletest assertions cannot be used in a function that returns a value, so after
        // a failure the refusal string is still returned to the caller.
        EXPECT_TRUE(record.is_object()) << record;
        return record;
    }

    // An empty worktree means the record's own path; pass another path to ask about a different
    // folder.
    nlohmann::ordered_json status(const nlohmann::ordered_json& record, const std::string& worktree = {})
    {
        return call("worktree_status",
            { { "projectPath", repository().string() },
                { "worktreePath", worktree.empty() ? record["path"].get<std::string>() : worktree },
                { "branch", record["branch"].get<std::string>() },
                { "baseCommit", record["baseCommit"].get<std::string>() } });
    }

    // A base that is not empty replaces the record's baseCommit, while the worktree path is taken
    // from the record.
    nlohmann::ordered_json apply(const nlohmann::ordered_json& record, const std::string& thread,
        const std::string& safety, const std::string& base = {})
    {
        return call("worktree_apply_to_source",
            { { "threadId", thread }, { "projectPath", repository().string() },
                { "worktreePath", record["path"].get<std::string>() },
                { "baseCommit", base.empty() ? record["baseCommit"].get<std::string>() : base },
                { "safetyId", safety } });
    }

    static std::filesystem::path path_of(const nlohmann::ordered_json& record)
    {
        return record["path"].get<std::string>();
    }
};

}
