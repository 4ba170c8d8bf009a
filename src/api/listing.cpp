#include "api/listing.hpp"

namespace tarvik {
namespace {

constexpr std::size_t k_quoted_body_limit = 200;

}  // namespace

// A subscription page that does not read is quoted in the error.
std::expected<Page<Subscription>, std::string> read_subscription_page(const std::string& body,
                                                                      const SecretForms& secrets) {
  auto page = read_page<SubscriptionCollection>(body);
  if (!page)
    return std::unexpected(page.error() +
                           " \u2014 Body: " + redacted_prefix(body, secrets, k_quoted_body_limit));
  return page;
}

// The error of a listing read once more that moved again:
// "The customer listing changed while it was read (customer 7 came twice);
// try again", or "(its total went from 350 to 349)", a subscription listing
// naming its customer.
std::string moved_text(std::string_view listing, std::string_view item, const ListingChange& change,
                       std::optional<std::uint64_t> customer) {
  std::string text = "The " + std::string(listing) + " listing ";
  if (customer) text += "of customer " + std::to_string(*customer) + " ";
  text += "changed while it was read (";
  if (change.came_twice) {
    text += std::string(item) + " " + std::to_string(*change.came_twice) + " came twice";
  } else {
    text += "its total went from " + std::to_string(change.total_before) + " to " +
            std::to_string(change.total_after);
  }
  return text + "); try again";
}

}  // namespace tarvik
