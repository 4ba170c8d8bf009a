/*
 * Writes an organization's customers with their subscriptions below them, as a drawn tree, as flat
 * rows or as nested JSON. The entry function finds the organization's name, fetches the customers
 * and hands them to one of three writers, each of which walks them through visit_customers with
 * its own callback. Table and rows go out customer by customer, while JSON is collected and
 * written at the end. When every organization is covered, the same writers run once for each,
 * sharing one set of totals, rows or documents. Customers that could not be read are counted and
 * make the command's result report the gap.
 */
#include "report/tree.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "format/csv.hpp"
#include "format/json_writer.hpp"
#include "report/customer_feed.hpp"
#include "report/display.hpp"
#include "report/every_organization.hpp"
#include "report/padding.hpp"
#include "report/sheet.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {
namespace {

constexpr std::size_t k_product_width = 44;
constexpr std::size_t k_seats_width = 12;
constexpr std::size_t k_status_width = 8;
// The number of line characters drawn above a summary, used both for one organization and for the
// total of them all.
constexpr std::size_t k_rule_width = 52;
// The window in which the tree marks a subscription as expiring; the tree
// has no `--days`.
constexpr std::uint64_t k_expiry_days = 30;

// The organization's name from the account's list, or "Org {id}" when the
// list cannot be read or has no name for it.
std::string organization_name(const OrganizationList& organizations, std::uint64_t org_id) {
  // The first entry with the id decides. If that entry has no name the search stops, and id 7
  // gives "Org 7", the same text as for a list that could not be read.
  if (organizations) {
    for (const auto& organization : *organizations) {
      if (organization.id != org_id) continue;
      if (organization.name) return *organization.name;
      break;
    }
  }
  return "Org " + std::to_string(org_id);
}

using Skipped = std::expected<std::size_t, std::string>;

// What the summary line counts, for one organization or all of them.
struct Totals {
  // Counts the whole listing, including customers whose subscriptions could not be read. The other
  // three cover only subscriptions that were written, so they stay at zero when none are fetched.
  std::size_t customers = 0;
  std::size_t shown = 0;
  std::size_t expiring = 0;
  SeatSum seats = 0;
};

// `lead` is empty for a single organization and names the scope for the grand total. The line
// about expiring subscriptions is left out when there are none.
void write_summary(std::ostream& out, std::string_view lead, const Totals& totals) {
  out << "\n  " << lead << totals.customers << " customers · " << totals.shown << " subscriptions · "
      << seat_sum_text(totals.seats) << " total seats\n";
  if (totals.expiring > 0)
    out << "  ⚠ " << totals.expiring << " subscription(s) expiring within " << k_expiry_days << " days\n";
}

// Writes one subscription's line below its customer in the table.
void write_subscription_line(std::ostream& out, const char* indent, bool last,
                             const Subscription& subscription, bool soon) {
  // The last subscription gets the closing corner. `indent` comes from the customer's own
  // position, so the vertical line goes on beside the subscriptions as long as more customers
  // follow.
  out << indent << "  " << (last ? "└──" : "├──") << ' '
      << pad(truncate(terminal_safe(product_label(subscription)), k_product_width), k_product_width) << "  "
      << pad(seats_text(subscription.quantity), k_seats_width) << "  "
      << pad(status_label(subscription.status), k_status_width) << "  "
      << terminal_safe(format_date(effective_end_date(subscription))) << (soon ? " ⚠" : "") << '\n';
}

// `listed` is the organization under `--org all`, whose line heads its part
// once it has a customer to show, so that a listing that fails first leaves
// nothing of it; `all` gathers the counts of every organization; `written`
// is set once anything of the part is written.
Skipped write_table(ReportContext& ctx, const std::string& organization,
                    const std::vector<CustomerTenant>& customers, TreeDepth depth,
                    const Organization* listed = nullptr, Totals* all = nullptr, bool* written = nullptr) {
  std::ostream& out = ctx.out;
  bool headed = false;
  // Does its work once, however often it is called, so each place that may be the first to write
  // can simply call it.
  const auto head = [&] {
    if (headed) return;
    headed = true;
    if (written != nullptr) *written = true;
    if (listed != nullptr) {
      out << organization_heading(*listed);
    } else {
      out << "\n  " << terminal_safe(organization) << " (Org: " << ctx.api.org_id() << ")\n";
    }
  };
  // A single organization gets its heading at once, before the first customer has been read; there
  // is no other part of the output that it could be left out of.
  if (listed == nullptr) head();

  std::size_t index = 0;
  std::size_t shown = 0;
  std::size_t expiring = 0;
  SeatSum seats = 0;
  const bool fetch = depth != TreeDepth::Customers;
  const auto skipped = visit_customers(
      ctx, customers, fetch,
      [&](const CustomerTenant& customer, const SubscriptionList* subscriptions) {
        head();
        // With three customers the index runs 1, 2, 3, and only the third call draws the closing
        // branch. This relies on one call for each customer, including those that could not be
        // read.
        const bool last = ++index == customers.size();
        const char* branch = last ? "  └──" : "  ├──";
        const char* indent = last ? "      " : "  │   ";
        const std::string name = terminal_safe(customer_name_or(customer, "(no name)"));

        // A null pointer means that the subscriptions were not asked for, while a pointer to an
        // error, handled below, means that reading them failed. The two must not be confused: only
        // the first gives this short line.
        if (subscriptions == nullptr) {
          out << branch << ' ' << name << " (" << customer.id << ")\n" << std::flush;
          return;
        }
        out << branch << ' ' << name << " — " << terminal_safe(customer_domain(customer).value_or(""))
            << '\n';
        if (!*subscriptions) {
          out << indent << "  (error: " << terminal_safe(subscriptions->error()) << ")\n";
        } else if ((*subscriptions)->empty()) {
          out << indent << "  (no subscriptions)\n";
        }
        // The test of *subscriptions is part of the loop condition, so after an error the loop
        // ends before size() is asked of a list that does not exist.
        for (std::size_t j = 0; *subscriptions && j < (*subscriptions)->size(); ++j) {
          const Subscription& subscription = (**subscriptions)[j];
          const bool soon = in_expiry_window(subscription, k_expiry_days, ctx.now());
          write_subscription_line(out, indent, j + 1 == (*subscriptions)->size(), subscription, soon);
          ++shown;
          if (soon) ++expiring;
          add_seats(seats, subscription.quantity);
        }
        // Flushed for each customer, so that the tree grows visibly while the next subscriptions
        // are still being fetched.
        out << std::flush;
      },
      EndDates::Needed);
  if (!skipped) return skipped;
  // Reached without a heading when the organization has no customers; its part then still shows a
  // heading and a summary of zeros.
  head();

  out << "\n  ";
  for (std::size_t i = 0; i < k_rule_width; ++i) out << "─";
  const Totals totals{.customers = customers.size(), .shown = shown, .expiring = expiring, .seats = seats};
  write_summary(out, "", totals);
  // Only an organization that was read to its end is added. One that failed returned above, so the
  // grand total leaves out its counts even if some of its lines were written.
  if (all != nullptr) {
    all->customers += totals.customers;
    all->shown += totals.shown;
    all->expiring += totals.expiring;
    all->seats += totals.seats;
  }
  return skipped;
}

constexpr TableColumn k_columns[] = {{"Organization"},
                                     {"CustomerId", CellKind::Number},
                                     {"CustomerName"},
                                     {"Domain"},
                                     {"SubscriptionId", CellKind::Number},
                                     {"Product"},
                                     {"Seats", CellKind::Number},
                                     {"Status"},
                                     {"Ends", CellKind::Date}};

// The tree as rows, CSV or a sheet: one per subscription, one for a customer
// without any (or at a depth without subscriptions).
// Under `--org all` each row starts with the organization's id, `leading`.
// `written` is set once a row is added.
Skipped add_rows(ReportContext& ctx, TableRows& table, const std::string& organization,
                 const std::vector<CustomerTenant>& customers, TreeDepth depth,
                 const std::optional<std::string>& leading, bool* written = nullptr) {
  std::ostream& out = ctx.out;
  // Kept outside the callback so that its storage is reused from row to row. It holds views, not
  // texts, and is filled anew for each row.
  std::vector<std::string_view> fields;
  struct Rows {
    TableRows& table;
    const std::optional<std::string>& leading;
    std::vector<std::string_view>& fields;
    bool* written;
    // Without a leading field the row passes straight through. With "7" leading, the nine fields
    // become ten and line up with the columns that begin with OrganizationID. The views may point
    // to temporaries of the caller, which live just until this call ends.
    void add(std::initializer_list<std::string_view> row) {
      if (written != nullptr) *written = true;
      if (!leading) return table.add(row);
      fields.assign({*leading});
      fields.insert(fields.end(), row.begin(), row.end());
      table.add(fields);
    }
  } rows{table, leading, fields, written};
  const bool fetch = depth == TreeDepth::Subscriptions;
  Skipped skipped = visit_customers(
      ctx, customers, fetch,
      [&](const CustomerTenant& customer, const SubscriptionList* subscriptions) {
        const std::string id = std::to_string(customer.id);
        const std::string name = customer.name.value_or("");
        const std::string domain = customer_domain(customer).value_or("");
        if (subscriptions == nullptr) {
          rows.add({organization, id, name, domain, "", "", "", "", ""});
          out << std::flush;
          return;
        }
        // A customer whose subscriptions could not be read gets no row here, whereas the table
        // prints its error. The gap shows only in the count that is returned.
        if (!*subscriptions) return;
        // One row with the five subscription fields empty keeps a customer without subscriptions
        // in the output; the loop below then has nothing to add.
        if ((*subscriptions)->empty()) rows.add({organization, id, name, domain, "", "", "", "", ""});
        for (const Subscription& subscription : **subscriptions) {
          const auto& quantity = subscription.quantity;
          rows.add({organization, id, name, domain, std::to_string(subscription.id),
                    product_name(subscription), quantity ? std::to_string(*quantity) : "",
                    status_label(subscription.status), format_date(effective_end_date(subscription))});
        }
        out << std::flush;
      },
      EndDates::Needed);
  return skipped;
}

Skipped write_rows(ReportContext& ctx, const std::string& organization,
                   const std::vector<CustomerTenant>& customers, TreeDepth depth) {
  // The nine columns must match by position the fields that add_rows gives. An error while
  // visiting returns before finish(), so the rows are completed only after every customer has been
  // visited.
  TableRows rows(ctx, k_columns);
  Skipped skipped = add_rows(ctx, rows, organization, customers, depth, std::nullopt);
  if (!skipped) return skipped;
  if (auto written = rows.finish(); !written) return std::unexpected(written.error());
  return skipped;
}

// The tree of one organization as a JSON document; under `--org all`
// (`listed` set) its id is "organization_id".
Skipped json_tree(ReportContext& ctx, const std::string& organization,
                  const std::vector<CustomerTenant>& customers, TreeDepth depth, nlohmann::json& document,
                  const Organization* listed = nullptr) {
  auto customer_objects = nlohmann::json::array();
  const bool fetch = depth == TreeDepth::Subscriptions;
  const auto skipped = visit_customers(
      ctx, customers, fetch,
      [&](const CustomerTenant& customer, const SubscriptionList* subscriptions) {
        auto object = nlohmann::json::object();
        object["id"] = customer.id;
        object["name"] = json_or_null(customer.name);
        object["domain"] = json_or_null(customer_domain(customer));
        // The member is present only when the subscriptions were fetched and read. An empty array
        // thus means a customer without any, and a missing member means that they are not known.
        if (subscriptions != nullptr && *subscriptions) {
          auto subscription_objects = nlohmann::json::array();
          for (const Subscription& subscription : **subscriptions) {
            auto item = nlohmann::json::object();
            item["id"] = subscription.id;
            item["name"] = product_name(subscription);
            item["quantity"] = json_or_null(subscription.quantity);
            item["status"] = status_label(subscription.status);
            item["end_date"] = format_date(effective_end_date(subscription));
            subscription_objects.push_back(std::move(item));
          }
          object["subscriptions"] = std::move(subscription_objects);
        }
        customer_objects.push_back(std::move(object));
      },
      EndDates::Needed);
  if (!skipped) return skipped;
  // The caller's document is filled only after all customers have been visited, so a failure
  // leaves it as it was and nothing half-built can be written.
  document = nlohmann::json::object();
  document["organization"] = organization;
  document[listed != nullptr ? "organization_id" : "org_id"] = ctx.api.org_id();
  document["customers"] = std::move(customer_objects);
  return skipped;
}

Skipped write_json_tree(ReportContext& ctx, const std::string& organization,
                        const std::vector<CustomerTenant>& customers, TreeDepth depth) {
  nlohmann::json document;
  Skipped skipped = json_tree(ctx, organization, customers, depth, document);
  if (skipped) write_json(ctx.out, document);
  return skipped;
}

// Every organization's tree: a table of each one's part under its
// organization line and the total of them all; one set of rows that start
// with the organization's id; or a JSON array of each one's document.
CommandResult tree_of_every_organization(ReportContext& ctx, TreeDepth depth) {
  // Dereferenced without a test, so this function may run only when the context holds the list of
  // organizations; tree() checks covers_every_organization first.
  const OrganizationList organizations = *ctx.organizations;
  // Created by the first organization that gets as far as adding rows and shared by the later
  // ones, so that all rows belong to one table. It stays empty for the other two forms.
  std::optional<TableRows> rows;
  std::vector<TableColumn> columns = {{"OrganizationID", CellKind::Number}};
  columns.insert(columns.end(), std::begin(k_columns), std::end(k_columns));
  auto documents = nlohmann::json::array();
  Totals totals;
  ctx.err << "  Fetching customers...\n" << std::flush;
  const auto left_out = each_organization(
      ctx, [&](const Organization* listed) -> std::expected<std::size_t, OrganizationFailure> {
        const std::string organization = organization_name(organizations, listed->id);
        // The list read beforehand is passed along with each organization's request for customers,
        // as tree() does with its own list.
        const auto customers = fetch_customers(ctx, &organizations);
        if (!customers) return std::unexpected(customers.error());
        // The table and the rows are written as the customers come: a failure
        // after part of the organization was written cannot leave it out
        // whole, while one before (a listing of the organization that fails)
        // skips it.
        bool written = false;
        const Skipped skipped = by_form(
            format_spec(ctx.format).form,
            [&] { return write_table(ctx, organization, *customers, depth, listed, &totals, &written); },
            [&] {
              if (!rows) rows.emplace(ctx, columns);
              return add_rows(ctx, *rows, organization, *customers, depth, std::to_string(listed->id),
                              &written);
            },
            [&] {
              nlohmann::json document;
              Skipped read = json_tree(ctx, organization, *customers, depth, document, listed);
              // Added only when the whole organization was read, so the array holds complete
              // documents and one that failed is simply absent.
              if (read) documents.push_back(std::move(document));
              return read;
            });
        // `written` tells each_organization whether part of this organization is already in the
        // output, which decides if it can still be skipped. In the JSON form it stays false, since
        // nothing is written before the end.
        if (!skipped) return std::unexpected(OrganizationFailure(skipped.error(), written));
        return *skipped;
      });
  if (!left_out) return std::unexpected(left_out.error());
  const FormatForm form = format_spec(ctx.format).form;
  // With a single organization the grand total would repeat the summary just above it, so it is
  // written only for two or more.
  if (form == FormatForm::Table && ctx.organizations->size() > 1) {
    ctx.out << "\n  ";
    for (std::size_t i = 0; i < k_rule_width; ++i) ctx.out << "─";
    write_summary(ctx.out, "All organizations: ", totals);
  }
  if (form == FormatForm::Json) write_json(ctx.out, documents);
  // Rows exist only in the rows form. Finishing once, after the last organization, completes the
  // table they all share.
  if (rows) {
    if (auto written = rows->finish(); !written) return std::unexpected(written.error());
  }
  return report_result(*left_out);
}

}  // namespace

CommandResult tree(ReportContext& ctx, TreeDepth depth) {
  // This comes before the list is read below, because the context already holds the organizations
  // in that case and a second request would be wasted.
  if (covers_every_organization(ctx)) return tree_of_every_organization(ctx, depth);
  const OrganizationList organizations = ctx.api.get_organizations();
  const std::string organization = organization_name(organizations, ctx.api.org_id());
  // The rows still name the organization by its id; a script comparing
  // trees learns why.
  if (!organizations) {
    ctx.err << "  \u26A0 Could not read the organization's name: " << one_line_safe(organizations.error())
            << '\n';
  }
  ctx.err << "  Fetching customers...\n" << std::flush;
  const auto customers = fetch_customers(ctx, &organizations);
  if (!customers) return std::unexpected(customers.error());

  const Skipped skipped = by_form(
      format_spec(ctx.format).form, [&] { return write_table(ctx, organization, *customers, depth); },
      [&] { return write_rows(ctx, organization, *customers, depth); },
      [&] { return write_json_tree(ctx, organization, *customers, depth); });
  if (!skipped) return std::unexpected(skipped.error());
  // By now the output has been written. The command fails all the same, so that a script does not
  // take a tree with customers left out for a complete one.
  if (*skipped > 0) return std::unexpected(incomplete_report_error(*skipped));
  return {};
}

}  // namespace tarvik
