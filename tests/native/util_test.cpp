#include <gtest/gtest.h>

#include "util.h"

TEST(Vec, GrowsBy16ThenDoubles) {
    Vec v = {};
    int x;
    vec_push(&v, &x);
    EXPECT_EQ(v.cap, 16);
    for (int i = 1; i < 17; i++) vec_push(&v, &x);
    EXPECT_EQ(v.cap, 32);
    for (int i = 17; i < 33; i++) vec_push(&v, &x);
    EXPECT_EQ(v.cap, 64);
    EXPECT_EQ(v.count, 33);
}
