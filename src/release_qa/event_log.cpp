#include "release_qa/event_log.hpp"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::release_qa {

namespace {

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}

std::string record_line(const RecordIdentity& identity, long pid, std::string_view kind, const nlohmann::json& details)
{
    // nlohmann::json keeps object keys in a std::map<std::string, ...>, whose order is
    // the byte order of the keys, at every level.
    nlohmann::json record {
        { "details", details },
        { "kind", kind },
        { "pid", pid },
        { "profileId", identity.profile_id },
        { "runId", identity.run_id },
        { "schemaVersion", 1 },
    };
    // Texts that are not valid UTF-8 (a window title, an error text) are written with
    // replacement characters rather than losing the record.
    std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
    return line;
}

EventLog::EventLog(UniqueFd file, RecordIdentity identity)
    : m_file(std::move(file))
    , m_identity(std::move(identity))
{
}

void EventLog::append(std::string_view kind, const nlohmann::json& details) const
{
    std::string line;
    try {
        line = record_line(m_identity, static_cast<long>(::getpid()), kind, details);
    } catch (...) {
        std::_Exit(78);
    }
    std::lock_guard lock(m_mutex);
    // One write per record: the file is opened for appending, so a record is never
    // interleaved with another.
    if (!write_all(m_file.get(), line))
        std::_Exit(78);
}

void append_record(std::string_view kind, const nlohmann::json& details)
{
    if (const auto* profile = active_profile())
        profile->event_log.append(kind, details);
}

}
