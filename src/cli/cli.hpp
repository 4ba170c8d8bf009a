#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "report/report.hpp"

namespace tarvik {

enum class Mode { T1, T2 };

struct CustomersList {};
struct CustomersSearch {
  std::string query;
};
struct CustomersShow {
  std::uint64_t id = 0;
};
using CustomersCommand = std::variant<CustomersList, CustomersSearch, CustomersShow>;

struct SubscriptionsList {
  std::uint64_t customer = 0;
};
struct SubscriptionsExpiring {
  std::uint64_t days = 30;
};
using SubscriptionsCommand = std::variant<SubscriptionsList, SubscriptionsExpiring>;

struct Tree {
  TreeDepth depth = TreeDepth::Subscriptions;
};

struct ExportLicenses {
  bool full = false;
};
using ExportCommand = std::variant<ExportLicenses>;

struct Customers {
  CustomersCommand command;
};
struct Subscriptions {
  SubscriptionsCommand command;
};
struct Export {
  ExportCommand command;
};
using Command = std::variant<Customers, Subscriptions, Tree, Export>;

// The parsed command line.
struct Cli {
  Mode mode = Mode::T2;
  OutputFormat format = OutputFormat::Table;
  std::optional<std::string> out;
  std::optional<std::uint64_t> org;
  Command command;
};

// How a command line that does not yield a `Cli` ends the run: the screen to
// show, the stream it goes to and the exit status (help and version: standard
// output, 0; usage errors and missing subcommands: standard error, 2).
struct ParseExit {
  std::string text;
  bool to_stdout = false;
  int status = 2;
};

// Parses the process arguments (the first is the program path, whose file
// name is shown in usage lines) into a `Cli`, or returns the screen that ends
// the run instead.
std::variant<Cli, ParseExit> parse_command_line(std::span<const std::string> args);

}  // namespace tarvik
