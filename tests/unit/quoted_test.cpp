/*
 * Checks, from tables of input and expected text, how bytes and addresses are shown in messages:
 * quoted_form puts quotes round any input, while plain_or_quoted adds them only when the content
 * calls for it.
 */
#include "quoted.hpp"

#include <gtest/gtest.h>

namespace tarnvik {
namespace {

TEST(QuotedTest, EscapesAsMessagesShowText) {
  // The explicit length 8 keeps the zero byte inside the string; built from the literal alone, it
  // would end after "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"/dumps/heap.hprof", R"("/dumps/heap.hprof")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {R"(back\slash 'single' "double")", R"("back\\slash \'single\' \"double\"")"},
      {"caf\xC3\xA9", R"("caf\xc3\xa9")"},
      {std::string("nul\0del\x7f", 8), R"("nul\x00del\x7f")"},
      {"", R"("")"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(quoted_form(bytes), text);
  }
}

TEST(QuotedTest, PlainTextStaysBareAndAnyOtherIsQuoted) {
  // A single quote does not force quoting, though quoted_form escapes it; a double quote or a
  // backslash does.
  const std::pair<std::string, std::string> cases[] = {
      {"heapDumpPath", "heapDumpPath"},    {" time", " time"},
      {"it's 100%", "it's 100%"},          {"", ""},
      {"ti\nme", R"("ti\nme")"},           {"a\x1b[2Kb", R"("a\x1b[2Kb")"},
      {"caf\xC3\xA9", R"("caf\xc3\xa9")"}, {"del\x7f", R"("del\x7f")"},
      {R"("quoted")", R"("\"quoted\"")"},  {R"(back\slash)", R"("back\\slash")"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(plain_or_quoted(bytes), text) << quoted_form(bytes);
  }
}

TEST(QuotedTest, PointersAreLowerCaseHexWithoutLeadingZeros) {
  EXPECT_EQ(pointer_text(nullptr), "0x0");
  EXPECT_EQ(pointer_text(reinterpret_cast<const void*>(0x7f00ABCDEF12)), "0x7f00abcdef12");
}

}  // namespace
}  // namespace tarnvik
