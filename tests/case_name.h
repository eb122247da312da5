#pragma once

#include <gtest/gtest.h>

#include <string>

// Names each case of a parameterised test after its `name` field, so that test names are
// short, readable and the same in every build:
//   INSTANTIATE_TEST_SUITE_P(Files, DebugSwitchTest, testing::Values(...), CaseName());
struct CaseName {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};
