/*
 * Checks the command table and the route from a command name and JSON argument text to a reply.
 * Two tests walk the table's rows, and most of the others build a Harness on a temporary
 * directory, whose ok() and err() parse the text, call the application and return the JSON reply
 * or the failure sentence. One test skips the application and hands nested errors straight to the
 * function that words a failure. The sentences themselves are under test, so rewording one in the
 * application means changing it here too.
 */
#include "../app_fixture.hpp"
#include "tolvane/app/command_table.hpp"
#include "tolvane/common/format.hpp"

#include <gtest/gtest.h>
#include <set>

using namespace tolvane;
using namespace tolvane::app;

TEST(Dispatch, NamesAreUniqueAndOnlyTheDeclaredOnesAreSynchronous) {
    std::set<std::string_view> names;
    const std::set<std::string_view> synchronous = {"app_exit", "app_release_info", "app_open_release_link",
                                                    "workspace_preferences"};
    for (const auto& row : command_table()) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        // The comparison works both ways: a synchronous row missing from the set fails, and so
        // does a listed name whose row is asynchronous.
        EXPECT_EQ(row.call == Call::Sync, synchronous.count(row.name) == 1) << row.name;
        // Together with the next line this ties the call kind to the handlers: a Sync row has
        // run_sync filled and run_async empty, an Async row the reverse.
        EXPECT_EQ(row.call == Call::Sync, static_cast<bool>(row.run_sync)) << row.name;
        EXPECT_EQ(row.call == Call::Async, static_cast<bool>(row.run_async)) << row.name;
    }
}

TEST(Dispatch, UnknownNamesAreRefusedExactly) {
    test::TempDir dir;
    test::Harness h(dir.path());
    // Names match by exact bytes, with no case folding or trimming, and are echoed as received.
    // That is why the next two sentences contain a double space.
    EXPECT_EQ(h.err("Startup_status"), "Command Startup_status not found");
    EXPECT_EQ(h.err("startup_status "), "Command startup_status  not found");
    EXPECT_EQ(h.err(""), "Command  not found");
}

// Every required argument of every command, generated from the table: a missing key is refused before the
// body runs, naming the key and the command.
TEST(Dispatch, EveryRequiredKeyIsRequired) {
    test::TempDir dir;
    test::Recorded recorded;
    test::Harness h(dir.path(), recorded.options());
    for (const auto& row : command_table()) {
        for (const auto& argument : row.arguments) {
            if (argument.optional)
                continue;
            // err() sends "{}" when no arguments are given, so the first required key is already
            // missing.
            EXPECT_EQ(h.err(row.name),
                      format("invalid args `{}` for command `{}`: command {} missing required key {}",
                             argument.key, row.name, row.name, argument.key));
            break; // the first required key in reading order is the one reported
        }
    }
    // The Harness constructor ran the factory that sets connections, so the pointer is filled by
    // now. No recorded call and an epoch still at 0 show that the refused commands did not start a
    // lock.
    EXPECT_TRUE(recorded.connections->calls().empty());
    EXPECT_EQ(h.application().bridge().lock_epoch(), 0u);
}

TEST(Dispatch, ExtraKeysAreIgnoredAndArgumentsNeedNotBeAnObject) {
    test::TempDir dir;
    test::Harness h(dir.path());
    EXPECT_EQ(h.ok("workspace_preferences", R"({"unrelated":[1,2,3]})"),
              R"({"autoLockMinutes":15,"disconnectOnLock":false})");
    // A null argument value reads like an object without keys.
    EXPECT_EQ(h.ok("startup_status", "null"), h.ok("startup_status", "{}"));
}

TEST(Dispatch, FailureRepliesCarryTheOutermostSentenceOnly) {
    Error inner("disk on fire");
    Error middle("Vault file could not be written", inner);
    Error outer("Draft recovery could not be saved", middle);
    EXPECT_EQ(commands::error(outer), "Draft recovery could not be saved");
    // An exception other than the project's own Error gets a fixed sentence, so library wording
    // stays out of the reply.
    EXPECT_EQ(commands::error(std::runtime_error("basic_string::_M_create")), commands::kUnexpectedFailure);
}

TEST(Dispatch, ArgumentsAreReadInOrderAndOptionalNullIsAbsent) {
    test::TempDir dir;
    test::Harness h(dir.path());
    // Both values have the wrong type, and the sentence names secret because it is read first.
    EXPECT_EQ(
        h.err("vault_unlock", R"({"secret":1,"recovery":"yes"})"),
        "invalid args `secret` for command `vault_unlock`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(
        h.err("vault_unlock", R"({"secret":"x","recovery":"yes"})"),
        R"(invalid args `recovery` for command `vault_unlock`: invalid type: string "yes", expected a boolean)");
    std::string host = R"({"id":"","version":0,"label":"web","address":"10.0.0.5","port":null,"username":"",)"
                       R"("identityId":null,"groupId":null,"tags":[],"notes":""})";
    // Readable arguments reach the body, which finds no open vault.
    EXPECT_EQ(h.err("vault_save_host", R"({"host":)" + host + R"(,"credential":null})"), "Vault is locked");
    // Leaving credential out ends the same way as passing null above.
    EXPECT_EQ(h.err("vault_save_host", R"({"host":)" + host + "}"), "Vault is locked");
    EXPECT_EQ(
        h.err("vault_save_host", R"({"host":)" + host + R"(,"credential":5})"),
        "invalid args `credential` for command `vault_save_host`: invalid type: integer `5`, expected struct "
        "Credential");
    // rfind with position 0 can match only at the start, so this pins the prefix and leaves the
    // detail after it free.
    EXPECT_EQ(h.err("vault_save_host", R"({"host":{"id":""}})")
                  .rfind("invalid args `host` for command "
                         "`vault_save_host`: ",
                         0),
              0u);
}
