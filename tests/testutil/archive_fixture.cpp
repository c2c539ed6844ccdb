/*
 * Produces tar archives for tests in two ways. writeSparseArchive() and writeArchive() let
 * libarchive write a file, and their assertions return early on failure, with the unique_ptr
 * deleters freeing the handles. handMadeTarEntry() and endOfArchive() instead build the bytes as
 * strings, from helpers that make header blocks, padding and pax records, so a header may say
 * things that don't fit the data.
 */
#include "testutil/archive_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <numeric>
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
  // Maps the 21 bytes of kData as the only data, from offset 0. The rest of the declared size is a
  // hole and takes no room, so even a declared GiB makes a small file.
  archive_entry_sparse_add_entry(entry.get(), 0, static_cast<la_int64_t>(kData.size()));
  ASSERT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK) << archive_error_string(a.get());
  ASSERT_EQ(archive_write_data(a.get(), kData.data(), kData.size()), static_cast<la_ssize_t>(kData.size()));
  // Closing writes what is still buffered and the end of the archive. It is asserted here because
  // the deleter would discard an error.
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
    // A tar header goes out ahead of its data, so the size has to be known before the header is
    // written.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    // A name that is no UTF-8 draws a warning, and is written as it is.
    ASSERT_GE(archive_write_header(a.get(), entry.get()), ARCHIVE_WARN) << archive_error_string(a.get());
    ASSERT_EQ(archive_write_data(a.get(), content.data(), content.size()),
              static_cast<la_ssize_t>(content.size()));
  }
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK) << archive_error_string(a.get());
}

namespace {
constexpr std::size_t kBlock = 512;

// A ustar header block: octal numbers, the checksum over the block with its
// own field taken as spaces.
std::string ustarHeader(const std::string& name, char type, std::int64_t size) {
  // Starts out as zero bytes, which leaves fields that are not set empty and text shorter than its
  // field terminated.
  std::string block(kBlock, '\0');
  auto put = [&block](std::size_t offset, const std::string& text) {
    block.replace(offset, text.size(), text);
  };
  // The name field has 100 bytes; stopping at 99 keeps a terminating null.
  put(0, name.substr(0, 99));
  put(100, "0000600");
  put(108, "0000000");
  put(116, "0000000");
  // Eleven octal digits, with the twelfth byte left null: 1024 is written as 00000002000.
  put(124, fmt::format("{:011o}", size));
  put(136, "00000000000");
  // The spaces must be in place before the sum is taken. They count as 32 each, and a reader
  // checking the block assumes the same.
  put(148, std::string(8, ' '));
  block[156] = type;
  // The explicit length keeps the null in the string; from the literal alone it would end after
  // "ustar".
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  const unsigned sum = std::accumulate(block.begin(), block.end(), 0U, [](unsigned total, char c) {
    return total + static_cast<unsigned char>(c);
  });
  // Six digits are enough, as 512 bytes of 255 add up to 130560, octal 377000. The null goes after
  // them, and the last of the eight spaces remains.
  put(148, fmt::format("{:06o}", sum));
  block[154] = '\0';
  return block;
}

std::string padded(std::string data) {
  // The outer remainder keeps full blocks from growing: 100 bytes get 412 more, while 0 or 512 get
  // none.
  data.append((kBlock - data.size() % kBlock) % kBlock, '\0');
  return data;
}

// "<length> <key>=<value>\n", the length counting its own digits.
std::string paxRecord(const std::string& key, const std::string& value) {
  const std::size_t rest = key.size() + value.size() + 3;
  // The 3 in `rest` stands for the space, the "=" and the newline. The search begins with room for
  // one digit and goes up until the number fits itself: "path" and "a" give 8 + 1 = 9, while
  // "path" and "ab" have a rest of 9, where 10 fails and 11 fits.
  std::size_t length = rest + 1;
  while (std::to_string(length).size() + rest != length) ++length;
  return fmt::format("{} {}={}\n", length, key, value);
}
}  // namespace

std::string handMadeTarEntry(const std::string& name, std::int64_t declaredSize,
                             const std::vector<std::pair<std::string, std::string>>& paxRecords,
                             const std::string& data) {
  std::string archive;
  if (!paxRecords.empty()) {
    std::string records;
    for (const auto& [key, value] : paxRecords) records += paxRecord(key, value);
    // The header gives the length of the records before padding. Type 'x' makes them apply to the
    // entry that follows, so this block has to precede that entry's own header.
    archive += ustarHeader("PaxHeader", 'x', static_cast<std::int64_t>(records.size()));
    archive += padded(records);
  }
  // declaredSize is written as given and not compared with the length of `data`, so the two can
  // differ on purpose.
  archive += ustarHeader(name, '0', declaredSize);
  return archive + data;
}

std::string endOfArchive(std::size_t dataSize) {
  // Takes the length of the data already appended: 100 gives 412 bytes of padding plus 1024 for
  // the two empty blocks, 1436 in all; 0 gives just the 1024.
  return std::string((kBlock - dataSize % kBlock) % kBlock + 2 * kBlock, '\0');
}

}  // namespace kiv::testing
