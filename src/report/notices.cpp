/*
 * Turns a notice of the API layer into finished text and leaves writing it to the caller: the
 * notice's type picks the wording, and a retry's wait goes through seconds_text on the way.
 */
#include "report/notices.hpp"

#include <chrono>
#include <cstdint>

#include "util/overloaded.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {
namespace {

// A wait in seconds, to a tenth where it has one: "2", "0.5", "1.3".
std::string seconds_text(std::chrono::milliseconds wait) {
  // Adding half of 100 before the integer division rounds to the nearest tenth: 1250 ms gives 13
  // tenths, "1.3", while 1960 ms gives 20, "2". A wait under 50 ms comes out as "0".
  const std::int64_t tenths = (wait.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

}  // namespace

std::string notice_line(const ApiNotice& notice) {
  // There is no catch-all visitor, so a notice type that neither lambda accepts stops the build
  // until it gets its own wording.
  return std::visit(Overloaded{
                        [](const RetryNotice& retry) {
                          // What it fetches may name a customer, and the failure quote the
                          // answer's body: both are API text.
                          return "  \u21BB Retrying " + terminal_safe(retry.what) + " in " +
                                 seconds_text(retry.wait) + "s (" + std::to_string(retry.attempt) + "/" +
                                 std::to_string(retry.retries) + "): " + one_line_safe(retry.error) + "\n";
                        },
                        [](const RepeatNotice& repeat) {
                          std::string text = "  \u26A0 The " + repeat.listing + " listing ";
                          // The piece brings its own trailing space, so the sentence joins up with
                          // or without a customer.
                          if (repeat.customer)
                            text += "of customer " + std::to_string(*repeat.customer) + " ";
                          text += "holds " + repeat.item + " " + std::to_string(repeat.id) + " ";
                          text += repeat.times == 2 ? std::string("twice")
                                                    : std::to_string(repeat.times) + " times";
                          return text + "; it is reported once\n";
                        },
                    },
                    notice);
}

}  // namespace tarvik
