/*
 * Checks how a category name is lower-cased and put into a permission template, and pins the lists
 * of permission names. Conversion is tested on whole names, then on malformed UTF-8, and the
 * lower-casing table is compared with the C library one code point at a time. The expected names
 * are fixed text, so a change to the lists or their order shows up here.
 */
#include <gtest/gtest.h>

#include <locale.h>
#include <wctype.h>

#include "modules/systempermissions/lowercase.hpp"
#include "modules/systempermissions/systempermissions.hpp"

namespace systempermissions {
namespace {

struct ConvertCase {
  const char* permission;
  const char* category;
  const char* expected;
};

TEST(ConvertXYPermission, ReplacesOnlyTheFirstXYWithTheLowerCasedCategory) {
  // The category is lower-cased before it goes in and the result is not searched again, so the
  // category XY ends as xy. Letters map one to one: İ becomes a plain i without a combining dot.
  // An empty category leaves two dots in a row.
  const ConvertCase cases[] = {
      {"group_tasks.overview.XY.view", "Production", "group_tasks.overview.production.view"},
      {"group_tasks.overview.XY.view", "Produktion", "group_tasks.overview.produktion.view"},
      {"group_tasks.overview.XY.new_task", "ÜBER", "group_tasks.overview.über.new_task"},
      {"group_tasks.overview.XY.view", "ΣΟΦΙΑ", "group_tasks.overview.σοφια.view"},
      {"group_tasks.overview.XY.view", "МОСКВА Ёж", "group_tasks.overview.москва ёж.view"},
      {"group_tasks.overview.XY.view", "ŁÓDŹ İ", "group_tasks.overview.łódź i.view"},
      {"a.XY.b.XY", "Lab", "a.lab.b.XY"},         // later occurrences stay
      {"XYXY", "AB", "abXY"},                     // adjacent occurrences
      {"admin_area.logs", "Lab", "admin_area.logs"},  // no XY: unchanged
      {"group_tasks.overview.xy.view", "Lab", "group_tasks.overview.xy.view"},  // lower-case xy is no template
      {"group_tasks.overview.XY.view", "", "group_tasks.overview..view"},
      {"group_tasks.overview.XY.view", "XY", "group_tasks.overview.xy.view"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertXYPermission(c.permission, c.category), c.expected) << c.permission << " / " << c.category;
  }
}

// In these inputs each offending byte yields its own U+FFFD and decoding resumes at the next byte:
// F4 90 80 80 lies above U+10FFFF and gives four, after which Z is still lower-cased. Literals are
// split before B and b because a hex escape would otherwise swallow the letter as another digit.
TEST(ConvertXYPermission, InvalidUtf8InTheCategoryBecomesReplacementCharacters) {
  // A lone continuation byte, a truncated sequence, an overlong form and a surrogate.
  EXPECT_EQ(ConvertXYPermission("p.XY", "A\x80" "B"), "p.a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ConvertXYPermission("p.XY", "\xC3"), "p.\xEF\xBF\xBD");
  EXPECT_EQ(ToLowerUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToLowerUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToLowerUtf8("\xF4\x90\x80\x80Z"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
  // U+10400 becomes U+10428, so lower-casing also has to reach four-byte sequences.
  EXPECT_EQ(ToLowerUtf8("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");  // Deseret capital long I
}

// Our own table is what start-up falls back on without the C.UTF-8 locale: it must agree with the C
// library over every block it covers.
TEST(LowerRune, TableAgreesWithTheCLibraryForTheBlocksItCovers) {
  const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) GTEST_SKIP() << "C.UTF-8 locale not installed";
  // Both ends are included. Code points between the blocks, such as U+0180 to U+036F, are not
  // compared.
  const std::pair<char32_t, char32_t> blocks[] = {{0x0000, 0x017F}, {0x0370, 0x03FF}, {0x0400, 0x052F}};
  for (const auto& [from, to] : blocks) {
    for (char32_t c = from; c <= to; ++c) {
      // Takes the locale as an argument, so the process-wide locale stays untouched.
      EXPECT_EQ(LowerRuneFromTable(c), static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)))
          << std::hex << static_cast<unsigned>(c);
    }
  }
  freelocale(utf8);
}

TEST(PermissionLists, CatalogueShape) {
  // The master role's tests build on this count: 21 fixed names plus 4 for each of two categories
  // make 29.
  EXPECT_EQ(SystemPermissions().size(), 21u);
  EXPECT_EQ(SystemPermissions().front(), "equipment_documentation.view");
  EXPECT_EQ(SystemPermissions().back(), "consoles.view");
  // The order counts as well, since removing a category returns its names in this order.
  const std::vector<std::string> templates = {
      "group_tasks.overview.XY.new_task", "group_tasks.overview.XY.reload_group_config",
      "group_tasks.overview.XY.install_python_packages", "group_tasks.overview.XY.view"};
  EXPECT_EQ(DynamicGroupTasksPermissions(), templates);
}

}  // namespace
}  // namespace systempermissions
