#include "drovik/plugin_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>

#include <sys/stat.h>

#include "drovik/documents.hpp"
#include "log/log.hpp"
#include "net/reply_budgets.hpp"
#include "util/errno_error.hpp"
#include "util/paths.hpp"
#include "util/safe_open.hpp"

namespace kiv::drovik {
namespace {

using Archive = std::unique_ptr<archive, decltype(&archive_read_free)>;

// A manifest is a few hundred bytes; the cap keeps a damaged or hostile
// package from expanding into memory.
constexpr la_int64_t kManifestLimit = 8 << 20;

// libarchive keeps the message in the handle and may have none, hence the null test. Call this
// before the handle is freed.
Error archiveError(archive* a, const std::string& pluginPath) {
  const char* text = archive_error_string(a);
  return Error(fmt::format("open plugin package {}: {}", pluginPath, text != nullptr ? text : "unreadable"));
}

// Reads the entry the handle currently stands on, in pieces of at most 16384 bytes, until
// libarchive reports 0 for its end.
Result<std::string> readEntry(archive* a, const std::string& pluginPath) {
  std::string data;
  char buffer[16384];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n < 0) return fail(archiveError(a, pluginPath));
    if (n == 0) return data;
    // Counts the bytes actually unpacked, not a size the archive declares, and tests before
    // appending. 512 full pieces make exactly 8388608 bytes and pass; one more byte is refused.
    if (static_cast<la_int64_t>(data.size()) + n > kManifestLimit) {
      return fail(fmt::format("read manifest.json of {}: larger than {} bytes", pluginPath, kManifestLimit));
    }
    data.append(buffer, static_cast<size_t>(n));
  }
}

// A manifest member as text: a string as its characters, absent or null as
// "", anything else as its JSON text.
std::string memberText(const nlohmann::json& manifest, const char* key) {
  auto found = manifest.find(key);
  if (found == manifest.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// Accepts "scope" as one string or as a list, and matches `word` anywhere within a string:
// "tenant,service-provider" satisfies both words. List items that are not strings are passed over.
bool scopeHas(const nlohmann::json& manifest, std::string_view word) {
  auto scope = manifest.find("scope");
  if (scope == manifest.end()) return false;
  if (scope->is_string()) return scope->get<std::string>().find(word) != std::string::npos;
  if (!scope->is_array()) return false;
  for (const nlohmann::json& item : *scope) {
    if (item.is_string() && item.get<std::string>().find(word) != std::string::npos) return true;
  }
  return false;
}

// The plugin descriptor from the manifest of the package open at `fd`.
Result<std::string> readPluginInfo(int fd, const std::string& pluginPath) {
  Archive a(archive_read_new(), archive_read_free);
  if (!a) return fail("open plugin package: out of memory");
  // The seekable reader follows the central directory, as zip readers do,
  // rather than guessing entries from local headers.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), fd, 65536) != ARCHIVE_OK) {
    return fail(archiveError(a.get(), pluginPath));
  }

  nlohmann::ordered_json descriptor = {
      {"pluginName", ""}, {"vendor", ""}, {"description", ""},      {"version", ""},
      {"license", ""},    {"link", ""},   {"tenant_scoped", false}, {"provider_scoped", false},
      {"enabled", false}};
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(archiveError(a.get(), pluginPath));
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || std::string_view(name) != "manifest.json") continue;

    auto text = readEntry(a.get(), pluginPath);
    if (!text) return fail(text.error());
    auto manifest = parseJson(PeerDocument{*text, pluginPath, net::budget::kDefault.values},
                              fmt::format("decode manifest.json of {}", pluginPath));
    if (!manifest) return fail(manifest.error());
    if (manifest->is_null()) *manifest = nlohmann::json::object();
    if (!manifest->is_object()) {
      return fail(fmt::format("decode manifest.json of {}: json: cannot unmarshal {} into an object",
                              pluginPath, manifest->type_name()));
    }
    descriptor["pluginName"] = memberText(*manifest, "name");
    for (const char* key : {"vendor", "description", "version", "license", "link"}) {
      descriptor[key] = memberText(*manifest, key);
    }
    descriptor["enabled"] = true;
    descriptor["tenant_scoped"] = scopeHas(*manifest, "tenant");
    descriptor["provider_scoped"] = scopeHas(*manifest, "service-provider");
  }
  if (archive_read_close(a.get()) != ARCHIVE_OK) {
    log::error("Failed to close file", {{"error", archiveError(a.get(), pluginPath)}});
  }
  return descriptor.dump();
}

}  // namespace

std::string PluginPackage::fileName() const {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<PluginPackage> OpenPluginPackage(const std::string& pluginPath) {
  auto package = OpenPluginPackageFile(pluginPath);
  if (!package) return package;
  if (auto read = ReadPluginManifest(*package); !read) return fail(read.error());
  return package;
}

Status ReadPluginManifest(PluginPackage& package) {
  auto info = readPluginInfo(package.file.get(), package.path);
  if (!info) return fail(info.error());
  package.pluginInfo = std::move(*info);
  return {};
}

Result<PluginPackage> OpenPluginPackageFile(const std::string& pluginPath) {
  PluginPackage package;
  package.path = pluginPath;
  // The opener's errors name the file as given: "open plugin package <path>: ...".
  const std::string shown = "plugin package " + pluginPath;
  auto fd = openRegularFile(pluginPath, O_RDONLY, 0, shown, FinalLink::Follow);
  if (!fd) return fail(fd.error());
  package.file = std::move(*fd);
  struct stat st {};
  if (::fstat(package.file.get(), &st) != 0) return fail(errnoError("open", shown));
  if (st.st_size > kMaxPluginPackageBytes) {
    return fail(
        fmt::format("open plugin package {}: larger than {} MiB", pluginPath, kMaxPluginPackageBytes >> 20));
  }
  package.size = static_cast<std::uint64_t>(st.st_size);
  return package;
}

Result<PluginPackage> OpenInstalledPluginPackage() {
  return OpenPluginPackage(paths::resolve(paths::kPluginPackageFile));
}

}  // namespace kiv::drovik
