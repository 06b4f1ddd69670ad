#include "controller/options.hpp"

#include <gtest/gtest.h>

namespace tarnvik::controller {
namespace {

AgentParameters with(auto change) {
  AgentParameters parameters;
  change(parameters);
  return parameters;
}

struct ParseCase {
  const char* options;
  Result<AgentParameters> expected;
};

TEST(ParseParametersTest, ReadsTheOptionsGrammar) {
  const AgentParameters defaults;
  const auto fault = [](const char* message) { return std::unexpected(Error::options(message)); };
  const ParseCase cases[] = {
      {nullptr, defaults},
      {"", defaults},
      {",,,", defaults},
      {"time=", defaults},
      {"time=,count=,printHeapHistogram=,heapHistogramMaxEntries=,printMemoryUsage=", defaults},
      {"time=10,count=2", with([](auto& p) { p.time = 10, p.count = 2; })},
      {",time=10,,count=2,", with([](auto& p) { p.time = 10, p.count = 2; })},
      {"count=3,count=5", with([](auto& p) { p.count = 5; })},
      {"count=3,count=", with([](auto& p) { p.count = 3; })},
      {"printHeapHistogram=1", with([](auto& p) { p.printHeapHistogram = true; })},
      {"printHeapHistogram=42", with([](auto& p) { p.printHeapHistogram = true; })},
      {"printHeapHistogram=1,printHeapHistogram=0", defaults},
      {"printMemoryUsage=0", with([](auto& p) { p.printMemoryUsage = false; })},
      {"heapHistogramMaxEntries=7", with([](auto& p) { p.heapHistogramMaxEntries = 7; })},
      {"killDeadline=10", with([](auto& p) { p.killDeadline = 10; })},
      {"killDeadline=0", with([](auto& p) { p.killDeadline = 0; })},
      {"endOnThreadDeath=0", with([](auto& p) { p.endOnThreadDeath = false; })},
      {"endOnThreadDeath=1", defaults},
      {"endOnThreadDeath=yes", fault("not a number: endOnThreadDeath=yes")},
      {"killDeadline=", defaults},
      {"killDeadline=ten", fault("not a number: killDeadline=ten")},
      {"heapHistogramWalk=reachable",
       with([](auto& p) { p.heapHistogramWalk = HeapHistogramWalk::Reachable; })},
      {"heapHistogramWalk=reachable,heapHistogramWalk=live", defaults},
      {"heapHistogramWalk=reachable,heapHistogramWalk=",
       with([](auto& p) { p.heapHistogramWalk = HeapHistogramWalk::Reachable; })},
      {"heapHistogramWalk=", defaults},
      {"heapHistogramWalk=Live", fault("not live or reachable: heapHistogramWalk=Live")},
      {"heapHistogramWalk=live ", fault("not live or reachable: heapHistogramWalk=live ")},
      {"heapHistogramWalk=1", fault("not live or reachable: heapHistogramWalk=1")},
      {"heapDumpPath=/tmp/a=b", with([](auto& p) { p.heapDumpPath = "/tmp/a=b"; })},
      {"heapDumpPath=", with([](auto& p) { p.heapDumpPath = ""; })},
      {"heapDumpPath= /with blank", with([](auto& p) { p.heapDumpPath = " /with blank"; })},
      {"gcOverheadPercent=90,gcOverheadWindow=30",
       with([](auto& p) { p.gcOverheadPercent = 90, p.gcOverheadWindow = 30; })},
      {"gcOverheadPercent=+0", with([](auto& p) { p.gcOverheadPercent = 0; })},
      {"gcOverheadPercent=", defaults},
      {"gcOverheadPercent=80,gcOverheadPercent=", with([](auto& p) { p.gcOverheadPercent = 80; })},
      {"gcOverheadWindow=5", with([](auto& p) { p.gcOverheadWindow = 5; })},
      {"gcOverheadPercent=9O", fault("not a number: gcOverheadPercent=9O")},
      {"gcOverheadWindow=-1", fault("not a number: gcOverheadWindow=-1")},
      {"GcOverheadPercent=90", fault("unknown option: GcOverheadPercent")},
      {"time=+7", with([](auto& p) { p.time = 7; })},
      {"time=007", with([](auto& p) { p.time = 7; })},
      {"time=18446744073709551615", with([](auto& p) { p.time = UINT64_MAX; })},
      {"time", fault("invalid option: time")},
      {"time=1,bogus", fault("invalid option: bogus")},
      {"Time=1", fault("unknown option: Time")},
      {" time=1", fault("unknown option:  time")},
      {"=", fault("unknown option: ")},
      {"=5", fault("unknown option: ")},
      {"unknown=1,time=5", fault("unknown option: unknown")},
      {"time=5,unknown", fault("invalid option: unknown")},
      {"printHeapHistogram=true", fault("not a number: printHeapHistogram=true")},
      {"time=-1", fault("not a number: time=-1")},
      {"time=+", fault("not a number: time=+")},
      {"time=++1", fault("not a number: time=++1")},
      {"time= 1", fault("not a number: time= 1")},
      {"time=1 ", fault("not a number: time=1 ")},
      {"count=18446744073709551616", fault("not a number: count=18446744073709551616")},
      {"count=99999999999999999999", fault("not a number: count=99999999999999999999")},
      {"heapDumpGzipLevel=6", with([](auto& p) { p.heapDumpGzipLevel = 6; })},
      {"heapDumpGzipLevel=9", with([](auto& p) { p.heapDumpGzipLevel = 9; })},
      {"heapDumpGzipLevel=0", defaults},
      {"heapDumpGzipLevel=1,heapDumpGzipLevel=", with([](auto& p) { p.heapDumpGzipLevel = 1; })},
      {"heapDumpGzipLevel=10", fault("not a gzip level from 0 to 9: heapDumpGzipLevel=10")},
      {"heapDumpGzipLevel=18446744073709551615",
       fault("not a gzip level from 0 to 9: heapDumpGzipLevel=18446744073709551615")},
      {"heapDumpGzipLevel=fast", fault("not a number: heapDumpGzipLevel=fast")},
      {"terminationMessagePath=/dev/termination-log",
       with([](auto& p) { p.terminationMessagePath = "/dev/termination-log"; })},
      {"terminationMessagePath=", defaults},
      {"terminationMessagePath=/a,terminationMessagePath=",
       with([](auto& p) { p.terminationMessagePath = "/a"; })},
      {"time=1\xff", fault("options are not valid UTF-8")},
      {"heapDumpPath=/d\xc3", fault("options are not valid UTF-8")},
      {"heapReserve=auto", defaults},
      {"heapReserve=0,heapReserve=auto", defaults},
      {"heapReserve=64m,heapReserve=", with([](auto& p) { p.heapReserve = 64u << 20; })},
      {"heapReserve=0", with([](auto& p) { p.heapReserve = 0; })},
      {"heapReserve=1048576", with([](auto& p) { p.heapReserve = 1u << 20; })},
      {"heapReserve=1024k", with([](auto& p) { p.heapReserve = 1u << 20; })},
      {"heapReserve=+2G", with([](auto& p) { p.heapReserve = 2ull << 30; })},
      {"heapReserve=1023k", fault("under 1m and not 0: heapReserve=1023k")},
      {"heapReserve=1", fault("under 1m and not 0: heapReserve=1")},
      {"heapReserve=Auto", fault("not a size: heapReserve=Auto")},
      {"heapReserve=m", fault("not a size: heapReserve=m")},
      {"heapReserve=1mb", fault("not a size: heapReserve=1mb")},
      {"heapReserve=1t", fault("not a size: heapReserve=1t")},
      {"heapReserve=-1m", fault("not a size: heapReserve=-1m")},
      {"heapReserve=17179869184g", fault("not a size: heapReserve=17179869184g")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentParameters::parse_parameters(c.options), c.expected)
        << (c.options ? c.options : "(null)");
  }
}

}  // namespace
}  // namespace tarnvik::controller
