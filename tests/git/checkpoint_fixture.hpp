#pragma once

// A project repository with a bare "origin" beside it, a private temporary folder (where
// checkpoint indexes go) and helpers to drive Git and the checkpoint commands.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git_fixture.hpp"
#include "support/services_support.hpp"
#include "support/test_support.hpp"

namespace tavrin_test {

class CheckpointFixture : public GitFixture {
public:
    // Public, so the table rows of a test can prepare repositories through them.
    using GitFixture::home;
    using GitFixture::repository;

protected:
    void SetUp() override
    {
        GitFixture::SetUp();
        std::filesystem::create_directories(temporary());
        env().set("TMPDIR", temporary().string());
        shell(with_path("git init -q --bare '{}'", origin()));
        git("remote add origin '" + origin().string() + "'");
    }

public:
    std::filesystem::path origin() const { return home() / "origin.git"; }
    std::filesystem::path temporary() const { return home() / "tmp"; }

    /// Runs a shell line in `folder` (the repository by default) and answers its standard
    /// output without the last line break.
    std::string run(const std::string& line, const std::filesystem::path& folder = {}) const
    {
        auto where = folder.empty() ? repository() : folder;
        std::string full = "cd '" + where.string() + "' && " + line;
        FILE* pipe = ::popen(full.c_str(), "r");
        EXPECT_NE(pipe, nullptr) << full;
        std::string out;
        char buffer[4096];
        while (pipe && !std::feof(pipe)) {
            auto got = std::fread(buffer, 1, sizeof buffer, pipe);
            out.append(buffer, got);
        }
        int status = pipe ? ::pclose(pipe) : -1;
        EXPECT_EQ(status, 0) << full;
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    std::string git(const std::string& arguments, const std::filesystem::path& folder = {}) const
    {
        return run("git " + arguments, folder);
    }

    void write(const std::string& relative, const std::string& content, const std::filesystem::path& folder = {})
    {
        auto path = (folder.empty() ? repository() : folder) / relative;
        std::filesystem::create_directories(path.parent_path());
        write_file(path, content);
    }

    void commit_all(const std::string& message = "change", const std::filesystem::path& folder = {})
    {
        git("add -A && git commit -q -m '" + message + "'", folder);
    }

    /// The tree the literal method gives: HEAD (or nothing) read into an empty index, then
    /// "add -A" and "write-tree", all through an index of its own.
    std::string reference_tree(const std::filesystem::path& folder = {}) const
    {
        auto index = home() / "reference.index";
        std::filesystem::remove(index);
        std::string with = "GIT_INDEX_FILE='" + index.string() + "' git ";
        auto tree = run("{ git rev-parse -q --verify HEAD >/dev/null && " + with + "read-tree HEAD || " + with
                + "read-tree --empty; } && " + with + "add -A -- . && " + with + "write-tree",
            folder);
        std::filesystem::remove(index);
        return tree;
    }

    /// Everything below `folder` but Git's own folder: type, content or link target.
    static std::map<std::string, std::string> listing(const std::filesystem::path& folder)
    {
        std::map<std::string, std::string> entries;
        for (auto walk = std::filesystem::recursive_directory_iterator(folder);
             walk != std::filesystem::recursive_directory_iterator(); ++walk) {
            auto relative = walk->path().lexically_relative(folder).string();
            if (walk->path().filename() == ".git") {
                entries[relative] = walk->is_directory() ? "git folder" : read_file(walk->path());
                if (walk->is_directory())
                    walk.disable_recursion_pending();
                continue;
            }
            if (walk->is_symlink())
                entries[relative] = "link " + std::filesystem::read_symlink(walk->path()).string();
            else if (walk->is_directory())
                entries[relative] = "folder";
            else
                entries[relative] = "file " + read_file(walk->path());
        }
        return entries;
    }

    /// The command's answer as ordered JSON, or its sentence as a JSON string.
    static nlohmann::ordered_json call(const char* name, const nlohmann::json& arguments)
    {
        auto result = run_command(name, arguments);
        if (!result)
            return nlohmann::ordered_json(result.error());
        if (auto* text = std::get_if<tavrin_vazi_lib::JsonText>(&*result))
            return nlohmann::ordered_json::parse(text->text);
        return nlohmann::ordered_json::parse(std::get<nlohmann::json>(*result).dump());
    }

    nlohmann::ordered_json checkpoint(const char* command, const std::string& id, const std::string& label = "label")
    {
        return call(command, { { "id", id }, { "cwd", repository().string() }, { "label", label } });
    }

    /// A safety checkpoint of the current state, as the page saves one.
    void save_safety(const std::string& id)
    {
        auto created = checkpoint("checkpoint_create", id, "safety");
        ASSERT_TRUE(created.is_object()) << created;
        auto completed = checkpoint("checkpoint_complete", id, "safety");
        ASSERT_TRUE(completed.is_object()) << completed;
    }

    nlohmann::ordered_json restore(const std::string& id, const std::string& target, const std::string& safety)
    {
        return call("checkpoint_restore",
            { { "id", id }, { "cwd", repository().string() }, { "target", target }, { "safetyId", safety } });
    }

    /// Whatever is left in the temporary folder.
    std::size_t temporary_leftovers() const
    {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(temporary()))
            ++count;
        return count;
    }
};

}
