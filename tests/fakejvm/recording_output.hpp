#pragma once

#include <string>
#include <vector>

#include "output.hpp"

namespace tarnvik::fakejvm {

// An output stream that keeps every write, or fails each write with a chosen errno.
class RecordingOutput final : public Output {
 public:
  Result<void> write(std::string_view text) override {
    if (fail_with != 0) {
      return std::unexpected(Error::io("write failed", fail_with));
    }
    writes.emplace_back(text);
    return {};
  }

  std::string text() const {
    std::string all;
    for (const auto& piece : writes) {
      all += piece;
    }
    return all;
  }

  std::vector<std::string> writes;
  int fail_with = 0;
};

}  // namespace tarnvik::fakejvm
