#include "testutil/reply_bombs.hpp"

#include <fmt/format.h>

namespace kiv::testing {

std::string jsonWideArray(std::size_t bytes) {
  std::string text = "[{}";
  text.reserve(bytes + 4);
  while (text.size() + 3 < bytes) text += ",{}";
  return text + "]";
}

std::string jsonWideObject(std::size_t bytes) {
  std::string text = "{";
  text.reserve(bytes + 32);
  for (std::size_t i = 0; text.size() + 16 < bytes; ++i)
    text += fmt::format("{}\"{}\":0", i == 0 ? "" : ",", i);
  return text + "}";
}

std::string jsonLongString(std::size_t bytes) {
  return "\"" + std::string(bytes > 2 ? bytes - 2 : 0, 'x') + "\"";
}

std::string xmlManyElements(const std::string& root, std::size_t bytes) {
  std::string text = "<" + root + ">";
  text.reserve(bytes + 64);
  while (text.size() + root.size() + 8 < bytes) text += "<a/>";
  return text + "</" + root + ">";
}

std::string xmlManyAttributes(const std::string& root, std::size_t bytes) {
  std::string text = "<" + root;
  text.reserve(bytes + 32);
  for (std::size_t i = 0; text.size() + 16 < bytes; ++i) text += fmt::format(" a{}=\"\"", i);
  return text + "/>";
}

namespace {

constexpr std::size_t kHuge = std::size_t{32} << 20;

std::string bytesRefusal(const std::string& url, const ReplyBudget& budget) {
  const std::string bound = budget.bytes % (1u << 20) == 0 ? fmt::format("{} MiB", budget.bytes >> 20)
                                                           : fmt::format("{} KiB", budget.bytes >> 10);
  return fmt::format("{}\": the reply is larger than {}, the most that is read", url, bound);
}

std::string valuesRefusal(const std::string& url, const ReplyBudget& budget, std::string_view what) {
  return fmt::format("the reply of {} holds more than {} {}, the most read from it", url, budget.values,
                     what);
}

}  // namespace

std::vector<Bomb> jsonBombs(const std::string& url, const ReplyBudget& budget) {
  const std::size_t within = budget.bytes - 1024;
  return {
      {"wide array", jsonWideArray(kHuge), bytesRefusal(url, budget)},
      {"long string", jsonLongString(kHuge), bytesRefusal(url, budget)},
      {"wide array within bytes", jsonWideArray(within), valuesRefusal(url, budget, "values")},
      {"wide object within bytes", jsonWideObject(within), valuesRefusal(url, budget, "values")},
  };
}

std::vector<Bomb> xmlBombs(const std::string& url, const ReplyBudget& budget, const std::string& root) {
  const std::size_t within = budget.bytes - 1024;
  const std::string_view what = "elements and attributes";
  return {
      {"many elements", xmlManyElements(root, kHuge), bytesRefusal(url, budget)},
      {"many elements within bytes", xmlManyElements(root, within), valuesRefusal(url, budget, what)},
      {"many attributes within bytes", xmlManyAttributes(root, within), valuesRefusal(url, budget, what)},
  };
}

MeasuredRun runMeasured(const std::string& program, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env, const std::string& input) {
  std::vector<std::string> timed = {"-f", "kiv-test-maxrss=%M", program};
  timed.insert(timed.end(), args.begin(), args.end());
  MeasuredRun run{runProgram("/usr/bin/time", timed, env, input)};
  const std::string marker = "kiv-test-maxrss=";
  if (std::size_t at = run.result.err.rfind(marker); at != std::string::npos) {
    run.peakKiB = std::stol(run.result.err.substr(at + marker.size()));
    run.result.err.erase(at);
  }
  return run;
}

}  // namespace kiv::testing
