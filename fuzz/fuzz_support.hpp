#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Helpers shared by the fuzz targets.
namespace kiv::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at line feeds (a last piece without one included).
inline std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// A file holding the input, for readers that take a path; one per process,
// rewritten for every input and removed at exit.
class InputFile {
 public:
  explicit InputFile(const char* suffix) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr ? dir : "/tmp") + "/kiv-fuzz-" + std::to_string(::getpid()) + suffix;
  }
  ~InputFile() { ::unlink(path_.c_str()); }
  const std::string& write(std::string_view content) {
    FILE* out = std::fopen(path_.c_str(), "wb");
    if (out != nullptr) {
      std::fwrite(content.data(), 1, content.size(), out);
      std::fclose(out);
    }
    return path_;
  }

 private:
  std::string path_;
};

// Stops the process the way a sanitizer would, so that a broken promise of a
// parser counts like a crash.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

}  // namespace kiv::fuzz
