#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin_vazi_lib {

class SharedState;

/// Where the model services and the pricing documents live. The paths below each base are
/// fixed by the services; the bases are settings so that a test can reach a loopback server.
struct ModelServiceSettings {
    /// The OpenRouter API endpoint; the API paths begin with "/api/v1" below it.
    std::string openrouter_base = "https://openrouter.ai";
    /// The OpenAI API endpoint of voice input (transcriptions, models, realtime).
    std::string openai_api_base = "https://api.openai.com";
    /// The documentation hosts of the three pricing documents.
    std::string cursor_docs_base = "https://cursor.com";
    std::string openai_docs_base = "https://developers.openai.com";
    std::string anthropic_docs_base = "https://platform.claude.com";
    /// A certificate bundle trusted instead of the system's (tests only).
    std::optional<std::filesystem::path> trusted_ca_file;
    /// Tests only: "host:443:127.0.0.1:port" entries, so that requests keep the real host
    /// names and port 443 while they reach a loopback server.
    std::vector<std::string> connect_to;
    /// Over each LM Studio request (tests shorten it).
    std::chrono::milliseconds lmstudio_request_timeout { 12'000 };
};

/// The settings the application registered, or the built-in ones.
ModelServiceSettings model_service_settings(const SharedState& app);

}
