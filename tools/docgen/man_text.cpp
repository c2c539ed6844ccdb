/*
 * Supplies the fixed manual text that the command tree cannot provide, together with a table of
 * the flags each command requires. The section functions take no input and return man markup; only
 * strictExitTable fills values in, taking the statuses from constants. The table is read through
 * requiredFlags, and unknownRequiredFlags compares its entries with the flags a command really
 * has. The docgen program makes that comparison for the commands of its tree before it writes
 * either output file, and ends with status 1 on a mismatch. The sections refer to one another by
 * heading and repeat some facts, so a change to one often needs the same change in another.
 */
#include "docgen/man_text.hpp"

#include <fmt/format.h>

#include <map>

#include "commands/action_outcome.hpp"

namespace kiv::docgen {
namespace {

// The map is built on the first call and lives until the program ends, so the returned reference
// and iterators into it stay valid. Returning a reference matters to requiredFlags: it calls this
// twice and compares an iterator from one call with end() from the other, which is only defined
// when both belong to the same map.
const std::map<std::string, std::vector<RequiredFlag>>& requiredTable() {
  // The key is the command path with its words separated by one space, and each entry pairs a flag
  // name without dashes with the environment variable that can supply its value, or an empty
  // string when there is none. For connect, admin-pass can come from KIV_ADMIN_PASS while url has
  // to be given as a flag. When a command is renamed its key must follow, because a path that is
  // not found simply counts as having no required flags. The variables named here are also
  // described in environmentSection.
  static const std::map<std::string, std::vector<RequiredFlag>> table = {
      {"connect",
       {{"url", ""}, {"admin-user", ""}, {"admin-pass", "KIV_ADMIN_PASS"}, {"sa-user", ""},
        {"sa-pass", "KIV_SA_PASS"}}},
      {"export", {{"key", "KIV_ARCHIVE_KEY"}}},
      {"import", {{"key", "KIV_ARCHIVE_KEY"}}},
      {"args set", {{"k", ""}}},
      {"args del", {{"k", ""}}},
      {"k8s-cluster set-address", {{"cluster-ref-id", ""}, {"external-address", ""}}},
      {"k8s-cluster del-address", {{"cluster-ref-id", ""}}},
  };
  return table;
}

}  // namespace

// Looks the path up by exact match and returns a copy of its entry in table order. A path without
// an entry gives an empty list and is no error, so a caller can ask about every command in the
// tree: "args set" gives the one flag k, while "args" alone gives nothing.
std::vector<RequiredFlag> requiredFlags(const std::string& path) {
  auto it = requiredTable().find(path);
  // The empty vector is spelled out because both branches of the conditional need a common type,
  // and a bare pair of braces is not an expression that could stand there.
  return it == requiredTable().end() ? std::vector<RequiredFlag>{} : it->second;
}

// Returns the names that the table marks as required for this path but that are absent from the
// command's own flag list, in table order. An empty result means that each entry fits or that the
// path has no entry. If "args set" had its flag k renamed to key, the result would be the single
// name k, and the docgen program would report it and write no documentation.
std::vector<std::string> unknownRequiredFlags(const std::string& path, const cli::Command& command) {
  std::vector<std::string> unknown;
  // requiredFlags returns by value, and the range-for keeps that temporary vector alive until the
  // loop ends, so the reference to each element stays valid inside the body.
  for (const auto& required : requiredFlags(path)) {
    bool found = false;
    // Once a name has matched, found stays true for the remaining flags, so the position of the
    // match does not matter. The comparison is exact and case-sensitive, and a command without
    // flags leaves found false.
    for (const auto& flag : command.flags) found = found || flag.name == required.name;
    // The name is copied into the result, which therefore outlives the temporary list it was read
    // from.
    if (!found) unknown.push_back(required.name);
  }
  return unknown;
}

// Explains which setting answers which question, and has to agree with environmentSection on it:
// KIV_ASSUME_YES covers only the re-create and re-initialise questions, and the two fingerprint
// variables cover only the certificate ones. The text sends the reader to ENVIRONMENT and EXIT
// STATUS by name, so renaming one of those headings would leave these references pointing nowhere.
std::string questionsSection() {
  // The raw string hands its backslashes to the man formatter unchanged. The text starts directly
  // after the opening parenthesis and ends with a line break, so that the section heading, and
  // whatever is appended after it, begins at the start of a line; a request such as .SH is
  // recognised only there. For the same reason a sentence must not be wrapped so that a line
  // begins with a dot or an apostrophe. A hyphen that readers may copy is written with a
  // backslash, which yields a real minus sign.
  return R"(.SH QUESTIONS
Some steps ask before they go on. The question is printed on standard output
without a line break and one line is read from standard input; only the exact
answer \fByes\fR agrees. Anything else, an empty line and the end of input
included, refuses.
.TP
.B Are you sure to re\-create it? (yes):
Asked by every command that has an action (\fBimport\fR included) when the
master key of the system file does not fit its check token, and on a new
appliance, whose system file is created empty. \fByes\fR creates a new master
key with the default cipher; the runtime file that was there is kept as
\fI/etc/KIVEnvironments.old\fR. A refusal ends the run at once with status 0.
.TP
.B Are you sure to reinitlalize the configuration file? (yes):
Asked by \fBinit\fR. A refusal ends \fBinit\fR without a change.
.TP
.B agree(yes):
Asked by \fBconnect\fR after the table of Drovik's server certificate, when its
fingerprint differs from the stored one (always on the first connect). A refusal
ends \fBconnect\fR silently.
.TP
.B Do you accept the finger prints for AMQP from \fIhost\fP ... agree(yes)?
Asked by \fBconnect\fR over AMQP on every run when Drovik's broker uses TLS. A
refusal ends \fBconnect\fR.
.PP
A script answers them without a terminal: \fBKIV_ASSUME_YES=1\fR answers the
first two with \fByes\fR; \fBKIV_DROVIK_FINGERPRINT\fR and
\fBKIV_AMQP_FINGERPRINT\fR answer the certificate questions by comparing the
fingerprint shown with the one expected (see \fBENVIRONMENT\fR). The questions
are still printed; with \fBKIV_STRICT_EXIT=1\fR or \fBKIV_OUTPUT=json\fR a
question answered from the environment ends its line, so that what follows
starts a line of its own. Piping \fByes\fR into the command
also answers every question with yes, certificates included, which accepts any
certificate: prefer the fingerprints. With \fBKIV_STRICT_EXIT=1\fR a refused or
unanswered question ends the run with the trust status (see \fBEXIT STATUS\fR)
and one line on standard error names it. A refusal by a pin is told on
standard error in any case, with the variable, the pinned and the offered
fingerprint. With \fBKIV_OUTPUT=json\fR the questions and the
certificate table go to standard error.
)";
}

// The status 75 given under KIV_LOCK_TIMEOUT is plain text here, as it is in the case statement of
// examplesSection, whereas strictExitTable prints kExitTemporary. Changing that constant therefore
// updates the table but not these two places. The default wait of 30 seconds and the range from 0
// to 86400 are written out by hand as well.
std::string environmentSection() {
  // In the .BR lines the arguments alternate between bold and roman, so the quoted comma and space
  // form one roman argument between two bold variable names. Without the quotes the space would
  // separate arguments and vanish from the output.
  return R"(.SH ENVIRONMENT
With none of the \fBKIV_\fR variables set, every output and exit status is as
described above. \fBKIV_STRICT_EXIT\fR and \fBKIV_ASSUME_YES\fR are switched on by
the value \fB1\fR only; a value of \fBKIV_STRICT_EXIT\fR other than \fB1\fR,
\fB0\fR or empty is named in one warning line on standard error.
.TP
.B KIV_STRICT_EXIT=1
A command that reports a failure ends with a status that says what to do about
it, and so does a question that was refused or could not be answered (standard
input closed); see \fBEXIT STATUS\fR. A failure that the console leaves silent
(a refused question, \fBinit\fR whose cipher, block size and padding do
not fit together) prints one line on standard error, starting with
\fBkiv:\fR, that names the cause. Standard output stays the same.
.TP
.B KIV_OUTPUT=json
\fBshow\fR, \fBargs\fR, \fBk8s\-cluster list\fR (and the list that
\fBset\-address\fR and \fBdel\-address\fR end with) and the summary of
\fBconnect\fR print one JSON document on standard output instead of their
table; questions, the certificate table, progress, messages and errors go to
standard error, and so do help and usage text; \fB\-\-version\fR prints a
document too. See \fBJSON OUTPUT\fR. \fBtext\fR or an empty value keeps the
tables; any other value keeps them too and is named in one warning line on
standard error.
.TP
.B KIV_ASSUME_YES=1
Answers the re\-create and re\-initialise questions with \fByes\fR without
reading standard input. It never answers a certificate question.
.TP
.BR KIV_DROVIK_FINGERPRINT ", " KIV_AMQP_FINGERPRINT
The expected SHA\-256 fingerprint of Drovik's server certificate and of the AMQP
broker's certificate, as the certificate table shows it; letter case and colons
do not matter. When set, the matching question is answered from it without
reading standard input: accepted when the fingerprint matches, refused otherwise.
A Drovik certificate that does not match the pin is refused even when it is the
one stored by an earlier connect. A value that is not 64 hexadecimal digits
(colons between pairs optional) is a usage error before any connection.
.TP
.BR KIV_ADMIN_PASS ", " KIV_SA_PASS ", " KIV_AMQP_PASS
The values of \fB\-\-admin\-pass\fR (\fBconnect\fR and \fBupgrade\fR),
\fB\-\-sa\-pass\fR and \fB\-\-amqp\-pass\fR (\fBconnect\fR) when the flag is not
given (an empty flag counts as not given); a flag given wins. They never show
in the process list or the shell history, and never reach the log or any
output. A password or key given as a flag is overwritten with \fBx\fR in the
process's own command line as soon as \fBkiv\fR starts, so the process list
shows only its length; until then (the moment the program is being loaded)
any account can read it there, and it stays in the shell history.
.TP
.B KIV_ARCHIVE_KEY
The value of \fB\-\-key\fR of \fBexport\fR and \fBimport\fR when the flag is not
given.
.TP
.B KIV_LOCK_TIMEOUT
How many whole seconds (0 to 86400) a run waits for the configuration lock
that another run holds, instead of 30; \fB0\fR gives up at once. A run that
gives up is temporary (75 under \fBKIV_STRICT_EXIT=1\fR). Any other value
keeps the 30 seconds and is named in one warning line on standard error.
.TP
.B NO_COLOR
Any non\-empty value prints the password\-policy report without colour
sequences. With \fBKIV_OUTPUT=json\fR the report has none either when
standard error is not a terminal.
.TP
\fBhttps_proxy\fR, \fBhttp_proxy\fR, \fBno_proxy\fR (and their upper\-case forms)
Proxy settings that the requests to Drovik follow; the certificate question
fetches the certificate through the same proxy. Loopback addresses, the local
management service included, are always reached directly.
.TP
.B PATH
Where \fBbash\fR finds \fBsystemctl\fR to restart \fBkiv.service\fR.
.TP
.B KIV_SANDBOX_ROOT
Read by \fBkiv\-sandbox\fR only, the build of the same tool for tests: an
existing absolute directory below which every file location resolves, file
names given on the command line included.
)";
}

// Paths, owners and modes are literal text, not taken from the code that creates the files, so a
// change there has to be repeated here. Several entries depend on each other: the .new file
// belongs to the replacement done by init and import, the .old file to the re-create question in
// questionsSection, and the temporary names are built from the names of the files they replace.
std::string filesSection() {
  // A .TQ line adds a further tag to the .TP entry before it, which lets several paths share one
  // description. Using .TP for each would start a new entry and leave the earlier paths without
  // text.
  return R"(.SH FILES
.TP
.I /etc/KIVSystem
System file: master key, check token, cipher settings and the authentication
token of the appliance's services. Created empty, owned by tarsel\-kiv with mode
0660, when missing; replaced by \fBinit\fR, \fBimport\fR and a re\-creation.
.TP
.I /etc/KIVEnvironments
Runtime file: Drovik endpoint and certificate fingerprint, service account, AMQP
and MQTT settings, additional arguments. Created like the system file; read
before and written back after every command that has an action.
.TP
.I /etc/KIVTrust
The servers root accepted, as \fIorigin\fB=\fIfingerprint\fR lines: every
certificate question answered \fByes\fR and every pin, recorded by root, mode
0600. A fingerprint in the runtime file counts as accepted only where this
file agrees for that origin. Refused when another account owns it or may write
it or its directory. While it does not exist (an appliance configured by an
older version), \fBupgrade\fR trusts the stored fingerprint with a warning.
.TP
.I /etc/KIVSystem.lock
The lock that keeps two runs apart; empty. Created by root owned by tarsel\-kiv,
mode 0660, so that the account can run the tool too. A run waits for it before it
loads anything.
.TP
.I /etc/KIVEnvironments.new
The runtime file re\-encrypted under a new master key while \fBinit\fR or
\fBimport\fR replaces both files; the next run finishes the change or drops it.
.TP
.I /etc/KIVEnvironments.old
The runtime file as it was before the first save after \fByes\fR to the
re\-create question; owner and mode kept.
.TP
.I /etc/.KIVSystem.tmp\-*
.TQ
.I /etc/.KIVEnvironments.tmp\-*
.TQ
.I /etc/.KIVEnvironments.new.tmp\-*
Temporary files of a replacement, renamed over their target when complete. One
left by a killed run is removed by the next run. Where \fI/etc\fR does not let
the running account create them, the file is rewritten in place instead.
.TP
.I /opt/tarsel/kiv
Working directory of every run.
.TP
.I /opt/tarsel/kiv/log/kiv\-cli.log
Log of every run as JSON lines, appended, never rotated by the tool. Created
owned by tarsel\-kiv, mode 0660; it must be a regular file, not a link. The
directory must exist (the package makes it).
.TP
.I /opt/tarsel/kiv/kiv\-config.tar
Default archive that \fBexport\fR writes (mode 0600, owned by the account that
ran it) and \fBimport\fR reads; \fB\-\-file\-name\fR names another. \fBexport\fR
refuses a symbolic link and the tool's own files as its target.
.TP
.I /opt/tarsel/kiv/plugin.zip
UI plugin package that \fBconnect\fR and \fBupgrade\fR install into Drovik; it
ships with the appliance.
.TP
.I /etc/passwd
.TQ
.I /etc/group
The ids of the account tarsel\-kiv, which owns the files the tool creates.
.TP
.I /etc/ssl/certs
The system's certificate authorities, trusted besides the accepted Drovik
certificate.
.TP
.I /etc/hosts
The address of \fBlocalhost\fR, where the management service listens on port 8086.
)";
}

// The fingerprint pipeline ends in the form the tool shows: cut keeps what follows the equals sign
// in the openssl output, and tr turns the letters to lower case. The length given follows from
// SHA-256: 32 bytes make 64 hexadecimal digits, and 31 colons between the pairs bring that to 95
// characters. The scripts redirect standard input from /dev/null so that a question not answered
// by a variable meets the end of input and is refused instead of waiting.
std::string examplesSection() {
  // The delimiter man is needed because the script example contains a closing parenthesis followed
  // directly by a double quote, after .connected, which would end a plain raw string in the middle
  // of the text. In the markup, \e prints the backslash that continues a shell line and \(aq
  // prints a straight apostrophe, so that the commands can be copied into a shell.
  return R"man(.SH EXAMPLES
First run on a new appliance: the first command asks the re\-create question;
answer \fByes\fR. To choose the cipher instead:
.PP
.EX
kiv init \-\-cipher AES_CBC \-\-block\-size 256 \-\-padding PKCS5Padding
.EE
.PP
Connect over AMQP, then check:
.PP
.EX
kiv connect \-\-url https://drovik.example.com \e
    \-\-admin\-user administrator@system \-\-admin\-pass \(aqAdm1n!pass\(aq \e
    \-\-sa\-user kiv\-service \-\-sa\-pass \(aqServ1ce!pass\(aq \e
    \-\-amqp\-user kiv \-\-amqp\-pass \(aqAmqp!pass1\(aq \-\-amqp\-exchange systemExchange
kiv show
.EE
.PP
Connect over MQTT:
.PP
.EX
kiv connect \-\-mqtt \-\-url https://drovik.example.com \e
    \-\-admin\-user administrator@system \-\-admin\-pass \(aqAdm1n!pass\(aq \e
    \-\-sa\-user kiv\-service \-\-sa\-pass \(aqServ1ce!pass\(aq
.EE
.PP
Move the configuration: on the old appliance, then on the new one after copying
the archive:
.PP
.EX
kiv export \-\-key \(aqMove!Key2024\(aq \-\-file\-name /root/kiv\-config.tar
kiv import \-\-key \(aqMove!Key2024\(aq \-\-file\-name /root/kiv\-config.tar
.EE
.PP
After the appliance software was updated:
.PP
.EX
kiv upgrade \-\-admin\-user administrator@system \-\-admin\-pass \(aqAdm1n!pass\(aq
.EE
.PP
From a script, with the certificates pinned and the secrets out of the command
line:
.PP
.EX
export KIV_STRICT_EXIT=1 KIV_ASSUME_YES=1
export KIV_DROVIK_FINGERPRINT=\(aq9f:86:d0:81:...\(aq
export KIV_ADMIN_PASS KIV_SA_PASS KIV_AMQP_PASS   # set from a secret store
kiv connect \-\-url https://drovik.example.com \-\-admin\-user administrator@system \e
    \-\-sa\-user kiv\-service \-\-amqp\-user kiv \-\-amqp\-exchange systemExchange < /dev/null
.EE
.PP
Learn a server's fingerprint before pinning it, in the form kiv shows and
compares (32 lower\-case hexadecimal pairs joined by colons, 95 characters);
check it with the server's owner through another channel:
.PP
.EX
openssl s_client \-connect drovik.example.com:443 </dev/null 2>/dev/null \e
    | openssl x509 \-noout \-fingerprint \-sha256 | cut \-d= \-f2 | tr A\-F a\-f
.EE
.PP
Decide from a script whether to connect, and retry only what may pass later:
.PP
.EX
state=$(KIV_OUTPUT=json kiv show < /dev/null)
if [ "$(echo "$state" | jq \-r .connected)" != true ]; then
    KIV_STRICT_EXIT=1 KIV_OUTPUT=json kiv connect ... < /dev/null
    case $? in 0) ;; 75) echo "retry later" ;; *) exit 1 ;; esac
fi
.EE
)man";
}

// Describes the documents twice, as a list of keys and as samples, and both need changing when a
// key is added. The show sample is an MQTT setup on purpose of the rules above it:
// amqp_fingerprint is present but empty, and values holds mqtt keys and no amqp ones. The same
// setting can appear under two names, such as service_account at the top level and sauser within
// values.
std::string jsonOutputSection() {
  // This string is returned as it stands and never passes through fmt, so the braces of the JSON
  // samples are written singly.
  return R"(.SH JSON OUTPUT
With \fBKIV_OUTPUT=json\fR the commands below print one JSON document, indented,
followed by a line break. Every text is a JSON string; control characters and
everything outside ASCII are written as \fB\eu\fR escapes, and bytes that are
not UTF\-8 as U+FFFD. The key names are stable; a later version may add keys,
never rename or remove them.
.SS show, and the summary of connect
The rows of the table are under \fBvalues\fR, keyed by the setting's key name
(the part after \fBkiv.drovik\-endpoint.\fR in the runtime file), with the same
selection as the table: the transport not in use and the secrets are left out;
\fBshow \-s\fR alone adds \fBsapass\fR and \fBamqp\-xpass\fR or
\fBmqtt.ext\-token\fR. Beside them, what a script decides on:
.TP
.B initialised
true when the system file holds a master key and check token.
.TP
.BR cipher ", " block_size ", " padding
The cipher settings of the system file.
.TP
.B connected
true when a connect has completed: a Drovik URL, an extension UUID and a
transport are stored.
.TP
.BR url ", " service_account ", " extension_uuid
The stored Drovik URL, service account name and extension UUID.
.TP
.B transport
\fBamqp\fR, \fBmqtt\fR, or empty when no connect completed.
.TP
.BR drovik_fingerprint ", " amqp_fingerprint
The stored fingerprints of Drovik's and the broker's certificates, in the
95\-character form; empty when none is stored. Always present, whatever the
table shows.
.PP
.EX
{
  "initialised": true,
  "cipher": "AES_CFB",
  "block_size": "128",
  "padding": "NoPadding",
  "connected": true,
  "url": "https://drovik.example.com",
  "transport": "mqtt",
  "service_account": "kiv\-service",
  "extension_uuid": "6f0c2f64\-2d1e\-4c8a\-9a7b\-3e5d1c9f8a21",
  "drovik_fingerprint": "9f:86:d0:81:...",
  "amqp_fingerprint": "",
  "values": {
    "url": "https://drovik.example.com",
    "sauser": "kiv\-service",
    "mqtt.ext\-triplet": "Tarsel/Lumtra/1.0.0",
    "mqtt.topic\-to\-monitor": "...",
    "mqtt.topic\-to\-respond": "...",
    "extension\-uuid": "6f0c2f64\-2d1e\-4c8a\-9a7b\-3e5d1c9f8a21"
  }
}
.EE
.PP
\fBconnect\fR prints the document after a successful run only; its closing
line goes to standard error.
.SS args list, set, del
.TP
.B arguments
An object of the additional arguments, key to value, as the table shows them.
.PP
.EX
{
  "arguments": {
    "jvm.heap": "2g"
  }
}
.EE
.SS k8s\-cluster list, set\-address, del\-address
.TP
.B clusters
A list with one object per cluster, in the service's order, with the keys
\fBref_id\fR, \fBname\fR, \fBorg_name\fR and \fBexternal_address\fR (the four
columns of the table).
.PP
.EX
{
  "clusters": [
    {
      "ref_id": "c\-17",
      "name": "delta",
      "org_name": "org1",
      "external_address": ""
    }
  ]
}
.EE
)";
}

// Starts with a paragraph request instead of a section heading, because it continues a section
// begun elsewhere. Its wording, "as above", relies on text about the statuses 0 and 1 standing
// before it, so it has to be appended after that text.
std::string strictExitTable() {
  // The number in braces picks the argument by position: {0} is kExitFailure, {1} kExitUsage, {2}
  // kExitTrust, {3} kExitTemporary and {4} kExitAuth. Reordering the arguments would still format
  // without an error but put statuses beside the wrong descriptions. Since the text is a format
  // string, a literal brace added to it must be doubled.
  return fmt::format(
      R"(.PP
With \fBKIV_STRICT_EXIT=1\fR, a failure ends the run with a status that tells a
script what to do about it, in the spirit of \fBsysexits.h\fR; a run that failed
in several ways takes the status of the first failure. Without the variable the
statuses are only 0 and 1, as above.
.TP
.B {0}
Failure: anything not below; read the message.
.TP
.B {1}
Usage error: fix the command line. An unknown command or flag, a required flag
left empty, an upper\-case service account name, a password or key that breaks
the policy, a reserved argument, an unknown cluster, \fBinit\fR settings that
do not fit together.
.TP
.B {2}
Trust refused: a pinned fingerprint that does not match the server's
certificate, or a question refused or left unanswered (standard input closed).
.TP
.B {3}
Temporary: retry later. A name that does not resolve, connection refused or
timed out, a peer that stopped
answering, the configuration lock held by another run, a 5xx reply from Drovik
or the management service, a broker that closed the connection.
.TP
.B {4}
Authentication refused: Drovik refused the administrator's login (401 or 403)
or the broker refused the login or the queue (ACCESS_REFUSED).
)",
      kExitFailure, kExitUsage, kExitTrust, kExitTemporary, kExitAuth);
}

}  // namespace kiv::docgen
