#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <vector>

#include "export/diff.hpp"
#include "report/change_plan.hpp"

namespace tarvik {

// Reads a reviewed file of changes: CSV with a header that names SubID and
// at least one of Seats, RenewSeats, RenewTerm and RenewBilling (in any
// case, in any order); every other column, such as those of a report it
// was made from, is ignored, and so are blank lines. Each row asks for the
// values of its non-empty cells. Returns the rows' requests in file order,
// each with its "{file}:{line}". Fails with the line to print when the file
// cannot be read or any row is wrong ("{file}:{line}: {problem}": a
// subscription id that is no number, a seat count that is no whole number
// or is negative, a term or billing cycle the API does not take, a
// subscription on a second row); with several errors each goes to `err`
// and the failure counts them.
std::expected<std::vector<ChangeRequest>, std::string> read_change_file(const ExportSource& source,
                                                                        std::ostream& err);

}  // namespace tarvik
