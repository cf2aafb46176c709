// asset-dump: inspects the web interface compiled into the program.
//
//   asset-dump list [--sizes]   every stored path, one a line (with original and stored sizes)
//   asset-dump print PATH       the decompressed bytes of the file at exactly PATH
//   asset-dump serve URL        the response the shell would send: status, headers, then the body
//   asset-dump policy           the content security policy sent with the page

#include "tolvane/assets/assets.hpp"

#include <cstdio>
#include <iostream>
#include <string_view>

namespace {

using tolvane::assets::embedded;

int usage() {
    std::cerr << "usage: asset-dump list [--sizes] | print PATH | serve URL | policy\n";
    return 2;
}

void write_bytes(const std::vector<std::uint8_t>& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

int list(bool sizes) {
    for (const auto& file : embedded().files()) {
        std::cout << file.path;
        if (sizes)
            std::cout << '\t' << file.original_size << '\t' << file.data.size();
        std::cout << '\n';
    }
    return 0;
}

int print(std::string_view path) {
    auto bytes = embedded().lookup_asset(path);
    if (!bytes) {
        std::cerr << "asset-dump: no such file: " << path << '\n';
        return 1;
    }
    write_bytes(*bytes);
    return 0;
}

int serve(std::string_view url) {
    auto response = embedded().serve_asset(url);
    std::cout << "Status: " << response.status << "\nKey: " << response.key
              << "\nContent-Type: " << response.content_type << '\n';
    if (!response.allow_origin.empty())
        std::cout << "Access-Control-Allow-Origin: " << response.allow_origin << '\n';
    if (response.content_security_policy)
        std::cout << "Content-Security-Policy: " << *response.content_security_policy << '\n';
    std::cout << '\n' << std::flush;
    write_bytes(response.body);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    std::string_view command = argv[1];
    if (command == "list" && argc == 2)
        return list(false);
    if (command == "list" && argc == 3 && std::string_view(argv[2]) == "--sizes")
        return list(true);
    if (command == "print" && argc == 3)
        return print(argv[2]);
    if (command == "serve" && argc == 3)
        return serve(argv[2]);
    if (command == "policy" && argc == 2) {
        std::cout << embedded().page_policy("/index.html") << '\n';
        return 0;
    }
    return usage();
}
