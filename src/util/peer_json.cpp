#include "util/peer_json.hpp"

#include <fmt/format.h>

#include <optional>

namespace kiv {
namespace {

// A SAX handler that builds nothing: it counts every value and member name
// and the nesting, and stops the pass at the first one past its limit.
template <typename Json>
class ValueCounter {
 public:
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;

  explicit ValueCounter(const PeerDocument& document) : document_(document) {}

  bool null() { return value(); }
  bool boolean(bool /*unused*/) { return value(); }
  bool number_integer(number_integer_t /*unused*/) { return value(); }
  bool number_unsigned(number_unsigned_t /*unused*/) { return value(); }
  bool number_float(number_float_t /*unused*/, const string_t& /*unused*/) { return value(); }
  bool string(string_t& /*unused*/) { return value(); }
  bool binary(binary_t& /*unused*/) { return value(); }
  bool key(string_t& /*unused*/) { return value(); }
  bool start_object(std::size_t /*unused*/) { return open(); }
  bool start_array(std::size_t /*unused*/) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // A syntax error is left to the parse proper, which words it; everything
  // before it fitted the budget, so that parse builds no more than allowed.
  bool parse_error(std::size_t /*unused*/, const std::string& /*unused*/,
                   const nlohmann::detail::exception& /*unused*/) {
    return false;
  }

  const std::optional<PeerJsonFault>& fault() const { return fault_; }

 private:
  bool value() {
    if (++values_ <= document_.maxValues) return true;
    fault_ = PeerJsonFault{PeerJsonFault::Kind::TooManyValues,
                           fmt::format("the reply of {} holds more than {} values, the most read from it",
                                       document_.source, document_.maxValues)};
    return false;
  }
  bool open() {
    if (++depth_ > kMaxJsonDepth) {
      fault_ = PeerJsonFault{PeerJsonFault::Kind::TooDeep,
                             fmt::format("nested deeper than {} levels", kMaxJsonDepth)};
      return false;
    }
    return value();
  }
  bool close() {
    --depth_;
    return true;
  }

  const PeerDocument& document_;
  std::uint64_t values_ = 0;
  int depth_ = 0;
  std::optional<PeerJsonFault> fault_;
};

}  // namespace

template <typename Json>
std::expected<Json, PeerJsonFault> parsePeerJson(const PeerDocument& document) {
  ValueCounter<Json> counter(document);
  Json::sax_parse(document.text.begin(), document.text.end(), &counter);
  if (const std::optional<PeerJsonFault>& fault = counter.fault()) return std::unexpected(*fault);
  try {
    return Json::parse(document.text.begin(), document.text.end());
  } catch (const typename Json::exception& e) {
    return std::unexpected(PeerJsonFault{PeerJsonFault::Kind::Syntax, e.what()});
  }
}

std::optional<PeerJsonFault> checkPeerJson(const PeerDocument& document) {
  ValueCounter<nlohmann::json> counter(document);
  const bool whole = nlohmann::json::sax_parse(document.text.begin(), document.text.end(), &counter);
  if (const std::optional<PeerJsonFault>& fault = counter.fault()) return fault;
  if (!whole) return PeerJsonFault{PeerJsonFault::Kind::Syntax, "not one JSON document"};
  return std::nullopt;
}

template std::expected<nlohmann::json, PeerJsonFault> parsePeerJson(const PeerDocument&);
template std::expected<nlohmann::ordered_json, PeerJsonFault> parsePeerJson(const PeerDocument&);

}  // namespace kiv
