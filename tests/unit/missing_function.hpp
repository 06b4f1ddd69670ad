#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace tarnvik::unittest {

// One row of a table of function-table entries that a JVM could leave empty: the function's
// name, and how a fresh scene is made to lack it.
template <class Scene>
struct MissingFunction {
  const char* name;
  void (*take_out)(Scene&);
};

// For each row, on a fresh scene without that function, `run` must stop the process with
// "{Name} function not found" and nothing more.
template <class Scene, std::size_t N, class Run>
void expect_each_missing_function_stops(const MissingFunction<Scene> (&rows)[N], Run run) {
  for (const auto& row : rows) {
    Scene scene;
    row.take_out(scene);
    std::string stop_line = "^";
    stop_line += row.name;
    stop_line += " function not found\n$";
    EXPECT_DEATH(run(scene), stop_line) << row.name;
  }
}

}  // namespace tarnvik::unittest
