#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin_vazi_lib {

/// What is known about one executable file at one moment; compared with a recorded one to
/// notice that the file was replaced, rebuilt or moved.
struct ExecutableIdentity {
    struct Fingerprint {
        std::uint64_t size = 0;
        std::optional<std::int64_t> modified_ns;
        bool operator==(const Fingerprint&) const = default;
    };
    struct FileId {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const FileId&) const = default;
    };

    std::filesystem::path path;
    std::optional<std::filesystem::path> canonical_path;
    std::optional<Fingerprint> fingerprint;
    std::optional<FileId> file_id;

    bool operator==(const ExecutableIdentity&) const = default;
};

/// A Codex executable that answered the version probe.
struct CodexRuntimeResolution {
    /// The file as it was before the probe run.
    ExecutableIdentity identity;
    std::filesystem::path path;
    /// What it printed for --version, trimmed.
    std::string version;
};

}
