#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "release_qa/profile_system.hpp"

namespace tavrin_vazi_lib::release_qa {

/// What every record of one process carries besides its kind and details.
struct RecordIdentity {
    std::string profile_id;   // hyphenated lower-case
    std::string run_id;       // hyphenated lower-case
};

/// One record as the bytes written to the log: compact JSON with the keys of every object
/// in ascending byte order, followed by a line break.
std::string record_line(const RecordIdentity& identity, long pid, std::string_view kind, const nlohmann::json& details);

/// The open "events.jsonl" of the profile. Records from every thread are written whole,
/// one at a time, in the order they take the lock.
class EventLog {
public:
    EventLog(UniqueFd file, RecordIdentity identity);

    /// Appends one record. A record that cannot be written ends the process at once with
    /// status 78: a test driver must never read a log with a record missing.
    void append(std::string_view kind, const nlohmann::json& details) const;

    const RecordIdentity& identity() const { return m_identity; }

private:
    mutable std::mutex m_mutex;
    UniqueFd m_file;
    RecordIdentity m_identity;
};

/// Appends a record to the active profile's log; outside release-QA mode nothing happens.
void append_record(std::string_view kind, const nlohmann::json& details);

}
