/*
 * Rereads the answer file on each call and skips the non-blank lines already taken, so lines
 * appended between calls are found.
 */
#include "app/dialog_queue.hpp"

#include <fstream>
#include <utility>

#include "base/bounded_json.hpp"

namespace tavrin_vazi_lib {

DialogQueue::DialogQueue(std::filesystem::path file)
    : m_file(std::move(file))
{
}

std::expected<nlohmann::json, std::string> DialogQueue::next()
{
    std::ifstream in(m_file);
    std::string line;
    std::size_t seen = 0;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        // With two lines taken, the third non-blank line is used; blank lines do not count.
        if (seen++ < m_taken)
            continue;
        // Counted before parsing, so a malformed line is used up, not met again.
        ++m_taken;
        auto answer = parse_bounded_json(line);
        if (!answer)
            return std::unexpected(std::string("The test dialog answer is not JSON."));
        return std::move(*answer);
    }
    return std::unexpected(std::string("The test dialog queue is empty."));
}

}
