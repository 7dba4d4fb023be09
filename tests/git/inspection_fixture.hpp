#pragma once

// A real repository for the read-only inspection commands, with helpers that change it
// through Git and call the commands as the page does.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/project_git/git_read.hpp"
#include "git_fixture.hpp"
#include "support/services_support.hpp"

namespace tavrin_test {

class InspectionFixture : public GitFixture {
protected:
    /// The command's answer as ordered JSON, or its sentence as a JSON string.
    static nlohmann::ordered_json call(const char* name, const nlohmann::json& arguments)
    {
        auto result = run_command(name, arguments);
        if (!result)
            return nlohmann::ordered_json(result.error());
        return nlohmann::ordered_json::parse(std::get<tavrin_vazi_lib::JsonText>(*result).text);
    }

    /// Runs a shell line inside the repository.
    void in_repository(const std::string& line)
    {
        shell("cd '" + repository().string() + "' && " + line);
    }

    void write(const std::string& name, std::string_view bytes)
    {
        std::filesystem::create_directories((repository() / name).parent_path());
        write_file(repository() / name, bytes);
    }

    void commit_file(const std::string& name, std::string_view bytes, const std::string& message = "change")
    {
        write(name, bytes);
        in_repository("git add -- '" + name + "' && git commit -q -m '" + message + "'");
    }

    /// Git's whole standard output, raw.
    std::string git_raw(const std::vector<std::string>& arguments)
    {
        auto output = tavrin_vazi_lib::project_git::run_git(repository(), arguments);
        if (!output)
            return "error: " + output.error();
        return output->stdout;
    }

    std::string head() { return git_raw({ "rev-parse", "HEAD" }).substr(0, 40); }

    std::string canonical_root() const { return std::filesystem::canonical(repository()).string(); }

    /// `count` commits on top of HEAD ("commit 1" oldest), made at once with fast-import.
    void import_commits(int count, const std::string& branch = "refs/heads/main")
    {
        auto stream = repository().parent_path() / "import.stream";
        {
            std::ofstream out(stream, std::ios::binary);
            bool first = git_raw({ "rev-parse", "--verify", "--quiet", "HEAD" }).empty();
            for (int number = 1; number <= count; ++number) {
                std::string message = "commit " + std::to_string(number);
                out << "commit " << branch << "\n"
                    << "committer Fixture Author <author@fixture.invalid> " << 1700000000 + number << " +0000\n"
                    << "data " << message.size() << "\n"
                    << message << "\n";
                if (number == 1 && !first)
                    out << "from " << branch << "^0\n";
                out << "M 644 inline counter.txt\ndata " << std::to_string(number).size() + 1 << "\n" << number << "\n\n";
            }
        }
        in_repository("git fast-import --quiet < '" + stream.string() + "' && git reset -q --hard");
    }
};

}
