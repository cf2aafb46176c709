/*
 * Runs the subcommand named by the first argument, looked up in a table that static registrations
 * fill before main starts, and gives the handlers shared input, output and usage helpers. A
 * handler's return value becomes the exit status; exceptions that escape it become status 1 or 3.
 * Lookup takes the first match in registration order.
 */
#include "subcommands.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"
#include "tolvane/common/text.hpp"

#include <cstdio>
#include <iostream>

namespace tolvane::vault_tool {

// A local static is built on the first call, so registrations in other source files can use it
// during static initialization, whose order across files is unspecified.
std::vector<Subcommand>& subcommands() {
    static std::vector<Subcommand> table;
    return table;
}

SecretString read_stdin() {
    SecretString out;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0)
        out.append(chunk, n);
    // Unlike the returned string, this plain buffer does not wipe itself, and it can still hold
    // input bytes.
    secure_wipe(chunk, sizeof chunk);
    return out;
}

SecretString read_text_stdin() {
    SecretString text = read_stdin();
    const std::string_view view = text.view();
    std::size_t line = 1, line_start = 0;
    for (std::size_t pos = 0; pos < view.size();) {
        const std::size_t at = pos;
        if (!text::next_scalar(view, pos))
            throw Error(format("invalid unicode code point at line {} column {}", line, at - line_start + 1));
        if (view[at] == '\n') {
            ++line;
            line_start = pos;
        }
    }
    return text;
}

void write_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

namespace {

const Subcommand* find(std::string_view name) {
    for (const auto& command : subcommands())
        if (command.name == name)
            return &command;
    return nullptr;
}

void print_help(std::ostream& out) {
    out << "usage: vault-tool SUBCOMMAND [ARGS]\n";
    for (const auto& command : subcommands()) {
        std::string line = "  " + std::string(command.name);
        if (!command.usage.empty())
            line += " " + std::string(command.usage);
        out << line << "\n      " << command.summary << "\n";
    }
}

} // namespace

int usage_error(std::string_view name) {
    const Subcommand* command = find(name);
    std::cerr << "usage: vault-tool " << name;
    if (command != nullptr && !command->usage.empty())
        std::cerr << " " << command->usage;
    std::cerr << "\n";
    return 2;
}

} // namespace tolvane::vault_tool

int main(int argc, char** argv) {
    using namespace tolvane::vault_tool;
    if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "help") {
        print_help(argc < 2 ? std::cerr : std::cout);
        return argc < 2 ? 2 : 0;
    }
    const Subcommand* command = find(argv[1]);
    if (command == nullptr) {
        std::cerr << "vault-tool: unknown subcommand `" << argv[1] << "`\n";
        print_help(std::cerr);
        return 2;
    }
    // argc is at least 2 here, so this range is valid, though possibly empty. The views point into
    // argv.
    std::vector<std::string_view> args(argv + 2, argv + argc);
    try {
        return command->run(args);
    } catch (const tolvane::Error& e) {
        // The sentence a user would see; the tool's result, so it goes to standard output.
        std::cout << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "vault-tool: " << e.what() << "\n";
        return 3;
    }
}
