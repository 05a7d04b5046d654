// A fixture that fails a test which leaves BSTRs or arrays behind.
#pragma once

#include <gtest/gtest.h>

#include "platform/oleauto.h"

class LeakChecked : public ::testing::Test {
protected:
    void SetUp() override {
        bstrs_ = plat::bstr_stats().live;
        arrays_ = plat::safearray_stats().live;
    }
    void TearDown() override {
        EXPECT_EQ(plat::bstr_stats().live, bstrs_) << "BSTR leaked or freed twice";
        EXPECT_EQ(plat::safearray_stats().live, arrays_) << "SAFEARRAY leaked or freed twice";
    }

private:
    std::int64_t bstrs_ = 0;
    std::int64_t arrays_ = 0;
};
