#pragma once

namespace tarvik {

// A visitor made of lambdas, one per alternative of a variant.
template <typename... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};

}  // namespace tarvik
