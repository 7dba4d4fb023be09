/*
 * Builds the application's configuration from constants, with a single window labelled "main";
 * settings not named for that window, such as center and create, keep the defaults of
 * WindowConfig.
 */
#include "lib/app_context.hpp"

#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib {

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
    return context;
}

}
