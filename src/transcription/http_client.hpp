#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/https_get.hpp"
#include "transcription/transcription_state.hpp"

// The HTTPS side of voice input: one pool of sessions for every upload and model list of
// the process, bodies read under a cap, and a provider's refusing status as one sentence.

namespace tavrin_vazi_lib {
struct ModelServiceSettings;
}

namespace tavrin_vazi_lib::transcription {

/// Where the two providers are reached (tests point them at a loopback stand-in).
struct TranscriptionEndpoints {
    std::string openai_base = "https://api.openai.com";
    std::string openrouter_base = "https://openrouter.ai";
    std::optional<std::filesystem::path> trusted_ca_file;
    std::vector<std::string> connect_to;

    static TranscriptionEndpoints from(const ModelServiceSettings& settings);
};

/// The end of one exchange with a provider.
struct ProviderReply {
    enum class Kind {
        /// A 2xx answer with its body, or another status (body not read).
        answered,
        connect_failed,
        timed_out,
        canceled,
        /// Sending failed otherwise.
        failed,
        /// The body passed the cap (declared or while reading).
        too_large,
        /// The body stopped arriving.
        interrupted,
        /// No HTTP session could be made.
        no_client,
    };
    Kind kind = Kind::failed;
    long status = 0;
    std::string body;
};

/// The process's pool of HTTPS sessions: HTTPS only, no redirects, no retries.
HttpsSessionPool& client();

/// Sends the request once on the blocking pool (https only, the connect limit set, no
/// redirect) and reads a 2xx body under `cap`.
boost::asio::awaitable<ProviderReply> send_to_provider(HttpsGetRequest request, std::size_t cap);

/// The sentence of a refusing status.
std::string status_error(TranscriptionProvider provider, long status);

/// The sentences of a body over its cap and of an interrupted body.
inline constexpr const char* response_too_large = "The provider's response was unexpectedly large.";
inline constexpr const char* response_interrupted = "The provider's response was interrupted.";

}
