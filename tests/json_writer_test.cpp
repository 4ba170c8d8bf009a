/*
 * Pins the exact bytes the JSON writers produce, in two ways: a whole document is compared with
 * literal text, and the pieces that append to a string are compared with what the JSON library or
 * the whole-document writer gives for the same values. Streamed output therefore has to change in
 * step with write_json.
 */
#include "format/json_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace tarvik {
namespace {

TEST(WriteJson, SortsKeysByBytesAndKeepsNumberForms) {
  // The braces become an object because every element is a pair that starts with a string. The
  // lowest 64-bit integer is written as a subtraction, since its digits without the sign do not
  // fit a signed 64-bit type.
  const nlohmann::json document = {
      {"é", 1},
      {"b", nullptr},
      {"B", {1.0, 0.1, 12.5, -3.0, 1e300}},
      {"a", nlohmann::json::array()},
      {"Z", nlohmann::json::object()},
      {"text", "say \"hi\"\n\xFF ü"},
      {"big", 18446744073709551615u},
      {"neg", -9223372036854775807 - 1},
  };
  std::ostringstream out;
  write_json(out, document);
  // Uppercase sorts before lowercase, and "é" comes last because its first byte is 0xC3. Whole
  // doubles keep their ".0", empty containers stay on one line, and the stray 0xFF turns into
  // U+FFFD.
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"B\": [\n"
            "    1.0,\n"
            "    0.1,\n"
            "    12.5,\n"
            "    -3.0,\n"
            "    1e+300\n"
            "  ],\n"
            "  \"Z\": {},\n"
            "  \"a\": [],\n"
            "  \"b\": null,\n"
            "  \"big\": 18446744073709551615,\n"
            "  \"neg\": -9223372036854775808,\n"
            "  \"text\": \"say \\\"hi\\\"\\n\xEF\xBF\xBD ü\",\n"
            "  \"é\": 1\n"
            "}\n");

  std::ostringstream empty;
  write_json(empty, nlohmann::json::array());
  EXPECT_EQ(empty.str(), "[]\n");
}

// A number appended on its own reads as the document would write it.
TEST(WriteJsonObjects, NumbersAsTheDocumentWritesThem) {
  // Among these are negative zero, the smallest positive double and a fraction with no exact form.
  // NaN and infinity have no JSON number, and the library writes null for them.
  const double cases[] = {0.0,
                          -0.0,
                          12.5,
                          12.0,
                          0.1,
                          1e300,
                          5e-324,
                          1e21,
                          123456789.125,
                          1e-7,
                          -1e22,
                          2.5e15,
                          1.0 / 3,
                          9.99e-5,
                          std::numeric_limits<double>::quiet_NaN(),
                          -std::numeric_limits<double>::infinity()};
  for (const double value : cases) {
    // The leading "x" shows that the number is added to the string and does not replace it.
    std::string out = "x";
    append_json_number(out, value);
    EXPECT_EQ(out, "x" + nlohmann::json(value).dump()) << value;
  }
}

// Objects written as a stream give the very bytes of the whole array written
// at once: keys that need escaping, every kind of value, and objects with no
// members at all.
TEST(WriteJsonObjects, StreamMatchesTheWholeDocument) {
  // The keys stand in byte order, which is how the whole document sorts them, so both outputs
  // place members alike.
  const std::array<std::string_view, 4> keys = {"a\"b", "flag", "n", "x"};
  const auto flag = [](std::size_t object) { return object % 2 == 0; };
  // Object 0 gives -0.0, so the sign of zero is covered too; object 1 gives -0.5.
  const auto number = [](std::size_t object) { return -0.5 * static_cast<double>(object); };
  const auto id = [](std::size_t object) { return std::numeric_limits<std::uint64_t>::max() - object; };
  struct Case {
    std::size_t key_count;
    std::size_t count;
  };
  // The cases cover no objects at all, one, several, two objects without members, and a single
  // member.
  for (const Case& c : {Case{4, 0}, Case{4, 1}, Case{4, 3}, Case{0, 2}, Case{1, 1}}) {
    const std::span<const std::string_view> chosen(keys.data(), c.key_count);
    auto document = nlohmann::json::array();
    for (std::size_t object = 0; object < c.count; ++object) {
      const std::vector<nlohmann::json> values = {"t\x01\xff", flag(object), number(object), id(object)};
      // Made an object explicitly, because a default value with no members would be written as
      // null.
      auto members = nlohmann::json::object();
      for (std::size_t member = 0; member < c.key_count; ++member) members[chosen[member]] = values[member];
      document.push_back(members);
    }
    std::ostringstream whole;
    write_json(whole, document);

    JsonObjectArray array(chosen);
    std::string streamed;
    for (std::size_t object = 0; object < c.count; ++object) {
      // The callback gets the member's index into the chosen keys, so its cases have to follow the
      // order of keys and of values above.
      array.add(streamed, [&](std::size_t member, std::string& out) {
        switch (member) {
          case 0:
            return append_json_string(out, "t\x01\xff");
          case 1:
            return append_json_bool(out, flag(object));
          case 2:
            return append_json_number(out, number(object));
          default:
            return append_json_number(out, id(object));
        }
      });
    }
    // Comes once after the last add. With a count of 0 it is the only call, and the text must
    // still be a complete empty array.
    array.finish(streamed);
    EXPECT_EQ(streamed, whole.str()) << c.key_count << " keys, " << c.count << " objects";
  }
}

}  // namespace
}  // namespace tarvik
