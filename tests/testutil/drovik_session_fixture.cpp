/*
 * Logs a session in to the simulator before each test and offers checks on the requests and the
 * log that follow. The simulator records the requests, and the log capture holds the text searched
 * for secrets. The zip writer stands apart and uses no fixture state.
 */
#include "testutil/drovik_session_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

#include "drovik/documents.hpp"

namespace kiv::testing {

DrovikSessionTest::DrovikSessionTest() {
  model::Drovik drovik;
  drovik.URL = sim_.url();
  drovik.Username = std::string(sim::DrovikSim::kAdminUser) + "@" + sim::DrovikSim::kAdminOrg;
  drovik.Password = sim::DrovikSim::kAdminPassword;
  auto session = drovik::NewDrovikSession(drovik, sim_.certificate());
  if (!session) throw std::runtime_error("login to the simulator failed: " + session.error().message());
  session_ = std::move(*session);
  // Drops the login's own requests, so that calls() starts with those the test causes.
  sim_.clearRequests();
}

std::vector<std::string> DrovikSessionTest::calls() const { return callsUnder(""); }

std::vector<std::string> DrovikSessionTest::callsUnder(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& request : sim_.requests()) {
    // The prefix is compared by characters, not path segments: "/api" also matches "/apis". An
    // empty prefix matches every path, which calls() relies on.
    if (request.path.starts_with(prefix)) out.push_back(request.method + " " + request.path);
  }
  return out;
}

void DrovikSessionTest::expectNotLogged(const std::string& secret) const {
  // An empty string is found in any text, so it would be reported as a leak. The assertion leaves
  // this function only; the calling test continues.
  ASSERT_FALSE(secret.empty());
  std::string text = log_.text();
  EXPECT_EQ(text.find(secret), std::string::npos) << "the secret is in the log";
  EXPECT_EQ(text.find(drovik::escapeXml(secret)), std::string::npos) << "the escaped secret is in the log";
}

void writeZip(const std::filesystem::path& path,
              const std::vector<std::pair<std::string, std::string>>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("cannot write " + path.string());
  }
  for (const auto& [name, content] : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    // The entry's header carries the size, so it is set before the header is written, and the data
    // follows.
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_write_header(a, entry);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace kiv::testing
