#include "app/test_service_endpoints.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>

#include "ipc/shared_state.hpp"
#include "provider_auth/model_service_settings.hpp"

namespace tavrin_vazi_lib {

void register_test_service_endpoints([[maybe_unused]] SharedState& state)
{
#ifdef TAVRIN_TEST_SERVICE_ENDPOINTS
    const char* automation = std::getenv("TAVRIN_TEST_AUTOMATION");
    const char* connect_to = std::getenv("TAVRIN_TEST_SERVICES_CONNECT_TO");
    const char* ca = std::getenv("TAVRIN_TEST_SERVICES_CA");
    if (!automation || std::string_view(automation) != "1" || !connect_to || !ca)
        return;
    auto settings = std::make_shared<ModelServiceSettings>();
    settings->trusted_ca_file = std::filesystem::path(ca);
    std::string_view entries(connect_to);
    while (!entries.empty()) {
        auto comma = entries.find(',');
        if (auto entry = entries.substr(0, comma); !entry.empty())
            settings->connect_to.emplace_back(entry);
        entries = comma == std::string_view::npos ? std::string_view {} : entries.substr(comma + 1);
    }
    state.manage(std::move(settings));
#endif
}

}
