// Micro-benchmarks of the text paths that grow with their input: the
// key=value reader on a large runtime file, loading and saving that file, the
// tracing layer's dump and masking of a 1 MiB reply, and the bordered table
// printer.
//
//   kiv-bench-text-paths [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/print.hpp"
#include "net/masking.hpp"
#include "net/tracing_transport.hpp"
#include "store/config_service.hpp"
#include "store/kv_format.hpp"

namespace {

// A runtime file with `args` additional arguments after the usual records.
std::string runtimeFile(int args) {
  std::string text = "############# Lumtra runtime environments #############\n\n#Drovik\n";
  text += "kiv.drovik-endpoint.url=https://drovik.example.com\nkiv.drovik-endpoint.sauser=kiv\n";
  text += "kiv.drovik-endpoint.sapass=ENC:q1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0x1c2v3b4==\n\n#Optionals\n";
  for (int i = 0; i < args; ++i)
    text += fmt::format("jvm.option.number{:05}=-Dkiv.value{}=some-setting\n", i, i);
  return text;
}

void KvReaderLargeFile(benchmark::State& state) {
  const std::string text = runtimeFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::istringstream in(text);
    auto values = kiv::store::loadFromReader(in);
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(KvReaderLargeFile)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// What every command does with the runtime file: load it from disk and save it
// back (rendering, temporary file, fsync, rename, directory fsync).
void RuntimeFileLoadAndSave(benchmark::State& state) {
  char dir[] = "/tmp/kiv-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = std::string(dir) + "/KIVEnvironments";
  {
    std::ofstream out(path);
    out << runtimeFile(static_cast<int>(state.range(0)));
  }
  for (auto _ : state) {
    kiv::store::ConfigService config;
    if (!config.LoadRuntimeConfig(path) || !config.SaveToFile(path, false)) {
      state.SkipWithError("load or save failed");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(RuntimeFileLoadAndSave)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);

// About 1 MiB of JSON with a token every few records, like a large query reply.
std::string jsonBody() {
  std::string body = R"({"resultTotal":6000,"values":[)";
  for (int i = 0; body.size() < (1u << 20); ++i) {
    body += fmt::format(R"({{"id":"urn:ostrel:extension:{:08}","name":"ext{}","vendor":"Tarsel",)"
                        R"("token":"{:032x}","enabled":true}},)",
                        i, i, i * 7919);
  }
  body.back() = ']';
  return body + "}";
}

std::string xmlBody() {
  std::string body = R"(<?xml version="1.0"?><QueryResultRecords xmlns="http://www.tarsel.com/drovik/v1.5">)";
  for (int i = 0; body.size() < (1u << 20); ++i) {
    body += fmt::format(R"(<UserRecord name="user{}" href="https://drovik/api/admin/user/{}">)"
                        R"(<Password>secret{}</Password></UserRecord>)",
                        i, i, i);
  }
  return body + "</QueryResultRecords>";
}

void MaskBody(benchmark::State& state) {
  const std::string body = state.range(0) == 0 ? jsonBody() : xmlBody();
  for (auto _ : state) benchmark::DoNotOptimize(kiv::net::maskBodySecrets(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetLabel(state.range(0) == 0 ? "JSON" : "XML");
}
BENCHMARK(MaskBody)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void DumpResponse(benchmark::State& state) {
  kiv::net::TracingTransport tracing(nullptr, int64_t{4} << 20);
  kiv::net::Response response;
  response.status = 200;
  response.reason = "OK";
  response.headers = {{"Content-Type", "application/json;version=39.0"},
                      {"X-Tarsel-Ostrel-Access-Token", "0123456789abcdef0123456789abcdef"}};
  response.body = jsonBody();
  for (auto _ : state) benchmark::DoNotOptimize(tracing.dumpResponse(response));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * response.body.size()));
}
BENCHMARK(DumpResponse)->Unit(benchmark::kMillisecond);

void TablePrinter(benchmark::State& state) {
  std::map<std::string, std::string> kvs;
  std::vector<std::string> keys;
  for (int i = 0; i < state.range(0); ++i) {
    keys.push_back(fmt::format("jvm.option.number{:05}", i));
    kvs[keys.back()] = fmt::format("-Dkiv.value{}=some-setting", i);
  }
  for (auto _ : state) benchmark::DoNotOptimize(kiv::model::PrintKVWithFormat("Arguments", kvs, keys));
}
BENCHMARK(TablePrinter)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
