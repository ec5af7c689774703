// The cut of a block into its elements at its commas.
#include "input/element_split.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plain_reading.hpp"

namespace {

using namespace std::string_literals;

// The elements of the block, cut from a copy of exactly its size, where the sanitizers see any
// read past its end.
std::vector<std::string> elements_of(const std::string& block) {
  const std::vector<unsigned char> copy(block.begin(), block.end());
  const std::span<const unsigned char> bytes(copy);
  const std::vector<std::string_view> views =
      gronfel_detail::split_block(bytes, gronfel_detail::element_count(bytes));
  return {views.begin(), views.end()};
}

TEST(split_block, cuts_a_block_at_its_commas) {
  struct case_type {
    std::string what;
    std::string block;
    std::vector<std::string> elements;
  };
  const std::vector<case_type> cases = {
      {"three elements", "|CF,2,1,1", {"2", "1", "1"}},
      {"an empty block gives one empty element", "", {""}},
      {"the key alone", "|CF", {""}},
      {"no comma at all", "|CFabc", {""}},
      {"trailing comma gives an empty last element", "|CF,1,", {"1", ""}},
      {"three commas give three empty elements", "|CF,,,", {"", "", ""}},
      {"a comma alone opens an empty list", ",", {""}},
      {"bytes before the first comma are dropped", "|CFxy,1", {"1"}},
      {"blanks belong to the elements", "|CF, 1 ,2", {" 1 ", "2"}},
      {"more than four commas", "|CG,1,2,3,4,5", {"1", "2", "3", "4", "5"}},
      {"control and high bytes are kept",
       "|CN,\t\"a\"\r\n,\0\xc3\xbc;"s,
       {"\t\"a\"\r\n", "\0\xc3\xbc;"s}},
  };
  for (const case_type& c : cases) {
    EXPECT_EQ(elements_of(c.block), c.elements) << c.what;
    EXPECT_EQ(elements_of(c.block), test_support::plain_elements(c.block, false)) << c.what;
  }
}

// The count comes before the cut, for the memory check: it is the cut's size, for a block of
// thousands of elements too.
TEST(element_count, is_the_number_of_elements_the_cut_gives) {
  std::string many = "|CG";
  for (int i = 0; i < 5000; ++i) many.append(",").append(std::to_string(i));
  for (const std::string& block : {""s, "|CF"s, "|CF,"s, "|CF,1,2"s, ",,"s, many}) {
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(block.data()),
                                               block.size());
    EXPECT_EQ(gronfel_detail::element_count(bytes),
              test_support::plain_elements(block, false).size())
        << block.substr(0, 20);
  }
  EXPECT_EQ(elements_of(many).back(), "4999");
}

}  // namespace
