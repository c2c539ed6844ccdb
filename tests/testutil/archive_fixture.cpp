#include "testutil/archive_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <memory>
#include <string_view>

namespace kiv::testing {

void writeSparseArchive(const std::string& path, const std::string& name, std::int64_t declaredSize) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  ASSERT_EQ(archive_write_set_format_pax(a.get()), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK) << archive_error_string(a.get());
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  archive_entry_set_size(entry.get(), declaredSize);
  constexpr std::string_view kData = "kiv.system.version=4\n";
  archive_entry_sparse_add_entry(entry.get(), 0, static_cast<la_int64_t>(kData.size()));
  ASSERT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK) << archive_error_string(a.get());
  ASSERT_EQ(archive_write_data(a.get(), kData.data(), kData.size()), static_cast<la_ssize_t>(kData.size()));
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK) << archive_error_string(a.get());
}

void writeArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  ASSERT_EQ(archive_write_set_format_pax(a.get()), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK) << archive_error_string(a.get());
  for (const auto& [name, content] : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    // A name that is no UTF-8 draws a warning, and is written as it is.
    ASSERT_GE(archive_write_header(a.get(), entry.get()), ARCHIVE_WARN) << archive_error_string(a.get());
    ASSERT_EQ(archive_write_data(a.get(), content.data(), content.size()),
              static_cast<la_ssize_t>(content.size()));
  }
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK) << archive_error_string(a.get());
}

}  // namespace kiv::testing
