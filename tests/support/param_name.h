// Names a parameterised test case after its parameter as PrintTo prints it,
// so that ctest lists "Suite.Test/abc_abd_2" rather than an index or the
// parameter's bytes. GoogleTest allows letters, digits and '_' in a name:
// every other character becomes '_'.
#pragma once

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace zqtest {

struct PrintedName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param> &info) const {
        std::string name = ::testing::PrintToString(info.param);
        for (char &c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    }
};

}  // namespace zqtest
