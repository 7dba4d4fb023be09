#pragma once

// Output of the page's streamed "command/exec" processes, kept as bytes in the core until
// the page takes it. The app server sends it as Base64 inside JSON; the page then reads
// plain bytes at its own pace instead of taking in (and waiting frame by frame for) the
// encoded text.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib {

class CommandOutputBuffers {
public:
    /// The bytes kept for one process: more is cut from the front, at a character start.
    /// It holds more than the page's largest scrollback, so what goes is what the page
    /// would have dropped too.
    static constexpr std::size_t byte_limit = 2u << 20;
    /// Processes with output kept; the least recently fed goes first beyond this.
    static constexpr std::size_t process_limit = 16;

    struct Added {
        /// Bytes now waiting for the process.
        std::size_t waiting = 0;
        /// Nothing was waiting before: the page took all it was told of, so it must be told
        /// again. While output waits, the news already sent covers what is added.
        bool first = false;
    };

    /// Adds output of a process.
    Added add(std::string_view process_id, std::string_view bytes);
    /// The output waiting for the process (nothing when none), which is no longer kept.
    std::vector<std::uint8_t> take(std::string_view process_id);
    /// Bytes waiting for the process.
    std::size_t waiting(std::string_view process_id) const;

private:
    struct Entry {
        std::string process_id;
        std::string bytes;
    };

    mutable std::mutex m_mutex;
    /// The most recently fed first.
    std::list<Entry> m_entries;
};

/// The application's buffers: filled by its app server's message loop, emptied by the page.
std::shared_ptr<CommandOutputBuffers> page_command_output();

}
