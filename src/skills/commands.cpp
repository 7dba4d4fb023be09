/*
 * Registers the skill commands, each of which decodes its named arguments, calls one library
 * function and turns the result into a JSON answer or a failure. Apart from the mention lookup and
 * the catalog, the handlers move their decoded arguments into a closure that is handed to the
 * blocking runner, so the work owns its data and does not refer to the coroutine's locals.
 * Commands that scan, sync, read, update, delete, import or create first resolve the folder to its
 * canonical form through a shared helper. Installation, analysis and prompt resolution pass the
 * folder text on as received.
 */
#include "skills/commands.hpp"

#include <string>

#include "base/utf8.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "official_skills/catalog.hpp"
#include "official_skills/installation.hpp"
#include "skill_dependencies/analysis.hpp"
#include "skill_dependencies/prompt_resolution.hpp"
#include "skills/mentions.hpp"
#include "skills/skill_bridge_decoder.hpp"
#include "skills/skill_editing.hpp"
#include "skills/skill_import.hpp"
#include "skills/skill_runtime.hpp"
#include "skills/skill_scan.hpp"

namespace tavrin_vazi_lib::skills {

namespace {

using namespace command_helpers;
namespace fs = std::filesystem;

/// Runs `work` with the canonical skills folder, or answers why there is none.
template<typename Work>
CommandResult in_skills_folder(const std::string& folder, Work work)
{
    // `work` is called before this function returns and its result is passed straight back. That
    // is why the handlers below may give it lambdas that capture by reference: the enclosing
    // closure is still alive while they run.
    auto root = canonical_skill_folder(folder);
    if (!root)
        return fail(root.error());
    return work(*root);
}

}

void register_commands(CommandRegistry& registry)
{
    // Registered as a direct command: it returns its result without a coroutine and can therefore
    // take the call by reference. The task handlers below take it by value, since a coroutine's
    // frame keeps its own copy of a value parameter across suspension, while a reference could
    // dangle.
    registry.add_direct("local_skills_mention_names", [](const CommandInvocation& call) -> CommandResult {
        TAVRIN_DECODE_DIRECT(message, call.required<std::string>("message"));
        return answer_value(nlohmann::json(mention_names(*message)));
    });
    // Takes no arguments and answers from the coroutine itself, without the blocking runner. Like
    // the other task handlers this lambda captures nothing; captures would live in the lambda
    // object, not in the coroutine frame, and could be gone after a suspension.
    registry.add_task("local_skills_catalog", [](CommandInvocation) -> CommandTask {
        const auto& catalog = official_skills::reviewed_catalog();
        if (!catalog)
            co_return fail(catalog.error());
        // Started as an explicit array so that an empty catalog is answered as [] and not as null,
        // which a default-made JSON value would give.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& entry : *catalog)
            list.push_back(official_skills::catalog_entry_json(entry));
        co_return answer_value(list);
    });
    registry.add_task("local_skills_install_official", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(folder, call.required<std::string>("folder"));
        TAVRIN_DECODE(id, call.required<std::string>("id"));
        // The folder goes to the installer as plain text, without the shared helper, so any
        // resolving of it is up to that function. The answer is the path it returns, as text.
        TAVRIN_RUN_BLOCKING("Could not install the publisher skill: {}", [folder = std::move(*folder), id = std::move(*id)]() -> CommandResult {
            auto installed = official_skills::install_official_skill(folder, id);
            if (!installed)
                return fail(installed.error());
            return answer_value(nlohmann::json(utf8::path_text(*installed)));
        });
    });
    registry.add_task("local_skills_scan", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(folder, call.required<std::string>("folder"));
        TAVRIN_RUN_BLOCKING("Skill scan failed: {}", [folder = std::move(*folder)] {
            // A folder that cannot be resolved fails here with the resolver's own error, before
            // any scan starts.
            return in_skills_folder(folder, [](const fs::path& root) -> CommandResult {
                auto skills = scan_local_skills(root);
                if (!skills)
                    return fail(skills.error());
                // An explicit array again, so a folder without skills yields [] rather than null.
                nlohmann::ordered_json list = nlohmann::ordered_json::array();
                for (const auto& skill : *skills)
                    list.push_back(to_json(skill));
                return answer_value(list);
            });
        });
    });
    // Issues do not make this command fail. They are part of the report, which is answered as a
    // success, so the caller has to look at its `issues` member.
    registry.add_task("local_skills_analyze_prompts", [](CommandInvocation call) -> CommandTask {
        skill_dependencies::AnalysisRequest request;
        TAVRIN_DECODE(folder, call.required<std::string>("folder"));
        TAVRIN_DECODE(message, call.required<std::string>("message"));
        TAVRIN_DECODE(system_prompt, call.required<std::string>("systemPrompt"));
        TAVRIN_DECODE(skills, call.required<std::vector<SkillBridgeConfig>>("skills"));
        TAVRIN_DECODE(mention_source, call.optional<std::string>("mentionSource"));
        // This and the content below are the two request fields that the prompt resolving
        // functions leave empty; only this command can fill them.
        TAVRIN_DECODE(root_skill_path, call.optional<std::string>("rootSkillPath"));
        TAVRIN_DECODE(root_skill_content, call.optional<std::string>("rootSkillContent"));
        // The fields are filled by position, and several neighbours share a type. Swapping folder,
        // message and system prompt, or the two root skill values, would still compile, so the
        // order has to follow the struct's declaration.
        request = skill_dependencies::AnalysisRequest { std::move(*folder), std::move(*message), std::move(*system_prompt),
            std::move(*mention_source), std::move(*skills), std::move(*root_skill_path), std::move(*root_skill_content) };
        TAVRIN_RUN_BLOCKING("Skill dependency analysis failed: {}", [request = std::move(request)]() -> CommandResult {
            // The report writer has already produced finished JSON, so it is passed on as text.
            // Parsing it into a sorted JSON value would lose its fixed member order.
            return JsonText { skill_dependencies::write_report_json(skill_dependencies::analyze(request).report) };
        });
    });
    // Answers both texts and the report in one object. A report with issues is still a success
    // here: the texts come back as they were sent, and `skillDependencies` tells why nothing was
    // resolved.
    registry.add_task("local_skills_resolve_prompts", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(folder, call.required<std::string>("folder"));
        TAVRIN_DECODE(message, call.required<std::string>("message"));
        TAVRIN_DECODE(system_prompt, call.required<std::string>("systemPrompt"));
        TAVRIN_DECODE(skills, call.required<std::vector<SkillBridgeConfig>>("skills"));
        TAVRIN_DECODE(mention_source, call.optional<std::string>("mentionSource"));
        TAVRIN_RUN_BLOCKING("Skill invocation failed: {}",
            [folder = std::move(*folder), message = std::move(*message), system_prompt = std::move(*system_prompt),
                skills = std::move(*skills), mention_source = std::move(*mention_source)]() -> CommandResult {
                auto resolved = resolve_skill_prompts_report_at(folder, message, system_prompt, mention_source, skills);
                if (!resolved)
                    return fail(resolved.error());
                nlohmann::ordered_json texts;
                texts["prompt"] = resolved->prompt;
                texts["systemPrompt"] = resolved->system_prompt;
                // Invalid UTF-8 is replaced rather than thrown on. Texts that come back unwrapped
                // have not been through the strict check of the envelope writer, so this dump may
                // be the first to meet a broken byte.
                auto text = texts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                // Drops the closing brace so that the report can be added as a third member:
                // {"prompt":"a","systemPrompt":"b"} continues with ,"skillDependencies": and the
                // report, then gets its brace back. The comma is right because both texts are set
                // in every case.
                text.pop_back();
                text += ",\"skillDependencies\":" + skill_dependencies::write_report_json(resolved->report) + "}";
                return JsonText { std::move(text) };
            });
    });
    // Handles a message without a system prompt and answers a single string. Unlike the joint
    // command it fails as soon as the report has an issue, and it returns no report of its own
    // beyond the one inside an envelope.
    registry.add_task("local_skills_resolve_prompt", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(folder, call.required<std::string>("folder"));
        TAVRIN_DECODE(message, call.required<std::string>("message"));
        TAVRIN_DECODE(skills, call.required<std::vector<SkillBridgeConfig>>("skills"));
        TAVRIN_DECODE(mention_source, call.optional<std::string>("mentionSource"));
        TAVRIN_RUN_BLOCKING("Skill invocation failed: {}",
            [folder = std::move(*folder), message = std::move(*message), skills = std::move(*skills),
                mention_source = std::move(*mention_source)]() -> CommandResult {
                auto resolved = resolve_skill_prompt_with_source_at(folder, message, mention_source, skills);
                if (!resolved)
                    return fail(resolved.error());
                // The string is either the envelope or, when no skill was invoked and the tag is
                // absent, the message unchanged. The caller gets no flag telling which.
                return answer_value(nlohmann::json(std::move(*resolved)));
            });
    });
    registry.add_task("local_skills_sync", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(folder, call.required<std::string>("folder"));
        TAVRIN_DECODE(skills, call.required<std::vector<SkillBridgeConfig>>("skills"));
        TAVRIN_RUN_BLOCKING("Skill preparation failed: {}", [folder = std::move(*folder), skills = std::move(*skills)] {
            return in_skills_folder(folder, [&](const fs::path& root) -> CommandResult {
                // All the given skill settings go into one call, and the answer is the path it
                // returns, converted to text because JSON strings have to be UTF-8.
                auto runtime = sync_skill_runtime(root, skills);
                if (!runtime)
                    return fail(runtime.error());
                return answer_value(nlohmann::json(utf8::path_text(*runtime)));
            });
        });
    });
    registry.add_task("local_skills_read", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(folder, call.required<std::string>("folder"));
        TAVRIN_DECODE(path, call.required<std::string>("path"));
        TAVRIN_RUN_BLOCKING("Skill read failed: {}", [folder = std::move(*folder), path = std::move(*path)] {
            return in_skills_folder(folder, [&](const fs::path& root) -> CommandResult {
                // `path` is passed together with the canonical root, not joined to it here, so how
                // the two combine is decided by the reading function.
                auto text = read_local_skill_source(root, path);
                if (!text)
                    return fail(text.error());
                return answer_value(nlohmann::json(std::move(*text)));
            });
        });
    });
    registry.add_task("local_skills_update", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(folder, call.required<std::string>("folder"));
        TAVRIN_DECODE(path, call.required<std::string>("path"));
        TAVRIN_DECODE(content, call.required<std::string>("content"));
        TAVRIN_DECODE(original, call.required<std::string>("original"));
        TAVRIN_RUN_BLOCKING("Skill update failed: {}",
            [folder = std::move(*folder), path = std::move(*path), content = std::move(*content),
                original = std::move(*original)] {
                return in_skills_folder(folder, [&](const fs::path& root) -> CommandResult {
                    // The new text comes before the original one. Both are strings, so swapping
                    // them would compile and hand the old text over as the new content. The result
                    // goes straight to `answer_null`, which is why there is no error branch as in
                    // the commands that answer a value.
                    return answer_null(update_local_skill_source(root, path, content, original));
                });
            });
    });
    registry.add_task("local_skills_delete", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(folder, call.required<std::string>("folder"));
        TAVRIN_DECODE(path, call.required<std::string>("path"));
        TAVRIN_RUN_BLOCKING("Skill deletion failed: {}", [folder = std::move(*folder), path = std::move(*path)] {
            return in_skills_folder(folder, [&](const fs::path& root) -> CommandResult {
                // Nothing is left to return after a deletion, so the result is handed over whole,
                // as for an update.
                return answer_null(delete_local_skill_source(root, path));
            });
        });
    });
    registry.add_task("local_skills_import", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(folder, call.required<std::string>("folder"));
        TAVRIN_DECODE(paths, call.required<std::vector<std::string>>("paths"));
        TAVRIN_RUN_BLOCKING("Skill import failed: {}", [folder = std::move(*folder), paths = std::move(*paths)] {
            return in_skills_folder(folder, [&](const fs::path& root) -> CommandResult {
                // The whole list goes into a single call, which gives one result: either a value
                // for the import as a whole or one error, not an outcome per path.
                auto imported = import_local_skill_sources_at(root, paths);
                if (!imported)
                    return fail(imported.error());
                return answer_value(nlohmann::json(std::move(*imported)));
            });
        });
    });
    registry.add_task("local_skills_create", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(folder, call.required<std::string>("folder"));
        TAVRIN_DECODE(name, call.required<std::string>("name"));
        TAVRIN_DECODE(instructions, call.required<std::string>("instructions"));
        TAVRIN_RUN_BLOCKING("Skill creation failed: {}",
            [folder = std::move(*folder), name = std::move(*name), instructions = std::move(*instructions)] {
                return in_skills_folder(folder, [&](const fs::path& root) -> CommandResult {
                    // Name and instructions are both strings, so their order matters here too. The
                    // answer is the path of what was created, which the caller could not know from
                    // the arguments alone.
                    auto created = create_local_skill(root, name, instructions);
                    if (!created)
                        return fail(created.error());
                    return answer_value(nlohmann::json(utf8::path_text(*created)));
                });
            });
    });
}

}
