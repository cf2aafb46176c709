// The enrollment actions and "sync_pending" at the command boundary: what their readers refuse (never
// quoting a payload), the approval text's bound, and which commands raise the sync marker.
#include "configured_sync.hpp"

#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

class sync_enroll_commands : public test::ConfiguredSync {
protected:
    std::string action_error(const std::string& action) {
        return h.err("sync_action", R"({"action":)" + action + "}");
    }
};

TEST_F(sync_enroll_commands, ActionReadersRefuseWrongPayloadsWithoutQuotingThem) {
    const std::string prefix = "invalid args `action` for command `sync_action`: ";
    const struct {
        std::string action;
        std::string sentence;
    } cases[] = {
        {R"({"kind":"Enroll"})", prefix + "unknown variant `Enroll`, expected one of"},
        {R"({"kind":"approve","enrollmentJson":"hunter2","compared_digest":"x"})",
         prefix + "unknown field `enrollmentJson`"},
        {R"({"kind":"approve","enrollment_json":"hunter2"})", prefix + "missing field `compared_digest`"},
        {R"({"kind":"approve","enrollment_json":7,"compared_digest":"hunter2"})",
         prefix + "invalid type: number, expected a string"},
    };
    const std::uint64_t before = marker();
    for (const auto& row : cases) {
        const std::string sentence = action_error(row.action);
        EXPECT_EQ(sentence.rfind(row.sentence, 0), 0u) << sentence;
        EXPECT_EQ(sentence.find("hunter2"), std::string::npos) << sentence;
    }
    // An action that does not parse never reached the operation.
    EXPECT_EQ(marker(), before);
}

TEST_F(sync_enroll_commands, TheApprovalTextIsBoundedAndReadBeforeAnyRequest) {
    const std::uint64_t before = marker();
    const std::string oversized = std::string(4097, ' ');
    EXPECT_EQ(
        action_error(R"({"kind":"approve","enrollment_json":")" + oversized + R"(","compared_digest":"x"})"),
        "Enrollment exceeds limit");
    // 4096 bytes pass the bound and reach the reader (blank text is no enrollment).
    const std::string at_limit = std::string(4096, ' ');
    const std::string parsed =
        action_error(R"({"kind":"approve","enrollment_json":")" + at_limit + R"(","compared_digest":"x"})");
    EXPECT_NE(parsed, "Enrollment exceeds limit");

    // The reader's sentence names the field and the kinds, never the text it read.
    const std::string fields =
        R"(\"requestId\":\"a\",\"accountId\":\"a\",\"vaultId\":\"a\",)"
        R"(\"deviceId\":\"a\",\"signingPublicKey\":\"a\",\"exchangePublicKey\":\"a\",)";
    EXPECT_EQ(action_error(R"({"kind":"approve","enrollment_json":"{)" + fields +
                           R"(\"expiresAt\":\"hunter2\"}","compared_digest":"x"})"),
              "invalid type: string, expected i64");
    // Each of these reached the operation: the marker rose once per call.
    EXPECT_EQ(marker(), before + 3);
}

TEST_F(sync_enroll_commands, PendingRunsTheOperationWithoutRaisingTheMarker) {
    const std::uint64_t before = marker();
    EXPECT_EQ(h.err("sync_pending"), "Sign in first");
    EXPECT_EQ(marker(), before);
    EXPECT_EQ(action_error(R"({"kind":"enroll","ignored":1})"), "Sign in first");
    EXPECT_EQ(marker(), before + 1);
}

TEST(sync_enroll_commands_locked, PendingNeedsAnOpenVault) {
    test::TempDir dir;
    test::Harness h(dir.path());
    h.ok("vault_create", R"({"password":"correct horse battery"})");
    h.ok("vault_lock");
    EXPECT_EQ(h.err("sync_pending"), "Vault is locked");
}

} // namespace
} // namespace tolvane::app
