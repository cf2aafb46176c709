#include "tolvane/common/error.hpp"
#include "tolvane/common/random.hpp"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

// This test program's own getrandom stands in for the C library's, so that the source can be made to fail
// the way a kernel without the call (ENOSYS) or a broken one would. Every other call goes to the kernel.
namespace {
int forced_errno = 0;
int interrupted_calls = 0;
} // namespace

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    if (interrupted_calls > 0) {
        --interrupted_calls;
        errno = EINTR;
        return -1;
    }
    if (forced_errno != 0) {
        errno = forced_errno;
        return -1;
    }
    return syscall(SYS_getrandom, buffer, length, flags);
}

namespace {

struct ForcedFailure {
    explicit ForcedFailure(int e) { forced_errno = e; }
    ~ForcedFailure() { forced_errno = 0; }
};

} // namespace

TEST(Random, FailureIsReportedWithTheSystemErrorInside) {
    ForcedFailure failing(ENOSYS);
    for (auto draw : {+[] { (void)tolvane::new_id(); },
                      +[] {
                          unsigned char bytes[32];
                          tolvane::fill_random(bytes);
                      }}) {
        try {
            draw();
            ADD_FAILURE() << "a failing source produced bytes";
        } catch (const tolvane::Error& e) {
            EXPECT_STREQ(e.what(), "Random source unavailable");
            EXPECT_EQ(e.root_cause(), std::strerror(ENOSYS));
        }
    }
}

TEST(Random, InterruptedCallIsRetried) {
    interrupted_calls = 2;
    std::string id = tolvane::new_id();
    EXPECT_EQ(interrupted_calls, 0);
    EXPECT_EQ(id.size(), 32u);
}
