#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/test_support.hpp"

namespace tavrin_test {

/// A skills folder in a temporary folder, at its canonical path.
class SkillsFolder {
public:
    SkillsFolder()
        : m_root(std::filesystem::canonical(m_temp.path()) / "skills")
    {
        std::filesystem::create_directories(m_root);
    }

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path outside() const { return std::filesystem::canonical(m_temp.path()); }

    /// Writes a file below the folder, creating its folders; answers its path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const
    {
        auto path = m_root / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }

    static std::string read(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    TempDir m_temp;
    std::filesystem::path m_root;
};

}
