#include <gtest/gtest.h>

#include "testenv.h"

TEST(Cli, NoArgumentsPrintsUsage) {
    RunResult r = run_linkmole({});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 2u);
    EXPECT_EQ(r.out.rfind("linkmole 1.0.0 - DLL dependency analyzer", 0), 0u);
}
