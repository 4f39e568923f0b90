#include "storage/sqlite/collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(GeneralCollation, SortsWithoutRegardToCaseOrAccents) {
  std::vector<std::string> names = {"Banco", "Ángeles", "asilo", "banco", "Éxito", "Zapata",
                                    "ángeles", "Museo", "Centro de Salud Comunitario Sur",
                                    "Centro de Salud Comunitario Norte", "Ñandú", "Nube"};
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return CompareGeneral(a, b) < 0;
  });
  std::vector<std::string> expected = {"ángeles", "Ángeles", "asilo", "banco", "Banco",
                                       "Centro de Salud Comunitario Norte",
                                       "Centro de Salud Comunitario Sur", "Éxito", "Museo",
                                       "Ñandú", "Nube", "Zapata"};
  EXPECT_EQ(names, expected);
}

TEST(GeneralCollation, IsATotalOrder) {
  EXPECT_EQ(CompareGeneral("abc", "abc"), 0);
  EXPECT_LT(CompareGeneral("abc", "abcd"), 0);
  EXPECT_GT(CompareGeneral("b", "a"), 0);
  EXPECT_NE(CompareGeneral("a-b", "ab"), 0);  // hyphen ignored at first, not in the end
  EXPECT_LT(CompareGeneral("co-op", "cop"), 0);
  EXPECT_LT(CompareGeneral("Hospital 2", "Hospital A"), 0);
}

}  // namespace
