/*
 * Describes the language servers the program can work with, one fixed row per tool. The small
 * arrays come first and the rows hold spans over them, so the arrays must keep static storage. The
 * lookups read that one table: tool_ids() copies out the ids once, and find_tool(),
 * is_known_tool() and catalog_id_values() answer from the same ids. server_arguments() is keyed by
 * id text instead, so a new or renamed row needs a look there too.
 */
#include "language_tools/catalog.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::language_tools {

namespace {

using sv = std::string_view;

constexpr std::array<sv, 2> typescript_languages { "TypeScript", "JavaScript" };
// Each pair maps an extension, with its dot, to a language id. The JSX forms have ids of their
// own, so .tsx gives typescriptreact, while the module forms such as .mts and .cjs share the plain
// id. A ninth pair needs the 8 in the type raised, or the code does not compile.
constexpr std::array<ExtensionPair, 8> typescript_extensions { { { ".ts", "typescript" }, { ".tsx", "typescriptreact" },
    { ".js", "javascript" }, { ".jsx", "javascriptreact" }, { ".mts", "typescript" }, { ".cts", "typescript" },
    { ".mjs", "javascript" }, { ".cjs", "javascript" } } };
// Exact versions, because the entry below names a path inside the package; before raising one,
// check that the package still ships that path. The same typescript pin also stands in the Svelte,
// Astro and Vue lists.
constexpr std::array<sv, 2> typescript_packages { "typescript-language-server@5.1.3", "typescript@5.9.3" };
// Pairs a package name, without its version, with a script inside that package. typescript has no
// pair because it only accompanies the server and is not started itself.
constexpr std::array<EntryPair, 1> typescript_entries { { { "typescript-language-server", "lib/cli.mjs" } } };

constexpr std::array<sv, 1> python_languages { "Python" };
constexpr std::array<ExtensionPair, 2> python_extensions { { { ".py", "python" }, { ".pyi", "python" } } };
constexpr std::array<sv, 1> python_packages { "pyright@1.1.414" };
// Pyright's index.js is its command-line checker; langserver.index.js is the script that speaks
// the language server protocol.
constexpr std::array<EntryPair, 1> python_entries { { { "pyright", "langserver.index.js" } } };

constexpr std::array<sv, 1> php_languages { "PHP" };
constexpr std::array<ExtensionPair, 2> php_extensions { { { ".php", "php" }, { ".phtml", "php" } } };
constexpr std::array<sv, 1> php_packages { "intelephense@1.18.5" };
constexpr std::array<EntryPair, 1> php_entries { { { "intelephense", "lib/intelephense.js" } } };

constexpr std::array<sv, 3> web_languages { "HTML", "CSS", "JSON" };
constexpr std::array<ExtensionPair, 7> web_extensions { { { ".html", "html" }, { ".htm", "html" }, { ".css", "css" },
    { ".scss", "scss" }, { ".less", "less" }, { ".json", "json" }, { ".jsonc", "jsonc" } } };
constexpr std::array<sv, 1> web_packages { "vscode-langservers-extracted@4.10.0" };
// One package holds three servers, so the pairs repeat its name and differ in the script. They
// follow the order of the languages above (HTML, CSS, JSON), and only the path tells which
// language a pair serves.
constexpr std::array<EntryPair, 3> web_entries { { { "vscode-langservers-extracted", "bin/vscode-html-language-server" },
    { "vscode-langservers-extracted", "bin/vscode-css-language-server" },
    { "vscode-langservers-extracted", "bin/vscode-json-language-server" } } };

constexpr std::array<sv, 1> yaml_languages { "YAML" };
constexpr std::array<ExtensionPair, 2> yaml_extensions { { { ".yaml", "yaml" }, { ".yml", "yaml" } } };
constexpr std::array<sv, 1> yaml_packages { "yaml-language-server@1.24.0" };
constexpr std::array<EntryPair, 1> yaml_entries { { { "yaml-language-server", "bin/yaml-language-server" } } };

constexpr std::array<sv, 1> rust_languages { "Rust" };
constexpr std::array<ExtensionPair, 1> rust_extensions { { { ".rs", "rust" } } };
constexpr std::array<sv, 1> go_languages { "Go" };
constexpr std::array<ExtensionPair, 1> go_extensions { { { ".go", "go" } } };
constexpr std::array<sv, 3> cpp_languages { "C", "C++", "Objective-C" };
// A .h file counts as C, even when it belongs to C++ code; .hpp, .hxx and .hh give cpp.
// Objective-C and Objective-C++ are told apart by .m and .mm.
constexpr std::array<ExtensionPair, 10> cpp_extensions { { { ".c", "c" }, { ".h", "c" }, { ".cc", "cpp" },
    { ".cpp", "cpp" }, { ".cxx", "cpp" }, { ".hpp", "cpp" }, { ".hxx", "cpp" }, { ".hh", "cpp" },
    { ".m", "objective-c" }, { ".mm", "objective-cpp" } } };
constexpr std::array<sv, 1> csharp_languages { "C#" };
constexpr std::array<ExtensionPair, 1> csharp_extensions { { { ".cs", "csharp" } } };
constexpr std::array<sv, 1> swift_languages { "Swift" };
constexpr std::array<ExtensionPair, 1> swift_extensions { { { ".swift", "swift" } } };
constexpr std::array<sv, 1> java_languages { "Java" };
constexpr std::array<ExtensionPair, 1> java_extensions { { { ".java", "java" } } };
constexpr std::array<sv, 1> kotlin_languages { "Kotlin" };
constexpr std::array<ExtensionPair, 2> kotlin_extensions { { { ".kt", "kotlin" }, { ".kts", "kotlin" } } };
constexpr std::array<sv, 1> lua_languages { "Lua" };
constexpr std::array<ExtensionPair, 1> lua_extensions { { { ".lua", "lua" } } };
constexpr std::array<sv, 1> ruby_languages { "Ruby" };
constexpr std::array<ExtensionPair, 2> ruby_extensions { { { ".rb", "ruby" }, { ".rake", "ruby" } } };

constexpr std::array<sv, 2> bash_languages { "Bash", "Shell" };
constexpr std::array<ExtensionPair, 2> bash_extensions { { { ".sh", "shellscript" }, { ".bash", "shellscript" } } };
constexpr std::array<sv, 1> bash_packages { "bash-language-server@5.8.1" };
constexpr std::array<EntryPair, 1> bash_entries { { { "bash-language-server", "out/cli.js" } } };

constexpr std::array<sv, 1> docker_languages { "Dockerfile" };
constexpr std::array<ExtensionPair, 1> docker_extensions { { { ".dockerfile", "dockerfile" } } };
constexpr std::array<sv, 1> docker_packages { "dockerfile-language-server-nodejs@0.15.0" };
constexpr std::array<EntryPair, 1> docker_entries { { { "dockerfile-language-server-nodejs", "bin/docker-langserver" } } };

constexpr std::array<sv, 1> svelte_languages { "Svelte" };
constexpr std::array<ExtensionPair, 1> svelte_extensions { { { ".svelte", "svelte" } } };
constexpr std::array<sv, 2> svelte_packages { "svelte-language-server@0.18.4", "typescript@5.9.3" };
constexpr std::array<EntryPair, 1> svelte_entries { { { "svelte-language-server", "bin/server.js" } } };

constexpr std::array<sv, 1> astro_languages { "Astro" };
constexpr std::array<ExtensionPair, 1> astro_extensions { { { ".astro", "astro" } } };
constexpr std::array<sv, 2> astro_packages { "@astrojs/language-server@2.17.2", "typescript@5.9.3" };
constexpr std::array<EntryPair, 1> astro_entries { { { "@astrojs/language-server", "bin/nodeServer.js" } } };

// The row for this tool asks for Node.js 22.15.1 where the other packaged tools ask for 20, so its
// text has to be kept in step with the pinned server.
constexpr std::array<sv, 1> solidity_languages { "Solidity" };
constexpr std::array<ExtensionPair, 1> solidity_extensions { { { ".sol", "solidity" } } };
// NOTE: 0.8.4 is the newest release of the server on the registry that ships out/index.js.
constexpr std::array<sv, 1> solidity_packages { "@nomicfoundation/solidity-language-server@0.8.4" };
constexpr std::array<EntryPair, 1> solidity_entries { { { "@nomicfoundation/solidity-language-server", "out/index.js" } } };

// No package is listed on purpose: as the row's text tells the user, the npm build of Taplo cannot
// run a language server, so the native program is needed.
constexpr std::array<sv, 1> toml_languages { "TOML" };
constexpr std::array<ExtensionPair, 1> toml_extensions { { { ".toml", "toml" } } };
constexpr std::array<sv, 1> markdown_languages { "Markdown" };
constexpr std::array<ExtensionPair, 2> markdown_extensions { { { ".md", "markdown" }, { ".markdown", "markdown" } } };
constexpr std::array<sv, 2> dart_languages { "Dart", "Flutter" };
constexpr std::array<ExtensionPair, 1> dart_extensions { { { ".dart", "dart" } } };
constexpr std::array<sv, 1> zig_languages { "Zig" };
constexpr std::array<ExtensionPair, 2> zig_extensions { { { ".zig", "zig" }, { ".zon", "zig" } } };
constexpr std::array<sv, 1> terraform_languages { "Terraform" };
constexpr std::array<ExtensionPair, 2> terraform_extensions { { { ".tf", "terraform" }, { ".tfvars", "terraform-vars" } } };

constexpr std::array<sv, 1> vue_languages { "Vue" };
constexpr std::array<ExtensionPair, 1> vue_extensions { { { ".vue", "vue" } } };
// The version 2.2.12 is also written out in the row's text for the user; change both together.
constexpr std::array<sv, 2> vue_packages { "@vue/language-server@2.2.12", "typescript@5.9.3" };
constexpr std::array<EntryPair, 1> vue_entries { { { "@vue/language-server", "bin/vue-language-server.js" } } };

// Typed empty spans for the rows without packages. Being empty does not settle who installs the
// tool: the gopls text offers installation here, while the clangd text sends the user to the
// platform's tools.
constexpr std::span<const sv> none_text {};
constexpr std::span<const EntryPair> none_entries {};

// Fields in order: id, shown name, languages, extensions, packages, entries, installation text,
// executable name. A row has either packages with entries and std::nullopt at the end, like
// python, or the two empty spans and an executable, like rust. The executable can differ from the
// id: cpp names clangd and toml names taplo. More rows than catalog_size do not compile, but fewer
// leave blank rows at the end, so change the constant together with the table.
const std::array<LanguageToolSpec, catalog_size> rows { {
    { "typescript", "TypeScript / JavaScript", typescript_languages, typescript_extensions, typescript_packages,
        typescript_entries, "Install Node.js 20 or newer, then install this tool here.", std::nullopt },
    { "python", "Python (Pyright)", python_languages, python_extensions, python_packages, python_entries,
        "Install Node.js 20 or newer, then install Pyright here. Project Python environments remain separate.", std::nullopt },
    { "php", "PHP (Intelephense)", php_languages, php_extensions, php_packages, php_entries,
        "Install Node.js 20 or newer, then install Intelephense here. Premium features require a separate license.",
        std::nullopt },
    { "web", "HTML / CSS / JSON", web_languages, web_extensions, web_packages, web_entries,
        "Install Node.js 20 or newer, then install these servers here.", std::nullopt },
    { "yaml", "YAML", yaml_languages, yaml_extensions, yaml_packages, yaml_entries,
        "Install Node.js 20 or newer, then install the YAML server here.", std::nullopt },
    { "rust", "Rust (rust-analyzer)", rust_languages, rust_extensions, none_text, none_entries,
        "Install rust-analyzer through your Rust toolchain (rustup component add rust-analyzer), then refresh. Tavrin Zedi "
        "does not change that toolchain.",
        "rust-analyzer" },
    { "go", "Go (gopls)", go_languages, go_extensions, none_text, none_entries,
        "Install Go 1.24 or newer, then install gopls here. Its binary and build cache stay in Tavrin Zedi's private "
        "storage.",
        "gopls" },
    { "cpp", "C / C++ / Objective-C (clangd)", cpp_languages, cpp_extensions, none_text, none_entries,
        "Install LLVM's clangd with your platform's development tools, then refresh. Automatic native compiler "
        "installation is unavailable.",
        "clangd" },
    { "csharp", "C#", csharp_languages, csharp_extensions, none_text, none_entries,
        "Install a compatible .NET SDK and csharp-ls through your .NET toolchain, then refresh. Automatic .NET toolchain "
        "installation is unavailable.",
        "csharp-ls" },
    { "swift", "Swift (SourceKit-LSP)", swift_languages, swift_extensions, none_text, none_entries,
        "Install Swift development tools with SourceKit-LSP, then refresh. Automatic Swift toolchain installation is "
        "unavailable.",
        "sourcekit-lsp" },
    { "java", "Java (Eclipse JDT LS)", java_languages, java_extensions, none_text, none_entries,
        "Install a compatible Java SDK and Eclipse JDT language server with a jdtls launcher, then refresh. Automatic Java "
        "toolchain installation is unavailable.",
        "jdtls" },
    { "kotlin", "Kotlin", kotlin_languages, kotlin_extensions, none_text, none_entries,
        "Install Kotlin's language server and required Java SDK with a kotlin-lsp launcher, then refresh. Automatic Kotlin "
        "toolchain installation is unavailable.",
        "kotlin-lsp" },
    { "lua", "Lua", lua_languages, lua_extensions, none_text, none_entries,
        "Install lua-language-server using your platform's development tools, then refresh. Automatic native Lua server "
        "installation is unavailable.",
        "lua-language-server" },
    { "ruby", "Ruby", ruby_languages, ruby_extensions, none_text, none_entries,
        "Install Ruby and the ruby-lsp gem with your Ruby toolchain, then refresh. Automatic Ruby toolchain installation "
        "is unavailable.",
        "ruby-lsp" },
    { "bash", "Bash / Shell", bash_languages, bash_extensions, bash_packages, bash_entries,
        "Install Node.js 20 or newer, then install the Bash server here. ShellCheck and shfmt are optional separate tools.",
        std::nullopt },
    { "docker", "Dockerfile", docker_languages, docker_extensions, docker_packages, docker_entries,
        "Install Node.js 20 or newer, then install the Dockerfile server here. Docker itself is not required.",
        std::nullopt },
    { "svelte", "Svelte", svelte_languages, svelte_extensions, svelte_packages, svelte_entries,
        "Install Node.js 20 or newer, then install the Svelte server here. Project Svelte dependencies remain separate.",
        std::nullopt },
    { "astro", "Astro", astro_languages, astro_extensions, astro_packages, astro_entries,
        "Install Node.js 20 or newer, then install the Astro server here. Project Astro dependencies remain separate.",
        std::nullopt },
    { "solidity", "Solidity", solidity_languages, solidity_extensions, solidity_packages, solidity_entries,
        "Install Node.js 22.15.1 or newer, then install the Solidity server here. Project build tools remain separate.",
        std::nullopt },
    { "toml", "TOML (Taplo)", toml_languages, toml_extensions, none_text, none_entries,
        "Install the native Taplo CLI with language-server support, then refresh. The npm/WASM CLI cannot run a language "
        "server.",
        "taplo" },
    { "markdown", "Markdown (Marksman)", markdown_languages, markdown_extensions, none_text, none_entries,
        "Install Marksman using your platform's development tools, then refresh. Cross-file links require a Git project "
        "or .marksman.toml.",
        "marksman" },
    { "dart", "Dart / Flutter", dart_languages, dart_extensions, none_text, none_entries,
        "Install the Dart or Flutter SDK and make its dart executable available, then refresh. Automatic SDK installation "
        "is unavailable.",
        "dart" },
    { "zig", "Zig (ZLS)", zig_languages, zig_extensions, none_text, none_entries,
        "Install ZLS matching your Zig SDK version, then refresh. Automatic Zig toolchain installation is unavailable.",
        "zls" },
    { "terraform", "Terraform", terraform_languages, terraform_extensions, none_text, none_entries,
        "Install HashiCorp's terraform-ls using your platform's development tools, then refresh. Automatic Terraform "
        "toolchain installation is unavailable.",
        "terraform-ls" },
    { "vue", "Vue (standalone Volar)", vue_languages, vue_extensions, vue_packages, vue_entries,
        "Install Node.js 20 or newer, then install the compatible standalone Vue server here. This uses Volar 2.2.12 with "
        "hybrid mode disabled.",
        std::nullopt },
} };

// Takes the ids in row order, so ids[i] belongs to rows[i]: ids[0] is typescript and ids[4] is
// yaml. The views refer to text with static storage and copy no characters.
std::array<std::string_view, catalog_size> make_ids()
{
    std::array<std::string_view, catalog_size> ids {};
    for (std::size_t i = 0; i < catalog_size; ++i)
        ids[i] = rows[i].id;
    return ids;
}

}

std::span<const LanguageToolSpec> catalog()
{
    return rows;
}

const std::array<std::string_view, catalog_size>& tool_ids()
{
    // Built on the first call and kept, so the returned reference stays valid. The language runs
    // this initialisation once even when several threads arrive together.
    static const auto ids = make_ids();
    return ids;
}

const LanguageToolSpec* find_tool(std::string_view id)
{
    // Compares ids through the member projection and stops at the first exact match: "go" finds
    // the Go row, while "Go" and "gopls" find none. Ids must be unique, since a second row with
    // the same id would not be reached. The result points into the static table, so the caller
    // does not own it.
    auto found = std::ranges::find(rows, id, &LanguageToolSpec::id);
    return found == rows.end() ? nullptr : &*found;
}

bool is_known_tool(std::string_view id)
{
    return find_tool(id) != nullptr;
}

nlohmann::json catalog_id_values()
{
    // Starts as an explicit array because a default json value is null; the ids follow in catalog
    // order.
    auto values = nlohmann::json::array();
    for (auto id : tool_ids())
        values.push_back(std::string(id));
    return values;
}

std::vector<std::string> server_arguments(std::string_view id)
{
    // These start with no arguments. They must be named here, since an id left out falls through
    // to the last return: clangd would then be given --stdio.
    if (id == "rust" || id == "cpp" || id == "csharp" || id == "swift" || id == "java" || id == "kotlin" || id == "lua"
        || id == "ruby" || id == "zig")
        return {};
    if (id == "go" || id == "terraform")
        return { "serve" };
    if (id == "bash")
        return { "start" };
    // Two separate elements, giving "taplo lsp stdio"; joined in one string they would reach the
    // program as a single argument.
    if (id == "toml")
        return { "lsp", "stdio" };
    if (id == "markdown")
        return { "server" };
    // The dart executable is the tool for the whole SDK, so a subcommand has to pick the language
    // server and the switch its protocol.
    if (id == "dart")
        return { "language-server", "--protocol=lsp" };
    // The default for ids not named above: the packaged tools except bash, such as python and
    // yaml. An id outside the catalog also ends here instead of failing, so a caller that must
    // tell the difference asks is_known_tool() first.
    return { "--stdio" };
}

}
