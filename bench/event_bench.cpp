// What one resource-exhaustion event that does not trigger costs the agent: the controller's
// event line, the threshold's ring scan and its line, written to /dev/null as to a log file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "actions/kill.hpp"
#include "controller/agent_controller.hpp"
#include "triggers/threshold.hpp"

namespace tarnvik::controller {
namespace {

void BM_EventBelowThreshold(benchmark::State& state) {
  const int null_fd = open("/dev/null", O_WRONLY);
  FdOutput err(null_fd);
  const auto count = static_cast<std::uint64_t>(state.range(0));
  // A window far longer than the run: every event stays inside it, and none triggers because
  // the ring is reset by a fresh controller before it could fill.
  auto make = [&] {
    std::vector<std::unique_ptr<Action>> actions;
    actions.push_back(std::make_unique<tarnvik::actions::Kill>(SIGKILL, err));
    return std::make_unique<AgentController>(std::move(*Threshold::create(1'000'000, count, err)),
                                             std::move(actions), err);
  };
  auto controller = make();
  std::uint64_t events = 0;
  for (auto _ : state) {
    if (++events == count) {
      state.PauseTiming();
      controller = make();
      events = 1;
      state.ResumeTiming();
    }
    controller->on_oom(env::JniEnv(nullptr),
                       JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR | JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP);
  }
  close(null_fd);
}
BENCHMARK(BM_EventBelowThreshold)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace
}  // namespace tarnvik::controller

BENCHMARK_MAIN();
