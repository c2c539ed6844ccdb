#include "cli/flags.hpp"

#include <fmt/format.h>

#include <optional>

#include "util/goquote.hpp"

namespace kiv::cli {
namespace {

const FlagSpec* findLong(const std::vector<FlagSpec>& specs, std::string_view name) {
  for (const auto& spec : specs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

const FlagSpec* findShort(const std::vector<FlagSpec>& specs, char shorthand) {
  for (const auto& spec : specs) {
    if (spec.shorthand != 0 && spec.shorthand == shorthand) return &spec;
  }
  return nullptr;
}

std::optional<std::string> parseBool(std::string_view text) {
  for (auto yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return "true";
  }
  for (auto no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return "false";
  }
  return std::nullopt;
}

std::string flagTitle(const FlagSpec& spec) {
  return spec.shorthand != 0 ? fmt::format("-{}, --{}", spec.shorthand, spec.name) : "--" + spec.name;
}

Status setValue(ParsedFlags& parsed, const FlagSpec& spec, const std::string& value) {
  if (!spec.isBool) {
    parsed.values[spec.name] = value;
    return {};
  }
  auto flag = parseBool(value);
  if (!flag) {
    return fail(fmt::format("invalid argument {} for {} flag: strconv.ParseBool: parsing {}: invalid syntax",
                            goQuote(value), goQuote(flagTitle(spec)), goQuote(value)));
  }
  parsed.values[spec.name] = *flag;
  return {};
}

}  // namespace

Result<ParsedFlags> parseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args) {
  ParsedFlags parsed;
  for (const auto& spec : specs) parsed.values[spec.name] = spec.defaultValue;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      parsed.positional.insert(parsed.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (arg[1] == '-') {
      std::string body = arg.substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + arg);
      auto equals = body.find('=');
      std::string name = body.substr(0, equals);
      const FlagSpec* spec = findLong(specs, name);
      if (spec == nullptr) return fail("unknown flag: --" + name);
      if (equals != std::string::npos) {
        if (auto set = setValue(parsed, *spec, body.substr(equals + 1)); !set) return fail(set.error());
      } else if (spec->isBool) {
        parsed.values[spec->name] = "true";
      } else if (i + 1 < args.size()) {
        parsed.values[spec->name] = args[++i];
      } else {
        return fail("flag needs an argument: " + arg);
      }
      continue;
    }
    // One or more shorthands: "-h", "-hs", "-kvalue", "-k value", "-k=value".
    std::string shorthands = arg.substr(1);
    for (size_t j = 0; j < shorthands.size(); ++j) {
      char c = shorthands[j];
      const FlagSpec* spec = findShort(specs, c);
      if (spec == nullptr) {
        return fail(fmt::format("unknown shorthand flag: '{}' in -{}", c, shorthands));
      }
      std::string rest = shorthands.substr(j + 1);
      if (!rest.empty() && rest[0] == '=') {
        if (auto set = setValue(parsed, *spec, rest.substr(1)); !set) return fail(set.error());
        break;
      }
      if (spec->isBool) {
        parsed.values[spec->name] = "true";
        continue;
      }
      if (!rest.empty()) {
        parsed.values[spec->name] = rest;
      } else if (i + 1 < args.size()) {
        parsed.values[spec->name] = args[++i];
      } else {
        return fail(fmt::format("flag needs an argument: '{}' in -{}", c, shorthands));
      }
      break;
    }
  }
  return parsed;
}

}  // namespace kiv::cli
