#pragma once

#include "util/reply_budget.hpp"

// What each exchange may cost, in one table. Each is a few times the largest
// real reply of its kind; together with the counted parse they keep a run
// well below 64 MiB over its start, whatever a peer sends (a 4 MiB body, a
// copy of it, its escaped text in an error and at most 65536 built values).
namespace kiv::net::budget {

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;

// Any exchange that names none: small documents (a created record, a token,
// a registration) and error bodies.
inline constexpr ReplyBudget kDefault{.bytes = 1 * kMiB, .values = 16384};
// Drovik's login reply: the session's user, organisation and roles.
inline constexpr ReplyBudget kLoginReply{.bytes = 256 * kKiB, .values = 4096};
// One page of a Drovik query (users, roles, extension services).
inline constexpr ReplyBudget kQueryPage{.bytes = 2 * kMiB, .values = 32768};
// Drovik's AMQP settings: a handful of elements.
inline constexpr ReplyBudget kAmqpSettings{.bytes = 256 * kKiB, .values = 4096};
// The lists of cloud and UI extensions.
inline constexpr ReplyBudget kExtensionList{.bytes = 4 * kMiB, .values = 65536};
// The management service's list of clusters.
inline constexpr ReplyBudget kClusterList{.bytes = 4 * kMiB, .values = 65536};
// The management service's upgrade state: a cause and a few steps.
inline constexpr ReplyBudget kUpgradeState{.bytes = 256 * kKiB, .values = 4096};

}  // namespace kiv::net::budget
