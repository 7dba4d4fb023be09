/*
 * Assembles the application's fixed configuration: window, content security policy, asset scope,
 * updater and packaging values, plus the capabilities and assets that other functions supply. Some
 * values are macros that a build can define beforehand. The policy is kept as a list of directives
 * with their sources, and a separate function joins such a list into one policy string.
 */
#include "config/app_context.hpp"

#include "release_qa/release_qa.hpp"

// Deployment values come from the build (CMake settings of the same names); the defaults
// point nowhere that matters.
#ifndef TAVRIN_PRICING_CATALOGUE_BASE
#define TAVRIN_PRICING_CATALOGUE_BASE "https://raw.githubusercontent.com/tavrin-zedi/tavrin-zedi/main/"
#endif
#ifndef TAVRIN_UPDATE_ENDPOINT
#define TAVRIN_UPDATE_ENDPOINT "https://updates.tavrin.invalid/releases/latest/download/latest.json"
#endif
#ifndef TAVRIN_UPDATE_PUBLIC_KEY
#define TAVRIN_UPDATE_PUBLIC_KEY \
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREU4QjgxQzU4NjY0QTQzRApSV1E5cEdTR3hZR0wzajZ0TzkzOTJrK3hTa2Vh" \
    "Y2xJdjlLdU8rY0RJNW94dWxyTTR3MlpSQjJCaAo="
#endif

namespace tavrin_vazi_lib {

std::string_view pricing_catalogue_base()
{
    return TAVRIN_PRICING_CATALOGUE_BASE;
}

AppContext app_context()
{
    AppContext context;
    context.product_name = "Tavrin Zedi";
    context.version = "1.31.5";
    context.identifier = release_qa::application_identifier;
    context.description = "Supervise AI coding agents working on your local projects.";
    context.windows.push_back(WindowConfig {
        .label = "main",
        .url = "index.html",
        .title = "Tavrin Zedi",
        .width = 1380,
        .height = 900,
        .min_width = 980,
        .min_height = 680,
    });
    // The connect-src entry uses the same macro as pricing_catalogue_base, so a base set by the
    // build is permitted here too. Its final slash matters: a policy source path ending in one
    // covers everything beneath it, while one without matches only that exact path.
    context.content_security_policy = {
        { "default-src", { "'self'" } },
        { "connect-src", { "ipc:", "http://ipc.localhost", TAVRIN_PRICING_CATALOGUE_BASE } },
        { "img-src", { "'self'", "asset:", "http://asset.localhost", "data:", "blob:" } },
        { "style-src", { "'self'", "'unsafe-inline'" } },
        { "script-src", { "'self'" } },
    };
    context.asset_scope = { "$APPDATA/pasted-images/**", "$APPDATA/message-images/**" };
    context.updater.endpoints = { TAVRIN_UPDATE_ENDPOINT };
    context.updater.public_key = TAVRIN_UPDATE_PUBLIC_KEY;
    context.packaging.icons = { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
        "icons/icon.ico" };
    context.packaging.minimum_system_version = "14.0";
    context.capabilities = main_window_capabilities();
    context.assets = embedded_assets();
    return context;
}

std::string render_content_security_policy(const std::vector<CspDirective>& policy,
    const std::vector<std::string>& extra_script_sources)
{
    std::string text;
    for (const auto& directive : policy) {
        // Separators go only between directives, so an empty policy gives an empty string.
        if (!text.empty())
            text += "; ";
        text += directive.name;
        for (const auto& source : directive.sources)
            text += " " + source;
        // Extra sources join an existing script-src only; a policy without that directive drops
        // them. With 'self' in the directive and 'nonce-x' as the extra, the result is "script-src
        // 'self' 'nonce-x'".
        if (directive.name == "script-src") {
            for (const auto& source : extra_script_sources)
                text += " " + source;
        }
    }
    return text;
}

}
