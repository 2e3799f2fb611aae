// Tables of cases: a parameterised test whose rows are structs with a `name`, one row a case (as
// toybox's `testing` has one line a test). RowName names each instantiated test after its row:
//   INSTANTIATE_TEST_SUITE_P(Rows, Suite, ::testing::Values(Case{"Name", ...}, ...),
//                            qen_test::RowName());
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qen_test {

struct RowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return info.param.name;
  }
};

}  // namespace qen_test
