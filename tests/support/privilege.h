// The one rule for tests that play another user: without root, or when root
// cannot give up its privileges, such a test cannot show what it is for. On a
// developer's machine it then skips with its reason; where the suite must
// prove the trust checks (CI: .ci/run sets ZQ_REQUIRE_PRIVILEGE=1) it fails,
// so that a change of the CI machine cannot turn those tests off unseen.
#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace zqtest {

// Whether a test that needs privileges must fail rather than skip without them.
inline bool PrivilegeRequired() {
    const char *required = std::getenv("ZQ_REQUIRE_PRIVILEGE");
    return required != nullptr && required[0] != '\0' && std::strcmp(required, "0") != 0;
}

}  // namespace zqtest

// Ends the running test (or the helper it is called in) for want of a
// privilege: a skip that gives why, or a failure where privileges are required.
#define ZQ_SKIP_WITHOUT_PRIVILEGE(why)                                                                 \
    do {                                                                                               \
        if (::zqtest::PrivilegeRequired()) GTEST_FAIL() << "ZQ_REQUIRE_PRIVILEGE is set, but " << why; \
        GTEST_SKIP() << why;                                                                           \
    } while (0)

#if !defined(_WIN32)
#include <unistd.h>

// Skips (or fails, see above) unless this process is root, the only one that
// can play another user.
#define ZQ_REQUIRE_ROOT_TO_PLAY_ANOTHER_USER()                                        \
    do {                                                                              \
        if (geteuid() != 0)                                                           \
            ZQ_SKIP_WITHOUT_PRIVILEGE(                                                \
                "another user (uid 65534) can only be played by root, and this test " \
                "runs as uid "                                                        \
                << geteuid());                                                        \
    } while (0)
#endif
