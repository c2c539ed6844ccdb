// Uploads a large plugin package through the whole HTTP chain (bearer token,
// tracing, libcurl over TLS) to the in-process Drovik simulator and reports
// the peak resident memory of the process. The upload streams from disk, so
// the peak must not follow the package's size.
//
//   kiv-bench-plugin-upload [size in MiB, default 256]

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "drovik/plugin.hpp"
#include "drovik/session.hpp"
#include "sim/drovik_sim.hpp"
#include "sim/drovik_sim_registration.hpp"
#include "testutil/log_capture.hpp"
#include "testutil/sandbox.hpp"

namespace {

// This is 40960 KiB, or 40 MiB, and it does not grow with the size argument. It bounds the whole
// process, simulator included, so holding the default 256 MiB package in memory once would already
// exceed it.
constexpr long kLimitKiB = 40 * 1024;

// VmHWM or VmRSS of this process, in KiB.
long statusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // A line reads like "VmHWM:    12345 kB". The offset skips the key and its colon, and strtol
    // skips the blanks and stops at the unit, giving 12345.
    if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// A zip package with a manifest and `size` bytes of random data, written in
// 1 MiB pieces and stored uncompressed.
void writeLargePackage(const std::string& path, std::uint64_t size) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Options apply to a format already chosen and must be set before the archive is opened. Storing
  // keeps the package about as large as the requested data.
  archive_write_set_options(a, "zip:compression=store");
  archive_write_open_filename(a, path.c_str());
  // The entry header carries the length, so it goes out before the data, and `fill` has to write
  // exactly `length` bytes.
  auto add = [&](const std::string& name, std::uint64_t length, auto fill) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(length));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_write_header(a, entry);
    fill();
    archive_entry_free(entry);
  };
  std::string manifest = R"({"name":"Lumtra","vendor":"Tarsel","version":"1.0.0","scope":["tenant"]})";
  add("manifest.json", manifest.size(), [&] { archive_write_data(a, manifest.data(), manifest.size()); });
  add("assets/blob.bin", size, [&] {
    // The fixed seed gives the same bytes on every run, so runs of one size are comparable.
    std::mt19937_64 random(7);
    std::string piece(1 << 20, '\0');
    // One buffer is refilled for every piece, so writing the package needs about 1 MiB whatever
    // its size. With 2.5 MiB left, the pieces are 1, 1 and 0.5 MiB.
    for (std::uint64_t left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, piece.size()));
      // Only whole 8-byte words are filled. For n = 13 the loop runs once, and the last 5 bytes
      // keep what the buffer held before.
      for (size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t value = random();
        std::memcpy(piece.data() + i, &value, 8);
      }
      archive_write_data(a, piece.data(), n);
      left -= n;
    }
  });
  // Closing writes the zip's central directory, so it must come before anything opens or measures
  // the file.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  kiv::testing::TempDir dir;
  kiv::testing::LogCapture log;
  kiv::sim::DrovikSim sim;
  // The simulator only hashes.
  sim.withRegistration([](kiv::sim::RegistrationState& reg) { reg.keepUploadLimit = 0; });

  std::string path = (dir.path() / "plugin.zip").string();
  // The shift turns MiB into bytes: 256 becomes 268435456.
  writeLargePackage(path, mib << 20);

  kiv::model::Drovik drovik;
  drovik.URL = sim.url();
  drovik.Username = "administrator@System";
  drovik.Password = kiv::sim::DrovikSim::kAdminPassword;
  auto session = kiv::drovik::NewDrovikSession(drovik, sim.certificate());
  if (!session) {
    std::cerr << "login failed: " << session.error().message() << "\n";
    return 1;
  }

  auto package = kiv::drovik::OpenPluginPackage(path);
  if (!package) {
    std::cerr << "open failed: " << package.error().message() << "\n";
    return 1;
  }
  // VmHWM is a high-water mark that does not fall when memory is freed, so this baseline already
  // includes writing the package, starting the simulator and logging in.
  long before = statusKiB("VmHWM");
  auto started = std::chrono::steady_clock::now();
  auto installed = kiv::drovik::InstallPlugin(*session, *package);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  long peak = statusKiB("VmHWM");
  if (!installed) {
    std::cerr << "install failed: " << installed.error().message() << "\n";
    return 1;
  }

  const std::uint64_t received = sim.withRegistration(
      [](kiv::sim::RegistrationState& reg) -> std::uint64_t { return reg.plugins.at(0).receivedSize; });
  // The file size, not `mib << 20`, is the reference, because the zip adds its headers and the
  // manifest to the data.
  std::uint64_t packageSize = std::filesystem::file_size(path);
  std::cout << fmt::format("package:            {} bytes ({} MiB of data)\n", packageSize, mib)
            << fmt::format("received intact:    {}\n", received == packageSize ? "yes" : "NO")
            << fmt::format("upload time:        {:.2f} s ({:.0f} MiB/s)\n", seconds, mib / seconds)
            << fmt::format("peak RSS before:    {} KiB\n", before)
            << fmt::format("peak RSS after:     {} KiB (limit {} KiB)\n", peak, kLimitKiB)
            << fmt::format("log size:           {} bytes\n", std::filesystem::file_size(log.path()));
  // The exit status lets a script judge the run: 0 needs both matching byte counts and a peak
  // strictly below the limit.
  return received == packageSize && peak < kLimitKiB ? 0 : 1;
}
