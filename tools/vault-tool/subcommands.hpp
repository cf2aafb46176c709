#pragma once

#include "tolvane/common/secret.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

// The vault tool's subcommand table. Each source file adds its own entries with a static `Register`, so
// new groups of subcommands live in files of their own.
namespace tolvane::vault_tool {

using Args = std::span<const std::string_view>;

struct Subcommand {
    std::string_view name;
    std::string_view usage;   // arguments after the name, e.g. "DIR < document"
    std::string_view summary; // one line for the help text
    // Returns the exit status. A tolvane::Error escaping it is printed as its sentence, with status 1.
    int (*run)(Args args);
};

std::vector<Subcommand>& subcommands();

struct Register {
    explicit Register(Subcommand command) { subcommands().push_back(command); }
};

// All of standard input, in a buffer that wipes itself (documents hold secrets).
SecretString read_stdin();

// All of standard input as UTF-8 text, the form in which the commands receive a text (a JSON string).
// Ill-formed UTF-8 fails with the JSON reader's sentence for it, placed in the input: "invalid unicode
// code point at line L column C".
SecretString read_text_stdin();

// Writes `text` and a line break to standard output.
void write_line(std::string_view text);

// Prints `usage` for the subcommand and returns the usage status (2).
int usage_error(std::string_view name);

} // namespace tolvane::vault_tool
