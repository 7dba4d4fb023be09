/*
 * Keeps recent command output per process until the page takes it. The list is ordered by last
 * feeding, with add moving an entry to the front and dropping entries from the back, and one mutex
 * guards it all. take removes the entry, so the next add for that process reports first again.
 */
#include "runtimes/codex/command_output.hpp"

namespace tavrin_vazi_lib {

namespace {

bool is_continuation(char byte)
{
    // UTF-8 continuation bytes have the top bits 10: 0xA9 & 0xC0 is 0x80, while a plain letter
    // such as 0x41 gives 0x40.
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}

CommandOutputBuffers::Added CommandOutputBuffers::add(std::string_view process_id, std::string_view bytes)
{
    std::lock_guard lock(m_mutex);
    auto found = m_entries.begin();
    while (found != m_entries.end() && found->process_id != process_id)
        ++found;
    if (found == m_entries.end()) {
        m_entries.push_front(Entry { std::string(process_id), {} });
        while (m_entries.size() > process_limit)
            m_entries.pop_back();
    } else if (found != m_entries.begin()) {
        m_entries.splice(m_entries.begin(), m_entries, found);
    }
    auto& kept = m_entries.front().bytes;
    // Read before the clear below, which would otherwise make output that was already waiting look
    // new.
    bool first = kept.empty();
    bool cut_front = false;
    if (bytes.size() > byte_limit) {
        kept.clear();
        bytes.remove_prefix(bytes.size() - byte_limit);
        cut_front = true;
    }
    kept.append(bytes);
    // With 2,097,000 bytes kept and 200 added, 2,097,200 exceeds the limit of 2,097,152 by 48, so
    // at least 48 bytes go from the front.
    std::size_t cut = kept.size() > byte_limit ? kept.size() - byte_limit : 0;
    if (cut > 0 || cut_front) {
        // Never keep the rest of a character whose start went.
        while (cut < kept.size() && is_continuation(kept[cut]))
            ++cut;
        kept.erase(0, cut);
    }
    return { kept.size(), first };
}

std::vector<std::uint8_t> CommandOutputBuffers::take(std::string_view process_id)
{
    std::string bytes;
    {
        std::lock_guard lock(m_mutex);
        for (auto entry = m_entries.begin(); entry != m_entries.end(); ++entry)
            if (entry->process_id == process_id) {
                bytes = std::move(entry->bytes);
                m_entries.erase(entry);
                break;
            }
    }
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::size_t CommandOutputBuffers::waiting(std::string_view process_id) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& entry : m_entries)
        if (entry.process_id == process_id)
            return entry.bytes.size();
    return 0;
}

std::shared_ptr<CommandOutputBuffers> page_command_output()
{
    static const auto buffers = std::make_shared<CommandOutputBuffers>();
    return buffers;
}

}
