#pragma once

namespace tavrin_vazi_lib::provider_auth {

/// One use/change lock per managed provider (OpenAI, Anthropic) and the lock that
/// serialises billing and credential changes.
struct ProviderAuthState {
};

}
