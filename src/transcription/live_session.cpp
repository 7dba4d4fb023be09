/*
 * Passes audio messages through a mutex-guarded bounded queue, and looks up or cancels the current
 * dictation. A message goes in through try_push, which wakes the consumer, and comes out through
 * try_pop in the same order. Closing the queue is final and drops whatever was still waiting.
 */
#include "transcription/live_session.hpp"

namespace tavrin_vazi_lib::transcription {

std::size_t LiveAudioQueue::free_places() const
{
    std::lock_guard lock(m_mutex);
    // Only a snapshot: another push can take the place before the caller does, so try_push checks
    // again under its own lock.
    return m_closed ? 0 : capacity - m_messages.size();
}

bool LiveAudioQueue::try_push(LiveAudio message)
{
    // The waker is copied under the lock and called after its release, because m_mutex is not
    // recursive and a waker that calls try_pop would otherwise deadlock. A waker that was just
    // replaced can therefore still run once more.
    std::function<void()> waker;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_messages.size() >= capacity)
            return false;
        m_messages.push_back(std::move(message));
        waker = m_waker;
    }
    if (waker)
        waker();
    return true;
}

void LiveAudioQueue::set_waker(std::function<void()> waker)
{
    std::lock_guard lock(m_mutex);
    m_waker = std::move(waker);
}

std::optional<LiveAudio> LiveAudioQueue::try_pop()
{
    std::lock_guard lock(m_mutex);
    if (m_messages.empty())
        return std::nullopt;
    auto message = std::move(m_messages.front());
    m_messages.pop_front();
    return message;
}

void LiveAudioQueue::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_messages.clear();
}

bool LiveAudioQueue::closed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

// Each make() yields a shared outcome and its setter as one pair, which the constructor below
// splits into separate members.
LiveSession::LiveSession(std::string id_, std::string model_, std::string window_label_)
    : LiveSession(std::move(id_), std::move(model_), std::move(window_label_), process::SharedOutcome<LiveStart>::make(),
        process::SharedOutcome<LiveResult>::make())
{
}

LiveSession::LiveSession(std::string id_, std::string model_, std::string window_label_,
    std::pair<process::SharedOutcome<LiveStart>, process::OutcomeSetter<LiveStart>> start_signal,
    std::pair<process::SharedOutcome<LiveResult>, process::OutcomeSetter<LiveResult>> result_signal)
    : id(std::move(id_))
    , model(std::move(model_))
    , window_label(std::move(window_label_))
    , start(std::move(start_signal.first))
    , result(std::move(result_signal.first))
    , start_setter(std::move(start_signal.second))
    , result_setter(std::move(result_signal.second))
{
}

std::expected<std::shared_ptr<LiveSession>, std::string> LiveTranscriptionState::session(
    std::string_view id, std::string_view window_label)
{
    std::lock_guard lock(mutex);
    if (current && current->id == id && current->window_label == window_label)
        return current;
    return std::unexpected("This live dictation session is no longer active.");
}

void LiveTranscriptionState::cancel_id(std::string_view id)
{
    std::lock_guard lock(mutex);
    if (current && current->id == id)
        current->cancel.fire();
}

void LiveTranscriptionState::cancel_window(std::string_view label)
{
    std::lock_guard lock(mutex);
    if (current && current->window_label == label)
        current->cancel.fire();
}

}
