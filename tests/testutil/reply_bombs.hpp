#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "testutil/sandbox.hpp"
#include "util/reply_budget.hpp"

// Replies shaped to cost a parser far more than their size, and a way to see
// what a run of the tool costs.
namespace kiv::testing {

// About `bytes` of text: an array of empty objects, an object of small
// members, one long string; XML as one root with many empty elements, or one
// element with many attributes.
std::string jsonWideArray(std::size_t bytes);
std::string jsonWideObject(std::size_t bytes);
std::string jsonLongString(std::size_t bytes);
std::string xmlManyElements(const std::string& root, std::size_t bytes);
std::string xmlManyAttributes(const std::string& root, std::size_t bytes);

// A reply that costs a parser far more than its size, and what its refusal
// must say: the bound in bytes of the reply and its URL, or the URL and the
// bound in values.
struct Bomb {
  const char* name;
  std::string body;
  std::string refusal;  // in the printed error
};

// For an exchange of `url` with `budget`: 32 MiB of the shape (past the
// bytes), and shapes just within the bytes but past the values.
std::vector<Bomb> jsonBombs(const std::string& url, const ReplyBudget& budget);
std::vector<Bomb> xmlBombs(const std::string& url, const ReplyBudget& budget, const std::string& root);

struct MeasuredRun {
  RunResult result;  // standard error without the measurement
  long peakKiB = 0;  // the run's peak resident memory
};

// Runs the program in a child and reads its peak resident memory from the
// child's resource usage (GNU time's %M).
MeasuredRun runMeasured(const std::string& program, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env, const std::string& input);

// How far a run may grow over its baseline, whatever a peer sends.
// AddressSanitizer's shadow and quarantine keep freed memory resident.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kPeerGrowthBoundKiB = 256 * 1024;
#else
inline constexpr long kPeerGrowthBoundKiB = 64 * 1024;
#endif

}  // namespace kiv::testing
