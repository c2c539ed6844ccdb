// The plugin package reader. A first byte of 0 takes the rest as the package
// itself; otherwise the rest is the manifest, packed into a well-formed zip,
// so that the JSON reader gets most of the mutations.
#include <archive.h>
#include <archive_entry.h>

#include "drovik/plugin_package.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {
std::string zipWithManifest(std::string_view manifest) {
  std::string out(manifest.size() + 4096, '\0');
  std::size_t used = 0;
  struct archive* zip = archive_write_new();
  archive_write_set_format_zip(zip);
  // Stored, not deflated: a compressor set up for every input cost more than
  // the reader it feeds.
  archive_write_set_format_option(zip, "zip", "compression", "store");
  archive_write_open_memory(zip, out.data(), out.size(), &used);
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "manifest.json");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, static_cast<la_int64_t>(manifest.size()));
  archive_write_header(zip, entry);
  archive_write_data(zip, manifest.data(), manifest.size());
  archive_entry_free(entry);
  archive_write_close(zip);
  archive_write_free(zip);
  out.resize(used);
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static kiv::fuzz::InputFile file(".zip");
  std::string_view rest = kiv::fuzz::asText(data + 1, size - 1);
  const std::string& path = file.write(data[0] == 0 ? std::string(rest) : zipWithManifest(rest));
  (void)kiv::drovik::OpenPluginPackage(path);
  return 0;
}
