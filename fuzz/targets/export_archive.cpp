// The export archive reader and the master-key line it decrypts on import.
#include "fuzz/fuzz_support.hpp"
#include "store/config_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so that one path serves the whole run and the destructor removes the file at exit.
  static kiv::fuzz::InputFile file(".tar");
  const std::string& path = file.write(kiv::fuzz::asText(data, size));
  auto entries = kiv::store::readTarEntries(path, "/opt/tarsel/kiv/kiv-config.tar",
                                            {"/etc/KIVSystem", "/etc/KIVEnvironments"});
  if (!entries) return 0;
  // Derived once, on the first archive that can be read, because the passphrase is the same for
  // each input.
  static const std::string key = kiv::store::archiveKeyFrom("Str0ng!Key");
  for (const auto& [name, content] : *entries) {
    auto decrypted = kiv::store::processSystemMasterKey(content, key, false);
    // What the first pass accepts goes back in with the same key and the flag turned. Both results
    // are dropped; only a crash or a sanitizer report counts here.
    if (decrypted) (void)kiv::store::processSystemMasterKey(*decrypted, key, true);
  }
  return 0;
}
