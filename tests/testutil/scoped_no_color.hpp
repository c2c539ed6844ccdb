#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kiv::testing {

// NO_COLOR set (or unset, for nullptr) for one scope; tests of the colour
// must not depend on the environment they happen to run in.
class ScopedNoColor {
 public:
  explicit ScopedNoColor(const char* value) {
    if (const char* old = std::getenv("NO_COLOR")) saved_ = old;
    if (value != nullptr)
      ::setenv("NO_COLOR", value, 1);
    else
      ::unsetenv("NO_COLOR");
  }
  ~ScopedNoColor() {
    if (saved_)
      ::setenv("NO_COLOR", saved_->c_str(), 1);
    else
      ::unsetenv("NO_COLOR");
  }
  ScopedNoColor(const ScopedNoColor&) = delete;
  ScopedNoColor& operator=(const ScopedNoColor&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace kiv::testing
