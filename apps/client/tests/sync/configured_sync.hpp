#pragma once

#include "../app_fixture.hpp"

#include <cstdint>
#include <gtest/gtest.h>

namespace tolvane::app::test {

// An application with a vault created and sync configured for a server where nothing listens, so that a
// sync command here either sends nothing or stops before its request.
class ConfiguredSync : public ::testing::Test {
protected:
    void SetUp() override {
        h.ok("vault_create", R"({"password":"correct horse battery"})");
        h.ok("sync_configure",
             R"({"configuration":{"server":"https://127.0.0.1:9","caPem":"","accountName":"alice"}})");
    }

    // How many times the sync marker was raised.
    std::uint64_t marker() { return h.application().bridge().sync_marker().load(); }

    TempDir dir;
    Harness h{dir.path()};
};

} // namespace tolvane::app::test
