// The relay of transfers-bench on its own, for benches in other languages: `delay-relay PORT ONE_WAY_MS`
// relays 127.0.0.1:PORT with that delay each way, prints the port it listens on as one line, and runs until
// its standard input ends.
#include "tolvane/testing/delay_relay.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    int target = argc == 3 ? std::atoi(argv[1]) : 0;
    int delay_ms = argc == 3 ? std::atoi(argv[2]) : -1;
    if (target <= 0 || target > 65535 || delay_ms < 0) {
        std::cerr << "usage: delay-relay TARGET_PORT ONE_WAY_DELAY_MS\n";
        return 2;
    }
    tolvane::testing::DelayRelay relay(static_cast<std::uint16_t>(target),
                                       std::chrono::milliseconds(delay_ms));
    std::cout << relay.port() << std::endl;
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    return 0;
}
