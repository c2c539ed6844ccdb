#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command.hpp"
#include "model/records.hpp"
#include "util/error.hpp"

// KIV_OUTPUT=json (cli::OutputMode::Json): the commands that show state
// (show, args, k8s-cluster, connect's summary) print one JSON document on
// standard output instead of their table, and everything meant for a person
// (questions, the certificate to accept, progress, errors) goes to standard
// error (cli::Invocation::personal), so that a script can parse standard
// output whole. Unset, every byte stays where it was.
namespace kiv {

inline constexpr const char* kOutputVariable = "KIV_OUTPUT";

// Where text for a person goes. Both streams are the entry point's escaping
// sinks (cli::TerminalSinks), so the JSON mode has no escaping of its own for
// what it writes there.
inline std::ostream& consoleOut(const cli::Invocation& inv) { return inv.personal(); }

// Writes `document` and a line break in one write. Every text from outside is
// escaped by the encoding (control characters and everything beyond ASCII as
// \u escapes; bytes that are not UTF-8 become U+FFFD), so nothing raw reaches
// a terminal.
Status printJson(const nlohmann::ordered_json& document, std::ostream& out);

// The state of the appliance a script decides on, with `rows` (key name and
// value, the rows the table shows) under "values".
nlohmann::ordered_json drovikState(const model::System& system, const model::Drovik& drovik,
                                   const std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace kiv
